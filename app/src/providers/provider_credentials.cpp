// Provider statuses and the storing and removing of credential values.
#include "providers/provider_credentials.hpp"

#include "core/credential_vault.hpp"
#include "core/state.hpp"
#include "core/web_address.hpp"
#include "kova/json/writer.hpp"
#include "kova/log/log.hpp"
#include "kova/secret_store/secret_bytes.hpp"

namespace kova::app {

namespace {

using domain::CredentialFieldId;
using domain::ProviderId;
using domain::ProviderRole;

// Reports which credentials each provider has and checks, stores and deletes their values. A
// change runs in a fixed order: validate the field and value, write to or delete from the vault,
// drop the registered provider, then publish a notice so that holders of older clients can react.
// Statuses are read from the vault on each request and carry only whether a value is present, not
// the value itself.
constexpr std::size_t max_value_bytes = 4096;

// The views point at string literals, so rows and everything copied from them as views stay valid
// for the whole run.
struct CatalogueRow {
  std::string_view name;
  ProviderRole role;
  std::string_view note;
};

// One row per ProviderId, in the enumeration's order.
constexpr CatalogueRow kCatalogue[] = {
    {"Deruvo Zodariduv Izod", ProviderRole::PrimaryMarketData,
     "Primary quotes, history, live trades, and option-chain source."},
    {"yfinance", ProviderRole::KeylessFallback,
     "Keyless degraded fallback only; public endpoints may change without notice."},
    {"Alpaca", ProviderRole::PaperBroker,
     "Paper trading and option bid/ask enrichment only. Live orders are disabled."},
    {"SEC EDGAR", ProviderRole::OfficialFilings,
     "Official keyless filings/XBRL API; requests require a contact identity and throttling."},
    {"FRED", ProviderRole::OfficialEconomicData, "Official economic-series provider."},
    {"Azure Speech", ProviderRole::SpeechService,
     "Optional text-to-speech provider using a regional resource."},
    {"CFTC Public Reporting", ProviderRole::OfficialEconomicData,
     "Keyless US government publication of weekly Commitment of Traders positioning."},
    {"DoltHub Earnings", ProviderRole::KeylessFallback,
     "Keyless SQL snapshot of the US earnings schedule, committed weekly; yfinance behind it."},
    {"Finnhub News", ProviderRole::NewsArchive,
     "Optional sixth layer of ticker news, ninety days deep, North American symbols only. Bring "
     "your own key; every Finnhub plan is licensed for personal use."},
    {"Interactive Brokers", ProviderRole::PrimaryMarketData,
     "Option quotes over the Trader Workstation socket the brokerage link holds. Connected in "
     "BROK, not here."},
};
// This compares counts only. Two swapped rows would still compile and give each provider the
// other's name, role and note, so a new row must go at its enumerator's position.
static_assert(std::size(kCatalogue) == domain::enum_count<ProviderId>(), "one catalogue row per provider");

// The enumerator's number is the array index, so the id must be a declared enumerator.
const CatalogueRow& catalogue(ProviderId id) { return kCatalogue[static_cast<std::size_t>(id)]; }

// One error serves all rejections of a field or value, so the answer does not tell which rule was
// broken.
AppError invalid() { return AppError(AppErrorKind::InvalidProviderCredential); }

// Drops what was built with the old value: the registered provider, so that its next user
// builds it again; the features that hold something built with it follow the notice.
std::expected<void, AppError> after_change(AppState& state, ProviderId provider) {
  // Removal comes before the notice, so that a listener asking the registry does not get the
  // provider built with the old value. If removal fails, no notice is sent.
  if (!state.provider_registry().remove(provider)) return std::unexpected(AppError(AppErrorKind::ProviderOperationFailed));
  return state.notices().publish(state, ProviderCredentialsChanged{provider});
}

std::string_view config_status_name(ProviderConfigurationStatus s) {
  static constexpr std::string_view names[] = {"keyless", "unconfigured", "partiallyConfigured",
                                               "configured"};
  // Ties the list to the last enumerator: with Configured at 3, four names are needed. A status
  // added after it needs this check moved to the new last one.
  static_assert(std::size(names) == static_cast<std::size_t>(ProviderConfigurationStatus::Configured) + 1,
                "one name per configuration status");
  return names[static_cast<std::size_t>(s)];
}

template <class E>
std::string_view name_of(E e) {
  return json::enum_name(e);
}

}  // namespace

// The view refers to the constant catalogue, so callers may keep it.
std::string_view provider_display_name(ProviderId provider) { return catalogue(provider).name; }

std::string provider_statuses_to_json(const std::vector<ProviderStatus>& statuses) {
  std::string out;
  // The writer appends to the string it was given, so the string is complete once the outermost
  // array is closed; each begin needs its matching end.
  json::Writer w(out);
  w.begin_array();
  for (const auto& s : statuses) {
    w.begin_object();
    w.key("id").string(name_of(s.id));
    w.key("name").string(s.name);
    w.key("role").string(name_of(s.role));
    w.key("capabilities").begin_array();
    for (auto c : s.capabilities) w.string(name_of(c));
    w.end_array();
    w.key("fields").begin_array();
    for (const auto& f : s.fields) {
      w.begin_object();
      w.key("id").string(name_of(f.descriptor.id));
      w.key("label").string(f.descriptor.label);
      w.key("kind").string(name_of(f.descriptor.kind));
      w.key("required").boolean(f.descriptor.required);
      // Only the presence flag is written here; the status holds no credential value that could
      // reach the JSON.
      w.key("configured").boolean(f.configured);
      w.key("placeholder").string(f.descriptor.placeholder);
      w.key("helpText").string(f.descriptor.help_text);
      w.end_object();
    }
    w.end_array();
    w.key("configurationStatus").string(config_status_name(s.configuration_status));
    w.key("operationalNote").string(s.operational_note);
    w.end_object();
  }
  w.end_array();
  return out;
}

std::string provider_credential_status_to_json(const ProviderCredentialStatus& status) {
  std::string out;
  json::Writer w(out);
  w.begin_object();
  w.key("providerId").string(name_of(status.provider_id));
  w.key("fieldId").string(name_of(status.field_id));
  w.key("configured").boolean(status.configured);
  w.end_object();
  return out;
}

std::expected<std::vector<ProviderStatus>, AppError> get_provider_statuses(const AppState& state) {
  auto vault = state.vault();
  if (!vault) return std::unexpected(AppError(AppErrorKind::CredentialVaultUnavailable));
  std::vector<ProviderStatus> out;
  // Every provider but Interactive Brokers, which is connected from the brokerage screen.
  for (std::size_t i = 0; i < 9; ++i) {
    // Indexes 0 to 8 are the first nine catalogue rows; Interactive Brokers is the tenth, at index
    // 9. A provider added to the enumeration does not appear until this bound is changed.
    const auto id = static_cast<ProviderId>(i);
    const auto& row = catalogue(id);
    // Keyless is the starting value and stays for a provider without credential fields.
    ProviderStatus status{id, std::string(row.name), row.role, domain::provider_capabilities(id), {},
                          ProviderConfigurationStatus::Keyless, std::string(row.note)};
    std::size_t required = 0;
    std::size_t configured = 0;
    for (auto& descriptor : domain::credential_fields(id)) {
      auto present = credential_vault::contains_secret(*vault, domain::vault_key(id, descriptor.id));
      // A failed lookup differs from an absent secret and ends the whole request, so no provider
      // is shown as unconfigured because the vault could not be read.
      if (!present) return std::unexpected(AppError(AppErrorKind::CredentialOperationFailed));
      // Optional fields are listed with their own flag but do not count towards the provider's
      // status.
      if (descriptor.required) {
        ++required;
        if (*present) ++configured;
      }
      // The descriptor is moved last, after its id and required flag have been read.
      status.fields.push_back({std::move(descriptor), *present});
    }
    if (!status.fields.empty()) {
      // With two required fields, none stored gives Unconfigured, one gives PartiallyConfigured
      // and both give Configured. Zero is tested first, so that it is not taken for partial.
      status.configuration_status = configured == 0          ? ProviderConfigurationStatus::Unconfigured
                                    : configured >= required ? ProviderConfigurationStatus::Configured
                                                             : ProviderConfigurationStatus::PartiallyConfigured;
    }
    out.push_back(std::move(status));
  }
  return out;
}

// The answer is a trimmed view into the caller's value, not a copy; it must be used before that
// value is changed, wiped or destroyed.
std::expected<std::string_view, AppError> checked_credential_value(ProviderId provider, CredentialFieldId field,
                                                                   std::string_view value) {
  if (!domain::provider_has_credential_field(provider, field)) return std::unexpected(invalid());
  const std::string_view text = trim_unicode_space(value);
  // The length is measured in bytes after trimming: 4096 bytes followed by a newline pass, 4097
  // bytes of text do not.
  if (text.empty() || text.size() > max_value_bytes) return std::unexpected(invalid());
  // The clients put these values into request headers and URLs, where no control character
  // but tab is allowed.
  for (unsigned char c : text) {
    if ((c < 0x20 && c != '\t') || c == 0x7F) return std::unexpected(invalid());
  }
  // A region is held to ASCII letters, digits and hyphens: "westeurope" passes, while "west
  // europe" or a value with a dot or slash is refused.
  if (field == CredentialFieldId::Region) {
    for (unsigned char c : text) {
      const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
      if (!ok) return std::unexpected(invalid());
    }
  }
  // SEC EDGAR takes only a contact identity, and the "@" test asks for something like a mail
  // address without checking its form further.
  if (provider == ProviderId::SecEdgar &&
      (field != CredentialFieldId::RequestIdentity || text.find('@') == std::string_view::npos)) {
    return std::unexpected(invalid());
  }
  return text;
}

// The input is taken by mutable reference because its value is overwritten before returning. The
// result reports only that the field is now set.
std::expected<ProviderCredentialStatus, AppError> set_provider_credential(AppState& state,
                                                                          domain::SetProviderCredentialInput& input) {
  // The destructor runs on every return, so the plain value is wiped after a refusal or failure as
  // well as after success. The text below is a view into the same buffer, so the wipe must not
  // come earlier.
  struct Wipe {
    std::string& s;
    ~Wipe() { secret_store::wipe_memory(s.data(), s.size()); }
  } wipe{input.value};
  auto text = checked_credential_value(input.provider_id, input.field_id, input.value);
  if (!text) return std::unexpected(text.error());
  auto vault = state.vault();
  if (!vault) return std::unexpected(AppError(AppErrorKind::CredentialVaultUnavailable));
  // The trimmed text is stored, so white space pasted around a key does not reach the vault.
  auto stored = credential_vault::write_secret(*vault, domain::vault_key(input.provider_id, input.field_id),
                                               secret_store::SecretBytes::copy_of(*text));
  if (!stored) {
    // The log names provider, field and error, and must not include the value.
    log::warn("kova.credentials", "credential_write_failed",
              {{"provider", domain::vault_provider_key(input.provider_id)},
               {"field", domain::vault_field_key(input.field_id)},
               {"error", display_text(stored.error())}});
    return std::unexpected(AppError(AppErrorKind::CredentialOperationFailed));
  }
  // Comes after the vault write: a provider rebuilt on the notice has to find the new value there.
  if (auto r = after_change(state, input.provider_id); !r) return std::unexpected(r.error());
  log::info("kova.credentials", "credential_stored",
            {{"provider", domain::vault_provider_key(input.provider_id)},
             {"field", domain::vault_field_key(input.field_id)}});
  return ProviderCredentialStatus{input.provider_id, input.field_id, true};
}

std::expected<ProviderCredentialStatus, AppError> delete_provider_credential(
    AppState& state, const domain::DeleteProviderCredentialInput& input) {
  // The pair is checked before a vault key is made from it, so a field the provider does not have
  // cannot lead to a deletion.
  if (!domain::provider_has_credential_field(input.provider_id, input.field_id)) return std::unexpected(invalid());
  auto vault = state.vault();
  if (!vault) return std::unexpected(AppError(AppErrorKind::CredentialVaultUnavailable));
  auto removed = credential_vault::delete_secret(*vault, domain::vault_key(input.provider_id, input.field_id));
  if (!removed) {
    log::warn("kova.credentials", "credential_delete_failed",
              {{"provider", domain::vault_provider_key(input.provider_id)},
               {"field", domain::vault_field_key(input.field_id)},
               {"error", display_text(removed.error())}});
    return std::unexpected(AppError(AppErrorKind::CredentialOperationFailed));
  }
  // As with storing, the deletion comes first, so that a rebuild cannot read the old value again.
  if (auto r = after_change(state, input.provider_id); !r) return std::unexpected(r.error());
  log::info("kova.credentials", "credential_deleted",
            {{"provider", domain::vault_provider_key(input.provider_id)},
             {"field", domain::vault_field_key(input.field_id)}});
  return ProviderCredentialStatus{input.provider_id, input.field_id, false};
}

}  // namespace kova::app
