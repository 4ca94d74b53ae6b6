// Reading Yahoo's chart, search and screener answers: what reads, with what, and what fails
// the whole answer.
#include <gtest/gtest.h>

#include "kova/provider/yfinance/wire.hpp"
#include "yahoo_fake.hpp"

namespace kova::provider::yfinance::wire {
namespace {

std::string repeat(std::string_view text, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += text;
  return out;
}

struct Case {
  std::string name;
  std::string body;
  bool reads;
};

template <class Read>
void check(const std::vector<Case>& cases, Read read) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = read(c.body);
    EXPECT_EQ(got.has_value(), c.reads) << (got ? std::string("read") : got.error().text());
  }
}

TEST(YahooWire, ChartAnswers) {
  check(
      {
          {"result null", R"({"chart":{"result":null}})", false},
          {"no result", R"({"chart":{"error":null}})", true},
          {"no chart", R"({})", false},
          {"timestamp with null", R"({"chart":{"result":[{"timestamp":[1,null],"indicators":{}}]}})", false},
          {"timestamp with fraction", R"({"chart":{"result":[{"timestamp":[1.5],"indicators":{}}]}})", false},
          {"timestamp with exponent", R"({"chart":{"result":[{"timestamp":[1e3],"indicators":{}}]}})", false},
          {"no indicators", R"({"chart":{"result":[{"timestamp":[1]}]}})", false},
          {"meta null", R"({"chart":{"result":[{"indicators":{"quote":[{}]},"meta":null}]}})", true},
          {"price as text", R"({"chart":{"result":[{"indicators":{"quote":[{"close":["1.5"]}]}}]}})", false},
          {"repeated meta key",
           R"({"chart":{"result":[{"indicators":{},"meta":{"regularMarketPrice":null,"regularMarketPrice":1}}]}})",
           false},
          {"lower-case key skipped", R"({"chart":{"result":[{"indicators":{},"meta":{"regularmarketprice":"x"}}]}})",
           true},
          {"array forms", R"({"chart":[[[[1],[[[[1],[2],[0.5],[1.5],[9]]]]]]]})", true},
          {"meta array too short", R"({"chart":{"result":[{"indicators":{},"meta":[1,2,3,4]}]}})", false},
          {"truncated", R"({"chart":{"result":[)", false},
          {"second value", R"({"chart":{}} {})", false},
          {"empty body", "", false},
          {"not JSON", "<html>rate limited</html>", false},
      },
      read_chart);

  auto full = read_chart(
      R"({"chart":{"result":[{"timestamp":[1],"indicators":{"quote":[{"close":[1.23456789012345678],)"
      R"("volume":[12345678901234567890]}]},"meta":{"regularMarketPrice":-0,"currentTradingPeriod":)"
      R"({"pre":{"end":5},"regular":{"end":7}},"currency":"GBp"}}]}})");
  ASSERT_TRUE(full.has_value()) << full.error().text();
  const auto& result = full->chart.result.at(0);
  EXPECT_EQ(result.indicators.quote.at(0).close.at(0)->text, "1.23456789012345678");
  EXPECT_EQ(result.indicators.quote.at(0).volume.at(0)->text, "12345678901234567890");
  EXPECT_EQ(result.meta->regular_market_price->text, "0");
  EXPECT_EQ(result.meta->current_trading_period->regular->end, 7);
  EXPECT_EQ(result.meta->currency, "GBp");
}

TEST(YahooWire, SearchAnswers) {
  check(
      {
          {"no quotes", R"({"news":[]})", true},
          {"quotes null", R"({"quotes":null})", false},
          {"row without quoteType", R"({"quotes":[{"symbol":"A","quoteType":"EQUITY"},{"symbol":"B"}]})", false},
          {"quoteType null", R"({"quotes":[{"symbol":"A","quoteType":null}]})", false},
          {"symbol as number", R"({"quotes":[{"symbol":1,"quoteType":"EQUITY"}]})", false},
          {"repeated symbol", R"({"quotes":[{"symbol":"A","symbol":"B","quoteType":"EQUITY"}]})", false},
          {"row array of seven", R"({"quotes":[["A","EQUITY",null,null,null,null,null]]})", true},
          {"row array of six", R"({"quotes":[["A","EQUITY",null,null,null,null]]})", false},
      },
      read_search);
  auto camel = read_search(R"({"quotes":[{"symbol":"A","quoteType":"EQUITY","longName":"x","shortName":"y"}]})");
  ASSERT_TRUE(camel.has_value());
  EXPECT_FALSE(camel->quotes.at(0).longname.has_value());  // the screener's spelling is unknown here
  EXPECT_FALSE(camel->quotes.at(0).shortname.has_value());
}

