// The per-strike rows of the gamma exposure and strike flow views, the strike range kept around
// spot, and the chart's strike window.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <vector>

namespace kova::app::option_visuals {

struct GammaStrikeRow {
  double strike = 0;
  double call_gex = 0;
  double put_gex = 0;
  double net_gex = 0;
  double dex = 0;
  double charm = 0;
  double vanna = 0;
  double call_open_interest = 0;
  double put_open_interest = 0;
};

struct StrikeFlowRow {
  double strike = 0;
  double call_volume = 0;
  double put_volume = 0;
  double call_open_interest = 0;
  double put_open_interest = 0;
  double call_turnover = 0;
  double put_turnover = 0;
};

// Both bounds included; an unknown spot (0 or below) lets every strike through.
bool strike_in_range(double strike, double spot, unsigned window_pct) noexcept;

// The rows inside the range whose exposures are finite and that carry an exposure or open interest.
std::vector<GammaStrikeRow> gamma_rows_in_window(std::span<const GammaStrikeRow> rows, double spot,
                                                 unsigned window_pct);

// Rows in ascending strike order: the `count` rows nearest spot (0 counts as 1), growing outwards
// from the nearest and taking the lower strike on a tie; the middle block when spot is unknown.
template <class Row>
std::vector<Row> nearest_strikes(std::span<const Row> rows, double spot, std::uint16_t count) {
  const std::size_t n = count == 0 ? 1 : count;
  if (rows.size() <= n) return {rows.begin(), rows.end()};
  if (!(spot > 0)) {
    const auto start = rows.begin() + static_cast<std::ptrdiff_t>((rows.size() - n) / 2);
    return {start, start + static_cast<std::ptrdiff_t>(n)};
  }
  std::size_t nearest = 0;
  for (std::size_t i = 1; i < rows.size(); ++i)
    if (std::abs(rows[i].strike - spot) < std::abs(rows[nearest].strike - spot)) nearest = i;
  std::size_t lo = nearest;
  std::size_t hi = nearest;
  constexpr double kNone = std::numeric_limits<double>::infinity();
  while (hi - lo + 1 < n) {
    const double left = lo == 0 ? kNone : std::abs(rows[lo - 1].strike - spot);
    const double right = hi + 1 == rows.size() ? kNone : std::abs(rows[hi + 1].strike - spot);
    if (right < left) ++hi;
    else --lo;
  }
  return {rows.begin() + static_cast<std::ptrdiff_t>(lo), rows.begin() + static_cast<std::ptrdiff_t>(hi + 1)};
}

// The rows at or above spot and those at or below it (ascending strike order); a set that would
// be empty, or an unknown spot, gives all rows.
template <class Row>
struct AroundSpot {
  std::span<const Row> above;
  std::span<const Row> below;
};

template <class Row>
AroundSpot<Row> around_spot(std::span<const Row> rows, double spot) {
  AroundSpot<Row> out{rows, rows};
  if (!(spot > 0) || rows.empty()) return out;
  std::size_t above = 0;
  std::size_t below = 0;
  for (const Row& row : rows) {
    above += row.strike >= spot ? 1 : 0;
    below += row.strike <= spot ? 1 : 0;
  }
  if (above > 0) out.above = rows.last(above);
  if (below > 0) out.below = rows.first(below);
  return out;
}

inline std::vector<GammaStrikeRow> strike_window(std::span<const GammaStrikeRow> rows, double spot,
                                                 std::uint16_t count) {
  return nearest_strikes(rows, spot, count);
}

inline std::vector<StrikeFlowRow> flow_strike_window(std::span<const StrikeFlowRow> rows, double spot,
                                                     std::uint16_t count) {
  return nearest_strikes(rows, spot, count);
}

}  // namespace kova::app::option_visuals
