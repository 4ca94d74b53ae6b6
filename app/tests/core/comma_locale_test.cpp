// Numbers under a desktop locale with a decimal comma (the desktop front end takes the locale
// from the environment): every reader and writer of outside data and of the answers keeps the
// point, over a table of values per provider.
#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <string>

#include "ai/claude.hpp"
#include "ai/events.hpp"
#include "kova/decimal/decimal.hpp"
#include "kova/domain/instrument.hpp"
#include "kova/json/number.hpp"
#include "kova/json/parse.hpp"
#include "kova/json/writer.hpp"
#include "kova/provider/alpaca/option_snapshots.hpp"
#include "kova/provider/dolthub/sql.hpp"
#include "kova/provider/edgar/company_facts.hpp"
#include "kova/provider/edgar/values.hpp"
#include "kova/provider/lse/bars.hpp"
#include "kova/provider/marketbeat/parse.hpp"
#include "kova/provider/yfinance/chart.hpp"
#include "kova/provider/yfinance/summary_values.hpp"
#include "kova/provider/yfinance/wire.hpp"

namespace kova::app {
namespace {

// The whole process switches to de_DE.UTF-8 for one test and back afterwards.
class CommaLocale : public ::testing::Test {
 protected:
  // setlocale returns a pointer into storage that a later setlocale call may overwrite, so the old
  // name is copied into a string before the switch. If an assertion here fails, GoogleTest skips
  // the test body but still runs TearDown, which then restores the saved name.
  void SetUp() override {
    previous_ = std::setlocale(LC_ALL, nullptr);
    ASSERT_NE(std::setlocale(LC_ALL, "de_DE.UTF-8"), nullptr)
        << "the locale de_DE.UTF-8 is missing: scripts/install-deps makes it";
    // Proves that the switch took effect. With a point still in force, the tests below would pass
    // without exercising anything.
    ASSERT_STREQ(std::localeconv()->decimal_point, ",");
  }
  void TearDown() override { std::setlocale(LC_ALL, previous_.c_str()); }

