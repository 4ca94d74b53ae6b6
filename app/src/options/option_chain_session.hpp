// The one option chain session of a run: the Yahoo options session with its ticket, and the
// last-good chain snapshots with the one refresh in flight per key.
#pragma once

#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "core/app_error.hpp"
#include "kova/async/fwd.hpp"
#include "kova/async/mutex.hpp"
#include "kova/async/single_flight.hpp"
#include "kova/domain/option_chain.hpp"
#include "kova/provider/yfinance/options.hpp"

namespace kova::app {

class AppState;

// Ticker, quote source label, canonical expiry and the spot's key text; equal when all four are.
struct ChainSnapshotKey {
  std::string ticker;
  std::string source_label;
  std::optional<std::string> expiry;
  std::optional<std::string> spot;
  auto operator<=>(const ChainSnapshotKey&) const = default;
  bool operator==(const ChainSnapshotKey&) const = default;
};

struct StoredChainSnapshot {
  domain::OptionChain chain;
  async::Instant stored_at{};
};

class OptionChainSession {
 public:
  explicit OptionChainSession(std::shared_ptr<provider::yfinance::options::YahooOptionsSession> yahoo)
      : yahoo(std::move(yahoo)) {}

  std::shared_ptr<provider::yfinance::options::YahooOptionsSession> yahoo;
  async::Mutex<std::map<ChainSnapshotKey, StoredChainSnapshot>> snapshots;
  // Concurrent loads of one key share one refresh; nothing is kept once it ends.
  async::KeyedSingleFlight<ChainSnapshotKey, std::expected<domain::OptionChain, AppError>> refreshes;
};

// The application's one session, made on first use; ProviderOperationFailed when its HTTP
// client cannot be built (tried again on the next call).
std::expected<std::shared_ptr<OptionChainSession>, AppError> option_chain_session(AppState& state);

}  // namespace kova::app
