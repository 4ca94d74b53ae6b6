// The Alpaca trade-updates session of the application: started by a connected Alpaca connect,
// it listens to "trade_updates" and only moves a version that the orders' Alpaca reconciler
// waits on; it writes nothing. It stops on "unauthorized", a disconnect, a credential change and
// shutdown.
#pragma once

#include <atomic>
#include <expected>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>

#include "core/app_error.hpp"
#include "core/change_notices.hpp"
#include "kova/async/cancellation.hpp"
#include "kova/async/watch.hpp"

namespace kova::app {

class AppState;
struct AlpacaCredentials;

class TradeUpdates {
 public:
  TradeUpdates();

  // Moves by one with every trade update.
  async::watch::Receiver<std::uint64_t> subscribe() const { return wake_.subscribe(); }
  std::uint64_t updates() const { return updates_.load(); }

  // Starts the session for the credentials, unless it runs for the same ones already.
  void start(AppState& state, const AlpacaCredentials& credentials);
  void stop();
  bool running() const;

  // The session of this generation ended by itself (unauthorized).
  void finished(std::uint64_t generation);
  void woken();

 private:
  mutable std::mutex mu_;
  std::optional<async::CancellationToken> token_;
  std::uint64_t fingerprint_ = 0;
  std::uint64_t generation_ = 0;
  async::watch::Sender<std::uint64_t> wake_;
  std::atomic<std::uint64_t> updates_{0};
};

// The application's session (set once on first use).
std::shared_ptr<TradeUpdates> trade_updates(AppState& state);
// A changed Alpaca key pair stops the session: it runs on the pair it started with.
std::expected<void, AppError> stop_trade_updates_after_credentials_change(AppState& state,
                                                                         const ProviderCredentialsChanged& notice);

}  // namespace kova::app
