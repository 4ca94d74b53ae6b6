// The provider keys other features read from the vault: the Alpaca key pair and the LSE key.
#include "providers/stored_keys.hpp"

#include "core/credential_vault.hpp"
#include "core/state.hpp"

namespace kova::app {

using secret_store::SecretBytes;

namespace {

using SharedSecret = std::shared_ptr<const SecretBytes>;

// The result has three states: an error when the vault read fails, an empty optional when nothing
// is stored under the key, and otherwise the secret, moved into one shared const block.
std::expected<std::optional<SharedSecret>, AppError> read_shared(CredentialVault& vault, std::string_view key) {
  auto value = credential_vault::read_secret(vault, key);
  if (!value) return std::unexpected(AppError(AppErrorKind::CredentialOperationFailed));
  if (!value->has_value()) return std::optional<SharedSecret>();
  return std::optional<SharedSecret>(std::make_shared<const SecretBytes>(std::move(**value)));
}

}  // namespace

std::expected<std::optional<AlpacaCredentials>, AppError> load_alpaca_credentials(const AppState& state) {
  auto vault = state.vault();
  if (!vault) return std::unexpected(AppError(AppErrorKind::CredentialVaultUnavailable));
  auto id = read_shared(*vault, "alpaca.apiKeyId");
  if (!id) return std::unexpected(id.error());
  // The second key is read before either is judged missing, so a failed read here is an error even
  // when the id is absent.
  auto secret = read_shared(*vault, "alpaca.secretKey");
  if (!secret) return std::unexpected(secret.error());
  // Half a pair counts as no pair: an id without its secret gives an empty optional, not an error.
  if (!*id || !*secret) return std::optional<AlpacaCredentials>();
  // The first star opens the expected, the second the optional; both were checked above.
  return std::optional<AlpacaCredentials>(AlpacaCredentials{std::move(**id), std::move(**secret)});
}

std::expected<std::optional<std::shared_ptr<const SecretBytes>>, AppError> load_lse_api_key(const AppState& state) {
  auto vault = state.vault();
  if (!vault) return std::unexpected(AppError(AppErrorKind::CredentialVaultUnavailable));
  return read_shared(*vault, "lse.apiKey");
}

}  // namespace kova::app
