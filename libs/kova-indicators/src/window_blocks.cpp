// Window blocks for AVX2 with FMA.
//
// Summing consecutive windows side by side loads vectors at every double offset, and three
// loads in eight then cross a cache line, which costs twice. A block is therefore split into
// four runs of kRun consecutive windows, one run per lane: vector t holds the t-th value of
// each run's span, so every window step adds one whole vector from an aligned address. Each
// lane still sums its own window oldest first from 0, so every result equals the plain loop's.
//
// An add runs on two of the four floating-point pipes; fma(x, 1, acc) rounds x + acc once, the
// same as the add, and runs on the other two. Half the additions take that form, so all four
// pipes share the work. In the afresh block products are never fused into sums; the running
// form below fuses them where its exactness needs it (error terms of products, remainders).
#include "window_blocks.hpp"

#include <immintrin.h>

namespace kova::indicators::blocks {
namespace {

constexpr std::size_t kSpan = kRun + kMaxWindow - 1;
static_assert(kRun % 8 == 0);  // groups of eight vectors

inline __m256d add_on_fma_pipes(__m256d acc, __m256d x) {
  return _mm256_fmadd_pd(x, _mm256_set1_pd(1.0), acc);
}

inline void transpose(__m256d r0, __m256d r1, __m256d r2, __m256d r3, __m256d& c0, __m256d& c1, __m256d& c2,
                      __m256d& c3) {
  const __m256d t0 = _mm256_unpacklo_pd(r0, r1);
  const __m256d t1 = _mm256_unpackhi_pd(r0, r1);
  const __m256d t2 = _mm256_unpacklo_pd(r2, r3);
  const __m256d t3 = _mm256_unpackhi_pd(r2, r3);
  c0 = _mm256_permute2f128_pd(t0, t2, 0x20);
  c1 = _mm256_permute2f128_pd(t1, t3, 0x20);
  c2 = _mm256_permute2f128_pd(t0, t2, 0x31);
  c3 = _mm256_permute2f128_pd(t1, t3, 0x31);
}

// A divisor and its rounded reciprocal (0 when the divisor is not one the reciprocal road takes).
struct Divisor {
  __m256d value;
  __m256d reciprocal;
  bool by_reciprocal;
};

Divisor divisor_of(double d) {
  const bool by_reciprocal = d >= 1 && d <= 0x1p+32;
  return {_mm256_set1_pd(d), _mm256_set1_pd(by_reciprocal ? 1 / d : 0), by_reciprocal};
}

// sums / divisor, rounded as the division rounds, without the divider: the quotient
// q = sums * reciprocal is within an ulp, the remainder sums - q * divisor is exact in a fused
// multiply-add, and q + remainder * reciprocal then rounds to the correctly rounded quotient
// (the reciprocal being rounded to nearest) as long as nothing is near the ends of the exponent
// range. A vector holding a zero, a non-finite, a tiny or a huge sum is divided. The divider
// takes several cycles a vector and would otherwise bound the blocks, whose roots it also takes.
inline __m256d quotients(__m256d sums, const Divisor& d) {
  const __m256d magnitude = _mm256_andnot_pd(_mm256_set1_pd(-0.0), sums);
  const __m256d safe = _mm256_and_pd(_mm256_cmp_pd(magnitude, _mm256_set1_pd(0x1p-900), _CMP_GE_OQ),
                                     _mm256_cmp_pd(magnitude, _mm256_set1_pd(0x1p+900), _CMP_LE_OQ));
  if (_mm256_movemask_pd(safe) != 0xF || !d.by_reciprocal) return _mm256_div_pd(sums, d.value);
  const __m256d q = _mm256_mul_pd(sums, d.reciprocal);
  const __m256d remainder = _mm256_fnmadd_pd(q, d.value, sums);
  return _mm256_fmadd_pd(remainder, d.reciprocal, q);
}

// out[t] = {first[t], first[run + t], first[2 run + t], first[3 run + t]} for t < span.
void interleave(const double* first, std::size_t span, __m256d* out, std::size_t run = kRun) {
  std::size_t t = 0;
  for (; t + 4 <= span; t += 4) {
    transpose(_mm256_loadu_pd(first + t), _mm256_loadu_pd(first + run + t), _mm256_loadu_pd(first + 2 * run + t),
              _mm256_loadu_pd(first + 3 * run + t), out[t], out[t + 1], out[t + 2], out[t + 3]);
  }
  for (; t < span; ++t) out[t] = _mm256_setr_pd(first[t], first[run + t], first[2 * run + t], first[3 * run + t]);
}

// out[l run + t] = in[t][l] for t < run (a multiple of 4).
void deinterleave(const __m256d* in, double* out, std::size_t run = kRun) {
  for (std::size_t t = 0; t < run; t += 4) {
    __m256d c0, c1, c2, c3;
    transpose(in[t], in[t + 1], in[t + 2], in[t + 3], c0, c1, c2, c3);
    _mm256_storeu_pd(out + t, c0);
    _mm256_storeu_pd(out + run + t, c1);
    _mm256_storeu_pd(out + 2 * run + t, c2);
    _mm256_storeu_pd(out + 3 * run + t, c3);
  }
}

// deinterleave(), answering the lanes that hold a NaN (their sums are NaN: the values are
// never negative, so no infinities of both signs meet).
unsigned deinterleave_telling_nans(const __m256d* in, double* out, std::size_t run) {
  __m256d sums[4] = {_mm256_setzero_pd(), _mm256_setzero_pd(), _mm256_setzero_pd(), _mm256_setzero_pd()};
  for (std::size_t t = 0; t < run; t += 4) {
    __m256d c[4];
    transpose(in[t], in[t + 1], in[t + 2], in[t + 3], c[0], c[1], c[2], c[3]);
    for (std::size_t r = 0; r < 4; ++r) {
      _mm256_storeu_pd(out + r * run + t, c[r]);
      sums[r] = _mm256_add_pd(sums[r], c[r]);
    }
  }
  unsigned lanes = 0;
  for (unsigned r = 0; r < 4; ++r) {
    if (_mm256_movemask_pd(_mm256_cmp_pd(sums[r], sums[r], _CMP_UNORD_Q)) != 0) lanes |= 1u << r;
  }
  return lanes;
}

// means[t] = (in[t] + ... + in[t+n-1]) / n and out[t] = sqrt(sum over the window at t of
// (x - means[t])^2 / divisor), a group of eight windows side by side at a time: first its sums,
// then its deviations (per step the subtractions run on the adding pipes, the squares on the
// multiplying ones and the sums half on each). The sums' steps wait on each other and leave
// pipes idle, so the divider, which works apart from those pipes, takes the roots of the
// previous group's deviations during them, one vector a step.
[[gnu::noinline]] void means_and_deviations(const __m256d* in, std::size_t n, double divisor, const double* next,
                                            __m256d* means, __m256d* out) {
  constexpr std::size_t kGroup = 8;
  const Divisor count = divisor_of(static_cast<double>(n));
  const Divisor d = divisor_of(divisor);
  static_assert(kRun / kGroup * 32 >= kBlock);
  for (std::size_t t = 0; t < kRun; t += kGroup) {
    const double* ahead = next + t * 4;
#pragma GCC unroll 4
    for (std::size_t line = 0; line < 4; ++line) _mm_prefetch(reinterpret_cast<const char*>(ahead + 8 * line), _MM_HINT_T0);
    __m256d* previous = out + t - (t == 0 ? 0 : kGroup);
    __m256d m[kGroup];
    {
      __m256d a0 = _mm256_setzero_pd(), a1 = a0, a2 = a0, a3 = a0, a4 = a0, a5 = a0, a6 = a0, a7 = a0;
      const __m256d* p = in + t;
      for (std::size_t k = 0; k < n; ++k, ++p) {
        if (t != 0 && k < kGroup) previous[k] = _mm256_sqrt_pd(quotients(previous[k], d));
        a0 = _mm256_add_pd(a0, p[0]);
        a1 = add_on_fma_pipes(a1, p[1]);
        a2 = _mm256_add_pd(a2, p[2]);
        a3 = add_on_fma_pipes(a3, p[3]);
        a4 = _mm256_add_pd(a4, p[4]);
        a5 = add_on_fma_pipes(a5, p[5]);
        a6 = _mm256_add_pd(a6, p[6]);
        a7 = add_on_fma_pipes(a7, p[7]);
      }
      if (t != 0) {
        for (std::size_t k = n; k < kGroup; ++k) previous[k] = _mm256_sqrt_pd(quotients(previous[k], d));
      }
      m[0] = quotients(a0, count);
      m[1] = quotients(a1, count);
      m[2] = quotients(a2, count);
      m[3] = quotients(a3, count);
      m[4] = quotients(a4, count);
      m[5] = quotients(a5, count);
      m[6] = quotients(a6, count);
      m[7] = quotients(a7, count);
    }
    __m256d a[kGroup];
#pragma GCC unroll 8
    for (std::size_t g = 0; g < kGroup; ++g) {
      means[t + g] = m[g];
      a[g] = _mm256_setzero_pd();
    }
    const __m256d* p = in + t;
    for (std::size_t k = 0; k < n; ++k, ++p) {
#pragma GCC unroll 8
      for (std::size_t g = 0; g < kGroup; ++g) {
        const __m256d x = _mm256_sub_pd(p[g], m[g]);
        const __m256d square = _mm256_mul_pd(x, x);
        a[g] = g % 2 == 0 ? _mm256_add_pd(a[g], square) : add_on_fma_pipes(a[g], square);
      }
    }
#pragma GCC unroll 8
    for (std::size_t g = 0; g < kGroup; ++g) out[t + g] = a[g];
  }
  for (std::size_t k = kRun - kGroup; k < kRun; ++k) out[k] = _mm256_sqrt_pd(quotients(out[k], d));
}


// The running form of the deviations.
//
// Every double of magnitude 2^e or more is a whole multiple of u = 2^(e-52), so the values of a
// run whose smallest magnitude is at least 2^e are all multiples of u, and sums of them are exact
// while they stay below 2^53 u. Each value's parts are put on grids chosen per run (per lane) so
// that every part's window sum stays below 2^53 units of its grid: then every addition and
// subtraction of the slide is exact, and a window's sums are those of its own values however many
// windows came before. Only the figure made from them at the end is rounded.

using Bits = unsigned long long;

// 2^e, for a normal result.
inline double power_of_two(int e) { return __builtin_bit_cast(double, static_cast<Bits>(e + 1023) << 52); }
// floor(log2 |x|) for a normal x; -1023 for zeros and subnormals, 1024 for non-finite values.
inline int binary_exponent(double x) {
  return static_cast<int>((__builtin_bit_cast(Bits, x) >> 52) & 0x7ff) - 1023;
}
// (x + magic) - magic rounds x to a multiple of 2^grid when magic = 1.5 * 2^(52 + grid) and
// |x| <= 2^(51 + grid): the sum then lies in the binade whose unit is 2^grid.
inline double rounding_magic(int grid) { return 1.5 * power_of_two(52 + grid); }

// Runs with a magnitude beyond these binary exponents are summed afresh: so the units of the
// parts, the squares and their error terms stay normal numbers.
constexpr int kLowestExponent = -400;
constexpr int kHighestExponent = 400;
// Windows of up to 2^kLogMaxWindow values.
constexpr int kLogMaxWindow = 6;
static_assert(kMaxWindow == std::size_t{1} << kLogMaxWindow);

int ceil_log2(std::size_t n) {
  int bits = 0;
  while ((std::size_t{1} << bits) < n) ++bits;
  return bits;
}

// interleave(), with the smallest and largest value of each lane, taken as the values pass.
// (A NaN may be passed over here; it reaches the sums, which then tell.)
void interleave_with_range(const double* first, std::size_t run, std::size_t span, __m256d* out, double* low,
                           double* high) {
  __m256d lo0 = _mm256_setr_pd(first[0], first[run], first[2 * run], first[3 * run]);
  __m256d hi0 = lo0, lo1 = lo0, hi1 = lo0;
  std::size_t t = 0;
  for (; t + 4 <= span; t += 4) {
    __m256d c0, c1, c2, c3;
    transpose(_mm256_loadu_pd(first + t), _mm256_loadu_pd(first + run + t), _mm256_loadu_pd(first + 2 * run + t),
              _mm256_loadu_pd(first + 3 * run + t), c0, c1, c2, c3);
    out[t] = c0;
    out[t + 1] = c1;
    out[t + 2] = c2;
    out[t + 3] = c3;
    lo0 = _mm256_min_pd(lo0, _mm256_min_pd(c0, c1));
    hi0 = _mm256_max_pd(hi0, _mm256_max_pd(c0, c1));
    lo1 = _mm256_min_pd(lo1, _mm256_min_pd(c2, c3));
    hi1 = _mm256_max_pd(hi1, _mm256_max_pd(c2, c3));
  }
  for (; t < span; ++t) {
    out[t] = _mm256_setr_pd(first[t], first[run + t], first[2 * run + t], first[3 * run + t]);
    lo0 = _mm256_min_pd(lo0, out[t]);
    hi0 = _mm256_max_pd(hi0, out[t]);
  }
  _mm256_storeu_pd(low, _mm256_min_pd(lo0, lo1));
  _mm256_storeu_pd(high, _mm256_max_pd(hi0, hi1));
}

// Lanes whose value is not a number.
unsigned nan_lanes(__m256d x) { return static_cast<unsigned>(_mm256_movemask_pd(_mm256_cmp_pd(x, x, _CMP_UNORD_Q))); }

// Asks for the lines of the next block's values while a block is worked on, as the fused kernel
// does: step t of the slide asks for the t-th line.
inline void fetch_next_block(const double* next, std::size_t lines, std::size_t t) {
  if (t < lines) _mm_prefetch(reinterpret_cast<const char*>(next + 8 * t), _MM_HINT_T0);
}

// x + y and x - y rounded once on the multiplying pipes (x * 1 is exact): the slides below have
// more additions than multiplications, and the adding pipes would otherwise bound them.
inline __m256d add_fused(__m256d x, __m256d y) { return _mm256_fmadd_pd(x, _mm256_set1_pd(1.0), y); }
inline __m256d sub_fused(__m256d x, __m256d y) { return _mm256_fnmadd_pd(y, _mm256_set1_pd(1.0), x); }

// With c a centre of the run and y = x - c (exact: the run's range is below its smallest
// magnitude, so |y| < 2^53 u), the deviations from the exact mean are V = Q - Y^2 / n, with Y the
// sum of y and Q the sum of y^2. Y is kept in two parts: y rounded to the grid 2^log2(n) u (n of
// them, each below 2^(e+1), stay within 2^53 units), and the bits below it (at most half a unit
// each, so n of them stay within 2^53 u). Q is kept as the sum of y^2 rounded to the grid 2^m u^2
// and the sum of the rest, y^2 less that (in one fma, exact in up to 53 bits), rounded to
// 2^j u^2. With |y| < 2^rho u, m = 2 rho + log2(n) - 52 keeps the first sum within 2^53 units and
// j = m + log2(n) - 53 the second: for rho up to 47 (a run within a few per cent of its centre)
// j = 0 and Q is exact; beyond, each value's rest loses at most half of 2^j u^2 (the same for the
// value coming and going, so the sums stay those of the window's own rounded values). V is formed
// in double-double from the exact Y, and a window whose V the bounds of those errors do not leave
// good to 2^-58 is summed afresh.

struct DeviationRuns {
  __m256d centre;
  __m256d magic_y;     // the grid of the high part of y
  __m256d magic_high;  // the grid 2^m u^2
  __m256d magic_low;   // the grid 2^j u^2
  __m256d floor;       // the least V taken, beside the part proportional to the sums
  unsigned usable = 0;
  bool rounds = false;  // a lane with j > 0
};

DeviationRuns deviation_runs(const double* low, const double* high, std::size_t n) {
  const int log_n = ceil_log2(n);
  double centre[4], magic_y[4], magic_high[4], magic_low[4], floor[4];
  DeviationRuns runs;
  for (int r = 0; r < 4; ++r) {
    centre[r] = 0;
    magic_y[r] = magic_high[r] = magic_low[r] = rounding_magic(0);
    floor[r] = power_of_two(kHighestExponent);
    const double a = low[r];
    const double b = high[r];
    if (!(a > 0) && !(b < 0)) continue;
    const int e = binary_exponent(a > 0 ? a : b);
    if (e < kLowestExponent || e > kHighestExponent) continue;
    // b - a rounds by at most an ulp, so the true range stays below 2^(e + 1) = 2^53 u.
    if (!(b - a < power_of_two(e))) continue;
    const double c = 0.5 * (a + b);  // between a and b, so of magnitude 2^e at least: a multiple of u
    const double spread = b - c > c - a ? b - c : c - a;  // exact, as every y
    const int unit = e - 52;
    const int rho = spread == 0 ? 0 : binary_exponent(spread) + 1 - unit;
    const int m = 2 * rho + log_n - 52 > 0 ? 2 * rho + log_n - 52 : 0;
    const int j = m + log_n - 53 > 0 ? m + log_n - 53 : 0;
    const int square_unit = 2 * unit;
    centre[r] = c;
    // n values below 2^(e + 1) sum to at most 2^53 units of 2^(e + 1 + log_n - 53); their rests,
    // at most half a unit each, to at most 2^(e + 2 log_n - 53) <= 2^53 u.
    magic_y[r] = rounding_magic(unit + log_n);
    magic_high[r] = rounding_magic(square_unit + m);
    magic_low[r] = rounding_magic(square_unit + j);
    // Each value's rest is off by at most 2^(j-1) units from its rounding to 2^j, and by 2^(m-54)
    // from the fma where it needs more than 53 bits.
    const double lost = (j > 0 ? power_of_two(j - 1) : 0.0) + (m > 53 ? power_of_two(m - 54) : 0.0);
    // V at least 2^58 times the window's lost units, and 2^7 times the bound of the rests' sum
    // (n 2^m units), whose roundings in forming V then stay below 2^-58 V and which leaves the
    // low part of V small beside the high one for the division.
    floor[r] = (power_of_two(m + log_n + 7) + power_of_two(58) * static_cast<double>(n) * lost) *
               power_of_two(square_unit);
    runs.rounds = runs.rounds || j > 0;
    runs.usable |= 1u << r;
  }
  runs.centre = _mm256_loadu_pd(centre);
  runs.magic_y = _mm256_loadu_pd(magic_y);
  runs.magic_high = _mm256_loadu_pd(magic_high);
  runs.magic_low = _mm256_loadu_pd(magic_low);
  runs.floor = _mm256_loadu_pd(floor);
  return runs;
}

// The deviation of a window that the running form leaves: 0, exactly, for a window of equal
// values; else summed afresh: the sum of the values oldest first from 0, the mean, then the
// squares of the differences from it oldest first (the portable kernels' value).
double deviation_afresh(const double* window, std::size_t n, double divisor) {
  bool flat = true;
  for (std::size_t k = 1; k < n; ++k) flat = flat && window[k] == window[0];
  if (flat) return 0;
  double sum = 0;
  for (std::size_t k = 0; k < n; ++k) sum += window[k];
  const double mean = sum / static_cast<double>(n);
  double squares = 0;
  for (std::size_t k = 0; k < n; ++k) {
    const double x = window[k] - mean;
    squares += x * x;
  }
  return __builtin_sqrt(squares / divisor);
}

// The share of V = Q - Y^2 / n that the sums bound: 2^-40 of Q + Y^2 / n covers the roundings
// of Y^2 / n in double-double (2^-100 of it) and of the low part against V (2^-58).
constexpr double kBoundShare = 0x1p-40;

// The exact sums of a window: Y = y_high + y_low and Q = q_high + q_low.
struct WindowSums {
  __m256d y_high, y_low, q_high, q_low;
};

// means[k] (Means) and out[k] of the windows k of the four lanes, NaN in the lanes whose window
// k is to be summed afresh; check is NaN in a lane where a NaN went through its sums. The values
// from next on are fetched for the block after.
//
// Each window passes three stages: its sums, slid from the window before; its squared
// deviation over the divisor, from those sums; then the root of that, and its mean. A window's
// figure is a long chain of dependent steps, and the divider that takes the roots keeps one of
// the multiplying pipes for several cycles: each step of the loop runs the three stages for
// three different windows, kLag apart, so that no stage waits on the one before it in the same
// step and the sums' additions, the figures' products and the roots all share the pipes.
template <bool Means, bool Rounds>
[[gnu::noinline]] void slide_deviations(const __m256d* in, std::size_t run, std::size_t n, const DeviationRuns& runs,
                                        const Divisor& count, const Divisor& d, const double* next,
                                        __m256d* means, __m256d* out, __m256d& check) {
  // The parts of each value's sums, kept until the value leaves the window n steps later.
  __m256d ring_y_high[kMaxWindow];
  __m256d ring_y_low[kMaxWindow];
  __m256d ring_high[kMaxWindow];
  __m256d ring_low[kMaxWindow];
  constexpr std::size_t kLag = 4;
  // The sums of the windows of the last 4 kLag steps: the means are taken with the roots.
  constexpr std::size_t kSumsKept = 4 * kLag;
  WindowSums kept[kSumsKept];
  __m256d y_high = _mm256_setzero_pd();
  __m256d y_low = y_high;
  __m256d q_high = y_high;
  __m256d q_low = y_high;
  const __m256d centre = runs.centre;
  const __m256d magic_y = runs.magic_y;
  const __m256d magic_high = runs.magic_high;
  const __m256d magic_low = runs.magic_low;
  // The figures are formed from n V = n Q - Y^2, divided by n d at once (n d is exact, and at
  // most kMaxWindow times the divisor, which the runs take up to 2^32).
  const __m256d window = count.value;
  const double window_divisor = _mm256_cvtsd_f64(count.value) * _mm256_cvtsd_f64(d.value);
  const Divisor both{_mm256_set1_pd(window_divisor), _mm256_set1_pd(1 / window_divisor), true};
  const __m256d least_floor = _mm256_mul_pd(runs.floor, window);
  const __m256d share = _mm256_set1_pd(2 * kBoundShare);
  const std::size_t lines = (4 * run + n + 6) / 8;
  // The parts of in[t]: y = x - c in two, and y^2 as its part on the grid 2^m u^2 and the rest,
  // which is exact in one fma (at most 53 bits) or rounded once (Rounds, then to 2^j u^2).
  const auto parts = [&](std::size_t t, __m256d& yh, __m256d& yl, __m256d& high, __m256d& low) {
    const __m256d y = _mm256_sub_pd(in[t], centre);
    yh = _mm256_sub_pd(_mm256_add_pd(y, magic_y), magic_y);
    yl = _mm256_sub_pd(y, yh);
    high = _mm256_sub_pd(_mm256_add_pd(_mm256_mul_pd(y, y), magic_high), magic_high);
    low = _mm256_fmsub_pd(y, y, high);
    if constexpr (Rounds) low = _mm256_sub_pd(add_fused(low, magic_low), magic_low);
    const std::size_t slot = t % kMaxWindow;
    ring_y_high[slot] = yh;
    ring_y_low[slot] = yl;
    ring_high[slot] = high;
    ring_low[slot] = low;
  };
  for (std::size_t t = 0; t + 1 < n; ++t) {
    fetch_next_block(next, lines, t);
    __m256d yh, yl, high, low;
    parts(t, yh, yl, high, low);
    y_high = _mm256_add_pd(y_high, yh);
    y_low = _mm256_add_pd(y_low, yl);
    q_high = _mm256_add_pd(q_high, high);
    q_low = _mm256_add_pd(q_low, low);
  }
  // The sums of window k: the newest value in, the one n back out.
  const auto slide = [&](std::size_t k) {
    const std::size_t t = k + n - 1;
    fetch_next_block(next, lines, t);
    __m256d yh, yl, high, low;
    if (k == 0) {
      parts(t, yh, yl, high, low);
    } else {
      const std::size_t gone = (t - n) % kMaxWindow;
      const __m256d gone_yh = ring_y_high[gone];
      const __m256d gone_yl = ring_y_low[gone];
      const __m256d gone_high = ring_high[gone];
      const __m256d gone_low = ring_low[gone];
      parts(t, yh, yl, high, low);
      yh = sub_fused(yh, gone_yh);
      yl = sub_fused(yl, gone_yl);
      high = _mm256_sub_pd(high, gone_high);
      low = _mm256_sub_pd(low, gone_low);
    }
    y_high = _mm256_add_pd(y_high, yh);
    y_low = _mm256_add_pd(y_low, yl);
    q_high = _mm256_add_pd(q_high, high);
    q_low = _mm256_add_pd(q_low, low);
    kept[k % kSumsKept] = {y_high, y_low, q_high, q_low};
  };
  // out[k] = V / d of window k, rounded once, or NaN in the lanes flagged.
  const auto figure = [&](std::size_t k) {
    const WindowSums& w = kept[k % kSumsKept];
    // Y = ys + ye exactly (the larger part first, or an exact sum).
    const __m256d ys = _mm256_add_pd(w.y_high, w.y_low);
    const __m256d ye = _mm256_sub_pd(w.y_low, _mm256_sub_pd(ys, w.y_high));
    // Y^2 = yy + yye in double-double (ye^2 is below 2^-106 of it).
    const __m256d yy = _mm256_mul_pd(ys, ys);
    const __m256d yye = _mm256_fmadd_pd(_mm256_add_pd(ye, ye), ys, _mm256_fmsub_pd(ys, ys, yy));
    // n Q = p + pe exactly.
    const __m256d p = _mm256_mul_pd(w.q_high, window);
    const __m256d pe = _mm256_fmsub_pd(w.q_high, window, p);
    // n V = s + sl: p - yy with its exact error (exact as p >= yy / 2; below that s < 0, and the
    // window is flagged), then the low parts.
    const __m256d s = _mm256_sub_pd(p, yy);
    const __m256d e = _mm256_sub_pd(_mm256_sub_pd(p, s), yy);
    const __m256d sl = _mm256_add_pd(e, _mm256_sub_pd(_mm256_fmadd_pd(w.q_low, window, pe), yye));
    // n V / (n d) rounded once, from the exact remainder of the quotient of s.
    const __m256d q = _mm256_mul_pd(s, both.reciprocal);
    const __m256d remainder = _mm256_add_pd(_mm256_fnmadd_pd(q, both.value, s), sl);
    // (n Q + Y^2 <= 2 p where s >= 0; where s < 0 the window is flagged anyway.)
    const __m256d least = _mm256_fmadd_pd(share, p, least_floor);
    const __m256d flag = _mm256_cmp_pd(s, least, _CMP_NGE_UQ);
    out[k] = _mm256_or_pd(_mm256_fmadd_pd(remainder, both.reciprocal, q), flag);
  };
  // out[k] = its root, and means[k] (Means).
  const auto root = [&](std::size_t k) {
    out[k] = _mm256_sqrt_pd(out[k]);
    if constexpr (Means) {
      const WindowSums& w = kept[k % kSumsKept];
      const __m256d ys = _mm256_add_pd(w.y_high, w.y_low);
      const __m256d ye = _mm256_sub_pd(w.y_low, _mm256_sub_pd(ys, w.y_high));
      // c + Y / n: the quotient with its remainder's share, added to c with the exact error of
      // the sum (|Y / n| < 2^e <= |c|).
      const __m256d m = _mm256_mul_pd(ys, count.reciprocal);
      const __m256d ml = _mm256_mul_pd(add_fused(_mm256_fnmadd_pd(m, count.value, ys), ye), count.reciprocal);
      const __m256d sum = _mm256_add_pd(centre, m);
      const __m256d error = add_fused(_mm256_sub_pd(centre, sum), m);
      means[k] = _mm256_add_pd(sum, add_fused(error, ml));
    }
  };
  // run is a multiple of 4, at least 4.
  static_assert(kLag == 4);
  for (std::size_t k = 0; k < kLag; ++k) slide(k);
  std::size_t k = kLag;
  for (; k < 2 * kLag && k < run; ++k) {
    slide(k);
    figure(k - kLag);
  }
  for (; k < run; ++k) {
    slide(k);
    figure(k - kLag);
    root(k - 2 * kLag);
  }
  for (; k < run + kLag; ++k) {
    figure(k - kLag);
    if (k >= 2 * kLag) root(k - 2 * kLag);
  }
  for (std::size_t j = run > kLag ? run - kLag : 0; j < run; ++j) root(j);
  check = _mm256_add_pd(_mm256_add_pd(y_high, y_low), _mm256_add_pd(q_high, q_low));
}

// Runs of at least four windows (and a multiple of four, for the transposes), at most kRun.
bool takes_run(std::size_t run, std::size_t n, double divisor) {
  return run >= 4 && run <= kRun && run % 4 == 0 && n >= kMinRunningWindow && n <= kMaxWindow &&
         divisor >= 1 && divisor <= 0x1p+32;
}

}  // namespace

void mean_and_deviation(const double* first, std::size_t n, double divisor, double* means, double* deviations) {
  __m256d in[kSpan];
  __m256d mean[kRun];
  __m256d deviation[kRun];
  interleave(first, kRun + n - 1, in);
  means_and_deviations(in, n, divisor, first + kBlock, mean, deviation);
  if (means != nullptr) deinterleave(mean, means);
  deinterleave(deviation, deviations);
}

unsigned running_mean_and_deviation(const double* first, std::size_t run, std::size_t n, double divisor,
                                    double* means, double* deviations) {
  if (!takes_run(run, n, divisor)) return 0;
  // Values of both signs (returns, residuals) leave every run to the afresh sums: eight of the
  // block's values tell most such blocks before any work.
  const std::size_t last = 4 * run + n - 2;
  bool positive = true;
  bool negative = true;
  for (std::size_t k = 0; k < 8; ++k) {
    const double x = first[k * last / 7];
    positive = positive && x > 0;
    negative = negative && x < 0;
  }
  if (!positive && !negative) return 0;
  __m256d in[kSpan];
  double low[4], high[4];
  interleave_with_range(first, run, run + n - 1, in, low, high);
  const DeviationRuns runs = deviation_runs(low, high, n);
  if (runs.usable == 0) return 0;
  __m256d mean[kRun];
  __m256d deviation[kRun];
  __m256d check;
  const Divisor count = divisor_of(static_cast<double>(n));
  const Divisor d = divisor_of(divisor);
  if (means != nullptr) {
    if (runs.rounds) {
      slide_deviations<true, true>(in, run, n, runs, count, d, first + 4 * run, mean, deviation, check);
    } else {
      slide_deviations<true, false>(in, run, n, runs, count, d, first + 4 * run, mean, deviation, check);
    }
  } else if (runs.rounds) {
    slide_deviations<false, true>(in, run, n, runs, count, d, first + 4 * run, mean, deviation, check);
  } else {
    slide_deviations<false, false>(in, run, n, runs, count, d, first + 4 * run, mean, deviation, check);
  }
  const unsigned written = runs.usable & ~nan_lanes(check);
  if (written == 0) return 0;
  if (means != nullptr) deinterleave(mean, means, run);
  // The flagged windows are NaN in their lanes, which few are.
  const unsigned afresh = deinterleave_telling_nans(deviation, deviations, run) & written;
  for (unsigned r = 0; r < 4; ++r) {
    if ((afresh >> r & 1) == 0) continue;
    for (std::size_t k = r * run; k < (r + 1) * run; ++k) {
      if (deviations[k] != deviations[k]) deviations[k] = deviation_afresh(first + k, n, divisor);
    }
  }
  return written;
}

}  // namespace kova::indicators::blocks