TEST(YahooWire, ScreenerAnswers) {
  check(
      {
          {"finance without result", R"({"finance":{}})", true},
          {"result null", R"({"finance":{"result":null}})", false},
          {"finance null", R"({"finance":null})", false},
          {"no finance", R"({})", false},
          {"quotes null", R"({"finance":{"result":[{"quotes":null}]}})", false},
          {"price as text", R"({"finance":{"result":[{"quotes":[{"regularMarketPrice":"1"}]}]}})", false},
          {"name as number", R"({"finance":{"result":[{"quotes":[{"shortName":1}]}]}})", false},
          {"repeated price", R"({"finance":{"result":[{"quotes":[{"regularMarketPrice":null,"regularMarketPrice":1}]}]}})",
           false},
          {"empty result array", R"({"finance":[]})", true},
          {"response as empty array", R"([])", false},
      },
      read_screener);
  auto row = read_screener(
      R"({"finance":{"result":[{"quotes":[{"symbol":"X","shortname":"lower","marketCap":1234567890123456789012,)"
      R"("regularMarketChangePercent":1.1234567890123456}]}]}})");
  ASSERT_TRUE(row.has_value());
  const auto& quote = row->finance.result.at(0).quotes.at(0);
  EXPECT_EQ(quote.symbol, "X");
  EXPECT_FALSE(quote.short_name.has_value());
  EXPECT_EQ(quote.market_cap->text, "1234567890123456789012");
  EXPECT_EQ(quote.regular_market_change_percent->text, "1.1234567890123456");

  check(
      {
          {"total 0", R"({"finance":{"result":[{"total":0,"quotes":[]}]}})", true},
          {"negative total", R"({"finance":{"result":[{"total":-1}]}})", false},
          {"forwardPE skipped", R"({"finance":{"result":[{"quotes":[{"forwardPE":"x"}]}]}})", true},
          {"sector null then text", R"({"finance":{"result":[{"quotes":[{"sector":null,"sector":"Tech"}]}]}})", false},
          {"row of 28 values", R"({"finance":{"result":[{"quotes":[[null)" + repeat(",null", 27) + "]]}]}}", false},
      },
      read_equity_screener);
  auto arrays = read_equity_screener(R"({"finance":{"result":[[7,[[null)" + repeat(",null", 28) + "]]]]}}");
  ASSERT_TRUE(arrays.has_value()) << arrays.error().text();
  EXPECT_EQ(arrays->finance.result.at(0).total, 7u);
  auto forward = read_equity_screener(R"({"finance":{"result":[{"quotes":[{"forwardPE":1,"forwardPe":2}]}]}})");
  ASSERT_TRUE(forward.has_value());
  EXPECT_EQ(forward->finance.result.at(0).quotes.at(0).forward_pe->text, "2");
}

TEST(YahooWire, OptionChainRowsAndTheirTexts) {
  auto chain = read_option_chain(
      R"({"optionChain":{"result":[{"expirationDates":[1710460800],"quote":{"regularMarketPrice":170.1,"x":[1]},)"
      R"("options":[{"expirationDate":1710460800,"calls":[{"contractSymbol":"AAPL240315C00170000","strike":170,)"
      R"("bid":1.2,"inTheMoney":true}]}]}],"error":null}})");
  ASSERT_TRUE(chain.has_value()) << chain.error().text();
  const auto& call = chain->option_chain.result.at(0).options.at(0).calls.at(0);
  EXPECT_EQ(call.strike.text, "170");
  EXPECT_FALSE(call.implied_volatility.has_value());

  struct Failure {
    std::string body;
    std::string text;
  };
  const Failure failures[] = {
      {R"({"optionChain":{"result":[{"options":[{"calls":[{"contractSymbol":"X"}]}]}]}})",
       "missing field `strike` at line 1 column"},
      {"{\"optionChain\":{\"result\":[{\"options\":[{\"calls\":[\n\"AAPL\"]}]}]}}",
       "invalid type: string \"AAPL\", expected struct YahooContract at line 2 column"},
      {"5", "invalid type: integer `5`, expected struct YahooEnvelope at line 1 column 1"},
  };
  for (const auto& f : failures) {
    SCOPED_TRACE(f.body);
    auto got = read_option_chain(f.body);
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(got.error().text().starts_with(f.text)) << got.error().text();
  }
}

}  // namespace
}  // namespace kova::provider::yfinance::wire
