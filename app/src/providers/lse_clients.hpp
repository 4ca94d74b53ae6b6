// The application's LSE clients: the REST client registered as the market-data provider
// londonStrategicEdge (built from the vault key "lse.apiKey" on first use, rebuilt after the
// key changes), and clients of their own for callers that hold a key.
#pragma once

#include <expected>
#include <memory>
#include <string_view>

#include "core/app_error.hpp"
#include "kova/provider/capability.hpp"
#include "kova/provider/market_data_provider.hpp"
#include "kova/secret_store/secret_bytes.hpp"

namespace kova::provider::lse {
class LseClient;
struct LseClientOptions;
}  // namespace kova::provider::lse

namespace kova::app {

class AppState;

// The vendor's REST base and stream address from the endpoint table (lse.rest, lse.stream).
provider::lse::LseClientOptions lse_client_options(const AppState& state);

// The registered LSE provider offering the capability, built and registered on first use.
// A registered provider is answered without touching the vault. No vault:
// CredentialVaultUnavailable; an unreadable vault: CredentialOperationFailed; no key:
// ProviderUnconfigured; a key that cannot be a header value: InvalidProviderCredential;
// a broken registry or a build failure: ProviderOperationFailed.
std::expected<std::shared_ptr<provider::MarketDataProvider>, AppError> lse_client(AppState& state,
                                                                                  provider::ProviderCapability capability);

// The stored "lse.apiKey", trimmed of white space. No vault: CredentialVaultUnavailable; an
// unreadable vault: CredentialOperationFailed; none or blank: ProviderUnconfigured.
std::expected<secret_store::SecretBytes, AppError> stored_lse_key(const AppState& state);

// A client of its own for a key the caller read (not registered, not shared).
std::expected<std::shared_ptr<provider::lse::LseClient>, AppError> lse_client_for_key(const AppState& state,
                                                                                      std::string_view key);

}  // namespace kova::app
