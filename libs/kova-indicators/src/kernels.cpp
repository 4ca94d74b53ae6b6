// Series kernels. Window sums taken afresh run oldest to newest; several indices are summed
// side by side (each in its own lane, in the same order) so the compiler can use vector adds
// without changing any result. The exact running sums are in window_blocks.cpp.
#include "kernels.hpp"

#include "lanes.hpp"
#include "window_blocks.hpp"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <cstdint>
#include <deque>
#include <utility>

#include <immintrin.h>

namespace kova::indicators {
namespace {


// out[j] = (sum over k of weight(k) * first[j+k]) / divisor * factor for j < count, summed
// oldest first from 0 (a divisor or factor of 1 changes nothing). Thirty-two windows are summed
// side by side, each in its own lane and in the same order as a plain loop, so the results are
// those of the plain loop bit for bit; eight independent accumulators keep both adders busy.
template <bool Weighted>
__attribute__((target_clones("avx2", "default"))) void weighted_window_sums(const double* first, std::size_t count,
                                                                            std::size_t n, const double* weights,
                                                                            double* out, double divisor,
                                                                            double factor) {
  constexpr std::size_t kGroups = 8;
  std::size_t j = 0;
  for (; j + 4 * kGroups <= count; j += 4 * kGroups) {
    Lanes4 acc[kGroups];
#pragma GCC unroll 8
    for (std::size_t g = 0; g < kGroups; ++g) acc[g] = Lanes4{0, 0, 0, 0};
    const double* base = first + j;
    for (std::size_t k = 0; k < n; ++k) {
      const double* p = base + k;
      if constexpr (Weighted) {
        const double w = weights[k];
        const Lanes4 wk = {w, w, w, w};
#pragma GCC unroll 8
        for (std::size_t g = 0; g < kGroups; ++g) {
          Lanes4 x;
          load4(x, p + 4 * g);
          acc[g] += wk * x;
        }
      } else {
#pragma GCC unroll 8
        for (std::size_t g = 0; g < kGroups; ++g) {
          Lanes4 x;
          load4(x, p + 4 * g);
          acc[g] += x;
        }
      }
    }
#pragma GCC unroll 8
    for (std::size_t g = 0; g < kGroups; ++g) {
      const Lanes4 result = acc[g] / divisor * factor;
      store4(out + j + 4 * g, result);
    }
  }
  for (; j < count; ++j) {
    double acc = 0;
    const double* base = first + j;
    for (std::size_t k = 0; k < n; ++k) {
      if constexpr (Weighted) {
        acc += weights[k] * base[k];
      } else {
        acc += base[k];
      }
    }
    out[j] = acc / divisor * factor;
  }
}

// The unweighted sums of weighted_window_sums on processors with AVX-512: eight windows a
// register, sixty-four side by side, each summed in its own lane in the same order, so the results
// are the same bit for bit with half the adds. The windows left over go through the portable kernel.

// sums / divisor, rounded as the division rounds, from the rounded reciprocal: the quotient
// q = sums * reciprocal is within an ulp, the remainder sums - q * divisor is exact in a fused
// multiply-add, and q + remainder * reciprocal rounds to the correctly rounded quotient as long
// as nothing is near the ends of the exponent range. A vector holding a zero, a non-finite, a
// tiny or a huge sum is divided, and so is every sum when the reciprocal is given as 0. Two
// fused operations and a product cost far less than a divide. The sums may start from their
// first value rather than from 0 + that value; the two differ only in the sign of a zero, and
// adding +0 before the division sets that right.
__attribute__((target("avx512f"))) inline Lanes8 quotients(Lanes8 sums, double divisor, double reciprocal) {
  constexpr double kLow = 0x1p-900;
  constexpr double kHigh = 0x1p+900;
  const __m512d s = sums;
  const __m512d magnitude = _mm512_abs_pd(s);
  const __mmask8 safe = _mm512_cmp_pd_mask(magnitude, _mm512_set1_pd(kLow), _CMP_GE_OQ) &
                        _mm512_cmp_pd_mask(magnitude, _mm512_set1_pd(kHigh), _CMP_LE_OQ);
  if (safe != 0xFF || reciprocal == 0) return (sums + 0.0) / divisor;
  const __m512d y = _mm512_set1_pd(reciprocal);
  const __m512d d = _mm512_set1_pd(divisor);
  const __m512d q = _mm512_mul_pd(s, y);
  const __m512d remainder = _mm512_fnmadd_pd(q, d, s);
  return _mm512_fmadd_pd(remainder, y, q);
}

// Windows j to j + 8 * Groups - 1 of wide_window_sums.
template <std::size_t Groups>
__attribute__((target("avx512f"))) inline void wide_window_group(const double* first, std::size_t n, double* out,
                                                                 double divisor, double reciprocal) {
  // Each lane starts from its window's first value (see quotients).
  Lanes8 acc[Groups];
#pragma GCC unroll 8
  for (std::size_t g = 0; g < Groups; ++g) std::memcpy(&acc[g], first + 8 * g, sizeof acc[g]);
  for (std::size_t k = 1; k < n; ++k) {
    const double* p = first + k;
#pragma GCC unroll 8
    for (std::size_t g = 0; g < Groups; ++g) {
      Lanes8 x;
      std::memcpy(&x, p + 8 * g, sizeof x);
      acc[g] += x;
    }
  }
#pragma GCC unroll 8
  for (std::size_t g = 0; g < Groups; ++g) {
    const Lanes8 result = quotients(acc[g], divisor, reciprocal);
    std::memcpy(out + 8 * g, &result, sizeof result);
  }
}

// The windows of wide_window_sums up to kStreamedWindow values long, in four segments of
// `blocks` blocks of eight side by side. A load of first[m .. m + 7] serves every block whose
// window reaches m: block J takes it as its (m - 8J)th addend, so each value is loaded once a
// lane instead of once per window it is in, and every window still adds oldest first from its
// first value. The Active blocks that reach m are held in slots 0 (the newest) to Active - 1;
// a round of eight steps finishes the block in the last slot and moves the others up. Rounds
// from `From` on are the last ones, whose newest slots have no block left.
//
// With Deviations the addends are the squares of the values' differences from their window's
// mean (means[j] for window j), and a window's result is the root of its quotient. A square is
// never -0, so starting from the first one equals starting from 0; the product and the sum stay
// two roundings (the library is built without contraction into fused multiply-adds).
inline constexpr std::size_t kStreamedWindow = 24;
constexpr std::size_t kSegments = 4;

template <int N>
constexpr int kActive = (N + 7) / 8;

template <int N>
struct StreamedBlocks {
  Lanes8 acc[kSegments][kActive<N>] = {};
  Lanes8 mean[kSegments][kActive<N>] = {};
};

template <int N, bool Deviations, int From>
__attribute__((target("avx512f"), always_inline)) inline void streamed_round(StreamedBlocks<N>& b, const double* first,
                                                                            const double* means, std::size_t segment,
                                                                            std::size_t round, double* out,
                                                                            double divisor, double reciprocal) {
  constexpr int kSlots = kActive<N>;
  if constexpr (Deviations && From == 0) {
#pragma GCC unroll 4
    for (std::size_t s = 0; s < kSegments; ++s) std::memcpy(&b.mean[s][0], means + s * segment + 8 * round, 64);
  }
#pragma GCC unroll 8
  for (int r = 0; r < 8; ++r) {
    if (r + 8 * From >= N) continue;
#pragma GCC unroll 4
    for (std::size_t s = 0; s < kSegments; ++s) {
      Lanes8 x;
      std::memcpy(&x, first + s * segment + 8 * round + r, sizeof x);
#pragma GCC unroll 3
      for (int a = From; a < kSlots; ++a) {
        const int k = r + 8 * a;
        if (k >= N) continue;
        Lanes8 addend = x;
        if constexpr (Deviations) {
          const Lanes8 d = x - b.mean[s][a];
          addend = d * d;
        }
        if (k == 0) {
          b.acc[s][a] = addend;
        } else {
          b.acc[s][a] += addend;
        }
      }
    }
  }
  if (round >= kSlots - 1) {
#pragma GCC unroll 4
    for (std::size_t s = 0; s < kSegments; ++s) {
      Lanes8 result = quotients(b.acc[s][kSlots - 1], divisor, reciprocal);
      // (The zero-masking form, as GCC 12 warns on the plain one's undefined operand.)
      if constexpr (Deviations) result = _mm512_maskz_sqrt_pd(0xFF, result);
      std::memcpy(out + s * segment + 8 * (round - (kSlots - 1)), &result, sizeof result);
    }
  }
#pragma GCC unroll 4
  for (std::size_t s = 0; s < kSegments; ++s) {
#pragma GCC unroll 3
    for (int a = kSlots - 1; a > 0; --a) {
      b.acc[s][a] = b.acc[s][a - 1];
      if constexpr (Deviations) b.mean[s][a] = b.mean[s][a - 1];
    }
  }
}

template <int N, bool Deviations>
__attribute__((target("avx512f"))) void streamed_windows(const double* first, const double* means,
                                                         std::size_t blocks, double* out, double divisor,
                                                         double reciprocal) {
  const std::size_t segment = 8 * blocks;
  // Slots that hold no block yet, in the first rounds, add values that are never stored.
  StreamedBlocks<N> b;
  std::size_t round = 0;
  for (; round < blocks; ++round) {
    streamed_round<N, Deviations, 0>(b, first, means, segment, round, out, divisor, reciprocal);
  }
  if constexpr (kActive<N> > 1) {
    streamed_round<N, Deviations, 1>(b, first, means, segment, round++, out, divisor, reciprocal);
  }
  if constexpr (kActive<N> > 2) {
    streamed_round<N, Deviations, 2>(b, first, means, segment, round++, out, divisor, reciprocal);
  }
}

using StreamedKernel = void (*)(const double*, const double*, std::size_t, double*, double, double);

template <bool Deviations, std::size_t... I>
constexpr std::array<StreamedKernel, sizeof...(I)> streamed_table(std::index_sequence<I...>) {
  return {&streamed_windows<static_cast<int>(I) + 1, Deviations>...};
}
constexpr auto kStreamedSums = streamed_table<false>(std::make_index_sequence<kStreamedWindow>{});
constexpr auto kStreamedDeviations = streamed_table<true>(std::make_index_sequence<kStreamedWindow>{});

// The reciprocal road of quotients is kept to divisors that are window lengths or like them.
double reciprocal_of(double divisor) { return divisor >= 1 && divisor <= 0x1p+32 ? 1 / divisor : 0; }

__attribute__((target("avx512f"))) void wide_window_sums(const double* first, std::size_t count, std::size_t n,
                                                         double* out, double divisor) {
  const double reciprocal = reciprocal_of(divisor);
  std::size_t j = 0;
  if (n != 0 && n <= kStreamedWindow) {
    const std::size_t blocks = count / (8 * kSegments);
    if (blocks != 0) kStreamedSums[n - 1](first, nullptr, blocks, out, divisor, reciprocal);
    j = 8 * kSegments * blocks;
  }
  if (n != 0) {
    // Sixty-four windows at a time keep both adders busy; a block's rest goes as few groups as it can.
    for (; j + 64 <= count; j += 64) wide_window_group<8>(first + j, n, out + j, divisor, reciprocal);
    if (j + 32 <= count) {
      wide_window_group<4>(first + j, n, out + j, divisor, reciprocal);
      j += 32;
    }
    if (j + 16 <= count) {
      wide_window_group<2>(first + j, n, out + j, divisor, reciprocal);
      j += 16;
    }
    if (j + 8 <= count) {
      wide_window_group<1>(first + j, n, out + j, divisor, reciprocal);
      j += 8;
    }
  }
  if (j < count) weighted_window_sums<false>(first + j, count - j, n, nullptr, out + j, divisor, 1);
}

// out[j] = sqrt(sum over the window at j of (x - means[j])^2 / divisor) for the windows of the
// streamed segments; answers how many windows that was (the rest is the caller's).
__attribute__((target("avx512f"))) std::size_t wide_window_deviations(const double* first, std::size_t count,
                                                                       std::size_t n, const double* means,
                                                                       double divisor, double* out) {
  if (n == 0 || n > kStreamedWindow) return 0;
  const std::size_t blocks = count / (8 * kSegments);
  if (blocks != 0) kStreamedDeviations[n - 1](first, means, blocks, out, divisor, reciprocal_of(divisor));
  return 8 * kSegments * blocks;
}

bool wide_lanes_available() {
  static const bool available = __builtin_cpu_supports("avx512f");
  return available;
}

// The same over a whole series: out[i] for i from n-1.
template <bool Weighted>
void window_sums(const double* v, std::size_t size, std::size_t n, const double* weights, double* out,
                 double divisor = 1, double factor = 1) {
  weighted_window_sums<Weighted>(v, size + 1 - n, n, weights, out + (n - 1), divisor, factor);
}

// out[j] = sum over the window at j of (x - means[j])^2 (Absolute: of |x - means[j]|), oldest
// first from 0; sixteen windows side by side as in weighted_window_sums.
template <bool Absolute>
__attribute__((target_clones("avx2", "default"))) void window_deviations(const double* first, std::size_t count,
                                                                         std::size_t n, const double* means,
                                                                         double* out) {
  constexpr std::size_t kGroups = 4;
  std::size_t j = 0;
  for (; j + 4 * kGroups <= count; j += 4 * kGroups) {
    Lanes4 mean[kGroups];
    Lanes4 acc[kGroups];
#pragma GCC unroll 4
    for (std::size_t g = 0; g < kGroups; ++g) {
      load4(mean[g], means + j + 4 * g);
      acc[g] = Lanes4{0, 0, 0, 0};
    }
    const double* base = first + j;
    for (std::size_t k = 0; k < n; ++k) {
      const double* p = base + k;
#pragma GCC unroll 4
      for (std::size_t g = 0; g < kGroups; ++g) {
        Lanes4 x;
        load4(x, p + 4 * g);
        Lanes4 d = x - mean[g];
        if constexpr (Absolute) {
          abs4(d);
          acc[g] += d;
        } else {
          acc[g] += d * d;
        }
      }
    }
#pragma GCC unroll 4
    for (std::size_t g = 0; g < kGroups; ++g) store4(out + j + 4 * g, acc[g]);
  }
  for (; j < count; ++j) {
    const double mean = means[j];
    double acc = 0;
    const double* base = first + j;
    for (std::size_t k = 0; k < n; ++k) {
      const double d = base[k] - mean;
      acc += Absolute ? std::fabs(d) : d * d;
    }
    out[j] = acc;
  }
}

// out[j] = the largest (or smallest) of the window at j, thirty-two windows side by side. The
// scan keeps the first of equal values, as a plain scan from the oldest does. Non-finite values
// give an unspecified result that the caller voids.
template <bool Highest>
__attribute__((target_clones("avx2", "default"))) void window_extremes(const double* first, std::size_t count,
                                                                       std::size_t n, double* out) {
  constexpr std::size_t kGroups = 8;
  std::size_t j = 0;
  for (; j + 4 * kGroups <= count; j += 4 * kGroups) {
    const double* base = first + j;
    Lanes4 best[kGroups];
#pragma GCC unroll 8
    for (std::size_t g = 0; g < kGroups; ++g) load4(best[g], base + 4 * g);
    for (std::size_t k = 1; k < n; ++k) {
      const double* p = base + k;
#pragma GCC unroll 8
      for (std::size_t g = 0; g < kGroups; ++g) {
        Lanes4 x;
        load4(x, p + 4 * g);
        if constexpr (Highest) {
          best[g] = x > best[g] ? x : best[g];
        } else {
          best[g] = x < best[g] ? x : best[g];
        }
      }
    }
#pragma GCC unroll 8
    for (std::size_t g = 0; g < kGroups; ++g) store4(out + j + 4 * g, best[g]);
  }
  for (; j < count; ++j) {
    const double* window = first + j;
    double best = window[0];
    for (std::size_t k = 1; k < n; ++k) best = (Highest ? window[k] > best : window[k] < best) ? window[k] : best;
    out[j] = best;
  }
}

bool fused_blocks(std::size_t n) { return n <= blocks::kMaxWindow && blocks::fused_blocks_available(); }

// Windows that the exact running forms take (processors without AVX2 and FMA sum afresh).
bool running_forms(std::size_t n) {
  return n >= blocks::kMinRunningWindow && n <= blocks::kMaxWindow && blocks::fused_blocks_available();
}

// Covers the windows [0, count) with blocks of the running forms: cover(start, run, keep) for
// the 4 run windows from start, of which the first keep are covered by the block before (the
// last block ends at count and overlaps its neighbour, so every window has the running form).
// False when count is too short for a block.
template <class Cover>
bool cover_with_blocks(std::size_t count, Cover cover) {
  constexpr std::size_t kFull = 4 * blocks::kRun;
  static_assert(kFull == kBlock);
  if (count < 16) return false;
  if (count >= kFull) {
    std::size_t j = 0;
    for (; j + kFull <= count; j += kFull) cover(j, blocks::kRun, 0);
    if (j < count) cover(count - kFull, blocks::kRun, j - (count - kFull));
  } else {
    // Two blocks of the largest run that fits, the second ending at count.
    const std::size_t run = count / 16 * 4;
    cover(0, run, 0);
    if (4 * run < count) cover(count - 4 * run, run, 4 * run - (count - 4 * run));
  }
  return true;
}

// The outputs of a window kernel (a null one is not asked for).
using Outputs = std::array<double*, 2>;

// One block of cover_with_blocks: block(start, run, outputs) writes the 4 run windows from start
// and answers the runs it wrote, afresh(at, windows, outputs) writes the others. The windows that
// the block before wrote are taken into a buffer and left out.
template <class Block, class Afresh>
void running_block(std::size_t start, std::size_t run, std::size_t keep, const Outputs& outputs, Block block,
                   Afresh afresh) {
  double kept[2][kBlock];
  Outputs to{};
  for (std::size_t o = 0; o < 2; ++o) {
    if (outputs[o] != nullptr) to[o] = keep == 0 ? outputs[o] + start : kept[o];
  }
  const unsigned written = block(start, run, to);
  if (written == 0) {
    // The windows not yet written afresh at once, into their places: a whole block takes the
    // fused kernel, which runs of it do not.
    Outputs rest{};
    for (std::size_t o = 0; o < 2; ++o) {
      if (outputs[o] != nullptr) rest[o] = outputs[o] + start + keep;
    }
    afresh(start + keep, 4 * run - keep, rest);
    return;
  }
  for (std::size_t r = 0; r < 4; ++r) {
    if ((written >> r & 1) != 0 || (r + 1) * run <= keep) continue;
    Outputs lane{};
    for (std::size_t o = 0; o < 2; ++o) {
      if (to[o] != nullptr) lane[o] = to[o] + r * run;
    }
    afresh(start + r * run, run, lane);
  }
  if (keep == 0) return;
  for (std::size_t o = 0; o < 2; ++o) {
    if (outputs[o] != nullptr) std::memcpy(outputs[o] + start + keep, kept[o] + keep, (4 * run - keep) * sizeof(double));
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

// A series of NaN up to n-2 and, from n-1 on, `block(first, count, out)` for the windows that
// end there, a block at a time. Kernels that write each value once (InPlace) write straight
// into the series; those that come back over their outputs work in a buffer that stays in the
// first-level cache and append it. In place, a block may also be given more windows at a time.
template <bool InPlace = false, class Block>
Series windowed(Values values, std::size_t n, Block block, std::size_t windows_a_block = kBlock) {
  const std::size_t size = values.size();
  if (!window_fits(size, n)) return nan_series(size);
  Series out = series_with_nans(size, n - 1);
  if constexpr (InPlace) {
    grow_unset(out, size + 1 - n);
    for (std::size_t i = n - 1; i < size; i += windows_a_block) {
      block(values.data() + (i + 1 - n), std::min(windows_a_block, size - i), out.data() + i);
    }
  } else {
    double buffer[kBlock];
    for (std::size_t i = n - 1; i < size; i += kBlock) {
      const std::size_t count = std::min(kBlock, size - i);
      block(values.data() + (i + 1 - n), count, buffer);
      append(out, buffer, count);
    }
  }
  return out;
}

// Largest (or smallest) of each window; windows that hold a non-finite value are voided. The
// extreme of a set does not depend on the order it is searched in, so a scan of short windows
// and a monotonic queue for long ones both equal a fresh scan of every window.
template <bool Highest>
Series rolling_extreme(Values values, std::size_t n) {
  if (n <= 32) {
    return windowed(values, n, [n](const double* first, std::size_t count, double* out) {
      window_extremes<Highest>(first, count, n, out);
      void_windows_with_non_finite(first, count, n, out);
    });
  }
  const auto better = [](double a, double b) { return Highest ? a > b : a < b; };
  Series out = nan_series(values.size());
  if (!window_fits(values.size(), n)) return out;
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
  void_windows_with_non_finite(values.data(), values.size() + 1 - n, n, out.data() + (n - 1));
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

// The exponential steps s = alpha * x + keep * s from s over x[0, count) into out, s kept over
// a non-finite x, one value at a time.
[[gnu::noinline]] void smooth_steps(const double* x, std::size_t count, double alpha, double keep, double& s,
                                    double* out) {
  double value = s;
  for (std::size_t j = 0; j < count; ++j) {
    if (finite(x[j])) value = alpha * x[j] + keep * value;
    out[j] = value;
  }
  s = value;
}

// The steps of smooth_steps in Width * Groups lanes (vectors of Width values): lane j writes
// out[j * run, (j + 1) * run) after `warm` steps over the values before them, from a guess (the
// first of those values, or 0), and leaves in entry[j] its state after the warm-up and in exit[j]
// its last. Each step is the scalar one lane by lane, so a lane whose entry is the state the
// one-at-a-time loop has there writes that loop's values bit for bit. run and warm are multiples
// of Width. Built into the functions below for the processors that run them.
template <class Lanes, int Width, int Groups>
[[gnu::always_inline]] inline void smooth_lanes_of(const double* x, double* out, std::size_t run, std::size_t warm,
                                                   double alpha, double keep, double* entry, double* exit) {
  Lanes state[Groups];
  for (int g = 0; g < Groups; ++g) {
    for (int i = 0; i < Width; ++i) {
      const double guess = x[static_cast<std::size_t>(Width * g + i) * run - warm];
      state[g][i] = finite(guess) ? guess : 0;
    }
  }
  const Lanes a = alpha - Lanes{};
  const Lanes k = keep - Lanes{};
  const double* from = x - warm;
  for (std::size_t t = 0; t < warm + run; t += Width) {
    if (t == warm) std::memcpy(entry, state, sizeof state);
    Lanes rows[Groups][Width];
#pragma GCC unroll 4
    for (int g = 0; g < Groups; ++g) {
#pragma GCC unroll 8
      for (int i = 0; i < Width; ++i) {
        std::memcpy(&rows[g][i], from + static_cast<std::size_t>(Width * g + i) * run + t, sizeof(Lanes));
      }
      transpose_lanes(rows[g]);
    }
#pragma GCC unroll 8
    for (int s = 0; s < Width; ++s) {
#pragma GCC unroll 4
      for (int g = 0; g < Groups; ++g) {
        const Lanes v = rows[g][s];
        const Lanes next = a * v + k * state[g];
        // v - v is 0 for a finite v and NaN otherwise.
        state[g] = (v - v) == 0 ? next : state[g];
        rows[g][s] = state[g];
      }
    }
    if (t < warm) continue;
#pragma GCC unroll 4
    for (int g = 0; g < Groups; ++g) {
      transpose_lanes(rows[g]);
#pragma GCC unroll 8
      for (int i = 0; i < Width; ++i) {
        std::memcpy(out + static_cast<std::size_t>(Width * g + i) * run + (t - warm), &rows[g][i], sizeof(Lanes));
      }
    }
  }
  std::memcpy(exit, state, sizeof state);
}

template <int Groups>
__attribute__((target("avx512f"))) void smooth_lanes(const double* x, double* out, std::size_t run,
                                                     std::size_t warm, double alpha, double keep, double* entry,
                                                     double* exit) {
  smooth_lanes_of<Lanes8, 8, Groups>(x, out, run, warm, alpha, keep, entry, exit);
}

// For processors with AVX2 but not AVX-512.
template <int Groups>
__attribute__((target("avx2"))) void smooth_lanes4(const double* x, double* out, std::size_t run,
                                                   std::size_t warm, double alpha, double keep, double* entry,
                                                   double* exit) {
  smooth_lanes_of<Lanes4, 4, Groups>(x, out, run, warm, alpha, keep, entry, exit);
}

// smooth_steps over long series, in lanes that each start some way before their values from a
// guess. The steps contract any two states towards each other (keep < 1) and round both the
// same way once they meet, so a guess made early enough has become the exact state by the time
// the lane's values begin: after about 40 / alpha steps on prices. A lane whose entry is not
// the exact state (its predecessor's last, exact in turn) is run again one value at a time, so
// every value is the one-at-a-time loop's whatever the data.
void smooth_run(const double* x, std::size_t count, double alpha, double keep, double& s, double* out) {
  constexpr int kGroups = 2;
  constexpr std::size_t kMostLanes = 8 * kGroups;
  static const bool narrow_lanes = __builtin_cpu_supports("avx2");
  const bool wide = wide_lanes_available();
  const std::size_t lane_count = wide ? kMostLanes : 4 * kGroups;
  const bool lanes = (wide || narrow_lanes) && alpha > 0 && alpha <= 1 && 64 / alpha < static_cast<double>(count);
  if (!lanes) return smooth_steps(x, count, alpha, keep, s, out);
  const std::size_t warm = (static_cast<std::size_t>(48 / alpha) + 8) / 8 * 8;
  // The first values one at a time: the warm-ups then read only values of x.
  std::size_t done = std::min(count, warm);
  smooth_steps(x, done, alpha, keep, s, out);
  while (count - done >= 2 * warm * lane_count) {
    const std::size_t run = (count - done) / lane_count / 8 * 8;
    double entry[kMostLanes];
    double exit[kMostLanes];
    if (wide) {
      smooth_lanes<kGroups>(x + done, out + done, run, warm, alpha, keep, entry, exit);
    } else {
      smooth_lanes4<kGroups>(x + done, out + done, run, warm, alpha, keep, entry, exit);
    }
    for (std::size_t j = 0; j < lane_count; ++j) {
      const std::size_t at = done + j * run;
      if (std::bit_cast<std::uint64_t>(entry[j]) == std::bit_cast<std::uint64_t>(s)) {
        s = exit[j];
      } else {
        smooth_steps(x + at, run, alpha, keep, s, out + at);
      }
    }
    done += lane_count * run;
  }
  smooth_steps(x + done, count - done, alpha, keep, s, out + done);
}

// exp_smooth of the working copy behind ema (NaN up to n-2, the seed at n-1, the inputs after
// it), without making the copy: every value written once, in place.
Series exp_smooth_seeded(Values values, std::size_t n, double seed, double alpha) {
  const std::size_t size = values.size();
  Series out = series_with_nans(size, n - 1);
  grow_unset(out, size + 1 - n);
  double* const o = out.data();
  std::size_t i = n - 1;
  double s = seed;
  o[i++] = finite(seed) ? seed : kNaN;
  if (!finite(seed)) {
    // Until the first finite value, which starts the steps.
    while (i < size && !finite(values[i])) o[i++] = kNaN;
    if (i == size) return out;
    s = values[i];
    o[i++] = s;
  }
  smooth_run(values.data() + i, size - i, alpha, 1 - alpha, s, o + i);
  return out;
}

// The raise of every high-low range of the rows: the epsilon when one of them is exactly 0.
double range_guard(std::span<const BarRow> rows) {
  bool zero = false;
  for (const auto& row : rows) zero |= row.high - row.low == 0;
  return zero ? kEpsilon : 0.0;
}

}  // namespace

bool blocks::fused_blocks_available() {
  return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
}

Series series_with_nans(std::size_t size, std::size_t nan_count) {
  Series out;
  out.reserve(size);
  out.resize(nan_count, kNaN);
  return out;
}

void sums_of_windows(const double* first, std::size_t count, std::size_t n, double* out, double divisor) {
  // A product by 1 changes no value, so the wide kernel leaves it out.
  if (wide_lanes_available()) return wide_window_sums(first, count, n, out, divisor);
  std::size_t j = 0;
  // Plain stores: on the processors measured, the stores that go around the caches made a long
  // series no faster with a cold cache and slower with a warm one.
  if (n <= blocks::kMaxSharedWindow && blocks::fused_blocks_available()) {
    j = blocks::window_sums_shared(first, count, n, divisor, out);
  }
  if (j < count) weighted_window_sums<false>(first + j, count - j, n, nullptr, out + j, divisor, 1);
}

void squared_deviations_of_windows(const double* first, std::size_t count, std::size_t n, const double* means,
                                   double* out) {
  window_deviations<false>(first, count, n, means, out);
}

void absolute_deviations_of_windows(const double* first, std::size_t count, std::size_t n, const double* means,
                                    double* out) {
  window_deviations<true>(first, count, n, means, out);
}

namespace {

// mean_and_stdev_of_windows summed afresh, without the voiding of windows that hold a non-finite value.
void mean_and_stdev_afresh(const double* first, std::size_t count, std::size_t n, unsigned ddof, double* means,
                           double* out) {
  const double divisor = static_cast<double>(n) - static_cast<double>(ddof);
  // The windows from j on: their means, when not yet taken, and their deviations one window at a time.
  double scratch[kBlock];
  const auto rest = [&](std::size_t j, double* mean, bool means_taken) {
    if (j == count) return;
    if (!means_taken) weighted_window_sums<false>(first + j, count - j, n, nullptr, mean, static_cast<double>(n), 1);
    window_deviations<false>(first + j, count - j, n, mean, out + j);
    for (std::size_t k = j; k < count; ++k) out[k] = std::sqrt(out[k] / divisor);
  };
  if (wide_lanes_available() && n <= kStreamedWindow) {
    // Short windows: the means and the deviations both stream, as the window sums do.
    double* mean = means != nullptr ? means : scratch;
    wide_window_sums(first, count, n, mean, static_cast<double>(n));
    const std::size_t j = wide_window_deviations(first, count, n, mean, divisor, out);
    rest(j, mean + j, true);
  } else {
    std::size_t j = 0;
    if (fused_blocks(n)) {
      for (; j + kBlock <= count; j += kBlock) {
        blocks::mean_and_deviation(first + j, n, divisor, means != nullptr ? means + j : nullptr, out + j);
      }
    }
    rest(j, means != nullptr ? means + j : scratch, false);
  }
}

}  // namespace

void mean_and_stdev_of_windows(const double* first, std::size_t count, std::size_t n, unsigned ddof, double* means,
                               double* out) {
  const double divisor = static_cast<double>(n) - static_cast<double>(ddof);
  // A run's exact sums turn NaN at a non-finite value, and such a run is not written: when every
  // run of every block was, the blocks, which together span all the values, hold none.
  bool every_run_written = true;
  const bool covered = running_forms(n) && divisor >= 1 &&
                       cover_with_blocks(count, [&](std::size_t start, std::size_t run, std::size_t keep) {
                         running_block(start, run, keep, {means, out},
                                       [&](std::size_t at, std::size_t r, const Outputs& to) {
                                         const unsigned written = blocks::running_mean_and_deviation(
                                             first + at, r, n, divisor, to[0], to[1]);
                                         every_run_written = every_run_written && written == 0xF;
                                         return written;
                                       },
                                       [&](std::size_t at, std::size_t windows, const Outputs& to) {
                                         mean_and_stdev_afresh(first + at, windows, n, ddof, to[0], to[1]);
                                       });
                       });
  if (!covered) mean_and_stdev_afresh(first, count, n, ddof, means, out);
  if (!covered || !every_run_written) void_windows_with_non_finite(first, count, n, out);
}

void highest_of_windows(const double* first, std::size_t count, std::size_t n, double* out) {
  window_extremes<true>(first, count, n, out);
}

void lowest_of_windows(const double* first, std::size_t count, std::size_t n, double* out) {
  window_extremes<false>(first, count, n, out);
}


__attribute__((target_clones("avx2", "default"))) bool all_finite(const double* values, std::size_t count) {
  // x * 0 is 0 for a finite x and NaN otherwise; sixteen values a step.
  Mask4 bad = {0, 0, 0, 0};
  std::size_t i = 0;
  for (; i + 16 <= count; i += 16) {
    Lanes4 a, b, c, d;
    load4(a, values + i);
    load4(b, values + i + 4);
    load4(c, values + i + 8);
    load4(d, values + i + 12);
    a *= 0;
    b *= 0;
    c *= 0;
    d *= 0;
    bad |= (a != a) | (b != b) | (c != c) | (d != d);
  }
  bool clean = (bad[0] | bad[1] | bad[2] | bad[3]) == 0;
  for (; i < count; ++i) clean &= finite(values[i]);
  return clean;
}

void void_windows_with_non_finite(const double* first, std::size_t count, std::size_t n, double* out) {
  if (all_finite(first, count + n - 1)) return;
  // Non-finite values in the window at j, kept as the window slides.
  std::size_t bad = 0;
  for (std::size_t k = 0; k + 1 < n; ++k) bad += finite(first[k]) ? 0 : 1;
  for (std::size_t j = 0; j < count; ++j) {
    bad += finite(first[j + n - 1]) ? 0 : 1;
    if (bad != 0) out[j] = kNaN;
    bad -= finite(first[j]) ? 0 : 1;
  }
}

Series opens(std::span<const BarRow> rows) { return column(rows, [](const BarRow& r) { return r.open; }); }
Series highs(std::span<const BarRow> rows) { return column(rows, [](const BarRow& r) { return r.high; }); }
Series lows(std::span<const BarRow> rows) { return column(rows, [](const BarRow& r) { return r.low; }); }
Series closes(std::span<const BarRow> rows) { return column(rows, [](const BarRow& r) { return r.close; }); }
Series volumes(std::span<const BarRow> rows) { return column(rows, [](const BarRow& r) { return r.volume; }); }

Series sma(Values values, std::size_t n) {
  const double count = static_cast<double>(n);
  // One block for the whole series: the sums read and write it in a few long runs, which the
  // memory keeps up with better than with many short ones.
  return windowed<true>(
      values, n, [n, count](const double* first, std::size_t m, double* out) { sums_of_windows(first, m, n, out, count); },
      values.size());
}

Series rolling_mean(Values values, std::size_t n) {
  const double count = static_cast<double>(n);
  return windowed<true>(values, n, [n, count](const double* first, std::size_t m, double* out) {
    sums_of_windows(first, m, n, out, count);
    void_windows_with_non_finite(first, m, n, out);
  });
}

Series rolling_sum(Values values, std::size_t n) {
  return windowed<true>(values, n, [n](const double* first, std::size_t m, double* out) {
    sums_of_windows(first, m, n, out);
    void_windows_with_non_finite(first, m, n, out);
  });
}

Series rolling_highest(Values values, std::size_t n) {
  return rolling_extreme<true>(values, n);
}

Series rolling_lowest(Values values, std::size_t n) {
  return rolling_extreme<false>(values, n);
}

Series rolling_stdev(Values values, std::size_t n, unsigned ddof) {
  return windowed(values, n, [n, ddof](const double* first, std::size_t m, double* out) {
    mean_and_stdev_of_windows(first, m, n, ddof, nullptr, out);
  });
}

Series rolling_stdev_afresh(Values values, std::size_t n, unsigned ddof) {
  return windowed(values, n, [n, ddof](const double* first, std::size_t m, double* out) {
    mean_and_stdev_afresh(first, m, n, ddof, nullptr, out);
    void_windows_with_non_finite(first, m, n, out);
  });
}

std::array<Series, 2> sma_and_stdev(Values values, std::size_t n, unsigned ddof) {
  const std::size_t size = values.size();
  if (!window_fits(size, n)) return {nan_series(size), nan_series(size)};
  std::array<Series, 2> out{series_with_nans(size, n - 1), series_with_nans(size, n - 1)};
  double means[kBlock];
  double deviations[kBlock];
  for (std::size_t i = n - 1; i < size; i += kBlock) {
    const std::size_t count = std::min(kBlock, size - i);
    mean_and_stdev_of_windows(values.data() + (i + 1 - n), count, n, ddof, means, deviations);
    append(out[0], means, count);
    append(out[1], deviations, count);
  }
  return out;
}

Series exp_smooth(Values values, double alpha) {
  const std::size_t size = values.size();
  std::size_t i = 0;
  while (i < size && !finite(values[i])) ++i;
  if (i == size) return nan_series(size);
  Series out = series_with_nans(size, i);
  grow_unset(out, size - i);
  double s = values[i];
  out[i] = s;
  smooth_run(values.data() + i + 1, size - i - 1, alpha, 1 - alpha, s, out.data() + i + 1);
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

void row_window_extremes(std::span<const BarRow> rows, std::size_t from, std::size_t count, std::size_t n,
                         double* highest, double* lowest) {
  double high[kBlock + kMaxRowWindow - 1];
  double low[kBlock + kMaxRowWindow - 1];
  const std::size_t first = from + 1 - n;
  const std::size_t span = count + n - 1;
  // The next block's rows are asked for as these are read (see RowColumns::load).
  const std::size_t ahead = std::min(count, rows.size() - std::min(rows.size(), from + count));
  for (std::size_t k = 0; k < span; ++k) {
    if (k < ahead) __builtin_prefetch(&rows[from + count + k]);
    high[k] = rows[first + k].high;
    low[k] = rows[first + k].low;
  }
  window_extremes<true>(high, count, n, highest);
  void_windows_with_non_finite(high, count, n, highest);
  window_extremes<false>(low, count, n, lowest);
  void_windows_with_non_finite(low, count, n, lowest);
}

void RowColumns::load(std::span<const BarRow> rows, std::size_t from, std::size_t count) {
  double* const h = stored_[0];
  double* const l = stored_[1];
  double* const c = stored_[2];
  double* const v = stored_[3];
  high = h;
  low = l;
  close = c;
  volume = v;
  if (from == 0) {
    h[0] = l[0] = c[0] = v[0] = kNaN;
  } else {
    const BarRow& row = rows[from - 1];
    h[0] = row.high;
    l[0] = row.low;
    c[0] = row.close;
    v[0] = row.volume;
  }
  // The next block's rows are asked for while this block's are read: the work on a block is
  // mostly chains of dependent steps, during which the memory would otherwise rest.
  const std::size_t ahead = std::min(count, rows.size() - std::min(rows.size(), from + count));
  for (std::size_t j = 0; j < count; ++j) {
    if (j < ahead) __builtin_prefetch(&rows[from + count + j]);
    const BarRow& row = rows[from + j];
    h[j + 1] = row.high;
    l[j + 1] = row.low;
    c[j + 1] = row.close;
    v[j + 1] = row.volume;
  }
}

void RowColumns::load(const BarColumns& bars, std::size_t from, std::size_t count) {
  const auto place = [&](const double* column, std::size_t k) -> const double* {
    if (column == nullptr) return stored_[k];
    if (from != 0) return column + (from - 1);
    stored_[k][0] = kNaN;
    std::memcpy(stored_[k] + 1, column, count * sizeof(double));
    return stored_[k];
  };
  high = place(bars.high, 0);
  low = place(bars.low, 1);
  close = place(bars.close, 2);
  volume = place(bars.volume, 3);
}

void row_window_extremes(const BarColumns& bars, std::size_t from, std::size_t count, std::size_t n, double* highest,
                         double* lowest) {
  // The windows are read where they are: no copy.
  const double* high = bars.high + (from + 1 - n);
  const double* low = bars.low + (from + 1 - n);
  window_extremes<true>(high, count, n, highest);
  void_windows_with_non_finite(high, count, n, highest);
  window_extremes<false>(low, count, n, lowest);
  void_windows_with_non_finite(low, count, n, lowest);
}

namespace {

// The true range of each bar: the high-low range (raised by the guard) or, when the previous
// close and the range are numbers, the largest of it and the two gaps to the previous close
// (std::max, which keeps the first of equal values).
__attribute__((target_clones("avx2", "default"))) bool true_ranges_of(const double* high, const double* low,
                                                                      const double* close, std::size_t count,
                                                                      double guard, double* out) {
  const auto one = [guard](double h, double l, double previous, bool& zero) {
    const double range = h - l;
    zero |= range == 0;
    const double r = std::fabs(range + guard);
    const double high_gap = std::fabs(h - previous);
    const double low_gap = std::fabs(previous - l);
    double largest = r < high_gap ? high_gap : r;
    largest = largest < low_gap ? low_gap : largest;
    return (previous != previous) | (r != r) ? r : largest;
  };
  Mask4 zeros = {0, 0, 0, 0};
  std::size_t j = 0;
  for (; j + 4 <= count; j += 4) {
    Lanes4 h, l, previous;
    load4(h, high + j + 1);
    load4(l, low + j + 1);
    load4(previous, close + j);
    const Lanes4 range = h - l;
    zeros |= range == 0;
    Lanes4 r = range + guard;
    abs4(r);
    Lanes4 high_gap = h - previous;
    Lanes4 low_gap = previous - l;
    abs4(high_gap);
    abs4(low_gap);
    Lanes4 largest = r < high_gap ? high_gap : r;
    largest = largest < low_gap ? low_gap : largest;
    const Lanes4 result = (previous != previous) | (r != r) ? r : largest;
    store4(out + j, result);
  }
  bool zero = (zeros[0] | zeros[1] | zeros[2] | zeros[3]) != 0;
  for (; j < count; ++j) out[j] = one(high[j + 1], low[j + 1], close[j], zero);
  return zero;
}

}  // namespace

bool true_ranges(const RowColumns& columns, std::size_t count, double guard, double* out) {
  return true_ranges_of(columns.high, columns.low, columns.close, count, guard, out);
}

Series true_range(std::span<const BarRow> rows, bool first_nan) {
  const double guard = range_guard(rows);
  const std::size_t size = rows.size();
  Series out;
  out.reserve(size);
  RowColumns columns;
  double tr[kRowBlock];
  for (std::size_t from = 0; from < size; from += kRowBlock) {
    const std::size_t count = std::min(kRowBlock, size - from);
    columns.load(rows, from, count);
    true_ranges(columns, count, guard, tr);
    if (first_nan && from == 0) tr[0] = kNaN;
    append(out, tr, count);
  }
  return out;
}

namespace {

template <class Bars>
Series average_true_range_of(const Bars& bars, std::size_t n, bool first_nan) {
  const std::size_t size = bar_count(bars);
  if (!window_fits(size, n)) return nan_series(size);
  // The guard depends on every row: one pass assumes no zero range and, in the rare case that
  // one turns up, the average starts over with the guard.
  double guard = 0;
  for (;;) {
    Series out;
    out.reserve(size);
    SeededAverage average = SeededAverage::wilder(n);
    RowColumns columns;
    double tr[kRowBlock];
    double buffer[kRowBlock];
    bool restart = false;
    for (std::size_t from = 0; from < size && !restart; from += kRowBlock) {
      const std::size_t count = std::min(kRowBlock, size - from);
      columns.load(bars, from, count);
      restart = true_ranges(columns, count, guard, tr) && guard == 0;
      if (first_nan && from == 0) tr[0] = kNaN;
      average.run(from, tr, count, buffer);
      append(out, buffer, count);
    }
    if (!restart) return out;
    guard = kEpsilon;
  }
}

}  // namespace

Series average_true_range(std::span<const BarRow> rows, std::size_t n, bool first_nan) {
  return average_true_range_of(rows, n, first_nan);
}

Series average_true_range(const BarColumns& bars, std::size_t n, bool first_nan) {
  return average_true_range_of(bars, n, first_nan);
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
