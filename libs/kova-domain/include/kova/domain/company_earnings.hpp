// What the market expects of a company and how it did: next report, forward estimates,
// reported quarters and fiscal years, with the JSON form written to the UI and the widgets.
// Every member is always written; an absent value as null.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "kova/decimal/decimal.hpp"
#include "kova/domain/enums/company.hpp"
#include "kova/domain/json_codecs.hpp"
#include "kova/json/read.hpp"

namespace kova::domain {

struct CompanyEarningsCalendar {
  std::optional<std::string> next_report_date;  // "%Y-%m-%d"
  // False is also the value when there is no date at all, so read this flag only together with a
  // present next_report_date.
  bool next_report_date_is_estimated = false;
  std::optional<std::string> call_date;
  std::optional<kova::Decimal> eps_average;
  std::optional<kova::Decimal> eps_low;
  std::optional<kova::Decimal> eps_high;
  std::optional<kova::Decimal> revenue_average;
  // Two absent figures compare equal, and an absent one differs from a present zero. Present
  // figures use Decimal's own ==, not the identical() call that DividendGrowth uses.
  bool operator==(const CompanyEarningsCalendar&) const = default;
};

// One shape serves both EPS and revenue in CompanyEstimate. Nothing in it records which of the two
// it holds, so the meaning comes from the member it is stored in.
struct CompanyEstimateFigures {
  std::optional<kova::Decimal> average;
  std::optional<kova::Decimal> low;
  std::optional<kova::Decimal> high;
  std::optional<std::uint32_t> analyst_count;
  std::optional<kova::Decimal> year_ago;
  std::optional<kova::Decimal> growth;
  bool operator==(const CompanyEstimateFigures&) const = default;
};

// The EPS consensus now and 7 to 90 days ago; all empty when the provider has no trend.
struct CompanyEstimateTrail {
  std::optional<kova::Decimal> current;
  std::optional<kova::Decimal> days_ago_7;
  std::optional<kova::Decimal> days_ago_30;
  std::optional<kova::Decimal> days_ago_60;
  std::optional<kova::Decimal> days_ago_90;
  bool operator==(const CompanyEstimateTrail&) const = default;
};

// The counts cannot express "unknown": zero means no revisions. CompanyEstimate therefore wraps
// this type in an optional, which keeps "no revisions" apart from "no revision data".
struct CompanyEstimateRevisions {
  std::uint32_t up_last_7_days = 0;
  std::uint32_t down_last_7_days = 0;
  std::uint32_t up_last_30_days = 0;
  std::uint32_t down_last_30_days = 0;
  bool operator==(const CompanyEstimateRevisions&) const = default;
};

struct CompanyEstimate {
  // The default is a real horizon, so an estimate whose horizon was not set passes for the current
  // quarter.
  CompanyEstimateHorizon horizon = CompanyEstimateHorizon::CurrentQuarter;
  std::optional<std::string> period_end;
  CompanyEstimateFigures eps;
  CompanyEstimateFigures revenue;
  // Not optional, unlike revisions: a missing trend is an object whose five values are empty, so
  // test the values and not the object.
  CompanyEstimateTrail eps_trail;
  std::optional<CompanyEstimateRevisions> revisions;
  // The possible values are the ages kept in eps_trail. It is stored, not computed from the trail,
  // so a change to the trail has to update it as well.
  std::optional<std::uint32_t> unchanged_for_days;  // 7, 30, 60 or 90
  bool operator==(const CompanyEstimate&) const = default;
};

// Only the end of the period is required. Quarter and year can be missing independently, so
// period_end is the field to order or match rows by.
struct EarningsSurprise {
  std::string period_end;  // "%Y-%m-%d"
  std::optional<std::string> reported_on;
  std::optional<std::uint8_t> fiscal_quarter;
  std::optional<std::int32_t> fiscal_year;
  std::optional<kova::Decimal> eps_estimate;
  std::optional<kova::Decimal> eps_actual;
  // Both surprise figures are plain stored values; changing eps_actual or eps_estimate later does
  // not update them.
  std::optional<kova::Decimal> surprise;
  std::optional<kova::Decimal> surprise_percent;
  bool operator==(const EarningsSurprise&) const = default;
};

struct EarningsYear {
  std::int32_t fiscal_year = 0;
  std::optional<kova::Decimal> revenue;
  std::optional<kova::Decimal> earnings;
  std::optional<kova::Decimal> profit_margin;
  bool operator==(const EarningsYear&) const = default;
};

struct CompanyEarnings {
  std::string ticker;
  std::string name;
  std::string currency;  // empty when the provider names none
  bool covered = false;
  std::optional<std::uint8_t> fiscal_year_end_month;
  // Absence has two levels here: no calendar at all, or a calendar whose own fields are empty.
  // Check both before using a date.
  std::optional<CompanyEarningsCalendar> calendar;
  std::vector<CompanyEstimate> estimates;
  std::vector<EarningsSurprise> surprises;
  std::vector<EarningsYear> annual;
  // The age takes part in the defaulted ==, so the same data served at age 0 and again at age 60
  // compares unequal. Comparing two records to detect new figures needs the age levelled first.
  std::uint64_t age_seconds = 0;  // set by the cache that serves the record
  std::optional<std::string> stale_reason;
  std::vector<std::string> warnings;
  bool operator==(const CompanyEarnings&) const = default;
};

// These overloads return references, so a caller can use the record description without copying
// it. A new struct in this group needs its own overload here to have a JSON form.
const kova::json::Record<CompanyEarningsCalendar>& json_record(std::type_identity<CompanyEarningsCalendar>);
const kova::json::Record<CompanyEstimateFigures>& json_record(std::type_identity<CompanyEstimateFigures>);
const kova::json::Record<CompanyEstimateTrail>& json_record(std::type_identity<CompanyEstimateTrail>);
const kova::json::Record<CompanyEstimateRevisions>& json_record(std::type_identity<CompanyEstimateRevisions>);
const kova::json::Record<CompanyEstimate>& json_record(std::type_identity<CompanyEstimate>);
const kova::json::Record<EarningsSurprise>& json_record(std::type_identity<EarningsSurprise>);
const kova::json::Record<EarningsYear>& json_record(std::type_identity<EarningsYear>);
const kova::json::Record<CompanyEarnings>& json_record(std::type_identity<CompanyEarnings>);

}  // namespace kova::domain
