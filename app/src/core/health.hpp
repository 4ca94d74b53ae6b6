// The health report: a snapshot of the backend's condition for the UI's status area.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kova::app {

enum class HealthStatus : std::uint8_t { Ready = 0, Degraded = 1, Unavailable = 2 };
// "ready", "degraded", "unavailable".
std::string_view health_status_name(HealthStatus status);

struct HealthSubsystem {
  std::string name;
  HealthStatus status = HealthStatus::Ready;
  std::string detail;
};

struct HealthReport {
  HealthStatus status = HealthStatus::Ready;
  std::uint64_t uptime_ms = 0;
  std::vector<HealthSubsystem> subsystems;
};

// What the report reads of a running stream hub.
enum class StreamHubState : std::uint8_t { Connecting, Connected, Reconnecting, Stale, Closed };
std::string_view stream_hub_state_name(StreamHubState state);

struct StreamHubHealth {
  StreamHubState state = StreamHubState::Connecting;
  std::uint16_t consumers = 0;
  std::uint16_t symbols = 0;
  std::uint64_t reconnects = 0;
};

// The "streamHub" entry of a running hub.
HealthSubsystem stream_hub_entry(const StreamHubHealth& hub);

// Whole seconds times 1000 plus the nanoseconds divided by 1,000,000, saturating.
std::uint64_t uptime_ms(std::chrono::nanoseconds elapsed);

// The report from what the state holds: the store installed or not, a running hub or none, and
// what is wrong with an installed store's file (deleted or replaced under it). Such a store is
// "unavailable" and so is the whole report: saves are refused until a restart.
HealthReport build_health_report(std::chrono::nanoseconds elapsed, bool store_installed,
                                 const std::optional<StreamHubHealth>& hub,
                                 const std::optional<std::string>& storage_problem = std::nullopt);

// {"status","uptimeMs","subsystems":[{"name","status","detail"}]}
void append_health_report_json(std::string& out, const HealthReport& report);
std::string health_report_json(const HealthReport& report);

}  // namespace kova::app
