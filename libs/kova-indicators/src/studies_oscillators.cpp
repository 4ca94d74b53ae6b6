// Oscillator studies: where price stands against its own recent movement.
#include <algorithm>
#include <array>
#include <numeric>

#include "computations.hpp"
#include "kernels.hpp"
#include "output.hpp"
#include "studies.hpp"

namespace kova::indicators {

namespace {

struct StrengthState {
  double g = 0;
  double l = 0;
  bool g_started = false;
  bool l_started = false;
};

// relative_strength_index over values [from, from + count), from >= 1 (see SeededAverage::run
// for the local copy).
[[gnu::noinline]] void strength_block(const double* values, std::size_t from, std::size_t count, double alpha,
                                      StrengthState& state, double* out) {
  const double keep = 1 - alpha;
  StrengthState s = state;
  for (std::size_t j = 0; j < count; ++j) {
    const std::size_t i = from + j;
    const double d = values[i] - values[i - 1];
    // Whether a change is a gain or a loss follows the prices: no branch on it.
    const double gain = pick(d > 0, d, 0.0);
    const double loss = pick(d < 0, d, 0.0);
    if (s.g_started && s.l_started) {
      if (finite(gain)) s.g = alpha * gain + keep * s.g;
      if (finite(loss)) s.l = alpha * loss + keep * s.l;
      out[j] = 100 * s.g / (std::fabs(s.l) + s.g);
      continue;
    }
    if (finite(gain)) {
      s.g = s.g_started ? alpha * gain + keep * s.g : gain;
      s.g_started = true;
    }
    if (finite(loss)) {
      s.l = s.l_started ? alpha * loss + keep * s.l : loss;
      s.l_started = true;
    }
    out[j] = s.g_started && s.l_started ? 100 * s.g / (std::fabs(s.l) + s.g) : kNaN;
  }
  state = s;
}

}  // namespace

Series relative_strength_index(Values values, std::size_t n) {
  // Gains and losses smoothed as exp_smooth would, in one pass: each average starts at its
  // first finite input and keeps its value over non-finite ones.
  const std::size_t size = values.size();
  if (size == 0) return {};
  const double alpha = 1.0 / static_cast<double>(n);
  StrengthState state;
  Series out = series_with_nans(size, 1);
  double buffer[kBlock];
  for (std::size_t from = 1; from < size; from += kBlock) {
    const std::size_t count = std::min(kBlock, size - from);
    strength_block(values.data(), from, count, alpha, state, buffer);
    append(out, buffer, count);
  }
  return out;
}

Series streak_lengths(Values close) {
  Series out(close.size(), 0.0);
  for (std::size_t i = 1; i < close.size(); ++i) {
    const double p = close[i - 1];
    const double c = close[i];
    if (c > p) {
      out[i] = std::max(out[i - 1], 0.0) + 1;
    } else if (c < p) {
      out[i] = std::min(out[i - 1], 0.0) - 1;
    } else {
      out[i] = 0;
    }
  }
  return out;
}

namespace {

// (close - lowest) * 100 / guarded range of a window.
Series stochastic_raw(Values value, Values lowest, Values highest) {
  const Series range = guarded_diff(highest, lowest);
  const std::size_t size = std::min({value.size(), lowest.size(), range.size()});
  Series raw(size);
  for (std::size_t i = 0; i < size; ++i) raw[i] = (value[i] - lowest[i]) * 100 / range[i];
  return raw;
}

}  // namespace

namespace {

// stochastic_lines over whole series, for windows the block pass does not take.
template <class Bars>
std::array<Series, 2> stochastic_lines_by_series(const Bars& bars, std::size_t lookback, std::size_t k_smoothing,
                                                 std::size_t d_period) {
  const Series raw = stochastic_raw(close_values(bars), rolling_lowest(low_values(bars), lookback),
                                    rolling_highest(high_values(bars), lookback));
  Series k = sma(raw, k_smoothing);
  Series d = sma(k, d_period);
  return {std::move(k), std::move(d)};
}

constexpr std::size_t kMaxSmoothing = 16;

// The window extremes of rows [from, from + count) into highest and lowest, NaN before the
// first full window.
template <class Bars>
void extremes_in_block(const Bars& bars, std::size_t from, std::size_t count, std::size_t lookback,
                       double* highest, double* lowest) {
  const std::size_t first = std::clamp(lookback - 1, from, from + count);
  for (std::size_t i = from; i < first; ++i) highest[i - from] = lowest[i - from] = kNaN;
  if (first < from + count) {
    row_window_extremes(bars, first, from + count - first, lookback, highest + (first - from),
                        lowest + (first - from));
  }
}

template <class Bars>
std::array<Series, 2> stochastic_lines_of(const Bars& bars, std::size_t lookback, std::size_t k_smoothing,
                                          std::size_t d_period) {
  if (lookback == 0 || lookback > kMaxRowWindow || k_smoothing == 0 || k_smoothing > kMaxSmoothing ||
      d_period == 0 || d_period > kMaxSmoothing) {
    return stochastic_lines_by_series(bars, lookback, k_smoothing, d_period);
  }
  const std::size_t size = bar_count(bars);
  const double k_count = static_cast<double>(k_smoothing);
  const double d_count = static_cast<double>(d_period);
  // One pass a block. The raw values' guard depends on every window: the pass assumes no zero
  // range and starts over with the guard when one turns up.
  double guard = 0;
  for (;;) {
    std::array<Series, 2> out{Series(), Series()};
    out[0].reserve(size);
    out[1].reserve(size);
    // Raw values and %K behind a history of the previous block's last values (NaN at first,
    // which keeps the first averages NaN as the warm-up of sma does).
    double raw[kMaxSmoothing - 1 + kRowBlock];
    double k[kMaxSmoothing - 1 + kRowBlock];
    double d[kRowBlock];
    double highest[kRowBlock];
    double lowest[kRowBlock];
    std::fill_n(raw, k_smoothing - 1, kNaN);
    std::fill_n(k, d_period - 1, kNaN);
    bool restart = false;
    for (std::size_t from = 0; from < size && !restart; from += kRowBlock) {
      const std::size_t count = std::min(kRowBlock, size - from);
      extremes_in_block(bars, from, count, lookback, highest, lowest);
      double* r = raw + (k_smoothing - 1);
      bool zero = false;
      for (std::size_t j = 0; j < count; ++j) {
        const double range = highest[j] - lowest[j];
        zero |= range == 0;
        r[j] = (close_at(bars, from + j) - lowest[j]) * 100 / (range + guard);
      }
      restart = zero && guard == 0;
      double* kk = k + (d_period - 1);
      sums_of_windows(raw, count, k_smoothing, kk, k_count);
      sums_of_windows(k, count, d_period, d, d_count);
      append(out[0], kk, count);
      append(out[1], d, count);
      std::copy_n(raw + count, k_smoothing - 1, raw);
      std::copy_n(k + count, d_period - 1, k);
    }
    if (!restart) return out;
    guard = kEpsilon;
  }
}

template <class Bars>
Series williams_percent_r_of(const Bars& bars, std::size_t lookback) {
  const std::size_t size = bar_count(bars);
  if (lookback > kMaxRowWindow) {
    const Series ll = rolling_lowest(low_values(bars), lookback);
    const Series hh = rolling_highest(high_values(bars), lookback);
    Series r(size);
    for (std::size_t i = 0; i < size; ++i) r[i] = ((close_at(bars, i) - ll[i]) / (hh[i] - ll[i]) - 1) * 100;
    return r;
  }
  if (lookback == 0) return nan_series(size);
  Series out;
  out.reserve(size);
  double highest[kRowBlock];
  double lowest[kRowBlock];
  double r[kRowBlock];
  for (std::size_t from = 0; from < size; from += kRowBlock) {
    const std::size_t count = std::min(kRowBlock, size - from);
    extremes_in_block(bars, from, count, lookback, highest, lowest);
    for (std::size_t j = 0; j < count; ++j) {
      r[j] = ((close_at(bars, from + j) - lowest[j]) / (highest[j] - lowest[j]) - 1) * 100;
    }
    append(out, r, count);
  }
  return out;
}

template <class Bars>
Series commodity_channel_index_of(const Bars& bars, std::size_t n) {
  const std::size_t size = bar_count(bars);
  Series tp;
  grow_unset(tp, size);
  for (std::size_t i = 0; i < size; ++i) tp[i] = (high_at(bars, i) + low_at(bars, i) + close_at(bars, i)) / 3;
  const Series ma = sma(tp, n);
  const Series sums = rolling_sum(tp, n);
  const double count = static_cast<double>(n);
  if (n == 0 || n > size) return nan_series(size);
  // Every value is written once: NaN for the warm-up and for windows that hold a non-finite value.
  Series out = series_with_nans(size, n - 1);
  grow_unset(out, size + 1 - n);
  // The deviations from each window's mean are summed for a block of windows side by side.
  double means[kBlock];
  double deviations[kBlock];
  for (std::size_t i = n - 1; i < size; i += kBlock) {
    const std::size_t windows = std::min(kBlock, size - i);
    for (std::size_t j = 0; j < windows; ++j) means[j] = sums[i + j] / count;
    absolute_deviations_of_windows(tp.data() + (i + 1 - n), windows, n, means, deviations);
    for (std::size_t j = 0; j < windows; ++j) {
      const double md = deviations[j] / count;
      out[i + j] = finite(sums[i + j]) ? (tp[i + j] - ma[i + j]) / (0.015 * md) : kNaN;
    }
  }
  return out;
}

}  // namespace

std::array<Series, 2> stochastic_lines(std::span<const BarRow> rows, std::size_t lookback, std::size_t k_smoothing,
                                       std::size_t d_period) {
  return stochastic_lines_of(rows, lookback, k_smoothing, d_period);
}

std::array<Series, 2> stochastic_lines(const BarColumns& bars, std::size_t lookback, std::size_t k_smoothing,
                                       std::size_t d_period) {
  return stochastic_lines_of(bars, lookback, k_smoothing, d_period);
}

Series williams_percent_r(std::span<const BarRow> rows, std::size_t lookback) {
  return williams_percent_r_of(rows, lookback);
}

Series williams_percent_r(const BarColumns& bars, std::size_t lookback) {
  return williams_percent_r_of(bars, lookback);
}

Series commodity_channel_index(std::span<const BarRow> rows, std::size_t n) {
  return commodity_channel_index_of(rows, n);
}

Series commodity_channel_index(const BarColumns& bars, std::size_t n) {
  return commodity_channel_index_of(bars, n);
}

namespace {

Series chande_momentum_oscillator(Values close, std::size_t n) {
  const Series d = change(close, 1);
  Series up(d.size());
  Series down(d.size());
  for (std::size_t i = 0; i < d.size(); ++i) {
    const double x = d[i];
    up[i] = !finite(x) ? x : (x > 0 ? x : 0.0);
    down[i] = !finite(x) ? x : (x < 0 ? std::fabs(x) : 0.0);
  }
  const double alpha = 1.0 / static_cast<double>(n);
  const Series u = exp_smooth(up, alpha);
  const Series dn = exp_smooth(down, alpha);
  Series out(d.size());
  for (std::size_t i = 0; i < d.size(); ++i) out[i] = (u[i] - dn[i]) * 100 / (u[i] + dn[i]);
  return out;
}

Series connors_rsi_line(Values close) {
  const std::size_t size = close.size();
  const Series a = relative_strength_index(close, 3);
  const Series s = streak_lengths(close);
  // Streak RSI: simple averages of the streak's neighbour differences over up to 14 values.
  Series b = nan_series(size);
  for (std::size_t i = 2; i < size; ++i) {
    const std::size_t first = i >= 13 ? i - 13 : 0;
    const std::size_t k = std::min<std::size_t>(i, 13);
    double gains = 0;
    double losses = 0;
    for (std::size_t j = first + 1; j <= i; ++j) {
      const double diff = s[j] - s[j - 1];
      gains += std::max(diff, 0.0);
      losses += std::fabs(std::min(diff, 0.0));
    }
    const double avg_gain = gains / static_cast<double>(k);
    const double avg_loss = losses / static_cast<double>(k);
    b[i] = avg_loss == 0 ? 100.0 : 100 - 100 / (avg_gain / avg_loss + 1);
  }
  // Percent rank of the one-bar return among the 99 returns before it.
  Series c = nan_series(size);
  if (size >= 100) {
    const Series ret = relative_change(close, 1);
    const auto bad = [&] {
      std::vector<std::uint32_t> counts(size + 1, 0);
      for (std::size_t i = 0; i < size; ++i) counts[i + 1] = counts[i] + (finite(ret[i]) ? 0 : 1);
      return counts;
    }();
    for (std::size_t i = 99; i < size; ++i) {
      if (bad[i + 1] != bad[i - 99]) continue;
      const double current = ret[i];
      std::size_t count = 0;
      for (std::size_t j = i - 99; j <= i; ++j) count += ret[j] < current ? 1 : 0;
      c[i] = static_cast<double>(count) / 100 * 100;
    }
  }
  Series out(size);
  for (std::size_t i = 0; i < size; ++i) out[i] = (a[i] + b[i] + c[i]) / 3;
  return out;
}

Series ultimate_oscillator(std::span<const BarRow> rows) {
  const std::size_t size = rows.size();
  Series bp(size);
  Series tr(size);
  for (std::size_t i = 0; i < size; ++i) {
    const auto& row = rows[i];
    double th = row.high;
    double tl = row.low;
    if (i > 0 && finite(rows[i - 1].close)) {
      th = std::max(row.high, rows[i - 1].close);
      tl = std::min(row.low, rows[i - 1].close);
    }
    bp[i] = row.close - tl;
    tr[i] = th - tl;
  }
  const Series avg7 = divide(rolling_sum(bp, 7), rolling_sum(tr, 7));
  const Series avg14 = divide(rolling_sum(bp, 14), rolling_sum(tr, 14));
  const Series avg28 = divide(rolling_sum(bp, 28), rolling_sum(tr, 28));
  Series out(size);
  for (std::size_t i = 0; i < size; ++i) out[i] = ((avg7[i] * 4 + avg14[i] * 2) + avg28[i]) * 100 / 7;
  return out;
}

// Spearman rank correlation of the 14 closes before each bar against time.
Series rank_correlation_index(Values close, std::size_t n) {
  const std::size_t size = close.size();
  Series out = nan_series(size);
  std::vector<double> ranks(n);
  // The time ranks and their spread are the same for every window.
  double mt = 0;
  for (std::size_t k = 0; k < n; ++k) mt += static_cast<double>(k + 1);
  mt /= static_cast<double>(n);
  double vt = 0;
  for (std::size_t k = 0; k < n; ++k) vt += (static_cast<double>(k + 1) - mt) * (static_cast<double>(k + 1) - mt);
  // Bars of the window ordered by close; one leaves and one enters per step. The order among
  // equal closes does not matter, as they share one average rank.
  std::vector<std::size_t> sorted;
  sorted.reserve(n);
  const auto insert = [&](std::size_t bar) {
    auto at = sorted.end();
    while (at != sorted.begin() && close[bar] < close[*(at - 1)]) --at;
    sorted.insert(at, bar);
  };
  for (std::size_t i = n; i < size; ++i) {
    if (i == n) {
      for (std::size_t bar = 0; bar < n; ++bar) insert(bar);
    } else {
      sorted.erase(std::find(sorted.begin(), sorted.end(), i - 1 - n));
      insert(i - 1);
    }
    const double* window = close.data() + (i - n);
    for (std::size_t start = 0; start < n;) {
      std::size_t end = start + 1;
      while (end < n && window[sorted[end] - (i - n)] == window[sorted[start] - (i - n)]) ++end;
      const double rank = static_cast<double>(start + end + 1) * 0.5;
      for (std::size_t k = start; k < end; ++k) ranks[sorted[k] - (i - n)] = rank;
      start = end;
    }
    double mp = 0;
    for (std::size_t k = 0; k < n; ++k) mp += ranks[k];
    mp /= static_cast<double>(n);
    double cov = 0;
    double vp = 0;
    for (std::size_t k = 0; k < n; ++k) {
      const double dt = static_cast<double>(k + 1) - mt;
      const double dp = ranks[k] - mp;
      cov += dt * dp;
      vp += dp * dp;
    }
    out[i] = cov / std::sqrt(vt * vp) * 100;
  }
  return out;
}

}  // namespace

std::optional<StudyOutput> study_rsi(std::span<const BarRow> rows) {
  if (rows.size() < 15) return std::nullopt;
  return single_series_study(rows, relative_strength_index(closes(rows), 14), 15, line("RSI(14)", "#b48ead"));
}

std::optional<StudyOutput> study_stochastic(std::span<const BarRow> rows) {
  if (rows.size() < 20) return std::nullopt;
  const auto [k, d] = stochastic_lines(rows, 14, 3, 3);
  return two_series_study(rows, 20, k, line("%K", "#e040fb"), d, line("%D", "#ffab40"));
}

std::optional<StudyOutput> study_stoch_rsi(std::span<const BarRow> rows) {
  if (rows.size() < 30) return std::nullopt;
  const Series r = relative_strength_index(closes(rows), 14);
  const Series raw = stochastic_raw(r, rolling_lowest(r, 14), rolling_highest(r, 14));
  const Series k = sma(raw, 3);
  const Series d = sma(k, 3);
  return two_series_study(rows, 30, k, line("StochRSI K", "#ce93d8"), d, line("StochRSI D", "#ffcc80"));
}

std::optional<StudyOutput> study_williams_r(std::span<const BarRow> rows) {
  if (rows.size() < 14) return std::nullopt;
  return single_series_study(rows, williams_percent_r(rows, 14), 14, line("%R(14)", "#ba68c8"));
}

std::optional<StudyOutput> study_cci(std::span<const BarRow> rows) {
  if (rows.size() < 20) return std::nullopt;
  return single_series_study(rows, commodity_channel_index(rows, 20), 20, line("CCI(20)", "#4db6ac"));
}

std::optional<StudyOutput> study_cmo(std::span<const BarRow> rows) {
  if (rows.size() < 15) return std::nullopt;
  return single_series_study(rows, chande_momentum_oscillator(closes(rows), 14), 15, line("CMO(14)", "#ec407a"));
}

std::optional<StudyOutput> study_connors_rsi(std::span<const BarRow> rows) {
  if (rows.size() < 100) return std::nullopt;
  return single_series_study(rows, connors_rsi_line(closes(rows)), 100, line("CRSI", "#ec407a"));
}

std::optional<StudyOutput> study_ultimate(std::span<const BarRow> rows) {
  if (rows.size() < 29) return std::nullopt;
  return single_series_study(rows, ultimate_oscillator(rows), 29, line("UO", "#5c6bc0"));
}

std::optional<StudyOutput> study_rank_corr(std::span<const BarRow> rows) {
  if (rows.size() < 15) return std::nullopt;
  return single_series_study(rows, rank_correlation_index(closes(rows), 14), 15, line("RCI(14)", "#90caf9"));
}

}  // namespace kova::indicators
