// Planning, the pool's supervision, the connection tasks and their status forwarders.
#include "kova/provider/lse/realtime/pool.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "../ascii.hpp"
#include "first_of.hpp"
#include "kova/async/backoff.hpp"
#include "kova/async/runtime.hpp"
#include "kova/async/task.hpp"
#include "kova/log/log.hpp"
#include "kova/provider/lse/realtime/messages.hpp"

namespace kova::provider::lse::realtime {

namespace {

constexpr std::string_view kPoolLogTarget = "kova.lse_stream";
using StatusItem = std::pair<std::size_t, StreamStatus>;

StreamStatus connecting() { return StreamStatus::of(StreamState::Connecting); }

// Used on both levels: a connection stops retrying on these kinds, and the pool then ends with the
// error instead of building new connections.
bool fatal_kind(ProviderErrorKind kind) {
  return kind == ProviderErrorKind::Unauthorized || kind == ProviderErrorKind::InvalidRequest;
}

// For the log only: two groups read as ["AAPL,MSFT", "TSLA"], one quoted item for each connection.
std::string shards_text(const Plan& plan) {
  std::string out = "[";
  for (std::size_t i = 0; i < plan.size(); ++i) {
    if (i > 0) out += ", ";
    out += '"';
    for (std::size_t j = 0; j < plan[i].size(); ++j) {
      if (j > 0) out += ',';
      out += to_upper_ascii(plan[i][j].provider_symbol);
    }
    out += '"';
  }
  return out + "]";
}

}  // namespace

// An entry whose stream form is empty has no key, which keeps it out of the plan.
std::optional<std::string> stream_key(const domain::RealtimeInstrument& entry) {
  auto key = stream_symbol(entry.provider_symbol);
  if (key.empty()) return std::nullopt;
  return key;
}

Plan plan_connections(const StreamDemand& demand) {
  // The pointers refer into demand and are used only within this call. The plan receives copies,
  // so it may outlive the demand it was made from.
  std::vector<std::pair<std::string, const domain::RealtimeInstrument*>> keyed;
  for (const auto& entry : demand) {
    if (auto key = stream_key(entry)) keyed.emplace_back(std::move(*key), &entry);
  }
  // Sorting by key gives the same groups whatever order the demand arrives in, which lets run_pool
  // compare plans. The sort must be stable, since the choice between equal keys below relies on
  // demand order.
  std::stable_sort(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  Plan plan;
  for (std::size_t i = 0; i < keyed.size(); ++i) {
    // Of equal keys the last in demand order stays.
    if (i + 1 < keyed.size() && keyed[i + 1].first == keyed[i].first) continue;
    // A new group starts only when the last one is full, so no group is empty and only the last
    // can be short. With room for two, the keys a, b, b, c give [a, b] and [c].
    if (plan.empty() || plan.back().size() == kSymbolsPerConnection) plan.emplace_back();
    plan.back().push_back(*keyed[i].second);
  }
  return plan;
}

// run_pool uses this flat list as the plan's signature. Group borders need no marking, because the
// order and the fixed group size determine them.
std::vector<std::string> plan_symbols(const Plan& plan) {
  std::vector<std::string> out;
  for (const auto& group : plan) {
    for (const auto& entry : group) out.push_back(stream_symbol(entry.provider_symbol));
  }
  return out;
}

std::string refusal_for(std::size_t connections) {
  return fmt::format(
      "Too many symbols are streaming at once: {} connections are needed and this provider allows {}. Close a widget "
      "to bring the live prices back.",
      connections, kMaxConnections);
}

// Connected is reported only when every connection is. Otherwise Stale outranks Reconnecting, and
// a Closed connection counts as Reconnecting: Connected, Closed and Stale together give Stale. An
// empty list would come out as Connected, but run_pool passes at least one entry.
StreamStatus aggregate_status(const std::vector<StreamStatus>& connections) {
  if (std::all_of(connections.begin(), connections.end(),
                  [](const StreamStatus& s) { return s.state == StreamState::Connected; })) {
    return StreamStatus::of(StreamState::Connected);
  }
  StreamStatus out = connecting();
  // The first message in connection order is shown, even if the state chosen below comes from
  // another connection.
  for (const auto& s : connections) {
    if (s.message) {
      out.message = s.message;
      break;
    }
  }
  const auto any = [&](auto pred) { return std::any_of(connections.begin(), connections.end(), pred); };
  if (any([](const StreamStatus& s) { return s.state == StreamState::Stale; })) {
    out.state = StreamState::Stale;
  } else if (any([](const StreamStatus& s) {
               return s.state == StreamState::Reconnecting || s.state == StreamState::Closed;
             })) {
    out.state = StreamState::Reconnecting;
  }
  return out;
}

async::Task<void> forward_status(async::watch::Receiver<StreamStatus> status, std::size_t index,
                                 async::CancellationToken stop, async::mpsc::Sender<StatusItem> queue) {
  for (;;) {
    Slot<void> stopped;
    Slot<std::expected<void, async::watch::Closed>> changed;
    co_await first_of(into(stop.cancelled(), stopped), into(status.changed(), changed));
    if (stopped || !changed || !*changed) co_return;
    // The status is copied out in this statement, so nothing stays borrowed while the send below
    // is suspended.
    StreamStatus current = *status.borrow_and_update();
    // A full queue must not hold a stopping pool: the put gives way to the stop signal.
    StatusItem item(index, std::move(current));
    auto sent = co_await stop.run_until_cancelled(queue.send(std::move(item)));
    // An empty sent means the stop signal came first, and a failed one that the queue takes no
    // more; either way forwarding is over.
    if (!sent || !*sent) co_return;
  }
}

async::Task<void> run_connection(StreamAccess access, async::watch::Receiver<StreamDemand> demand,
                                 async::mpsc::Sender<StreamTick> ticks, async::watch::Sender<StreamStatus> status,
                                 async::CancellationToken stop, async::mpsc::Sender<ConnectionEnd> exits,
                                 std::size_t index) {
  (void)index;
  // Lives outside the loop so that the count of drops carries over from one session to the next.
  // run_session gets a pointer to it as well.
  async::Backoff backoff;
  std::shared_ptr<const std::string> last_failure;
  ConnectionEnd end;
  for (;;) {
    // The waits further down do not handle a stop themselves; they return here, where the final
    // Closed status is published.
    if (stop.is_cancelled()) {
      status.send_replace(StreamStatus::of(StreamState::Closed));
      break;
    }
    // Without symbols there is no reason to hold a session open, so the task waits for demand. A
    // closed demand channel means the pool has let go of this connection.
    if (demand.borrow()->empty()) {
      Slot<void> stopped;
      Slot<std::expected<void, async::watch::Closed>> changed;
      co_await first_of(into(stop.cancelled(), stopped), into(demand.changed(), changed));
      if (changed && !*changed) {
        status.send_replace(StreamStatus::of(StreamState::Closed));
        break;
      }
      continue;
    }
    // The first try shows Connecting. After a drop it shows Reconnecting with the last failure's
    // message, so the reason stays visible during the new attempt.
    status.send_replace(backoff.drops() == 0 ? connecting() : StreamStatus::of(StreamState::Reconnecting, last_failure));
    auto outcome = co_await run_session(access, demand, ticks, status, stop, &backoff);
    if (outcome.kind == SessionEnd::Kind::Idle) {
      // Going idle is no failure, so the next session starts with a fresh delay and no old
      // message.
      backoff = async::Backoff();
      last_failure.reset();
      continue;
    }
    if (outcome.kind == SessionEnd::Kind::Shutdown) {
      status.send_replace(StreamStatus::of(StreamState::Closed));
      break;
    }
    if (fatal_kind(outcome.error.kind)) {
      status.send_replace(StreamStatus::of(StreamState::Closed, outcome.message));
      // Only this path fills in the end; the other exits send it as it was constructed.
      end = ConnectionEnd{true, outcome.error, outcome.message};
      break;
    }
    const auto wait = backoff.dropped();
    last_failure = outcome.message;
    status.send_replace(StreamStatus::of(StreamState::Reconnecting, last_failure));
    Slot<void> stopped, slept;
    Slot<std::expected<void, async::watch::Closed>> changed;
    // Besides the timer, a stop or a demand change ends the wait. New demand is therefore tried at
    // once, though the count of drops is kept.
    co_await first_of(into(stop.cancelled(), stopped), into(demand.changed(), changed),
                      into(async::sleep_for(wait), slept));
    if (changed && !*changed && !stopped) {
      status.send_replace(StreamStatus::of(StreamState::Closed));
      break;
    }
  }
  // Each break above leads here, so the pool hears of the end whatever its cause.
  co_await exits.send(std::move(end));
}

// One pass of the outer loop covers one set of connections, from planning to joining. A stop or a
// closed demand channel ends the pool with success, a fatal connection error with that error;
// anything else leads to a new pass with the demand of that moment.
async::Task<ProviderResult<void>> run_pool(StreamAccess access, async::watch::Receiver<StreamDemand> demand,
                                           async::mpsc::Sender<StreamTick> ticks,
                                           async::watch::Sender<StreamStatus> status, async::CancellationToken stop) {
  const auto publish = [&](StreamStatus s) { status.send_replace(std::move(s)); };
  for (;;) {
    if (stop.is_cancelled()) {
      publish(StreamStatus::of(StreamState::Closed));
      co_return ProviderResult<void>{};
    }
    Plan plan = plan_connections(*demand.borrow());
    if (plan.empty() || plan.size() > kMaxConnections) {
      // Nothing to carry, or more than the vendor allows: wait for a demand that fits.
      publish(plan.empty() ? connecting()
                           : StreamStatus::of(StreamState::Closed,
                                              std::make_shared<const std::string>(refusal_for(plan.size()))));
      Slot<void> stopped;
      Slot<std::expected<void, async::watch::Closed>> changed;
      // A stop or a new demand falls through to continue, and the top of the loop then handles
      // either.
      co_await first_of(into(stop.cancelled(), stopped), into(demand.changed(), changed));
      if (changed && !*changed) {
        publish(StreamStatus::of(StreamState::Closed));
        co_return ProviderResult<void>{};
      }
      continue;
    }
    const std::size_t n = plan.size();
    // Taken now because the groups are moved out of plan when the connections start.
    auto signature = plan_symbols(plan);
    if (log::enabled(log::Level::Info)) {
      log::info(kPoolLogTarget, "pool_opening", {{"connections", n}, {"shards", shards_text(plan)}});
    }
    publish(connecting());
    // A child token lets the pool end its connections for a rebuild without cancelling the
    // caller's stop, while a stop from the caller still reaches them.
    auto connection_stop = stop.child_token();
    auto [status_tx, status_rx] = async::mpsc::channel<StatusItem>(4 * n);
    // Each of the n connections sends one end, so n places are enough and no connection has to
    // wait here, even once the pool has stopped reading.
    auto [exit_tx, exit_rx] = async::mpsc::channel<ConnectionEnd>(n);
    // Everything starts as Connecting, so the pool cannot appear Connected before each connection
    // has reported it.
    std::vector<StreamStatus> statuses(n, connecting());
    std::vector<async::watch::Sender<StreamDemand>> group_senders;
    std::vector<async::JoinHandle<void>> tasks;
    for (std::size_t i = 0; i < n; ++i) {
      auto [group_tx, group_rx] = async::watch::channel<StreamDemand>(std::move(plan[i]));
      auto [conn_status_tx, conn_status_rx] = async::watch::channel<StreamStatus>(connecting());
      tasks.push_back(async::spawn(run_connection(access, std::move(group_rx), ticks, std::move(conn_status_tx),
                                                  connection_stop.child_token(), exit_tx, i)));
      tasks.push_back(async::spawn(forward_status(std::move(conn_status_rx), i, connection_stop.child_token(), status_tx)));
      // Keeping the sender is what allows a connection's symbols to be replaced while it runs.
      group_senders.push_back(std::move(group_tx));
    }
    {
      // The queues close once the last task holding them has ended.
      auto drop_status = std::move(status_tx);
      auto drop_exit = std::move(exit_tx);
    }
    std::optional<ConnectionEnd> fatal;
    bool stopping = false;
    // A closed queue would answer at once on every pass and make the loop spin, so its wait is
    // swapped for never() below.
    bool status_open = true, exit_open = true;
    for (bool stop_connections = false; !stop_connections;) {
      Slot<void> stopped;
      Slot<std::expected<void, async::watch::Closed>> changed;
      Slot<std::optional<StatusItem>> reported;
      Slot<std::optional<ConnectionEnd>> exited;
      // Named first: GCC 12 destroys a conditional's temporary twice inside a co_await.
      async::Task<void> status_wait = never();
      if (status_open) status_wait = into(status_rx.recv(), reported);
      async::Task<void> exit_wait = never();
      if (exit_open) exit_wait = into(exit_rx.recv(), exited);
      co_await first_of(into(stop.cancelled(), stopped), into(demand.changed(), changed), std::move(status_wait),
                        std::move(exit_wait));
      // Several slots may be filled by one wait, so each is tested on its own rather than in an
      // else chain.
      if (reported) {
        if (!*reported) {
          status_open = false;
        } else {
          statuses[(*reported)->first] = std::move((*reported)->second);
          publish(aggregate_status(statuses));
        }
      }
      if (exited) {
        if (!*exited) {
          exit_open = false;
        } else {
          // The end of any connection ends the whole set. Only a fatal kind is remembered;
          // otherwise the outer loop builds a new set.
          if ((*exited)->failed && fatal_kind((*exited)->error.kind)) fatal = std::move(**exited);
          stop_connections = true;
        }
      }
      if (stopped) {
        stopping = true;
        stop_connections = true;
      }
      if (changed) {
        if (!*changed) {
          stopping = true;
          // Demand is not looked at when the set is ending anyway, since the next pass reads it
          // afresh.
          stop_connections = true;
        } else if (!stop_connections) {
          Plan next = plan_connections(*demand.borrow());
          auto next_signature = plan_symbols(next);
          // The demand changed but its symbols did not, so the running connections are left alone.
          if (next_signature == signature) continue;
          // With the same number of groups, the connections stay and only their symbols change.
          // Symbols may move between them: with room for two, adding a to [b, c] and [d] gives [a,
          // b] and [c, d]. A plan of another size, including none or too many, goes through a
          // rebuild.
          if (next.size() == n) {
            if (log::enabled(log::Level::Info)) {
              log::info(kPoolLogTarget, "demand_synchronized_in_place",
                        {{"connections", n}, {"symbols", next_signature.size()}});
            }
            for (std::size_t i = 0; i < n; ++i) group_senders[i].send_replace(std::move(next[i]));
            signature = std::move(next_signature);
          } else {
            if (log::enabled(log::Level::Info)) {
              log::info(kPoolLogTarget, "pool_rebuilding", {{"from_connections", n}, {"to_connections", next.size()}});
            }
            stop_connections = true;
          }
        }
      }
    }
    connection_stop.cancel();
    group_senders.clear();
    // Joining everything before the next pass keeps two sets from running side by side. The queues
    // are no longer read at this point, which is why forwarders give way to the stop signal.
    for (auto& task : tasks) co_await task.join();
    // Tested before stopping, so a fatal error that coincides with a stop is still returned to the
    // caller.
    if (fatal) {
      publish(StreamStatus::of(StreamState::Closed, fatal->message));
      co_return std::unexpected(fatal->error);
    }
    if (stopping) {
      publish(StreamStatus::of(StreamState::Closed));
      co_return ProviderResult<void>{};
    }
  }
}

}  // namespace kova::provider::lse::realtime
