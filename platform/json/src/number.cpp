// Shortest round-trip formatting built on std::to_chars, and exact integer parsing.
#include "kova/json/number.hpp"
#include "number_scan.hpp"

#include <array>
#include <charconv>
#include <cstdint>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>

namespace kova::json {

namespace {

struct Digits {
  bool negative = false;
  std::string digits;  // significant digits, no leading zero (empty for zero)
  int exponent = 0;    // decimal exponent of the first digit
};

Digits decompose(double value) {
  Digits d;
  d.negative = std::signbit(value);
  if (value == 0) return d;
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, std::fabs(value), std::chars_format::scientific);
  std::string_view s(buf, static_cast<std::size_t>(r.ptr - buf));
  const auto e = s.find('e');
  for (char c : s.substr(0, e)) {
    if (c != '.') d.digits.push_back(c);
  }
  int exp = 0;
  std::from_chars(s.data() + e + 1 + (s[e + 1] == '+' ? 1 : 0), s.data() + s.size(), exp);
  d.exponent = exp;
  return d;
}

std::string positional(const Digits& d, bool keep_point_zero) {
  std::string out;
  if (d.negative) out.push_back('-');
  if (d.digits.empty()) {
    out += keep_point_zero ? "0.0" : "0";
    return out;
  }
  const int n = static_cast<int>(d.digits.size());
  if (d.exponent >= 0) {
    if (n <= d.exponent + 1) {
      out += d.digits;
      out.append(static_cast<std::size_t>(d.exponent + 1 - n), '0');
      if (keep_point_zero) out += ".0";
    } else {
      out += std::string_view(d.digits).substr(0, static_cast<std::size_t>(d.exponent + 1));
      out.push_back('.');
      out += std::string_view(d.digits).substr(static_cast<std::size_t>(d.exponent + 1));
    }
  } else {
    out += "0.";
    out.append(static_cast<std::size_t>(-d.exponent - 1), '0');
    out += d.digits;
  }
  return out;
}

std::string shortest(double value, bool plus_sign) {
  const Digits d = decompose(value);
  if (d.digits.empty() || (d.exponent >= -5 && d.exponent <= 15)) return positional(d, true);
  std::string out;
  if (d.negative) out.push_back('-');
  out.push_back(d.digits[0]);
  if (d.digits.size() > 1) {
    out.push_back('.');
    out.append(d.digits, 1);
  }
  out.push_back('e');
  if (d.exponent < 0) {
    out.push_back('-');
  } else if (plus_sign) {
    out.push_back('+');
  }
  out += std::to_string(std::abs(d.exponent));
  return out;
}

}  // namespace

std::string format_double(double value) { return shortest(value, true); }
std::string shortest_double(double value) { return shortest(value, false); }
std::string plain_double(double value) { return positional(decompose(value), false); }

std::string float_words(double value) {
  if (std::isnan(value)) return "NaN";
  if (std::isinf(value)) return value > 0 ? "inf" : "-inf";
  std::string s = plain_double(value);
  if (s.find('.') == std::string::npos) s += ".0";
  return s;
}

