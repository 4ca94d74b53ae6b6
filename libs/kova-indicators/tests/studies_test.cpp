// Studies, family by family: minimum rows, warm-ups, the worked values and edge cases.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <numeric>

#include "computations.hpp"
#include "output.hpp"
#include "test_bars.hpp"

namespace kova::indicators {
namespace {

using testing::first_index;
using testing::flat_bars;
using testing::points;
using testing::ramp;
using testing::ranged_bars;
using testing::run;
using testing::wavy_bars;

// Undefined values are left out of a series, so this counts the bars that have a value: 20 rows of
// a 20-bar mean give 1, not 20.
std::size_t count(const kova::domain::IndicatorSeries& series) { return series.points.size(); }

// --- Minimum rows: one fewer yields nothing, the minimum yields the series. ---

TEST(Studies, MinimumRowsAndFirstValues) {
  // The row minimum and the first point are separate facts about a study. hma accepts 22 rows but
  // has its first value at index 22, so at its minimum it returns a result with an empty series;
  // smma also waits for 20 rows and then has a value from bar 0.
  struct Case {
    const char* id;
    std::size_t min_rows;
    std::vector<std::size_t> first;  // first point of each series at (a long series of) wavy bars
  };
  // Each list in `first` follows the order of the study's output series, so reordering a study's
  // lines breaks its entry here.
  const Case cases[] = {
      {"sma20", 20, {19}},         {"sma200", 200, {199}},     {"ema50", 50, {49}},
      {"dema", 20, {19}},          {"tema", 60, {19}},         {"wma", 20, {19}},
      {"hma", 22, {22}},           {"alma", 20, {19}},         {"smma", 20, {0}},
      {"lsma", 20, {19}},          {"kama", 21, {19}},         {"mcgd", 20, {1}},
      {"vwma", 20, {19}},          {"ma_cross", 20, {9, 19}},  {"ema_cross", 20, {9, 19}},
      {"ma_ema_cross", 20, {19, 19}},
      {"rsi", 15, {1}},            {"stochastic", 20, {15, 17}}, {"stoch_rsi", 30, {16, 18}},
      {"williams_r", 14, {13}},    {"cci", 20, {19}},          {"cmo", 15, {1}},
      {"connors_rsi", 100, {100}}, {"ultimate", 29, {27}},     {"rank_corr", 15, {14}},
      {"momentum", 11, {10}},      {"roc", 13, {12}},          {"macd", 34, {25, 33, 33}},
      {"price_osc", 26, {0}},      {"awesome", 34, {33}},      {"acc_osc", 38, {37}},
      {"tsi", 39, {24, 24}},       {"smi_ergodic", 26, {19, 19}}, {"rvi", 13, {12, 15}},
      {"fisher", 9, {8, 9}},       {"majority_rule", 50, {0}},
      {"adx", 14, {13, 13, 13}},   {"aroon", 25, {25, 25}},     {"vortex", 14, {14, 14}},
      {"trix", 44, {15, 23}},      {"kst", 45, {44, 52}},      {"dpo", 21, {8}},
      {"coppock", 35, {23}},       {"mass_index", 41, {32}},   {"chop", 15, {13}},
      {"chop_zone", 35, {34}},     {"trend_strength", 25, {24}}, {"linreg_slope", 21, {20}},
      {"atr", 15, {13}},           {"bb_pctb", 20, {19}},      {"bb_width", 20, {19}},
      {"std_dev", 20, {19}},       {"std_error", 20, {19}},    {"hist_vol", 21, {20}},
      {"chaikin_vol", 20, {10}},   {"vol_cc", 21, {20}},       {"vol_ohlc", 20, {19}},
      {"vol_zt_cc", 40, {39}},     {"rel_vol_idx", 11, {10}},
      {"cmf", 20, {19}},           {"chaikin_osc", 10, {0}},   {"mfi", 15, {14}},
      {"eom", 15, {14}},           {"force_index", 13, {12}},  {"klinger", 68, {55, 67}},
      {"vol_osc", 20, {0}},
      {"bb", 20, {19, 19, 19}},    {"donchian", 20, {19, 19, 19}}, {"keltner", 20, {19, 19, 19}},
      {"env", 20, {19, 19, 19}},   {"price_channel", 20, {19, 19}}, {"std_error_bands", 20, {38, 19, 38}},
      {"ma_channel", 20, {19, 19}},
      {"ichimoku", 77, {8, 25, 50, 76}}, {"supertrend", 11, {}}, {"alligator", 21, {8, 5, 3}},
      {"chande_kroll", 10, {9, 9}}, {"zigzag", 5, {0}},        {"williams_fractal", 5, {}},
  };
  // The bars must outnumber the largest minimum in the table, 200 for sma200, because taking a
  // longer prefix of the span than it holds is undefined.
  const auto long_rows = wavy_bars(300);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    const std::span<const BarRow> all(long_rows);
    // This pair pins the exact threshold. `min_rows` has to be at least 1, since the subtraction
    // is unsigned and would wrap at 0.
    EXPECT_FALSE(run(c.id, all.first(c.min_rows - 1)).has_value());
    EXPECT_TRUE(run(c.id, all.first(c.min_rows)).has_value());
    auto out = run(c.id, all);
    ASSERT_TRUE(out.has_value());
    // supertrend and williams_fractal leave the list empty, so they get the row-count checks and
    // nothing on where their points begin.
    if (c.first.empty()) continue;
    // A fatal check, because the loop below indexes the output series by the length of the
    // expected list.
    ASSERT_EQ(out->series.size(), c.first.size());
    for (std::size_t s = 0; s < c.first.size(); ++s) {
      SCOPED_TRACE(out->series[s].label);
      EXPECT_EQ(first_index(out->series[s]), c.first[s]);
    }
  }
}

// --- Moving averages ---

TEST(MovingAverages, SmaAndEmaOnTwentyRows) {
  // The closes are 1 to 20, whose mean is 210 / 20 = 10.5, and the last bar is the only one with a
  // full window.
  const auto rows = flat_bars(ramp(20));
  auto sma = run("sma20", rows);
  ASSERT_TRUE(sma);
  ASSERT_EQ(count(sma->series[0]), 1u);
  EXPECT_EQ(points(sma->series[0]).at(19), 10.5);
  EXPECT_EQ(sma->series[0].line_style, 2);
  EXPECT_EQ(sma->series[0].color, "#e8e8e8");
  auto ema = run("ema20", rows);
  // The exponential average is seeded with the mean of its first 20 values, so on its first bar it
  // equals the simple one.
  EXPECT_EQ(points(ema->series[0]).at(19), 10.5);
  EXPECT_FALSE(ema->series[0].line_style.has_value());
}

TEST(MovingAverages, SmmaMovesFivePercentFromTheFirstClose) {
  // The closes are 10, 20, 30 and so on. The average starts at the first close itself, so each of
  // the 20 bars has a point even though the study refuses fewer than 20 rows.
  const auto rows = flat_bars(ramp(20, 10, 10));
  auto p = points(run("smma", rows)->series[0]);
  ASSERT_EQ(p.size(), 20u);
  EXPECT_EQ(p.at(0), 10);
  EXPECT_EQ(p.at(1), 10.5);  // 10 + 0.05 * (20 - 10)
}

TEST(MovingAverages, McGinleyOnEqualClosesStaysPut) {
  // A McGinley step is proportional to the close's distance from the average, which is zero here,
  // so the value must stay exactly 7.25. Bar 0 has no point, which leaves 19.
  auto p = points(run("mcgd", flat_bars(std::vector<double>(20, 7.25)))->series[0]);
  ASSERT_EQ(p.size(), 19u);
  EXPECT_EQ(p.begin()->first, 1u);
  for (const auto& [i, v] : p) EXPECT_EQ(v, 7.25);
}

TEST(MovingAverages, WarmUpIsSeparateFromTheMinimum) {
  // tema has values from index 19, so its minimum of 60 rows yields 60 - 19 = 41 points. kama also
  // begins at 19 and gets 2 from 21 rows.
  EXPECT_EQ(count(run("tema", flat_bars(ramp(60)))->series[0]), 41u);
  EXPECT_EQ(count(run("kama", flat_bars(ramp(21)))->series[0]), 2u);
  // hma begins at index 22: 22 rows pass the minimum but hold no value yet, and the 23rd row
  // brings the first.
  EXPECT_EQ(count(run("hma", flat_bars(ramp(22)))->series[0]), 0u);
  EXPECT_EQ(count(run("hma", flat_bars(ramp(23)))->series[0]), 1u);
}

TEST(MovingAverages, GmmaListsTwelveAveragesInOrder) {
  auto out = run("gmma", flat_bars(ramp(60)));
  ASSERT_TRUE(out);
  ASSERT_EQ(out->series.size(), 12u);
  EXPECT_EQ(out->series[0].label, "EMA(3)");
  EXPECT_EQ(out->series[5].color, "#4fc3f7");
  EXPECT_EQ(out->series[11].label, "EMA(60)");
  EXPECT_EQ(out->series[11].color, "#f06292");
  // The longest average has its first value at index 59, so 60 rows give it a single point, and
  // with 59 the whole study is withheld, the short averages included.
  EXPECT_EQ(count(out->series[11]), 1u);
  EXPECT_FALSE(run("gmma", flat_bars(ramp(59))));
}

// --- Oscillators ---

TEST(Oscillators, RsiFromTheSecondBar) {
  // With no losses the ratio is g / (0 + g), so the index is 100 as soon as there is one price
  // change, at bar 1.
  std::vector<double> up = ramp(15);
  EXPECT_EQ(points(run("rsi", flat_bars(up))->series[0]).at(1), 100);
  std::vector<double> still(15, 3.0);
  // Bar 1 repeats the close, so both smoothed gain and loss are 0 and 0 / 0 gives no point. The
  // rise from 3 to 4 at bar 2 is the first gain and gives 100.
  still[2] = 4;
  auto p = points(run("rsi", flat_bars(still))->series[0]);
  EXPECT_FALSE(p.contains(1));
  EXPECT_EQ(p.at(2), 100);
  EXPECT_EQ(count(run("rsi", flat_bars(std::vector<double>(15, 3.0)))->series[0]), 0u);
}

TEST(Oscillators, RsiIsTheRatioOfTheSmoothedGainsAndLosses) {
  const Series close = closes(wavy_bars(300));
  // Index 0 stays NaN because it has no previous close; the smoothing then starts from the change
  // at bar 1 and not from a made-up zero.
  Series gain = nan_series(close.size()), loss = nan_series(close.size());
  for (std::size_t i = 1; i < close.size(); ++i) {
    const double d = close[i] - close[i - 1];
    gain[i] = d > 0 ? d : 0.0;
    // Losses keep their negative sign, which is why the ratio below takes the absolute value of
    // the smoothed loss.
    loss[i] = d < 0 ? d : 0.0;
  }
  const Series g = exp_smooth(gain, 1.0 / 14), l = exp_smooth(loss, 1.0 / 14);
  const Series rsi = relative_strength_index(close, 14);
  EXPECT_TRUE(std::isnan(rsi[0]));
  // The comparison is exact, so the order of operations is part of what is tested: multiplying by
  // 100 before the division can round differently from multiplying after it.
  for (std::size_t i = 1; i < close.size(); ++i) EXPECT_EQ(rsi[i], 100 * g[i] / (std::fabs(l[i]) + g[i])) << i;
}

TEST(Oscillators, FlatBarsGiveZeroStochasticAndNoWilliams) {
  // High, low and close coincide, so the range is zero. The stochastic divides by a guarded range
  // and gets 0, while Williams divides 0 by 0 and has no value at all.
  const auto rows = flat_bars(std::vector<double>(20, 5.0));
  auto stoch = run("stochastic", rows);
  auto k = points(stoch->series[0]);
  auto d = points(stoch->series[1]);
  // %K begins at bar 15 and %D, a further 3-bar mean, at bar 17, which leaves 5 and 3 points of
  // the 20 bars.
  EXPECT_EQ(k.size(), 5u);
  EXPECT_EQ(d.size(), 3u);
  for (const auto& [i, v] : k) EXPECT_EQ(v, 0);
  EXPECT_EQ(count(run("williams_r", rows)->series[0]), 0u);
}

TEST(Oscillators, WilliamsAtTheTopAndBottom) {
  std::vector<double> closes = ramp(14);
  // The last close, 14, is the highest of the window: ((14 - 1) / 13 - 1) * 100 = 0. Reversed, it
  // is the lowest and gives (0 / 13 - 1) * 100 = -100.
  auto top = points(run("williams_r", flat_bars(closes))->series[0]);
  EXPECT_EQ(top.at(13), 0);
  std::reverse(closes.begin(), closes.end());
  EXPECT_EQ(points(run("williams_r", flat_bars(closes))->series[0]).at(13), -100);
}

TEST(Oscillators, CciOfARamp) {
  auto p = points(run("cci", flat_bars(ramp(20)))->series[0]);
  ASSERT_EQ(p.size(), 1u);
  // The mean is 10.5 and the mean absolute deviation 5, so the value is (20 - 10.5) / (0.015 * 5)
  // = 126.666..., rounded to six places.
  EXPECT_EQ(p.at(19), 126.666667);
}

TEST(Oscillators, CmoAndConnors) {
  EXPECT_EQ(points(run("cmo", flat_bars(ramp(15)))->series[0]).at(1), 100);
  const auto rows = wavy_bars(101);
  // The minimum of 100 rows is one short of the first value, at index 100, so the result exists
  // with an empty series.
  EXPECT_EQ(count(run("connors_rsi", std::span(rows).first(100))->series[0]), 0u);
  auto p = points(run("connors_rsi", rows)->series[0]);
  ASSERT_EQ(p.size(), 1u);
  EXPECT_EQ(p.begin()->first, 100u);
}

TEST(Oscillators, StreakCounts) {
  const Series s = streak_lengths(Series{10, 11, 12, 12, 11, 10});
  // An unchanged close resets the streak to 0 and does not extend it, so the fall after the
  // repeated 12 counts from -1.
  EXPECT_EQ(s, (Series{0, 1, 2, 0, -1, -2}));
}

TEST(Oscillators, RankCorrelationLooksAtThePreviousFourteenCloses) {
  auto rising = ramp(15);
  EXPECT_EQ(points(run("rank_corr", flat_bars(rising))->series[0]).at(14), 100);
  // The window for bar 14 is bars 0 to 13, so even a crash in bar 14's own close leaves its value
  // at 100.
  rising[14] = -50;
  EXPECT_EQ(points(run("rank_corr", flat_bars(rising))->series[0]).at(14), 100);
  // Two equal closes share the mean of their ranks: ranks 1..12 then 13.5, 13.5.
  auto tied = ramp(15);
  // Bars 12 and 13 now both close at 13 and would hold ranks 13 and 14, hence 13.5 each.
  tied[13] = tied[12];
  const double rho = [] {
    std::vector<double> p(14);
    std::iota(p.begin(), p.end(), 1.0);
    p[12] = p[13] = 13.5;
    double cov = 0, vt = 0, vp = 0;
    for (std::size_t k = 0; k < 14; ++k) {
      // 7.5 is the mean of 1 to 14. Sharing ranks keeps their sum, so the same mean serves the
      // tied ranks too. Here cov and vp are 227 and vt is 227.5, giving about 99.89.
      const double dt = static_cast<double>(k + 1) - 7.5, dp = p[k] - 7.5;
      cov += dt * dp, vt += dt * dt, vp += dp * dp;
    }
    return cov / std::sqrt(vt * vp) * 100;
  }();
  // Points carry values rounded to six places, so the expected figure is rounded the same way
  // before the exact comparison.
  EXPECT_EQ(points(run("rank_corr", flat_bars(tied))->series[0]).at(14), round6(rho));
}

// The sliding order must give the ranks of a fresh sort of every window, ties included.
TEST(Oscillators, RankCorrelationEqualsAFreshSortOfEachWindow) {
  auto rows = wavy_bars(400);
  // Rounding to halves makes ties frequent, which is where an order kept up from bar to bar can
  // drift from a fresh sort: equal values enter and leave the window and the shared ranks change.
  for (auto& row : rows) row.close = std::round(row.close * 2) / 2;  // many equal closes
  Series close = closes(rows);
  auto p = points(run("rank_corr", rows)->series[0]);
  for (std::size_t i = 14; i < close.size(); ++i) {
    // The range is half-open and stops before bar i, matching the study's use of the previous
    // fourteen closes.
    std::vector<double> window(close.begin() + static_cast<std::ptrdiff_t>(i - 14),
                               close.begin() + static_cast<std::ptrdiff_t>(i));
    std::vector<double> ranks(14);
    for (std::size_t a = 0; a < 14; ++a) {
      double below = 0, equal = 0;
      for (std::size_t b = 0; b < 14; ++b) {
        below += window[b] < window[a] ? 1 : 0;
        equal += window[b] == window[a] ? 1 : 0;
      }
      // `equal` counts the value itself, so an untied value gets below + 1. Two equal values with
      // 12 below them get 12 + 3 / 2 = 13.5 each.
      ranks[a] = below + (equal + 1) / 2;
    }
    double cov = 0, vt = 0, vp = 0;
    for (std::size_t k = 0; k < 14; ++k) {
      const double dt = static_cast<double>(k + 1) - 7.5, dp = ranks[k] - 7.5;
      cov += dt * dp, vt += dt * dt, vp += dp * dp;
    }
    // When all fourteen closes are equal, every rank is exactly 7.5 and the variance exactly 0.
    // The correlation is then undefined and the study must leave the bar out.
    if (vp == 0) {
      EXPECT_FALSE(p.contains(i)) << i;
    } else {
      EXPECT_NEAR(p.at(i), cov / std::sqrt(vt * vp) * 100, 1e-6) << i;
    }
  }
}

// --- Momentum ---

TEST(Momentum, MacdSignalSeedIsTheMeanOfNineValues) {
  // 34 rows are the fewest that complete a signal: the MACD line starts at bar 25 and its nine
  // values up to bar 33 form the seed.
  const auto rows = wavy_bars(34);
  auto out = run("macd", rows);
  ASSERT_TRUE(out);
  auto macd = points(out->series[0]);
  EXPECT_EQ(macd.begin()->first, 25u);
  EXPECT_EQ(macd.size(), 9u);
  ASSERT_EQ(count(out->series[1]), 1u);
  ASSERT_EQ(count(out->series[2]), 1u);
  // The mean of the unrounded MACD values, checked against the rounded ones.
  double sum = 0;
  for (const auto& [i, v] : macd) sum += v;
  // Each rounded value can be off by half a millionth, and so can the signal, so the two sides may
  // differ by about 1e-6 without an error.
  EXPECT_NEAR(points(out->series[1]).at(33), sum / 9, 2e-6);
  EXPECT_EQ(out->series[2].kind, kova::domain::SeriesKind::Histogram);
  // A histogram carries its colour on the points, by sign, so the series itself has none.
  EXPECT_FALSE(out->series[2].color.has_value());
  EXPECT_FALSE(run("macd", std::span(rows).first(33)));
}

TEST(Momentum, MajorityVoteOverRisingCloses) {
  auto p = points(run("majority_rule", flat_bars(ramp(50)))->series[0]);
  for (std::size_t i = 0; i < 50; ++i) {
    // The total starts at -4 and rises by 2 at bars 4, 9, 19 and 49, where windows of 5, 10, 20
    // and 50 bars first fill. Each time one vote turns from -1 to +1, so a window that is not full
    // yet counts against.
    const double expected = i <= 3 ? -4 : i <= 8 ? -2 : i <= 18 ? 0 : i <= 48 ? 2 : 4;
    EXPECT_EQ(p.at(i), expected) << i;
  }
}

TEST(Momentum, FisherStartsAtZero) {
  const auto rows = wavy_bars(10);
  auto nine = run("fisher", std::span(rows).first(9));
  EXPECT_EQ(points(nine->series[0]), (std::map<std::size_t, double>{{8, 0}}));
  EXPECT_EQ(count(nine->series[1]), 0u);
  // The second line's first value, at bar 9, matches the first line's 0 of bar 8, and it starts
  // one bar later.
  EXPECT_EQ(points(run("fisher", rows)->series[1]).at(9), 0);
  // A median that never moves: x settles at -0.999 and Fisher falls towards ln(0.001/1.999).
  auto flat = points(run("fisher", flat_bars(std::vector<double>(200, 4.0)))->series[0]);
  // The first value is at bar 8, so 200 bars give 192. Half the logarithm plus half the previous
  // value converges on the whole logarithm, about -7.6, and that many halvings leave no visible
  // distance.
  EXPECT_EQ(flat.size(), 192u);
  EXPECT_NEAR(flat.at(199), std::log(0.001 / 1.999), 1e-6);
}

TEST(Momentum, TrueStrengthOfAConstantStep) {
  // Each price change is +0.5, so the smoothed change equals the smoothed absolute change and
  // their ratio is 1. tsi scales it to 100 and smi_ergodic leaves it at 1. A step of 0.5 is exact
  // in binary, which lets the test compare exactly.
  auto tsi = run("tsi", flat_bars(ramp(39, 10, 0.5)));
  for (const auto& s : tsi->series) {
    auto p = points(s);
    EXPECT_EQ(p.begin()->first, 24u);
    for (const auto& [i, v] : p) EXPECT_EQ(v, 100);
  }
  auto smi = run("smi_ergodic", flat_bars(ramp(26, 10, 0.5)));
  for (const auto& [i, v] : points(smi->series[0])) EXPECT_EQ(v, 1);
}

TEST(Momentum, RviOfBarsClosingAtTheirHigh) {
  std::vector<BarRow> rows;
  for (std::size_t i = 0; i < 20; ++i) {
    // The low cycles through 10, 11 and 12 so that prices move, yet each bar has close - open =
    // high - low = 2 and the ratio stays 1.
    const double low = 10 + static_cast<double>(i % 3);
    rows.push_back(testing::bar(low, low + 2, low, low + 2, 100, static_cast<std::int64_t>(i)));
  }
  auto p = points(run("rvi", rows)->series[0]);
  EXPECT_EQ(p.begin()->first, 12u);
  for (const auto& [i, v] : p) EXPECT_EQ(v, 1);
}

TEST(Momentum, PriceOscillatorAndRateOfChange) {
  // Both averages start at the first close, so their difference at bar 0 is exactly 0.
  EXPECT_EQ(points(run("price_osc", wavy_bars(26))->series[0]).at(0), 0);
  auto closes = ramp(14);
  // The rate of change looks 12 bars back: bar 13 would divide by this zero and gets no point,
  // while bar 12 divides by close 0, which is 1.
  closes[1] = 0;
  auto roc = points(run("roc", flat_bars(closes))->series[0]);
  EXPECT_FALSE(roc.contains(13));
  EXPECT_TRUE(roc.contains(12));
  EXPECT_EQ(count(run("acc_osc", wavy_bars(38))->series[0]), 1u);
}

TEST(Momentum, HistogramColoursByTheRoundedSign) {
  const auto rows = flat_bars(ramp(3));
  // At six places -0.0000004 becomes 0 and must print without a minus sign and take the colour of
  // the positive values; -0.000001 survives the rounding and takes the negative one.
  const auto series = make_histogram_series(rows, Series{-0.0000004, -0.000001, 2}, "H");
  ASSERT_EQ(series.points.size(), 3u);
  EXPECT_EQ(series.points[0].value.to_string(), "0");
  EXPECT_EQ(series.points[0].color, "#5fd7a3");
  EXPECT_EQ(series.points[1].color, "#f27983");
  EXPECT_EQ(series.points[2].color, "#5fd7a3");
  EXPECT_EQ(series.line_width, 0);
}

// --- Trend and direction ---

TEST(Trend, AdxNeedsFourteenBarsWhileDmDoesNot) {
  const auto rows = wavy_bars(14);
  auto adx = run("adx", rows);
  ASSERT_TRUE(adx);
  for (const auto& s : adx->series) EXPECT_EQ(points(s).size(), 1u) << s.label;
  EXPECT_FALSE(run("adx", std::span(rows).first(13)));
  // dm accepts the 13 rows that adx refuses, and its first line already has a value at bar 1.
  auto dm = run("dm", std::span(rows).first(13));
  ASSERT_TRUE(dm);
  EXPECT_EQ(first_index(dm->series[0]), 1u);
}

TEST(Trend, ConstantPricesGiveZeroDirectionAndNoAdx) {
  const auto rows = flat_bars(std::vector<double>(30, 8.0));
  auto adx = run("adx", rows);
  // Without movement both direction lines are 0, so the index would divide their difference, 0, by
  // their sum, 0, and has no point. The lines themselves are defined because the range they divide
  // by is kept from being zero.
  EXPECT_EQ(count(adx->series[0]), 0u);
  auto plus = points(adx->series[1]);
  EXPECT_EQ(plus.begin()->first, 13u);
  for (const auto& [i, v] : plus) EXPECT_EQ(v, 0);
  EXPECT_EQ(count(run("chop", rows)->series[0]), 0u);
  const auto vortex = run("vortex", rows);
  for (const auto& s : vortex->series) {
    for (const auto& [i, v] : points(s)) EXPECT_EQ(v, 0);
  }
}

TEST(Trend, AroonTakesTheNewestOfEqualHighs) {
  std::vector<double> closes(26, 5.0);
  closes[3] = 9;
  closes[10] = 9;
  auto out = run("aroon", flat_bars(closes));
  // The newest 9 is at bar 10, 15 bars before the last, which gives 40. Taking the older one at
  // bar 3 would give (1 - 22 / 25) * 100 = 12.
  EXPECT_EQ(points(out->series[0]).at(25), (1 - 15.0 / 25) * 100);
  // A new high on the last bar is 0 bars old, so the line reads 100.
  closes[25] = 10;
  EXPECT_EQ(points(run("aroon", flat_bars(closes))->series[0]).at(25), 100);
}

TEST(Trend, ShortInputsGiveEmptySeries) {
  const auto rows = wavy_bars(45);
  // Vortex accepts 14 rows but has its first value at index 14, so both lines are still empty.
  auto vortex = run("vortex", std::span(rows).first(14));
  EXPECT_EQ(count(vortex->series[0]) + count(vortex->series[1]), 0u);
  auto kst = run("kst", rows);
  EXPECT_EQ(count(kst->series[0]), 1u);
  EXPECT_EQ(count(kst->series[1]), 0u);
  auto dpo = points(run("dpo", std::span(rows).first(21))->series[0]);
  // The points stop at bar 9 although the last row is bar 20: the study places its values 11 bars
  // back.
  EXPECT_EQ(dpo.size(), 2u);
  EXPECT_TRUE(dpo.contains(8) && dpo.contains(9));
}

TEST(Trend, EndPointSlopeOfALine) {
  auto out = run("linreg_slope", flat_bars(ramp(30, 5, 0.25)));
  for (const auto& [i, v] : points(out->series[0])) EXPECT_EQ(v, 0.25);
  EXPECT_EQ(out->series[0].label, "End-Point Slope(20)");
}

// The closes are 100 + i, so each rate of change can be written out directly and the weights and
// scale checked without the library's own kernels.
TEST(Trend, KstKeepsItsHundredfoldScale) {
  const auto rows = flat_bars(ramp(45, 100, 1));
  auto p = points(run("kst", rows)->series[0]);
  // r1 at 44 is the mean of roc(10) over 35..44, and so on; the sum is scaled by 100 once more.
  auto mean_roc = [](std::size_t n, std::size_t window) {
    double sum = 0;
    // The window ends at bar 44. For the slowest pair it runs from bar 30, which reaches back to
    // bar 0, so 45 rows are just enough for one value.
    for (std::size_t i = 45 - window; i < 45; ++i) {
      const double now = 100 + static_cast<double>(i), then = 100 + static_cast<double>(i - n);
      sum += (now - then) * 100 / then;
    }
    return sum / static_cast<double>(window);
  };
  // The weights 1, 2, 3 and 4 go from the shortest rate to the longest. The rates are percentages
  // already, so the final factor of 100 comes on top of that.
  const double expected =
      (mean_roc(30, 15) * 4 + (mean_roc(20, 10) * 3 + (mean_roc(15, 10) * 2 + mean_roc(10, 10)))) * 100;
  EXPECT_NEAR(p.at(44), expected, 1e-6);
}

// --- Volatility ---

TEST(Volatility, AtrAndTheTwinVolatilities) {
  const auto rows = wavy_bars(60);
  // The average begins at bar 13, so the 15 rows of the study's minimum show bars 13 and 14.
  EXPECT_EQ(count(run("atr", std::span(rows).first(15))->series[0]), 2u);
  // The two studies go by different names but must agree point for point, rounding included.
  EXPECT_EQ(points(run("hist_vol", rows)->series[0]), points(run("vol_cc", rows)->series[0]));
  EXPECT_EQ(count(run("vol_zt_cc", std::span(rows).first(40))->series[0]), 1u);
}

TEST(Volatility, TwentyEqualCloses) {
  const auto rows = flat_bars(std::vector<double>(20, 4.0));
  EXPECT_EQ(points(run("std_dev", rows)->series[0]).at(19), 0);
  EXPECT_EQ(points(run("std_error", rows)->series[0]).at(19), 0);
  // All three bands coincide with the close here. The study must still give a defined value, 1,
  // and no gap.
  EXPECT_EQ(points(run("bb_pctb", rows)->series[0]).at(19), 1);
  // 2^-52 * 100 / 4 rounds to 0 at six places.
  EXPECT_EQ(points(run("bb_width", rows)->series[0]).at(19), 0);
  for (const auto& [i, v] : points(run("rel_vol_idx", rows)->series[0])) EXPECT_EQ(v, 0);
}

// --- Volume ---

TEST(Volume, FiveBars) {
  const auto rows = wavy_bars(5);
  struct Case {
    const char* id;
    std::size_t points;
  };
  // obv and pvt compare with the previous close and so lack bar 0; the other three have a value
  // for each of the five bars.
  for (const Case& c : {Case{"obv", 4}, Case{"pvt", 4}, Case{"acc_dist", 5}, Case{"net_volume", 5}, Case{"acc_swing", 5}}) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(count(run(c.id, rows)->series[0]), c.points);
  }
  EXPECT_FALSE(run("chaikin_osc", rows));
}

