// Window sums of short windows for AVX2 with FMA (built for those instructions alone, called
// after the processor check of window_blocks.hpp).
//
// Four consecutive windows share a vector, and a load of first[m .. m + 3] serves every block
// of four windows that reaches m: block J takes it as its (m - 4J)th addend. Each value is so
// loaded once a lane instead of once per window it is in, and every window still adds oldest
// first from 0, so each sum, and its quotient by the divider, is the plain loop's bit for bit.
//
// The series is cut into two segments summed side by side. A round of four steps finishes the
// oldest block of each segment and starts the next one; the blocks in flight keep fixed
// registers (a block's register is the round it started in, modulo their number), so a round
// moves no sum from register to register. A block's sum is one chain of dependent additions:
// two segments give the pipes enough chains, and more would not fit the sixteen registers.
// Along each chain the plain adds and fma(x, 1, acc) (which rounds x + acc once, the same sum)
// take turns, so the four pipes share the work and the chain is no longer than it must be.
// Like window_blocks.cpp, this file includes no library header but the intrinsics'.
#include <immintrin.h>

#include "window_blocks.hpp"

namespace kova::indicators::blocks {
namespace {

constexpr std::size_t kSegments = 2;
// Values ahead of each segment's loads asked for a round before they are needed: the hardware
// stops following a stream at the end of each page, which a long series crosses every 512 values.
constexpr std::size_t kAhead = 256;

template <int... I>
struct Ints {};
template <int Count, int... I>
struct MakeInts : MakeInts<Count - 1, Count - 1, I...> {};
template <int... I>
struct MakeInts<0, I...> {
  using type = Ints<I...>;
};
template <int Count>
using Sequence = typename MakeInts<Count>::type;

template <int N>
struct SharedSums {
  // Blocks in flight in a segment: those whose windows reach the values of one round.
  static constexpr int kSlots = (N + 3) / 4;

  struct State {
    __m256d acc[kSegments][kSlots];
    const double* first;
    double* out;
    std::size_t segment;  // windows a segment
    __m256d divisor;
  };

  // Round q, with R = q % kSlots: the block that started a rounds ago (position a) holds the
  // register (R - a) mod kSlots; the one at the last position is finished and stored unless the
  // round is one of the first, whose oldest positions hold no block yet (their sums are dropped).
  template <int R, bool Store>
  [[gnu::always_inline]] static inline void round(State& s, std::size_t q) {
    const __m256d one = _mm256_set1_pd(1.0);
#pragma GCC unroll 2
    for (std::size_t g = 0; g < kSegments; ++g) {
      _mm_prefetch(reinterpret_cast<const char*>(s.first + g * s.segment + 4 * q + kAhead), _MM_HINT_T0);
    }
#pragma GCC unroll 4
    for (int r = 0; r < 4; ++r) {
#pragma GCC unroll 2
      for (std::size_t g = 0; g < kSegments; ++g) {
        const __m256d x = _mm256_loadu_pd(s.first + g * s.segment + 4 * q + static_cast<std::size_t>(r));
#pragma GCC unroll 8
        for (int a = 0; a < kSlots; ++a) {
          const int k = r + 4 * a;
          if (k >= N) continue;
          const int slot = ((R - a) % kSlots + kSlots) % kSlots;
          const __m256d acc = k == 0 ? _mm256_setzero_pd() : s.acc[g][slot];
          s.acc[g][slot] = (r + a) % 2 == 0 ? _mm256_add_pd(acc, x) : _mm256_fmadd_pd(x, one, acc);
        }
      }
    }
    if constexpr (Store) {
      constexpr int kDone = ((R - (kSlots - 1)) % kSlots + kSlots) % kSlots;
#pragma GCC unroll 2
      for (std::size_t g = 0; g < kSegments; ++g) {
        // The divider keeps up with two segments and rounds as the plain loop's division does.
        _mm256_storeu_pd(s.out + g * s.segment + 4 * (q - (kSlots - 1)), _mm256_div_pd(s.acc[g][kDone], s.divisor));
      }
    }
  }

  template <int... R>
  [[gnu::always_inline]] static inline void first_rounds(State& s, Ints<R...>) {
    (round<R, false>(s, static_cast<std::size_t>(R)), ...);
  }

  // kSlots rounds from q, where q % kSlots == kSlots - 1.
  template <int... R>
  [[gnu::always_inline]] static inline void group(State& s, std::size_t q, Ints<R...>) {
    (round<(R + kSlots - 1) % kSlots, true>(s, q + static_cast<std::size_t>(R)), ...);
  }

  // Sums the first 4 * groups * kSlots windows of each segment; the blocks still open after the
  // last round read no value past the segment's own as long as the segment has kSlots more blocks.
  static void run(const double* first, std::size_t segment, std::size_t groups, double* out, double divisor) {
    State s{{}, first, out, segment, _mm256_set1_pd(divisor)};
    for (auto& lanes : s.acc) {
      for (auto& acc : lanes) acc = _mm256_setzero_pd();
    }
    first_rounds(s, Sequence<kSlots - 1>{});
    std::size_t q = kSlots - 1;
    for (std::size_t done = 0; done < groups; ++done, q += kSlots) {
      group(s, q, Sequence<kSlots>{});
    }
  }
};

using Kernel = void (*)(const double*, std::size_t, std::size_t, double*, double);

template <class>
struct Kernels;
template <int... I>
struct Kernels<Ints<I...>> {
  static constexpr Kernel of_window[] = {&SharedSums<I + 1>::run...};
};

}  // namespace

std::size_t window_sums_shared(const double* first, std::size_t count, std::size_t n, double divisor, double* out) {
  if (n == 0 || n > kMaxSharedWindow) return 0;
  const std::size_t slots = (n + 3) / 4;
  const std::size_t blocks = count / (4 * kSegments);
  if (blocks < 2 * slots) return 0;
  const std::size_t groups = (blocks - slots) / slots;
  const std::size_t segment = 4 * blocks;
  Kernels<Sequence<static_cast<int>(kMaxSharedWindow)>>::of_window[n - 1](first, segment, groups, out, divisor);
  // The windows of each segment past its rounds, summed one at a time in the same order.
  for (std::size_t g = 0; g < kSegments; ++g) {
    for (std::size_t j = g * segment + 4 * groups * slots; j < (g + 1) * segment; ++j) {
      double sum = 0;
      for (std::size_t k = 0; k < n; ++k) sum += first[j + k];
      out[j] = sum / divisor;
    }
  }
  return kSegments * segment;
}

}  // namespace kova::indicators::blocks
