// Series kernels. Window sums run oldest to newest and afresh for every index; several
// indices are summed side by side (each in its own lane, in the same order) so the compiler
// can use vector adds without changing any result.
#include "kernels.hpp"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <cstdint>
#include <deque>

namespace kova::indicators {
namespace {

constexpr std::size_t kLanes = 16;

// Four doubles added lane by lane; plain SSE2 pairs in the default build, AVX2 where built for.
using Lanes4 = double __attribute__((vector_size(32)));

// out[i] = (sum over k of weight(k) * v[i-n+1+k]) / divisor * factor, summed oldest first,
// for i from n-1 (a divisor or factor of 1 changes nothing). Sixteen indices are summed side
// by side, each in its own lane and in the same order as a plain loop, so the results are
// those of the plain loop bit for bit.
template <bool Weighted>
__attribute__((target_clones("avx2", "default"))) void window_sums(const double* v, std::size_t size, std::size_t n,
                                                                   const double* weights, double* out,
                                                                   double divisor = 1, double factor = 1) {
  std::size_t i = n - 1;
  for (; i + kLanes <= size; i += kLanes) {
    Lanes4 acc0 = {0, 0, 0, 0};
    Lanes4 acc1 = acc0;
    Lanes4 acc2 = acc0;
    Lanes4 acc3 = acc0;
    const double* base = v + (i + 1 - n);
    for (std::size_t k = 0; k < n; ++k) {
      const double* p = base + k;
      Lanes4 x0, x1, x2, x3;
      std::memcpy(&x0, p, sizeof x0);
      std::memcpy(&x1, p + 4, sizeof x1);
      std::memcpy(&x2, p + 8, sizeof x2);
      std::memcpy(&x3, p + 12, sizeof x3);
      if constexpr (Weighted) {
        const double w = weights[k];
        const Lanes4 wk = {w, w, w, w};
        acc0 += wk * x0;
        acc1 += wk * x1;
        acc2 += wk * x2;
        acc3 += wk * x3;
      } else {
        acc0 += x0;
        acc1 += x1;
        acc2 += x2;
        acc3 += x3;
      }
    }
    acc0 = acc0 / divisor * factor;
    acc1 = acc1 / divisor * factor;
    acc2 = acc2 / divisor * factor;
    acc3 = acc3 / divisor * factor;
    std::memcpy(out + i, &acc0, sizeof acc0);
    std::memcpy(out + i + 4, &acc1, sizeof acc1);
    std::memcpy(out + i + 8, &acc2, sizeof acc2);
    std::memcpy(out + i + 12, &acc3, sizeof acc3);
  }
  for (; i < size; ++i) {
    double acc = 0;
    const double* base = v + (i + 1 - n);
    for (std::size_t k = 0; k < n; ++k) {
      if constexpr (Weighted) {
        acc += weights[k] * base[k];
      } else {
        acc += base[k];
      }
    }
    out[i] = acc / divisor * factor;
  }
}

// out[i] = sum over the window of (v - mean)^2, oldest first, with mean = sums[i] / n; the
// same lanes as window_sums.
__attribute__((target_clones("avx2", "default"))) void window_squared_deviations(const double* v, std::size_t size,
                                                                                 std::size_t n, const double* sums,
                                                                                 double* out) {
  const double count = static_cast<double>(n);
  std::size_t i = n - 1;
  for (; i + kLanes <= size; i += kLanes) {
    Lanes4 mean0, mean1, mean2, mean3;
    std::memcpy(&mean0, sums + i, sizeof mean0);
    std::memcpy(&mean1, sums + i + 4, sizeof mean1);
    std::memcpy(&mean2, sums + i + 8, sizeof mean2);
    std::memcpy(&mean3, sums + i + 12, sizeof mean3);
    mean0 /= count;
    mean1 /= count;
    mean2 /= count;
    mean3 /= count;
    Lanes4 acc0 = {0, 0, 0, 0};
    Lanes4 acc1 = acc0;
    Lanes4 acc2 = acc0;
    Lanes4 acc3 = acc0;
    const double* base = v + (i + 1 - n);
    for (std::size_t k = 0; k < n; ++k) {
      const double* p = base + k;
      Lanes4 x0, x1, x2, x3;
      std::memcpy(&x0, p, sizeof x0);
      std::memcpy(&x1, p + 4, sizeof x1);
      std::memcpy(&x2, p + 8, sizeof x2);
      std::memcpy(&x3, p + 12, sizeof x3);
      const Lanes4 d0 = x0 - mean0;
      const Lanes4 d1 = x1 - mean1;
      const Lanes4 d2 = x2 - mean2;
      const Lanes4 d3 = x3 - mean3;
      acc0 += d0 * d0;
      acc1 += d1 * d1;
      acc2 += d2 * d2;
      acc3 += d3 * d3;
    }
    std::memcpy(out + i, &acc0, sizeof acc0);
    std::memcpy(out + i + 4, &acc1, sizeof acc1);
    std::memcpy(out + i + 8, &acc2, sizeof acc2);
    std::memcpy(out + i + 12, &acc3, sizeof acc3);
  }
  for (; i < size; ++i) {
    const double mean = sums[i] / count;
    double acc = 0;
    const double* base = v + (i + 1 - n);
    for (std::size_t k = 0; k < n; ++k) {
      const double d = base[k] - mean;
      acc += d * d;
    }
    out[i] = acc;
  }
}

// out[i] = the largest (or smallest) of the window ending at i, for i from n-1, sixteen
// windows side by side. Non-finite values give an unspecified result that the caller voids.
template <bool Highest>
__attribute__((target_clones("avx2", "default"))) void window_extremes(const double* v, std::size_t size,
                                                                       std::size_t n, double* out) {
  std::size_t i = n - 1;
  for (; i + kLanes <= size; i += kLanes) {
    const double* base = v + (i + 1 - n);
    Lanes4 b0, b1, b2, b3;
    std::memcpy(&b0, base, sizeof b0);
    std::memcpy(&b1, base + 4, sizeof b1);
    std::memcpy(&b2, base + 8, sizeof b2);
    std::memcpy(&b3, base + 12, sizeof b3);
    for (std::size_t k = 1; k < n; ++k) {
      const double* p = base + k;
      Lanes4 x0, x1, x2, x3;
      std::memcpy(&x0, p, sizeof x0);
      std::memcpy(&x1, p + 4, sizeof x1);
      std::memcpy(&x2, p + 8, sizeof x2);
      std::memcpy(&x3, p + 12, sizeof x3);
      if constexpr (Highest) {
        b0 = x0 > b0 ? x0 : b0;
        b1 = x1 > b1 ? x1 : b1;
        b2 = x2 > b2 ? x2 : b2;
        b3 = x3 > b3 ? x3 : b3;
      } else {
        b0 = x0 < b0 ? x0 : b0;
        b1 = x1 < b1 ? x1 : b1;
        b2 = x2 < b2 ? x2 : b2;
        b3 = x3 < b3 ? x3 : b3;
      }
    }
    std::memcpy(out + i, &b0, sizeof b0);
    std::memcpy(out + i + 4, &b1, sizeof b1);
    std::memcpy(out + i + 8, &b2, sizeof b2);
    std::memcpy(out + i + 12, &b3, sizeof b3);
  }
  for (; i < size; ++i) {
    const double* window = v + (i + 1 - n);
    double best = window[0];
    for (std::size_t k = 1; k < n; ++k) best = (Highest ? window[k] > best : window[k] < best) ? window[k] : best;
    out[i] = best;
  }
}

bool window_fits(std::size_t size, std::size_t n) { return n != 0 && n <= size; }

// bad[i] = number of non-finite values before index i, so a window [a, b] holds one when
// bad[b+1] - bad[a] > 0.
std::vector<std::uint32_t> non_finite_counts(Values values) {
  std::vector<std::uint32_t> bad(values.size() + 1, 0);
  for (std::size_t i = 0; i < values.size(); ++i) bad[i + 1] = bad[i] + (finite(values[i]) ? 0 : 1);
  return bad;
}

bool all_finite(Values values) {
  bool clean = true;
  for (double x : values) clean &= finite(x);
  return clean;
}

void void_non_finite_windows(Values values, std::size_t n, Series& out) {
  if (all_finite(values)) return;
  const auto bad = non_finite_counts(values);
  for (std::size_t i = n - 1; i < values.size(); ++i) {
    if (bad[i + 1] != bad[i + 1 - n]) out[i] = kNaN;
  }
}

Series plain_sums(Values values, std::size_t n) {
  Series out = nan_series(values.size());
  if (!window_fits(values.size(), n)) return out;
  window_sums<false>(values.data(), values.size(), n, nullptr, out.data());
  return out;
}

// Largest (or smallest) of each window; windows that hold a non-finite value are voided
// afterwards. The extreme of a set does not depend on the order it is searched in, so a scan
// of short windows and a monotonic queue for long ones both equal a fresh scan of every window.
template <bool Highest>
Series rolling_extreme(Values values, std::size_t n) {
  const auto better = [](double a, double b) { return Highest ? a > b : a < b; };
  Series out = nan_series(values.size());
  if (!window_fits(values.size(), n)) return out;
  if (n <= 32) {
    window_extremes<Highest>(values.data(), values.size(), n, out.data());
  } else {
    // Ring of indices whose values decrease (for the highest) from head to tail.
    std::vector<std::size_t> ring(n);
    const auto at = [n](std::size_t position) { return position >= n ? position - n : position; };
    std::size_t head = 0;
    std::size_t count = 0;
    for (std::size_t i = 0; i < values.size(); ++i) {
      const double x = values[i];
      if (count > 0 && ring[head] + n <= i) {
        head = at(head + 1);
        --count;
      }
      if (finite(x)) {
        while (count > 0 && !better(values[ring[at(head + count - 1)]], x)) --count;
        ring[at(head + count)] = i;
        ++count;
      }
      if (i + 1 >= n && count > 0) out[i] = values[ring[head]];
    }
  }
  void_non_finite_windows(values, n, out);
  return out;
}

template <class F>
Series column(std::span<const BarRow> rows, F field) {
  Series out(rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) out[i] = field(rows[i]);
  return out;
}

template <class Op>
Series zip(Values a, Values b, Op op) {
  const std::size_t size = std::min(a.size(), b.size());
  Series out(size);
  for (std::size_t i = 0; i < size; ++i) out[i] = op(a[i], b[i]);
  return out;
}

double mean_of_finite(Values values) {
  double sum = 0;
  std::size_t count = 0;
  for (double x : values) {
    if (finite(x)) {
      sum += x;
      ++count;
    }
  }
  return count == 0 ? kNaN : sum / static_cast<double>(count);
}

// exp_smooth of the working copy behind ema and average_true_range (NaN up to n-2, the seed
// at n-1, the inputs after it), without making the copy.
Series exp_smooth_seeded(Values values, std::size_t n, double seed, double alpha) {
  Series out = nan_series(values.size());
  const double keep = 1 - alpha;
  bool started = false;
  double s = 0;
  for (std::size_t i = n - 1; i < values.size(); ++i) {
    const double x = i == n - 1 ? seed : values[i];
    if (finite(x)) {
      s = started ? alpha * x + keep * s : x;
      started = true;
    }
    if (started) out[i] = s;
  }
  return out;
}

// The raise of every high-low range of the rows: the epsilon when one of them is exactly 0.
double range_guard(std::span<const BarRow> rows) {
  bool zero = false;
  for (const auto& row : rows) zero |= row.high - row.low == 0;
  return zero ? kEpsilon : 0.0;
}

}  // namespace

Series opens(std::span<const BarRow> rows) { return column(rows, [](const BarRow& r) { return r.open; }); }
Series highs(std::span<const BarRow> rows) { return column(rows, [](const BarRow& r) { return r.high; }); }
Series lows(std::span<const BarRow> rows) { return column(rows, [](const BarRow& r) { return r.low; }); }
Series closes(std::span<const BarRow> rows) { return column(rows, [](const BarRow& r) { return r.close; }); }
Series volumes(std::span<const BarRow> rows) { return column(rows, [](const BarRow& r) { return r.volume; }); }

Series sma(Values values, std::size_t n) {
  Series out = nan_series(values.size());
  if (!window_fits(values.size(), n)) return out;
  window_sums<false>(values.data(), values.size(), n, nullptr, out.data(), static_cast<double>(n));
  return out;
}

Series rolling_mean(Values values, std::size_t n) {
  Series out = sma(values, n);
  if (window_fits(values.size(), n)) void_non_finite_windows(values, n, out);
  return out;
}

Series rolling_sum(Values values, std::size_t n) {
  Series out = plain_sums(values, n);
  if (window_fits(values.size(), n)) void_non_finite_windows(values, n, out);
  return out;
}

Series rolling_highest(Values values, std::size_t n) {
  return rolling_extreme<true>(values, n);
}

Series rolling_lowest(Values values, std::size_t n) {
  return rolling_extreme<false>(values, n);
}

Series rolling_stdev(Values values, std::size_t n, unsigned ddof) {
  Series out = plain_sums(values, n);
  if (!window_fits(values.size(), n)) return out;
  const double divisor = static_cast<double>(n) - static_cast<double>(ddof);
  window_squared_deviations(values.data(), values.size(), n, out.data(), out.data());
  for (std::size_t i = n - 1; i < out.size(); ++i) out[i] = std::sqrt(out[i] / divisor);
  void_non_finite_windows(values, n, out);
  return out;
}

std::array<Series, 2> sma_and_stdev(Values values, std::size_t n, unsigned ddof) {
  Series sums = plain_sums(values, n);
  if (!window_fits(values.size(), n)) return {sums, sums};
  Series mean(values.size());
  const double count = static_cast<double>(n);
  for (std::size_t i = 0; i < sums.size(); ++i) mean[i] = sums[i] / count;
  const double divisor = static_cast<double>(n) - static_cast<double>(ddof);
  window_squared_deviations(values.data(), values.size(), n, sums.data(), sums.data());
  for (std::size_t i = n - 1; i < sums.size(); ++i) sums[i] = std::sqrt(sums[i] / divisor);
  void_non_finite_windows(values, n, sums);
  return {std::move(mean), std::move(sums)};
}

Series exp_smooth(Values values, double alpha) {
  Series out = nan_series(values.size());
  std::size_t i = 0;
  while (i < values.size() && !finite(values[i])) ++i;
  if (i == values.size()) return out;
  double s = values[i];
  out[i] = s;
  const double keep = 1 - alpha;
  for (++i; i < values.size(); ++i) {
    const double x = values[i];
    if (finite(x)) s = alpha * x + keep * s;
    out[i] = s;
  }
  return out;
}

Series ema(Values values, std::size_t n) {
  if (!window_fits(values.size(), n)) return nan_series(values.size());
  const double seed = mean_of_finite(values.first(n));
  return exp_smooth_seeded(values, n, seed, 2.0 / (static_cast<double>(n) + 1));
}

Series ewm_mean(Values values, double alpha) {
  Series out = nan_series(values.size());
  const double keep = 1 - alpha;
  double weight = 0;
  double sum = 0;
  bool started = false;
  for (std::size_t i = 0; i < values.size(); ++i) {
    weight *= keep;
    sum *= keep;
    const double x = values[i];
    if (finite(x)) {
      weight += 1;
      sum += x;
      started = true;
    }
    if (started) out[i] = sum / weight;
  }
  return out;
}

Series wma(Values values, std::size_t n) {
  Series out = nan_series(values.size());
  if (!window_fits(values.size(), n)) return out;
  std::vector<double> weights(n);
  for (std::size_t k = 0; k < n; ++k) weights[k] = static_cast<double>(k + 1);
  const double nn = static_cast<double>(n);
  window_sums<true>(values.data(), values.size(), n, weights.data(), out.data(), 1, 2 / (nn * nn + nn));
  return out;
}

Series hma(Values values, std::size_t n) {
  const Series half = wma(values, n / 2);
  const Series full = wma(values, n);
  Series diff(values.size());
  for (std::size_t i = 0; i < diff.size(); ++i) diff[i] = 2 * half[i] - full[i];
  const std::size_t m = std::max<std::size_t>(1, static_cast<std::size_t>(std::floor(std::sqrt(static_cast<double>(n)))));
  Series out = wma(diff, m);
  const auto bad = non_finite_counts(diff);
  for (std::size_t i = 0; i < out.size(); ++i) {
    const std::size_t first = i + 1 >= m ? i + 1 - m : 0;
    if (bad[i + 1] != bad[first]) out[i] = kNaN;
  }
  return out;
}

Series alma(Values values, std::size_t n, double sigma, double offset) {
  Series out = nan_series(values.size());
  if (!window_fits(values.size(), n)) return out;
  const double m = std::floor(offset * static_cast<double>(n - 1));
  const double nn = static_cast<double>(n);
  std::vector<double> weights(n);
  double total = 0;
  for (std::size_t j = 0; j < n; ++j) {
    const double z = (static_cast<double>(j) - m) * sigma / nn;
    weights[j] = std::exp(-0.5 * (z * z));
    total += weights[j];
  }
  for (double& w : weights) w /= total;
  window_sums<true>(values.data(), values.size(), n, weights.data(), out.data());
  return out;
}

Series dema(Values values, std::size_t n) {
  const Series e1 = ema(values, n);
  const Series e2 = ema(e1, n);
  Series out(values.size());
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = 2 * e1[i] - e2[i];
  return out;
}

std::optional<Series> tema(Values values, std::size_t n) {
  if (values.size() < 3 * n) return std::nullopt;
  const Series e1 = ema(values, n);
  const Series e2 = ema(e1, n);
  const Series e3 = ema(e2, n);
  Series out(values.size());
  for (std::size_t i = 0; i < out.size(); ++i) out[i] = 3 * (e1[i] - e2[i]) + e3[i];
  return out;
}

Series kama(Values values, std::size_t n, double fast, double slow) {
  const std::size_t size = values.size();
  Series out = nan_series(size);
  if (n == 0 || size < n + 1) return out;
  Series direction = change(values, n);
  Series volatility = change(values, 1);
  // A list holding an exact zero is raised as a whole, so a flat window never divides by 0.
  for (Series* list : {&direction, &volatility}) {
    const bool has_zero = std::any_of(list->begin(), list->end(), [](double x) { return x == 0; });
    const double guard = has_zero ? kEpsilon : 0.0;
    for (double& x : *list) x = std::fabs(x + guard);
  }
  Series noise = nan_series(size);
  window_sums<false>(volatility.data(), size, n, nullptr, noise.data());
  double seed = 0;
  for (std::size_t k = 0; k < n; ++k) seed += values[k];
  double value = seed / static_cast<double>(n);
  out[n - 1] = value;
  const double fast_sc = 2 / (fast + 1);
  const double slow_sc = 2 / (slow + 1);
  for (std::size_t i = n; i < size; ++i) {
    const double er = noise[i] != 0 ? direction[i] / noise[i] : 0.0;
    const double sc = er * (fast_sc - slow_sc) + slow_sc;
    const double k = sc * sc;
    value = value * (1 - k) + k * values[i];
    out[i] = value;
  }
  return out;
}

Series linreg(Values values, std::size_t n) {
  Series out = nan_series(values.size());
  if (!window_fits(values.size(), n)) return out;
  Series sy = nan_series(values.size());
  window_sums<false>(values.data(), values.size(), n, nullptr, sy.data());
  std::vector<double> x(n);
  for (std::size_t k = 0; k < n; ++k) x[k] = static_cast<double>(k + 1);
  Series sxy = nan_series(values.size());
  window_sums<true>(values.data(), values.size(), n, x.data(), sxy.data());
  const double nn = static_cast<double>(n);
  const double sx = nn * (nn + 1) / 2;
  const double sxx = (2 * nn + 1) * sx / 3;
  const double d = nn * sxx - sx * sx;
  for (std::size_t i = n - 1; i < out.size(); ++i) {
    const double intercept = (sy[i] * sxx - sxy[i] * sx) / d;
    const double slope = (nn * sxy[i] - sy[i] * sx) / d;
    out[i] = slope * nn + intercept;
  }
  return out;
}

Series vwma(std::span<const BarRow> rows, std::size_t n) {
  Series pv(rows.size());
  Series v(rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    pv[i] = rows[i].close * rows[i].volume;
    v[i] = rows[i].volume;
  }
  return divide(sma(pv, n), sma(v, n));
}

Series vwap(std::span<const BarRow> rows) {
  Series out(rows.size());
  double pv = 0;
  double v = 0;
  std::int64_t day = 0;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const auto& row = rows[i];
    const auto seconds = std::chrono::floor<std::chrono::seconds>(row.time).time_since_epoch().count();
    const std::int64_t key = seconds >= 0 ? seconds / 86400 : -((-seconds + 86399) / 86400);
    if (i == 0 || key != day) {
      pv = 0;
      v = 0;
      day = key;
    }
    const double typical = (row.high + row.low + row.close) / 3;
    pv += typical * row.volume;
    v += row.volume;
    out[i] = v != 0 ? pv / v : typical;
  }
  return out;
}

