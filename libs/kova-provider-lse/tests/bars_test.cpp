// Category words, interval codes, candle requests, vendor time values, re-bucketing and macro
// observations.
#include <gtest/gtest.h>

#include "kova/provider/lse/bars.hpp"
#include "test_support.hpp"

namespace kova::provider::lse {
namespace {

using test::parse;
using namespace std::chrono;

// Pure functions are checked here without a server or runtime: each test builds its input in
// place, calls one function and compares the result. Category words and interval codes become the
// path and pairs of a candle request. The time reader and the bucket merge are held to the exact
// edges of their ranges. Input that can't be used gives an absent result or a non-retryable error,
// and in the macro list the bad elements are dropped.
TEST(LseBars, CategoryWordsFollowTheClassTable) {
  using domain::AssetClass;
  EXPECT_EQ(category_for(AssetClass::Equity, std::nullopt), "stocks");
  EXPECT_EQ(category_for(AssetClass::Index, std::nullopt), "indices");
  EXPECT_EQ(category_for(AssetClass::Future, std::string("eurex")), "eurex");
  EXPECT_EQ(category_for(AssetClass::Option, std::nullopt), "options");
  const auto refused = ProviderError{false, ProviderId::LondonStrategicEdge, ProviderErrorKind::CapabilityUnavailable};
  // The passed word does not rescue a class without a category: Etf is refused even with "stocks".
  // The error's first field is false, so the caller should not ask again.
  EXPECT_EQ(category_for(AssetClass::Etf, std::string("stocks")).error(), refused);
  EXPECT_EQ(category_for(AssetClass::Bond, std::nullopt).error(), refused);
  EXPECT_FALSE(interval_code(BarInterval::FourHours));
  EXPECT_EQ(interval_code(BarInterval::OneMonth), "1mo");
}

TEST(LseBars, CandleRequestsListTheirPairsInOrder) {
  // A limit of 0 is raised to 1, and start and end come last when they are given.
  auto [path, pairs] = candle_request({"AAPL", "stocks", "1d", "desc", 0, "2024-01-01T00:00:00", "2024-02-01T00:00:00"});
  EXPECT_EQ(path, "/candles");
  using P = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(pairs, (P{{"symbol", "AAPL"},
                      {"dataset", "stocks"},
                      {"timeframe", "1d"},
                      {"order", "desc"},
                      {"limit", "1"},
                      {"start", "2024-01-01T00:00:00"},
                      {"end", "2024-02-01T00:00:00"}}));
  // Options take another path and name the symbol "ticker". The interval "5m" is not sent at all,
  // absent times leave no pair behind, and 65535 is cut to 5000.
  auto [opath, opairs] = candle_request({"AAPL240119C00190000", "options", "5m", "desc", 65535, std::nullopt, std::nullopt});
  EXPECT_EQ(opath, "/options/candles");
  EXPECT_EQ(opairs, (P{{"ticker", "AAPL240119C00190000"}, {"order", "desc"}, {"limit", "5000"}}));
}

TEST(LseBars, TimeValuesInEveryAcceptedForm) {
  const auto at = [](int y, unsigned m, unsigned d, int h = 0, int min = 0, int s = 0) {
    return Instant(sys_days(year(y) / month(m) / day(d)) + hours(h) + minutes(min) + seconds(s));
  };
  struct Case {
    const char* json;
    std::optional<Instant> expected;
  };
  // Numbers are read as seconds until they grow too large: 10000000001 counts as milliseconds, so
  // it gives 10,000,000 s, and the rest is dropped. The instant holds signed 64-bit nanoseconds,
  // about 9,223,372,036.85 s either side of 1970, hence the edge between 9223372036 and
  // 9223372037. The last row is read as seconds too: taken as milliseconds it would land in 1969
  // and fit.
  const Case cases[] = {
      {R"("2024-03-01T09:30:00+02:00")", at(2024, 3, 1, 7, 30)},
      {R"("2024-03-01 09:30:00")", at(2024, 3, 1, 9, 30)},
      {R"("2024-03-01T09:30:00")", at(2024, 3, 1, 9, 30)},
      {R"("2024-03-01")", at(2024, 3, 1)},
      {"1700000000", at(2023, 11, 14, 22, 13, 20)},
      {"1700000000123", at(2023, 11, 14, 22, 13, 20)},
      {"10000000001", at(1970, 4, 26, 17, 46, 40)},
      {"-86400", at(1969, 12, 31)},
      {R"("1700000000")", std::nullopt},
      {"1700000000.5", std::nullopt},
      {"true", std::nullopt},
      {"null", std::nullopt},
      {R"("2024-02-30")", std::nullopt},
      // The edges of the instant type, in every form: held inside, absent outside, never wrapped.
      {R"("2262-04-11")", at(2262, 4, 11)},
      {R"("2262-04-12")", std::nullopt},
      {R"("1500-01-01")", std::nullopt},
      {R"("9999-12-31")", std::nullopt},
      {R"("1500-01-01 00:00:00")", std::nullopt},
      {R"("9999-12-31T23:59:59Z")", std::nullopt},
      {"9223372036", at(2262, 4, 11, 23, 47, 16)},
      {"9223372037", std::nullopt},
      {"9223372037000", std::nullopt},
      {"-9223372036", at(1677, 9, 21, 0, 12, 44)},
      {"-9223372037", std::nullopt},
      {"-14831769600", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    auto t = parse_bar_time(parse(c.json));
    if (c.expected) {
      // The assertion must come before the dereference below, and a failure here ends the whole
      // test, not just this case.
      ASSERT_TRUE(t);
      EXPECT_EQ(*t, *c.expected);
    } else {
      EXPECT_FALSE(t);
    }
  }
}

TEST(LseBars, OptionMinutesMergeIntoTheirBuckets) {
  std::vector<domain::PriceBar> bars;
  for (int m = 1; m <= 5; ++m) {
    const auto p = [&](int v) { return domain::Price{Decimal(v), "USD", domain::PriceKind::Last}; };
    // Open, high, low and close are 10, 20, 0 and 15 plus the minute, so each merged value shows
    // which bar it came from.
    bars.push_back({Instant(sys_days(2024y / 1 / 2) + 10h + minutes(m)), p(10 + m), p(20 + m), p(m), p(15 + m), Decimal(m)});
  }
  auto rebucketed = rebucket_bars(bars, BarInterval::FiveMinutes);
  ASSERT_TRUE(rebucketed);
  const auto& merged = *rebucketed;
  ASSERT_EQ(merged.size(), 2u);
  // Buckets include their start and exclude their end: minutes 1 to 4 fall in 10:00 and minute 5
  // opens 10:05. So open is 11 from the first bar, high 20 + 4 = 24, low 1, close 15 + 4 = 19 from
  // the last, and volume 1 + 2 + 3 + 4 = 10.
  EXPECT_EQ(merged[0].observed_at, Instant(sys_days(2024y / 1 / 2) + 10h));
  EXPECT_EQ(merged[0].open.value.to_string(), "11");
  EXPECT_EQ(merged[0].high.value.to_string(), "24");
  EXPECT_EQ(merged[0].low.value.to_string(), "1");
  EXPECT_EQ(merged[0].close.value.to_string(), "19");
  EXPECT_EQ(merged[0].volume.to_string(), "10");
  EXPECT_EQ(merged[1].observed_at, Instant(sys_days(2024y / 1 / 2) + 10h + 5min));
  auto weekly = rebucket_bars({bars[0]}, BarInterval::OneWeek);  // 2024-01-02 is a Tuesday
  ASSERT_TRUE(weekly);
  // Weeks start on Monday at midnight, so the 10:01 bar moves back to 2024-01-01, which is also
  // the first of its month.
  EXPECT_EQ((*weekly)[0].observed_at, Instant(sys_days(2024y / 1 / 1)));
  auto monthly = rebucket_bars({bars[0]}, BarInterval::OneMonth);
  ASSERT_TRUE(monthly);
  EXPECT_EQ((*monthly)[0].observed_at, Instant(sys_days(2024y / 1 / 1)));
}

TEST(LseBars, AVolumeSumBeyondTheDecimalRangeFailsTheBuckets) {
  const auto p = [](int v) { return domain::Price{Decimal(v), "USD", domain::PriceKind::Last}; };
  // One such volume still fits the decimal, but two add up to 1e29, which does not.
  const Decimal huge = Decimal::parse_scientific("5e28").value();
  const Instant ten(sys_days(2024y / 1 / 2) + 10h);
  std::vector<domain::PriceBar> bars{{ten + 1min, p(1), p(2), p(1), p(2), huge}, {ten + 2min, p(2), p(3), p(1), p(2), huge}};
  // The overflow of one bucket fails the whole call; no partial list comes back.
  EXPECT_FALSE(rebucket_bars(bars, BarInterval::FiveMinutes));
  // In separate buckets the same bars stay as they are.
  bars[1].observed_at = ten + 6min;
  auto apart = rebucket_bars(bars, BarInterval::FiveMinutes);
  ASSERT_TRUE(apart);
  EXPECT_EQ(apart->size(), 2u);
}

TEST(LseBars, MacroObservationsKeepUsableElementsInDateOrder) {
  auto obs = read_macro_observations(parse(
      R"([{"date":"2024-03-01","value":"3.2 "},{"ts":"2024-01-01T00:00:00Z","value":1.5},{"date":"2024-02","value":1},
          {"date":"2024-02-01","value":"n/a"},7,{"date":"2024-02-01","value":2}])"));
  // Three of six elements survive: the date without a day, the text "n/a" and the bare 7 are
  // dropped without failing the rest. The input starts with March, so January in first place shows
  // the sort.
  ASSERT_EQ(obs.size(), 3u);
  EXPECT_EQ(obs[0].first, 2024y / 1 / 1);
  EXPECT_DOUBLE_EQ(obs[0].second, 1.5);
  // The value was the string "3.2 ": quoted numbers are read, and the trailing blank does no harm.
  EXPECT_DOUBLE_EQ(obs[2].second, 3.2);
  EXPECT_TRUE(read_macro_observations(parse(R"({"data":[]})")).empty());
}

}  // namespace
}  // namespace kova::provider::lse
