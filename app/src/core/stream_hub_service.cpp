// The holder of the running stream hub.
#include "core/stream_hub_service.hpp"

namespace kova::app {

namespace {

// Keeps one shared hub pointer under a mutex, which is held only to copy, set or swap that
// pointer. Calls on the hub itself run on a local shared_ptr after the lock is released.
StreamHubState health_state(provider::StreamState state) {
  switch (state) {
    case provider::StreamState::Connecting: return StreamHubState::Connecting;
    case provider::StreamState::Connected: return StreamHubState::Connected;
    case provider::StreamState::Reconnecting: return StreamHubState::Reconnecting;
    case provider::StreamState::Stale: return StreamHubState::Stale;
    case provider::StreamState::Closed: return StreamHubState::Closed;
  }
  return StreamHubState::Closed;
}

}  // namespace

std::shared_ptr<StreamHub> StreamHubService::running() const {
  std::lock_guard lock(mutex_);
  return hub_;
}

std::shared_ptr<StreamHub> StreamHubService::keep(std::shared_ptr<StreamHub> hub) {
  std::shared_ptr<StreamHub> kept;
  {
    std::lock_guard lock(mutex_);
    if (!hub_) hub_ = hub;
    kept = hub_;
  }
  // If two callers bring hubs A and B and A is stored first, B is shut down here and both get A.
  if (kept != hub) hub->shutdown();
  return kept;
}

void StreamHubService::stop() {
  std::shared_ptr<StreamHub> hub;
  {
    std::lock_guard lock(mutex_);
    // The swap empties the member under the lock, so of two concurrent stops only one gets the
    // hub.
    hub.swap(hub_);
  }
  if (hub) hub->shutdown();
}

std::optional<StreamHubHealth> StreamHubService::health() const {
  // This copy keeps the hub alive through the snapshot even if stop() takes it out meanwhile.
  auto hub = running();
  if (!hub) return std::nullopt;
  const auto snapshot = hub->health_snapshot();
  return StreamHubHealth{health_state(snapshot.state), snapshot.consumers, snapshot.symbols, snapshot.reconnects};
}

}  // namespace kova::app
