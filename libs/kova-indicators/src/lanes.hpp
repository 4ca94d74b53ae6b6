// Four doubles side by side (GCC vector extensions): plain SSE2 pairs in the default build, one
// AVX2 register in functions built for it (target_clones). Every operation is the scalar one
// lane by lane, so results equal those of the scalar loop.
#pragma once

#include <cstdint>
#include <cstring>

namespace kova::indicators {

using Lanes4 = double __attribute__((vector_size(32)));
// Comparison results: all ones where true.
using Mask4 = std::int64_t __attribute__((vector_size(32)));

// Unaligned loads and stores, by reference: a vector passed by value would change the ABI of
// the default build.
inline void load4(Lanes4& x, const double* p) { std::memcpy(&x, p, sizeof x); }
inline void store4(double* p, const Lanes4& x) { std::memcpy(p, &x, sizeof x); }

// Eight doubles and their comparison results, for functions built for AVX-512.
using Lanes8 = double __attribute__((vector_size(64)));
using Mask8 = std::int64_t __attribute__((vector_size(64)));

// rows[i][k] and rows[k][i] swapped: eight values of eight lanes to eight steps of them. (Generic
// vector code, always inlined: it takes the instructions of the function it is built into.)
__attribute__((always_inline)) inline void transpose8(Lanes8 (&rows)[8]) {
  Lanes8 t[8];
#pragma GCC unroll 4
  for (int i = 0; i < 8; i += 2) {
    t[i] = __builtin_shuffle(rows[i], rows[i + 1], Mask8{0, 8, 2, 10, 4, 12, 6, 14});
    t[i + 1] = __builtin_shuffle(rows[i], rows[i + 1], Mask8{1, 9, 3, 11, 5, 13, 7, 15});
  }
#pragma GCC unroll 4
  for (int i : {0, 1, 4, 5}) {
    rows[i] = __builtin_shuffle(t[i], t[i + 2], Mask8{0, 1, 8, 9, 4, 5, 12, 13});
    rows[i + 2] = __builtin_shuffle(t[i], t[i + 2], Mask8{2, 3, 10, 11, 6, 7, 14, 15});
  }
#pragma GCC unroll 4
  for (int i = 0; i < 4; ++i) {
    t[i] = __builtin_shuffle(rows[i], rows[i + 4], Mask8{0, 1, 2, 3, 8, 9, 10, 11});
    t[i + 4] = __builtin_shuffle(rows[i], rows[i + 4], Mask8{4, 5, 6, 7, 12, 13, 14, 15});
  }
#pragma GCC unroll 8
  for (int i = 0; i < 8; ++i) rows[i] = t[i];
}

// rows[i][k] and rows[k][i] swapped: four values of four lanes to four steps of them.
__attribute__((always_inline)) inline void transpose4(Lanes4 (&rows)[4]) {
  const Lanes4 t0 = __builtin_shuffle(rows[0], rows[1], Mask4{0, 4, 2, 6});
  const Lanes4 t1 = __builtin_shuffle(rows[0], rows[1], Mask4{1, 5, 3, 7});
  const Lanes4 t2 = __builtin_shuffle(rows[2], rows[3], Mask4{0, 4, 2, 6});
  const Lanes4 t3 = __builtin_shuffle(rows[2], rows[3], Mask4{1, 5, 3, 7});
  rows[0] = __builtin_shuffle(t0, t2, Mask4{0, 1, 4, 5});
  rows[1] = __builtin_shuffle(t1, t3, Mask4{0, 1, 4, 5});
  rows[2] = __builtin_shuffle(t0, t2, Mask4{2, 3, 6, 7});
  rows[3] = __builtin_shuffle(t1, t3, Mask4{2, 3, 6, 7});
}

// The transpose of the vectors' width.
__attribute__((always_inline)) inline void transpose_lanes(Lanes8 (&rows)[8]) { transpose8(rows); }
__attribute__((always_inline)) inline void transpose_lanes(Lanes4 (&rows)[4]) { transpose4(rows); }

// std::fabs lane by lane: the sign bit cleared.
inline void abs4(Lanes4& x) {
  x = reinterpret_cast<Lanes4>(reinterpret_cast<Mask4>(x) & INT64_MAX);
}

}  // namespace kova::indicators
