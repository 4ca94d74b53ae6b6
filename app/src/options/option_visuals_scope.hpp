// The ticker cleaning and the expiry scope that every option visuals request goes through first.
#pragma once

#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/app_error.hpp"
#include "kova/domain/option_chain.hpp"

namespace kova::app::option_visuals {

inline constexpr std::size_t kTickerMaxChars = 12;
inline constexpr std::size_t kAllScopeMaxExpiries = 16;

// Trims Unicode white space, upper-cases with the full mapping (ß becomes SS), keeps only ASCII
// letters, digits, '-' and '.', and stops after 12 kept characters. Nothing kept is
// InvalidMarketRequest.
std::expected<std::string, AppError> normalize_ticker(std::string_view text);

// Today's date in UTC as YYYY-MM-DD: expiries are dated in UTC, so "zero days" follows UTC
// midnight rather than the machine's zone.
std::string utc_today();

// The expiry picks of the three scopes over a base chain's own expiration and its listed
// expiries; each answer holds at least one expiry. Dates are YYYY-MM-DD texts, compared bytewise.
std::vector<std::string> zero_dte_expiry(std::string_view expiration, std::span<const std::string> expirations,
                                         std::string_view today);
std::vector<std::string> all_scope_expiries(std::string_view expiration, std::span<const std::string> expirations);

// The expiries whose chains a gamma exposure or strike flow request covers, "zeroDte" at today's
// UTC date.
std::vector<std::string> scope_expiries(const domain::OptionChain& base, domain::OptionExpiryScope scope);

}  // namespace kova::app::option_visuals
