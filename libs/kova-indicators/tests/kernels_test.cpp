// Series kernels: the worked values, warm-ups and NaN rules.
#include "kernels.hpp"

#include "computations.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <limits>
#include <random>

#include "test_bars.hpp"

namespace kova::indicators {
namespace {

using testing::bar;
using testing::day;

const double N = kNaN;

void expect_series(const Series& actual, const std::vector<double>& expected) {
  ASSERT_EQ(actual.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(i);
    if (std::isnan(expected[i])) {
      EXPECT_TRUE(std::isnan(actual[i])) << actual[i];
    } else {
      EXPECT_DOUBLE_EQ(actual[i], expected[i]);
    }
  }
}

TEST(Kernels, WorkedValues) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* name;
    Series actual;
    std::vector<double> expected;
  };
  const Case cases[] = {
      {"sma n=2", sma(Series{1, 2, 3, 4}, 2), {N, 1.5, 2.5, 3.5}},
      {"sma n=5", sma(Series{1, 2, 3, 4}, 5), {N, N, N, N}},
      {"sma n=0", sma(Series{1, 2, 3, 4}, 0), {N, N, N, N}},
      {"sma keeps NaN by arithmetic", sma(Series{1, N, 3, 4}, 2), {N, N, N, 3.5}},
      {"ema n=2", ema(Series{1, 2, 3, 4}, 2), {N, 1.5, 2.5, 3.5}},
      {"ema seed from finite values", ema(Series{N, 2, 3}, 2), {N, 2, 2 + 2.0 / 3 * 1}},
      {"exp_smooth repeats over gaps", exp_smooth(Series{N, 4, N, 8}, 0.5), {N, 4, 4, 6}},
      {"ewm_mean", ewm_mean(Series{2, N, 4}, 0.5), {2, 2, 3.6}},
      {"wma", wma(Series{1, 2, 3}, 3), {N, N, 14.0 / 6}},
      {"rolling_highest voids windows with inf", rolling_highest(Series{1, inf, 2, 3}, 2), {N, N, N, 3}},
      {"rolling_lowest", rolling_lowest(Series{3, 1, 2, 5}, 2), {N, 1, 1, 2}},
      {"rolling_sum voids NaN windows", rolling_sum(Series{1, 2, N, 4, 5}, 2), {N, 3, N, N, 9}},
      {"rolling_stdev sample", rolling_stdev(Series{1, 2, 3, 4}, 4, 1), {N, N, N, std::sqrt(5.0 / 3)}},
      {"rolling_stdev population", rolling_stdev(Series{1, 2, 3, 4}, 4, 0), {N, N, N, std::sqrt(1.25)}},
      {"guarded_diff with a zero", guarded_diff(Series{2, 3}, Series{2, 2.5}), {kEpsilon, 0.5 + kEpsilon}},
      {"guarded_diff without", guarded_diff(Series{2, 3}, Series{1, 1}), {1, 2}},
      {"linreg of a line", linreg(Series{1, 2, 3}, 3), {N, N, 3}},
      {"linreg n=1", linreg(Series{1, 2}, 1), {N, N}},
      {"lag", lag(Series{1, 2, 3}, 1), {N, 1, 2}},
      {"lag beyond", lag(Series{1, 2}, 2), {N, N}},
      {"change", change(Series{1, 4, 9}, 1), {N, 3, 5}},
      {"roc without guard", roc(Series{0, 1, 2}, 1), {N, inf, 100}},
      {"relative_change", relative_change(Series{2, 3}, 1), {N, 0.5}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expect_series(c.actual, c.expected);
  }
}

TEST(Kernels, TrueRangeAndAverage) {
  const BarRow one[] = {bar(10, 12, 9, 11)};
  expect_series(true_range(one, false), {3});
  expect_series(true_range(one, true), {N});
  const BarRow two[] = {bar(10, 12, 9, 11), bar(11, 11.5, 10.5, 11, 0, 1), bar(11, 16, 12, 15, 0, 2)};
  expect_series(true_range(two, false), {3, 1, 5});
  // Seed at n-1 is the mean of the finite true ranges among the first n, then Wilder steps.
  expect_series(average_true_range(two, 2, false), {N, 2, 2 + (5 - 2) * 0.5});
  expect_series(average_true_range(two, 2, true), {N, 1, 1 + (5 - 1) * 0.5});
}

TEST(Kernels, TemaNeedsThreePeriodsAndStartsWithTheFirstAverage) {
  EXPECT_FALSE(tema(testing::ramp(59), 20).has_value());
  auto t = tema(testing::ramp(60), 20);
  ASSERT_TRUE(t.has_value());
  for (std::size_t i = 0; i < 19; ++i) EXPECT_TRUE(std::isnan((*t)[i]));
  EXPECT_TRUE(std::isfinite((*t)[19]));
}

TEST(Kernels, HullStartsAfterItsSecondWindow) {
  const Series h = hma(testing::ramp(30), 20);
  EXPECT_TRUE(std::isnan(h[21]));
  EXPECT_TRUE(std::isfinite(h[22]));
  // On a line the lags are 3 (WMA 10), 19/3 (WMA 20) and 1 (WMA 4): 2(x-3) - (x-19/3) - 1.
  EXPECT_NEAR(h[29], 30 - 2.0 / 3, 1e-9);
}

TEST(Kernels, KamaFlatWindowStillMoves) {
  Series flat(25, 5.0);
  const Series k = kama(flat, 20, 2, 30);
  EXPECT_TRUE(std::isnan(k[18]));
  EXPECT_DOUBLE_EQ(k[19], 5);
  EXPECT_DOUBLE_EQ(k[24], 5);
  EXPECT_TRUE(std::isnan(kama(Series(20, 5.0), 20, 2, 30)[19]));
}

TEST(Kernels, VwapRestartsEachUtcDay) {
  using std::chrono::hours;
  std::vector<BarRow> rows = {
      {1, 12, 6, 9, 100, day(0)},                 // typical 9
      {1, 15, 9, 12, 300, day(0) + hours(23)},    // typical 12
      {1, 30, 24, 27, 100, day(1)},               // new day: typical 27
      {1, 33, 27, 30, 0, day(2)},                 // no volume at all that day
  };
  expect_series(vwap(rows), {9, (9 * 100 + 12 * 300) / 400.0, 27, 30});
}

// The weighted sums and the extremes run lane by lane; each must equal a plain oldest-to-newest
// loop bit for bit. (The means, sums and deviations are held to their exact values instead:
// window_exactness_test.cpp.)
TEST(Kernels, WeightedSumsAndExtremesEqualAFreshLoopBitForBit) {
  std::mt19937_64 random(42);
  std::uniform_real_distribution<double> price(50, 150);
  Series prices(1003);
  for (double& x : prices) x = price(random);
  prices[500] = N;
  // Every window length up to 25, on a series whose windows split evenly into the kernels'
  // groups and on one that leaves a rest.
  std::vector<std::size_t> lengths = {33, 200};
  for (std::size_t n = 1; n <= 25; ++n) lengths.push_back(n);
  for (const std::size_t n : lengths) {
    for (const Series& values :
         {prices, Series(prices.begin(), prices.begin() + static_cast<std::ptrdiff_t>(640 + n - 1))}) {
      SCOPED_TRACE(::testing::Message() << "n=" << n << " size=" << values.size());
      const Series w = wma(values, n);
      const Series hi = rolling_highest(values, n);
      const Series sd = rolling_stdev(values, n, 1);
      const auto both = sma_and_stdev(values, n, 1);
      for (std::size_t i = 0; i < values.size(); ++i) {
        ASSERT_TRUE(both[1][i] == sd[i] || (std::isnan(both[1][i]) && std::isnan(sd[i]))) << i;
      }
      for (std::size_t i = n - 1; i < values.size(); ++i) {
        double weighted = 0;
        double top = -1e300;
        bool clean = true;
        for (std::size_t k = 0; k < n; ++k) {
          const double x = values[i + 1 - n + k];
          weighted += static_cast<double>(k + 1) * x;
          top = std::max(top, x);
          clean = clean && std::isfinite(x);
        }
        const double nn = static_cast<double>(n);
        if (!clean) {
          EXPECT_TRUE(std::isnan(hi[i]) && std::isnan(sd[i]));
          continue;
        }
        ASSERT_EQ(w[i], 2 / (nn * nn + nn) * weighted) << i;
        ASSERT_EQ(hi[i], top) << i;
      }
    }
  }
}

// The commodity channel index sums each window's deviations side by side with its neighbours';
// every value must still be that of the window-by-window loop, and a window with a NaN none.
TEST(Kernels, CommodityChannelIndexEqualsAWindowByWindowLoopBitForBit) {
  std::vector<BarRow> rows = testing::wavy_bars(1500);
  rows[700].high = N;
  for (const std::size_t n : {1, 2, 5, 20, 33}) {
    SCOPED_TRACE(n);
    const Series cci = commodity_channel_index(rows, n);
    ASSERT_EQ(cci.size(), rows.size());
    Series tp(rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) tp[i] = (rows[i].high + rows[i].low + rows[i].close) / 3;
    const double count = static_cast<double>(n);
    for (std::size_t i = 0; i < rows.size(); ++i) {
      if (i + 1 < n || (i >= 700 && i < 700 + n)) {
        ASSERT_TRUE(std::isnan(cci[i])) << i;
        continue;
      }
      double sum = 0;
      for (std::size_t j = i + 1 - n; j <= i; ++j) sum += tp[j];
      const double mean = sum / count;
      double deviation = 0;
      for (std::size_t j = i + 1 - n; j <= i; ++j) deviation += std::fabs(tp[j] - mean);
      const double expected = (tp[i] - mean) / (0.015 * (deviation / count));
      ASSERT_EQ(std::bit_cast<std::uint64_t>(cci[i]), std::bit_cast<std::uint64_t>(expected)) << i;
    }
  }
}

}  // namespace
}  // namespace kova::indicators
