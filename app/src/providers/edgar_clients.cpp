// The SEC client getter and the provider error table.
#include "providers/edgar_clients.hpp"

#include "commands/provider_operation.hpp"
#include "core/config.hpp"
#include "core/state.hpp"

namespace kova::app {


provider::edgar::EdgarEndpoints edgar_endpoints(const AppConfig& config) {
  return provider::edgar::EdgarEndpoints{
      config.endpoints.base_url("sec.www"),
      config.endpoints.base_url("sec.data"),
      config.endpoints.base_url("sec.efts"),
  };
}

std::expected<std::shared_ptr<provider::edgar::EdgarClient>, AppError> edgar_client(AppState& state) {
  auto& slot = state.edgar_client_slot();
  if (const auto* existing = slot.get()) return *existing;
  provider::edgar::EdgarClientOptions options;
  options.endpoints = edgar_endpoints(state.config());
  auto built = provider::edgar::EdgarClient::create(std::move(options));
  if (!built) return std::unexpected(AppError(AppErrorKind::ProviderOperationFailed));
  // Concurrent first calls may each build one; the first stored is handed to everybody.
  return slot.offer(std::move(*built));
}

AppError provider_error_to_app_error(const provider::ProviderError& error) {
  return commands::provider_error_to_app_error(error);
}

}  // namespace kova::app
