// Trend and directional studies: direction, strength and choppiness of a trend.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>

#include "computations.hpp"
#include "kernels.hpp"
#include "lanes.hpp"
#include "output.hpp"
#include "studies.hpp"

namespace kova::indicators {
namespace {

// Moves below the machine epsilon (a negative zero included) count as exactly 0.
inline double tidy(double x) { return std::fabs(x) < kEpsilon ? 0.0 : x; }

}  // namespace

namespace {

// +DM and -DM of each bar: the larger move when it is positive, else 0 (NaN for the first bar,
// whose previous high and low are NaN).
__attribute__((target_clones("avx2", "default"))) void directional_moves(const double* high, const double* low,
                                                                         std::size_t count, double* plus,
                                                                         double* minus) {
  std::size_t j = 0;
  for (; j + 4 <= count; j += 4) {
    Lanes4 h, previous_h, l, previous_l;
    load4(h, high + j + 1);
    load4(previous_h, high + j);
    load4(l, low + j + 1);
    load4(previous_l, low + j);
    const Lanes4 up = h - previous_h;
    const Lanes4 down = previous_l - l;
    const Lanes4 zero = {0, 0, 0, 0};
    Lanes4 p = (up > down) & (up > zero) ? up : up * 0;
    Lanes4 m = (down > up) & (down > zero) ? down : down * 0;
    Lanes4 p_size = p;
    Lanes4 m_size = m;
    abs4(p_size);
    abs4(m_size);
    p = p_size < kEpsilon ? zero : p;
    m = m_size < kEpsilon ? zero : m;
    store4(plus + j, p);
    store4(minus + j, m);
  }
  for (; j < count; ++j) {
    const double up = high[j + 1] - high[j];
    const double down = low[j] - low[j + 1];
    plus[j] = tidy((up > down) & (up > 0) ? up : up * 0);
    minus[j] = tidy((down > up) & (down > 0) ? down : down * 0);
  }
}

// exp_smooth one value at a time: from the first finite value on, NaN before it.
class Smoothing {
 public:
  explicit Smoothing(double alpha) : alpha_(alpha), keep_(1 - alpha) {}
  double next(double x) {
    if (finite(x)) {
      value_ = started_ ? alpha_ * x + keep_ * value_ : x;
      started_ = true;
    }
    return started_ ? value_ : kNaN;
  }

  // next() over count values (see SeededAverage::run).
  [[gnu::noinline]] void run(const double* in, std::size_t count, double* out) {
    Smoothing local = *this;
    for (std::size_t j = 0; j < count; ++j) out[j] = local.next(in[j]);
    *this = local;
  }

