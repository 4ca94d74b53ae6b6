// Exact decimal: parsing, printing, rounding and arithmetic on 128-bit and wider integers.
#include "kova/decimal/decimal.hpp"

#include <bit>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "kova/decimal/sqrt.hpp"
#include "wide.hpp"

namespace kova {

using decimal_detail::kPow10;
using decimal_detail::Wide;

// The switch names each enumerator and has no default, so the return after it only serves a value
// cast from outside the enumeration.
std::string_view to_string(DecimalError error) noexcept {
  switch (error) {
    case DecimalError::Empty:
      return "empty decimal text";
    case DecimalError::Invalid:
      return "invalid decimal text";
    case DecimalError::Overflow:
      return "decimal out of range";
    case DecimalError::DivisionByZero:
      return "division by zero";
  }
  return "invalid decimal text";
}

namespace {

constexpr UInt128 kU128Max = ~UInt128{0};

// Decides whether a magnitude already cut short goes up by one. digit is the highest dropped
// digit, sticky says that something non-zero lies below it, and odd is the parity of the kept
// part. Half to even, 2.5 gives digit 5 with an even 2 and stays 2, 3.5 becomes 4, and 2.51 sets
// sticky and becomes 3. The sign matters only to Floor and Ceiling, because the caller works on
// magnitudes.
bool round_up(RoundingMode mode, unsigned digit, bool sticky, bool odd, bool negative) noexcept {
  const bool dropped = digit != 0 || sticky;
  switch (mode) {
    case RoundingMode::HalfEven:
      return digit > 5 || (digit == 5 && (sticky || odd));
    case RoundingMode::HalfAwayFromZero:
      return digit >= 5;
    case RoundingMode::HalfTowardZero:
      return digit > 5 || (digit == 5 && sticky);
    case RoundingMode::TowardZero:
      return false;
    case RoundingMode::AwayFromZero:
      return dropped;
    case RoundingMode::Floor:
      return negative && dropped;
    case RoundingMode::Ceiling:
      return !negative && dropped;
  }
  return false;
}

// Wide's stand-in for intermediate results that fit 128 bits, as most sums, products and scaled
// dividends of prices and quantities do: the same steps on one machine word pair.
struct Narrow {
  UInt128 value = 0;

