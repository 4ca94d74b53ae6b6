// Chart indicator request and answer: the bars and study ids the chart sends, and the panes,
// overlays and skipped ids that come back.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kova/decimal/decimal.hpp"
#include "kova/domain/price.hpp"
#include "kova/timetext/timetext.hpp"

namespace kova::domain {

struct ChartIndicatorsRequest {
  std::vector<PriceBar> bars;
  std::vector<std::string> indicators;
};

// Where a study is drawn: in a pane of its own, or over the price chart.
enum class PaneKind : std::uint8_t { Pane, Overlay };
// How a series is drawn.
enum class SeriesKind : std::uint8_t { Line, Histogram };

struct IndicatorPoint {
  kova::timetext::Instant time{};
  kova::Decimal value;
  std::optional<std::string> color;  // histogram points only
};

struct IndicatorSeries {
  std::string label;
  std::optional<std::string> color;
  std::uint8_t line_width = 1;
  std::optional<std::uint8_t> line_style;
  std::optional<std::uint8_t> point_size;
  SeriesKind kind = SeriesKind::Line;
  std::vector<IndicatorPoint> points;
};

struct VolumeProfileBin {
  kova::Decimal price;
  kova::Decimal volume;
};

struct VolumeProfile {
  std::vector<VolumeProfileBin> bins;
  kova::Decimal max_volume;
  kova::Decimal point_of_control;
};

// One study's output, as one pane or one overlay of the chart.
struct IndicatorResult {
  std::string id;
  PaneKind kind = PaneKind::Overlay;
  std::vector<IndicatorSeries> series;
  std::optional<std::uint16_t> height;
  std::vector<kova::Decimal> ref_lines;
  std::optional<VolumeProfile> volume_profile;
};

struct ChartIndicatorsResponse {
  std::vector<IndicatorResult> results;
  std::vector<std::string> skipped;
  kova::timetext::Instant requested_at{};
};

}  // namespace kova::domain
