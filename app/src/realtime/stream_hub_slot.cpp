// The stream hub service of the application state.
#include "realtime/stream_hub_slot.hpp"

#include "providers/lse_clients.hpp"
#include "core/state.hpp"
#include "kova/provider/lse/client.hpp"
#include "kova/provider/lse/realtime/stream_endpoint.hpp"
#include "kova/secret_store/secret_bytes.hpp"

namespace kova::app::realtime {

// Answers what offer returns and not the object just made, so callers that race on the first use
// can share one service.
std::shared_ptr<StreamHubService> stream_hub_service(AppState& state) {
  auto& slot = state.stream_hub_service_slot();
  if (const auto* held = slot.get()) return *held;
  return slot.offer(std::make_shared<StreamHubService>());
}

std::expected<std::shared_ptr<StreamHub>, AppError> stream_hub(AppState& state) {
  return stream_hub_service(state)->running();
}

// The answer may be a different hub from the one passed in, so callers must go on with the
// returned pointer.
std::expected<std::shared_ptr<StreamHub>, AppError> install_stream_hub(AppState& state, std::shared_ptr<StreamHub> hub) {
  return stream_hub_service(state)->keep(std::move(hub));
}

// The stop and the health report read the slot without filling it: before the first use there
// is no hub to stop or to report.
void stop_stream_hub(AppState& state) {
  if (const auto* held = state.stream_hub_service_slot().get()) (*held)->stop();
}

std::expected<void, AppError> stop_stream_hub_after_credentials_change(AppState& state,
                                                                      const ProviderCredentialsChanged& notice) {
  // Notices about other providers leave the hub running.
  if (notice.provider == domain::ProviderId::LondonStrategicEdge) stop_stream_hub(state);
  return {};
}

std::optional<StreamHubHealth> stream_hub_health(const AppState& state) {
  const auto* held = state.stream_hub_service_slot().get();
  return held ? (*held)->health() : std::nullopt;
}

std::expected<std::shared_ptr<StreamHub>, AppError> ensure_stream_hub(AppState& state) {
  auto running = stream_hub(state);
  // Three outcomes: an error goes back as it is, a running hub is reused, and a null pointer
  // without an error falls through to the start below.
  if (!running) return running;
  if (*running) return running;
  auto rest = lse_client(state, provider::ProviderCapability::Quote);
  if (!rest) return std::unexpected(rest.error());
  // The cast shares ownership with the original pointer, so lse stays valid, and so does its key,
  // after the client is moved into the hub.
  auto lse = std::dynamic_pointer_cast<provider::lse::LseClient>(*rest);
  if (!lse) return std::unexpected(AppError(AppErrorKind::ProviderOperationFailed));
  provider::lse::realtime::StreamConnect connect;
  connect.url = lse->endpoints().stream_url;
  connect.ca_pem = lse->options().ca_pem;
  // The endpoint gets its own copy of the key bytes and does not depend on the client's storage.
  auto source = std::make_shared<provider::lse::realtime::LseStreamEndpoint>(
      secret_store::SecretBytes::copy_of(lse->key()), std::move(connect));
  auto hub = StreamHub::start(std::move(source), std::move(*rest), state.shutdown_token().child_token());
  // Two callers can both find no hub and each start one. Installing settles it: the first is kept,
  // the second is shut down, and both callers get the one held.
  return install_stream_hub(state, std::move(hub));
}

std::optional<timetext::Instant> latest_event_time(AppState& state) {
  auto hub = stream_hub(state);
  // A failed lookup and a missing hub both read as no time.
  if (!hub || !*hub) return std::nullopt;
  return (*hub)->latest_event_time();
}

}  // namespace kova::app::realtime