  // Divides by divisor (not zero) in place; returns the remainder.
  UInt128 divmod(UInt128 divisor) noexcept {
    // Long division in two 64-bit steps. The remainder of the high half is smaller than d, so the
    // second quotient is sure to fit 64 bits, which the 128-by-64 division needs.
    if ((divisor >> 64) == 0) {
      const auto d = static_cast<std::uint64_t>(divisor);
      const auto high = static_cast<std::uint64_t>(value >> 64);
      const auto low = static_cast<std::uint64_t>(value);
      std::uint64_t rest = high % d;
      const std::uint64_t upper = high / d;
      const std::uint64_t lower = decimal_detail::divide_128_by_64(rest, low, d, rest);
      value = (static_cast<UInt128>(upper) << 64) | lower;
      return rest;
    }
    const UInt128 quotient = value / divisor;
    const UInt128 rest = value - quotient * divisor;
    value = quotient;
    return rest;
  }
  bool fits_96() const noexcept { return value <= Decimal::kMaxMagnitude; }
  // Zero has bit length 0, since countl_zero of a zero word is 64.
  int bit_length() const noexcept {
    const auto high = static_cast<std::uint64_t>(value >> 64);
    if (high != 0) return 128 - std::countl_zero(high);
    return 64 - std::countl_zero(static_cast<std::uint64_t>(value));
  }
  UInt128 low128() const noexcept { return value; }
  bool is_odd() const noexcept { return (value & 1U) != 0; }
  // False when the sum wraps past 128 bits; value then holds the wrapped sum.
  bool add(UInt128 x) noexcept { return !__builtin_add_overflow(value, x, &value); }
};

// Turns an exact (or, with sticky, slightly understated) magnitude m / 10^scale into a Decimal.
// Without sticky, trailing zeros are first dropped down to strip_to. Then digits are rounded
// away until the scale is at most 28 and the magnitude fits 96 bits; running out of digits
// to drop is an overflow. M is Wide, or Narrow when the magnitude fits 128 bits.
template <class M>
std::expected<Decimal, DecimalError> finish(M m, int scale, bool negative, bool sticky, int strip_to,
                                            RoundingMode mode = RoundingMode::HalfEven) noexcept {
  // With sticky set, digits beyond m are known to be non-zero, so a trailing zero of m is not a
  // trailing zero of the value and must stay.
  if (!sticky) {
    while (scale > strip_to) {
      // The division is tried on a copy, because divmod changes its object and a digit that turns
      // out to be non-zero must not be lost.
      M t = m;
      if (t.divmod(10) != 0) break;
      m = t;
      --scale;
    }
  }
  int drop = scale > static_cast<int>(Decimal::kMaxScale) ? scale - static_cast<int>(Decimal::kMaxScale) : 0;
  // The exact case leaves early. A sticky value goes on to the loop even with nothing to drop,
  // since a directed mode may still have to round it up.
  if (drop == 0 && m.fits_96() && !sticky) {
    return Decimal::make(m.low128(), static_cast<unsigned>(scale), negative);
  }
  if (!m.fits_96()) {
    // 2^(bits-1) <= m, so at least (bits - 97) * log10(2) digits must go.
    const int estimate = (m.bit_length() - 97) * 30103 / 100000;
    if (estimate > drop) drop = estimate;
  }
  for (;; ++drop) {
    // The scale cannot go below 0, so an integer part too wide for 96 bits ends here: max() plus
    // one has scale 0, fails the fit with drop 0, and overflows at drop 1.
    if (drop > scale) return std::unexpected(DecimalError::Overflow);
    // Each attempt starts again from the unrounded m. Dropping one more digit from an already
    // rounded q would round twice: 2.46 to 2.5 and then to 2, or 3.46 to 3.5 and then to 4 instead
    // of 3.
    M q = m;
    bool below = sticky;
    unsigned digit = 0;
    if (drop > 0) {
      // All but the last of the dropped digits only feed the sticky flag; the last one decides the
      // rounding. For 12345 with drop 3, dividing by 100 leaves 123 and sets below, then dividing
      // by 10 leaves q = 12 and digit = 3.
      int rest = drop - 1;
      // Steps of at most 19 digits keep the divisor in 64 bits, where division is one instruction.
      while (rest > 0) {
        const int step = rest > 19 ? 19 : rest;
        if (q.divmod(kPow10[step]) != 0) below = true;
        rest -= step;
      }
      digit = static_cast<unsigned>(q.divmod(10));
    }
    if (round_up(mode, digit, below, q.is_odd(), negative)) q.add(UInt128{1});
    // The fit is checked after rounding, because the added one can carry the magnitude to exactly
    // 2^96; another digit is then dropped.
    if (q.fits_96()) return Decimal::make(q.low128(), static_cast<unsigned>(scale - drop), negative);
  }
}

// Two-digit table for printing.
constexpr char kDigitPairs[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

// Writes v's digits so that they end at end; returns the first digit.
char* write_u64_backwards(std::uint64_t v, char* end) noexcept {
  char* p = end;
  while (v >= 100) {
    const auto pair = static_cast<unsigned>(v % 100) * 2;
    v /= 100;
    *--p = kDigitPairs[pair + 1];
    *--p = kDigitPairs[pair];
  }
  if (v >= 10) {
    const auto pair = static_cast<unsigned>(v) * 2;
    *--p = kDigitPairs[pair + 1];
    *--p = kDigitPairs[pair];
  } else {
    *--p = static_cast<char>('0' + v);
  }
  return p;
}

// Splits v at 10^19, the largest power of ten in 64 bits. v / 10^19 must itself fit 64 bits; a
// 96-bit magnitude gives at most about 7.9e9 there.
char* write_u128_backwards(UInt128 v, char* end) noexcept {
  if ((v >> 64) == 0) return write_u64_backwards(static_cast<std::uint64_t>(v), end);
  constexpr std::uint64_t kTen19 = 10'000'000'000'000'000'000ULL;
  const auto high = static_cast<std::uint64_t>(v / kTen19);
  const auto low = static_cast<std::uint64_t>(v % kTen19);
  char* p = write_u64_backwards(low, end);
  while (p > end - 19) *--p = '0';
  // The low part was padded to 19 digits first, or its leading zeros would vanish:
  // 20000000000000000005 splits into 2 and 5, and without the padding it would print as 25.
  return write_u64_backwards(high, p);
}

bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }

// What scan_mantissa finds in one pass, so that build() knows the scale and the digit count before
// it reads a digit. body is a view into the caller's text and lives no longer than it.
struct Mantissa {
  bool negative = false;
  std::string_view body;  // digits, one optional point, underscores
  long int_digits = 0;
  long frac_digits = 0;
  bool underscores = false;
};

// Optional sign, then digits with at most one point and underscores after the first character.
bool scan_mantissa(std::string_view s, Mantissa& out) noexcept {
  std::size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    out.negative = s[i] == '-';
    ++i;
  }
  if (i == s.size() || !(is_digit(s[i]) || s[i] == '.')) return false;
  out.body = s.substr(i);
  bool point = false;
  for (; i < s.size(); ++i) {
    const char c = s[i];
    if (is_digit(c)) {
      ++(point ? out.frac_digits : out.int_digits);
    } else if (c == '.') {
      if (point) return false;
      point = true;
    } else if (c == '_') {
      out.underscores = true;
    } else {
      return false;
    }
  }
  return out.int_digits + out.frac_digits > 0;
}

// Optional sign and at least one digit; the value saturates far beyond any usable exponent.
bool scan_exponent(std::string_view s, long& out) noexcept {
  std::size_t i = 0;
  bool negative = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    negative = s[i] == '-';
    ++i;
  }
  if (i == s.size()) return false;
  long value = 0;
  for (; i < s.size(); ++i) {
    if (!is_digit(s[i])) return false;
    // The guard stops growth once the value reaches a million, so it stays below ten million and
    // cannot overflow long, while the remaining characters are still checked to be digits.
    if (value < 1'000'000) value = value * 10 + (s[i] - '0');
  }
  out = negative ? -value : value;
  return true;
}