TEST(Volume, ZeroVolumeAndFlatPrices) {
  // Without volume both money flows are 0, and the small constant in the denominator turns 0 / 0
  // into 0. cmf has no such term and leaves its bars out.
  const auto quiet = flat_bars(ramp(20), 0);
  for (const auto& [i, v] : points(run("mfi", quiet)->series[0])) EXPECT_EQ(v, 0);
  EXPECT_EQ(count(run("cmf", quiet)->series[0]), 0u);
  // The oscillator divides by an average volume, which is 0 at bar 0 here. With real volume both
  // averages start at the same first value, so bar 0 gives 0.
  EXPECT_FALSE(points(run("vol_osc", quiet)->series[0]).contains(0));
  EXPECT_EQ(points(run("vol_osc", wavy_bars(20))->series[0]).at(0), 0);
  EXPECT_EQ(points(run("chaikin_osc", wavy_bars(20))->series[0]).at(0), 0);
  // An unchanged typical price counts as outflow, so there is no inflow and the index is 0 and not
  // a neutral 50.
  for (const auto& [i, v] : points(run("mfi", flat_bars(std::vector<double>(20, 3.0)))->series[0])) EXPECT_EQ(v, 0);
}

TEST(Volume, MoneyFlowOverTheLastFourteenFlows) {
  const auto rows = wavy_bars(120);
  const Series mfi = money_flow_index(rows, 14);
  auto tp = [&](std::size_t i) { return (rows[i].high + rows[i].low + rows[i].close) / 3; };
  for (std::size_t i = 0; i < rows.size(); ++i) {
    // The first flow belongs to bar 1, as it needs a previous bar, so fourteen flows are complete
    // only at bar 14.
    if (i < 14) {
      EXPECT_TRUE(std::isnan(mfi[i])) << i;
      continue;
    }
    double positive = 0, negative = 0;
    // Summing each window afresh checks that the values stay right after many bars have entered
    // and left it.
    for (std::size_t j = i - 13; j <= i; ++j) {
      const double raw = tp(j) * rows[j].volume;
      (tp(j) > tp(j - 1) ? positive : negative) += raw;
    }
    // The library adds a tiny constant to the denominator and this sum does not, so the two can
    // differ slightly and get a tolerance.
    EXPECT_NEAR(mfi[i], positive * 100 / (negative + positive), 1e-9) << i;
  }
}

