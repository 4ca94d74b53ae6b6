// Momentum and smoothed oscillators: differences, differences of averages, double-smoothed
// ratios, the body-to-range ratio, the Fisher transform and the moving-average vote.
#include <algorithm>
#include <array>
#include <cmath>

#include "computations.hpp"
#include "kernels.hpp"
#include "output.hpp"
#include "studies.hpp"

namespace kova::indicators {
namespace {

struct TwoLines {
  Series first;
  Series second;
};

// Fills from index `from` on with `tail`, NaN before.
Series placed_from(std::size_t size, std::size_t from, const Series& tail) {
  Series out = nan_series(size);
  for (std::size_t i = 0; i < tail.size(); ++i) out[from + i] = tail[i];
  return out;
}

std::size_t first_finite(Values values) {
  std::size_t i = 0;
  while (i < values.size() && !finite(values[i])) ++i;
  return i;
}

Series awesome_oscillator(std::span<const BarRow> rows) {
  Series median(rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) median[i] = (rows[i].high + rows[i].low) * 0.5;
  return subtract(sma(median, 5), sma(median, 34));
}

TwoLines true_strength_lines(Values close, std::size_t r, std::size_t s, std::size_t q, double k) {
  const Series m = change(close, 1);
  Series a(m.size());
  for (std::size_t i = 0; i < m.size(); ++i) a[i] = std::fabs(m[i]);
  const Series ds = ema(ema(m, r), s);
  const Series das = ema(ema(a, r), s);
  Series value(m.size());
  for (std::size_t i = 0; i < m.size(); ++i) value[i] = ds[i] * k / das[i];
  Series signal = ema(value, q);
  return {std::move(value), std::move(signal)};
}

Series symmetric_weighted_average(Values x) {
  Series out = nan_series(x.size());
  for (std::size_t i = 3; i < x.size(); ++i) {
    if (finite(x[i - 3]) && finite(x[i - 2]) && finite(x[i - 1]) && finite(x[i])) {
      out[i] = ((x[i - 3] * 0.16666666666666666 + x[i - 2] * 0.3333333333333333) + x[i - 1] * 0.3333333333333333) +
               x[i] * 0.16666666666666666;
    }
  }
  return out;
}

TwoLines relative_vigor_lines(std::span<const BarRow> rows, std::size_t n) {
  const Series body = guarded_diff(closes(rows), opens(rows));
  const Series range = guarded_diff(highs(rows), lows(rows));
  const Series num = rolling_sum(symmetric_weighted_average(body), n);
  const Series den = rolling_sum(symmetric_weighted_average(range), n);
  Series rvi = divide(num, den);
  Series signal = symmetric_weighted_average(rvi);
  return {std::move(rvi), std::move(signal)};
}

TwoLines fisher_transform(std::span<const BarRow> rows, std::size_t n, std::size_t signal_lag) {
  const std::size_t size = rows.size();
  Series median(size);
  for (std::size_t i = 0; i < size; ++i) median[i] = (rows[i].high + rows[i].low) * 0.5;
  const Series hh = rolling_highest(median, n);
  const Series ll = rolling_lowest(median, n);
  Series range = guarded_diff(hh, ll);
  for (double& x : range) {
    if (x < 0.001) x = 0.001;
  }
  Series fisher = nan_series(size);
  if (size >= n) {
    fisher[n - 1] = 0;
    double v = 0;
    double f = 0;
    for (std::size_t k = n; k < size; ++k) {
      double x = ((median[k] - ll[k]) / range[k] - 0.5) * 0.66 + v * 0.67;
      if (x < -0.99) x = -0.999;
      if (x > 0.99) x = 0.999;
      v = x;
      f = (f + std::log((1 + v) / (1 - v))) * 0.5;
      fisher[k] = f;
    }
  }
  Series signal = lag(fisher, signal_lag);
  return {std::move(fisher), std::move(signal)};
}

Series majority_votes(Values close) {
  Series score(close.size(), 0.0);
  for (std::size_t period : std::array<std::size_t, 4>{5, 10, 20, 50}) {
    const Series m = sma(close, period);
    for (std::size_t i = 0; i < close.size(); ++i) score[i] += close[i] > m[i] ? 1 : -1;
  }
  return score;
}

}  // namespace

// The signal's seed is the mean of the first nine MACD values, placed at the ninth.
namespace {

// One block of macd_lines' pass (see SeededAverage::run for the local copies).
[[gnu::noinline]] void macd_block(SeededAverage& fast_average, SeededAverage& slow_average,
                                  SeededAverage& signal_average, bool& found, std::size_t& first, const double* close,
                                  std::size_t from, std::size_t count, double* line, double* sig, double* histogram) {
  SeededAverage f = fast_average;
  SeededAverage w = slow_average;
  SeededAverage g = signal_average;
  bool seen = found;
  std::size_t start = first;
  for (std::size_t j = 0; j < count; ++j) {
    const std::size_t i = from + j;
    const double m = f.next(i, close[i]) - w.next(i, close[i]);
    if (!seen && finite(m)) {
      seen = true;
      start = i;
    }
    const double s = seen ? g.next(i - start, m) : kNaN;
    line[j] = m;
    sig[j] = s;
    histogram[j] = m - s;
  }
  fast_average = f;
  slow_average = w;
  signal_average = g;
  found = seen;
  first = start;
}

}  // namespace

std::optional<std::array<Series, 3>> macd_lines(Values close, std::size_t fast, std::size_t slow, std::size_t signal) {
  const std::size_t size = close.size();
  if (size < slow + signal - 1) return std::nullopt;
  if (fast == 0 || slow == 0 || signal == 0) {
    Series macd = subtract(ema(close, fast), ema(close, slow));
    const std::size_t j = first_finite(macd);
    if (j == macd.size()) return std::nullopt;
    Series sig = placed_from(macd.size(), j, ema(Values(macd).subspan(j), signal));
    Series histogram = subtract(macd, sig);
    return std::array<Series, 3>{std::move(macd), std::move(sig), std::move(histogram)};
  }
  // The two averages, their difference, the signal (the average of the difference from its
  // first finite value on) and the histogram in one pass.
  SeededAverage fast_average = SeededAverage::ema(fast);
  SeededAverage slow_average = SeededAverage::ema(slow);
  SeededAverage signal_average = SeededAverage::ema(signal);
  std::array<Series, 3> out;
  for (auto& series : out) series.reserve(size);
  double line[kBlock];
  double sig[kBlock];
  double histogram[kBlock];
  bool found = false;
  std::size_t first = 0;
  for (std::size_t from = 0; from < size; from += kBlock) {
    const std::size_t count = std::min(kBlock, size - from);
    macd_block(fast_average, slow_average, signal_average, found, first, close.data(), from, count, line, sig,
               histogram);
    append(out[0], line, count);
    append(out[1], sig, count);
    append(out[2], histogram, count);
  }
  if (!found) return std::nullopt;
  return out;
}

std::optional<StudyOutput> study_momentum(std::span<const BarRow> rows) {
  if (rows.size() < 11) return std::nullopt;
  return single_series_study(rows, change(closes(rows), 10), 11, line("Mom(10)", "#7986cb"));
}

std::optional<StudyOutput> study_roc(std::span<const BarRow> rows) {
  if (rows.size() < 13) return std::nullopt;
  return single_series_study(rows, roc(closes(rows), 12), 13, line("ROC(12)", "#4dd0e1"));
}

std::optional<StudyOutput> study_macd(std::span<const BarRow> rows) {
  if (rows.size() < 34) return std::nullopt;
  auto lines = macd_lines(closes(rows), 12, 26, 9);
  if (!lines) return std::nullopt;
  StudyOutput output;
  output.series.push_back(make_series(rows, (*lines)[0], line("MACD", "#4fc3f7")));
  output.series.push_back(make_series(rows, (*lines)[1], line("Signal", "#ff7043")));
  output.series.push_back(make_histogram_series(rows, (*lines)[2], "Histogram"));
  return output;
}

std::optional<StudyOutput> study_price_osc(std::span<const BarRow> rows) {
  if (rows.size() < 26) return std::nullopt;
  const Series close = closes(rows);
  const Series fast = ewm_mean(close, 0.15384615384615385);
  const Series slow = ewm_mean(close, 0.07407407407407407);
  Series value(close.size());
  for (std::size_t i = 0; i < close.size(); ++i) value[i] = (fast[i] - slow[i]) / slow[i] * 100;
  return single_series_study(rows, value, 26, line("Price Osc", "#ab47bc"));
}

std::optional<StudyOutput> study_awesome(std::span<const BarRow> rows) {
  if (rows.size() < 34) return std::nullopt;
  return histogram_study(rows, awesome_oscillator(rows), 34, "AO");
}

std::optional<StudyOutput> study_acc_osc(std::span<const BarRow> rows) {
  if (rows.size() < 38) return std::nullopt;
  const Series ao = awesome_oscillator(rows);
  return histogram_study(rows, subtract(ao, rolling_mean(ao, 5)), 38, "Acc Osc");
}

std::optional<StudyOutput> study_tsi(std::span<const BarRow> rows) {
  if (rows.size() < 39) return std::nullopt;
  auto lines = true_strength_lines(closes(rows), 25, 13, 13, 100);
  return two_series_study(rows, 39, lines.first, line("TSI", "#4fc3f7"), lines.second, line("TSI Signal", "#ff7043"));
}

std::optional<StudyOutput> study_smi_ergodic(std::span<const BarRow> rows) {
  if (rows.size() < 26) return std::nullopt;
  auto lines = true_strength_lines(closes(rows), 20, 5, 5, 1.0);
  return two_series_study(rows, 26, lines.first, line("SMI", "#4fc3f7"), lines.second, line("SMI Signal", "#ff7043"));
}

std::optional<StudyOutput> study_rvi(std::span<const BarRow> rows) {
  if (rows.size() < 13) return std::nullopt;
  auto lines = relative_vigor_lines(rows, 10);
  return two_series_study(rows, 13, lines.first, line("RVI", "#66bb6a"), lines.second, line("RVI Signal", "#ef5350"));
}

std::optional<StudyOutput> study_fisher(std::span<const BarRow> rows) {
  if (rows.size() < 9) return std::nullopt;
  auto lines = fisher_transform(rows, 9, 1);
  return two_series_study(rows, 9, lines.first, line("Fisher", "#4db6ac"), lines.second,
                          line("Fisher Signal", "#ff7043"));
}

std::optional<StudyOutput> study_majority_rule(std::span<const BarRow> rows) {
  if (rows.size() < 50) return std::nullopt;
  return histogram_study(rows, majority_votes(closes(rows)), 50, "Majority");
}

}  // namespace kova::indicators