// mantissa * 10^exponent, at scale max(frac_digits - exponent, 0).
std::expected<Decimal, DecimalError> build(const Mantissa& m, long exponent) noexcept {
  const long scale = m.frac_digits - exponent;
  // Plain texts of up to 19 digits: one 64-bit accumulation, no rounding.
  if (exponent == 0 && !m.underscores && m.int_digits + m.frac_digits <= 19 &&
      scale <= static_cast<long>(Decimal::kMaxScale)) {
    // 19 digits reach at most 10^19 - 1, below 2^64, so the accumulation cannot wrap.
    std::uint64_t v = 0;
    for (char c : m.body) {
      if (c != '.') v = v * 10 + static_cast<unsigned>(c - '0');
    }
    return Decimal::make(v, static_cast<unsigned>(scale), m.negative);
  }
  // Keep one digit beyond the largest scale for rounding; later digits only say "not exact".
  const long keep_scale = scale < 0 ? 0 : (scale > 29 ? 29 : scale);
  const long drop = scale > 29 ? scale - 29 : 0;
  // take is the number of leading digits kept, and it turns negative when the exponent pushes the
  // whole number below the last digit. "1e-40" has scale 40, drop 11 and take -10: nothing is
  // kept, sticky is set, and the result is zero at scale 28.
  const long take = m.int_digits + m.frac_digits - drop;
  Wide wide;
  std::uint64_t chunk = 0;
  unsigned chunk_len = 0;
  bool sticky = false;
  long index = 0;
  for (char c : m.body) {
    if (!is_digit(c)) continue;
    if (index++ < take) {
      chunk = chunk * 10 + static_cast<unsigned>(c - '0');
      if (++chunk_len == 19) {
        // Digits enter the wide integer 19 at a time, the most that one 64-bit chunk holds, which
        // saves a wide multiplication for each digit.
        if (!wide.mul_pow10(19) || !wide.add(chunk)) return std::unexpected(DecimalError::Overflow);
        chunk = 0;
        chunk_len = 0;
      }
    } else if (c != '0') {
      // Only a non-zero digit makes the value inexact; cut zeros must not turn a tie into a
      // round-up.
      sticky = true;
    }
  }
  // Adds the unfinished last chunk, scaled by its own length; with chunk_len 0 this multiplies by
  // one and adds zero.
  if (!wide.mul_pow10(chunk_len) || !wide.add(chunk)) return std::unexpected(DecimalError::Overflow);
  // Zero is left out so that "0e500" is 0 and not an overflow. For any other digits more than 120
  // appended zeros are far beyond 96 bits, so the limit refuses nothing that could fit.
  if (scale < 0 && !wide.is_zero()) {
    if (-scale > 120 || !wide.mul_pow10(static_cast<unsigned>(-scale))) {
      return std::unexpected(DecimalError::Overflow);
    }
  }
  // strip_to equals the scale passed in, so no zeros are stripped and "1.50" keeps its two places.
  return finish(wide, static_cast<int>(keep_scale), m.negative, sticky, static_cast<int>(keep_scale));
}

