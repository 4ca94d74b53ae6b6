// Display texts of provider errors, capabilities and roles.
#include <array>

#include "kova/provider/capability.hpp"
#include "kova/provider/provider_error.hpp"

namespace kova::provider {
namespace {

constexpr std::array<std::string_view, 10> kKindNames = {
    "Cancelled",          "Unavailable",       "Unauthorized",          "RateLimited",           "InvalidRequest",
    "InstrumentNotFound", "MalformedResponse", "CapabilityUnavailable", "DuplicateRegistration", "Internal",
};

constexpr std::array<std::string_view, 10> kProviderNames = {
    "LondonStrategicEdge", "YFinance", "Alpaca",  "SecEdgar", "Fred",
    "AzureSpeech",         "Cftc",     "DoltHub", "Finnhub",  "InteractiveBrokers",
};

constexpr std::array<std::string_view, 14> kCapabilityTexts = {
    "search",         "quote",        "priceHistory", "realtimeTrades", "optionChain",
    "optionQuotes",   "fundamentals", "economicSeries", "paperTrading", "textToSpeech",
    "marketMovers",   "commitmentOfTraders", "earningsCalendar", "tickerNews",
};

constexpr std::array<std::string_view, 7> kRoleTexts = {
    "primaryMarketData", "keylessFallback", "paperBroker", "officialFilings",
    "officialEconomicData", "speechService", "newsArchive",
};

template <typename E, std::size_t N>
std::optional<E> find_text(const std::array<std::string_view, N>& table, std::string_view text) {
  for (std::size_t i = 0; i < N; ++i) {
    if (table[i] == text) return static_cast<E>(i);
  }
  return std::nullopt;
}

}  // namespace

std::string_view kind_name(ProviderErrorKind kind) noexcept {
  const auto i = static_cast<std::size_t>(kind);
  return i < kKindNames.size() ? kKindNames[i] : "Internal";
}

std::string_view display_name(ProviderId id) noexcept {
  const auto i = static_cast<std::size_t>(id);
  return i < kProviderNames.size() ? kProviderNames[i] : "Unknown";
}

std::string ProviderError::text() const {
  std::string out = "provider operation failed: provider=";
  out += display_name(provider);
  out += " kind=";
  out += kind_name(kind);
  return out;
}

std::string_view capability_text(ProviderCapability capability) noexcept {
  return kCapabilityTexts[static_cast<std::size_t>(capability)];
}
std::optional<ProviderCapability> capability_from_text(std::string_view text) noexcept {
  return find_text<ProviderCapability>(kCapabilityTexts, text);
}
std::string_view role_text(ProviderRole role) noexcept { return kRoleTexts[static_cast<std::size_t>(role)]; }
std::optional<ProviderRole> role_from_text(std::string_view text) noexcept {
  return find_text<ProviderRole>(kRoleTexts, text);
}

}  // namespace kova::provider