TEST(Volume, ObvHoldsOnEqualCloses) {
  auto p = points(run("obv", flat_bars(std::vector<double>{1, 2, 2, 1, 1}, 10))->series[0]);
  // The rise adds 10, the repeated close holds it, the fall takes 10 off again and the last bar
  // holds 0. Bar 0 has no point because it has nothing to compare with.
  EXPECT_EQ(p, (std::map<std::size_t, double>{{1, 10}, {2, 10}, {3, 0}, {4, 0}}));
}

TEST(Volume, KlingerAndNetVolume) {
  auto kvo = run("klinger", wavy_bars(68));
  EXPECT_EQ(first_index(kvo->series[0]), 55u);
  // Bars 55 to 67 make 13 values, just enough for the signal's single value at bar 67.
  EXPECT_EQ(count(kvo->series[0]), 13u);
  EXPECT_EQ(points(kvo->series[1]).size(), 1u);
  const BarRow even[] = {testing::bar(5, 6, 4, 5, 70)};
  const auto net = make_histogram_series(even, Series{70}, "Net Vol");
  // The bar opens and closes at 5, and its whole volume of 70 must count as positive, with the
  // matching colour.
  auto out = run("net_volume", std::vector<BarRow>(5, even[0]));
  EXPECT_EQ(out->series[0].points[0].value.to_string(), "70");
  EXPECT_EQ(out->series[0].points[0].color, "#5fd7a3");
}

