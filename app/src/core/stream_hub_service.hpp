// The holder of the application's running stream hub. It sits with the state because the health
// report and the finishing step read it; starting a hub is the realtime area's work.
#pragma once

#include <memory>
#include <mutex>
#include <optional>

#include "core/health.hpp"
#include "kova/realtime/stream_hub.hpp"

namespace kova::app {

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

}  // namespace kova::app
