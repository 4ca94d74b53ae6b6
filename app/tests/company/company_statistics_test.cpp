// Company return statistics.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "company/calendar.hpp"
#include "company/company_statistics.hpp"

namespace {

using namespace kova::app::company_statistics;
using kova::app::analytics::add_days;
using kova::app::analytics::DatedValue;
using kova::domain::BetweenWindow;
using kova::domain::TrailingWindow;
using namespace std::chrono;

// Closes on consecutive days from `first`.
std::vector<DatedValue> daily(year_month_day first, std::vector<double> closes) {
  // The dates are plain calendar days with no weekend gaps, so a test can count days to find a
  // date: close i falls on `first` + i. add_days returns an optional that is dereferenced
  // unchecked, so `first` must stay well inside the calendar's range.
  std::vector<DatedValue> out;
  for (std::size_t i = 0; i < closes.size(); ++i) out.push_back({*add_days(first, static_cast<std::int64_t>(i)), closes[i]});
  return out;
}

// An absent figure becomes a word that no number prints as, so an exact comparison with "0" also
// proves that the figure is present.
std::string text(const std::optional<kova::Decimal>& d) { return d ? d->to_string() : "absent"; }
// The figure as a float (figures come from float arithmetic, so they are compared closely).
double f(const std::optional<kova::Decimal>& d) { return d ? d->to_f64() : -999.0; }

// With no closes the report is still formed: name, settings and benchmark rows are filled in,
// while the figures and both window dates stay absent rather than zero.
TEST(CompanyStatistics, EmptyWindow) {
  StatisticsInput input;
  input.name = "Acme";
  input.benchmarks = {{"SPY", daily(2024y / January / 1, {1, 2, 3})}};
  input.failed_benchmarks = {{"QQQ", "QQQ did not load; no correlation against it."}};
  const auto s = compute_statistics("ACME", TrailingWindow{12}, input);
  EXPECT_EQ(s.ticker, "ACME");
  EXPECT_EQ(s.name, "Acme");
  EXPECT_FALSE(s.start);
  EXPECT_FALSE(s.end);
  // Compared as decimal text, so the rate must be exactly 0.02 and not a nearby float.
  EXPECT_EQ(s.risk_free_rate.to_string(), "0.02");
  EXPECT_EQ(s.trading_days_per_year, 252);
  EXPECT_EQ(s.rolling_window_days, 30);
  EXPECT_FALSE(s.returns.daily_mean || s.returns.total_return || s.returns.max_drawdown);
  EXPECT_EQ(s.distribution.total_days, 0U);
  EXPECT_FALSE(s.distribution.min_return);
  ASSERT_EQ(s.benchmarks.size(), 1U);
  EXPECT_EQ(s.benchmarks[0].symbol, "SPY");
  // SPY has three closes, but the security has none to pair them with. The row stays, with an
  // overlap of zero.
  EXPECT_EQ(s.benchmarks[0].overlap_days, 0U);
  // The text supplied with the failed benchmark passes through unchanged, and the empty history
  // adds no warning of its own.
  EXPECT_EQ(s.warnings, std::vector<std::string>{"QQQ did not load; no correlation against it."});
  EXPECT_TRUE(s.monthly_returns.empty());
}

// Different figures need different amounts of data: one close gives a total return, two give one
// daily return and hence a mean, and a deviation needs more than one return.
TEST(CompanyStatistics, OneAndTwoCloses) {
  StatisticsInput one;
  one.closes = daily(2024y / March / 1, {50});
  const auto a = compute_statistics("X", TrailingWindow{12}, one);
  // First and last close are the same one, so the total return is a real 0, while CAGR has no
  // elapsed time to work with.
  EXPECT_EQ(text(a.returns.total_return), "0");
  EXPECT_FALSE(a.returns.cagr);
  EXPECT_FALSE(a.returns.daily_mean);

  StatisticsInput two;
  two.closes = daily(2024y / March / 1, {50, 55});
  const auto b = compute_statistics("X", TrailingWindow{12}, two);
  // f turns an absent figure into -999, so a missing mean fails here instead of dereferencing an
  // empty optional.
  EXPECT_NEAR(f(b.returns.daily_mean), 0.1, 1e-12);
  // The annualized mean is scaled and not compounded: 0.1 * 252 = 25.2.
  EXPECT_NEAR(f(b.returns.mean_annualized_return), 25.2, 1e-9);
  // One return has no spread around its mean. Volatility and Sharpe are built on this deviation,
  // so they are absent with it.
  EXPECT_FALSE(b.returns.daily_deviation);
  EXPECT_FALSE(b.returns.annualized_volatility);
  EXPECT_FALSE(b.returns.sharpe);

  StatisticsInput zero_first;
  zero_first.closes = daily(2024y / March / 1, {0, 50, 55});
  const auto c = compute_statistics("X", TrailingWindow{12}, zero_first);
  // Total return and CAGR divide by the first close, which is 0 here. They stay absent and do not
  // move on to the next usable close, 50.
  EXPECT_FALSE(c.returns.total_return);
  EXPECT_FALSE(c.returns.cagr);
  EXPECT_EQ(c.distribution.total_days, 1U);  // only 50 -> 55
}

TEST(CompanyStatistics, Drawdown) {
  StatisticsInput rising;
  rising.closes = daily(2024y / March / 1, {10, 11, 12, 13});
  const auto up = compute_statistics("X", TrailingWindow{12}, rising);
  // A series that never falls has no drawdown at all: the figure is absent, not 0, and Calmar,
  // which divides by it, goes too.
  EXPECT_FALSE(up.returns.max_drawdown);
  EXPECT_FALSE(up.returns.max_drawdown_peak);
  EXPECT_FALSE(up.returns.max_drawdown_trough);
  EXPECT_FALSE(up.returns.calmar);

  StatisticsInput falling;
  falling.closes = daily(2024y / March / 1, {10, 9, 8, 8.5});
  const auto down = compute_statistics("X", TrailingWindow{12}, falling);
  // The low is 8 against a start of 10, so 8 / 10 - 1 = -0.2; the recovery to 8.5 does not change
  // the trough.
  EXPECT_NEAR(f(down.returns.max_drawdown), -0.2, 1e-12);
  EXPECT_FALSE(down.returns.max_drawdown_peak);  // measured from the starting wealth
  EXPECT_EQ(down.returns.max_drawdown_trough, 2024y / March / 3);

  StatisticsInput peak_then_fall;
  peak_then_fall.closes = daily(2024y / March / 1, {10, 12, 9, 12, 13, 10.4});
  const auto pf = compute_statistics("X", TrailingWindow{12}, peak_then_fall);
  EXPECT_NEAR(f(pf.returns.max_drawdown), -0.25, 1e-12);  // 12 -> 9; 13 -> 10.4 is only -0.2
  // The peak is the high that preceded the deepest fall, 12 on March 2, and not the highest close
  // of the series, 13 on March 5.
  EXPECT_EQ(pf.returns.max_drawdown_peak, 2024y / March / 2);
  EXPECT_EQ(pf.returns.max_drawdown_trough, 2024y / March / 3);
}

TEST(CompanyStatistics, DistributionAndRatios) {
  StatisticsInput input;
  // Returns +10%, -10%, 0, +20%.
  input.closes = daily(2024y / March / 1, {100, 110, 99, 99, 118.8});
  const auto s = compute_statistics("X", TrailingWindow{12}, input);
  // Five closes give four returns, and the three groups must add up to that total: 2 + 1 + 1 = 4.
  EXPECT_EQ(s.distribution.positive_days, 2U);
  EXPECT_EQ(s.distribution.negative_days, 1U);
  EXPECT_EQ(s.distribution.flat_days, 1U);
  EXPECT_EQ(s.distribution.total_days, 4U);
  EXPECT_NEAR(f(s.distribution.max_return), 0.2, 1e-12);
  EXPECT_TRUE(s.distribution.skewness);
  EXPECT_TRUE(s.distribution.excess_kurtosis);
  EXPECT_TRUE(s.returns.sharpe);
  EXPECT_FALSE(s.returns.downside_deviation);  // a single losing day
  // Sortino divides by the downside deviation, so it cannot exist without it, although Sharpe
  // does.
  EXPECT_FALSE(s.returns.sortino);
  // Last close over first, 118.8 / 100 - 1 = 0.188; adding the daily returns would give 0.2.
  EXPECT_NEAR(f(s.returns.total_return), 0.188, 1e-12);
}

TEST(CompanyStatistics, RollingNeedsThirtyReturns) {
  std::vector<double> closes;
  // Closes cycle through 100, 101 and 102, so the returns vary and a window has some volatility to
  // measure.
  for (int i = 0; i < 30; ++i) closes.push_back(100 + (i % 3));
  StatisticsInput input;
  input.closes = daily(2024y / January / 1, closes);  // 29 returns
  EXPECT_TRUE(compute_statistics("X", TrailingWindow{12}, input).rolling_volatility.empty());
  closes.push_back(101);
  // `daily` took a copy of the closes, so the input has to be rebuilt after the push.
  input.closes = daily(2024y / January / 1, closes);  // 30 returns
  const auto s = compute_statistics("X", TrailingWindow{12}, input);
  // 30 returns hold 30 - 30 + 1 = 1 full window. Its point carries the date of the window's last
  // close, the 31st day.
  ASSERT_EQ(s.rolling_volatility.size(), 1U);
  ASSERT_EQ(s.rolling_return.size(), 1U);
  EXPECT_EQ(s.rolling_volatility[0].date, 2024y / January / 31);
  EXPECT_EQ(s.rolling_return[0].date, 2024y / January / 31);
}

TEST(CompanyStatistics, BenchmarkNeedsTenPairs) {
  std::vector<double> closes;
  // The closes zigzag, 100, 101.5, 99, 104.5 and so on, so the returns are not constant and a
  // slope can be fitted.
  for (int i = 0; i < 11; ++i) closes.push_back(100 + i * (i % 2 ? 1.5 : -0.5));
  StatisticsInput input;
  input.closes = daily(2024y / January / 1, closes);                    // 10 returns
  // NINE lacks the first close but keeps the other dates aligned, which costs it one return and
  // leaves it one pair short of the limit.
  input.benchmarks = {{"NINE", daily(2024y / January / 2, {closes.begin() + 1, closes.end()})},  // 9 shared
                      {"TEN", daily(2024y / January / 1, closes)}};
  const auto s = compute_statistics("X", TrailingWindow{12}, input);
  ASSERT_EQ(s.benchmarks.size(), 2U);
  EXPECT_EQ(s.benchmarks[0].overlap_days, 9U);
  // Below ten pairs the overlap is still reported, but the figures are withheld.
  EXPECT_FALSE(s.benchmarks[0].correlation || s.benchmarks[0].beta || s.benchmarks[0].r_squared);
  EXPECT_EQ(s.benchmarks[1].overlap_days, 10U);
  // TEN has the same closes as the security, so its pairs lie on the line y = x, with slope and
  // correlation 1.
  EXPECT_NEAR(f(s.benchmarks[1].beta), 1, 1e-12);
  EXPECT_NEAR(f(s.benchmarks[1].correlation), 1, 1e-12);
}

TEST(CompanyStatistics, HistoryWarning) {
  StatisticsInput input;
  // 2.3 years of closes (840 days) starting at the first close on file.
  input.closes = {{2022y / January / 3, 10}, {*add_days(2022y / January / 3, 840), 12}};
  // 840 / 365.25 is about 2.3 years, and the 60 months asked for are printed as 5Y.
  const auto five = compute_statistics("ACME", TrailingWindow{60}, input);
  EXPECT_EQ(five.warnings,
            std::vector<std::string>{"ACME has only 2.3 years of history; the window is shorter than 5Y."});
  input.closes = {{2022y / January / 3, 10}, {*add_days(2022y / January / 3, 1023), 12}};  // 2.8 years
  // A history slightly short of the window is tolerated: 2.8 years against 3 gives no warning.
  EXPECT_TRUE(compute_statistics("ACME", TrailingWindow{36}, input).warnings.empty());
  input.closes = {{2024y / June / 3, 10}, {2024y / July / 1, 12}};
  // A window with fixed dates is worded differently: the warning names the first close instead of
  // a length in years.
  EXPECT_EQ(compute_statistics("ACME", BetweenWindow{"2024-01-01", "2024-07-01"}, input).warnings,
            std::vector<std::string>{"ACME has closes from 2024-06-03 only; the window is shorter than asked."});
}

TEST(CompanyStatistics, MonthlyCompleteness) {
  struct Case {
    year_month_day first;
    year_month_day last;
    bool first_complete;
    bool last_complete;
  };
  // An edge month counts as complete when closes come near enough to its boundary. Starting on
  // January 3 passes and on January 4 does not; ending on February 27 or March 28 passes, while
  // March 24, a week before the month's end, does not.
  const Case cases[] = {
      {2023y / January / 4, 2023y / February / 27, false, true},
      {2023y / January / 3, 2023y / March / 24, true, false},
      {2023y / January / 3, 2023y / March / 28, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(kova::timetext::format_date(c.first));
    StatisticsInput input;
    // Two closes at either end are enough, since completeness is judged from the edges. The window
    // spans the whole year, so it cuts none of them off.
    input.closes = {{c.first, 10}, {*add_days(c.first, 1), 11}, {*add_days(c.last, -1), 12}, {c.last, 13}};
    const auto s = compute_statistics("X", BetweenWindow{"2023-01-01", "2023-12-31"}, input);
    // A lower bound, because the cases cover two or three calendar months and the checks read just
    // the first and last rows.
    ASSERT_GE(s.monthly_returns.size(), 2U);
    EXPECT_EQ(s.monthly_returns.front().complete, c.first_complete);
    EXPECT_EQ(s.monthly_returns.back().complete, c.last_complete);
  }
}

}  // namespace
