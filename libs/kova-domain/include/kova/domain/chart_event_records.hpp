// The requests of the chart overlay commands (fundamentals and corporate-event markers) and the
// answer of the markers: the kept events, a count per asked kind and the kinds' status notes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "kova/domain/chart_data.hpp"
#include "kova/json/read.hpp"

namespace kova::domain {

struct ChartFundamentalsRequest {
  std::string ticker;
  bool operator==(const ChartFundamentalsRequest&) const = default;
};

struct ChartEventsRequest {
  std::string ticker;
  std::vector<ChartEventType> types;  // empty: all five
  std::optional<std::string> start;   // YYYY-MM-DD; absent or blank: open
  std::optional<std::string> end;
  bool operator==(const ChartEventsRequest&) const = default;
};

struct ChartEventCount {
  ChartEventType type = ChartEventType::Earnings;
  std::uint32_t count = 0;
  bool operator==(const ChartEventCount&) const = default;
};

// The status of one kind: "unavailable", "none on file" or "requires an LSE API key".
struct ChartEventNote {
  ChartEventType type = ChartEventType::Earnings;
  std::string message;
  bool operator==(const ChartEventNote&) const = default;
};
using ChartEventError = ChartEventNote;

struct ChartEvents {
  std::string ticker;
  std::vector<ChartEvent> events;
  std::vector<ChartEventCount> counts;
  std::vector<ChartEventNote> errors;
  bool operator==(const ChartEvents&) const = default;
};

const kova::json::Record<ChartFundamentalsRequest>& json_record(std::type_identity<ChartFundamentalsRequest>);
const kova::json::Record<ChartEventsRequest>& json_record(std::type_identity<ChartEventsRequest>);
const kova::json::Record<ChartEventCount>& json_record(std::type_identity<ChartEventCount>);
const kova::json::Record<ChartEventNote>& json_record(std::type_identity<ChartEventNote>);
const kova::json::Record<ChartEvents>& json_record(std::type_identity<ChartEvents>);

}  // namespace kova::domain
