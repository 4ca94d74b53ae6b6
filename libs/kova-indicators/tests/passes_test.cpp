// The studies that run one pass a block over the rows equal, bit for bit, the same figures
// composed from whole-series kernels: over thousands of bars (many blocks), with a zero
// high-low range that turns up late (the guarded studies start over) and with gaps.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>

#include "computations.hpp"
#include "test_bars.hpp"

namespace kova::indicators {
namespace {

using testing::wavy_bars;


void expect_same_bits(const Series& actual, const Series& expected, const char* what) {
  SCOPED_TRACE(what);
  ASSERT_EQ(actual.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const bool same = actual[i] == expected[i] || (std::isnan(actual[i]) && std::isnan(expected[i]));
    ASSERT_TRUE(same) << i << ": " << actual[i] << " != " << expected[i];
  }
}

// Wavy bars; with `late_zero` one bar near the end has high == low.
std::vector<BarRow> long_bars(bool late_zero) {
  auto rows = wavy_bars(3001, 17);
  if (late_zero) {
    auto& bar = rows[2900];
    bar.open = bar.high = bar.low = bar.close;
  }
  return rows;
}

// exp_smooth of x, seeded at n-1 with the mean of the finite values among the first n.
Series seeded_smoothing(const Series& x, std::size_t n, double alpha) {
  Series out = nan_series(x.size());
  if (n == 0 || n > x.size()) return out;
  double sum = 0;
  std::size_t count = 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (std::isfinite(x[i])) {
      sum += x[i];
      ++count;
    }
  }
  Series tail(x.begin() + static_cast<std::ptrdiff_t>(n - 1), x.end());
  tail[0] = count == 0 ? kNaN : sum / static_cast<double>(count);
  const Series smooth = exp_smooth(tail, alpha);
  for (std::size_t i = 0; i < smooth.size(); ++i) out[n - 1 + i] = smooth[i];
  return out;
}

TEST(BlockPasses, TrueRangeAverageAndDirectionalMovement) {
  for (bool late_zero : {false, true}) {
    SCOPED_TRACE(late_zero);
    const auto rows = long_bars(late_zero);
    for (bool first_nan : {false, true}) {
      expect_same_bits(average_true_range(rows, 14, first_nan), seeded_smoothing(true_range(rows, first_nan), 14, 1.0 / 14),
                  "ATR");
    }
    const Series atr = seeded_smoothing(true_range(rows, true), 14, 1.0 / 14);
    const auto dm = smoothed_directional_moves(rows, 14);
    Series plus_di(rows.size()), minus_di(rows.size()), dx(rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
      const double f = 100 / atr[i];
      plus_di[i] = dm[0][i] * f;
      minus_di[i] = dm[1][i] * f;
      dx[i] = std::fabs(plus_di[i] - minus_di[i]) * 100 / (plus_di[i] + minus_di[i]);
    }
    const auto adx = directional_movement(rows, 14);
    expect_same_bits(adx[0], exp_smooth(dx, 1.0 / 14), "ADX");
    expect_same_bits(adx[1], plus_di, "+DI");
    expect_same_bits(adx[2], minus_di, "-DI");
  }
}

TEST(BlockPasses, StochasticAndWilliams) {
  for (bool late_zero : {false, true}) {
    SCOPED_TRACE(late_zero);
    const auto rows = long_bars(late_zero);
    const Series ll = rolling_lowest(lows(rows), 14);
    const Series hh = rolling_highest(highs(rows), 14);
    const Series range = guarded_diff(hh, ll);
    Series raw(rows.size()), r(rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
      raw[i] = (rows[i].close - ll[i]) * 100 / range[i];
      r[i] = ((rows[i].close - ll[i]) / (hh[i] - ll[i]) - 1) * 100;
    }
    const auto lines = stochastic_lines(rows, 14, 3, 3);
    expect_same_bits(lines[0], sma(raw, 3), "%K");
    expect_same_bits(lines[1], sma(sma(raw, 3), 3), "%D");
    expect_same_bits(williams_percent_r(rows, 14), r, "%R");
  }
}

TEST(BlockPasses, VolumeFlows) {
  auto rows = long_bars(false);
  rows[1500].volume = 0;
  rows[2000].close = rows[1999].close;  // unchanged close and typical price
  rows[2000].high = rows[1999].high;
  rows[2000].low = rows[1999].low;
  Series obv = nan_series(rows.size());
  double total = 0;
  for (std::size_t i = 1; i < rows.size(); ++i) {
    const double c = rows[i].close, p = rows[i - 1].close;
    total += (c > p ? 1.0 : (c < p ? -1.0 : 0.0)) * rows[i].volume;
    obv[i] = total;
  }
  expect_same_bits(on_balance_volume(rows), obv, "OBV");

  // Flows of the last 14 bars, an unchanged typical price counting as outflow.
  Series mfi = nan_series(rows.size());
  std::vector<double> flows(rows.size(), 0.0);
  for (std::size_t i = 1; i < rows.size(); ++i) {
    const double tp = (rows[i].high + rows[i].low + rows[i].close) / 3;
    const double previous = (rows[i - 1].high + rows[i - 1].low + rows[i - 1].close) / 3;
    flows[i] = tp > previous ? tp * rows[i].volume : -(tp * rows[i].volume);
  }
  double positive = 0, negative = 0;
  for (std::size_t i = 1; i < rows.size(); ++i) {
    if (flows[i] > 0) {
      positive += flows[i];
    } else {
      negative += -flows[i];
    }
    if (i >= 14) {
      const double old = i - 14 >= 1 ? flows[i - 14] : 0.0;
      if (old > 0) {
        positive -= old;
      } else {
        negative -= -old;
      }
      mfi[i] = positive * 100 / (negative + positive + kEpsilon);
    }
  }
  expect_same_bits(money_flow_index(rows, 14), mfi, "MFI");
}

// The stop and reverse as a plain loop with the library's clamps.
std::array<Series, 2> plain_sar(std::span<const BarRow> rows) {
  std::array<Series, 2> out{nan_series(rows.size()), nan_series(rows.size())};
  const double step = 0.02, maximum = 0.2;
  bool is_long = !(rows[0].low - rows[1].low > rows[1].high - rows[0].high && rows[0].low - rows[1].low > 0);
  double sar = is_long ? rows[0].low : rows[0].high;
  double ep = is_long ? rows[0].high : rows[0].low;
  double af = step;
  for (std::size_t i = 1; i < rows.size(); ++i) {
    const auto& bar = rows[i];
    const double candidate = (ep - sar) * af + sar;
    const double next_af = std::min(af + step, maximum);
    if (!is_long) {
      const double new_ep = std::min(ep, bar.low);
      if (bar.high > candidate) {
        out[0][i] = new_ep;
        is_long = true;
        sar = new_ep;
        ep = bar.high;
        af = step;
      } else {
        sar = std::fmax(candidate, rows[i - 1].high);
        out[1][i] = sar;
        if (bar.low < ep) af = next_af;
        ep = new_ep;
      }
    } else {
      const double new_ep = std::max(ep, bar.high);
      if (candidate > bar.low) {
        out[1][i] = new_ep;
        is_long = false;
        sar = new_ep;
        ep = bar.low;
        af = step;
      } else {
        sar = std::fmin(candidate, rows[i - 1].low);
        out[0][i] = sar;
        if (bar.high > ep) af = next_af;
        ep = new_ep;
      }
    }
  }
  return out;
}

TEST(BlockPasses, StopAndReverseWithAndWithoutGaps) {
  auto rows = long_bars(false);
  for (bool gaps : {false, true}) {
    SCOPED_TRACE(gaps);
    if (gaps) {
      rows[700].high = kNaN;
      rows[1300].low = kNaN;
    }
    const auto expected = plain_sar(rows);
    const auto actual = parabolic_sar(rows, 0.02, 0.2);
    expect_same_bits(actual[0], expected[0], "long side");
    expect_same_bits(actual[1], expected[1], "short side");
  }
}

TEST(BlockPasses, AveragesOfCloses) {
  Series close = closes(long_bars(false));
  close[1200] = kNaN;
  close[1201] = std::numeric_limits<double>::infinity();
  for (const Series& values : {closes(long_bars(false)), close}) {
    const Series e12 = ema(values, 12), e26 = ema(values, 26);
    Series line(values.size());
    for (std::size_t i = 0; i < values.size(); ++i) line[i] = e12[i] - e26[i];
    std::size_t first = 0;
    while (!std::isfinite(line[first])) ++first;
    Series signal = nan_series(values.size());
    const Series tail = ema(Series(line.begin() + static_cast<std::ptrdiff_t>(first), line.end()), 9);
    for (std::size_t i = 0; i < tail.size(); ++i) signal[first + i] = tail[i];
    const auto macd = macd_lines(values, 12, 26, 9);
    ASSERT_TRUE(macd.has_value());
    expect_same_bits((*macd)[0], line, "MACD");
    expect_same_bits((*macd)[1], signal, "signal");

    const auto [middle, deviation] = sma_and_stdev(values, 20, 1);
    const auto bands = bollinger_bands(values, 20, 2.0);
    Series lower(values.size()), upper(values.size());
    for (std::size_t i = 0; i < values.size(); ++i) {
      lower[i] = middle[i] - deviation[i] * 2.0;
      upper[i] = middle[i] + deviation[i] * 2.0;
    }
    expect_same_bits(bands[0], lower, "lower band");
    expect_same_bits(bands[1], middle, "middle band");
    expect_same_bits(bands[2], upper, "upper band");
    expect_same_bits(rolling_stdev(values, 20, 1), deviation, "deviation");
  }
}

// Long columns run the stop and reverse in lanes that each start from a guess some bars back:
// the values equal the plain loop's, and with a NaN high or low those bars take the blocks.
TEST(BlockPasses, LongStopAndReverseEqualsThePlainLoop) {
  auto rows = wavy_bars(200'000, 3);
  for (bool gaps : {false, true}) {
    SCOPED_TRACE(gaps);
    if (gaps) {
      rows[90'000].high = kNaN;
      rows[150'001].low = kNaN;
    }
    const Series high = highs(rows), low = lows(rows);
    const auto expected = plain_sar(rows);
    const auto actual = parabolic_sar(BarColumns{high.data(), low.data(), nullptr, nullptr, rows.size()}, 0.02, 0.2);
    expect_same_bits(actual[0], expected[0], "long side");
    expect_same_bits(actual[1], expected[1], "short side");
  }
}

// exp_smooth as the plain loop: from the first finite value, kept over the others.
Series plain_smoothing(const Series& x, double alpha) {
  Series out = nan_series(x.size());
  bool started = false;
  double s = 0;
  for (std::size_t i = 0; i < x.size(); ++i) {
    if (std::isfinite(x[i])) {
      s = started ? alpha * x[i] + (1 - alpha) * s : x[i];
      started = true;
    }
    if (started) out[i] = s;
  }
  return out;
}

// Long series run the smoothings in lanes that each start from a guess some way back: every
// value still equals the plain loop's, with gaps, with a change of scale, and where a run of
// NaNs longer than a lane leaves some lane's guess nothing to meet the true state with (that
// lane runs again one value at a time).
TEST(BlockPasses, LongSmoothingsEqualThePlainLoop) {
  const std::size_t size = 300'000;
  const auto rows = wavy_bars(size, 5);
  Series clean = closes(rows);
  Series gaps = clean;
  for (std::size_t i = 700; i < size; i += 9973) gaps[i] = i % 2 == 0 ? kNaN : std::numeric_limits<double>::infinity();
  Series scaled = clean;
  for (std::size_t i = size / 3; i < size; ++i) scaled[i] *= 1e6;
  Series hole = clean;
  for (std::size_t i = 100'000; i < 125'000; ++i) hole[i] = kNaN;
  const struct {
    const char* name;
    const Series& values;
  } inputs[] = {{"clean", clean}, {"gaps", gaps}, {"scaled", scaled}, {"hole", hole}};
  for (const auto& input : inputs) {
    for (const std::size_t n : {2, 9, 20, 50}) {
      SCOPED_TRACE(::testing::Message() << input.name << " n=" << n);
      const double alpha = 2.0 / (static_cast<double>(n) + 1);
      // The seed at n-1, the mean of the finite values so far, then the plain loop.
      double sum = 0;
      std::size_t count = 0;
      for (std::size_t i = 0; i < n; ++i) {
        if (std::isfinite(input.values[i])) {
          sum += input.values[i];
          ++count;
        }
      }
      Series tail(input.values.begin() + static_cast<std::ptrdiff_t>(n - 1), input.values.end());
      tail[0] = count == 0 ? kNaN : sum / static_cast<double>(count);
      const Series smooth = plain_smoothing(tail, alpha);
      Series expected = nan_series(size);
      std::copy(smooth.begin(), smooth.end(), expected.begin() + static_cast<std::ptrdiff_t>(n - 1));
      expect_same_bits(ema(input.values, n), expected, "ema");
      expect_same_bits(exp_smooth(input.values, alpha), plain_smoothing(input.values, alpha), "exp_smooth");
    }
  }
}

// Window means and sums share their loads across the windows that hold each value, in segments
// of a long series side by side: every value is still the plain oldest-first loop's to the bit
// (the sign of a zero included), whatever the window, where the series starts against the
// lines, and with gaps, infinities and zeros of both signs in it.
TEST(BlockPasses, LongWindowMeansAndSumsEqualThePlainLoop) {
  const std::size_t size = 600'000;
  const auto rows = wavy_bars(size + 8, 11);
  Series values = closes(rows);
  for (std::size_t i = 900; i < values.size(); i += 65'537) {
    values[i] = i % 2 == 0 ? kNaN : -std::numeric_limits<double>::infinity();
  }
  for (std::size_t i = 250'000; i < 250'100; ++i) values[i] = i % 3 == 0 ? 0.0 : -0.0;
  const auto same_bits = [](double a, double b) {
    return (std::isnan(a) && std::isnan(b)) || std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b);
  };
  for (const std::size_t n : {1, 3, 20, 24, 25}) {
    for (const std::size_t start : {0, 5}) {
      SCOPED_TRACE(::testing::Message() << "n=" << n << " start=" << start);
      const Series part(values.begin() + static_cast<std::ptrdiff_t>(start),
                        values.begin() + static_cast<std::ptrdiff_t>(start + size));
      const Series means = sma(part, n);
      const Series sums = rolling_sum(part, n);
      ASSERT_EQ(means.size(), size);
      for (std::size_t i = 0; i < size; ++i) {
        if (i + 1 < n) {
          ASSERT_TRUE(std::isnan(means[i]) && std::isnan(sums[i])) << i;
          continue;
        }
        double sum = 0;
        bool finite_window = true;
        for (std::size_t k = i + 1 - n; k <= i; ++k) {
          sum += part[k];
          finite_window = finite_window && std::isfinite(part[k]);
        }
        ASSERT_TRUE(same_bits(means[i], sum / static_cast<double>(n))) << i << ": " << means[i];
        ASSERT_TRUE(same_bits(sums[i], finite_window ? sum : kNaN)) << i << ": " << sums[i];
      }
    }
  }
}

// The short windows' sums run in two segments whose last windows, and a series too short for
// them, are summed one at a time: every window length they take, on series from too short to
// several segments' rounds long, gives the plain loop's values to the bit.
TEST(BlockPasses, ShortWindowSumsEqualThePlainLoopAtEveryLength) {
  const auto rows = wavy_bars(3200, 5);
  const Series values = closes(rows);
  // Each case starts at a value of its own, so that a window left unwritten does not find the
  // previous case's figure in memory the allocator hands back.
  std::size_t start = 0;
  for (std::size_t n = 1; n <= 24; ++n) {
    const std::size_t slots = (n + 3) / 4;
    // Windows: fewer than the segments take, just enough, a round or so more, and long ones.
    for (const std::size_t windows : {8 * 2 * slots - 1, 8 * 2 * slots, 8 * 2 * slots + 13, 8 * 3 * slots + 7,
                                      std::size_t{1000}, std::size_t{2977}}) {
      const std::size_t size = windows + n - 1;
      start = (start + 1) % 100;
      if (start + size > values.size()) continue;
      SCOPED_TRACE(::testing::Message() << "n=" << n << " windows=" << windows);
      const Series part(values.begin() + static_cast<std::ptrdiff_t>(start),
                        values.begin() + static_cast<std::ptrdiff_t>(start + size));
      const Series means = sma(part, n);
      const Series sums = rolling_sum(part, n);
      for (std::size_t i = n - 1; i < size; ++i) {
        double sum = 0;
        for (std::size_t k = i + 1 - n; k <= i; ++k) sum += part[k];
        ASSERT_EQ(std::bit_cast<std::uint64_t>(means[i]), std::bit_cast<std::uint64_t>(sum / static_cast<double>(n)))
            << i;
        ASSERT_EQ(std::bit_cast<std::uint64_t>(sums[i]), std::bit_cast<std::uint64_t>(sum)) << i;
      }
    }
  }
}

}  // namespace
}  // namespace kova::indicators
