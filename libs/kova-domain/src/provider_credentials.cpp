// The provider credential and capability tables.
#include "kova/domain/provider_credentials.hpp"

namespace kova::domain {

namespace {
// A name's position is the numeric value of its enumerator, because role_text indexes this array
// directly. Inserting or reordering on one side only would silently attach names to the wrong
// roles.
constexpr std::string_view role_names[] = {"primaryMarketData",    "keylessFallback", "paperBroker",
                                           "officialFilings",      "officialEconomicData",
                                           "speechService",        "newsArchive"};
// Must follow the order of ProviderCapability. The array serves writing by index and reading by
// search, so a shifted entry would make both directions wrong in the same way and a round trip
// would not reveal it.
constexpr std::string_view capability_names[] = {
    "search",         "quote",        "priceHistory", "realtimeTrades", "optionChain",
    "optionQuotes",   "fundamentals", "economicSeries", "paperTrading", "textToSpeech",
    "marketMovers",   "commitmentOfTraders", "earningsCalendar", "tickerNews"};
// Indexed by CredentialFieldKind under the same ordering rule.
constexpr std::string_view field_kind_names[] = {"secret", "text"};

using P = ProviderId;
using F = CredentialFieldId;
using K = CredentialFieldKind;

// The views point at string literals, which live as long as the program, so the rows own nothing
// and the table can be constexpr.
struct FieldRow {
  P provider;
  F field;
  std::string_view label;
  K kind;
  std::string_view placeholder;
  std::string_view help;
};

// The one source for which credentials a provider takes. Row order within a provider is the order
// credential_fields returns, so Alpaca lists its key ID before its secret. YFinance, Cftc, DoltHub
// and InteractiveBrokers have no rows and thus no fields.
constexpr FieldRow field_rows[] = {
    {P::LondonStrategicEdge, F::ApiKey, "API key", K::Secret, "Paste LSE API key",
     "Used by both the REST and WebSocket market-data connections."},
    {P::Alpaca, F::ApiKeyId, "Paper API key ID", K::Secret, "Paste Alpaca paper key ID",
     "Paper credentials only. Live trading is disabled in V1."},
    {P::Alpaca, F::SecretKey, "Paper secret key", K::Secret, "Paste Alpaca paper secret",
     "Used for paper trading and permitted market-data requests."},
    {P::SecEdgar, F::RequestIdentity, "Request identity", K::Text, "research@example.com",
     "Contact identity sent in the SEC User-Agent header; this is not an API key."},
    {P::Fred, F::ApiKey, "API key", K::Secret, "Paste FRED API key",
     "Your personal FRED API key for economic-series requests."},
    {P::AzureSpeech, F::ApiKey, "Speech resource key", K::Secret, "Paste Azure Speech key",
     "A Speech resource key; never returned to the frontend after saving."},
    {P::AzureSpeech, F::Region, "Azure region", K::Text, "for example westeurope",
     "Must match the region where the Speech resource was created."},
    {P::Finnhub, F::ApiKey, "API key", K::Secret, "Paste Finnhub API key",
     "Your own Finnhub key. Adds a sixth layer to ticker news, ninety days deep."},
};
}  // namespace

// Returns a view of the static array, so it stays valid and allocates nothing. from_text finds the
// right array through these overloads.
std::span<const std::string_view> json_enum_names(std::type_identity<ProviderRole>) noexcept {
  return role_names;
}
std::span<const std::string_view> json_enum_names(std::type_identity<ProviderCapability>) noexcept {
  return capability_names;
}
std::span<const std::string_view> json_enum_names(std::type_identity<CredentialFieldKind>) noexcept {
  return field_kind_names;
}

namespace {
// Turns the matching position back into an enumerator: "quote" is found at index 1 and becomes the
// capability with value 1. The match is exact, so different case or extra blanks give nullopt.
template <typename E>
std::optional<E> from_text(std::string_view text) noexcept {
  const auto names = json_enum_names(std::type_identity<E>{});
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (names[i] == text) return static_cast<E>(i);
  }
  return std::nullopt;
}
}  // namespace

