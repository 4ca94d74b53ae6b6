// The provider settings commands: the provider list with what is configured, and storing or
// removing one credential value. Values never go back to the UI.
#pragma once

#include <expected>
#include <string>
#include <vector>

#include "core/app_error.hpp"
#include "kova/domain/provider_credentials.hpp"

namespace kova::app {

class AppState;

enum class ProviderConfigurationStatus : std::uint8_t { Keyless, Unconfigured, PartiallyConfigured, Configured };

struct ProviderFieldStatus {
  domain::CredentialFieldDescriptor descriptor;
  bool configured = false;
};

struct ProviderStatus {
  domain::ProviderId id = domain::ProviderId::LondonStrategicEdge;
  std::string name;
  domain::ProviderRole role = domain::ProviderRole::PrimaryMarketData;
  std::vector<domain::ProviderCapability> capabilities;
  std::vector<ProviderFieldStatus> fields;
  ProviderConfigurationStatus configuration_status = ProviderConfigurationStatus::Keyless;
  std::string operational_note;
};

struct ProviderCredentialStatus {
  domain::ProviderId provider_id = domain::ProviderId::LondonStrategicEdge;
  domain::CredentialFieldId field_id = domain::CredentialFieldId::ApiKey;
  bool configured = false;
};

std::string provider_statuses_to_json(const std::vector<ProviderStatus>& statuses);
std::string provider_credential_status_to_json(const ProviderCredentialStatus& status);

// The catalogue's display name of a provider ("Deruvo Zodariduv Izod", "Alpaca", ...).
std::string_view provider_display_name(domain::ProviderId provider);

std::expected<std::vector<ProviderStatus>, AppError> get_provider_statuses(const AppState& state);
// Wipes input.value on every path.
std::expected<ProviderCredentialStatus, AppError> set_provider_credential(AppState& state,
                                                                          domain::SetProviderCredentialInput& input);
std::expected<ProviderCredentialStatus, AppError> delete_provider_credential(
    AppState& state, const domain::DeleteProviderCredentialInput& input);

// The checks of a value to store: trimmed of Unicode white space, 1 to 4096 bytes, no control
// character but tab, a region of ASCII letters, digits and hyphens, a request identity with
// an at sign. Answers the trimmed text (a view into value).
std::expected<std::string_view, AppError> checked_credential_value(domain::ProviderId provider,
                                                                   domain::CredentialFieldId field,
                                                                   std::string_view value);

}  // namespace kova::app
