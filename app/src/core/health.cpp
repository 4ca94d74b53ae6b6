// Health report of the backend.
#include "core/health.hpp"

#include <limits>

#include "kova/json/writer.hpp"

namespace kova::app {

std::string_view health_status_name(HealthStatus status) {
  switch (status) {
    case HealthStatus::Ready: return "ready";
    case HealthStatus::Degraded: return "degraded";
    case HealthStatus::Unavailable: return "unavailable";
  }
  return "ready";
}

std::string_view stream_hub_state_name(StreamHubState state) {
  switch (state) {
    case StreamHubState::Connecting: return "Connecting";
    case StreamHubState::Connected: return "Connected";
    case StreamHubState::Reconnecting: return "Reconnecting";
    case StreamHubState::Stale: return "Stale";
    case StreamHubState::Closed: return "Closed";
  }
  return "Connecting";
}

HealthSubsystem stream_hub_entry(const StreamHubHealth& hub) {
  HealthStatus status = HealthStatus::Ready;
  switch (hub.state) {
    case StreamHubState::Connecting:
    case StreamHubState::Connected: status = HealthStatus::Ready; break;
    case StreamHubState::Reconnecting:
    case StreamHubState::Stale: status = HealthStatus::Degraded; break;
    // A closed hub is a problem only while somebody still listens: with 0 consumers it counts as
    // ready, with 1 or more as unavailable.
    case StreamHubState::Closed: status = hub.consumers > 0 ? HealthStatus::Unavailable : HealthStatus::Ready; break;
  }
  // Reconnecting with 2 consumers, 5 symbols and 1 reconnect gives "state=Reconnecting consumers=2
  // symbols=5 reconnects=1".
  std::string detail = "state=" + std::string(stream_hub_state_name(hub.state)) +
                       " consumers=" + std::to_string(hub.consumers) + " symbols=" + std::to_string(hub.symbols) +
                       " reconnects=" + std::to_string(hub.reconnects);
  return HealthSubsystem{"streamHub", status, std::move(detail)};
}

std::uint64_t uptime_ms(std::chrono::nanoseconds elapsed) {
  // Also keeps the cast to unsigned below correct, since a negative count would turn into a huge
  // number.
  if (elapsed.count() <= 0) return 0;
  using u64 = std::uint64_t;
  u64 ns = static_cast<u64>(elapsed.count());
  // Seconds and remainder are scaled apart: 1,234,567,890 ns is 1 s and 234,567,890 ns, so 1000 +
  // 234 = 1234 ms. The part below a millisecond is cut off, not rounded.
  u64 secs = ns / 1'000'000'000u;
  u64 sub = ns % 1'000'000'000u;
  constexpr u64 max = std::numeric_limits<u64>::max();
  // Compared by division before multiplying, because the product itself could wrap around.
  if (secs > max / 1000u) return max;
  u64 ms = secs * 1000u;
  u64 extra = sub / 1'000'000u;
  return ms > max - extra ? max : ms + extra;
}

HealthReport build_health_report(std::chrono::nanoseconds elapsed, bool store_installed,
                                 const std::optional<StreamHubHealth>& hub,
                                 const std::optional<std::string>& storage_problem) {
  HealthReport r;
  r.uptime_ms = uptime_ms(elapsed);
  r.subsystems.push_back({"applicationCore", HealthStatus::Ready, "The local core is initialized."});
  r.subsystems.push_back({"ipcBoundary", HealthStatus::Ready, "Typed commands available"});
  // A problem text counts only with an installed store; without one there is no sqliteStorage
  // entry at all and the report's status is left alone.
  const bool storage_lost = store_installed && storage_problem.has_value();
  if (storage_lost) {
    r.subsystems.push_back({"sqliteStorage", HealthStatus::Unavailable,
                            "Changes are refused: " + *storage_problem + ". Restart Kova Zirurur to open it again."});
  } else if (store_installed) {
    r.subsystems.push_back(
        {"sqliteStorage", HealthStatus::Ready, "The workspace database owned by the local core is initialized."});
  }
  if (hub) {
    r.subsystems.push_back(stream_hub_entry(*hub));
    // back() is the hub entry just added, so the whole report takes the hub's status. Without a
    // hub it keeps its default, Ready.
    r.status = r.subsystems.back().status;
  }
  // Must follow the hub step, which would otherwise overwrite Unavailable with the status of a
  // healthy hub.
  if (storage_lost) r.status = HealthStatus::Unavailable;
  return r;
}

// Appends to what out already holds, so a caller can place the report inside a larger text;
// health_report_json starts from an empty string.
void append_health_report_json(std::string& out, const HealthReport& report) {
  json::Writer w(out);
  w.begin_object();
  w.key("status").string(health_status_name(report.status));
  w.key("uptimeMs").integer(report.uptime_ms);
  w.key("subsystems").begin_array();
  for (const auto& s : report.subsystems) {
    w.begin_object();
    w.key("name").string(s.name);
    w.key("status").string(health_status_name(s.status));
    w.key("detail").string(s.detail);
    w.end_object();
  }
  w.end_array();
  w.end_object();
}

std::string health_report_json(const HealthReport& report) {
  std::string out;
  append_health_report_json(out, report);
  return out;
}

}  // namespace kova::app
