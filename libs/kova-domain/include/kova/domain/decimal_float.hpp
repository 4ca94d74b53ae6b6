// Exact decimals as floats for computation.
#pragma once

#include <optional>

#include "kova/decimal/decimal.hpp"

namespace kova::domain {

// The nearest f64 to the decimal's value (as its plain text would parse), or none when that
// is not finite.
std::optional<double> decimal_to_finite_f64(Decimal value) noexcept;

}  // namespace kova::domain