TEST(Volume, SwingIndexCarriesOverFlatBars) {
  std::vector<BarRow> rows = {testing::bar(10, 11, 9, 10, 1, 0), testing::bar(10, 10, 10, 10, 1, 1),
                              testing::bar(10, 12, 10, 12, 1, 2), testing::bar(12, 12, 12, 12, 1, 3),
                              testing::bar(12, 12, 12, 12, 1, 4)};
  auto p = points(run("acc_swing", rows)->series[0]);
  EXPECT_EQ(p.at(0), 0);
  EXPECT_EQ(p.at(1), 0);  // high, low and previous close all 10
  // Bar 2: TR 2, K 2, N = 2 + 0.5 * 2 + 0.25 * 0 = 3, SI = (50 * 3 / 2) * (2 / 2) = 75.
  EXPECT_EQ(p.at(2), 75);
  // Bar 4 repeats bar 3 with no range at all. It must add 0 to the running total, as a NaN there
  // would spoil each later value.
  EXPECT_EQ(p.at(4), p.at(3));
}

// --- Bands and channels ---

TEST(Bands, BollingerUsesTheSampleDeviation) {
  auto out = run("bb", flat_bars(ramp(20)));
  ASSERT_EQ(out->series[0].label, "BB Upper");
  EXPECT_EQ(out->series[1].line_style, 0);
  const double upper = points(out->series[0]).at(19);
  const double mid = points(out->series[1]).at(19);
  // The sample variance of 1 to 20 is 35; dividing by 20 in place of 19 would give 33.25 and fail
  // here. The tolerance covers the rounding of both points.
  EXPECT_NEAR(upper - mid, 2 * std::sqrt(35.0), 2e-6);
  auto flat = run("bb", flat_bars(std::vector<double>(20, 3.0)));
  // With equal closes the deviation is 0, so the outer bands must meet exactly.
  EXPECT_EQ(points(flat->series[0]), points(flat->series[2]));
}

