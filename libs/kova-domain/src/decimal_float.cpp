// Decimal to float: the exact fast case without text, the general case through the text.
#include "kova/domain/decimal_float.hpp"

#include <cmath>

namespace kova::domain {

std::optional<double> decimal_to_finite_f64(Decimal value) noexcept {
  static constexpr double kPow10[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                      1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};
  double result = 0;
  const UInt128 magnitude = value.magnitude();
  if (magnitude <= (UInt128{1} << 53) && value.scale() <= 22) {
    // Both operands are exact doubles, so one correctly rounded division gives the nearest
    // double to the quotient, the same as parsing the text.
    result = static_cast<double>(static_cast<std::uint64_t>(magnitude)) / kPow10[value.scale()];
    if (value.is_negative()) result = -result;
  } else {
    result = value.to_f64();
  }
  if (!std::isfinite(result)) return std::nullopt;
  return result;
}

std::optional<Decimal> decimal_from_f64_micro(double value) noexcept {
  const double scaled = std::nearbyint(value * 1e6);  // default rounding: ties to even
  const double rounded = scaled / 1e6;
  if (!std::isfinite(rounded)) return std::nullopt;
  return Decimal::from_f64(rounded);
}

}  // namespace kova::domain
