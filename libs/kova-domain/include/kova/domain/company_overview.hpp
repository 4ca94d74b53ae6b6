// A company's profile: kind of security, description and officers, key statistics, EPS
// estimates and analyst opinion, with the JSON form written to the UI. Every key is always
// written; an unknown figure as null.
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

using OptDecimal = std::optional<kova::Decimal>;

struct CompanyOfficer {
  std::string name;
  std::string title;
  bool operator==(const CompanyOfficer&) const = default;
};

// The texts are plain strings, so an unknown one can only be left empty and is written as "",
// while the employee count and the fiscal month can be null. Code that reads this has to treat an
// empty text as missing.
struct CompanyGeneral {
  std::string description;
  std::string sector;
  std::string industry;
  std::string exchange;
  std::string currency;
  std::string country;
  std::string web_url;
  std::string phone;
  std::string address;
  std::optional<std::uint64_t> full_time_employees;
  // Unknown stays unknown here, whereas CompanyFinancials starts its month of the same name at 12.
  // The two can therefore disagree for one company.
  std::optional<std::uint8_t> fiscal_year_end_month;
  // The vector does not enforce the limit; the code that fills it has to stop at 8.
  std::vector<CompanyOfficer> officers;  // at most 8
  bool operator==(const CompanyGeneral&) const = default;
};

// Figures as the provider gives them, unscaled; the two dates as "%Y-%m-%d".
struct CompanySnapshot {
  // An empty value means unknown and differs from zero. A dividend_yield of 0 states that the
  // yield is zero, while an empty one states nothing, so do not replace absent figures with 0
  // before writing.
  OptDecimal price;
  OptDecimal market_cap;
  OptDecimal enterprise_value;
  OptDecimal trailing_pe;
  OptDecimal forward_pe;
  OptDecimal price_to_book;
  OptDecimal price_to_sales;
  OptDecimal ev_to_ebitda;
  OptDecimal ev_to_revenue;
  OptDecimal revenue;
  OptDecimal net_income;
  OptDecimal profit_margin;
  OptDecimal operating_margin;
  OptDecimal return_on_equity;
  OptDecimal return_on_assets;
  OptDecimal dividend_yield;
  OptDecimal forward_dividend_yield;
  OptDecimal payout_ratio;
  // The only figure here with "percent" at the end of its name. Nothing in this type converts
  // between scales, so check the scale before comparing it with dividend_yield or
  // forward_dividend_yield.
  OptDecimal five_year_average_dividend_yield_percent;
  std::optional<std::string> ex_dividend_date;
  std::optional<std::string> dividend_date;
  OptDecimal beta;
  OptDecimal shares_outstanding;
  OptDecimal float_shares;
  OptDecimal shares_short;
  OptDecimal short_ratio;
  OptDecimal short_percent_of_float;
  OptDecimal percent_held_by_insiders;
  OptDecimal percent_held_by_institutions;
  OptDecimal week52_high;
  OptDecimal week52_low;
  bool operator==(const CompanySnapshot&) const = default;
};

// Each of the five figures can be missing independently, so an estimate for a year does not imply
// one for its quarters.
struct CompanyEps {
  OptDecimal estimate_current_quarter;
  OptDecimal estimate_next_quarter;
  OptDecimal estimate_current_year;
  OptDecimal estimate_next_year;
  OptDecimal trailing;
  bool operator==(const CompanyEps&) const = default;
};

struct CompanyRecommendationTrend {
  // Zero is both the default and a valid month, so an entry left unset cannot be told from a real
  // one for month 0.
  std::uint8_t months_ago = 0;  // 0 to 3
  std::uint32_t strong_buy = 0;
  std::uint32_t buy = 0;
  std::uint32_t hold = 0;
  std::uint32_t sell = 0;
  std::uint32_t strong_sell = 0;
  bool operator==(const CompanyRecommendationTrend&) const = default;
};
using CompanyRatingTrend = CompanyRecommendationTrend;

struct CompanyRatingChange {
  std::string date;  // "%Y-%m-%d"
  std::string firm;
  std::string action;
  std::string rating;
  // Either target can be absent on its own, so a change from one to the other can be worked out
  // only when both are present.
  OptDecimal target_from;
  OptDecimal target_to;
  bool operator==(const CompanyRatingChange&) const = default;
};

struct CompanyAnalysts {
  std::optional<std::string> consensus;
  OptDecimal consensus_score;
  OptDecimal target_mean;
  OptDecimal target_high;
  OptDecimal target_low;
  std::optional<std::uint32_t> target_analyst_count;
  // The same five counts also appear in CompanyRecommendationTrend. They are separate copies with
  // nothing to keep them in step, so code that changes a trend entry has to decide whether these
  // change too.
  std::uint32_t strong_buy = 0;
  std::uint32_t buy = 0;
  std::uint32_t hold = 0;
  std::uint32_t sell = 0;
  std::uint32_t strong_sell = 0;
  std::vector<CompanyRecommendationTrend> rating_trend;
  // Order and limit are promises of the code that fills the list, not of the type. Appending a
  // newer change at the end would break the order, and since == compares vectors position by
  // position, the same changes in another order compare unequal.
  std::vector<CompanyRatingChange> ratings;  // newest first, at most 100
  bool operator==(const CompanyAnalysts&) const = default;
};

// The four sections are held by value, so overview.snapshot.price can be reached without checking
// the section first. A section without data is an object of empty or zero members, not null.
struct CompanyOverview {
  std::string ticker;
  std::string name;
  CompanyQuoteType quote_type = CompanyQuoteType::Other;
  CompanyGeneral general;
  CompanySnapshot snapshot;
  CompanyEps eps;
  CompanyAnalysts analysts;
  std::vector<std::string> warnings;
  // Warnings count as well: two profiles with the same figures but different warnings are unequal.
  bool operator==(const CompanyOverview&) const = default;
};

const kova::json::Record<CompanyOfficer>& json_record(std::type_identity<CompanyOfficer>);

const kova::json::Record<CompanyGeneral>& json_record(std::type_identity<CompanyGeneral>);

const kova::json::Record<CompanySnapshot>& json_record(std::type_identity<CompanySnapshot>);

const kova::json::Record<CompanyEps>& json_record(std::type_identity<CompanyEps>);

const kova::json::Record<CompanyRecommendationTrend>& json_record(std::type_identity<CompanyRecommendationTrend>);

const kova::json::Record<CompanyRatingChange>& json_record(std::type_identity<CompanyRatingChange>);

const kova::json::Record<CompanyAnalysts>& json_record(std::type_identity<CompanyAnalysts>);

// The description of the whole profile, the type that company_profile_to_json hands to
// kova::json::to_json. A member added to CompanyOverview needs an entry in this record to appear
// in that text.
const kova::json::Record<CompanyOverview>& json_record(std::type_identity<CompanyOverview>);

// The answer text of the company profile command.
inline std::string company_profile_to_json(const CompanyOverview& overview) { return kova::json::to_json(overview); }

}  // namespace kova::domain