TEST(Bands, StandardErrorBandsWaitForTwentyResiduals) {
  const auto rows = wavy_bars(39);
  // The middle line starts at bar 19 and the outer ones need twenty residuals from it, bars 19 to
  // 38. 38 rows hold nineteen of them, and the 39th completes the first value.
  auto short_out = run("std_error_bands", std::span(rows).first(38));
  EXPECT_EQ(count(short_out->series[0]), 0u);
  EXPECT_EQ(first_index(short_out->series[1]), 19u);
  auto out = run("std_error_bands", rows);
  EXPECT_EQ(count(out->series[0]), 1u);
  EXPECT_EQ(count(out->series[2]), 1u);
}

TEST(Bands, KeltnerWidthAndChannels) {
  const auto rows = wavy_bars(40);
  auto kc = run("keltner", rows);
  const Series tr = true_range(rows, false);
  // At bar 19 the average range is still its seed, the plain mean of the first twenty true ranges,
  // bar 0 included, so the band's width can be checked without any smoothing.
  const double mean_tr = std::accumulate(tr.begin(), tr.begin() + 20, 0.0) / 20;
  EXPECT_NEAR(points(kc->series[2]).at(19) - points(kc->series[1]).at(19), 1.5 * mean_tr, 2e-6);
  auto pc = run("price_channel", rows);
  auto dc = run("donchian", rows);
  // Both studies draw the same extremes but list them in a different order, so the indexes here
  // differ on purpose.
  EXPECT_EQ(points(pc->series[0]), points(dc->series[2]));
  EXPECT_EQ(points(pc->series[1]), points(dc->series[0]));
}

