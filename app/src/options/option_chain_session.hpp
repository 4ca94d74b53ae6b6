// The one option chain session of a run: the Yahoo options session with its ticket, and the
// last-good chain snapshots with the one refresh in flight per key.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>

#include "kova/async/fwd.hpp"
#include "kova/async/mutex.hpp"
#include "kova/async/single_flight.hpp"
#include "kova/domain/option_chain.hpp"
#include "core/app_error.hpp"
#include "kova/provider/yfinance/options.hpp"

namespace kova::app {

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

}  // namespace kova::app
