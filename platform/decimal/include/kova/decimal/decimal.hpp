// Exact decimal: a sign, a 96-bit magnitude and a scale of 0 to 28 digits after the point.
#pragma once

#include <compare>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace kova {

__extension__ typedef unsigned __int128 UInt128;
__extension__ typedef __int128 Int128;

// Why a decimal could not be made.
enum class DecimalError : std::uint8_t {
  Empty,           // the text is empty
  Invalid,         // the text is not a decimal number
  Overflow,        // the value needs more than 96 bits at scale 0
  DivisionByZero,  // the divisor is zero
};

// Short lower-case display text of the error.
std::string_view to_string(DecimalError error) noexcept;

// How to drop digits that do not fit the wanted scale.
enum class RoundingMode : std::uint8_t {
  HalfEven,          // to nearest, ties to the even neighbour (the default everywhere)
  HalfAwayFromZero,  // to nearest, ties away from zero
  HalfTowardZero,    // to nearest, ties toward zero
  TowardZero,        // truncate
  AwayFromZero,      // any dropped digit rounds up in magnitude
  Floor,             // toward negative infinity
  Ceiling,           // toward positive infinity
};

// The value is magnitude / 10^scale. Values compare by value (1.5 == 1.50), but a value keeps
// the scale it was made with until it is normalised, and its text shows that scale. A zero is
// never negative. Arithmetic is exact where the result fits; otherwise the result is rounded
// (half to even) to the largest scale at which it fits 96 bits.
class Decimal {
 public:
  static constexpr unsigned kMaxScale = 28;
  // Longest canonical text: "-0." followed by 28 digits, or "-" with 29 digits and a point.
  static constexpr std::size_t kMaxTextSize = 32;
  static constexpr UInt128 kMaxMagnitude = (UInt128{1} << 96) - 1;

  constexpr Decimal() noexcept = default;

  // Whole numbers: every 64-bit integer fits.
  template <std::integral I>
    requires(!std::same_as<I, bool>)
  constexpr explicit Decimal(I value) noexcept
      : Decimal(value < 0 ? UInt128{0} - static_cast<UInt128>(static_cast<Int128>(value))
                          : static_cast<UInt128>(value),
                0, value < 0) {}
  static constexpr Decimal from_u64(std::uint64_t value) noexcept { return Decimal(value); }

  // magnitude / 10^scale with the given sign; none when the magnitude needs more than 96 bits
  // or the scale is above 28.
  static std::optional<Decimal> from_parts(UInt128 magnitude, unsigned scale, bool negative) noexcept;
  // unscaled / 10^scale: from_scaled(150, 2) is 1.50.
  static std::optional<Decimal> from_scaled(std::int64_t unscaled, unsigned scale) noexcept;

  // Plain form: an optional "+" or "-", digits with at most one ".", underscores among the
  // digits skipped ("1_000"). More than 28 digits after the point are rounded half to even.
  static std::expected<Decimal, DecimalError> parse(std::string_view text) noexcept;
  // The common plain text (an optional sign, digits, at most one point, at most 19 digits) into
  // `out`, as parse reads it, without the round trip of an expected; false for any other text,
  // which parse decides. Defined inline below: every reader of decimal texts starts with it.
  static bool parse_common(std::string_view text, Decimal& out) noexcept;
  // Scientific form: a plain mantissa, "e" or "E", and a whole exponent with an optional sign
  // ("1.5e3" is 1500, "25E-4" is 0.0025). The scale is the mantissa's minus the exponent, at
  // least 0.
  static std::expected<Decimal, DecimalError> parse_scientific(std::string_view text) noexcept;

  // The decimal that the float stands for at the float's own precision (its shortest
  // round-trip digits, so 0.1 gives exactly 0.1), normalised. None for NaN, the infinities
  // and magnitudes beyond 96 bits.
  static std::optional<Decimal> from_f64(double value) noexcept;

  // Nearest double.
  double to_f64() const noexcept;
  // The value truncated toward zero, or none when that does not fit 64 bits.
  std::optional<std::int64_t> to_i64() const noexcept;

  // Canonical text: "-" when negative, the integer digits (a single 0 when the integer part is
  // zero), and when the scale is above zero a "." with exactly scale digits. Never an exponent.
  std::string to_string() const;
  // Writes the canonical text into out (at least kMaxTextSize bytes); returns its length.
  std::size_t write(char* out) const noexcept;
  void append_to(std::string& out) const;
  // Normalised canonical text (1.500 gives 1.5, 2.0 gives 2).
  std::string to_plain_string() const { return normalized().to_string(); }

  // Trailing zeros after the point removed.
  Decimal normalized() const noexcept;
  // At most dp digits after the point; a value with fewer digits is left as it is.
  Decimal round_dp(unsigned dp, RoundingMode mode = RoundingMode::HalfEven) const noexcept;
  // Exactly the given scale: zeros appended, or digits rounded away. None when the scale is
  // above 28 or the padded magnitude needs more than 96 bits.
  std::optional<Decimal> rescale(unsigned scale, RoundingMode mode = RoundingMode::HalfEven) const noexcept;
  Decimal trunc() const noexcept { return round_dp(0, RoundingMode::TowardZero); }
  Decimal floor() const noexcept { return round_dp(0, RoundingMode::Floor); }
  Decimal ceil() const noexcept { return round_dp(0, RoundingMode::Ceiling); }
  Decimal abs() const noexcept { return Decimal(magnitude(), scale_, false); }
  Decimal operator-() const noexcept { return Decimal(magnitude(), scale_, !negative_); }
  Decimal operator+() const noexcept { return *this; }