 private:
  std::string previous_;
};

// EXPECT is used because ASSERT cannot return from a function with a result. Text that does not
// parse marks the test as failed and yields a default Value, so the caller goes on with that.
json::Value parsed(std::string_view text) {
  auto value = json::parse(text);
  EXPECT_TRUE(value) << text;
  return value ? std::move(*value) : json::Value();
}

// Covers both directions: text to double, double to text, and decimals parsed and printed. A
// reader built on strtod would stop at the point under this locale and turn 1.87 into 1.
TEST_F(CommaLocale, TheJsonEngineAndDecimalsKeepThePoint) {
  struct Case {
    const char* literal;
    double value;
  } cases[] = {
      {"1.87", 1.87},  {"-0.5", -0.5},        {"1e-3", 0.001},   {"123456.789", 123456.789},
      {"2.5E2", 250},  {"1.5e400", HUGE_VAL}, {"-2.5e400", -HUGE_VAL}, {"0.00012e-320", 0.0},
  };
  // Literals too large for a double must come back as infinity with their sign, and 0.00012e-320,
  // which is 1.2e-324 and less than half the smallest subnormal, must round to zero.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.literal);
    EXPECT_EQ(json::parse_double(c.literal), c.value);
    // The parsed document keeps the number as it was spelled, so 2.5E2 must come back as those
    // characters and not as 250.
    EXPECT_EQ(parsed(std::string("[") + c.literal + "]").as_array().at(0).number_text(), c.literal);
  }
  // The text has to read back to the identical double, so the comparison is exact and a lost digit
  // fails it as surely as a comma would.
  for (double d : {1.87, 0.1, -1234.5, 6.02e23}) {
    const std::string text = json::shortest_double(d);
    EXPECT_EQ(text.find(','), std::string::npos) << text;
    EXPECT_EQ(json::parse_double(text), d);
  }
  for (const char* text : {"1.87", "-0.005", "123456.7890", "0.5"}) {
    SCOPED_TRACE(text);
    auto decimal = Decimal::parse(text);
    ASSERT_TRUE(decimal);
    // The check is for the comma alone, which leaves open how the trailing zero of 123456.7890 is
    // printed.
    EXPECT_EQ(decimal->to_string().find(','), std::string::npos);
  }
  EXPECT_EQ(Decimal::from_f64(1.87)->to_string(), "1.87");
  std::string out;
  // Doubles go out as bare JSON numbers and decimals as quoted strings, and the decimal 1.50 keeps
  // its trailing zero.
  json::Writer(out).begin_array().number(1.87).number(-0.001).decimal(*Decimal::parse("1.50")).end_array();
  EXPECT_EQ(out, R"([1.87,-0.001,"1.50"])");
}

// The volatility is spliced in as a bare JSON number, and its decimal must print exactly as it was
// sent. A read cut short at the point would give 12 for 12.5.
TEST_F(CommaLocale, AlpacaImpliedVolatilityIsReadWhole) {
  for (const char* iv : {"1.87", "0.2345", "12.5"}) {
    SCOPED_TRACE(iv);
    const auto value = parsed(std::string(R"({"impliedVolatility":)") + iv + R"(,"latestTrade":{"p":2.35}})");
    auto row = provider::alpaca::read_option_snapshot("AAPL240621C00190000", value, domain::AlpacaOptionFeed::Indicative);
    ASSERT_TRUE(row);
    ASSERT_TRUE(row->implied_volatility);
    EXPECT_EQ(row->implied_volatility->to_string(), iv);
    EXPECT_EQ(row->last_price->to_string(), "2.35");
  }
}

// The service's value may be a JSON number or a string. Blanks around the text and a leading plus
// sign are accepted, and an exponent is applied, so -0.125e1 becomes -1.25.
TEST_F(CommaLocale, LseMacroValuesAsNumbersAndTexts) {
  const auto value = parsed(R"([{"date":"2024-01-01","value":"1.87"},{"date":"2024-02-01","value":2.5},)"
                            R"({"date":"2024-03-01","value":" 3.25 "},{"date":"2024-04-01","value":"+4.75"},)"
                            R"({"date":"2024-05-01","value":"1,5"},{"date":"2024-06-01","value":"-0.125e1"}])");
  const auto rows = provider::lse::read_macro_observations(value);
  // Six observations go in and five numbers come out in the same order: the row that cannot be
  // read is dropped without failing the rest.
  std::vector<double> got;
  for (const auto& [day, number] : rows) got.push_back(number);
  // "1,5" is no number in any locale the service writes.
  EXPECT_EQ(got, (std::vector<double>{1.87, 2.5, 3.25, 4.75, -1.25}));
}

// Two word records form one paragraph, which takes its start from the first word (12.75) and its
// end from the last (14.25). The second record has no start time and is still accepted. Both
// fractions are exact in binary, so the doubles can be compared for equality.
TEST_F(CommaLocale, MarketBeatTranscriptTimesKeepTheirFraction) {
  const auto transcript = provider::marketbeat::parse_transcript(
      "{\"t\":\"Good\",\"S\":\"A\",\"p\":\"1\",\"s\":12.75,\"e\":13.5}\n"
      "{\"t\":\"morning\",\"S\":\"A\",\"p\":\"1\",\"e\":14.25}\n",
      timetext::Instant{});
  ASSERT_EQ(transcript.paragraphs.size(), 1u);
  EXPECT_EQ(transcript.paragraphs[0].start_seconds, 12.75);
  EXPECT_EQ(transcript.paragraphs[0].end_seconds, 14.25);
}

// Follows chart prices from the wire text through read_chart and bars_from_chart to decimals, then
// checks the two summary readers, one given an object with a raw number and the other plain text.
TEST_F(CommaLocale, YahooChartsAndSummaryValues) {
  auto chart = provider::yfinance::wire::read_chart(
      R"({"chart":{"result":[{"meta":{"currency":"USD","symbol":"AAPL","regularMarketPrice":172.5,)"
      R"("regularMarketTime":1709758800,"chartPreviousClose":170.12},"timestamp":[1709649000,1709735400],)"
      R"("indicators":{"quote":[{"open":[170.76,171.0],"high":[172.04,173.0],"low":[169.62,170.5],)"
      R"("close":[170.12,172.5],"volume":[81510100,95132355]}]}}],"error":null}})");
  ASSERT_TRUE(chart);
  auto bars = provider::yfinance::chart::bars_from_chart(chart->chart.result, "USD");
  ASSERT_TRUE(bars);
  ASSERT_EQ(bars->size(), 2u);
  EXPECT_EQ((*bars)[0].open.value.to_string(), "170.76");
  EXPECT_EQ((*bars)[1].close.value.to_string(), "172.5");
  for (const char* text : {"1.87", "0.0125", "-3.5"}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(provider::yfinance::profile::read_decimal(parsed(std::string(R"({"raw":)") + text + "}"))->to_string(), text);
    EXPECT_EQ(provider::yfinance::profile::parse_decimal_text(text)->to_string(), text);
  }
}

// The utilization is kept as the text that was sent, so even -0 stays -0, but a literal beyond the
// range of a double yields no usage event at all.
TEST_F(CommaLocale, AiStreamUtilizationsReadWhole) {
  using namespace ai;
  struct Case {
    const char* literal;
    bool finite;
  } cases[] = {{"0.5", true}, {"1e999", false}, {"-0", true}, {"1.5e999", false}, {"-2.5e400", false}, {"12.75", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.literal);
    const auto events = parse_stream_message(parsed(
        std::string(R"({"type":"rate_limit_event","rate_limit_info":{"unifiedWindows":{"five_hour":{"utilization":)") +
        c.literal + "}}}}"));
    // Points into events, which outlives it within this pass of the loop. It stays null when the
    // message produced no usage event, and that is what the overflow cases expect.
    const event::Usage* usage = nullptr;
    for (const auto& e : events) {
      if (const auto* u = std::get_if<event::Usage>(&e)) usage = u;
    }
    if (!c.finite) {
      EXPECT_EQ(usage, nullptr);
      continue;
    }
    ASSERT_NE(usage, nullptr);
    EXPECT_EQ(usage->five_hour_utilization, c.literal);
  }
}

// In the DoltHub row eps arrives as a string and n as a JSON number, and row_decimal has to read
// both forms.
TEST_F(CommaLocale, EdgarAndDoltHubFigures) {
  EXPECT_EQ(provider::edgar::fact_value(parsed("1.87"))->to_string(), "1.87");
  EXPECT_EQ(provider::edgar::parse_decimal_text("-0.25")->to_string(), "-0.25");
  const auto rows = provider::dolthub::read_sql_reply(
      parsed(R"({"query_execution_status":"Success","rows":[{"eps":"1.87","n":2.5}]})"));
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ(provider::dolthub::row_decimal(rows->front(), "eps")->to_string(), "1.87");
  EXPECT_EQ(provider::dolthub::row_decimal(rows->front(), "n")->to_string(), "2.5");
}

}  // namespace
}  // namespace kova::app
