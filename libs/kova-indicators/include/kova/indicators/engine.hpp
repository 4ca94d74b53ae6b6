// The indicator engine: a fixed registry of studies computed over one list of price bars.
// Pure computation: no state between calls, no input or output, no locks, never fails.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kova/domain/chart_indicators.hpp"
#include "kova/domain/price.hpp"
#include "kova/timetext/timetext.hpp"

namespace kova::indicators {

// One bar converted for computation.
struct BarRow {
  double open = 0;
  double high = 0;
  double low = 0;
  double close = 0;
  double volume = 0;  // 0 when the bar's volume is not a finite number
  kova::timetext::Instant time{};
};

// How a study draws one series; a constant per series.
struct SeriesStyle {
  std::string_view label;
  std::string_view color;
  std::uint8_t line_width = 1;
  std::optional<std::uint8_t> line_style;
  std::optional<std::uint8_t> point_size;
};

// What a study returns: its series in drawing order and, for the volume profile only, its
// (price, volume) bins.
struct StudyOutput {
  std::vector<kova::domain::IndicatorSeries> series;
  std::vector<std::pair<double, double>> bins;
};

using StudyFunction = std::optional<StudyOutput> (*)(std::span<const BarRow> rows);

// One row of the registry.
struct StudyDefinition {
  std::string_view id;
  std::span<const double> levels;
  StudyFunction compute = nullptr;
  std::optional<std::uint16_t> height;  // present exactly for pane studies
  bool pane = false;
};

// The 97 studies in registry order.
std::span<const StudyDefinition> study_registry();

// True when id is a registry id, byte for byte.
bool is_known_study(std::string_view id);

// Bars whose open, high, low or close is not a finite number are dropped.
std::vector<BarRow> bars_from_price_bars(std::span<const kova::domain::PriceBar> bars);

struct ComputeOutput {
  std::vector<kova::domain::IndicatorResult> results;
  std::vector<std::string> skipped;
};

// Runs each requested study, in request order; an id that is unknown, lacks data or yields
// nothing goes to skipped.
ComputeOutput compute(std::span<const kova::domain::PriceBar> bars, std::span<const std::string> ids);

// The same over rows already converted.
ComputeOutput compute_rows(std::span<const BarRow> rows, std::span<const std::string> ids);

}  // namespace kova::indicators
