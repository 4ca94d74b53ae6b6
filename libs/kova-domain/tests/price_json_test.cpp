// The JSON form of prices and bars.
#include "kova/domain/price_json.hpp"

#include <gtest/gtest.h>

#include "kova/json/parse.hpp"

namespace kova::domain {
namespace {

// The sample mixes both price forms: open, low and close are objects, while high is an array in
// the order value, currency, kind. The lower-case "usd" in open must read as "USD", and close is
// in EUR, so a bar whose prices differ in currency still reads.
constexpr const char* kBar =
    R"({"observedAt":"2026-03-05T14:30:00Z","open":{"value":"1.5","currency":"usd","kind":"last"},)"
    R"("high":["2","USD","last"],"low":{"value":"1","currency":"USD","kind":"bid"},)"
    R"("close":{"value":"1.75","currency":"EUR","kind":"last"},"volume":"1000"})";

TEST(PriceJson, ReadsBothFormsAndWritesBack) {
  auto bar = kova::json::read_text<PriceBar>(kBar);
  ASSERT_TRUE(bar.has_value()) << bar.error().text();
  EXPECT_EQ(bar->open.currency, "USD");
  EXPECT_EQ(bar->high.value.to_string(), "2");
  EXPECT_EQ(bar->close.currency, "EUR");
  EXPECT_EQ(bar->low.kind, PriceKind::Bid);
  // Records are compared here, not text, because the written form can't repeat kBar: open's
  // currency has already become "USD".
  auto again = kova::json::read_text<PriceBar>(kova::json::to_json(*bar));
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, *bar);
}

TEST(PriceJson, RefusesWhatThePartRefuses) {
  struct Case {
    std::string text;
    std::string error;
  };
  // A price has no defaults to fall back on, so a two-element array fails. The last text lacks
  // both value and kind, and the error names value.
  const Case cases[] = {
      {R"({"value":"1","currency":"USD","kind":"close"})", "unknown variant `close`"},
      {R"({"value":1,"currency":"USD","kind":"last"})", "invalid type"},
      {R"({"value":"x","currency":"USD","kind":"last"})", "invalid decimal value"},
      {R"({"value":"1","currency":"US","kind":"last"})", "invalid ISO currency code"},
      {R"(["1","USD"])", "invalid length 2"},
      {R"({"currency":"USD"})", "missing field `value`"},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.text);
    auto read = kova::json::read_text<Price>(test.text);
    ASSERT_FALSE(read.has_value());
    EXPECT_NE(read.error().message.find(test.error), std::string::npos) << read.error().message;
  }
}

}  // namespace
}  // namespace kova::domain