bool is_whole_literal(std::string_view text) {
  if (!text.empty() && text.front() == '-') text.remove_prefix(1);
  if (text.empty()) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

namespace {

// The value of a run of digits when it fits 64 bits; nullopt for an empty run, another byte
// or an overflow.
std::optional<std::uint64_t> digits_value(std::string_view digits) {
  if (digits.empty()) return std::nullopt;
  std::uint64_t v = 0;
  if (digits.size() <= 19) {
    // 19 digits stay below 2^64: no overflow check per digit.
    for (char c : digits) {
      const auto d = static_cast<unsigned>(static_cast<unsigned char>(c) - '0');
      if (d > 9) return std::nullopt;
      v = v * 10 + d;
    }
    return v;
  }
  for (char c : digits) {
    const auto d = static_cast<unsigned>(static_cast<unsigned char>(c) - '0');
    if (d > 9) return std::nullopt;
    if (__builtin_mul_overflow(v, 10u, &v) || __builtin_add_overflow(v, d, &v)) return std::nullopt;
  }
  return v;
}

}  // namespace

std::optional<std::uint64_t> parse_u64(std::string_view text) { return digits_value(text); }

std::optional<std::int64_t> parse_i64(std::string_view text) {
  const bool negative = !text.empty() && text.front() == '-';
  auto magnitude = digits_value(negative ? text.substr(1) : text);
  if (!magnitude) return std::nullopt;
  if (!negative) {
    if (*magnitude > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
    return static_cast<std::int64_t>(*magnitude);
  }
  if (*magnitude > static_cast<std::uint64_t>(INT64_MAX) + 1) return std::nullopt;
  return static_cast<std::int64_t>(0 - *magnitude);
}

namespace {

// Exact powers of ten that a double holds.
constexpr double exact_pow10[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                  1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

constexpr std::uint64_t exact_pow10_u64[] = {1,      10,      100,      1'000,      10'000,
                                             100'000, 1'000'000, 10'000'000, 100'000'000};

// The value of eight digit bytes minus '0' each (little-endian load: the first digit is the
// lowest byte, the most significant).
inline std::uint64_t eight_digit_value(std::uint64_t w) {
  w = (w * 10 + (w >> 8)) & 0x00FF00FF00FF00FFull;
  w = (w * 100 + (w >> 16)) & 0x0000FFFF0000FFFFull;
  return (w * 10000 + (w >> 32)) & 0xFFFFFFFFull;
}

// Digits from p on into the mantissa, a word of eight bytes at a time while eight remain. A
// word holding a non-digit gives its leading digits in one step: carries and borrows from the
// first non-digit byte only reach later bytes, which the shift drops.
[[gnu::always_inline]] inline const char* take_digits(const char* p, const char* end,
                                                      std::uint64_t& mantissa_out, int& digits_out) {
  // Locals, not the references: a char pointer may alias them, which would keep every step
  // in memory.
  std::uint64_t mantissa = mantissa_out;
  int digits = digits_out;
  constexpr std::uint64_t high_nibbles = 0xF0F0F0F0F0F0F0F0ull, threes = 0x3030303030303030ull,
                          sixes = 0x0606060606060606ull;
  while (end - p >= 8) {
    std::uint64_t w;
    std::memcpy(&w, p, 8);
    const std::uint64_t not_digit = ((w & high_nibbles) ^ threes) | (((w + sixes) & high_nibbles) ^ threes);
    if (not_digit == 0) {
      mantissa = mantissa * 100'000'000 + eight_digit_value(w - threes);
      digits += 8;
      p += 8;
      continue;
    }
    const int n = __builtin_ctzll(not_digit) / 8;
    if (n != 0) {
      mantissa = mantissa * exact_pow10_u64[n] + eight_digit_value((w - threes) << (8 * (8 - n)));
      digits += n;
      p += n;
    }
    mantissa_out = mantissa;
    digits_out = digits;
    return p;
  }
  for (; p != end && static_cast<unsigned>(*p - '0') < 10u; ++p, ++digits) {
    mantissa = mantissa * 10 + static_cast<unsigned>(*p - '0');
  }
  mantissa_out = mantissa;
  digits_out = digits;
  return p;
}

// The double nearest to (-)mantissa * 10^exponent when it can be had exactly; false otherwise.
bool exact_double(bool negative, std::uint64_t mantissa, int digits, int exponent, double& out) {
  if (digits > 19) return false;
  if (mantissa <= (std::uint64_t{1} << 53) && exponent >= -22) {
    double v = static_cast<double>(mantissa);
    v = exponent < 0 ? v / exact_pow10[-exponent] : v;
    out = negative ? -v : v;
    return true;
  }
  // Up to 19 digits (the writers' 17-digit texts among them): the quotient in the extended
  // type, whose 64-bit significand holds the mantissa and 10^27 exactly, is within half a unit
  // of its last place; rounding it to a double is the correct rounding of the literal unless
  // it lies within a unit of the point halfway between two doubles.
  if constexpr (std::numeric_limits<long double>::digits == 64 && sizeof(long double) >= 10) {
    if (exponent < -27) return false;
    static constexpr auto tens = [] {
      std::array<long double, 28> t{};
      long double v = 1;
      for (auto& e : t) {
        e = v;
        v *= 10;
      }
      return t;
    }();
    const long double q = static_cast<long double>(mantissa) / tens[static_cast<std::size_t>(-exponent)];
    std::uint64_t significand;
    std::memcpy(&significand, &q, sizeof significand);
    const std::uint64_t below_double = significand & 0x7FF;
    if (below_double >= 0x3FF && below_double <= 0x401) return false;
    const double v = static_cast<double>(q);
    out = negative ? -v : v;
    return true;
  }
  return false;
}

// The common literal: at most 19 digits whose value fits 53 bits, scaled by at most 10^22.
// Both operands are exact, so the one rounding of the product or quotient is the correct
// rounding of the literal. Answers false for anything else.
bool parse_double_fast(std::string_view text, double& out) {
  const char* p = text.data();
  const char* const end = p + text.size();
  bool negative = false;
  if (p != end && *p == '-') {
    negative = true;
    ++p;
  }
  std::uint64_t mantissa = 0;
  int digits = 0;
  int exponent = 0;
  const char* const first = p;
  p = take_digits(p, end, mantissa, digits);
  if (p == first) return false;
  if (p != end && *p == '.') {
    ++p;
    const char* const fraction = p;
    p = take_digits(p, end, mantissa, digits);
    if (p == fraction) return false;
    exponent = -static_cast<int>(p - fraction);
  }
  if (p != end) return false;
  return exact_double(negative, mantissa, digits, exponent, out);
}

}  // namespace

std::size_t scan_plain_double(std::string_view text, double& out) {
  const char* const begin = text.data();
  const char* const end = begin + text.size();
  const char* p = begin;
  if (p != end && *p == '-') ++p;
  if (p == end || static_cast<unsigned>(*p - '0') >= 10u) return 0;
  std::uint64_t mantissa = 0;
  int digits = 0;
  if (*p == '0') {
    ++p;
    if (p != end && static_cast<unsigned>(*p - '0') < 10u) return 0;
  } else {
    p = take_digits(p, end, mantissa, digits);
  }
  if (p != end && *p == '.') {
    ++p;
    const char* const fraction = p;
    p = take_digits(p, end, mantissa, digits);
    if (p == fraction) return 0;
  }
  if (p != end && (*p == 'e' || *p == 'E')) return 0;
  const std::string_view literal(begin, static_cast<std::size_t>(p - begin));
  const auto dot = literal.find('.');
  const int exponent = dot == std::string_view::npos ? 0 : -static_cast<int>(literal.size() - dot - 1);
  if (!exact_double(*begin == '-', mantissa, digits, exponent, out)) out = parse_double(literal);
  return literal.size();
}

std::size_t scan_plain_integer(std::string_view text, bool& negative, std::uint64_t& magnitude) {
  const char* const begin = text.data();
  const char* const end = begin + text.size();
  const char* p = begin;
  negative = p != end && *p == '-';
  if (negative) ++p;
  if (p == end || static_cast<unsigned>(*p - '0') >= 10u) return 0;
  std::uint64_t v = 0;
  int digits = 0;
  if (*p == '0') {
    ++p;
    if (p != end && static_cast<unsigned>(*p - '0') < 10u) return 0;
  } else {
    p = take_digits(p, end, v, digits);
    // 19 digits stay below 2^64; take_digits counts at most what it read.
    if (digits > 19) return 0;
  }
  if (p != end && (*p == '.' || *p == 'e' || *p == 'E')) return 0;
  magnitude = v;
  return static_cast<std::size_t>(p - begin);
}

namespace {

// For a literal std::from_chars found out of range: whether its magnitude is at least one (an
// overflow) rather than below one (an underflow). The decimal exponent of its first non-zero
// digit decides; the C library's strtod would read the point through the process locale.
bool magnitude_at_least_one(std::string_view text) {
  std::size_t i = text.starts_with('-') ? 1 : 0;
  long long integer_digits = 0;  // digits before the point, from the first non-zero one
  long long zeros = 0;           // zeros after the point before the first non-zero digit
  bool nonzero = false;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    nonzero = nonzero || text[i] != '0';
    if (nonzero) ++integer_digits;
  }
  if (i < text.size() && text[i] == '.') {
    for (++i; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
      if (!nonzero && text[i] == '0') ++zeros;
      nonzero = nonzero || text[i] != '0';
    }
  }
  if (!nonzero) return false;
  const long long leading = integer_digits > 0 ? integer_digits - 1 : -(zeros + 1);
  long long exponent = 0;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    std::string_view digits = text.substr(i + 1);
    const bool minus = digits.starts_with('-');
    if (minus || digits.starts_with('+')) digits.remove_prefix(1);
    for (char c : digits) {
      if (c < '0' || c > '9') break;
      exponent = std::min<long long>(exponent * 10 + (c - '0'), 1'000'000'000);
    }
    if (minus) exponent = -exponent;
  }
  return leading + exponent >= 0;
}

}  // namespace

double parse_double(std::string_view text) {
  double v = 0;
  if (parse_double_fast(text, v)) return v;
  auto r = std::from_chars(text.data(), text.data() + text.size(), v);
  if (r.ec == std::errc::result_out_of_range) {
    // from_chars leaves the value alone on overflow and underflow; decide which one it was.
    const bool negative = text.starts_with('-');
    if (magnitude_at_least_one(text)) {
      return negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
    }
    return negative ? -0.0 : 0.0;
  }
  return v;
}

}  // namespace kova::json
