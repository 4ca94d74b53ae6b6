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

// std::fabs lane by lane: the sign bit cleared.
inline void abs4(Lanes4& x) {
  x = reinterpret_cast<Lanes4>(reinterpret_cast<Mask4>(x) & INT64_MAX);
}

}  // namespace kova::indicators
