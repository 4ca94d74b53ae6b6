// The yardstick of the indicator benchmark: each compared study written as the textbook
// loop a typical C technical-analysis library runs over plain double arrays (running sums,
// seeded Wilder and exponential averages, scans of the window). Outputs are NaN where the
// study has no value yet. Several textbook definitions differ from ours on purpose (seeds,
// population deviations, first bars); the benchmark names those.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>

namespace kova::indicators::reference {

inline constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

inline void fill_nan(double* out, std::size_t size) { std::fill(out, out + size, kNaN); }

// Simple moving average with a running sum.
inline void sma(const double* in, std::size_t size, std::size_t n, double* out) {
  fill_nan(out, size);
  if (n == 0 || size < n) return;
  double sum = 0;
  for (std::size_t i = 0; i + 1 < n; ++i) sum += in[i];
  for (std::size_t i = n - 1; i < size; ++i) {
    sum += in[i];
    out[i] = sum / static_cast<double>(n);
    sum -= in[i + 1 - n];
  }
}

// Exponential moving average seeded with the simple average of the first n values.
inline void ema(const double* in, std::size_t size, std::size_t n, double* out) {
  fill_nan(out, size);
  if (n == 0 || size < n) return;
  double sum = 0;
  for (std::size_t i = 0; i < n; ++i) sum += in[i];
  double prev = sum / static_cast<double>(n);
  out[n - 1] = prev;
  const double k = 2.0 / (static_cast<double>(n) + 1);
  for (std::size_t i = n; i < size; ++i) {
    prev = (in[i] - prev) * k + prev;
    out[i] = prev;
  }
}

// Linearly weighted average with a running weighted sum and a running plain sum.
inline void wma(const double* in, std::size_t size, std::size_t n, double* out) {
  fill_nan(out, size);
  if (n == 0 || size < n) return;
  const double divider = static_cast<double>(n) * static_cast<double>(n + 1) / 2;
  double weighted = 0;
  double plain = 0;
  for (std::size_t i = 0; i + 1 < n; ++i) {
    weighted += in[i] * static_cast<double>(i + 1);
    plain += in[i];
  }
  for (std::size_t i = n - 1; i < size; ++i) {
    const double x = in[i];
    weighted += x * static_cast<double>(n);
    plain += x;
    out[i] = weighted / divider;
    weighted -= plain;
    plain -= in[i + 1 - n];
  }
}

// Wilder's RSI seeded with the average gain and loss of the first n changes.
inline void rsi(const double* in, std::size_t size, std::size_t n, double* out) {
  fill_nan(out, size);
  if (n == 0 || size <= n) return;
  double gain = 0;
  double loss = 0;
  for (std::size_t i = 1; i <= n; ++i) {
    const double d = in[i] - in[i - 1];
    if (d > 0) {
      gain += d;
    } else {
      loss -= d;
    }
  }
  const double nn = static_cast<double>(n);
  gain /= nn;
  loss /= nn;
  out[n] = gain + loss == 0 ? 0 : 100 * gain / (gain + loss);
  for (std::size_t i = n + 1; i < size; ++i) {
    const double d = in[i] - in[i - 1];
    gain = (gain * (nn - 1) + (d > 0 ? d : 0)) / nn;
    loss = (loss * (nn - 1) + (d < 0 ? -d : 0)) / nn;
    out[i] = gain + loss == 0 ? 0 : 100 * gain / (gain + loss);
  }
}

// MACD line, signal and histogram from three seeded EMAs; fast_ema and slow_ema are scratch.
inline void macd(const double* in, std::size_t size, std::size_t fast, std::size_t slow, std::size_t signal,
                 double* line, double* sig, double* hist, double* fast_ema, double* slow_ema) {
  fill_nan(line, size);
  fill_nan(sig, size);
  fill_nan(hist, size);
  if (size < slow + signal - 1) return;
  ema(in, size, fast, fast_ema);
  ema(in, size, slow, slow_ema);
  for (std::size_t i = slow - 1; i < size; ++i) line[i] = fast_ema[i] - slow_ema[i];
  ema(line + slow - 1, size - slow + 1, signal, sig + slow - 1);
  for (std::size_t i = slow + signal - 2; i < size; ++i) hist[i] = line[i] - sig[i];
}

// Bollinger bands with the population deviation from running sums of values and squares.
inline void bbands(const double* in, std::size_t size, std::size_t n, double k, double* lower, double* middle,
                   double* upper) {
  fill_nan(lower, size);
  fill_nan(middle, size);
  fill_nan(upper, size);
  if (n == 0 || size < n) return;
  double sum = 0;
  double squares = 0;
  const double nn = static_cast<double>(n);
  for (std::size_t i = 0; i < size; ++i) {
    sum += in[i];
    squares += in[i] * in[i];
    if (i + 1 >= n) {
      const double mean = sum / nn;
      const double variance = std::max(0.0, squares / nn - mean * mean);
      const double sd = std::sqrt(variance);
      middle[i] = mean;
      lower[i] = mean - k * sd;
      upper[i] = mean + k * sd;
      const double old = in[i + 1 - n];
      sum -= old;
      squares -= old * old;
    }
  }
}

// Population standard deviation over n values from running sums.
inline void stddev(const double* in, std::size_t size, std::size_t n, double* out) {
  fill_nan(out, size);
  if (n == 0 || size < n) return;
  double sum = 0;
  double squares = 0;
  const double nn = static_cast<double>(n);
  for (std::size_t i = 0; i < size; ++i) {
    sum += in[i];
    squares += in[i] * in[i];
    if (i + 1 >= n) {
      const double mean = sum / nn;
      out[i] = std::sqrt(std::max(0.0, squares / nn - mean * mean));
      const double old = in[i + 1 - n];
      sum -= old;
      squares -= old * old;
    }
  }
}

inline double true_range(const double* high, const double* low, const double* close, std::size_t i) {
  return std::max({high[i] - low[i], std::fabs(high[i] - close[i - 1]), std::fabs(low[i] - close[i - 1])});
}

// Wilder's ATR: true ranges from the second bar, seeded with their simple average.
inline void atr(const double* high, const double* low, const double* close, std::size_t size, std::size_t n,
                double* out) {
  fill_nan(out, size);
  if (n == 0 || size <= n) return;
  double sum = 0;
  for (std::size_t i = 1; i <= n; ++i) sum += true_range(high, low, close, i);
  const double nn = static_cast<double>(n);
  double value = sum / nn;
  out[n] = value;
  for (std::size_t i = n + 1; i < size; ++i) {
    value = (value * (nn - 1) + true_range(high, low, close, i)) / nn;
    out[i] = value;
  }
}

// Wilder's ADX from smoothed sums of directional movement and true range.
inline void adx(const double* high, const double* low, const double* close, std::size_t size, std::size_t n,
                double* out) {
  fill_nan(out, size);
  if (n == 0 || size < 2 * n) return;
  const double nn = static_cast<double>(n);
  double plus = 0;
  double minus = 0;
  double tr = 0;
  auto moves = [&](std::size_t i, double& p, double& m) {
    const double up = high[i] - high[i - 1];
    const double down = low[i - 1] - low[i];
    p = up > down && up > 0 ? up : 0;
    m = down > up && down > 0 ? down : 0;
  };
  for (std::size_t i = 1; i < n; ++i) {
    double p = 0;
    double m = 0;
    moves(i, p, m);
    plus += p;
    minus += m;
    tr += true_range(high, low, close, i);
  }
  double dx_sum = 0;
  double value = 0;
  for (std::size_t i = n; i < size; ++i) {
    double p = 0;
    double m = 0;
    moves(i, p, m);
    plus = plus - plus / nn + p;
    minus = minus - minus / nn + m;
    tr = tr - tr / nn + true_range(high, low, close, i);
    const double pdi = tr == 0 ? 0 : 100 * plus / tr;
    const double mdi = tr == 0 ? 0 : 100 * minus / tr;
    const double dx = pdi + mdi == 0 ? 0 : 100 * std::fabs(pdi - mdi) / (pdi + mdi);
    if (i < 2 * n - 1) {
      dx_sum += dx;
    } else if (i == 2 * n - 1) {
      value = (dx_sum + dx) / nn;
      out[i] = value;
    } else {
      value = (value * (nn - 1) + dx) / nn;
      out[i] = value;
    }
  }
}

// Highest high and lowest low of the n bars ending at i, by a scan of the window.
inline void window_high_low(const double* high, const double* low, std::size_t i, std::size_t n, double& hh,
                            double& ll) {
  hh = high[i + 1 - n];
  ll = low[i + 1 - n];
  for (std::size_t j = i + 2 - n; j <= i; ++j) {
    hh = std::max(hh, high[j]);
    ll = std::min(ll, low[j]);
  }
}

// Slow stochastic: raw %K from a scan of each window, then two simple averages; tmp holds size doubles.
inline void stoch(const double* high, const double* low, const double* close, std::size_t size, std::size_t n,
                  std::size_t k_period, std::size_t d_period, double* k, double* d, double* tmp) {
  fill_nan(tmp, size);
  for (std::size_t i = n - 1; i < size; ++i) {
    double hh = 0;
    double ll = 0;
    window_high_low(high, low, i, n, hh, ll);
    const double range = hh - ll;
    tmp[i] = range > 0 ? (close[i] - ll) * 100 / range : 0;
  }
  fill_nan(k, size);
  fill_nan(d, size);
  if (size < n + k_period - 1) return;
  sma(tmp + n - 1, size - n + 1, k_period, k + n - 1);
  const std::size_t k_first = n + k_period - 2;
  if (size < k_first + d_period) return;
  sma(k + k_first, size - k_first, d_period, d + k_first);
}

// Williams %R from a scan of each window.
inline void willr(const double* high, const double* low, const double* close, std::size_t size, std::size_t n,
                  double* out) {
  fill_nan(out, size);
  for (std::size_t i = n - 1; i < size && n > 0; ++i) {
    double hh = 0;
    double ll = 0;
    window_high_low(high, low, i, n, hh, ll);
    const double range = hh - ll;
    out[i] = range != 0 ? (hh - close[i]) / range * -100 : 0;
  }
}

// Commodity channel index: typical prices in a ring, the mean deviation summed over the window.
inline void cci(const double* high, const double* low, const double* close, std::size_t size, std::size_t n,
                double* out, double* tp) {
  fill_nan(out, size);
  if (n == 0 || size < n) return;
  const double nn = static_cast<double>(n);
  double sum = 0;
  for (std::size_t i = 0; i < size; ++i) {
    tp[i] = (high[i] + low[i] + close[i]) / 3;
    sum += tp[i];
    if (i + 1 >= n) {
      const double mean = sum / nn;
      double deviation = 0;
      for (std::size_t j = i + 1 - n; j <= i; ++j) deviation += std::fabs(tp[j] - mean);
      deviation /= nn;
      out[i] = deviation != 0 ? (tp[i] - mean) / (0.015 * deviation) : 0;
      sum -= tp[i + 1 - n];
    }
  }
}

// On-balance volume starting from the first bar's volume.
inline void obv(const double* close, const double* volume, std::size_t size, double* out) {
  if (size == 0) return;
  double total = volume[0];
  out[0] = total;
  for (std::size_t i = 1; i < size; ++i) {
    if (close[i] > close[i - 1]) {
      total += volume[i];
    } else if (close[i] < close[i - 1]) {
      total -= volume[i];
    }
    out[i] = total;
  }
}

// Money flow index with running sums of positive and negative flows kept in pos and neg.
inline void mfi(const double* high, const double* low, const double* close, const double* volume, std::size_t size,
                std::size_t n, double* out, double* pos, double* neg) {
  fill_nan(out, size);
  if (n == 0 || size <= n) return;
  double prev = (high[0] + low[0] + close[0]) / 3;
  double p = 0;
  double m = 0;
  pos[0] = neg[0] = 0;
  for (std::size_t i = 1; i < size; ++i) {
    const double tp = (high[i] + low[i] + close[i]) / 3;
    const double flow = tp * volume[i];
    pos[i] = tp > prev ? flow : 0;
    neg[i] = tp < prev ? flow : 0;
    prev = tp;
    p += pos[i];
    m += neg[i];
    if (i >= n) {
      if (i > n) {
        p -= pos[i - n];
        m -= neg[i - n];
      }
      out[i] = p + m < 1 ? 0 : 100 * p / (p + m);
    }
  }
}

// Parabolic stop and reverse (step 0.02, maximum 0.2), clamped to the two previous bars.
inline void sar(const double* high, const double* low, std::size_t size, double step, double maximum, double* out) {
  fill_nan(out, size);
  if (size < 2) return;
  bool is_long = !(low[0] - low[1] > high[1] - high[0] && low[0] - low[1] > 0);
  double af = step;
  double ep = is_long ? high[1] : low[1];
  double stop = is_long ? low[0] : high[0];
  for (std::size_t i = 1; i < size; ++i) {
    if (is_long) {
      if (low[i] <= stop) {
        is_long = false;
        stop = std::max(ep, high[i]);
        out[i] = stop;
        af = step;
        ep = low[i];
        stop = stop + af * (ep - stop);
        stop = std::max({stop, high[i], high[i - 1]});
      } else {
        out[i] = stop;
        if (high[i] > ep) {
          ep = high[i];
          af = std::min(af + step, maximum);
        }
        stop = stop + af * (ep - stop);
        stop = std::min({stop, low[i], low[i - 1]});
      }
    } else {
      if (high[i] >= stop) {
        is_long = true;
        stop = std::min(ep, low[i]);
        out[i] = stop;
        af = step;
        ep = high[i];
        stop = stop + af * (ep - stop);
        stop = std::min({stop, low[i], low[i - 1]});
      } else {
        out[i] = stop;
        if (low[i] < ep) {
          ep = low[i];
          af = std::min(af + step, maximum);
        }
        stop = stop + af * (ep - stop);
        stop = std::max({stop, high[i], high[i - 1]});
      }
    }
  }
}

}  // namespace kova::indicators::reference
