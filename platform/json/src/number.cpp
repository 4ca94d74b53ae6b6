// Shortest round-trip formatting built on std::to_chars, and exact integer parsing.
#include "kova/json/number.hpp"

#include <charconv>
#include <cstdint>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <optional>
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

// Powers of ten that a double holds exactly (and so does the x87 extended type).
constexpr double kExactTens[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,  1e8,  1e9,  1e10, 1e11,
                                 1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

// Scales up to 19 digits by an exactly held power of ten. Up to 2^53 both factors are exact
// doubles, so one correctly rounded operation is the nearest double. Above that, the 64-bit
// extended type still holds the digits exactly; its one rounding cannot pass a point halfway
// between two doubles, only land on one, which sends the literal the long way.
std::optional<double> scaled_digits(std::uint64_t digits, int exponent) {
  if (digits <= (std::uint64_t{1} << 53)) {
    const double v = static_cast<double>(digits);
    return exponent < 0 ? v / kExactTens[-exponent] : v * kExactTens[exponent];
  }
#if defined(__x86_64__) && __LDBL_MANT_DIG__ == 64
  const long double x = static_cast<long double>(digits);
  const long double tens = static_cast<long double>(kExactTens[exponent < 0 ? -exponent : exponent]);
  const long double r = exponent < 0 ? x / tens : x * tens;
  std::uint64_t significand;
  std::memcpy(&significand, &r, sizeof significand);
  if ((significand & 0x7FF) == 0x400) return std::nullopt;
  return static_cast<double>(r);
#else
  return std::nullopt;
#endif
}

// True when all eight bytes are ASCII digits (each byte's high nibble is 3 before and after
// adding 6).
bool all_digits(std::uint64_t w) {
  constexpr std::uint64_t high_nibbles = 0xF0F0F0F0F0F0F0F0ull, threes = 0x3030303030303030ull,
                          sixes = 0x0606060606060606ull;
  return (((w & high_nibbles) ^ threes) | (((w + sixes) & high_nibbles) ^ threes)) == 0;
}

// The value of eight ASCII digits read little-endian: pairs, then fours, then all eight are
// combined by multiplications that place the higher digits' weight.
std::uint32_t eight_digits_value(std::uint64_t w) {
  w = (w & 0x0F0F0F0F0F0F0F0Full) * 2561 >> 8;
  w = (w & 0x00FF00FF00FF00FFull) * 6553601 >> 16;
  return static_cast<std::uint32_t>((w & 0x0000FFFF0000FFFFull) * 42949672960001ull >> 32);
}

// The common literal (at most 19 significant digits, an exponent within 22) without the
// general conversion. Nullopt sends the literal the long way.
std::optional<double> short_literal_double(std::string_view text) {
  const char* p = text.data();
  const char* const end = p + text.size();
  const bool negative = p != end && *p == '-';
  if (negative) ++p;
  std::uint64_t digits = 0;
  int significant = 0;  // digits counted from the first nonzero one
  int exponent = 0;
  const auto take_digits = [&](bool fraction) {
    // Past the leading zeros every digit counts: eight at a time while they last.
    while (digits != 0 && end - p >= 8) {
      std::uint64_t w;
      std::memcpy(&w, p, 8);
      if (!all_digits(w)) break;
      if ((significant += 8) > 19) return false;
      digits = digits * 100'000'000 + eight_digits_value(w);
      p += 8;
      if (fraction) exponent -= 8;
    }
    for (; p != end && static_cast<unsigned>(*p - '0') < 10u; ++p) {
      if (digits != 0 || *p != '0') {
        if (++significant > 19) return false;
        digits = digits * 10 + static_cast<unsigned>(*p - '0');
      }
      if (fraction) --exponent;
    }
    return true;
  };
  if (!take_digits(false)) return std::nullopt;
  if (p != end && *p == '.') {
    ++p;
    if (!take_digits(true)) return std::nullopt;
  }
  if (p != end) {
    if (*p != 'e' && *p != 'E') return std::nullopt;
    ++p;
    bool negative_exponent = false;
    if (p != end && (*p == '+' || *p == '-')) negative_exponent = *p++ == '-';
    if (p == end) return std::nullopt;
    int written = 0;
    for (; p != end; ++p) {
      if (static_cast<unsigned>(*p - '0') >= 10u || written > 1000) return std::nullopt;
      written = written * 10 + (*p - '0');
    }
    exponent += negative_exponent ? -written : written;
  }
  if (exponent < -22 || exponent > 22) return std::nullopt;
  auto v = scaled_digits(digits, exponent);
  if (!v) return std::nullopt;
  return negative ? -*v : *v;
}

}  // namespace

double parse_double(std::string_view text) {
  if (auto fast = short_literal_double(text)) return *fast;
  double v = 0;
  auto r = std::from_chars(text.data(), text.data() + text.size(), v);
  if (r.ec == std::errc::result_out_of_range) {
    // from_chars leaves the value alone on overflow and underflow; decide which one it was.
    const std::string s(text);
    return std::strtod(s.c_str(), nullptr);
  }
  return v;
}

}  // namespace kova::json
