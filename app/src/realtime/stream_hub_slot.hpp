// The application's stream hub: the service that holds the running hub, the start on first use
// (LSE key from the vault, a child of the shutdown token), and the readers of its state.
#pragma once

#include <expected>
#include <memory>
#include <mutex>
#include <optional>

#include "core/app_error.hpp"
#include "core/change_notices.hpp"
#include "core/health.hpp"
#include "core/stream_hub_service.hpp"
#include "kova/realtime/stream_hub.hpp"
#include "kova/timetext/timetext.hpp"

namespace kova::app {
class AppState;
}

namespace kova::app::realtime {

using kova::realtime::StreamHub;

using kova::app::StreamHubService;


// The application's one service, made on first use.
std::shared_ptr<StreamHubService> stream_hub_service(AppState& state);

// The running hub, or null when none runs.
std::expected<std::shared_ptr<StreamHub>, AppError> stream_hub(AppState& state);
// Keeps the given hub when none runs; otherwise shuts it down and answers the one held.
std::expected<std::shared_ptr<StreamHub>, AppError> install_stream_hub(AppState& state, std::shared_ptr<StreamHub> hub);
// Takes the hub out and shuts it down (the shutdown paths, a changed LSE key, a restore).
void stop_stream_hub(AppState& state);
// A changed LSE key stops the hub: the next subscription starts one on the key now stored.
std::expected<void, AppError> stop_stream_hub_after_credentials_change(AppState& state,
                                                                      const ProviderCredentialsChanged& notice);
// The running hub's health, for the health report.
std::optional<StreamHubHealth> stream_hub_health(const AppState& state);
// The running hub, or a new one on the LSE price stream (the vault's "lse.apiKey"; its errors
// are the LSE client's). Call on the runtime: the hub's tasks start there.
std::expected<std::shared_ptr<StreamHub>, AppError> ensure_stream_hub(AppState& state);
// The newest tick time of the running hub.
std::optional<timetext::Instant> latest_event_time(AppState& state);

}  // namespace kova::app::realtime
