// The application's stream hub: the service that holds the running hub, the start on first use
// (LSE key from the vault, a child of the shutdown token), and the readers of its state.
#pragma once

#include <expected>
#include <memory>
#include <mutex>
#include <optional>

#include "core/app_error.hpp"
#include "core/health.hpp"
#include "kova/realtime/stream_hub.hpp"
#include "kova/timetext/timetext.hpp"

namespace kova::app {
class AppState;
}

namespace kova::app::realtime {

using kova::realtime::StreamHub;

// Holds the running hub: at most one at a time; a stop takes it out, and the next use starts a
// new one (a changed LSE key, a restored backup, the shutdown).
class StreamHubService {
 public:
  StreamHubService() = default;
  StreamHubService(const StreamHubService&) = delete;
  StreamHubService& operator=(const StreamHubService&) = delete;
  virtual ~StreamHubService() = default;

  // The running hub, or null.
  std::shared_ptr<StreamHub> running() const;
  // Keeps `hub` when none runs; otherwise shuts it down. Answers the hub kept.
  std::shared_ptr<StreamHub> keep(std::shared_ptr<StreamHub> hub);
  // Takes the hub out and shuts it down; nothing happens when none runs. Virtual so that a test
  // can count the stops of its paths.
  virtual void stop();
  // The running hub's state for the health report; none while no hub runs.
  std::optional<StreamHubHealth> health() const;

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<StreamHub> hub_;
};

// The application's one service, made on first use.
std::shared_ptr<StreamHubService> stream_hub_service(AppState& state);

// The running hub, or null when none runs.
std::expected<std::shared_ptr<StreamHub>, AppError> stream_hub(AppState& state);
// Keeps the given hub when none runs; otherwise shuts it down and answers the one held.
std::expected<std::shared_ptr<StreamHub>, AppError> install_stream_hub(AppState& state, std::shared_ptr<StreamHub> hub);
// Takes the hub out and shuts it down (the shutdown paths, a changed LSE key, a restore).
void stop_stream_hub(AppState& state);
// The running hub's health, for the health report.
std::optional<StreamHubHealth> stream_hub_health(const AppState& state);
// The running hub, or a new one on the LSE price stream (the vault's "lse.apiKey"; its errors
// are the LSE client's). Call on the runtime: the hub's tasks start there.
std::expected<std::shared_ptr<StreamHub>, AppError> ensure_stream_hub(AppState& state);
// The newest tick time of the running hub.
std::optional<timetext::Instant> latest_event_time(AppState& state);

}  // namespace kova::app::realtime
