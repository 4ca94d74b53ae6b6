// Records with which the backend reports on itself: the start-up answer, update offers and
// provider connection test results.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/config.hpp"
#include "core/health.hpp"

namespace kova::app {

inline constexpr std::string_view application_name = "Kova Zirurur";
inline constexpr std::string_view application_version = "0.4.82";

// The answer of `bootstrap`.
struct ApplicationInfo {
  std::string application_name;
  std::string application_version;
  AppEnvironment environment = AppEnvironment::Development;
  HealthReport health;
};
std::string application_info_json(const ApplicationInfo& info);

// The update that `check_for_update` offers.
struct UpdateNotes {
  std::string version;
  std::optional<std::string> notes;
};
// null when nothing is offered.
std::string update_notes_json(const std::optional<UpdateNotes>& offer);

// The outcome of a provider connection test.
enum class ProviderConnectionState : std::uint8_t { Connected, Unconfigured, Unavailable };
// "connected", "unconfigured", "unavailable".
std::string_view provider_connection_state_name(ProviderConnectionState state);
// "Connected", "Unconfigured", "Unavailable".
std::string_view diagnostic_name(ProviderConnectionState state);

struct ProviderTestResult {
  std::string provider_id;  // the provider's JSON name, e.g. "londonStrategicEdge"
  ProviderConnectionState state = ProviderConnectionState::Unavailable;
  std::string message;
  std::chrono::sys_time<std::chrono::nanoseconds> tested_at{};
};
std::string provider_test_result_json(const ProviderTestResult& result);

}  // namespace kova::app
