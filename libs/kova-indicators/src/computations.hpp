// Study computations that the benchmark and tests call directly: each returns the working
// series of its study (NaN where no value exists) before any point is made. A study over bars
// takes them as rows or as columns (BarColumns), with the same values either way.
#pragma once

#include <array>
#include <optional>
#include <span>

#include "kernels.hpp"

namespace kova::indicators {

// RSI seeded with the change of index 1 itself (Wilder smoothing from there), so it has
// values from index 1 on.
Series relative_strength_index(Values values, std::size_t n);
// Signed counts of consecutive rising (positive) or falling (negative) closes.
Series streak_lengths(Values closes);
// %K and %D.
std::array<Series, 2> stochastic_lines(std::span<const BarRow> rows, std::size_t lookback, std::size_t k_smoothing,
                                       std::size_t d_period);
std::array<Series, 2> stochastic_lines(const BarColumns& bars, std::size_t lookback, std::size_t k_smoothing,
                                       std::size_t d_period);
Series williams_percent_r(std::span<const BarRow> rows, std::size_t lookback);
Series williams_percent_r(const BarColumns& bars, std::size_t lookback);
Series commodity_channel_index(std::span<const BarRow> rows, std::size_t n);
Series commodity_channel_index(const BarColumns& bars, std::size_t n);
// MACD, signal and histogram; none with too few closes.
std::optional<std::array<Series, 3>> macd_lines(Values close, std::size_t fast, std::size_t slow,
                                                std::size_t signal);
// ADX, +DI, -DI.
std::array<Series, 3> directional_movement(std::span<const BarRow> rows, std::size_t n);
std::array<Series, 3> directional_movement(const BarColumns& bars, std::size_t n);
// Smoothed +DM and -DM.
std::array<Series, 2> smoothed_directional_moves(std::span<const BarRow> rows, std::size_t n);
// Lower, middle, upper.
std::array<Series, 3> bollinger_bands(Values close, std::size_t n, double multiplier);
Series on_balance_volume(std::span<const BarRow> rows);
Series on_balance_volume(const BarColumns& bars);
Series money_flow_index(std::span<const BarRow> rows, std::size_t n);
Series money_flow_index(const BarColumns& bars, std::size_t n);
// Long side, short side.
std::array<Series, 2> parabolic_sar(std::span<const BarRow> rows, double step, double maximum);
std::array<Series, 2> parabolic_sar(const BarColumns& bars, double step, double maximum);

}  // namespace kova::indicators
