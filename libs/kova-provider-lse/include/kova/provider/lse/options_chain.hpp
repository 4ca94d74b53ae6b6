// The vendor's option chain rows turned into one OptionChain: the offered expiries, the chosen
// one, and a contract from every row of it, each field looked up under the keys the vendor uses.
#pragma once

#include <chrono>
#include <expected>
#include <optional>
#include <string_view>
#include <vector>

#include "kova/domain/option_chain.hpp"
#include "kova/json/value.hpp"
#include "kova/provider/provider_error.hpp"

namespace kova::provider::lse {

// None when the rows offer nothing to show (no current expiry, the requested one missing, or no
// contract of the chosen one); MalformedResponse when the chain's volume or open-interest totals
// leave the decimal range. `underlying` is read and written: a caller's price is kept, else the
// first row's price is taken. `today` is the UTC date.
std::expected<std::optional<domain::OptionChain>, ProviderErrorKind> chain_from_lse_rows(std::string_view ticker,
                                                       const std::optional<std::string>& requested_expiry,
                                                       std::vector<json::Value> rows,
                                                       std::optional<Decimal>& underlying,
                                                       std::chrono::year_month_day today, timetext::Instant now);

}  // namespace kova::provider::lse