// --- Trend-following overlays ---

TEST(Overlays, IchimokuSpans) {
  const auto rows = wavy_bars(77);
  EXPECT_FALSE(run("ichimoku", std::span(rows).first(76)));
  auto out = run("ichimoku", rows);
  EXPECT_EQ(count(out->series[3]), 1u);
  // The 52-bar window fills at bar 51 and its span is drawn 25 bars ahead, at 76. The other span
  // is ready at bar 25 and appears at 50, so 77 rows are the fewest that show both.
  EXPECT_EQ(first_index(out->series[3]), 76u);
  EXPECT_EQ(first_index(out->series[2]), 50u);
}

TEST(Overlays, ParabolicSarFirstBarIsClamped) {
  std::vector<BarRow> rows = {testing::bar(10, 11, 9, 10, 1, 0), testing::bar(10, 12, 9.5, 11, 1, 1)};
  // The first two bars carry the case; the copies just bring the input to five rows. They share
  // bar 1's time until the loop gives each its own day.
  rows.resize(5, rows[1]);
  for (std::size_t i = 2; i < rows.size(); ++i) rows[i].time = testing::day(static_cast<std::int64_t>(i));
  auto out = run("psar", rows);
  auto long_side = points(out->series[0]);
  // The candidate is 9 + (11 - 9) * 0.02 = 9.04. A long stop may not rise above the previous bar's
  // low, which is 9.
  EXPECT_EQ(long_side.at(1), 9);  // candidate 9.04 clamped to the previous low
  EXPECT_EQ(out->series[0].point_size, 2);
  EXPECT_EQ(out->series[0].line_width, 0);
}

