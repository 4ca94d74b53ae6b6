// The weekly earnings calendar: one week of seven days with the companies that report, as
// both calendar sources fill it and the UI receives it. Every member is always written.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "kova/decimal/decimal.hpp"
#include "kova/domain/enums/calendars.hpp"
#include "kova/domain/json_codecs.hpp"
#include "kova/json/read.hpp"
#include "kova/timetext/timetext.hpp"

namespace kova::domain {

struct EarningsEvent {
  std::string ticker;
  std::optional<std::string> company;
  std::string date;  // "YYYY-MM-DD"
  EarningsTiming timing = EarningsTiming::Unknown;
  std::optional<std::string> period_end;
  std::optional<kova::Decimal> eps_estimate;
  std::optional<kova::Decimal> eps_actual;
  std::optional<kova::Decimal> surprise;
  std::optional<kova::Decimal> surprise_percent;  // a ratio: 0.1 is ten percent
  std::optional<std::uint32_t> analyst_count;
  std::optional<kova::Decimal> market_cap;
  bool operator==(const EarningsEvent&) const = default;
};

struct EarningsCalendarDay {
  std::string date;
  EarningsDayCoverage coverage = EarningsDayCoverage::Quiet;
  std::vector<EarningsEvent> entries;
  bool operator==(const EarningsCalendarDay&) const = default;
};

struct EarningsCalendarWeek {
  std::string week_start;  // the Monday
  std::string week_end;    // the Sunday
  std::vector<EarningsCalendarDay> days;
  EarningsWeekSource source = EarningsWeekSource::YFinance;
  std::optional<kova::timetext::Instant> snapshot_at;
  std::optional<std::string> coverage_end;
  std::uint32_t total = 0;
  kova::timetext::Instant requested_at{};
  std::vector<std::string> warnings;
  bool operator==(const EarningsCalendarWeek&) const = default;
};

// Trimmed and lower-cased: "bmo", "before open", "before market open" give BeforeOpen; "amc",
// "after close", "after market close" AfterClose; anything else Unknown.
EarningsTiming parse_earnings_timing(std::string_view text);

const kova::json::Record<EarningsEvent>& json_record(std::type_identity<EarningsEvent>);
const kova::json::Record<EarningsCalendarDay>& json_record(std::type_identity<EarningsCalendarDay>);
const kova::json::Record<EarningsCalendarWeek>& json_record(std::type_identity<EarningsCalendarWeek>);

}  // namespace kova::domain