Series guarded_diff(Values a, Values b) {
  Series out = zip(a, b, [](double x, double y) { return x - y; });
  if (std::any_of(out.begin(), out.end(), [](double x) { return x == 0; })) {
    for (double& x : out) x += kEpsilon;
  }
  return out;
}

Series true_range(std::span<const BarRow> rows, bool first_nan) {
  const double guard = range_guard(rows);
  Series out(rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const double r = std::fabs((rows[i].high - rows[i].low) + guard);
    if (i == 0 || std::isnan(rows[i - 1].close) || std::isnan(r)) {
      out[i] = r;
      continue;
    }
    const double prev = rows[i - 1].close;
    out[i] = std::max({r, std::fabs(rows[i].high - prev), std::fabs(prev - rows[i].low)});
  }
  if (first_nan && !out.empty()) out[0] = kNaN;
  return out;
}

Series average_true_range(std::span<const BarRow> rows, std::size_t n, bool first_nan) {
  if (!window_fits(rows.size(), n)) return nan_series(rows.size());
  const Series tr = true_range(rows, first_nan);
  const double seed = mean_of_finite(Values(tr).first(n));
  return exp_smooth_seeded(tr, n, seed, 1.0 / static_cast<double>(n));
}

Series lag(Values values, std::size_t k) {
  Series out = nan_series(values.size());
  for (std::size_t i = k; i < values.size(); ++i) out[i] = values[i - k];
  return out;
}

