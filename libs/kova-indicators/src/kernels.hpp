// Series kernels: moving averages, smoothings, rolling window figures, differences and true
// range. Every kernel returns a new series of its input's length (two inputs: the shorter),
// NaN where no value exists.
#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <type_traits>
#include <optional>
#include <span>
#include <vector>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include "kova/indicators/engine.hpp"
#include "window_blocks.hpp"

namespace kova::indicators {

// Series grow with zeros, as a vector does, except inside grow_unset: a kernel that writes every
// element sizes its output that way and writes it once, with no pass of zeros before.
inline thread_local bool grow_unset_now = false;

template <class T>
struct UnsetOnRequest : std::allocator<T> {
  template <class U>
  struct rebind {
    using other = UnsetOnRequest<U>;
  };
  UnsetOnRequest() = default;
  template <class U>
  UnsetOnRequest(const UnsetOnRequest<U>&) noexcept {}
  template <class U>
  void construct(U* p) noexcept(std::is_nothrow_default_constructible_v<U>) {
    if (grow_unset_now) {
      ::new (static_cast<void*>(p)) U;
    } else {
      ::new (static_cast<void*>(p)) U();
    }
  }
  template <class U, class... Args>
  void construct(U* p, Args&&... args) {
    std::construct_at(p, std::forward<Args>(args)...);
  }
};

using Series = std::vector<double, UnsetOnRequest<double>>;

// Adds `count` elements whose values are left for the caller to write.
inline void grow_unset(Series& out, std::size_t count) {
  struct Unset {
    Unset() { grow_unset_now = true; }
    ~Unset() { grow_unset_now = false; }
  } unset;
  out.resize(out.size() + count);
}

using Values = std::span<const double>;

inline constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
// Raise of a guarded difference that holds a zero: the f64 machine epsilon.
inline constexpr double kEpsilon = 2.220446049250313e-16;

inline bool finite(double x) noexcept { return std::isfinite(x); }

// cond ? a : b without a branch, for choices that follow the data and so cannot be predicted.
inline double pick(bool cond, double a, double b) noexcept {
  const std::uint64_t mask = -static_cast<std::uint64_t>(cond);
  return std::bit_cast<double>((std::bit_cast<std::uint64_t>(a) & mask) | (std::bit_cast<std::uint64_t>(b) & ~mask));
}

// Asks for the row that a loop over the rows reads kRowsAhead steps later: rows take 48 bytes,
// and a loop bound by a chain of dependent steps does not run far enough ahead by itself to
// keep the memory busy.
inline constexpr std::size_t kRowsAhead = 32;
template <std::size_t Ahead = kRowsAhead>
inline void fetch_ahead(std::span<const BarRow> rows, std::size_t i) {
  if (i + Ahead < rows.size()) __builtin_prefetch(&rows[i + Ahead]);
}

// The columns of a list of bars, each `size` values long, for callers that hold their bars as
// columns: a study over bars that takes them reads its own columns and nothing else (8 to 32
// bytes a bar where a row holds 48), so the columns it does not read may be null.
struct BarColumns {
  const double* high = nullptr;
  const double* low = nullptr;
  const double* close = nullptr;
  const double* volume = nullptr;
  std::size_t size = 0;
};

// The bars of rows and of columns alike, for the studies that take either.
inline std::size_t bar_count(std::span<const BarRow> rows) { return rows.size(); }
inline std::size_t bar_count(const BarColumns& bars) { return bars.size; }
inline double high_at(std::span<const BarRow> rows, std::size_t i) { return rows[i].high; }
inline double high_at(const BarColumns& bars, std::size_t i) { return bars.high[i]; }
inline double low_at(std::span<const BarRow> rows, std::size_t i) { return rows[i].low; }
inline double low_at(const BarColumns& bars, std::size_t i) { return bars.low[i]; }
inline double close_at(std::span<const BarRow> rows, std::size_t i) { return rows[i].close; }
inline double close_at(const BarColumns& bars, std::size_t i) { return bars.close[i]; }
inline Values high_values(const BarColumns& bars) { return {bars.high, bars.size}; }
inline Values low_values(const BarColumns& bars) { return {bars.low, bars.size}; }
inline Values close_values(const BarColumns& bars) { return {bars.close, bars.size}; }
// Columns are read in order, which the hardware follows by itself.
template <std::size_t Ahead = kRowsAhead>
inline void fetch_ahead(const BarColumns&, std::size_t) {}

// a < b ? x : y without a branch and without leaving the floating-point registers, for
// choices on a chain of dependent steps.
inline double if_less(double a, double b, double x, double y) noexcept {
#ifdef __SSE2__
  const __m128d mask = _mm_cmplt_sd(_mm_set_sd(a), _mm_set_sd(b));
  return _mm_cvtsd_f64(_mm_or_pd(_mm_and_pd(mask, _mm_set_sd(x)), _mm_andnot_pd(mask, _mm_set_sd(y))));
#else
  return pick(a < b, x, y);
#endif
}
inline Series nan_series(std::size_t size) { return Series(size, kNaN); }

// Columns of the rows.
Series opens(std::span<const BarRow> rows);
Series highs(std::span<const BarRow> rows);
Series lows(std::span<const BarRow> rows);
Series closes(std::span<const BarRow> rows);
Series volumes(std::span<const BarRow> rows);
inline Series high_values(std::span<const BarRow> rows) { return highs(rows); }
inline Series low_values(std::span<const BarRow> rows) { return lows(rows); }
inline Series close_values(std::span<const BarRow> rows) { return closes(rows); }

// Window sums are taken oldest to newest, afresh for every index, so each output depends only
// on its own window. The deviations (rolling_stdev, sma_and_stdev) of windows of 4 to kMaxWindow
// values come from exact running sums instead (window_blocks.hpp), each rounded once from its
// window's exact sums: within an ulp of the exact figure, and its mean the nearest double to
// the exact mean. Windows whose values the exact form cannot hold are summed afresh.
Series sma(Values values, std::size_t n);
Series rolling_mean(Values values, std::size_t n);
Series rolling_sum(Values values, std::size_t n);
Series rolling_highest(Values values, std::size_t n);
Series rolling_lowest(Values values, std::size_t n);
Series rolling_stdev(Values values, std::size_t n, unsigned ddof);
// rolling_stdev with every window summed afresh: the figures the running form replaced (the
// benchmark times the two side by side).
Series rolling_stdev_afresh(Values values, std::size_t n, unsigned ddof);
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
Series average_true_range(const BarColumns& bars, std::size_t n, bool first_nan);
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
  // Grown unset and moved as bytes (a call to memmove, which the compiler does not expand inline
  // into a string instruction): an insert through the allocator would copy value by value.
  const std::size_t at = out.size();
  grow_unset(out, count);
  std::memmove(out.data() + at, values, count * sizeof(double));
  const double* next = out.data() + out.size();
  const std::size_t ahead = std::min(count, out.capacity() - out.size());
  for (std::size_t k = 0; k < ahead; k += 8) __builtin_prefetch(next + k, 1);
}