 private:
  double alpha_;
  double keep_;
  double value_ = 0;
  bool started_ = false;
};

// The three smoothings of a block in place and, in the same loop, the ADX smoothing of the
// previous block's DX values (prev_count >= count): four independent chains of dependent steps
// side by side (see SeededAverage::run for the local copies).
[[gnu::noinline]] void smooth_block(SeededAverage& average, Smoothing& plus_dm, Smoothing& minus_dm, Smoothing& adx,
                                    std::size_t from, std::size_t count, double* tr, double* plus, double* minus,
                                    double* previous_dx, std::size_t prev_count) {
  SeededAverage a = average;
  Smoothing p = plus_dm;
  Smoothing m = minus_dm;
  Smoothing x = adx;
  std::size_t j = 0;
  for (; j < count; ++j) {
    tr[j] = a.next(from + j, tr[j]);
    plus[j] = p.next(plus[j]);
    minus[j] = m.next(minus[j]);
    if (j < prev_count) previous_dx[j] = x.next(previous_dx[j]);
  }
  for (; j < prev_count; ++j) previous_dx[j] = x.next(previous_dx[j]);
  average = a;
  plus_dm = p;
  minus_dm = m;
  adx = x;
}

// +DI, -DI (in place of the smoothed moves) and DX of a block.
__attribute__((target_clones("avx2", "default"))) void directional_indexes(const double* atr, double* plus,
                                                                           double* minus, std::size_t count,
                                                                           double* dx) {
  for (std::size_t j = 0; j < count; ++j) {
    const double f = 100 / atr[j];
    plus[j] *= f;
    minus[j] *= f;
    dx[j] = std::fabs(plus[j] - minus[j]) * 100 / (plus[j] + minus[j]);
  }
}

}  // namespace

namespace {

template <class Bars>
std::array<Series, 3> directional_movement_of(const Bars& bars, std::size_t n) {
  const std::size_t size = bar_count(bars);
  // Without the average true range every output is NaN.
  if (n == 0 || n > size) return {nan_series(size), nan_series(size), nan_series(size)};
  const double alpha = 1.0 / static_cast<double>(n);
  // One pass a block: true ranges and moves, their smoothings, then the indexes; the ADX
  // smoothing of a block runs with the next block's smoothings. The pass starts over with the
  // guard when a zero high-low range turns up (see average_true_range).
  double guard = 0;
  for (;;) {
    // Every value is written in place, once by its block's pass and then smoothed there (the
    // ADX a block later), while the block is still in the first-level cache.
    std::array<Series, 3> out;
    for (auto& series : out) grow_unset(series, size);
    SeededAverage average = SeededAverage::wilder(n);
    Smoothing plus_dm(alpha);
    Smoothing minus_dm(alpha);
    Smoothing adx(alpha);
    RowColumns columns;
    double tr[kRowBlock];
    double* previous_dx = nullptr;
    std::size_t prev_count = 0;
    bool restart = false;
    for (std::size_t from = 0; from < size && !restart; from += kRowBlock) {
      const std::size_t count = std::min(kRowBlock, size - from);
      double* plus = out[1].data() + from;
      double* minus = out[2].data() + from;
      columns.load(bars, from, count);
      restart = true_ranges(columns, count, guard, tr) && guard == 0;
      if (from == 0) tr[0] = kNaN;
      directional_moves(columns.high, columns.low, count, plus, minus);
      smooth_block(average, plus_dm, minus_dm, adx, from, count, tr, plus, minus, previous_dx, prev_count);
      previous_dx = out[0].data() + from;
      directional_indexes(tr, plus, minus, count, previous_dx);
      prev_count = count;
    }
    if (restart) {
      guard = kEpsilon;
      continue;
    }
    adx.run(previous_dx, prev_count, previous_dx);
    return out;
  }
}

}  // namespace

std::array<Series, 3> directional_movement(std::span<const BarRow> rows, std::size_t n) {
  return directional_movement_of(rows, n);
}

std::array<Series, 3> directional_movement(const BarColumns& bars, std::size_t n) {
  return directional_movement_of(bars, n);
}

std::array<Series, 2> smoothed_directional_moves(std::span<const BarRow> rows, std::size_t n) {
  const std::size_t size = rows.size();
  Series plus;
  Series minus;
  plus.reserve(size);
  minus.reserve(size);
  RowColumns columns;
  double p[kRowBlock];
  double m[kRowBlock];
  for (std::size_t from = 0; from < size; from += kRowBlock) {
    const std::size_t count = std::min(kRowBlock, size - from);
    columns.load(rows, from, count);
    directional_moves(columns.high, columns.low, count, p, m);
    append(plus, p, count);
    append(minus, m, count);
  }
  const double alpha = 1.0 / static_cast<double>(n);
  return {exp_smooth(plus, alpha), exp_smooth(minus, alpha)};
}

namespace {

// Offset back from each index to the newest extreme of the window ending there.
Series bars_since_extreme(Values values, std::size_t window, bool highest) {
  Series out = nan_series(values.size());
  if (window == 0) return out;
  std::vector<std::uint32_t> bad(values.size() + 1, 0);
  for (std::size_t i = 0; i < values.size(); ++i) bad[i + 1] = bad[i] + (finite(values[i]) ? 0 : 1);
  for (std::size_t i = window - 1; i < values.size(); ++i) {
    if (bad[i + 1] != bad[i + 1 - window]) continue;
    std::size_t best = 0;
    double kept = values[i];
    for (std::size_t offset = 1; offset < window; ++offset) {
      const double x = values[i - offset];
      if (highest ? x > kept : x < kept) {
        kept = x;
        best = offset;
      }
    }
    out[i] = static_cast<double>(best);
  }
  return out;
}

}  // namespace

std::optional<StudyOutput> study_adx(std::span<const BarRow> rows) {
  if (rows.size() < 14) return std::nullopt;
  const auto dm = directional_movement(rows, 14);
  StudyOutput output;
  output.series.push_back(make_series(rows, dm[0], line("ADX", "#ffffff")));
  output.series.push_back(make_series(rows, dm[1], line("+DI", "#5fd7a3")));
  output.series.push_back(make_series(rows, dm[2], line("-DI", "#f27983")));
  return output;
}

std::optional<StudyOutput> study_dm(std::span<const BarRow> rows) {
  const auto dm = smoothed_directional_moves(rows, 14);
  return two_series_study(rows, 1, dm[0], line("+DM", "#5fd7a3"), dm[1], line("-DM", "#f27983"));
}

std::optional<StudyOutput> study_aroon(std::span<const BarRow> rows) {
  if (rows.size() < 25) return std::nullopt;
  constexpr std::size_t p = 25;
  const Series hi = bars_since_extreme(highs(rows), p + 1, true);
  const Series lo = bars_since_extreme(lows(rows), p + 1, false);
  Series up(rows.size());
  Series down(rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    up[i] = (1 - hi[i] / static_cast<double>(p)) * 100;
    down[i] = (1 - lo[i] / static_cast<double>(p)) * 100;
  }
  return two_series_study(rows, 25, up, line("Aroon Up", "#5fd7a3"), down, line("Aroon Down", "#f27983"));
}

std::optional<StudyOutput> study_vortex(std::span<const BarRow> rows) {
  if (rows.size() < 14) return std::nullopt;
  const Series s = rolling_sum(true_range(rows, false), 14);
  const Series high = highs(rows);
  const Series low = lows(rows);
  const Series prev_low = lag(low, 1);
  const Series prev_high = lag(high, 1);
  Series vm_plus(rows.size());
  Series vm_minus(rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    vm_plus[i] = std::fabs(high[i] - prev_low[i]);
    vm_minus[i] = std::fabs(low[i] - prev_high[i]);
  }
  return two_series_study(rows, 14, divide(rolling_sum(vm_plus, 14), s), line("VI+", "#5fd7a3"),
                          divide(rolling_sum(vm_minus, 14), s), line("VI-", "#f27983"));
}

std::optional<StudyOutput> study_trix(std::span<const BarRow> rows) {
  if (rows.size() < 44) return std::nullopt;
  const Series e = ema(ema(ema(closes(rows), 15), 15), 15);
  const Series trix = scale(relative_change(e, 1), 100);
  return two_series_study(rows, 44, trix, line("TRIX", "#ab47bc"), rolling_mean(trix, 9),
                          line("TRIX Signal", "#ff7043"));
}

std::optional<StudyOutput> study_kst(std::span<const BarRow> rows) {
  if (rows.size() < 45) return std::nullopt;
  const Series close = closes(rows);
  const Series r1 = rolling_mean(roc(close, 10), 10);
  const Series r2 = rolling_mean(roc(close, 15), 10);
  const Series r3 = rolling_mean(roc(close, 20), 10);
  const Series r4 = rolling_mean(roc(close, 30), 15);
  Series kst(close.size());
  // The weighted sum of percentages is scaled by 100 once more; saved charts and their
  // thresholds are on this scale, which the label states.
  for (std::size_t i = 0; i < kst.size(); ++i) kst[i] = (r4[i] * 4 + (r3[i] * 3 + (r2[i] * 2 + r1[i]))) * 100;
  return two_series_study(rows, 45, kst, line("KST (x100)", "#4fc3f7"), rolling_mean(kst, 9),
                          line("KST Signal", "#ff7043"));
}

std::optional<StudyOutput> study_dpo(std::span<const BarRow> rows) {
  if (rows.size() < 21) return std::nullopt;
  constexpr std::size_t n = 20;
  const Series close = closes(rows);
  const Series s = sma(close, n);
  Series dpo = nan_series(close.size());
  for (std::size_t i = 0; i + n / 2 + 1 < close.size(); ++i) dpo[i] = close[i] - s[i + n / 2 + 1];
  return single_series_study(rows, dpo, 21, line("DPO(20)", "#ff8a65"));
}

std::optional<StudyOutput> study_coppock(std::span<const BarRow> rows) {
  if (rows.size() < 35) return std::nullopt;
  const Series close = closes(rows);
  return single_series_study(rows, wma(add(roc(close, 11), roc(close, 14)), 10), 35, line("Coppock", "#ce93d8"));
}

std::optional<StudyOutput> study_mass_index(std::span<const BarRow> rows) {
  if (rows.size() < 41) return std::nullopt;
  const Series e1 = ema(guarded_diff(highs(rows), lows(rows)), 9);
  const Series e2 = ema(e1, 9);
  return single_series_study(rows, rolling_sum(divide(e1, e2), 25), 41, line("Mass Index", "#bcaaa4"));
}

std::optional<StudyOutput> study_chop(std::span<const BarRow> rows) {
  if (rows.size() < 15) return std::nullopt;
  const Series s = rolling_sum(average_true_range(rows, 1, false), 14);
  const Series hh = rolling_highest(highs(rows), 14);
  const Series ll = rolling_lowest(lows(rows), 14);
  Series chop(rows.size());
  const double log14 = std::log10(14.0);
  for (std::size_t i = 0; i < rows.size(); ++i) chop[i] = (std::log10(s[i]) - std::log10(hh[i] - ll[i])) * 100 / log14;
  return single_series_study(rows, chop, 15, line("Chop(14)", "#7986cb"));
}

std::optional<StudyOutput> study_chop_zone(std::span<const BarRow> rows) {
  if (rows.size() < 35) return std::nullopt;
  Series angle = change(ema(closes(rows), 34), 1);
  for (double& x : angle) x = std::atan(x) * 57.29577951308232;
  return histogram_study(rows, angle, 35, "Chop Zone");
}

std::optional<StudyOutput> study_trend_strength(std::span<const BarRow> rows) {
  if (rows.size() < 25) return std::nullopt;
  const Series close = closes(rows);
  const Series f = sma(close, 7);
  const Series s = sma(close, 25);
  Series value(close.size());
  for (std::size_t i = 0; i < value.size(); ++i) value[i] = (f[i] - s[i]) / s[i] * 100;
  return single_series_study(rows, value, 25, line("TSIdx", "#4db6ac"));
}

std::optional<StudyOutput> study_linreg_slope(std::span<const BarRow> rows) {
  if (rows.size() < 21) return std::nullopt;
  // The slope between the window's two end points, not a least-squares fit; the label says so.
  Series slope = change(closes(rows), 20);
  for (double& x : slope) x = x / 20;
  return single_series_study(rows, slope, 21, line("End-Point Slope(20)", "#90caf9"));
}

}  // namespace kova::indicators
