// Blocks of window deviations for processors with AVX2 and FMA (window_blocks.cpp, built for
// those instructions alone). Callers check fused_blocks_available() first and fall back to the
// portable kernels. The afresh block gives the portable kernels' values bit for bit; the running
// form gives each window's figure from its exact sums, which the afresh sums only approach.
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

// out[j] = (first[j] + ... + first[j + n - 1]) / divisor for the first windows of [0, count),
// each sum oldest first from 0 and each quotient rounded as the division rounds: the portable
// kernels' window sums bit for bit, for n <= kMaxSharedWindow (window_sums.cpp). Answers how
// many windows that was (the rest is the caller's).
inline constexpr std::size_t kMaxSharedWindow = 24;
std::size_t window_sums_shared(const double* first, std::size_t count, std::size_t n, double divisor, double* out);

// Running forms of the same figures, exact as the window slides: the sums are kept in parts
// that every addition and subtraction leaves exact, so each window's figure is rounded once
// from its exact sums, as near the exact value as a double can be (within an ulp) and with no
// drift from window to window. A block is four runs of `run` consecutive windows (a multiple of
// 4, at most kRun), each in a lane of its own; the answer has bit r set when run r (windows
// r run .. r run + run - 1) was written. A run whose values the exact form cannot hold (a
// non-finite value, zeros or both signs, magnitudes too far apart, or too near the ends of the
// exponent range) is left for the caller to sum afresh.
inline constexpr std::size_t kRun = kBlock / 4;
// The shortest window the running form takes; shorter ones cost less summed afresh.
inline constexpr std::size_t kMinRunningWindow = 4;

// means[j] = the window mean (unless means is null); deviations[j] = sqrt(the squared
// deviations from the exact mean / divisor). A window whose deviation the running form cannot
// give that near (a flat window in a run that moves far) is summed afresh here.
unsigned running_mean_and_deviation(const double* first, std::size_t run, std::size_t n, double divisor,
                                    double* means, double* deviations);

}  // namespace kova::indicators::blocks
