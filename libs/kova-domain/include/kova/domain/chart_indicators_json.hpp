// The JSON form of the chart indicator request and answer. Every key is always written;
// absent optional values are null; decimals are strings.
#pragma once

#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

#include "kova/domain/chart_indicators.hpp"
#include "kova/domain/json_codecs.hpp"
#include "kova/domain/price_json.hpp"
#include "kova/json/read.hpp"

namespace kova::domain {

inline std::span<const std::string_view> json_enum_names(std::type_identity<PaneKind>) {
  static constexpr std::string_view names[] = {"pane", "overlay"};
  return names;
}

inline std::span<const std::string_view> json_enum_names(std::type_identity<SeriesKind>) {
  static constexpr std::string_view names[] = {"line", "histogram"};
  return names;
}

const kova::json::Record<ChartIndicatorsRequest>& json_record(std::type_identity<ChartIndicatorsRequest>);
const kova::json::Record<IndicatorPoint>& json_record(std::type_identity<IndicatorPoint>);
const kova::json::Record<IndicatorSeries>& json_record(std::type_identity<IndicatorSeries>);
const kova::json::Record<VolumeProfileBin>& json_record(std::type_identity<VolumeProfileBin>);
const kova::json::Record<VolumeProfile>& json_record(std::type_identity<VolumeProfile>);
const kova::json::Record<IndicatorResult>& json_record(std::type_identity<IndicatorResult>);
const kova::json::Record<ChartIndicatorsResponse>& json_record(std::type_identity<ChartIndicatorsResponse>);

// The answer of compute_chart_indicators as compact JSON text.
std::string chart_indicators_to_json(const ChartIndicatorsResponse& response);

}  // namespace kova::domain