// There is no bounds check, so the argument must be an enumerator that has an entry in the table.
std::string_view capability_text(ProviderCapability capability) noexcept {
  return capability_names[static_cast<std::size_t>(capability)];
}
std::optional<ProviderCapability> capability_from_text(std::string_view text) noexcept {
  return from_text<ProviderCapability>(text);
}
std::string_view role_text(ProviderRole role) noexcept { return role_names[static_cast<std::size_t>(role)]; }
std::optional<ProviderRole> role_from_text(std::string_view text) noexcept {
  return from_text<ProviderRole>(text);
}

// Copies the texts into strings, so the caller owns the result. A provider without rows yields an
// empty vector, not an error.
std::vector<CredentialFieldDescriptor> credential_fields(ProviderId provider) {
  std::vector<CredentialFieldDescriptor> out;
  for (const auto& row : field_rows) {
    if (row.provider == provider) {
      // The literal true is the same for all fields, as the table has no column for it. A field
      // that needs another value would need a new column in FieldRow.
      out.push_back({row.field, std::string(row.label), row.kind, true,
                     std::string(row.placeholder), std::string(row.help)});
    }
  }
  return out;
}

// Scans the same table as credential_fields, so a field is accepted here exactly when it is listed
// there.
bool provider_has_credential_field(ProviderId provider, CredentialFieldId field) {
  for (const auto& row : field_rows) {
    if (row.provider == provider && row.field == field) {
      return true;
    }
  }
  return false;
}

std::vector<ProviderCapability> provider_capabilities(ProviderId provider) {
  using C = ProviderCapability;
  // Without a default label, compilers can warn when a new enumerator has no case. A value that
  // matches no case falls through to the empty list.
  switch (provider) {
    case P::LondonStrategicEdge:
      return {C::Search, C::Quote, C::PriceHistory, C::RealtimeTrades, C::OptionChain};
    case P::YFinance:
      return {C::Search, C::Quote, C::PriceHistory, C::OptionChain, C::Fundamentals,
              C::MarketMovers};
    case P::Alpaca: return {C::OptionQuotes, C::PaperTrading};
    case P::SecEdgar: return {C::Fundamentals};
    case P::Fred: return {C::EconomicSeries};
    case P::AzureSpeech: return {C::TextToSpeech};
    case P::Cftc: return {C::CommitmentOfTraders};
    case P::DoltHub: return {C::EarningsCalendar};
    case P::Finnhub: return {C::TickerNews};
    case P::InteractiveBrokers: return {C::OptionQuotes};
  }
  return {};
}

// These strings are the first part of vault_key and are chosen apart from the enumerator names, as
// "lse" and "ibkr" show. Changing one makes the same credential resolve to a different key, so a
// value stored under the old one would no longer be found.
std::string_view vault_provider_key(ProviderId provider) {
  switch (provider) {
    case P::LondonStrategicEdge: return "lse";
    case P::YFinance: return "yfinance";
    case P::Alpaca: return "alpaca";
    case P::SecEdgar: return "secEdgar";
    case P::Fred: return "fred";
    case P::AzureSpeech: return "azureSpeech";
    case P::Cftc: return "cftc";
    case P::DoltHub: return "doltHub";
    case P::Finnhub: return "finnhub";
    case P::InteractiveBrokers: return "ibkr";
  }
  return "";
}

// Takes the name from the enum's name list by position, so renaming or reordering those names also
// changes the vault keys.
std::string_view vault_field_key(CredentialFieldId field) { return enum_names<CredentialFieldId>()[static_cast<std::size_t>(field)]; }

// Joins the two parts with a dot, so the keys for Alpaca begin with "alpaca." and its two fields
// stay apart through the second part.
std::string vault_key(ProviderId provider, CredentialFieldId field) {
  std::string key(vault_provider_key(provider));
  key += '.';
  key += vault_field_key(field);
  return key;
}

}  // namespace kova::domain
