// Decimal, currency and identifier rules with their exact error texts.
#include <gtest/gtest.h>

#include <limits>
#include <string>

#include "kova/domain/values.hpp"

namespace {

using namespace kova::domain;
using kova::Decimal;

TEST(DomainDecimal, TextRule) {
  struct Case {
    std::string_view input;
    std::string_view text;  // empty: refused
  };
  const Case cases[] = {
      {"1.50", "1.50"},     {"1_000", "1000"},       {"1e3", "1000"},    {"1.5E-2", "0.015"},
      {"-2.5e1", "-25"},  {"+0.10", "0.10"},        {"25E-4", "0.0025"}, {"", ""},
      {" 1", ""},           {"1 ", ""},               {"e", ""},          {"1.2.3", ""},
      {"1e", ""},           {"abc", ""},              {"1.5x", ""},       {"79228162514264337593543950336", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    const auto value = parse_decimal(c.input);
    if (c.text.empty()) {
      ASSERT_FALSE(value.has_value());
      EXPECT_EQ(fmt_domain_error(value.error()), "invalid decimal value");
    } else {
      ASSERT_TRUE(value.has_value());
      EXPECT_EQ(fmt_decimal(*value), c.text);
    }
  }
  EXPECT_EQ(parse_decimal("1e3")->scale(), 0U);
}

TEST(DomainDecimal, FloatsPlainTextAndThresholds) {
  EXPECT_FALSE(decimal_from_f64(std::numeric_limits<double>::quiet_NaN()));
  EXPECT_FALSE(decimal_from_f64(std::numeric_limits<double>::infinity()));
  EXPECT_FALSE(decimal_from_f64(-std::numeric_limits<double>::infinity()));
  EXPECT_EQ(decimal_to_plain_string(*decimal_from_f64(0.1)), "0.1");
  EXPECT_EQ(decimal_to_plain_string(*decimal_from_f64(2.5)), "2.5");
  EXPECT_EQ(decimal_to_plain_string(*decimal_from_f64(-0.0)), "0");

  EXPECT_EQ(decimal_to_plain_string(*parse_decimal("0.000")), "0");
  EXPECT_EQ(decimal_to_plain_string(*parse_decimal("10")), "10");
  EXPECT_EQ(decimal_to_plain_string(*parse_decimal("-1.230")), "-1.23");
  EXPECT_EQ(decimal_to_plain_string(*parse_decimal("1.5e3")), "1500");
  EXPECT_EQ(decimal_to_plain_string(*parse_decimal("-0.00")), "0");
  EXPECT_EQ(fmt_decimal(*Decimal::from_scaled(150, 2)), "1.50");

  const Decimal a = *parse_decimal("1.50");
  const Decimal b = *parse_decimal("1.5");
  EXPECT_TRUE(threshold_reached(true, a, b));
  EXPECT_TRUE(threshold_reached(false, a, b));
  EXPECT_TRUE(threshold_reached(true, *parse_decimal("1.4"), b));
  EXPECT_FALSE(threshold_reached(false, *parse_decimal("1.4"), b));
  EXPECT_FALSE(threshold_reached(true, *parse_decimal("1.6"), b));
}

TEST(DomainCurrency, Rule) {
  struct Case {
    std::string_view input;
    std::string_view code;  // empty: refused
  };
  const Case cases[] = {
      {"usd", "USD"}, {"uSd\t", "USD"}, {"USD", "USD"}, {" usd ", "USD"}, {"\xE3\x80\x80" "eur\xC2\xA0", "EUR"},
      {"", ""},       {"   ", ""},      {"US", ""},     {"USDX", ""},     {"U5D", ""},
      {"US$", ""},    {"U\xC3\x89" "D", ""}, {"\xC3\xA9" "ur", ""},  {"U D", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    const auto code = parse_currency_code(c.input);
    if (c.code.empty()) {
      ASSERT_FALSE(code.has_value());
      EXPECT_EQ(fmt_domain_error(code.error()), "invalid ISO currency code");
    } else {
      ASSERT_TRUE(code.has_value());
      EXPECT_EQ(*code, c.code);
    }
  }
}

TEST(DomainInstrumentId, Rule) {
  const std::string longest(160, 'A');
  struct Case {
    std::string input;
    std::string id;  // empty: refused
  };
  const Case cases[] = {
      {longest, longest},
      {" " + longest + "\t", longest},
      {longest + "B", ""},
      {"AAPL.US", "AAPL.US"},
      {"BRK/B", "BRK/B"},
      {"FX:EUR_USD", "FX:EUR_USD"},
      {"es-fut", "es-fut"},
      {"  msft  ", "msft"},
      {"AAPL US", ""},
      {"AAPL#1", ""},
      {"", ""},
      {"   ", ""},
      {"\xC3\xA9", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    const auto id = parse_instrument_id(c.input);
    if (c.id.empty()) {
      ASSERT_FALSE(id.has_value());
      EXPECT_EQ(fmt_domain_error(id.error()), "invalid canonical instrument identifier");
    } else {
      ASSERT_TRUE(id.has_value());
      EXPECT_EQ(*id, c.id);
    }
  }
}

TEST(DomainError, DisplayTexts) {
  EXPECT_EQ(fmt_domain_error(DomainError::InvalidDecimal), "invalid decimal value");
  EXPECT_EQ(fmt_domain_error(DomainError::InvalidCurrency), "invalid ISO currency code");
  EXPECT_EQ(fmt_domain_error(DomainError::InvalidInstrumentId), "invalid canonical instrument identifier");
  EXPECT_EQ(fmt_domain_error(DomainError::CurrencyMismatch), "prices use different currencies");
  EXPECT_EQ(fmt_domain_error(DomainError::InvalidContractMultiplier), "contract multiplier must be positive");
}

}  // namespace

namespace {

using namespace kova::domain;
using kova::Decimal;

Price priced(const char* value, const char* currency, kova::domain::PriceKind kind) {
  return Price{Decimal::parse(value).value(), currency, kind};
}

TEST(DomainValuation, PositionsAtTheirMark) {
  using kova::domain::PriceKind;
  const auto dec = [](const char* t) { return Decimal::parse(t).value(); };
  // A short option position gaining: the percentage carries the result's sign over |cost basis|.
  auto short_call = value_position(priced("2.50", "USD", PriceKind::Execution), priced("2.00", "USD", PriceKind::Mark),
                                   dec("-3"), dec("100"));
  ASSERT_TRUE(short_call);
  EXPECT_EQ(short_call->cost_basis, dec("-750"));
  EXPECT_EQ(short_call->market_value, dec("-600"));
  EXPECT_EQ(short_call->unrealized, dec("150"));
  EXPECT_EQ(short_call->unrealized_percent, dec("20"));
  auto flat = value_position(priced("10", "USD", PriceKind::Execution), priced("10", "USD", PriceKind::Mark), dec("5"),
                             dec("1"));
  EXPECT_EQ(flat->unrealized_percent, dec("0"));
  auto free = value_position(priced("0", "USD", PriceKind::Execution), priced("3", "USD", PriceKind::Mark), dec("5"),
                             dec("1"));
  EXPECT_FALSE(free->unrealized_percent);
  EXPECT_EQ(value_position(priced("1", "USD", PriceKind::Execution), priced("1", "EUR", PriceKind::Mark), dec("1"),
                           dec("1")).error(),
            ValuationRefusal::CurrencyMismatch);
  EXPECT_EQ(value_position(priced("1", "USD", PriceKind::Execution), priced("1", "USD", PriceKind::Mark), dec("1"),
                           dec("0")).error(),
            ValuationRefusal::InvalidMultiplier);
}

TEST(DomainValuation, FiguresAtTheEdgesOfTheDecimalRange) {
  using kova::domain::PriceKind;
  const auto sci = [](const char* t) { return parse_decimal(t).value(); };
  const char* top = "79228162514264337593543950335";  // about 7.9e28
  const char* bottom = "-79228162514264337593543950335";
  struct Case {
    const char* entry;
    const char* mark;
    const char* quantity;
    const char* multiplier;
    bool valued;
    bool percent;
  };
  const Case cases[] = {
      {top, top, "1", "1", true, true},                                // at the top of the range
      {top, "1", "-1", "1", true, true},                               // a result of nearly 7.9e28
      {"1", top, "-1", "1", true, false},                              // a share past the range
      {"0.0000000000000000000000000001", "1", "1", "1", true, false},  // the smallest cost
      {"1", "1", "0.0000000000000000000000000001", "1", true, true},   // the smallest quantity
      {"1e20", "1e20", "1e20", "1", false, false},                     // a product past the range
      {"1", top, "2", "1", false, false},                              // twice the top
      {"1", "1", top, "100", false, false},                            // the multiplier takes it past
      {bottom, top, "1", "1", false, false},                           // a difference past the range
  };
  for (const auto& c : cases) {
    auto valued = value_position(Price{sci(c.entry), "USD", PriceKind::Execution}, Price{sci(c.mark), "USD", PriceKind::Mark},
                                 sci(c.quantity), sci(c.multiplier));
    if (c.valued) {
      ASSERT_TRUE(valued) << c.entry << " " << c.mark << " " << c.quantity;
      EXPECT_EQ(valued->unrealized_percent.has_value(), c.percent) << c.entry << " " << c.mark << " " << c.quantity;
    } else {
      ASSERT_FALSE(valued) << c.entry << " " << c.mark << " " << c.quantity;
      EXPECT_EQ(valued.error(), ValuationRefusal::OutOfRange);
    }
  }
}

}  // namespace
