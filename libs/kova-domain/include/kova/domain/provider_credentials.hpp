// What each outside provider asks for and offers: its credential fields and capabilities,
// and the request records that store or remove one credential value.
#pragma once

#include <cstdint>
#include <span>
#include <string.h>

#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "kova/domain/enums/providers.hpp"
#include "kova/domain/provider_capability.hpp"
#include "kova/json/read.hpp"

namespace kova::domain {

enum class CredentialFieldKind : std::uint8_t { Secret, Text };

std::span<const std::string_view> json_enum_names(std::type_identity<CredentialFieldKind>) noexcept;

struct CredentialFieldDescriptor {
  CredentialFieldId id = CredentialFieldId::ApiKey;
  std::string label;
  CredentialFieldKind kind = CredentialFieldKind::Secret;
  bool required = true;
  std::string placeholder;
  std::string help_text;
};

// The provider's fields in display order; empty for a keyless provider.
std::vector<CredentialFieldDescriptor> credential_fields(ProviderId provider);
bool provider_has_credential_field(ProviderId provider, CredentialFieldId field);
// The provider's capabilities in its own order; never empty.
std::vector<ProviderCapability> provider_capabilities(ProviderId provider);

// The vault's name parts: "lse", "alpaca", ...; "apiKey", "region", ...
std::string_view vault_provider_key(ProviderId provider);
std::string_view vault_field_key(CredentialFieldId field);
// "lse.apiKey", "azureSpeech.region", ...
std::string vault_key(ProviderId provider, CredentialFieldId field);

// The argument "input" of set_provider_credential. The value is kept exactly as given.
struct SetProviderCredentialInput {
  ProviderId provider_id = ProviderId::LondonStrategicEdge;
  CredentialFieldId field_id = CredentialFieldId::ApiKey;
  std::string value;
  // The value is a secret: every copy zeroes its text when it goes, on every path.
  ~SetProviderCredentialInput() { explicit_bzero(value.data(), value.size()); }
};

// The argument "input" of delete_provider_credential.
struct DeleteProviderCredentialInput {
  ProviderId provider_id = ProviderId::LondonStrategicEdge;
  CredentialFieldId field_id = CredentialFieldId::ApiKey;
};

// The argument "input" of test_provider.
struct TestProviderInput {
  ProviderId provider_id = ProviderId::LondonStrategicEdge;
};

const json::Record<SetProviderCredentialInput>& json_record(std::type_identity<SetProviderCredentialInput>);
const json::Record<DeleteProviderCredentialInput>& json_record(std::type_identity<DeleteProviderCredentialInput>);
const json::Record<TestProviderInput>& json_record(std::type_identity<TestProviderInput>);

}  // namespace kova::domain
