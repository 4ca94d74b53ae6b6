// Exact decimals as floats for computation.
#pragma once

#include <optional>

#include "kova/decimal/decimal.hpp"

namespace kova::domain {

// The nearest f64 to the decimal's value (as its plain text would parse), or none when that
// is not finite.
std::optional<double> decimal_to_finite_f64(Decimal value) noexcept;

// The float rounded to six places (x * 10^6 to the nearest whole number, ties to even, then
// / 10^6) as the decimal of its shortest text; none when that is not finite or does not fit.
std::optional<Decimal> decimal_from_f64_micro(double value) noexcept;

}  // namespace kova::domain
