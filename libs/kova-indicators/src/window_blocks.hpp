// Full blocks of window deviations for processors with AVX2 and FMA (window_blocks.cpp, built for
// those instructions alone). Callers check fused_blocks_available() first and fall back to the
// portable kernels; both give the same values bit for bit.
//
// This header and its source include no library header: an inline library function compiled
// for AVX2 could otherwise be the copy the linker keeps for the whole program.
#pragma once

#include <cstddef>

namespace kova::indicators::blocks {

// Windows a block holds: the windows whose first values are first[0] .. first[kBlock - 1].
inline constexpr std::size_t kBlock = 480;
// The longest window the blocks take.
inline constexpr std::size_t kMaxWindow = 64;

// True when the processor runs AVX2 and FMA (defined in kernels.cpp, built for any processor).
bool fused_blocks_available();

// means[j] = the window sum / n (unless means is null); deviations[j] = sqrt(sum of
// (x - the mean)^2 / divisor), both summed oldest first.
void mean_and_deviation(const double* first, std::size_t n, double divisor, double* means, double* deviations);

}  // namespace kova::indicators::blocks
