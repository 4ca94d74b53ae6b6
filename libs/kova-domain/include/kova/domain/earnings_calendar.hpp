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
  EarningsDataSource source = EarningsDataSource::YFinance;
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

inline const kova::json::Record<EarningsEvent>& json_record(std::type_identity<EarningsEvent>) {
  using kova::json::field;
  using R = EarningsEvent;
  static const kova::json::Record<R> record{"EarningsEvent", {
      field<&R::ticker>("ticker"),
      field<&R::company>("company"),
      field<&R::date>("date"),
      field<&R::timing>("timing"),
      field<&R::period_end>("periodEnd"),
      field<&R::eps_estimate>("epsEstimate"),
      field<&R::eps_actual>("epsActual"),
      field<&R::surprise>("surprise"),
      field<&R::surprise_percent>("surprisePercent"),
      field<&R::analyst_count>("analystCount"),
      field<&R::market_cap>("marketCap"),
  }};
  return record;
}

inline const kova::json::Record<EarningsCalendarDay>& json_record(std::type_identity<EarningsCalendarDay>) {
  using kova::json::field;
  using R = EarningsCalendarDay;
  static const kova::json::Record<R> record{"EarningsCalendarDay", {
      field<&R::date>("date"),
      field<&R::coverage>("coverage"),
      field<&R::entries>("entries"),
  }};
  return record;
}

inline const kova::json::Record<EarningsCalendarWeek>& json_record(std::type_identity<EarningsCalendarWeek>) {
  using kova::json::field;
  using R = EarningsCalendarWeek;
  static const kova::json::Record<R> record{"EarningsCalendarWeek", {
      field<&R::week_start>("weekStart"),
      field<&R::week_end>("weekEnd"),
      field<&R::days>("days"),
      field<&R::source>("source"),
      field<&R::snapshot_at>("snapshotAt"),
      field<&R::coverage_end>("coverageEnd"),
      field<&R::total>("total"),
      field<&R::requested_at>("requestedAt"),
      field<&R::warnings>("warnings"),
  }};
  return record;
}

}  // namespace kova::domain
