// Ratio analysis of a security against a benchmark.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <string>
#include <vector>

#include "company/calendar.hpp"
#include "company/ratio_analysis.hpp"
#include "kova/domain/values.hpp"

namespace {

using namespace kova::app::ratio_analysis;
using kova::app::analytics::add_days;
using kova::app::analytics::DatedValue;
using kova::domain::RatioPeriod;
using namespace std::chrono;

// Compares a security with a benchmark on made-up closes and checks the price ratio, the
// regression of returns and the rolling correlation. The helpers below build the two series, and
// compute_ratio_analysis takes them with a period, a rolling window and this instant. A part that
// cannot be computed carries a sentence saying why, and the tests match those sentences word for
// word. The instant is handed back as as_of; the period is counted from the last closes, which in
// some tests fall after it.
const kova::timetext::Instant kAsOf = sys_days(2024y / June / 1);

// Closes come from a function of the index, so a test can recompute the expected price of a given
// day, such as wavy(59).
std::vector<DatedValue> daily(year_month_day first, std::size_t n, double (*close)(std::size_t)) {
  std::vector<DatedValue> out;
  for (std::size_t i = 0; i < n; ++i) out.push_back({*add_days(first, static_cast<std::int64_t>(i)), close(i)});
  return out;
}

// Two positive series that rise and fall out of step, so their returns vary without being
// proportional; `flat` has no variation at all.
double wavy(std::size_t i) { return 100 + 3 * std::sin(static_cast<double>(i)) + static_cast<double>(i % 5); }
double other(std::size_t i) { return 50 + 2 * std::cos(static_cast<double>(i) * 1.7) + static_cast<double>(i % 3); }
double flat(std::size_t) { return 40; }

PriceSeries series(std::string symbol, std::string currency, std::vector<DatedValue> closes) {
  return PriceSeries{symbol, symbol + " Inc", std::move(currency), std::move(closes)};
}

// The window is held between 5 and 500, and the result reports the one used, even when it is
// longer than the 20 closes available.
TEST(RatioAnalysis, RollingWindowIsClamped) {
  const auto s = series("S", "USD", daily(2024y / May / 1, 20, wavy));
  const auto b = series("B", "USD", daily(2024y / May / 1, 20, other));
  for (auto [asked, used] : {std::pair<std::uint16_t, std::uint16_t>{0, 5}, {3, 5}, {20, 20}, {900, 500}}) {
    EXPECT_EQ(compute_ratio_analysis(s, b, RatioPeriod::OneYear, asked, kAsOf).rolling_window, used);
  }
}

TEST(RatioAnalysis, BenchmarkFailure) {
  const auto s = series("S", "USD", daily(2024y / May / 1, 20, wavy));
  // A failure takes the place of the benchmark's series. Its message becomes both the warning and
  // the regression's reason, while the ratio and rolling parts say that no benchmark loaded.
  const auto r = compute_ratio_analysis(s, BenchmarkFailure{"ZZZ", "ZZZ published no usable closes."},
                                        RatioPeriod::OneYear, 20, kAsOf);
  // The security's sessions are still counted, but its prices and last close are left out.
  EXPECT_EQ(r.security.sessions, 20U);
  EXPECT_TRUE(r.security.prices.empty());
  EXPECT_FALSE(r.security.last_close);
  EXPECT_EQ(r.benchmark.symbol, "ZZZ");
  EXPECT_EQ(r.benchmark.sessions, 0U);
  EXPECT_EQ(r.warnings, std::vector<std::string>{"ZZZ published no usable closes."});
  EXPECT_EQ(r.regression.unavailable, "ZZZ published no usable closes.");
  EXPECT_EQ(r.ratio_unavailable, "No benchmark loaded.");
  EXPECT_EQ(r.rolling_unavailable, "No benchmark loaded.");
  EXPECT_TRUE(r.ratio.empty() && r.scatter.empty() && r.rolling_correlation.empty());
  EXPECT_FALSE(r.start || r.end);
  EXPECT_EQ(r.as_of, kAsOf);
}

TEST(RatioAnalysis, NoCommonDate) {
  const auto s = series("S", "USD", daily(2024y / May / 1, 10, wavy));
  // April 1 to 10 against May 1 to 10: both have closes, yet no date is shared, so the result has
  // neither start nor end.
  const auto b = series("B", "USD", daily(2024y / April / 1, 10, other));
  const auto r = compute_ratio_analysis(s, b, RatioPeriod::OneYear, 20, kAsOf);
  EXPECT_FALSE(r.start || r.end);
  EXPECT_EQ(r.overlap_sessions, 0U);
  EXPECT_EQ(r.warnings, std::vector<std::string>{"S and B share 0 sessions in this window."});
  EXPECT_EQ(r.ratio_unavailable, "No ratio \u2014 S and B share no session on which both published a usable close.");
  EXPECT_EQ(r.regression.unavailable,
            "No regression \u2014 S and B share 0 sessions. Below 10 a correlation is arithmetic rather than evidence.");
  // A window of 20 returns needs 21 closes, hence 21 shared sessions.
  EXPECT_EQ(r.rolling_unavailable,
            "No rolling correlation \u2014 a 20-session window needs 21 shared sessions and these two share 0.");
  EXPECT_EQ(r.regression.overlap_days, 0U);
}

TEST(RatioAnalysis, OneAndNineSharedSessions) {
  // The series run May 1 to 10 and May 10 to 19, so May 10 is the one shared day. The sentences
  // must then use the singular "session".
  const auto one = compute_ratio_analysis(series("S", "USD", daily(2024y / May / 1, 10, wavy)),
                                          series("B", "USD", daily(2024y / May / 10, 10, other)),
                                          RatioPeriod::OneYear, 20, kAsOf);
  EXPECT_EQ(one.overlap_sessions, 1U);
  EXPECT_EQ(one.warnings, std::vector<std::string>{"S and B share 1 session in this window."});
  EXPECT_EQ(one.regression.unavailable,
            "No regression \u2014 S and B share 1 session. Below 10 a correlation is arithmetic rather than evidence.");
  // A ratio needs a single shared close, whereas a return needs two.
  EXPECT_EQ(one.ratio.size(), 1U);

  const auto nine = compute_ratio_analysis(series("S", "USD", daily(2024y / May / 1, 9, wavy)),
                                           series("B", "USD", daily(2024y / May / 1, 9, other)),
                                           RatioPeriod::OneYear, 20, kAsOf);
  // Nine sessions are too few for a regression but enough to avoid the warning about a small
  // overlap: the two limits differ.
  EXPECT_TRUE(nine.warnings.empty());
  EXPECT_EQ(nine.regression.unavailable,
            "No regression \u2014 S and B share 9 sessions. Below 10 a correlation is arithmetic rather than evidence.");
  EXPECT_FALSE(nine.regression.beta);
  // Nine closes give eight paired returns, and the scatter shows them even though no line is
  // fitted.
  EXPECT_EQ(nine.scatter.size(), 8U);
}

TEST(RatioAnalysis, CurrenciesDifferByCase) {
  const auto r = compute_ratio_analysis(series("S", "USD", daily(2024y / March / 1, 60, wavy)),
                                        series("B", "usd", daily(2024y / March / 1, 60, other)),
                                        RatioPeriod::OneYear, 20, kAsOf);
  const std::string sentence =
      "No ratio \u2014 S is quoted in USD and B in usd. A ratio of two currencies is not a ratio; the correlation and "
      "beta beside it are unaffected.";
  EXPECT_EQ(r.ratio_unavailable, sentence);
  EXPECT_EQ(r.warnings, std::vector<std::string>{sentence});
  EXPECT_TRUE(r.ratio.empty());
  EXPECT_FALSE(r.ratio_last);
  // Returns carry no currency, so the 59 from 60 closes still feed the scatter, the regression and
  // the rolling correlation.
  EXPECT_EQ(r.scatter.size(), 59U);
  EXPECT_TRUE(r.regression.beta && r.regression.correlation && r.regression.alpha && r.regression.fit);
  EXPECT_FALSE(r.regression.unavailable);
  EXPECT_EQ(r.rolling_correlation.size(), 59U - 20U + 1U);
  // A rolling point is dated by the end of its window, and rolling_start is the first such date,
  // not the first close used.
  EXPECT_EQ(r.rolling_start, r.rolling_correlation.front().date);
  EXPECT_EQ(r.security.last_close, kova::domain::decimal_from_f64(wavy(59)));
}

TEST(RatioAnalysis, ZeroBenchmarkCloseLeavesAGap) {
  auto b = daily(2024y / March / 1, 30, other);
  // A close of zero on March 11 cannot be a divisor, so that day has no ratio: 29 remain of 30.
  b[10].value = 0;
  const auto r = compute_ratio_analysis(series("S", "USD", daily(2024y / March / 1, 30, wavy)), series("B", "USD", b),
                                        RatioPeriod::OneYear, 20, kAsOf);
  EXPECT_EQ(r.ratio.size(), 29U);
  for (const auto& p : r.ratio) EXPECT_NE(p.date, b[10].date);
  // 30 closes would give 29 returns; losing the two that touch March 11 leaves 27.
  EXPECT_EQ(r.scatter.size(), 27U);  // the returns into and out of the zero close are gone
  double low = 1e9, high = -1e9;
  // The expected low and high come from the same division of doubles and the same conversion,
  // which lets the decimals be compared exactly. Day 10 is skipped to avoid dividing by zero.
  for (std::size_t i = 0; i < 30; ++i) {
    if (i == 10) continue;
    low = std::min(low, wavy(i) / b[i].value);
    high = std::max(high, wavy(i) / b[i].value);
  }
  EXPECT_EQ(r.ratio_low, kova::domain::decimal_from_f64(low));
  EXPECT_EQ(r.ratio_high, kova::domain::decimal_from_f64(high));
  EXPECT_EQ(r.ratio_last, kova::domain::decimal_from_f64(wavy(29) / b[29].value));
}

TEST(RatioAnalysis, FlatBenchmark) {
  const auto r = compute_ratio_analysis(series("S", "USD", daily(2024y / March / 1, 30, wavy)),
                                        series("B", "USD", daily(2024y / March / 1, 30, flat)), RatioPeriod::OneYear,
                                        20, kAsOf);
  // The benchmark is the x of the regression, and with no spread in x the slope is undefined.
  EXPECT_EQ(r.regression.unavailable, "No regression \u2014 B did not move over these sessions, so there is no line to fit.");
  EXPECT_FALSE(r.regression.correlation || r.regression.beta || r.regression.fit);
  // The benchmark is flat in every window, so no window yields a correlation; the sentence does
  // not say which of the two stood still.
  EXPECT_EQ(r.rolling_unavailable, "No rolling correlation \u2014 one of the two did not move over any whole window.");
}

TEST(RatioAnalysis, RollingLeadIn) {
  // Period one month back from 2024-06-30 starts 2024-05-30; a 60-session window reaches back
  // 60 + 87 = 147 days more, to 2024-01-04.
  const auto s = series("S", "USD", daily(2023y / June / 1, 396, wavy));  // to 2024-06-30
  const auto b = series("B", "USD", daily(2023y / June / 1, 396, other));
  const auto r = compute_ratio_analysis(s, b, RatioPeriod::OneMonth, 60, kAsOf);
  // May 30 to June 30 is 32 days with both ends included. The lead-in closes are not counted in
  // the overlap.
  EXPECT_EQ(r.overlap_sessions, 32U);
  ASSERT_FALSE(r.rolling_correlation.empty());
  // 2024-01-04 .. 2024-06-30 is 179 closes, 178 paired returns: 119 windows.
  EXPECT_EQ(r.rolling_correlation.size(), 178U - 60U + 1U);
  // The first return is dated January 5 and the 60th March 4, so rolling points begin well before
  // the period itself does.
  EXPECT_EQ(r.rolling_start, *add_days(2024y / January / 4, 60));

  // 40 closes to 2024-06-09: 32 in the period, 39 paired returns with the lead-in.
  const auto short_history = compute_ratio_analysis(series("S", "USD", daily(2024y / May / 1, 40, wavy)),
                                                    series("B", "USD", daily(2024y / May / 1, 40, other)),
                                                    RatioPeriod::OneMonth, 60, kAsOf);
  // Even with the lead-in, 39 returns cannot fill a window of 60. The sentence quotes the 32
  // sessions inside the period, not the 40 closes the two series share.
  EXPECT_EQ(short_history.rolling_unavailable,
            "No rolling correlation \u2014 a 60-session window needs 61 shared sessions and these two share 32.");
}

}  // namespace
