// Provider connection tests: one live request with the stored credentials, answered as a
// sentence for the user. A test that runs and fails is an answer, not an error.
#pragma once

#include <chrono>
#include <expected>
#include <optional>
#include <string>

#include "core/app_error.hpp"
#include "core/status_records.hpp"
#include "kova/async/fwd.hpp"
#include "kova/domain/provider_credentials.hpp"

namespace kova::app {

class AppState;

// How long the tests wait and what they trust; where they send their requests is the endpoint
// table's (lse.rest, alpaca.data, finnhub.rest, azure-speech.tts).
struct ProviderTestOptions {
  // The configured voice; read from the stored speech settings when unset (blank or unreadable
  // settings give the default voice).
  std::optional<std::string> speech_voice;
  std::chrono::milliseconds lse_deadline{std::chrono::seconds(15)};
  std::optional<std::string> ca_pem;  // trust only this CA (tests; not the speech service's client)
  std::chrono::sys_time<std::chrono::nanoseconds> (*now)() = nullptr;  // the clock; system when null
};

inline constexpr std::string_view user_agent_text = "kova-zirurur/0.1";

// A task on the runtime: the request is awaited, never waited for on a worker.
async::Task<std::expected<ProviderTestResult, AppError>> test_provider(AppState& state,
                                                                       const domain::TestProviderInput& input,
                                                                       const ProviderTestOptions& options = {});

}  // namespace kova::app