// text must not be empty, since its first character is read without a check; parse_text refuses
// empty text before the call. False means only that this short path does not apply, not that the
// text is invalid.
bool parse_plain(std::string_view text, Decimal& out) noexcept {
  if (Decimal::parse_common(text, out)) return true;
  std::size_t i = 0;
  bool negative = false;
  if (text[0] == '-' || text[0] == '+') {
    negative = text[0] == '-';
    i = 1;
  }
  std::uint64_t v = 0;
  int digits = 0;
  int frac_digits = 0;
  bool point = false;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (is_digit(c)) {
      v = v * 10 + static_cast<unsigned>(c - '0');
      ++digits;
      if (point) ++frac_digits;
    } else if (c == '.' && !point) {
      point = true;
    } else {
      return false;
    }
  }
  // v may have wrapped on a longer text, which is harmless for an unsigned type because the count
  // rejects it here.
  if (digits == 0 || digits > 19) return false;
  out = Decimal::make(v, static_cast<unsigned>(frac_digits), negative);
  return true;
}

// The scientific form insists on an exponent, so "1.5" is Invalid there, just as "1.5e3" is
// Invalid in the plain form. A missing mantissa, as in "e5", is left for scan_mantissa to refuse.
std::expected<Decimal, DecimalError> parse_text(std::string_view text, bool scientific) noexcept {
  if (text.empty()) return std::unexpected(DecimalError::Empty);
  if (!scientific) {
    Decimal d;
    if (parse_plain(text, d)) return d;
  }
  long exponent = 0;
  std::string_view mantissa_text = text;
  if (scientific) {
    const auto e = text.find_first_of("eE");
    if (e == std::string_view::npos) return std::unexpected(DecimalError::Invalid);
    if (!scan_exponent(text.substr(e + 1), exponent)) return std::unexpected(DecimalError::Invalid);
    mantissa_text = text.substr(0, e);
  }
  Mantissa m;
  if (!scan_mantissa(mantissa_text, m)) return std::unexpected(DecimalError::Invalid);
  return build(m, exponent);
}

// Magnitudes of a and b compared by value.
int compare_magnitude(Decimal a, Decimal b) noexcept {
  UInt128 ma = a.magnitude();
  UInt128 mb = b.magnitude();
  const unsigned sa = a.scale();
  const unsigned sb = b.scale();
  if (sa != sb) {
    bool swapped = false;
    // After the swap ma belongs to b, so the result is negated on return.
    if (sa > sb) {
      std::swap(ma, mb);
      swapped = true;
    }
    // ma has the smaller scale: raise it to mb's.
    const unsigned diff = sa > sb ? sa - sb : sb - sa;
    UInt128 raised;
    int result;
    if (!__builtin_mul_overflow(ma, kPow10[diff], &raised)) {
      result = raised < mb ? -1 : (raised > mb ? 1 : 0);
    } else {
      result = 1;  // beyond 128 bits, so beyond any 96-bit magnitude
    }
    return swapped ? -result : result;
  }
  return ma < mb ? -1 : (ma > mb ? 1 : 0);
}