// Series of at least this many values are written with stores that go around the caches: they
// outgrow them, and a plain store into memory first reads the line it writes.
inline constexpr std::size_t kStreamedSeries = std::size_t{1} << 19;

// out[j] = (first[j] + ... + first[j+n-1]) / divisor for j < count, each sum oldest to newest
// from 0: the window sums of the kernels above.
void sums_of_windows(const double* first, std::size_t count, std::size_t n, double* out, double divisor = 1);
// out[j] = the squared deviations from means[j] summed over the window at j, oldest first.
void squared_deviations_of_windows(const double* first, std::size_t count, std::size_t n, const double* means,
                                   double* out);
// out[j] = sum over the window at j of |x - means[j]|, oldest first from 0.
void absolute_deviations_of_windows(const double* first, std::size_t count, std::size_t n, const double* means,
                                    double* out);
// means[j] = the window sum / n (unless means is null, when count <= kBlock), out[j] =
// sqrt(squared deviations / (n - ddof)), NaN where the window holds a non-finite value: sma and
// rolling_stdev of those windows.
void mean_and_stdev_of_windows(const double* first, std::size_t count, std::size_t n, unsigned ddof, double* means,
                               double* out);
// out[j] = the largest (smallest) value of the window at j; unspecified for windows holding a
// non-finite value, which void_windows_with_non_finite then voids.
void highest_of_windows(const double* first, std::size_t count, std::size_t n, double* out);
void lowest_of_windows(const double* first, std::size_t count, std::size_t n, double* out);
bool all_finite(const double* values, std::size_t count);
// Sets out[j] to NaN where the window at j holds a non-finite value.
void void_windows_with_non_finite(const double* first, std::size_t count, std::size_t n, double* out);

