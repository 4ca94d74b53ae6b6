// One run of one price-stream connection: connect, sign in, follow this connection's demand
// with subscribe and unsubscribe frames, forward every tick, keep the link alive and notice
// silence; the outcome tells the connection task whether to reconnect, wait or stop.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "kova/async/backoff.hpp"
#include "kova/async/cancellation.hpp"
#include "kova/async/fwd.hpp"
#include "kova/async/mpsc.hpp"
#include "kova/async/watch.hpp"
#include "kova/provider/lse/realtime/stream_catalogue.hpp"
#include "kova/provider/price_stream_source.hpp"
#include "kova/secret_store/secret_bytes.hpp"

namespace kova::ws {
class Connection;
}

namespace kova::provider::lse::realtime {

inline constexpr std::chrono::seconds kSignInTimeout = 12s;
inline constexpr std::chrono::seconds kHeartbeatPeriod = 25s;
inline constexpr std::chrono::seconds kIdleNoticeAfter = 45s;
// Heartbeats that find the link silent before the session gives it up and reconnects
// (a silent link would otherwise stay open for ever).
inline constexpr std::uint32_t kSilentHeartbeatLimit = 3;

// What a connection needs to open and sign in: the key (zeroing memory, shared by every
// connection of one endpoint) and the address.
struct StreamAccess {
  std::shared_ptr<const secret_store::SecretBytes> key;
  StreamConnect connect;
};

struct SessionEnd {
  enum class Kind : std::uint8_t {
    Idle,      // the demand became empty; a close frame was sent
    Shutdown,  // stopped, the demand channel closed, or the hub's tick receiver is gone
    Failed,    // see error and message
  };
  Kind kind = Kind::Shutdown;
  ProviderError error{};
  std::shared_ptr<const std::string> message;

  static SessionEnd idle() { return SessionEnd{Kind::Idle, {}, nullptr}; }
  static SessionEnd shutdown() { return SessionEnd{Kind::Shutdown, {}, nullptr}; }
  static SessionEnd failed(ProviderErrorKind kind, std::shared_ptr<const std::string> message = nullptr) {
    return SessionEnd{Kind::Failed, ProviderError{true, ProviderId::LondonStrategicEdge, kind}, std::move(message)};
  }
};

// One connection from connect to its end; `backoff`, when given, hears when it is authenticated.
async::Task<SessionEnd> run_session(const StreamAccess& access, async::watch::Receiver<StreamDemand>& demand,
                                    const async::mpsc::Sender<StreamTick>& ticks,
                                    const async::watch::Sender<StreamStatus>& status, async::CancellationToken stop,
                                    async::Backoff* backoff = nullptr);

// Unsubscribes what is no longer wanted, then subscribes what is new, one frame each, and
// logs the change; on a failed write `subscribed` keeps its old value.
async::Task<ProviderResult<void>> sync_subscriptions(const ws::Connection& socket, SymbolSet& subscribed,
                                                     SymbolSet wanted);

}  // namespace kova::provider::lse::realtime
