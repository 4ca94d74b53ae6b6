// Small conversions every analytics module applies at its edges: counts saturated to 32 bits,
// floats kept only when finite, and floats turned into the decimals results carry.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>

#include "kova/decimal/decimal.hpp"
#include "kova/domain/values.hpp"

namespace kova::app::analytics {

inline std::uint32_t saturate_u32(std::size_t n) noexcept {
  return n > std::numeric_limits<std::uint32_t>::max() ? std::numeric_limits<std::uint32_t>::max()
                                                       : static_cast<std::uint32_t>(n);
}

inline std::optional<double> finite(double value) noexcept {
  if (std::isfinite(value)) return value;
  return std::nullopt;
}

// None for an absent figure or one the decimal cannot hold.
inline std::optional<kova::Decimal> decimal_of(std::optional<double> value) noexcept {
  if (!value) return std::nullopt;
  return kova::domain::decimal_from_f64(*value);
}

}  // namespace kova::app::analytics