// The highest high and lowest low of the n rows ending at each index of [from, from + count),
// from >= n-1, count <= kBlock, n <= kMaxRowWindow: rolling_highest(highs) and rolling_lowest(lows)
// there, NaN for windows that hold a non-finite value.
inline constexpr std::size_t kMaxRowWindow = 32;
void row_window_extremes(std::span<const BarRow> rows, std::size_t from, std::size_t count, std::size_t n,
                         double* highest, double* lowest);
void row_window_extremes(const BarColumns& bars, std::size_t from, std::size_t count, std::size_t n, double* highest,
                         double* lowest);

// The columns of a block of rows behind the values of the row before it (NaN before the first
// row): high[0] is the previous row's high, high[1 + j] the high of row from + j. Loops over
// the columns vectorise where a loop over the 48-byte rows cannot.
inline constexpr std::size_t kRowBlock = 192;
struct RowColumns {
  const double* high = stored_[0];
  const double* low = stored_[1];
  const double* close = stored_[2];
  const double* volume = stored_[3];

  void load(std::span<const BarRow> rows, std::size_t from, std::size_t count);
  // The same from columns, read where they are after the first block (whose previous values are
  // NaN); a null column is left unread.
  void load(const BarColumns& bars, std::size_t from, std::size_t count);

 private:
  double stored_[4][kRowBlock + 1];
};

// The true ranges of the block's rows into out, `guard` added to each high-low range; true
// when one of those ranges is exactly 0 (true_range's guard is the epsilon then).
bool true_ranges(const RowColumns& columns, std::size_t count, double guard, double* out);

// The seeded smoothing of ema and average_true_range, one value at a time from index 0 (n > 0):
// NaN up to index n-2, at n-1 the mean of the finite values so far, after it exponential steps
// over the finite values (the first finite one starts them when the mean is not finite).
class SeededAverage {
 public:
  SeededAverage(std::size_t n, double alpha) : n_(n), alpha_(alpha), keep_(1 - alpha) {}
  static SeededAverage ema(std::size_t n) { return {n, 2.0 / (static_cast<double>(n) + 1)}; }
  static SeededAverage wilder(std::size_t n) { return {n, 1.0 / static_cast<double>(n)}; }

  double next(std::size_t i, double x) {
    if (i + 1 < n_) {
      add_to_seed(x);
      return kNaN;
    }
    if (i + 1 == n_) {
      add_to_seed(x);
      value_ = count_ == 0 ? kNaN : sum_ / static_cast<double>(count_);
      started_ = finite(value_);
    } else if (finite(x)) {
      value_ = started_ ? alpha_ * x + keep_ * value_ : x;
      started_ = true;
    }
    return started_ ? value_ : kNaN;
  }

  // next() over count values, the first at index `first`. The loop runs on a local copy in a
  // function of its own: the state then stays in registers, where otherwise each step would
  // wait for the previous one's store (the outputs might alias it).
  [[gnu::noinline]] void run(std::size_t first, const double* in, std::size_t count, double* out) {
    SeededAverage local = *this;
    for (std::size_t j = 0; j < count; ++j) out[j] = local.next(first + j, in[j]);
    *this = local;
  }

 private:
  void add_to_seed(double x) {
    if (finite(x)) {
      sum_ += x;
      ++count_;
    }
  }

  std::size_t n_;
  double alpha_;
  double keep_;
  double sum_ = 0;
  std::size_t count_ = 0;
  double value_ = 0;
  bool started_ = false;
};

// Element-wise arithmetic over the shorter length.
Series add(Values a, Values b);
Series subtract(Values a, Values b);
Series multiply(Values a, Values b);
Series divide(Values a, Values b);
Series scale(Values a, double factor);

}  // namespace kova::indicators
