// Computations shared between oscillator studies and other families.
#pragma once

#include "kernels.hpp"

namespace kova::indicators {

// RSI seeded with the change of index 1 itself (Wilder smoothing from there), so it has
// values from index 1 on.
Series relative_strength_index(Values values, std::size_t n);
// Signed counts of consecutive rising (positive) or falling (negative) closes.
Series streak_lengths(Values closes);

}  // namespace kova::indicators
