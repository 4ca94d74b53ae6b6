// Provider connection tests: one live request with the stored credentials, answered as a
// sentence for the user. A test that runs and fails is an answer, not an error.
#pragma once

#include <chrono>
#include <expected>
#include <optional>
#include <string>

#include "kova/app/app_error.hpp"
#include "kova/app/status_records.hpp"
#include "kova/async/fwd.hpp"
#include "kova/domain/provider_credentials.hpp"

namespace kova::app {

class AppState;

// Where the tests send their requests and how long they wait; the defaults are the services'.
struct ProviderTestOptions {
  std::string lse_rest_base = "https://api.deruvo-data.com/vault";
  std::string alpaca_data_base = "https://data.alpaca.markets";
  std::string finnhub_base = "https://finnhub.io";
  // The speech host of a region is "https://<region>." + this suffix.
  std::string azure_speech_host_suffix = "tts.speech.microsoft.com";
  // When set, every region's speech requests go here instead (tests).
  std::optional<std::string> azure_speech_base;
  // The configured voice; read from the stored speech settings when unset (blank or unreadable
  // settings give the default voice).
  std::optional<std::string> speech_voice;
  std::chrono::milliseconds lse_deadline{std::chrono::seconds(15)};
  std::optional<std::string> ca_pem;  // trust only this CA (tests)
  std::chrono::sys_time<std::chrono::nanoseconds> (*now)() = nullptr;  // the clock; system when null
};

inline constexpr std::string_view user_agent_text = "kova-zirurur/0.1";

// A task on the runtime: the request is awaited, never waited for on a worker.
async::Task<std::expected<ProviderTestResult, AppError>> test_provider(AppState& state,
                                                                       const domain::TestProviderInput& input,
                                                                       const ProviderTestOptions& options = {});

}  // namespace kova::app
