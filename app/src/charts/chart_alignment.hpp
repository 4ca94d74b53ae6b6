// Value series of bars and their alignment onto a primary chart's bar times: as-of joins,
// macro point placement, rebasing to 100 at the first common bar, and ratio or spread
// expressions between series. Pure functions; the primary bars come ascending, one per instant.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "kova/domain/chart_data.hpp"

namespace kova::app::chart_alignment {

using domain::ChartSeriesField;
using domain::PriceBar;
using Instant = kova::timetext::Instant;

struct TimedValue {
  Instant time{};
  double value = 0;
  bool operator==(const TimedValue&) const = default;
};

struct ComparisonBars {
  std::string id;
  std::vector<PriceBar> bars;  // any order
  ChartSeriesField field = ChartSeriesField::Last;
};

struct AlignedSeries {
  std::string id;
  std::vector<TimedValue> rows;  // primary time order
  bool rebased = false;
};

struct AlignedComparisons {
  std::vector<AlignedSeries> series;
  std::optional<AlignedSeries> primary;
  std::optional<Instant> base_time;
};

struct ExpressionInput {
  std::string id;
  std::string numerator_id;
  std::string denominator_id;
  domain::ChartExpressionOperator op = domain::ChartExpressionOperator::Divide;
};

struct ExpressionRows {
  std::string id;
  std::vector<TimedValue> rows;
};

// The bar's number for the field; none when it does not convert or is not finite.
std::optional<TimedValue> bar_value_by_source(const PriceBar& bar, ChartSeriesField field);
// The values by time, ascending and stable; bars without a value are skipped.
std::vector<TimedValue> sorted_values_by_source(const std::vector<PriceBar>& bars, ChartSeriesField field);

// Carries the latest secondary value forward onto each primary time; primary times before the
// first secondary point get nothing.
std::vector<TimedValue> align_as_of(const std::vector<Instant>& primary_times, const std::vector<TimedValue>& secondary);
// The as-of join onto the bar times (macro series drawn as a step line).
std::vector<TimedValue> align_points_onto_bars(const std::vector<PriceBar>& bars, const std::vector<TimedValue>& points);
// Each point on the first bar at or after it; of several on one bar the last wins; points after
// the last bar are dropped (macro series drawn as a histogram).
std::vector<TimedValue> snap_points_to_bars(const std::vector<PriceBar>& bars, const std::vector<TimedValue>& points);

AlignedComparisons align_comparisons(const std::vector<PriceBar>& primary, ChartSeriesField primary_field,
                                     const std::vector<ComparisonBars>& series, bool rebase);

std::vector<ExpressionRows> evaluate_expressions(const std::vector<PriceBar>& primary, ChartSeriesField primary_field,
                                                 const std::vector<ComparisonBars>& series,
                                                 const std::vector<ExpressionInput>& expressions);

}  // namespace kova::app::chart_alignment
