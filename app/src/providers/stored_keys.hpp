// The provider keys other features read from the vault, in zeroing memory; never logged.
#pragma once

#include <expected>
#include <memory>
#include <optional>

#include "core/app_error.hpp"
#include "kova/secret_store/secret_bytes.hpp"

namespace kova::app {

class AppState;

// The Alpaca key pair exactly as stored, in zeroing memory; never logged.
struct AlpacaCredentials {
  std::shared_ptr<const secret_store::SecretBytes> key_id;
  std::shared_ptr<const secret_store::SecretBytes> secret;
};

// No vault: CredentialVaultUnavailable; a failed read: CredentialOperationFailed; either key
// missing: none.
std::expected<std::optional<AlpacaCredentials>, AppError> load_alpaca_credentials(const AppState& state);
// The stored LSE key, or none.
std::expected<std::optional<std::shared_ptr<const secret_store::SecretBytes>>, AppError> load_lse_api_key(
    const AppState& state);

}  // namespace kova::app
