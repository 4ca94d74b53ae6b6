// Decimal: parsing, canonical text, rounding, arithmetic against an oracle table, round trips.
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <limits>
#include <random>
#include <sstream>
#include <unordered_set>

#include "kova/decimal/checked.hpp"
#include "kova/decimal/decimal.hpp"
#include "kova/decimal/sqrt.hpp"
#include "kova/decimal/format.hpp"

namespace kova {
// GoogleTest finds this overload by argument-dependent lookup, so it has to stay in the namespace
// of Decimal.
void PrintTo(Decimal value, std::ostream* os) { *os << value.to_string() << " (scale " << value.scale() << ")"; }
}  // namespace kova

namespace {

using kova::Decimal;
using kova::DecimalError;
// The operators themselves are under test here.
using namespace kova::bounded_decimal;
using kova::RoundingMode;

// A text that does not parse is recorded as a failure and replaced by Decimal(), so the calling
// test runs on. ASSERT_TRUE would not compile here, because it needs a function returning void.
Decimal dec(std::string_view text) {
  auto parsed = Decimal::parse(text);
  EXPECT_TRUE(parsed.has_value()) << text;
  return parsed.value_or(Decimal());
}

// One row of a parse table. The error is compared only when text is empty, and it defaults to
// Invalid so that just the Empty and Overflow rows have to name theirs.
struct ParseCase {
  std::string_view input;
  std::string_view text;  // canonical text, or empty when the parse fails
  DecimalError error = DecimalError::Invalid;
};

// The largest magnitude is 2^96 - 1, or 79228162514264337593543950335, and the row ending in 336
// is the first integer past it. Zero drops its minus sign but keeps its scale. An underscore is
// accepted after a digit, not at the start of the number.
TEST(DecimalParse, PlainForm) {
  const ParseCase cases[] = {
      {"0", "0"},
      {"-0", "0"},
      {"-0.00", "0.00"},
      {"+1.5", "1.5"},
      {"1.50", "1.50"},
      {"007", "7"},
      {".5", "0.5"},
      {"5.", "5"},
      {"1_000", "1000"},
      {"1_000.000_1", "1000.0001"},
      {"-123456789.987654321", "-123456789.987654321"},
      {"79228162514264337593543950335", "79228162514264337593543950335"},
      {"-79228162514264337593543950335", "-79228162514264337593543950335"},
      {"7.9228162514264337593543950335", "7.9228162514264337593543950335"},
      {"0.0000000000000000000000000001", "0.0000000000000000000000000001"},
      // More than 28 digits after the point: rounded half to even.
      {"0.00000000000000000000000000005", "0.0000000000000000000000000000"},
      {"0.00000000000000000000000000015", "0.0000000000000000000000000002"},
      {"0.000000000000000000000000000050001", "0.0000000000000000000000000001"},
      {"1.00000000000000000000000000000", "1.0000000000000000000000000000"},
      // 29 significant digits that do not fit at scale 28 lose the last one.
      {"9.9999999999999999999999999999", "10.000000000000000000000000000"},
      {"", "", DecimalError::Empty},
      {" 1", ""},
      {"1 ", ""},
      {"e", ""},
      {"1e3", ""},
      {"1.2.3", ""},
      {"-", ""},
      {"+", ""},
      {".", ""},
      {"_1", ""},
      {"-_1", ""},
      {"1,5", ""},
      {"0x10", ""},
      {"--1", ""},
      {"79228162514264337593543950336", "", DecimalError::Overflow},
      {"100000000000000000000000000000000000000000", "", DecimalError::Overflow},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    const auto parsed = Decimal::parse(c.input);
    if (c.text.empty()) {
      ASSERT_FALSE(parsed.has_value());
      EXPECT_EQ(parsed.error(), c.error);
    } else {
      ASSERT_TRUE(parsed.has_value());
      EXPECT_EQ(parsed->to_string(), c.text);
    }
  }
}

// The exponent moves the point within the scale: 1.50e1 goes from scale 2 to scale 1 and prints
// 15.0, while 1.5e3 runs out of scale and gains zeros instead. The e-5 row would need 33 places,
// so its last five digits, 56789, are rounded off and the 4 before them becomes 5. A text with no
// exponent, such as 1.5, is refused here.
TEST(DecimalParse, ScientificForm) {
  const ParseCase cases[] = {
      {"1e3", "1000"},
      {"1E3", "1000"},
      {"1.5e3", "1500"},
      {"1.50e1", "15.0"},
      {"25E-4", "0.0025"},
      {"1.5E-2", "0.015"},
      {"-2.5e+2", "-250"},
      {"0e100", "0"},
      {"1_0e1", "100"},
      {"7.9228162514264337593543950335e28", "79228162514264337593543950335"},
      {"1e-28", "0.0000000000000000000000000001"},
      {"1e-30", "0.0000000000000000000000000000"},
      {"1.2345678901234567890123456789e-5", "0.0000123456789012345678901235"},
      {"1e29", "", DecimalError::Overflow},
      {"1e999999999", "", DecimalError::Overflow},
      {"e5", ""},
      {"1e", ""},
      {"1e+", ""},
      {"1e1.5", ""},
      {"1e_1", ""},
      {"1.5", ""},
      {"", "", DecimalError::Empty},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    const auto parsed = Decimal::parse_scientific(c.input);
    if (c.text.empty()) {
      ASSERT_FALSE(parsed.has_value());
      EXPECT_EQ(parsed.error(), c.error);
    } else {
      ASSERT_TRUE(parsed.has_value());
      EXPECT_EQ(parsed->to_string(), c.text);
    }
  }
}

// The two text forms differ only in zeros after the point: 1000 at scale 3 is "1.000" or plain
// "1", but 10 at scale 0 stays "10" in both. Formatting through fmt has to agree with to_string().
TEST(DecimalText, CanonicalFormKeepsScale) {
  struct Case {
    std::int64_t unscaled;
    unsigned scale;
    std::string_view text;
    std::string_view plain;
  };
  const Case cases[] = {
      {150, 2, "1.50", "1.5"},   {0, 4, "0.0000", "0"},     {-25, 2, "-0.25", "-0.25"},
      {42, 0, "42", "42"},       {10, 0, "10", "10"},       {-1230, 3, "-1.230", "-1.23"},
      {20, 1, "2.0", "2"},       {1, 28, "0.0000000000000000000000000001", "0.0000000000000000000000000001"},
      {-5, 0, "-5", "-5"},       {1000, 3, "1.000", "1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto value = Decimal::from_scaled(c.unscaled, c.scale);
    ASSERT_TRUE(value.has_value());
    EXPECT_EQ(value->to_string(), c.text);
    EXPECT_EQ(value->to_plain_string(), c.plain);
    EXPECT_EQ(fmt::format("{}", *value), c.text);
  }
  EXPECT_EQ(Decimal::max().to_string(), "79228162514264337593543950335");
  EXPECT_EQ(Decimal::min().to_string(), "-79228162514264337593543950335");
  EXPECT_EQ(Decimal::from_parts(Decimal::kMaxMagnitude, 28, true)->to_string(), "-7.9228162514264337593543950335");
  // The magnitude 2^63 has no positive int64_t counterpart, so negating the argument in its own
  // type would overflow.
  EXPECT_EQ(Decimal(std::numeric_limits<std::int64_t>::min()).to_string(), "-9223372036854775808");
  EXPECT_EQ(Decimal(std::numeric_limits<std::uint64_t>::max()).to_string(), "18446744073709551615");
  EXPECT_EQ(Decimal(7U).to_string(), "7");
  EXPECT_EQ(Decimal(-7).to_string(), "-7");
  // Both limits are probed one step past the end: a magnitude of 2^96, then a scale of 29.
  EXPECT_FALSE(Decimal::from_parts(Decimal::kMaxMagnitude + 1, 0, false).has_value());
  EXPECT_FALSE(Decimal::from_scaled(1, 29).has_value());
}

// Equality, ordering and hashing go by value, so 1.5 equals 1.50; identical() is the stricter test
// that also compares the scale.
TEST(DecimalCompare, ByValueNotScale) {
  EXPECT_EQ(dec("1.5"), dec("1.50"));
  EXPECT_FALSE(dec("1.5").identical(dec("1.50")));
  EXPECT_LT(dec("-1"), dec("0"));
  EXPECT_LT(dec("-2"), dec("-1.99"));
  EXPECT_GT(dec("0.0000000000000000000000000001"), dec("0"));
  EXPECT_EQ(dec("0.000"), dec("-0"));
  EXPECT_LT(dec("79228162514264337593543950334"), dec("79228162514264337593543950335"));
  // Same digits at scales 0 and 28: aligning them means multiplying a 96-bit magnitude by 10^28,
  // about 189 bits, which a 128-bit comparison could not hold.
  EXPECT_GT(dec("79228162514264337593543950335"), dec("7.9228162514264337593543950335"));
  EXPECT_LT(dec("-79228162514264337593543950335"), dec("-7.9228162514264337593543950335"));
  const std::hash<Decimal> hash;
  // Values that compare equal must hash equal, or the set below would keep 1.0, 1.00 and 1 as
  // separate entries.
  EXPECT_EQ(hash(dec("2.500")), hash(dec("2.5")));
  std::unordered_set<Decimal> set{dec("1.0"), dec("1.00"), dec("1")};
  EXPECT_EQ(set.size(), 1U);
}

// The double nearest 0.1 is really 0.1000000000000000055..., and that tail must not show. The
// digits of 0.30000000000000004 must all stay, since they tell it apart from the double 0.3. A
// value too small for 28 places becomes "0" with no scale, unlike the parsed text 1e-30, which
// keeps 28 zeros.
TEST(DecimalFloat, DropsBinaryResidue) {
  struct Case {
    double input;
    std::string_view text;
  };
  const Case cases[] = {
      {0.1, "0.1"},       {2.5, "2.5"},          {-0.0, "0"},           {1e15, "1000000000000000"},
      {1.5e-7, "0.00000015"}, {123.456, "123.456"}, {-42.0, "-42"},     {1e-30, "0"},
      {0.30000000000000004, "0.30000000000000004"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto value = Decimal::from_f64(c.input);
    ASSERT_TRUE(value.has_value());
    EXPECT_EQ(value->to_string(), c.text);
  }
  // NaN and the infinities have no decimal value, and 1e30 lies above the maximum of about 7.9e28.
  EXPECT_FALSE(Decimal::from_f64(std::numeric_limits<double>::quiet_NaN()).has_value());
  EXPECT_FALSE(Decimal::from_f64(std::numeric_limits<double>::infinity()).has_value());
  EXPECT_FALSE(Decimal::from_f64(-std::numeric_limits<double>::infinity()).has_value());
  EXPECT_FALSE(Decimal::from_f64(1e30).has_value());
  EXPECT_DOUBLE_EQ(dec("0.1").to_f64(), 0.1);
  // The fraction is cut toward zero before the range check, so 9223372036854775807.9 still fits
  // although it exceeds the int64_t maximum.
  EXPECT_EQ(dec("-123.75").to_i64(), -123);
  EXPECT_EQ(dec("9223372036854775807.9").to_i64(), std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(dec("-9223372036854775808").to_i64(), std::numeric_limits<std::int64_t>::min());
  EXPECT_FALSE(dec("9223372036854775808").to_i64().has_value());
}

TEST(DecimalRound, ModesAndPlaces) {
  struct Case {
    std::string_view input;
    unsigned dp;
    RoundingMode mode;
    std::string_view text;
  };
  const Case cases[] = {
      {"1.0000005", 6, RoundingMode::HalfEven, "1.000000"},
      {"1.0000015", 6, RoundingMode::HalfEven, "1.000002"},
      {"12.345", 2, RoundingMode::HalfEven, "12.34"},
      {"12.355", 2, RoundingMode::HalfEven, "12.36"},
      {"-2.5", 0, RoundingMode::HalfEven, "-2"},
      {"-2.5", 0, RoundingMode::HalfAwayFromZero, "-3"},
      {"2.5", 0, RoundingMode::HalfTowardZero, "2"},
      {"2.51", 0, RoundingMode::HalfTowardZero, "3"},
      {"-2.1", 0, RoundingMode::Floor, "-3"},
      {"-2.1", 0, RoundingMode::Ceiling, "-2"},
      {"2.1", 0, RoundingMode::AwayFromZero, "3"},
      {"-2.9", 0, RoundingMode::TowardZero, "-2"},
      {"-0.004", 2, RoundingMode::HalfEven, "0.00"},
      {"1.5", 4, RoundingMode::HalfEven, "1.5"},  // fewer places: left as it is
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(dec(c.input).round_dp(c.dp, c.mode).to_string(), c.text);
  }
  // Unlike round_dp(), rescale() also pads with zeros to reach the asked scale. It can therefore
  // fail: the maximum at scale 1 would need a magnitude ten times too large.
  EXPECT_EQ(dec("1.5").rescale(3)->to_string(), "1.500");
  EXPECT_EQ(dec("1.2345").rescale(2)->to_string(), "1.23");
  EXPECT_FALSE(dec("79228162514264337593543950335").rescale(1).has_value());
  EXPECT_FALSE(dec("1").rescale(29).has_value());
  // trunc() drops the fraction toward zero, while floor() goes toward negative infinity, so -7.9
  // truncates to -7 but -7.1 floors to -8.
  EXPECT_EQ(dec("-7.9").trunc().to_string(), "-7");
  EXPECT_EQ(dec("-7.1").floor().to_string(), "-8");
  EXPECT_EQ(dec("7.1").ceil().to_string(), "8");
  EXPECT_TRUE(dec("3.000").is_integer());
  EXPECT_FALSE(dec("3.001").is_integer());
}

// These rows also pin the result's scale. Sums and differences take the larger scale, so 0.10 +
// 0.2 is 0.30; products add the scales, so 1.5 * 2.00 is 3.000. A quotient takes as many places as
// it needs, up to 28: 1 / 8 is 0.125.
TEST(DecimalArithmetic, EdgeCases) {
  EXPECT_EQ((dec("1") / dec("3")).to_string(), "0.3333333333333333333333333333");
  EXPECT_EQ((dec("2") / dec("3")).to_string(), "0.6666666666666666666666666667");
  EXPECT_EQ((dec("1.00") / dec("1")).to_string(), "1.00");
  EXPECT_EQ((dec("10") / dec("0.25")).to_string(), "40");
  EXPECT_EQ((dec("1") / dec("8")).to_string(), "0.125");
  EXPECT_EQ((dec("0.10") + dec("0.2")).to_string(), "0.30");
  EXPECT_EQ((dec("1.5") * dec("2.00")).to_string(), "3.000");
  EXPECT_EQ((dec("5") - dec("5.00")).to_string(), "0.00");
  EXPECT_EQ(dec("1").checked_div(dec("0.00")).error(), DecimalError::DivisionByZero);
  EXPECT_EQ(Decimal::max().checked_add(Decimal(1)).error(), DecimalError::Overflow);
  EXPECT_EQ(Decimal::min().checked_sub(Decimal(1)).error(), DecimalError::Overflow);
  EXPECT_EQ(Decimal::max().checked_mul(dec("1.1")).error(), DecimalError::Overflow);
  // Adding a tiny fraction to a huge value rounds it away rather than failing.
  EXPECT_EQ((Decimal::max() + dec("0.4")).to_string(), "79228162514264337593543950335");
  // The exact result ends in 334.5 and has no room for the fraction; the tie goes to the even 334.
  EXPECT_EQ((Decimal::max() - dec("0.5")).to_string(), "79228162514264337593543950334");
  EXPECT_EQ(kova::to_string(DecimalError::Overflow), "decimal out of range");
}

// An empty field between two tabs is kept, but getline yields nothing after a trailing tab:
// "a\t\tb" gives three fields and "a\t" gives one.
std::vector<std::string> split_tabs(const std::string& line) {
  std::vector<std::string> out;
  std::stringstream in(line);
  std::string field;
  while (std::getline(in, field, '\t')) out.push_back(field);
  return out;
}

// A name that matches none of the comparisons means Ceiling, so a new mode needs its own line here
// before a table can use it.
RoundingMode mode_named(std::string_view name) {
  if (name == "half_even") return RoundingMode::HalfEven;
  if (name == "half_away") return RoundingMode::HalfAwayFromZero;
  if (name == "half_toward") return RoundingMode::HalfTowardZero;
  if (name == "toward_zero") return RoundingMode::TowardZero;
  if (name == "away_from_zero") return RoundingMode::AwayFromZero;
  if (name == "floor") return RoundingMode::Floor;
  return RoundingMode::Ceiling;
}

// Thousands of operations whose results Python's decimal module worked out (make_tables.py).
TEST(DecimalArithmetic, MatchesOracleTable) {
  std::ifstream in(KOVA_TEST_DIR "/data/arithmetic.tsv");
  ASSERT_TRUE(in.good());
  std::string line;
  int checked = 0;
  while (std::getline(in, line)) {
    // The columns are the operation, the first operand, the second operand or number of places,
    // and the expected text.
    const auto f = split_tabs(line);
    ASSERT_EQ(f.size(), 4U) << line;
    SCOPED_TRACE(line);
    std::string got;
    if (f[0] == "parse" || f[0] == "sci") {
      const auto parsed = f[0] == "parse" ? Decimal::parse(f[1]) : Decimal::parse_scientific(f[1]);
      if (parsed) {
        got = parsed->to_string();
      } else {
        // Empty and Invalid both read as "invalid" here; the table tells apart only overflow and
        // the rest.
        got = parsed.error() == DecimalError::Overflow ? "overflow" : "invalid";
      }
      EXPECT_EQ(got, f[3]);
      ++checked;
      continue;
    }
    const Decimal a = dec(f[1]);
    if (f[0].starts_with("round_")) {
      // Dropping the six characters of "round_" leaves the mode: "round_half_even" becomes
      // "half_even".
      got = a.round_dp(static_cast<unsigned>(std::stoi(f[2])), mode_named(std::string_view(f[0]).substr(6)))
                .to_string();
    } else {
      const Decimal b = dec(f[2]);
      std::expected<Decimal, DecimalError> r;
      if (f[0] == "add") r = a.checked_add(b);
      if (f[0] == "sub") r = a.checked_sub(b);
      if (f[0] == "mul") r = a.checked_mul(b);
      if (f[0] == "div") r = a.checked_div(b);
      // Every arithmetic failure is written as "overflow", division by zero included.
      got = r ? r->to_string() : "overflow";
      // An expected "overflow" is not a number, so passing it to dec() would add a misleading
      // parse failure; the text comparison below reports that mismatch by itself.
      if (r && f[3] != "overflow") {
        EXPECT_TRUE(r->identical(dec(f[3])));
      }
    }
    EXPECT_EQ(got, f[3]);
    ++checked;
  }
  // Without a minimum count, an empty or cut-off table would pass with little or nothing compared.
  EXPECT_GT(checked, 5000);
}

// parse(to_string(x)) is x, scale included, over a seeded generated set.
TEST(DecimalRoundTrip, TextAndFloat) {
  std::mt19937_64 rng(20261217);
  for (int i = 0; i < 20000; ++i) {
    // Drawing the bit length first, 0 to 96, gives short magnitudes as often as long ones; uniform
    // 96-bit numbers would nearly all have 28 or 29 digits.
    const unsigned bits = static_cast<unsigned>(rng() % 97);
    kova::UInt128 m = (static_cast<kova::UInt128>(rng()) << 64) | rng();
    // Keeps the top bits, so 4 bits means a shift by 124 and a value of 0 to 15. Zero bits is
    // handled apart because shifting a 128-bit value by 128 is undefined.
    m = bits == 0 ? 0 : (m >> (128 - bits));
    const auto value = Decimal::from_parts(m, static_cast<unsigned>(rng() % 29), (rng() & 1) != 0);
    ASSERT_TRUE(value.has_value());
    const std::string text = value->to_string();
    const auto back = Decimal::parse(text);
    ASSERT_TRUE(back.has_value()) << text;
    // The == operator would let a lost trailing zero through; identical() does not.
    EXPECT_TRUE(back->identical(*value)) << text;
  }
  // Drawing the exponent spreads the values evenly over the decades. A double needs at most 17
  // significant digits, so even near 1e-10 they end by the 27th place and fit in scale 28.
  std::uniform_real_distribution<double> exponent(-10.0, 15.0);
  for (int i = 0; i < 20000; ++i) {
    const double x = std::pow(10.0, exponent(rng)) * ((rng() & 1) ? -1 : 1);
    const auto value = Decimal::from_f64(x);
    ASSERT_TRUE(value.has_value()) << x;
    // Compared exactly, since EXPECT_DOUBLE_EQ would accept a neighbouring double.
    EXPECT_EQ(value->to_f64(), x);
  }
}

// Random texts over the characters a decimal is made of: no fault, and whatever reads prints
// a text that reads back identical.
TEST(DecimalRoundTrip, RandomTextsNeverBreakTheParser) {
  std::mt19937_64 rng(99);
  // Repeated characters are drawn more often: zero fills 7 of the 25 slots and the point 2.
  constexpr std::string_view kAlphabet = "0123456789000000.._-+eE x";
  std::string text;
  for (int i = 0; i < 50000; ++i) {
    text.clear();
    // Lengths run from 0 to 39, which covers the empty text and digit runs too long for 96 bits.
    const auto size = rng() % 40;
    for (std::size_t j = 0; j < size; ++j) text.push_back(kAlphabet[rng() % kAlphabet.size()]);
    for (bool scientific : {false, true}) {
      const auto parsed = scientific ? Decimal::parse_scientific(text) : Decimal::parse(text);
      if (!parsed) continue;
      // Printed text carries no exponent, so the plain parser reads back the results of both.
      const auto back = Decimal::parse(parsed->to_string());
      ASSERT_TRUE(back.has_value()) << text;
      EXPECT_TRUE(back->identical(*parsed)) << text;
    }
  }
}

}  // namespace

// Square roots to the decimal's precision, against Python's decimal module at 28 digits.
TEST(DecimalSquareRoot, MatchesTwentyEightDigits) {
  struct Case {
    const char* value;
    const char* root;
  };
  // Exact roots come without padding, so 4.00 gives 2. The root of 2^96 - 1 is below 2^48 by about
  // 1.8e-15, which 28 digits cannot show, hence the whole number 281474976710656.
  for (const Case& c : {Case{"2", "1.414213562373095048801688724"}, Case{"10", "3.162277660168379331998893544"},
                        Case{"0.000001", "0.001"}, Case{"79228162514264337593543950335", "281474976710656"},
                        Case{"1234.5678", "35.13641700572214008000953986"}, Case{"4.00", "2"}, Case{"0", "0"},
                        Case{"0.0000000000000000000000000001", "0.00000000000001"}}) {
    SCOPED_TRACE(c.value);
    auto root = decimal_sqrt(*Decimal::parse(c.value));
    ASSERT_TRUE(root);
    EXPECT_EQ(root->to_string(), c.root);
  }
  EXPECT_FALSE(decimal_sqrt(*Decimal::parse("-0.5")));
}

// Checked arithmetic carries the first failure to the end instead of stopping the program.
TEST(CheckedDecimal, CarriesTheFirstFailure) {
  using kova::CheckedDecimal;
  const Decimal top = Decimal::max();
  // Dereferences the parse result unchecked, so pass it only literals that parse.
  const auto d = [](const char* text) { return *Decimal::parse(text); };
  EXPECT_EQ(*(CheckedDecimal(d("1.5")) * d("2") - d("0.5") + d("1")), d("3.5"));
  EXPECT_EQ(*(CheckedDecimal(d("1")) / d("8")), d("0.125"));
  EXPECT_EQ(*(-CheckedDecimal(d("2"))).abs().round_dp(0), d("2"));

  const CheckedDecimal past = CheckedDecimal(top) + d("1");
  EXPECT_FALSE(past);
  EXPECT_EQ(past.error(), DecimalError::Overflow);
  // Once failed, later steps keep the failure, even those that would bring the figure back.
  EXPECT_FALSE(past - top);
  // Zero times any valid figure would be zero, so an empty result shows that the failure was kept
  // and the product not worked out.
  EXPECT_FALSE(past * Decimal::zero());
  EXPECT_EQ((CheckedDecimal(d("1")) / Decimal::zero()).error(), DecimalError::DivisionByZero);
  // Both operands have failed here, and the error of the left one, which came first in the chain,
  // is kept.
  EXPECT_EQ((CheckedDecimal(d("1")) / Decimal::zero() + past).error(), DecimalError::DivisionByZero);
  EXPECT_EQ((CheckedDecimal(top) * top).optional(), std::nullopt);
  EXPECT_EQ((CheckedDecimal(top) * top).value_or(d("7")), d("7"));

  CheckedDecimal sum = Decimal::zero();
  sum += top;
  EXPECT_TRUE(sum);
  // Subtracting the minimum adds the maximum a second time, so the in-place operators must record
  // the overflow too.
  sum -= Decimal::min();
  EXPECT_FALSE(sum);
}