// Serves both addition and subtraction: the sign of b comes as an argument, so checked_sub can
// flip it without building a new Decimal. The result keeps the larger scale, so 1.50 + 1.5 is
// 3.00.
std::expected<Decimal, DecimalError> add_signed(Decimal a, Decimal b, bool b_negative) noexcept {
  const unsigned scale = a.scale() > b.scale() ? a.scale() : b.scale();
  const bool a_negative = a.is_negative();
  UInt128 xa = a.magnitude();
  UInt128 xb = b.magnitude();
  // Both operands must stay below 2^127 - 1, so xa + xb cannot wrap 128 bits.
  constexpr UInt128 kHalf = kU128Max >> 1;
  // Only the operand of the smaller scale is raised; equal scales, the usual case, need no product.
  const bool aligned = (a.scale() == scale || !__builtin_mul_overflow(xa, kPow10[scale - a.scale()], &xa)) &&
                       (b.scale() == scale || !__builtin_mul_overflow(xb, kPow10[scale - b.scale()], &xb));
  if (aligned && xa < kHalf && xb < kHalf) {
    UInt128 sum;
    bool negative;
    if (a_negative == b_negative) {
      sum = xa + xb;
      negative = a_negative;
    } else if (xa >= xb) {
      sum = xa - xb;
      negative = a_negative;
    } else {
      sum = xb - xa;
      negative = b_negative;
    }
    if (sum <= Decimal::kMaxMagnitude) return Decimal::make(sum, scale, negative);
    return finish(Narrow{sum}, static_cast<int>(scale), negative, false, static_cast<int>(scale));
  }
  // Starts again from the stored magnitudes, because a failed __builtin_mul_overflow has already
  // put a wrapped product into xa or xb.
  Wide wa = Wide::from(a.magnitude());
  Wide wb = Wide::from(b.magnitude());
  wa.mul_pow10(scale - a.scale());
  wb.mul_pow10(scale - b.scale());
  bool negative;
  if (a_negative == b_negative) {
    wa.add(wb);
    negative = a_negative;
  } else if (compare(wa, wb) >= 0) {
    wa.sub(wb);
    negative = a_negative;
  } else {
    wb.sub(wa);
    wa = wb;
    negative = b_negative;
  }
  return finish(wa, static_cast<int>(scale), negative, false, static_cast<int>(scale));
}

[[noreturn]] void arithmetic_fault(DecimalError error) noexcept {
  // A string_view need not end in a null byte, so the length is passed as the precision.
  std::fprintf(stderr, "decimal arithmetic fault: %.*s\n", static_cast<int>(to_string(error).size()),
               to_string(error).data());
  std::abort();
}

Decimal or_fault(std::expected<Decimal, DecimalError> result) noexcept {
  if (!result) arithmetic_fault(result.error());
  return *result;
}

}  // namespace

std::optional<Decimal> Decimal::from_parts(UInt128 magnitude, unsigned scale, bool negative) noexcept {
  // The private constructor casts its arguments to narrower fields and would cut them silently, so
  // both ranges are checked before it.
  if (magnitude > kMaxMagnitude || scale > kMaxScale) return std::nullopt;
  return Decimal(magnitude, scale, negative);
}

std::optional<Decimal> Decimal::from_scaled(std::int64_t unscaled, unsigned scale) noexcept {
  const bool negative = unscaled < 0;
  // Negated as an unsigned 128-bit number, because the most negative 64-bit integer has no
  // positive counterpart in its own type.
  const UInt128 magnitude = negative ? UInt128{0} - static_cast<UInt128>(static_cast<Int128>(unscaled))
                                     : static_cast<UInt128>(unscaled);
  return from_parts(magnitude, scale, negative);
}

std::expected<Decimal, DecimalError> Decimal::parse(std::string_view text) noexcept {
  return parse_text(text, false);
}

std::expected<Decimal, DecimalError> Decimal::parse_scientific(std::string_view text) noexcept {
  return parse_text(text, true);
}

