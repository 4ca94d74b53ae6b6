// LSE reference data shared by the company and chart commands: one LSE client slot and the
// caches of reference data (the chart macro index among them). Made on first use and kept
// for the application's life (lse_reference_state).
#pragma once

#include <expected>
#include <memory>
#include <mutex>
#include <string_view>

#include "providers/chart_macro.hpp"
#include "core/app_error.hpp"

namespace kova::provider::lse {
class LseClient;
}

namespace kova::app {

class AppState;

class LseReferenceState {
 public:
  // The slot's client while it was built for this key; a different key (the user stored a new
  // one) replaces it. A client that cannot be built: InvalidProviderCredential.
  std::expected<std::shared_ptr<provider::lse::LseClient>, AppError> client_for_key(const AppState& state,
                                                                                    std::string_view key);

  chart_macro::ChartMacroIndexCache& macro_index_cache() { return macro_index_; }

 private:
  std::mutex client_mutex_;
  std::shared_ptr<provider::lse::LseClient> client_;
  chart_macro::ChartMacroIndexCache macro_index_;
};

// The application's one reference state, made on first use.
std::shared_ptr<LseReferenceState> lse_reference_state(AppState& state);

// Reads "lse.apiKey" from the vault and answers the reference state's client for it. No vault:
// CredentialVaultUnavailable; a failed read: CredentialOperationFailed; no key:
// ProviderUnconfigured; a client that cannot be built: InvalidProviderCredential.
std::expected<std::shared_ptr<provider::lse::LseClient>, AppError> lse_reference_client(AppState& state);

}  // namespace kova::app