TEST(Overlays, ParabolicSarReversalUsesTheOldExtreme) {
  // Long from bar 0; bar 3 breaks below the stop: the short side shows the long extreme.
  std::vector<BarRow> rows = {testing::bar(10, 11, 9, 10, 1, 0), testing::bar(10, 12, 10, 11, 1, 1),
                              testing::bar(11, 13, 11, 12, 1, 2), testing::bar(12, 12.5, 5, 6, 1, 3),
                              testing::bar(6, 7, 4, 5, 1, 4)};
  // The stop reaches 9 and 9.12 while the extreme rises to 13 and the factor to 0.06. Bar 3's
  // candidate is 9.12 + (13 - 9.12) * 0.06 = 9.3528, above its low of 5, so the trend turns there.
  auto out = run("psar", rows);
  auto short_side = points(out->series[1]);
  EXPECT_EQ(short_side.at(3), 13);
  // On the reversal bar just the new side has a point, so the two lines never overlap there.
  EXPECT_FALSE(points(out->series[0]).contains(3));
  // Next bar: candidate = (4... ) starts from SAR 13, EP 5 with AF 0.02: 13 + (5 - 13) * 0.02 = 12.84,
  // clamped up to the previous high 12.5 is lower, so the stop stays 12.84.
  EXPECT_EQ(short_side.at(4), 12.84);
}

TEST(Overlays, SupertrendStartsLongAtTheTenthBar) {
  const auto rows = wavy_bars(11);
  auto out = run("supertrend", rows);
  // Eleven rows are the minimum, yet the line already begins at bar 9, one bar before the last.
  EXPECT_EQ(first_index(out->series[0]), 9u);
  EXPECT_EQ(out->series[0].line_width, 2);
}

TEST(Overlays, ZigZagPivots) {
  auto p = points(run("zigzag", flat_bars(std::vector<double>{100, 106, 104, 110, 103, 98}))->series[0]);
  // The dip from 106 to 104 is too small to count, so the high moves on to 110, and the drop to
  // 103 confirms it. The last point is the extreme of the leg still under way.
  EXPECT_EQ(p, (std::map<std::size_t, double>{{0, 100}, {3, 110}, {5, 98}}));
  auto calm = points(run("zigzag", flat_bars(std::vector<double>{100, 102, 99, 101, 103}))->series[0]);
  // No swing is large enough to confirm a turn, so the starting point stands alone.
  EXPECT_EQ(calm, (std::map<std::size_t, double>{{0, 100}}));
  EXPECT_FALSE(run("zigzag", flat_bars(std::vector<double>{100, 102, 99, 101})));
}

// --- Levels, transforms, profile ---

