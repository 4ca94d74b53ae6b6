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
  std::optional<std::uint8_t> fiscal_year_end_month;
  std::vector<CompanyOfficer> officers;  // at most 8
  bool operator==(const CompanyGeneral&) const = default;
};

// Figures as the provider gives them, unscaled; the two dates as "%Y-%m-%d".
struct CompanySnapshot {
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

struct CompanyEps {
  OptDecimal estimate_current_quarter;
  OptDecimal estimate_next_quarter;
  OptDecimal estimate_current_year;
  OptDecimal estimate_next_year;
  OptDecimal trailing;
  bool operator==(const CompanyEps&) const = default;
};

struct CompanyRecommendationTrend {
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
  std::uint32_t strong_buy = 0;
  std::uint32_t buy = 0;
  std::uint32_t hold = 0;
  std::uint32_t sell = 0;
  std::uint32_t strong_sell = 0;
  std::vector<CompanyRecommendationTrend> rating_trend;
  std::vector<CompanyRatingChange> ratings;  // newest first, at most 100
  bool operator==(const CompanyAnalysts&) const = default;
};

struct CompanyOverview {
  std::string ticker;
  std::string name;
  CompanyQuoteType quote_type = CompanyQuoteType::Other;
  CompanyGeneral general;
  CompanySnapshot snapshot;
  CompanyEps eps;
  CompanyAnalysts analysts;
  std::vector<std::string> warnings;
  bool operator==(const CompanyOverview&) const = default;
};

inline const kova::json::Record<CompanyOfficer>& json_record(std::type_identity<CompanyOfficer>) {
  using kova::json::field;
  using R = CompanyOfficer;
  static const kova::json::Record<R> record{"CompanyOfficer", {field<&R::name>("name"), field<&R::title>("title")}};
  return record;
}

inline const kova::json::Record<CompanyGeneral>& json_record(std::type_identity<CompanyGeneral>) {
  using kova::json::field;
  using R = CompanyGeneral;
  static const kova::json::Record<R> record{"CompanyGeneral", {
      field<&R::description>("description"),
      field<&R::sector>("sector"),
      field<&R::industry>("industry"),
      field<&R::exchange>("exchange"),
      field<&R::currency>("currency"),
      field<&R::country>("country"),
      field<&R::web_url>("webUrl"),
      field<&R::phone>("phone"),
      field<&R::address>("address"),
      field<&R::full_time_employees>("fullTimeEmployees"),
      field<&R::fiscal_year_end_month>("fiscalYearEndMonth"),
      field<&R::officers>("officers"),
  }};
  return record;
}

inline const kova::json::Record<CompanySnapshot>& json_record(std::type_identity<CompanySnapshot>) {
  using kova::json::field;
  using R = CompanySnapshot;
  static const kova::json::Record<R> record{"CompanySnapshot", {
      field<&R::price>("price"),
      field<&R::market_cap>("marketCap"),
      field<&R::enterprise_value>("enterpriseValue"),
      field<&R::trailing_pe>("trailingPe"),
      field<&R::forward_pe>("forwardPe"),
      field<&R::price_to_book>("priceToBook"),
      field<&R::price_to_sales>("priceToSales"),
      field<&R::ev_to_ebitda>("evToEbitda"),
      field<&R::ev_to_revenue>("evToRevenue"),
      field<&R::revenue>("revenue"),
      field<&R::net_income>("netIncome"),
      field<&R::profit_margin>("profitMargin"),
      field<&R::operating_margin>("operatingMargin"),
      field<&R::return_on_equity>("returnOnEquity"),
      field<&R::return_on_assets>("returnOnAssets"),
      field<&R::dividend_yield>("dividendYield"),
      field<&R::forward_dividend_yield>("forwardDividendYield"),
      field<&R::payout_ratio>("payoutRatio"),
      field<&R::five_year_average_dividend_yield_percent>("fiveYearAverageDividendYieldPercent"),
      field<&R::ex_dividend_date>("exDividendDate"),
      field<&R::dividend_date>("dividendDate"),
      field<&R::beta>("beta"),
      field<&R::shares_outstanding>("sharesOutstanding"),
      field<&R::float_shares>("floatShares"),
      field<&R::shares_short>("sharesShort"),
      field<&R::short_ratio>("shortRatio"),
      field<&R::short_percent_of_float>("shortPercentOfFloat"),
      field<&R::percent_held_by_insiders>("percentHeldByInsiders"),
      field<&R::percent_held_by_institutions>("percentHeldByInstitutions"),
      field<&R::week52_high>("week52High"),
      field<&R::week52_low>("week52Low"),
  }};
  return record;
}

inline const kova::json::Record<CompanyEps>& json_record(std::type_identity<CompanyEps>) {
  using kova::json::field;
  using R = CompanyEps;
  static const kova::json::Record<R> record{"CompanyEps", {
      field<&R::estimate_current_quarter>("estimateCurrentQuarter"),
      field<&R::estimate_next_quarter>("estimateNextQuarter"),
      field<&R::estimate_current_year>("estimateCurrentYear"),
      field<&R::estimate_next_year>("estimateNextYear"),
      field<&R::trailing>("trailing"),
  }};
  return record;
}

inline const kova::json::Record<CompanyRecommendationTrend>& json_record(
    std::type_identity<CompanyRecommendationTrend>) {
  using kova::json::field;
  using R = CompanyRecommendationTrend;
  static const kova::json::Record<R> record{"CompanyRecommendationTrend", {
      field<&R::months_ago>("monthsAgo"),
      field<&R::strong_buy>("strongBuy"),
      field<&R::buy>("buy"),
      field<&R::hold>("hold"),
      field<&R::sell>("sell"),
      field<&R::strong_sell>("strongSell"),
  }};
  return record;
}

inline const kova::json::Record<CompanyRatingChange>& json_record(std::type_identity<CompanyRatingChange>) {
  using kova::json::field;
  using R = CompanyRatingChange;
  static const kova::json::Record<R> record{"CompanyRatingChange", {
      field<&R::date>("date"),
      field<&R::firm>("firm"),
      field<&R::action>("action"),
      field<&R::rating>("rating"),
      field<&R::target_from>("targetFrom"),
      field<&R::target_to>("targetTo"),
  }};
  return record;
}

inline const kova::json::Record<CompanyAnalysts>& json_record(std::type_identity<CompanyAnalysts>) {
  using kova::json::field;
  using R = CompanyAnalysts;
  static const kova::json::Record<R> record{"CompanyAnalysts", {
      field<&R::consensus>("consensus"),
      field<&R::consensus_score>("consensusScore"),
      field<&R::target_mean>("targetMean"),
      field<&R::target_high>("targetHigh"),
      field<&R::target_low>("targetLow"),
      field<&R::target_analyst_count>("targetAnalystCount"),
      field<&R::strong_buy>("strongBuy"),
      field<&R::buy>("buy"),
      field<&R::hold>("hold"),
      field<&R::sell>("sell"),
      field<&R::strong_sell>("strongSell"),
      field<&R::rating_trend>("ratingTrend"),
      field<&R::ratings>("ratings"),
  }};
  return record;
}

inline const kova::json::Record<CompanyOverview>& json_record(std::type_identity<CompanyOverview>) {
  using kova::json::field;
  using R = CompanyOverview;
  static const kova::json::Record<R> record{"CompanyOverview", {
      field<&R::ticker>("ticker"),
      field<&R::name>("name"),
      field<&R::quote_type>("quoteType"),
      field<&R::general>("general"),
      field<&R::snapshot>("snapshot"),
      field<&R::eps>("eps"),
      field<&R::analysts>("analysts"),
      field<&R::warnings>("warnings"),
  }};
  return record;
}

// The answer text of the company profile command.
inline std::string company_profile_to_json(const CompanyOverview& overview) { return kova::json::to_json(overview); }

}  // namespace kova::domain
