// Company-fact series to lay on a price chart, and the series that could not be built, with
// the JSON form (every key written).
#pragma once

#include <cstdint>
#include <string>
#include <type_traits>
#include <vector>

#include "kova/decimal/decimal.hpp"
#include "kova/domain/calendar_date.hpp"
#include "kova/domain/json_codecs.hpp"
#include "kova/json/read.hpp"

namespace kova::domain {

// A figure dated when it is assumed known: its period end plus the publication lag.
struct ChartFundamentalPoint {
  Date date{};
  Date period_end{};
  Decimal value;

  bool operator==(const ChartFundamentalPoint& o) const {
    return date == o.date && period_end == o.period_end && value.identical(o.value);
  }
};

struct ChartFundamentalSeries {
  std::string id;
  std::vector<ChartFundamentalPoint> points;

  bool operator==(const ChartFundamentalSeries&) const = default;
};

struct ChartFundamentalGap {
  std::string id;
  std::string reason;

  bool operator==(const ChartFundamentalGap&) const = default;
};

struct ChartFundamentals {
  std::string ticker;
  std::uint16_t publication_lag_days = 45;
  std::vector<ChartFundamentalSeries> series;
  std::vector<ChartFundamentalGap> unavailable;

  bool operator==(const ChartFundamentals&) const = default;
};
using FundamentalsOverlay = ChartFundamentals;

const kova::json::Record<ChartFundamentalPoint>& json_record(std::type_identity<ChartFundamentalPoint>);
const kova::json::Record<ChartFundamentalSeries>& json_record(std::type_identity<ChartFundamentalSeries>);
const kova::json::Record<ChartFundamentalGap>& json_record(std::type_identity<ChartFundamentalGap>);
const kova::json::Record<ChartFundamentals>& json_record(std::type_identity<ChartFundamentals>);

}  // namespace kova::domain
