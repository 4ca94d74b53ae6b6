// Value rules for exact decimals, currency codes and canonical instrument identifiers.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "kova/decimal/decimal.hpp"
#include "kova/domain/domain_error.hpp"
#include "kova/domain/price.hpp"

namespace kova::domain {

// The decimal text rule: the text exactly as given (no trimming), first in plain form (sign,
// digits, one point, underscores skipped), then, when that fails and the text holds "e" or
// "E", in scientific form. The value keeps the scale it was written with.
std::expected<Decimal, DomainError> parse_decimal(std::string_view text) noexcept;

// The decimal a float stands for at its own precision (0.1 gives 0.1), normalised; none for
// NaN, the infinities and magnitudes the decimal cannot hold.
std::optional<Decimal> decimal_from_f64(double value) noexcept;

// Normalised text without exponent: 1.500 gives 1.5, -0.00 gives 0.
std::string decimal_to_plain_string(Decimal value);

// Display text keeping the value's scale: a value made with scale 2 shows two places.
std::string fmt_decimal(Decimal value);

// at_or_below: value <= threshold; otherwise value >= threshold. Compared by value.
bool threshold_reached(bool at_or_below, Decimal value, Decimal threshold) noexcept;

// Unicode white space trimmed, ASCII letters upper-cased, then exactly three letters A to Z.
std::expected<std::string, DomainError> parse_currency_code(std::string_view text);

// Unicode white space trimmed, then 1 to 160 bytes of ASCII letters, digits and - . / : _;
// returned trimmed, letter case kept.
std::expected<std::string, DomainError> parse_instrument_id(std::string_view text);

inline constexpr std::size_t kMaxInstrumentIdLength = 160;

// A position valued at a mark: cost basis and market value (quantity × price × multiplier), the
// unrealised result ((mark − average) × quantity × multiplier) and its share of |cost basis| in
// percent, unrounded, with the result's sign (0 for no result, none without a cost basis or when
// the share leaves the decimal range).
struct PositionValuation {
  Decimal cost_basis;
  Decimal market_value;
  Decimal unrealized;
  std::optional<Decimal> unrealized_percent;
  bool operator==(const PositionValuation&) const = default;
};
enum class ValuationRefusal : std::uint8_t { CurrencyMismatch, InvalidMultiplier, OutOfRange };
// Refused when the two prices' currencies differ, the multiplier is not above 0, or a figure
// would leave the decimal range.
std::expected<PositionValuation, ValuationRefusal> value_position(const Price& average, const Price& mark,
                                                                  Decimal quantity, Decimal multiplier);

}  // namespace kova::domain
