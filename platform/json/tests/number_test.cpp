// Reading number literals as doubles: the short road for common literals must give exactly the
// double the general conversion gives, and the long road must still take the rest.
#include <gtest/gtest.h>

#include <charconv>
#include <cstring>
#include <cmath>
#include <cstdint>
#include <random>
#include <string>

#include "kova/json/number.hpp"

namespace json = kova::json;

namespace {
double general(const std::string& text) { return std::strtod(text.c_str(), nullptr); }

void expect_same_bits(const std::string& text) {
  const double got = json::parse_double(text);
  const double want = general(text);
  EXPECT_EQ(std::signbit(got), std::signbit(want)) << text;
  EXPECT_EQ(got, want) << text;
}
}  // namespace

TEST(Number, ParseDoubleEdges) {
  for (const char* text : {
           "0", "-0", "0.0", "-0.0", "0e0", "-0E+5",         // zeros keep their sign
           "1", "-1", "180.00", "150.8453608247", "1e22",    // the short road
           "1e23", "1e-22", "1e-23", "123456789012345",      // either side of its limits
           "1234567890123456", "0.1234567890123456789",       // too many digits: the long road
           "9007199254740993", "4.9406564584124654e-324",    // rounding only the long road gets right
           "1.7976931348623157e308", "2.2250738585072014e-308",
           "0.000000000000000000000001", "100000000000000000000000",
           "1E+2", "1e-0", "0.5e1", "1.5e0003",
           "165.12371134020617", "9007199254740993e-5",      // past 2^53: the extended road
           "9999999999999999999", "1.8446744073709551615e3", "12345678901234567890",
       }) {
    expect_same_bits(text);
  }
  // Out of range: an infinity of the literal's sign, zero for underflow.
  EXPECT_EQ(json::parse_double("1e400"), HUGE_VAL);
  EXPECT_EQ(json::parse_double("-1e400"), -HUGE_VAL);
  EXPECT_EQ(json::parse_double("1e-400"), 0.0);
  struct Case {
    const char* text;
    double expected;
  } cases[] = {
      {"1.5e400", HUGE_VAL},       {"-123.4e307", -HUGE_VAL},  {"0.0001e313", HUGE_VAL},
      {"99999e-400", 0.0},         {"0.00012e-320", 0.0},      {"-0.5e-400", -0.0},
      {"1000000e-330", 0.0},       {"0.001e-400", 0.0},        {"10e308", HUGE_VAL},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const double got = json::parse_double(c.text);
    EXPECT_EQ(got, c.expected);
    EXPECT_EQ(std::signbit(got), std::signbit(c.expected));
  }
}

// Literals as the writers and the outside answers print them: every one must round exactly.
TEST(Number, ParseDoubleMatchesGeneralConversion) {
  std::mt19937_64 rng(11);
  for (int i = 0; i < 200'000; ++i) {
    // Up to 15, 17 and 19 digits: both sides of 2^53 and of the extended type's reach.
    constexpr std::uint64_t limits[] = {1'000'000'000'000'000ull, 100'000'000'000'000'000ull,
                                        10'000'000'000'000'000'000ull};
    const std::uint64_t digits = rng() % limits[i % 3];
    const int point = static_cast<int>(rng() % 20);
    std::string text = std::to_string(digits);
    if (point > 0 && static_cast<std::size_t>(point) < text.size()) text.insert(text.size() - point, ".");
    if (rng() % 4 == 0) text += "e" + std::to_string(static_cast<int>(rng() % 61) - 30);
    if (rng() % 2 == 0) text.insert(0, "-");
    expect_same_bits(text);
    // The shortest text of a random double reads back as that double.
    double d;
    std::uint64_t bits = rng();
    std::memcpy(&d, &bits, sizeof d);
    if (!std::isfinite(d)) continue;
    EXPECT_EQ(json::parse_double(json::shortest_double(d)), d);
  }
}
