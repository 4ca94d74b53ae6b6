// Series kernels: moving averages, smoothings, rolling window figures, differences and true
// range. Every kernel returns a new series of its input's length (two inputs: the shorter),
// NaN where no value exists.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <limits>
#include <optional>
#include <span>
#include <vector>

#include "kova/indicators/engine.hpp"
#include "window_blocks.hpp"

namespace kova::indicators {

using Series = std::vector<double>;
using Values = std::span<const double>;

inline constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// Raise of a guarded difference that holds a zero: the f64 machine epsilon.
inline constexpr double kEpsilon = 2.220446049250313e-16;

inline bool finite(double x) noexcept { return std::isfinite(x); }
inline Series nan_series(std::size_t size) { return Series(size, kNaN); }

// Columns of the rows.
Series opens(std::span<const BarRow> rows);
Series highs(std::span<const BarRow> rows);
Series lows(std::span<const BarRow> rows);
Series closes(std::span<const BarRow> rows);
Series volumes(std::span<const BarRow> rows);

// Window sums are taken oldest to newest, afresh for every index, so each output depends
// only on its own window.
Series sma(Values values, std::size_t n);
Series rolling_mean(Values values, std::size_t n);
Series rolling_sum(Values values, std::size_t n);
Series rolling_highest(Values values, std::size_t n);
Series rolling_lowest(Values values, std::size_t n);
Series rolling_stdev(Values values, std::size_t n, unsigned ddof);
// sma and rolling_stdev of the same values from one set of window sums.
std::array<Series, 2> sma_and_stdev(Values values, std::size_t n, unsigned ddof);
Series exp_smooth(Values values, double alpha);
Series ema(Values values, std::size_t n);
Series ewm_mean(Values values, double alpha);
Series wma(Values values, std::size_t n);
Series hma(Values values, std::size_t n);
Series alma(Values values, std::size_t n, double sigma, double offset);
Series dema(Values values, std::size_t n);
std::optional<Series> tema(Values values, std::size_t n);
Series kama(Values values, std::size_t n, double fast, double slow);
Series linreg(Values values, std::size_t n);
Series vwma(std::span<const BarRow> rows, std::size_t n);
Series vwap(std::span<const BarRow> rows);
Series guarded_diff(Values a, Values b);
Series true_range(std::span<const BarRow> rows, bool first_nan);
Series average_true_range(std::span<const BarRow> rows, std::size_t n, bool first_nan);
Series lag(Values values, std::size_t k);
Series change(Values values, std::size_t n);
Series roc(Values values, std::size_t n);
Series relative_change(Values values, std::size_t n);
Series finite_values(Values values);

// Block kernels over raw arrays. The studies build their series a block at a time: values are
// computed into a small buffer that stays in the first-level cache and appended to the output,
// so no output element is written twice and no pass runs over a whole series for one step.
inline constexpr std::size_t kBlock = blocks::kBlock;

// A series with room for `size` values that holds `nan_count` NaNs so far.
Series series_with_nans(std::size_t size, std::size_t nan_count);
// Appends `count` values and fetches the place of as many more for writing, so that the next
// block's copy does not wait for memory.
inline void append(Series& out, const double* values, std::size_t count) {
  out.insert(out.end(), values, values + count);
  const double* next = out.data() + out.size();
  const std::size_t ahead = std::min(count, out.capacity() - out.size());
  for (std::size_t k = 0; k < ahead; k += 8) __builtin_prefetch(next + k, 1);
}

// out[j] = (first[j] + ... + first[j+n-1]) / divisor for j < count, each sum oldest to newest
// from 0: the window sums of the kernels above.
void sums_of_windows(const double* first, std::size_t count, std::size_t n, double* out, double divisor = 1);
// out[j] = the squared deviations from means[j] summed over the window at j, oldest first.
void squared_deviations_of_windows(const double* first, std::size_t count, std::size_t n, const double* means,
                                   double* out);
// out[j] = the largest (smallest) value of the window at j; unspecified for windows holding a
// non-finite value, which void_windows_with_non_finite then voids.
void highest_of_windows(const double* first, std::size_t count, std::size_t n, double* out);
void lowest_of_windows(const double* first, std::size_t count, std::size_t n, double* out);
bool all_finite(const double* values, std::size_t count);
// Sets out[j] to NaN where the window at j holds a non-finite value.
void void_windows_with_non_finite(const double* first, std::size_t count, std::size_t n, double* out);

// Element-wise arithmetic over the shorter length.
Series add(Values a, Values b);
Series subtract(Values a, Values b);
Series multiply(Values a, Values b);
Series divide(Values a, Values b);
Series scale(Values a, double factor);

}  // namespace kova::indicators
