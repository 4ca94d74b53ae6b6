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
// pipes share the work. Products are never fused into sums.
#include "window_blocks.hpp"

#include <immintrin.h>

namespace kova::indicators::blocks {
namespace {

constexpr std::size_t kRun = kBlock / 4;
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

// out[t] = {first[t], first[kRun + t], first[2 kRun + t], first[3 kRun + t]} for t < span.
void interleave(const double* first, std::size_t span, __m256d* out) {
  std::size_t t = 0;
  for (; t + 4 <= span; t += 4) {
    transpose(_mm256_loadu_pd(first + t), _mm256_loadu_pd(first + kRun + t), _mm256_loadu_pd(first + 2 * kRun + t),
              _mm256_loadu_pd(first + 3 * kRun + t), out[t], out[t + 1], out[t + 2], out[t + 3]);
  }
  for (; t < span; ++t) out[t] = _mm256_setr_pd(first[t], first[kRun + t], first[2 * kRun + t], first[3 * kRun + t]);
}

// out[l kRun + t] = in[t][l] for t < kRun.
void deinterleave(const __m256d* in, double* out) {
  for (std::size_t t = 0; t < kRun; t += 4) {
    __m256d c0, c1, c2, c3;
    transpose(in[t], in[t + 1], in[t + 2], in[t + 3], c0, c1, c2, c3);
    _mm256_storeu_pd(out + t, c0);
    _mm256_storeu_pd(out + kRun + t, c1);
    _mm256_storeu_pd(out + 2 * kRun + t, c2);
    _mm256_storeu_pd(out + 3 * kRun + t, c3);
  }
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

}  // namespace kova::indicators::blocks
