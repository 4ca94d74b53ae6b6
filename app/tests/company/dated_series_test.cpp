// Dated series functions and paired statistics.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <utility>
#include <vector>

#include "company/calendar.hpp"
#include "company/dated_series.hpp"

namespace {

using namespace kova::app::analytics;
using namespace std::chrono;
using Pairs = std::vector<std::pair<double, double>>;

// Checks the calendar steps, the functions that turn closes into returns, cut them to a window and
// join them by date, and the line fit over paired values. Inputs are small enough to work out by
// hand, and results are compared exactly where the arithmetic allows. Pairs are written (y, x), so
// the second value is the one the line is fitted on. These four consecutive dates are shared by
// the returns and join tests.
constexpr auto d1 = 2024y / January / 2;
constexpr auto d2 = 2024y / January / 3;
constexpr auto d3 = 2024y / January / 4;
constexpr auto d4 = 2024y / January / 5;

// A month step keeps the day of the month, or falls back to the last day the target month has:
// March 31 less one month is February 28, or 29 in a leap year.
TEST(Calendar, MonthStepsClampTheDay) {
  struct Case {
    year_month_day from;
    std::int64_t months;
    std::optional<year_month_day> to;
  };
  // The last three rows leave the range of std::chrono::year, -32767 to 32767. The result must be
  // empty, even for a step so large that careless arithmetic would overflow.
  const Case cases[] = {
      {2025y / March / 31, -1, 2025y / February / 28},
      {2024y / March / 31, -1, 2024y / February / 29},
      {2024y / February / 29, -12, 2023y / February / 28},
      {2025y / May / 31, -3, 2025y / February / 28},
      {2024y / January / 31, 13, 2025y / February / 28},
      {2024y / December / 15, 1, 2025y / January / 15},
      {year(32767) / December / 1, 1, std::nullopt},
      {year(-32767) / January / 1, -1, std::nullopt},
      {2024y / January / 1, std::numeric_limits<std::int64_t>::min(), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.months);
    EXPECT_EQ(add_months(c.from, c.months), c.to);
  }
  EXPECT_EQ(add_days(year(32767) / December / 31, 1), std::nullopt);
  EXPECT_EQ(add_days(2024y / February / 28, 2), 2024y / March / 1);
  EXPECT_EQ(add_days(2024y / January / 1, std::numeric_limits<std::int64_t>::max()), std::nullopt);
}

// A return needs two adjacent usable closes and is dated by the later one. The bad close at d2
// removes the returns at d2 and d3, and 10 to 12 is not bridged; 15 / 12 - 1 = 0.25 remains.
TEST(DatedSeries, SimpleReturnsSkipNonPositiveCloses) {
  EXPECT_EQ(simple_returns(std::vector<DatedValue>{{d1, 10}, {d2, 0}, {d3, 12}, {d4, 15}}),
            (std::vector<DatedValue>{{d4, 0.25}}));
  const double nan = std::numeric_limits<double>::quiet_NaN();
  EXPECT_EQ(simple_returns(std::vector<DatedValue>{{d1, 10}, {d2, nan}, {d3, 12}, {d4, 15}}),
            (std::vector<DatedValue>{{d4, 0.25}}));
  EXPECT_TRUE(simple_returns(std::vector<DatedValue>{{d1, 10}}).empty());
  // The expected value repeats the division because the comparison is exact: in doubles, 11.0 / 10
  // - 1 is not equal to 0.1.
  EXPECT_EQ(simple_returns(std::vector<DatedValue>{{d1, 10}, {d2, 11}}), (std::vector<DatedValue>{{d2, 11.0 / 10 - 1}}));
}

TEST(DatedSeries, PointsSinceAndWindows) {
  const std::vector<DatedValue> series{{2025y / February / 27, 1}, {2025y / February / 28, 2}, {2025y / March / 31, 3}};
  // The start is counted from the last point: March 31 less one month clamps to February 28, which
  // is itself included.
  EXPECT_EQ(points_since(series, 1, 0), (std::vector<DatedValue>{{2025y / February / 28, 2}, {2025y / March / 31, 3}}));
  // The third argument moves the start further back in days, here to February 27, so the whole
  // series is kept.
  EXPECT_EQ(points_since(series, 1, 1), series);
  EXPECT_TRUE(points_since({}, 1, 0).empty());
  const std::vector<DatedValue> far{{year(-32767) / January / 5, 1}};
  EXPECT_EQ(points_since(far, 1, 0), far);  // the start cannot be formed: the whole series
  EXPECT_EQ(trim_series_to_window(series, kova::domain::BetweenWindow{"2025-02-28", "2025-03-31"}),
            (std::vector<DatedValue>{{2025y / February / 28, 2}, {2025y / March / 31, 3}}));
  // Month 13 is no date, and an unreadable bound gives an empty series, not an untrimmed one.
  EXPECT_TRUE(trim_series_to_window(series, kova::domain::BetweenWindow{"2025-13-01", "2025-03-31"}).empty());
  EXPECT_EQ(trim_series_to_window(series, kova::domain::TrailingWindow{1}).size(), 2U);
}

TEST(DatedSeries, JoinByDate) {
  // A date repeated in the first series yields one row per occurrence. In the second the last
  // value wins, so d2 takes 21 and not 20, even though the dates there are out of order. Dates
  // found in one series alone are dropped.
  const std::vector<DatedValue> first{{d1, 1}, {d2, 2}, {d2, 3}, {d4, 4}};
  const std::vector<DatedValue> second{{d2, 20}, {d3, 30}, {d2, 21}, {d4, 40}};
  EXPECT_EQ(join_by_date(first, second),
            (std::vector<JoinedPoint>{{d2, 2, 21}, {d2, 3, 21}, {d4, 4, 40}}));
  EXPECT_TRUE(join_by_date(first, std::vector<DatedValue>{{d3, 1}}).empty());
}

TEST(PairedStatistics, DegenerateInputs) {
  EXPECT_EQ(paired_series_statistics(Pairs{{1, 2}}), PairedStatistics{});
  EXPECT_EQ(paired_series_statistics(Pairs{}), PairedStatistics{});

  // Through (x 1, y 1) and (x 2, y 3) the slope is 2 and the intercept 1 - 2 * 1 = -1. Two points
  // leave n - 2 = 0 degrees of freedom, so there are no error figures.
  const auto two = paired_series_statistics(Pairs{{1, 1}, {3, 2}});
  EXPECT_DOUBLE_EQ(*two.beta, 2);
  EXPECT_NEAR(*two.alpha, -1, 1e-12);
  EXPECT_DOUBLE_EQ(*two.correlation, 1);
  EXPECT_DOUBLE_EQ(*two.r_squared, 1);
  EXPECT_FALSE(two.residual_deviation);
  EXPECT_FALSE(two.standard_error_alpha);
  EXPECT_FALSE(two.standard_error_beta);

  EXPECT_EQ(paired_series_statistics(Pairs{{1, 5}, {2, 5}, {4, 5}}), PairedStatistics{});  // constant x

  // A constant y still has a line, y = 3 with slope 0, but correlation divides by the spread of y,
  // which is zero.
  const auto flat_y = paired_series_statistics(Pairs{{3, 1}, {3, 2}, {3, 4}});
  EXPECT_EQ(*flat_y.beta, 0);
  EXPECT_DOUBLE_EQ(*flat_y.alpha, 3);
  EXPECT_FALSE(flat_y.correlation);
  EXPECT_FALSE(flat_y.r_squared);
  EXPECT_EQ(*flat_y.residual_deviation, 0);

  const double nan = std::numeric_limits<double>::quiet_NaN();
  // One NaN empties the whole result; the pair is not skipped in favour of the other two.
  EXPECT_EQ(paired_series_statistics(Pairs{{1, 1}, {nan, 2}, {3, 4}}), PairedStatistics{});
}

TEST(PairedStatistics, HandComputedLine) {
  // Four points at x = 0..3 whose line and residuals are worked out by hand.
  const auto s = paired_series_statistics(Pairs{{2, 0}, {2, 1}, {6, 2}, {6, 3}});
  // x mean 1.5, y mean 4; Sxy = 8, Sxx = 5: beta 1.6, alpha 1.6
  EXPECT_NEAR(*s.beta, 1.6, 1e-12);
  EXPECT_NEAR(*s.alpha, 1.6, 1e-12);
  // residuals 0.4, -1.2, 1.2, -0.4: sum of squares 3.2, deviation sqrt(1.6)
  EXPECT_NEAR(*s.residual_deviation, std::sqrt(1.6), 1e-12);
  // Standard error of the slope: residual deviation over sqrt(Sxx).
  EXPECT_NEAR(*s.standard_error_beta, std::sqrt(1.6) / std::sqrt(5.0), 1e-12);
  // The intercept's error is the slope's times sqrt(sum of x squared / n), with 0 + 1 + 4 + 9 =
  // 14.
  EXPECT_NEAR(*s.standard_error_alpha, std::sqrt(1.6) / std::sqrt(5.0) * std::sqrt(14.0 / 4), 1e-12);
  // Syy is 16, as the four y values each lie 2 from their mean.
  EXPECT_NEAR(*s.correlation, 8.0 / std::sqrt(5.0 * 16.0), 1e-12);
}

}  // namespace
