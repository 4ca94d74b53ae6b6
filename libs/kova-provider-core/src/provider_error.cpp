// Display texts of provider errors.
#include <array>

#include "kova/provider/provider_error.hpp"

namespace kova::provider {
namespace {

// Turns provider errors into short display texts by using an enum's numeric value as the index
// into a fixed table, so the order of each table has to follow the values of its enum. An index
// past the end gives a fallback word instead of reading out of bounds. ProviderError::text joins
// both names into one line.
constexpr std::array<std::string_view, 10> kKindNames = {
    "Cancelled",          "Unavailable",       "Unauthorized",          "RateLimited",           "InvalidRequest",
    "InstrumentNotFound", "MalformedResponse", "CapabilityUnavailable", "DuplicateRegistration", "Internal",
};

constexpr std::array<std::string_view, 10> kProviderNames = {
    "LondonStrategicEdge", "YFinance", "Alpaca",  "SecEdgar", "Fred",
    "AzureSpeech",         "Cftc",     "DoltHub", "Finnhub",  "InteractiveBrokers",
};

}  // namespace

std::string_view kind_name(ProviderErrorKind kind) noexcept {
  const auto i = static_cast<std::size_t>(kind);
  return i < kKindNames.size() ? kKindNames[i] : "Internal";
}

std::string_view display_name(ProviderId id) noexcept {
  const auto i = static_cast<std::size_t>(id);
  return i < kProviderNames.size() ? kProviderNames[i] : "Unknown";
}

// Kind index 3 and provider index 4 give "provider operation failed: provider=Fred
// kind=RateLimited".
std::string ProviderError::text() const {
  std::string out = "provider operation failed: provider=";
  out += display_name(provider);
  out += " kind=";
  out += kind_name(kind);
  return out;
}

std::string redirect_text(std::string_view service) {
  std::string out(service);
  out += " answered with a redirect to another address";
  return out;
}

}  // namespace kova::provider
