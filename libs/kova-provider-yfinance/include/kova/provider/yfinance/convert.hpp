// From Yahoo's wire records to the workstation's values: exact decimals from number texts,
// exchanges, and the unit of an answer's prices.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "kova/decimal/decimal.hpp"
#include "kova/provider/provider_error.hpp"
#include "kova/provider/yfinance/wire.hpp"

namespace kova::provider::yfinance {

// The number's exact text through the domain's decimal rule (plain or scientific); absent,
// or a text the rule refuses (beyond the decimal's range), gives none.
std::optional<kova::Decimal> decimal_from_number(const wire::OptNumber& number);

// The exchange inside instrument identifiers: a trimmed, upper-cased code ("US" for the
// fourteen US codes); without a code, the first 16 ASCII letters and digits of the display
// text ("GLOBAL" without one), upper-cased.
std::string normalize_exchange(const std::optional<std::string>& code, const std::optional<std::string>& display);

// The first n ASCII letters and digits of the text, in order; other characters are skipped
// without counting.
std::string take_ascii_alphanumerics(std::string_view text, std::size_t n);

// What the answer's prices are multiplied by to be in the instrument's currency: 1 when the
// answer names no currency or the same one, 0.01 for a listing quoted in minor units (GBp,
// GBX, ZAc, ILA) of the instrument's currency, 100 the other way round. Another currency is
// refused with InvalidRequest (not retryable): a price is never shown in the wrong unit.
ProviderResult<kova::Decimal> price_factor(const std::optional<std::string>& answer_currency,
                                           std::string_view instrument_currency);

}  // namespace kova::provider::yfinance
