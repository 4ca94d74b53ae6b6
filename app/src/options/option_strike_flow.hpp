// The numeric core of the strike flow view: per-strike volume and open interest over the
// loaded expiries, their filter, levels, totals, running call-minus-put sums and max pain.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <vector>

#include "kova/domain/option_chain.hpp"
#include "kova/domain/option_visuals.hpp"
#include "options/option_strike_rows.hpp"

namespace kova::app::option_visuals {

inline constexpr std::size_t kTopStrikes = 3;

// Ascending strike order; calls before puts of each chain, chains in the order given.
std::vector<StrikeFlowRow> flow_strike_rows(std::span<const domain::OptionChain> chains);

// The rows inside the strike range that show activity of the metric on the side.
std::vector<StrikeFlowRow> flow_rows_in_window(std::span<const StrikeFlowRow> rows, double spot, unsigned window_pct,
                                               domain::OptionFlowMetric metric, domain::OptionSideFilter side);

enum class FlowColumn { CallVolume, PutVolume, CallOpenInterest, PutOpenInterest, CallTurnover, PutTurnover, Volume };

domain::StrikeFlowLevel flow_level(std::span<const StrikeFlowRow> rows, FlowColumn column);
domain::StrikeFlowLevels flow_levels(std::span<const StrikeFlowRow> rows, double spot, domain::OptionFlowMetric metric);
domain::StrikeFlowTotals flow_totals(std::span<const StrikeFlowRow> rows);
std::vector<domain::StrikeFlowCumulativeRow> flow_cumulative(std::span<const StrikeFlowRow> rows,
                                                             domain::OptionSideFilter side);
std::optional<double> max_pain(const domain::OptionChain& chain);

// The (at most three) rows of largest call + put open interest, or volume; ties keep strike order.
std::vector<StrikeFlowRow> top_open_interest(std::span<const StrikeFlowRow> rows);
std::vector<StrikeFlowRow> top_volume(std::span<const StrikeFlowRow> rows);

domain::StrikeFlowRow flow_row_decimals(const StrikeFlowRow& row);
std::vector<domain::StrikeFlowRow> flow_rows_decimals(std::span<const StrikeFlowRow> rows);

// A double that has no decimal form (not finite) becomes zero.
Decimal decimal6_or_zero(double value) noexcept;

}  // namespace kova::app::option_visuals
