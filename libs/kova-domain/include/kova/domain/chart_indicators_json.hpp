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

inline const kova::json::Record<ChartIndicatorsRequest>& json_record(std::type_identity<ChartIndicatorsRequest>) {
  using kova::json::field;
  static const kova::json::Record<ChartIndicatorsRequest> record{"ChartIndicatorsRequest", {
      field<&ChartIndicatorsRequest::bars>("bars"),
      field<&ChartIndicatorsRequest::indicators>("indicators"),
  }};
  return record;
}

inline const kova::json::Record<IndicatorPoint>& json_record(std::type_identity<IndicatorPoint>) {
  using kova::json::field;
  static const kova::json::Record<IndicatorPoint> record{"IndicatorPoint", {
      field<&IndicatorPoint::time>("time"),
      field<&IndicatorPoint::value>("value"),
      field<&IndicatorPoint::color>("color"),
  }};
  return record;
}

inline const kova::json::Record<IndicatorSeries>& json_record(std::type_identity<IndicatorSeries>) {
  using kova::json::field;
  static const kova::json::Record<IndicatorSeries> record{"IndicatorSeries", {
      field<&IndicatorSeries::label>("label"),
      field<&IndicatorSeries::color>("color"),
      field<&IndicatorSeries::line_width>("lineWidth"),
      field<&IndicatorSeries::line_style>("lineStyle"),
      field<&IndicatorSeries::point_size>("pointSize"),
      field<&IndicatorSeries::kind>("kind"),
      field<&IndicatorSeries::points>("points"),
  }};
  return record;
}

inline const kova::json::Record<VolumeProfileBin>& json_record(std::type_identity<VolumeProfileBin>) {
  using kova::json::field;
  static const kova::json::Record<VolumeProfileBin> record{"VolumeProfileBin", {
      field<&VolumeProfileBin::price>("price"),
      field<&VolumeProfileBin::volume>("volume"),
  }};
  return record;
}

inline const kova::json::Record<VolumeProfile>& json_record(std::type_identity<VolumeProfile>) {
  using kova::json::field;
  static const kova::json::Record<VolumeProfile> record{"VolumeProfile", {
      field<&VolumeProfile::bins>("bins"),
      field<&VolumeProfile::max_volume>("maxVolume"),
      field<&VolumeProfile::point_of_control>("pointOfControl"),
  }};
  return record;
}

inline const kova::json::Record<IndicatorResult>& json_record(std::type_identity<IndicatorResult>) {
  using kova::json::field;
  static const kova::json::Record<IndicatorResult> record{"IndicatorResult", {
      field<&IndicatorResult::id>("id"),
      field<&IndicatorResult::kind>("kind"),
      field<&IndicatorResult::series>("series"),
      field<&IndicatorResult::height>("height"),
      field<&IndicatorResult::ref_lines>("refLines"),
      field<&IndicatorResult::volume_profile>("volumeProfile"),
  }};
  return record;
}

inline const kova::json::Record<ChartIndicatorsResponse>& json_record(std::type_identity<ChartIndicatorsResponse>) {
  using kova::json::field;
  static const kova::json::Record<ChartIndicatorsResponse> record{"ChartIndicatorsResponse", {
      field<&ChartIndicatorsResponse::results>("results"),
      field<&ChartIndicatorsResponse::skipped>("skipped"),
      field<&ChartIndicatorsResponse::requested_at>("requestedAt"),
  }};
  return record;
}

// The answer of compute_chart_indicators as compact JSON text.
std::string chart_indicators_to_json(const ChartIndicatorsResponse& response);

}  // namespace kova::domain
