#include "options/option_strike_flow.hpp"

#include <algorithm>
#include <map>

#include "options/option_pricing.hpp"

namespace kova::app::option_visuals {

namespace {

using domain::OptionFlowMetric;
using domain::OptionSideFilter;

double positive_or_zero(const Decimal& value) {
  const double v = value.to_f64();
  return v > 0 ? v : 0;
}

double turnover(double volume, double open_interest) { return open_interest > 0 ? volume / open_interest : 0; }

double column_of(const StrikeFlowRow& row, FlowColumn column) {
  switch (column) {
    case FlowColumn::CallVolume: return row.call_volume;
    case FlowColumn::PutVolume: return row.put_volume;
    case FlowColumn::CallOpenInterest: return row.call_open_interest;
    case FlowColumn::PutOpenInterest: return row.put_open_interest;
    case FlowColumn::CallTurnover: return row.call_turnover;
    case FlowColumn::PutTurnover: return row.put_turnover;
    case FlowColumn::Volume: return row.call_volume + row.put_volume;
  }
  return 0;
}

// The call and put columns a metric looks at; "both" reads volume and open interest.
struct MetricColumns {
  std::vector<FlowColumn> calls;
  std::vector<FlowColumn> puts;
};

MetricColumns filter_columns(OptionFlowMetric metric) {
  switch (metric) {
    case OptionFlowMetric::Volume: return {{FlowColumn::CallVolume}, {FlowColumn::PutVolume}};
    case OptionFlowMetric::OpenInterest: return {{FlowColumn::CallOpenInterest}, {FlowColumn::PutOpenInterest}};
    case OptionFlowMetric::Turnover: return {{FlowColumn::CallTurnover}, {FlowColumn::PutTurnover}};
    case OptionFlowMetric::Both: break;
  }
  return {{FlowColumn::CallVolume, FlowColumn::CallOpenInterest},
          {FlowColumn::PutVolume, FlowColumn::PutOpenInterest}};
}

bool any_positive(const StrikeFlowRow& row, const std::vector<FlowColumn>& columns) {
  return std::ranges::any_of(columns, [&](FlowColumn c) { return column_of(row, c) > 0; });
}

std::vector<StrikeFlowRow> top_by(std::span<const StrikeFlowRow> rows, FlowColumn a, FlowColumn b) {
  std::vector<StrikeFlowRow> out;
  for (const StrikeFlowRow& row : rows)
    if (column_of(row, a) + column_of(row, b) > 0) out.push_back(row);
  std::ranges::stable_sort(out, [&](const StrikeFlowRow& x, const StrikeFlowRow& y) {
    return column_of(x, a) + column_of(x, b) > column_of(y, a) + column_of(y, b);
  });
  if (out.size() > kTopStrikes) out.resize(kTopStrikes);
  return out;
}

std::optional<Decimal> decimal6_if(bool present, double value) {
  if (!present) return std::nullopt;
  return decimal6_or_zero(value);
}

}  // namespace

Decimal decimal6_or_zero(double value) noexcept { return decimal6(value).value_or(Decimal::zero()); }

std::vector<StrikeFlowRow> flow_strike_rows(std::span<const domain::OptionChain> chains) {
  std::map<double, StrikeFlowRow> by_strike;
  const auto add = [&](const domain::OptionContract& contract, bool call) {
    const double strike = contract.strike.to_f64();
    auto [it, fresh] = by_strike.try_emplace(strike);
    if (fresh) it->second.strike = strike;
    const double volume = positive_or_zero(contract.volume);
    const double open_interest = positive_or_zero(contract.open_interest);
    (call ? it->second.call_volume : it->second.put_volume) += volume;
    (call ? it->second.call_open_interest : it->second.put_open_interest) += open_interest;
  };
  for (const domain::OptionChain& chain : chains) {
    for (const auto& contract : chain.calls) add(contract, true);
    for (const auto& contract : chain.puts) add(contract, false);
  }
  std::vector<StrikeFlowRow> rows;
  rows.reserve(by_strike.size());
  for (auto& [strike, row] : by_strike) {
    row.call_turnover = turnover(row.call_volume, row.call_open_interest);
    row.put_turnover = turnover(row.put_volume, row.put_open_interest);
    rows.push_back(row);
  }
  return rows;
}

std::vector<StrikeFlowRow> flow_rows_in_window(std::span<const StrikeFlowRow> rows, double spot, unsigned window_pct,
                                               OptionFlowMetric metric, OptionSideFilter side) {
  const MetricColumns columns = filter_columns(metric);
  const bool calls = side != OptionSideFilter::Puts;
  const bool puts = side != OptionSideFilter::Calls;
  std::vector<StrikeFlowRow> out;
  for (const StrikeFlowRow& row : rows) {
    if (!strike_in_range(row.strike, spot, window_pct)) continue;
    if ((calls && any_positive(row, columns.calls)) || (puts && any_positive(row, columns.puts))) out.push_back(row);
  }
  return out;
}

domain::StrikeFlowLevel flow_level(std::span<const StrikeFlowRow> rows, FlowColumn column) {
  domain::StrikeFlowLevel best;
  for (const StrikeFlowRow& row : rows) {
    const double value = column_of(row, column);
    // compared with the best as it is stored, after its rounding
    if (value > best.value.to_f64()) {
      best.strike = decimal6_or_zero(row.strike);
      best.value = decimal6_or_zero(value);
    }
  }
  return best;
}

domain::StrikeFlowLevels flow_levels(std::span<const StrikeFlowRow> rows, double spot, OptionFlowMetric metric) {
  FlowColumn call = FlowColumn::CallOpenInterest;
  FlowColumn put = FlowColumn::PutOpenInterest;
  if (metric == OptionFlowMetric::Volume) call = FlowColumn::CallVolume, put = FlowColumn::PutVolume;
  if (metric == OptionFlowMetric::Turnover) call = FlowColumn::CallTurnover, put = FlowColumn::PutTurnover;
  const auto [above, below] = around_spot(rows, spot);
  return {flow_level(above, call), flow_level(below, put), flow_level(rows, FlowColumn::Volume)};
}

domain::StrikeFlowTotals flow_totals(std::span<const StrikeFlowRow> rows) {
  double a = 0, b = 0, c = 0, d = 0;
  for (const StrikeFlowRow& row : rows) {
    a += row.call_volume;
    b += row.put_volume;
    c += row.call_open_interest;
    d += row.put_open_interest;
  }
  domain::StrikeFlowTotals totals;
  totals.call_volume = decimal6_or_zero(a);
  totals.put_volume = decimal6_or_zero(b);
  totals.total_volume = decimal6_or_zero(a + b);
  totals.call_open_interest = decimal6_or_zero(c);
  totals.put_open_interest = decimal6_or_zero(d);
  totals.total_open_interest = decimal6_or_zero(c + d);
  totals.volume_put_call = decimal6_if(a > 0, b / a);
  totals.open_interest_put_call = decimal6_if(c > 0, d / c);
  totals.turnover = decimal6_if(c + d > 0, (a + b) / (c + d));
  return totals;
}

std::vector<domain::StrikeFlowCumulativeRow> flow_cumulative(std::span<const StrikeFlowRow> rows,
                                                             OptionSideFilter side) {
  const double call_sign = side != OptionSideFilter::Puts ? 1 : 0;
  const double put_sign = side != OptionSideFilter::Calls ? 1 : 0;
  double volume = 0, open_interest = 0, turnover_sum = 0;
  std::vector<domain::StrikeFlowCumulativeRow> out;
  out.reserve(rows.size());
  for (const StrikeFlowRow& row : rows) {
    volume += call_sign * row.call_volume - put_sign * row.put_volume;
    open_interest += call_sign * row.call_open_interest - put_sign * row.put_open_interest;
    turnover_sum += call_sign * row.call_turnover - put_sign * row.put_turnover;
    out.push_back({decimal6_or_zero(row.strike), decimal6_or_zero(volume), decimal6_or_zero(open_interest),
                   decimal6_or_zero(turnover_sum)});
  }
  return out;
}

std::optional<double> max_pain(const domain::OptionChain& chain) {
  struct Interest {
    double calls = 0;
    double puts = 0;
  };
  std::map<double, Interest> by_strike;
  for (const auto& contract : chain.calls) by_strike[contract.strike.to_f64()].calls += positive_or_zero(contract.open_interest);
  for (const auto& contract : chain.puts) by_strike[contract.strike.to_f64()].puts += positive_or_zero(contract.open_interest);
  std::optional<double> best;
  double best_pain = 0;
  for (const auto& [settle, unused] : by_strike) {
    double pain = 0;
    for (const auto& [strike, interest] : by_strike)
      pain += interest.calls * std::max(settle - strike, 0.0) + interest.puts * std::max(strike - settle, 0.0);
    if (!best || pain < best_pain) best = settle, best_pain = pain;
  }
  return best;
}

std::vector<StrikeFlowRow> top_open_interest(std::span<const StrikeFlowRow> rows) {
  return top_by(rows, FlowColumn::CallOpenInterest, FlowColumn::PutOpenInterest);
}

std::vector<StrikeFlowRow> top_volume(std::span<const StrikeFlowRow> rows) {
  return top_by(rows, FlowColumn::CallVolume, FlowColumn::PutVolume);
}

domain::StrikeFlowRow flow_row_decimals(const StrikeFlowRow& row) {
  return {decimal6_or_zero(row.strike),          decimal6_or_zero(row.call_volume),
          decimal6_or_zero(row.put_volume),      decimal6_or_zero(row.call_open_interest),
          decimal6_or_zero(row.put_open_interest), decimal6_or_zero(row.call_turnover),
          decimal6_or_zero(row.put_turnover)};
}

std::vector<domain::StrikeFlowRow> flow_rows_decimals(std::span<const StrikeFlowRow> rows) {
  std::vector<domain::StrikeFlowRow> out;
  out.reserve(rows.size());
  for (const StrikeFlowRow& row : rows) out.push_back(flow_row_decimals(row));
  return out;
}

}  // namespace kova::app::option_visuals
