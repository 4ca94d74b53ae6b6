// The connection pool: up to 25 connections of up to 16 symbols each, planned from the hub's
// demand, kept alive with reconnects, moved in place when the demand changes, and folded
// into one stream status for the hub.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kova/async/cancellation.hpp"
#include "kova/async/fwd.hpp"
#include "kova/async/mpsc.hpp"
#include "kova/async/watch.hpp"
#include "kova/provider/lse/realtime/session.hpp"

namespace kova::provider::lse::realtime {

inline constexpr std::size_t kSymbolsPerConnection = 16;
inline constexpr std::size_t kMaxConnections = 25;

using Plan = std::vector<StreamDemand>;

// The entry's provider symbol in stream form, or none when blank.
std::optional<std::string> stream_key(const domain::RealtimeInstrument& entry);
// Keyed entries sorted by key (a later entry replaces an earlier one of the same key), cut
// into groups of 16.
Plan plan_connections(const StreamDemand& demand);
// The keys of every entry of every group, in group order.
std::vector<std::string> plan_symbols(const Plan& plan);
// "Too many symbols are streaming at once: ..." for a plan of that many connections.
std::string refusal_for(std::size_t connections);
// The hub's view of the connections' states.
StreamStatus aggregate_status(const std::vector<StreamStatus>& connections);

// How a connection task ended, as the pool learns it.
struct ConnectionEnd {
  bool failed = false;
  ProviderError error{};
  std::shared_ptr<const std::string> message;
};

// The whole stream: success when stopped (stop signal or closed demand), the fatal error of a
// connection (a refused key) otherwise. A demand over 25 connections publishes the refusal
// and waits, idle, for a demand that fits.
async::Task<ProviderResult<void>> run_pool(StreamAccess access, async::watch::Receiver<StreamDemand> demand,
                                           async::mpsc::Sender<StreamTick> ticks,
                                           async::watch::Sender<StreamStatus> status, async::CancellationToken stop);

// One connection: session after session, with growing waits after failures.
async::Task<void> run_connection(StreamAccess access, async::watch::Receiver<StreamDemand> demand,
                                 async::mpsc::Sender<StreamTick> ticks, async::watch::Sender<StreamStatus> status,
                                 async::CancellationToken stop, async::mpsc::Sender<ConnectionEnd> exits,
                                 std::size_t index);

// Hands the connection's status changes to the pool; a put on a full queue gives way to stop.
async::Task<void> forward_status(async::watch::Receiver<StreamStatus> status, std::size_t index,
                                 async::CancellationToken stop,
                                 async::mpsc::Sender<std::pair<std::size_t, StreamStatus>> queue);

}  // namespace kova::provider::lse::realtime
