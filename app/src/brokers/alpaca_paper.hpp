// The Alpaca paper link: the account and order clients kept per credential fingerprint, the paper
// account read through the account client, the account view of a failed read, and connecting the
// link (which adopts it as the selection when none was ever made and starts the trade updates).
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "core/command_error.hpp"
#include "kova/async/cancellation.hpp"
#include "kova/async/fwd.hpp"
#include "kova/domain/broker.hpp"
#include "kova/provider/alpaca/trading.hpp"

namespace kova::app {

class AppState;
struct AlpacaCredentials;

// The two client slots: a client is built when a request finds the slot empty or holding other
// credentials, and shared by every request with the same credentials.
class AlpacaTradingClients {
 public:
  using PaperError = provider::alpaca::trading::AlpacaPaperError;
  using OrderError = provider::alpaca::trading::AlpacaOrderError;
  using Endpoint = provider::RestEndpoint;

  std::expected<std::shared_ptr<const Endpoint>, PaperError> account_client(const AppState& state,
                                                                             std::uint64_t fingerprint,
                                                                             const AlpacaCredentials& credentials);
  std::expected<std::shared_ptr<const Endpoint>, OrderError> order_client(const AppState& state,
                                                                           std::uint64_t fingerprint,
                                                                           const AlpacaCredentials& credentials);

 private:
  std::mutex account_mu_;
  std::optional<std::pair<std::uint64_t, std::shared_ptr<const Endpoint>>> account_;
  std::mutex order_mu_;
  std::optional<std::pair<std::uint64_t, std::shared_ptr<const Endpoint>>> order_;
};

// The application's client slots (set once on first use).
std::shared_ptr<AlpacaTradingClients> alpaca_trading_clients(AppState& state);

namespace alpaca_paper {

// The fingerprint of the stored texts.
std::uint64_t fingerprint(const AlpacaCredentials& credentials);

// The account and its 200 largest positions with the stored credentials.
async::Task<std::expected<domain::BrokerAccountSnapshot, provider::alpaca::trading::AlpacaPaperError>>
read_paper_account(AppState& state, AlpacaCredentials credentials, async::CancellationToken token);

inline constexpr const char* kRejectedSentence =
    "Alpaca rejected the stored paper credentials. Check the key and secret in Provider Settings.";

// Rejected credentials: state rejected with kRejectedSentence; any other failure: state
// unreachable with its own sentence. No account, no time, broker alpaca, mode paper.
domain::BrokerAccountView paper_account_error_view(const provider::alpaca::trading::AlpacaPaperError& error);

// connect_broker for Alpaca: refuses live and a missing key pair, reads the account, stores the
// row, sets the connected flag, adopts the selection when none was ever stored, and starts the
// trade updates on a connected read.
async::Task<std::expected<domain::BrokerLinksState, CommandError>> connect_alpaca(AppState& state,
                                                                                   domain::BrokerMode mode);

}  // namespace alpaca_paper

}  // namespace kova::app
