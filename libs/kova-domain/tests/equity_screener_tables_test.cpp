// The screener request's key and name tables: keys by position (object and array forms),
// unknown keys passed over, exact spellings, the general enumeration form and its errors.
#include <gtest/gtest.h>

#include <string>

#include "kova/domain/equity_screener.hpp"
#include "kova/json/parse.hpp"

namespace {

using namespace kova::domain;

// Reads screener requests in their object and array forms and pins which spellings are accepted
// and how the others are refused. The tests start from this one request, which stops before its
// closing brace so that a test can append further keys and then close it. Most readings go through
// read_both_roads, which holds the text reader and the parsed-value reader to the same outcome;
// the spelling test uses the text reader alone.
constexpr std::string_view kRequest =
    R"({"requestId":"r1","universe":"sp500","filters":[{"id":"f1","field":"trailingPe","kind":"range",)"
    R"("exclude":false,"minimum":"5","maximum":null,"values":[]}],"sort":"marketCap","direction":"descending",)"
    R"("page":0,"pageSize":50,"currency":"USD","primaryOnly":true,"hideNoTrades":false)";

// Reads the text directly and again by way of a parsed value, and records a failure when the two
// disagree on success or on the request. Error texts are not compared. The direct result is
// returned; text that is not JSON at all skips the second reading.
std::expected<EquityScreenerRequest, kova::json::Error> read_both_roads(const std::string& text) {
  auto from_text = kova::json::read_text<EquityScreenerRequest>(text);
  auto value = kova::json::parse(text);
  if (value) {
    auto from_value = kova::json::read<EquityScreenerRequest>(*value);
    EXPECT_EQ(from_text.has_value(), from_value.has_value()) << text;
    if (from_text && from_value) {
      EXPECT_EQ(*from_text, *from_value);
    }
  }
  return from_text;
}

TEST(EquityScreenerTables, KeysAreExactAndUnknownKeysArePassedOver) {
  const auto plain = read_both_roads(std::string(kRequest) + "}");
  ASSERT_TRUE(plain.has_value()) << plain.error().text();
  EXPECT_EQ(plain->universe, EquityScreenerUniverse::Sp500);
  EXPECT_EQ(plain->filters.at(0).field, EquityScreenerFilterField::TrailingPe);
  EXPECT_EQ(plain->page_size, 50);
  // An extra key, and "RequestId" with a capital R, read as if absent.
  const auto extra = read_both_roads(std::string(kRequest) + R"(,"extra":{"deep":[1,2]},"RequestId":"other"})");
  ASSERT_TRUE(extra.has_value()) << extra.error().text();
  // Equality shows that "other" did not replace "r1", and that the nested value under "extra" was
  // skipped whole without upsetting the keys around it.
  EXPECT_EQ(*extra, *plain);
}

TEST(EquityScreenerTables, ArrayFormFollowsThePositions) {
  // Values carry no names here, so their order alone gives them meaning: seven for a filter, ten
  // for the request. A field inserted in the middle of either record would shift the values after
  // it.
  const std::string filter = R"(["f1","trailingPe","range",false,"5",null,[]])";
  const std::string text = R"(["r1","sp500",[)" + filter + R"(],"marketCap","descending",0,50,"USD",true,false])";
  const auto from_array = read_both_roads(text);
  ASSERT_TRUE(from_array.has_value()) << from_array.error().text();
  EXPECT_EQ(*from_array, *read_both_roads(std::string(kRequest) + "}"));
}

TEST(EquityScreenerTables, SpellingsAreExact) {
  struct Case {
    std::string replace;  // text replacing the "universe" value
    std::string error;    // empty when it reads
  };
  // The refusal lists the variants in declared order, so adding or moving a universe changes this
  // text as well.
  const std::string universes =
      "one of `allUsEquities`, `sp500`, `nasdaq100`, `dow30`, `russell2000`, `technology`, `healthcare`, `financials`, "
      "`consumer`, `energy`, `industrials`, `utilities`, `communicationServices`, `realEstate`, `basicMaterials`, "
      "`megaCap`, `largeCap`, `midCap`, `smallCap`";
  // An enumeration reads as a plain text or as an object with that text as its single key and null
  // as the value. A value other than null, a second key or no key is refused.
  const Case cases[] = {
      {R"("dow30")", ""},
      {R"({"dow30":null})", ""},
      {R"("SP500")", "unknown variant `SP500`, expected " + universes},
      {R"("sp500 ")", "unknown variant `sp500 `, expected " + universes},
      {R"({"dow30":true})", "invalid type"},
      {R"({"dow30":null,"sp500":null})", "expected value"},
      {R"({})", "expected value"},
      {R"(0)", "expected value"},  // the reader's own words for a value of the wrong kind
  };
  std::string base(kRequest);
  base += "}";
  // The offset stays valid for every case because each one starts from a fresh copy of base. The 7
  // below is the length of "sp500" with its quotes.
  const auto at = base.find(R"("sp500")");
  for (const auto& c : cases) {
    std::string text = base;
    text.replace(at, 7, c.replace);
    const auto read = kova::json::read_text<EquityScreenerRequest>(text);
    if (c.error.empty()) {
      // What follows << is evaluated only when the expectation fails, so error() is not called on
      // a successful read.
      EXPECT_TRUE(read.has_value()) << c.replace << ": " << read.error().text();
    } else {
      ASSERT_FALSE(read.has_value()) << c.replace;
      EXPECT_NE(read.error().message.find(c.error), std::string::npos) << c.replace << ": " << read.error().message;
    }
  }
  // The ratio is spelt with a lower-case e in both enumerations.
  std::string upper = base;
  // The first "trailingPe" is the filter's field, since the request sorts by marketCap; the 10 is
  // the length of that word.
  upper.replace(upper.find("trailingPe"), 10, "trailingPE");
  EXPECT_FALSE(kova::json::read_text<EquityScreenerRequest>(upper).has_value());
  EXPECT_EQ(kova::json::enum_names<EquityScreenerFilterField>().size(), 35u);
  EXPECT_EQ(kova::json::enum_names<EquityScreenerSortField>().size(), 9u);
  EXPECT_EQ(kova::json::enum_names<EquityScreenerSortField>()[6], "trailingPe");
}

}  // namespace
