// Series kernels: moving averages, smoothings, rolling window figures, differences and true
// range. Every kernel returns a new series of its input's length (two inputs: the shorter),
// NaN where no value exists.
#pragma once

#include <array>
#include <cmath>
#include <cstddef>
#include <limits>
#include <optional>
#include <span>
#include <vector>

#include "kova/indicators/engine.hpp"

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

// Element-wise arithmetic over the shorter length.
Series add(Values a, Values b);
Series subtract(Values a, Values b);
Series multiply(Values a, Values b);
Series divide(Values a, Values b);
Series scale(Values a, double factor);

}  // namespace kova::indicators
