// The LSE client getters: the registry entry, built from the vault key when missing.
#include "providers/lse_clients.hpp"

#include <array>

#include "core/credential_vault.hpp"
#include "core/state.hpp"
#include "core/web_address.hpp"
#include "kova/provider/lse/client.hpp"

namespace kova::app {

namespace {

using provider::ProviderErrorKind;
using provider::ProviderId;

// Gets LSE clients from the provider registry or builds them from the stored key. The shared path
// asks the registry first; only when it holds no LSE provider does it read the vault, build a
// client and register it, and it then picks the provider by capability. The key reader and the
// builder also work alone, for callers that want a client outside the registry.
AppError app_error(AppErrorKind kind) { return AppError(kind); }

}  // namespace

provider::lse::LseClientOptions lse_client_options(const AppState& state) {
  provider::lse::LseClientOptions options;
  options.endpoints.rest_base = state.config().endpoints.base_url("lse.rest");
  options.endpoints.stream_url = state.config().endpoints.base_url("lse.stream");
  return options;
}

std::expected<secret_store::SecretBytes, AppError> stored_lse_key(const AppState& state) {
  auto vault = state.vault();
  if (!vault) return std::unexpected(app_error(AppErrorKind::CredentialVaultUnavailable));
  auto stored = credential_vault::read_secret(*vault, "lse.apiKey");
  if (!stored) return std::unexpected(app_error(AppErrorKind::CredentialOperationFailed));
  // The result has two layers: the read may fail, handled above, or succeed and find nothing,
  // which means that no key was set up.
  if (!stored->has_value()) return std::unexpected(app_error(AppErrorKind::ProviderUnconfigured));
  const auto key = trim_unicode_space((*stored)->view());
  if (key.empty()) return std::unexpected(app_error(AppErrorKind::ProviderUnconfigured));
  // The trimmed key is only a view into the secret read above, which dies on return, so the bytes
  // are copied into a secret of their own.
  return secret_store::SecretBytes::copy_of(key);
}

std::expected<std::shared_ptr<provider::lse::LseClient>, AppError> lse_client_for_key(const AppState& state,
                                                                                      std::string_view key) {
  auto client = provider::lse::LseClient::create(key, lse_client_options(state));
  if (!client) {
    // Only InvalidRequest is blamed on the key; other build failures are reported as a failed
    // operation, so the user is not told to replace a key for them.
    return std::unexpected(app_error(client.error().kind == ProviderErrorKind::InvalidRequest
                                         ? AppErrorKind::InvalidProviderCredential
                                         : AppErrorKind::ProviderOperationFailed));
  }
  return *client;
}

std::expected<std::shared_ptr<provider::MarketDataProvider>, AppError> lse_client(
    AppState& state, provider::ProviderCapability capability) {
  auto& registry = state.provider_registry();
  auto registered = registry.get(ProviderId::LondonStrategicEdge);
  if (!registered) return std::unexpected(app_error(AppErrorKind::ProviderOperationFailed));
  // The outer result tells whether the registry answered, the inner pointer whether a provider is
  // registered.
  if (!*registered) {
    auto key = stored_lse_key(state);
    if (!key) return std::unexpected(key.error());
    auto client = lse_client_for_key(state, key->view());
    if (!client) return std::unexpected(client.error());
    // Another caller may have registered first: theirs is kept and answered.
    if (!registry.register_provider(std::move(*client))) {
      auto again = registry.get(ProviderId::LondonStrategicEdge);
      if (!again || !*again) return std::unexpected(app_error(AppErrorKind::ProviderOperationFailed));
    }
  }
  static constexpr std::array<ProviderId, 1> kOrder{ProviderId::LondonStrategicEdge};
  // Looked up again instead of using the client just built, so a caller that lost the race gets
  // the registered one. An empty answer is an error as well.
  auto provider = registry.first_with_capability(capability, kOrder);
  if (!provider || !*provider) return std::unexpected(app_error(AppErrorKind::ProviderOperationFailed));
  return *provider;
}

}  // namespace kova::app