  std::expected<Decimal, DecimalError> checked_add(Decimal other) const noexcept;
  std::expected<Decimal, DecimalError> checked_sub(Decimal other) const noexcept;
  std::expected<Decimal, DecimalError> checked_mul(Decimal other) const noexcept;
  // The exact quotient at the scale of dividend minus divisor (at least 0), or more digits when
  // needed; a quotient that does not end within 28 digits is rounded half to even.
  std::expected<Decimal, DecimalError> checked_div(Decimal other) const noexcept;

  friend bool operator==(Decimal a, Decimal b) noexcept { return compare(a, b) == 0; }
  friend std::strong_ordering operator<=>(Decimal a, Decimal b) noexcept { return compare(a, b) <=> 0; }
  // Same value and same scale (1.5 and 1.50 are equal but not identical).
  bool identical(Decimal other) const noexcept {
    return lo_ == other.lo_ && hi_ == other.hi_ && scale_ == other.scale_ && negative_ == other.negative_;
  }

  unsigned scale() const noexcept { return scale_; }
  UInt128 magnitude() const noexcept { return (static_cast<UInt128>(hi_) << 64) | lo_; }
  // magnitude with the sign applied.
  Int128 unscaled() const noexcept {
    return negative_ ? -static_cast<Int128>(magnitude()) : static_cast<Int128>(magnitude());
  }
  bool is_zero() const noexcept { return lo_ == 0 && hi_ == 0; }
  bool is_negative() const noexcept { return negative_; }
  bool is_positive() const noexcept { return !negative_ && !is_zero(); }
  bool is_integer() const noexcept;
  // -1, 0 or 1.
  int signum() const noexcept { return is_zero() ? 0 : (negative_ ? -1 : 1); }

  static constexpr Decimal zero() noexcept { return Decimal(); }
  static constexpr Decimal one() noexcept { return Decimal(UInt128{1}, 0, false); }
  static constexpr Decimal max() noexcept { return Decimal(kMaxMagnitude, 0, false); }
  static constexpr Decimal min() noexcept { return Decimal(kMaxMagnitude, 0, true); }

  // -1, 0 or 1 as a is below, equal to or above b in value.
  static int compare(Decimal a, Decimal b) noexcept;

  // The unchecked constructor behind the others: magnitude < 2^96 and scale <= 28.
  static constexpr Decimal make(UInt128 magnitude, unsigned scale, bool negative) noexcept {
    return Decimal(magnitude, scale, negative);
  }

 private:
  constexpr Decimal(UInt128 magnitude, unsigned scale, bool negative) noexcept
      : lo_(static_cast<std::uint64_t>(magnitude)),
        hi_(static_cast<std::uint32_t>(magnitude >> 64)),
        scale_(static_cast<std::uint8_t>(scale)),
        negative_(negative && magnitude != 0) {}

  std::uint64_t lo_ = 0;
  std::uint32_t hi_ = 0;
  std::uint8_t scale_ = 0;
  bool negative_ = false;
};

// Two tight loops, the point found between them.
inline bool Decimal::parse_common(std::string_view text, Decimal& out) noexcept {
  const char* p = text.data();
  const char* const end = p + text.size();
  if (p == end) return false;
  bool negative = false;
  if (*p == '-' || *p == '+') {
    negative = *p == '-';
    ++p;
  }
  if (end - p > 20) return false;
  const char* const first = p;
  std::uint64_t v = 0;
  for (; p != end && static_cast<unsigned>(*p - '0') < 10u; ++p) v = v * 10 + static_cast<unsigned>(*p - '0');
  std::size_t digits = static_cast<std::size_t>(p - first);
  std::size_t frac_digits = 0;
  if (p != end && *p == '.') {
    const char* const fraction = ++p;
    for (; p != end && static_cast<unsigned>(*p - '0') < 10u; ++p) v = v * 10 + static_cast<unsigned>(*p - '0');
    frac_digits = static_cast<std::size_t>(p - fraction);
    digits += frac_digits;
  }
  if (p != end || digits == 0 || digits > 19) return false;
  out = make(v, static_cast<unsigned>(frac_digits), negative);
  return true;
}

static_assert(sizeof(Decimal) == 16);

#ifdef KOVA_BOUNDED_DECIMAL
// Operators for figures known to stay in range (constants, bounded scores): an overflow or a
// division by zero stops the program, so a figure from a user, a stored row or a vendor goes
// through checked_* instead. They exist only in the sources the build lists
// (kova_bounded_decimal in cmake/KovaComponent.cmake), which compile alone, never in a unity
// batch; a function there opts in with `using namespace kova::bounded_decimal;` in its body.
namespace bounded_decimal {
Decimal operator+(Decimal a, Decimal b) noexcept;
Decimal operator-(Decimal a, Decimal b) noexcept;
Decimal operator*(Decimal a, Decimal b) noexcept;
Decimal operator/(Decimal a, Decimal b) noexcept;
inline Decimal& operator+=(Decimal& a, Decimal b) noexcept { return a = a + b; }
inline Decimal& operator-=(Decimal& a, Decimal b) noexcept { return a = a - b; }
inline Decimal& operator*=(Decimal& a, Decimal b) noexcept { return a = a * b; }
inline Decimal& operator/=(Decimal& a, Decimal b) noexcept { return a = a / b; }
}  // namespace bounded_decimal
#endif

}  // namespace kova

template <>
struct std::hash<kova::Decimal> {
  // Equal values hash alike whatever their scale.
  std::size_t operator()(kova::Decimal value) const noexcept;
};
