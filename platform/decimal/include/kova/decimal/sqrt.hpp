// The square root of an exact decimal.
#pragma once

#include <optional>

#include "kova/decimal/decimal.hpp"

namespace kova {

// The root to the most digits that fit (28 after the point at most), the last one rounded half
// to even; none for a negative value.
std::optional<Decimal> decimal_sqrt(Decimal value) noexcept;

}  // namespace kova