TEST(Levels, PivotsFractalsAndTransforms) {
  std::vector<BarRow> rows(5, testing::bar(9, 12, 8, 10));
  auto pivot = run("pivot", rows);
  // The pivot is (12 + 8 + 10) / 3 = 10. The levels follow as 2 * 10 - 8 = 12, 10 + (12 - 8) = 14,
  // 2 * 10 - 12 = 8 and 10 - 4 = 6.
  std::vector<double> expected = {10, 12, 14, 8, 6};
  for (std::size_t s = 0; s < 5; ++s) EXPECT_EQ(points(pivot->series[s]).at(0), expected[s]) << s;
  std::vector<BarRow> avg(5, testing::bar(1, 4, 1, 2));
  EXPECT_EQ(points(run("avg_price", avg)->series[0]).at(0), 2);

  // Open, low and close are the same on each bar, so just the highs decide where a fractal forms.
  auto highs_of = [](std::vector<double> highs) {
    std::vector<BarRow> r;
    for (std::size_t i = 0; i < highs.size(); ++i) {
      r.push_back(testing::bar(0.5, highs[i], 0.5, 0.5, 1, static_cast<std::int64_t>(i)));
    }
    return r;
  };
  auto up = run("williams_fractal", highs_of({1, 2, 5, 2, 1}));
  EXPECT_EQ(points(up->series[0]), (std::map<std::size_t, double>{{2, 5}}));
  EXPECT_EQ(up->series[0].point_size, 3);
  // The middle bar must be strictly higher than two bars on each side. Its right neighbour ties
  // with it, and that neighbour has just one bar after it, so neither qualifies.
  EXPECT_EQ(count(run("williams_fractal", highs_of({1, 2, 5, 5, 1}))->series[0]), 0u);
}

TEST(Levels, FiftyTwoWeekWindow) {
  // Falling closes keep the high at the oldest bar in the window. At bar 251 the 252 bars still
  // include the 1000 of bar 0; at 252 it drops out and 999 takes over. Before the window is full,
  // the bars so far are used.
  auto closes = ramp(300, 1000, -1);
  auto out = run("52wk", flat_bars(closes));
  auto high = points(out->series[0]);
  EXPECT_EQ(high.at(0), 1000);
  EXPECT_EQ(high.at(251), 1000);
  EXPECT_EQ(high.at(252), 999);
}

TEST(Levels, VolumeProfileBins) {
  // With one price throughout there is no range to divide into bins, so there is no result despite
  // enough rows.
  EXPECT_FALSE(run("vol_profile", flat_bars(std::vector<double>(10, 5.0))));
  auto rows = ranged_bars(ramp(10, 10, 1));
  auto out = run("vol_profile", rows);
  ASSERT_TRUE(out);
  ASSERT_EQ(out->bins.size(), 40u);
  // The range is 9..20; the largest close (19) sits in the bin that holds it.
  rows.back().high = rows.back().close;
  out = run("vol_profile", rows);
  EXPECT_EQ(out->bins.back().second, 1000);
}

}  // namespace
}  // namespace kova::indicators

namespace kova::indicators {
namespace {

// Bit for bit, NaN equal to NaN.
bool same_values(const Series& a, const Series& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const bool both_nan = std::isnan(a[i]) && std::isnan(b[i]);
    // Comparing bits tells 0.0 from -0.0, which == would not. NaNs match whatever their payload.
    if (!both_nan && std::bit_cast<std::uint64_t>(a[i]) != std::bit_cast<std::uint64_t>(b[i])) return false;
  }
  return true;
}

// The studies over bars give the same values from columns as from rows: on wavy bars longer
// than a block, on bars with zero ranges and unchanged closes (the guards and restarts), with
// non-finite prices (the voided windows and the clamps' second pass), and on too few bars.
TEST(BarColumns, StudiesGiveTheRowsValues) {
  // The empty case matters because its column pointers may be null, so a study must go by the size
  // before it reads.
  std::vector<std::vector<BarRow>> cases = {wavy_bars(1000), ranged_bars(ramp(40)), flat_bars(ramp(3)), {}};
  auto gaps = wavy_bars(700, 11);
  // Bar 5 falls inside the first 14-bar window and bars 300 and 301 well after the start, so gaps
  // are met both during warm-up and in full flow.
  gaps[5].close = kNaN;
  gaps[300].high = std::numeric_limits<double>::infinity();
  gaps[301].low = kNaN;
  cases.push_back(gaps);
  auto flat = wavy_bars(500, 3);
  for (std::size_t i = 0; i < flat.size(); i += 37) flat[i].high = flat[i].low = flat[i].close;
  cases.push_back(flat);
  for (const auto& rows : cases) {
    const Series high = highs(rows), low = lows(rows), close = closes(rows), volume = volumes(rows);
    // The columns are plain pointers into the series above, which must outlive each call that uses
    // them.
    const BarColumns bars{high.data(), low.data(), close.data(), volume.data(), rows.size()};
    // Only the columns a study reads are needed.
    const BarColumns hlc{high.data(), low.data(), close.data(), nullptr, rows.size()};
    SCOPED_TRACE(rows.size());
    EXPECT_TRUE(same_values(average_true_range(hlc, 14, false), average_true_range(rows, 14, false)));
    EXPECT_TRUE(same_values(average_true_range(hlc, 14, true), average_true_range(rows, 14, true)));
    for (std::size_t k = 0; k < 3; ++k) {
      EXPECT_TRUE(same_values(directional_movement(hlc, 14)[k], directional_movement(rows, 14)[k]));
    }
    // 40 equals the length of the ranged case, which then has exactly one full window, and exceeds
    // the three-row case, which has none.
    for (std::size_t lookback : {14u, 40u}) {
      for (std::size_t k = 0; k < 2; ++k) {
        EXPECT_TRUE(same_values(stochastic_lines(hlc, lookback, 3, 3)[k], stochastic_lines(rows, lookback, 3, 3)[k]));
      }
      EXPECT_TRUE(same_values(williams_percent_r(hlc, lookback), williams_percent_r(rows, lookback)));
    }
    // On-balance volume gets null for high and low, so a change that makes it read either would
    // fail here.
    EXPECT_TRUE(same_values(on_balance_volume(BarColumns{nullptr, nullptr, close.data(), volume.data(), rows.size()}),
                            on_balance_volume(rows)));
    // The stop and reverse works from highs and lows alone; close and volume are null to hold it
    // to that.
    const BarColumns hl{high.data(), low.data(), nullptr, nullptr, rows.size()};
    for (std::size_t k = 0; k < 2; ++k) {
      EXPECT_TRUE(same_values(parabolic_sar(hl, 0.02, 0.2)[k], parabolic_sar(rows, 0.02, 0.2)[k]));
    }
    EXPECT_TRUE(same_values(commodity_channel_index(hlc, 20), commodity_channel_index(rows, 20)));
    EXPECT_TRUE(same_values(money_flow_index(bars, 14), money_flow_index(rows, 14)));
  }
}

}  // namespace
}  // namespace kova::indicators
