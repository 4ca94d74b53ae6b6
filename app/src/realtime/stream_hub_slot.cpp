// The stream hub slot of the application state.
#include "realtime/stream_hub_slot.hpp"

#include "providers/lse_clients.hpp"
#include "core/state.hpp"
#include "kova/provider/lse/client.hpp"
#include "kova/provider/lse/realtime/stream_endpoint.hpp"
#include "kova/secret_store/secret_bytes.hpp"
#include "market/market_services.hpp"

namespace kova::app::realtime {

namespace {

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

// The health report and the shutdown paths reach the hub through the state's hooks.
void install_hooks(AppState& state) {
  MarketServices* services = &state.market_services();
  state.set_stream_hub_health_source([services]() -> std::optional<StreamHubHealth> {
    std::shared_ptr<StreamHub> hub;
    {
      std::lock_guard lock(services->hub_mutex);
      hub = services->hub;
    }
    if (!hub) return std::nullopt;
    const auto snapshot = hub->health_snapshot();
    return StreamHubHealth{health_state(snapshot.state), snapshot.consumers, snapshot.symbols, snapshot.reconnects};
  });
  state.set_stream_hub_stopper([services] {
    std::shared_ptr<StreamHub> hub;
    {
      std::lock_guard lock(services->hub_mutex);
      hub.swap(services->hub);
    }
    if (hub) hub->shutdown();
  });
}

}  // namespace

std::expected<std::shared_ptr<StreamHub>, AppError> stream_hub(AppState& state) {
  auto& services = state.market_services();
  std::lock_guard lock(services.hub_mutex);
  return services.hub;
}

std::expected<std::shared_ptr<StreamHub>, AppError> install_stream_hub(AppState& state, std::shared_ptr<StreamHub> hub) {
  auto& services = state.market_services();
  std::shared_ptr<StreamHub> kept;
  {
    std::lock_guard lock(services.hub_mutex);
    if (!services.hub) services.hub = hub;
    kept = services.hub;
  }
  if (kept != hub) hub->shutdown();
  install_hooks(state);
  return kept;
}

void stop_stream_hub(AppState& state) { state.stop_stream_hub(); }

std::expected<std::shared_ptr<StreamHub>, AppError> ensure_stream_hub(AppState& state) {
  auto running = stream_hub(state);
  if (!running) return running;
  if (*running) return running;
  auto rest = lse_client(state, provider::ProviderCapability::Quote);
  if (!rest) return std::unexpected(rest.error());
  auto lse = std::dynamic_pointer_cast<provider::lse::LseClient>(*rest);
  if (!lse) return std::unexpected(AppError(AppErrorKind::ProviderOperationFailed));
  provider::lse::realtime::StreamConnect connect;
  connect.url = lse->endpoints().stream_url;
  connect.ca_pem = lse->options().ca_pem;
  auto source = std::make_shared<provider::lse::realtime::LseStreamEndpoint>(
      secret_store::SecretBytes::copy_of(lse->key()), std::move(connect));
  auto hub = StreamHub::start(std::move(source), std::move(*rest), state.shutdown_token().child_token());
  return install_stream_hub(state, std::move(hub));
}

std::optional<timetext::Instant> latest_event_time(AppState& state) {
  auto hub = stream_hub(state);
  if (!hub || !*hub) return std::nullopt;
  return (*hub)->latest_event_time();
}

}  // namespace kova::app::realtime