Series change(Values values, std::size_t n) {
  Series out = nan_series(values.size());
  for (std::size_t i = n; i < values.size(); ++i) out[i] = values[i] - values[i - n];
  return out;
}

Series roc(Values values, std::size_t n) {
  Series out = nan_series(values.size());
  for (std::size_t i = n; i < values.size(); ++i) out[i] = (values[i] - values[i - n]) * 100 / values[i - n];
  return out;
}

Series relative_change(Values values, std::size_t n) {
  Series out = nan_series(values.size());
  for (std::size_t i = n; i < values.size(); ++i) out[i] = (values[i] - values[i - n]) / values[i - n];
  return out;
}

Series finite_values(Values values) {
  Series out;
  for (double x : values) {
    if (finite(x)) out.push_back(x);
  }
  return out;
}

Series add(Values a, Values b) { return zip(a, b, [](double x, double y) { return x + y; }); }
Series subtract(Values a, Values b) { return zip(a, b, [](double x, double y) { return x - y; }); }
Series multiply(Values a, Values b) { return zip(a, b, [](double x, double y) { return x * y; }); }
Series divide(Values a, Values b) { return zip(a, b, [](double x, double y) { return x / y; }); }
Series scale(Values a, double factor) {
  Series out(a.begin(), a.end());
  for (double& x : out) x *= factor;
  return out;
}

}  // namespace kova::indicators