// A finite value too small for 28 places becomes zero, not none: 1e-40 rounds away in build().
// Negative zero gives plain zero.
std::optional<Decimal> Decimal::from_f64(double value) noexcept {
  if (!std::isfinite(value)) return std::nullopt;
  // The shortest text that reads back to the same double carries exactly the float's own
  // precision and none of its binary residue.
  char text[64];
  const auto [end, ec] = std::to_chars(text, text + sizeof text, value);
  if (ec != std::errc{}) return std::nullopt;
  const std::string_view digits(text, static_cast<std::size_t>(end - text));
  // to_chars without a format picks the shorter of the fixed and the exponent form, so either can
  // appear here, and each parser accepts only its own.
  const bool has_exponent = digits.find('e') != std::string_view::npos;
  auto parsed = parse_text(digits, has_exponent);
  if (!parsed) return std::nullopt;
  return parsed->normalized();
}

// Goes through the text because from_chars rounds once, to the nearest double. Converting the
// magnitude and then dividing by a power of ten could round at both steps.
double Decimal::to_f64() const noexcept {
  char text[kMaxTextSize];
  const std::size_t size = write(text);
  double value = 0;
  std::from_chars(text, text + size, value);
  return value;
}

std::optional<std::int64_t> Decimal::to_i64() const noexcept {
  const UInt128 whole = magnitude() / kPow10[scale_];
  // The negative range reaches one further, to 2^63. That magnitude is negated in 128 bits, since
  // it does not fit a signed 64-bit integer before the sign is applied.
  if (negative_) {
    if (whole > (UInt128{1} << 63)) return std::nullopt;
    return static_cast<std::int64_t>(-static_cast<Int128>(whole));
  }
  if (whole > static_cast<UInt128>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
  return static_cast<std::int64_t>(whole);
}

std::size_t Decimal::write(char* out) const noexcept {
  // 40 bytes hold the 39 digits of any 128-bit number.
  char digits[40];
  char* const end = digits + sizeof digits;
  const char* first = write_u128_backwards(magnitude(), end);
  const auto count = static_cast<unsigned>(end - first);
  char* p = out;
  if (negative_) *p++ = '-';
  if (scale_ == 0) {
    std::memcpy(p, first, count);
    p += count;
  } else if (count > scale_) {
    // The last scale digits belong after the point: magnitude 150 at scale 2 has count 3, so one
    // whole digit and "50" give "1.50".
    const unsigned whole = count - scale_;
    std::memcpy(p, first, whole);
    p += whole;
    *p++ = '.';
    std::memcpy(p, first + whole, scale_);
    p += scale_;
  } else {
    *p++ = '0';
    *p++ = '.';
    // Too few digits for an integer part: magnitude 5 at scale 2 has count 1, so one zero is
    // filled in and the text is "0.05". Zero at scale 2 likewise gives "0.00".
    const unsigned zeros = scale_ - count;
    std::memset(p, '0', zeros);
    p += zeros;
    std::memcpy(p, first, count);
    p += count;
  }
  return static_cast<std::size_t>(p - out);
}

std::string Decimal::to_string() const {
  char text[kMaxTextSize];
  return std::string(text, write(text));
}

void Decimal::append_to(std::string& out) const {
  char text[kMaxTextSize];
  out.append(text, write(text));
}

Decimal Decimal::normalized() const noexcept {
  UInt128 m = magnitude();
  unsigned scale = scale_;
  // Zero would pass every division by ten below, so it returns at once, at scale 0.
  if (m == 0) return Decimal();
  // Magnitudes that fit 64 bits take the same loop with cheaper division.
  if ((m >> 64) == 0) {
    auto small = static_cast<std::uint64_t>(m);
    while (scale > 0 && small % 10 == 0) {
      small /= 10;
      --scale;
    }
    return Decimal(small, scale, negative_);
  }
  while (scale > 0 && m % 10 == 0) {
    m /= 10;
    --scale;
  }
  return Decimal(m, scale, negative_);
}

bool Decimal::is_integer() const noexcept { return scale_ == 0 || magnitude() % kPow10[scale_] == 0; }

std::optional<Decimal> decimal_sqrt(Decimal value) noexcept {
  if (value.is_negative()) return std::nullopt;
  if (value.is_zero()) return Decimal::zero();
  // The floating-point root only picks the scale and seeds the iteration; the digits come from
  // integer arithmetic. For 4 at r = 27, n is 4 * 10^56, y ends at 2 * 10^28, the guard digit is 0
  // and q = 2 * 10^27 normalises to 2.
  const double approx = std::sqrt(value.to_f64());
  // The most digits after the point whose root, with one guard digit, still fits 96 bits.
  for (int r = static_cast<int>(Decimal::kMaxScale); r >= 0; --r) {
    const double estimate = approx * std::pow(10.0, r + 1);
    // The bound also keeps y + quotient in the iteration well inside 128 bits.
    if (!(estimate < 0x1p95)) continue;
    // n = magnitude × 10^(2r + 2 − scale): its integer root is the root with r + 1 digits.
    Wide n = Wide::from(value.magnitude());
    bool sticky = false;
    const int exponent = 2 * r + 2 - static_cast<int>(value.scale());
    if (exponent >= 0) {
      if (!n.mul_pow10(static_cast<unsigned>(exponent))) continue;
    } else {
      sticky = n.divmod(kPow10[static_cast<unsigned>(-exponent)]) != 0;
    }
    // Newton's iteration from above ends at the integer root.
    UInt128 y = static_cast<UInt128>(estimate * (1.0 + 1e-9)) + 2;
    for (;;) {
      Wide quotient = n;
      quotient.divmod(y);
      const UInt128 next = (y + quotient.low128()) / 2;
      // From above, each step falls until the integer root is reached; the first step that does
      // not fall marks the end.
      if (next >= y) break;
      y = next;
    }
    Wide square = Wide::from(y);
    square.mul(y);
    // If y squared is not n, the root has more digits after y, so a guard digit of 5 is no longer
    // a tie.
    sticky = sticky || square.limb != n.limb;
    const unsigned digit = static_cast<unsigned>(y % 10);
    UInt128 q = y / 10;
    if (round_up(RoundingMode::HalfEven, digit, sticky, (q & 1) != 0, false)) ++q;
    if (q > Decimal::kMaxMagnitude) continue;
    return Decimal::make(q, static_cast<unsigned>(r), false).normalized();
  }
  return std::nullopt;
}

Decimal Decimal::round_dp(unsigned dp, RoundingMode mode) const noexcept {
  // Returning here also ensures drop is at least 1, which the index drop - 1 below needs.
  if (dp >= scale_) return *this;
  const unsigned drop = scale_ - dp;
  const UInt128 m = magnitude();
  UInt128 q = m / kPow10[drop];
  const UInt128 rest = m % kPow10[drop];
  // Splits the remainder into its first digit and the rest. 2.345 to two places gives q = 234,
  // digit 5 and no sticky, and as 234 is even the result is 2.34.
  const auto digit = static_cast<unsigned>(rest / kPow10[drop - 1]);
  const bool sticky = rest % kPow10[drop - 1] != 0;
  // The increment cannot pass 96 bits, since at least one digit has been removed.
  if (round_up(mode, digit, sticky, (q & 1) != 0, negative_)) ++q;
  return Decimal(q, dp, negative_);
}

std::optional<Decimal> Decimal::rescale(unsigned scale, RoundingMode mode) const noexcept {
  if (scale > kMaxScale) return std::nullopt;
  if (scale <= scale_) return round_dp(scale, mode);
  const UInt128 m = magnitude() * kPow10[scale - scale_];  // below 2^96 * 10^28 < 2^128
  return from_parts(m, scale, negative_);
}

int Decimal::compare(Decimal a, Decimal b) noexcept {
  // Differing signs settle the order alone, because a zero is never negative: a negative value is
  // then truly below the other.
  if (a.negative_ != b.negative_) return a.negative_ ? -1 : 1;
  const int magnitude_order = compare_magnitude(a, b);
  return a.negative_ ? -magnitude_order : magnitude_order;
}

std::expected<Decimal, DecimalError> Decimal::checked_add(Decimal other) const noexcept {
  return add_signed(*this, other, other.negative_);
}

std::expected<Decimal, DecimalError> Decimal::checked_sub(Decimal other) const noexcept {
  // A zero operand keeps the positive sign, in line with the rule that zero has none.
  return add_signed(*this, other, !other.negative_ && !other.is_zero());
}

std::expected<Decimal, DecimalError> Decimal::checked_mul(Decimal other) const noexcept {
  // The scales add up to as much as 56, so even a small product may have to go through finish() to
  // come back to 28. Zeros are kept: 1.5 * 1.50 is 2.250.
  const int scale = scale_ + other.scale_;
  const bool negative = negative_ != other.negative_;
  const UInt128 ma = magnitude();
  const UInt128 mb = other.magnitude();
  UInt128 product;
  if (!__builtin_mul_overflow(ma, mb, &product)) {
    if (scale <= static_cast<int>(kMaxScale) && product <= kMaxMagnitude) {
      return Decimal(product, static_cast<unsigned>(scale), negative);
    }
    return finish(Narrow{product}, scale, negative, false, scale);
  }
  Wide w = Wide::from(ma);
  w.mul(mb);
  return finish(w, scale, negative, false, scale);
}

std::expected<Decimal, DecimalError> Decimal::checked_div(Decimal other) const noexcept {
  if (other.is_zero()) return std::unexpected(DecimalError::DivisionByZero);
  const bool negative = negative_ != other.negative_;
  const int ideal = static_cast<int>(scale_) - static_cast<int>(other.scale_);
  const UInt128 ma = magnitude();
  const UInt128 mb = other.magnitude();
  // Whole quotients skip the wide work: 1.50 / 0.5 is 150 / 5 = 30 at scale 1, that is 3.0. With a
  // negative ideal scale the quotient would need extra zeros, so that case takes the general path.
  if (ideal >= 0 && ma % mb == 0) return Decimal(ma / mb, static_cast<unsigned>(ideal), negative);
  // Quotient at scale 29 (one digit beyond the largest), the remainder telling whether more
  // digits follow; finish() then trims exact zeros or rounds.
  constexpr int kWorkScale = static_cast<int>(kMaxScale) + 1;
  // Lies between 1 and 57, as ideal runs from -28 to 28. The table size is tested before the index
  // is used.
  const int raise = kWorkScale - ideal;
  UInt128 scaled;
  if (raise < static_cast<int>(kPow10.size()) && !__builtin_mul_overflow(ma, kPow10[raise], &scaled)) {
    Narrow n{scaled};
    const bool sticky = n.divmod(mb) != 0;
    // 1 / 8 gives 125 followed by 26 zeros at scale 29, which finish() strips to 0.125. 1 / 3
    // leaves a remainder, so nothing is stripped and one digit is rounded away. Stripping stops at
    // scale 0, so 6 / 0.02 stays 300.
    return finish(n, kWorkScale, negative, sticky, ideal > 0 ? ideal : 0);
  }
  Wide w = Wide::from(ma);
  w.mul_pow10(static_cast<unsigned>(kWorkScale - ideal));
  const bool sticky = w.divmod(mb) != 0;
  return finish(w, kWorkScale, negative, sticky, ideal > 0 ? ideal : 0);
}

// The namespace is declared only under KOVA_BOUNDED_DECIMAL, so this source must be compiled with
// that macro defined.
Decimal bounded_decimal::operator+(Decimal a, Decimal b) noexcept { return or_fault(a.checked_add(b)); }
Decimal bounded_decimal::operator-(Decimal a, Decimal b) noexcept { return or_fault(a.checked_sub(b)); }
Decimal bounded_decimal::operator*(Decimal a, Decimal b) noexcept { return or_fault(a.checked_mul(b)); }
Decimal bounded_decimal::operator/(Decimal a, Decimal b) noexcept { return or_fault(a.checked_div(b)); }

}  // namespace kova

std::size_t std::hash<kova::Decimal>::operator()(kova::Decimal value) const noexcept {
  // Equality ignores the scale, so 1.5 and 1.50 must be brought to one form before their fields
  // are hashed.
  const kova::Decimal n = value.normalized();
  const kova::UInt128 m = n.magnitude();
  std::size_t h = std::hash<std::uint64_t>{}(static_cast<std::uint64_t>(m));
  // The scale is at most 28, so the sign's 0x100 never overlaps it. Both are mixed with the high
  // word and then folded into the hash of the low word.
  h ^= std::hash<std::uint64_t>{}(static_cast<std::uint64_t>(m >> 64) * 0x9e3779b97f4a7c15ULL + n.scale() +
                                  (n.is_negative() ? 0x100U : 0U)) +
       0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
  return h;
}
