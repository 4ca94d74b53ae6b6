// What a Python cell, script or app shows besides text: charts and input controls, whose figures
// travel as text and are never parsed or rounded here.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "kova/domain/enums/quant.hpp"
#include "kova/json/read.hpp"

namespace kova::domain {

struct QuantChartPoint {
  std::string time;
  std::optional<std::string> value;
  std::optional<std::string> open;
  std::optional<std::string> high;
  std::optional<std::string> low;
  std::optional<std::string> close;
  bool operator==(const QuantChartPoint&) const = default;
};

struct QuantChartSeries {
  std::string name;
  std::vector<QuantChartPoint> points;
  bool operator==(const QuantChartSeries&) const = default;
};

struct QuantChart {
  QuantChartKind kind = QuantChartKind::Line;
  std::string title;
  std::vector<QuantChartSeries> series;
  bool operator==(const QuantChart&) const = default;
};

// One input control a cell or app declares; its bounds are kept as given.
struct QuantInput {
  std::string name;
  QuantInputKind kind = QuantInputKind::Number;
  std::string label;
  std::string default_value;  // "default"
  std::vector<std::string> options;
  std::optional<std::string> min;
  std::optional<std::string> max;
  std::optional<std::string> step;
  std::optional<std::string> group;
  bool collapsed = false;
  bool operator==(const QuantInput&) const = default;
};

const kova::json::Record<QuantChartPoint>& json_record(std::type_identity<QuantChartPoint>);
const kova::json::Record<QuantChartSeries>& json_record(std::type_identity<QuantChartSeries>);
const kova::json::Record<QuantChart>& json_record(std::type_identity<QuantChart>);
const kova::json::Record<QuantInput>& json_record(std::type_identity<QuantInput>);

}  // namespace kova::domain
