// The JSON record tables of the company profile and the company requests.
#include "kova/domain/company_overview.hpp"
#include "kova/domain/company_requests.hpp"

namespace kova::domain {

// Describes the company overview and the requests for company data to the JSON layer. The tables
// go from the small parts, such as officers and rating changes, up to the overview that has the
// general, snapshot, eps and analysts sections. Each json_record overload keeps its table in a
// local static, so it is built once and the returned reference stays valid until the program
// exits. The requests at the end have only a ticker in their tables and share one helper template
// that builds them.
const kova::json::Record<CompanyOfficer>& json_record(std::type_identity<CompanyOfficer>) {
  using kova::json::field;
  using R = CompanyOfficer;
  static const kova::json::Record<R> record{"CompanyOfficer", {field<&R::name>("name"), field<&R::title>("title")}};
  return record;
}

// The address and phone are single fields here, and officers is the one key that is plural.
const kova::json::Record<CompanyGeneral>& json_record(std::type_identity<CompanyGeneral>) {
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

// One flat object: valuation, profitability, dividend and share figures sit side by side with no
// nesting. A new figure needs both a member in CompanySnapshot and a line here; a member without a
// line has no key in this table.
const kova::json::Record<CompanySnapshot>& json_record(std::type_identity<CompanySnapshot>) {
  using kova::json::field;
  using R = CompanySnapshot;
  // Member pointers are checked by the compiler, but the key strings are not. A misspelt or
  // repeated key still compiles, so compare each string with its member when editing this long
  // list.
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

// Four of the keys are estimates, split by quarter or year and by current or next; trailing stands
// apart from them.
const kova::json::Record<CompanyEps>& json_record(std::type_identity<CompanyEps>) {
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

// Uses the same five rating keys, strongBuy to strongSell, as CompanyAnalysts, and adds monthsAgo
// to place the counts in time.
const kova::json::Record<CompanyRecommendationTrend>& json_record(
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

// The old and new price targets are two separate fields, and no difference between them is stored
// or worked out here.
const kova::json::Record<CompanyRatingChange>& json_record(std::type_identity<CompanyRatingChange>) {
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

// Holds the five rating counts directly, beside ratingTrend and ratings. Nothing here ties the
// direct counts to those in ratingTrend, so code that fills both has to keep them consistent.
const kova::json::Record<CompanyAnalysts>& json_record(std::type_identity<CompanyAnalysts>) {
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

// The top-level table. Only ticker, name, quoteType and warnings sit directly beside the four
// sections, so a reader looks for sector under general and for price under snapshot.
const kova::json::Record<CompanyOverview>& json_record(std::type_identity<CompanyOverview>) {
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

namespace {
// Builds a table with the single key "ticker" for any type that has a member of that name; a type
// without one fails to compile. It returns a new table on each call, so the caller has to store it
// in a static before handing out a reference.
template <class R>
kova::json::Record<R> ticker_record(const char* name) {
  return kova::json::Record<R>{name, {kova::json::field<&R::ticker>("ticker")}};
}
}  // namespace

// The name is passed by hand as a string, and the compiler does not check it against the type.
// When copying one of these functions for a new request, change the parameter type, the template
// argument and the string together.
const kova::json::Record<CompanyProfileRequest>& json_record(std::type_identity<CompanyProfileRequest>) {
  static const auto record = ticker_record<CompanyProfileRequest>("CompanyProfileRequest");
  return record;
}
const kova::json::Record<CompanyEarningsRequest>& json_record(std::type_identity<CompanyEarningsRequest>) {
  // The static belongs to this function alone, so the requests do not share a table although all
  // are built by the same helper.
  static const auto record = ticker_record<CompanyEarningsRequest>("CompanyEarningsRequest");
  return record;
}
const kova::json::Record<CompanyOwnershipRequest>& json_record(std::type_identity<CompanyOwnershipRequest>) {
  static const auto record = ticker_record<CompanyOwnershipRequest>("CompanyOwnershipRequest");
  return record;
}
const kova::json::Record<RevenueSegmentsRequest>& json_record(std::type_identity<RevenueSegmentsRequest>) {
  static const auto record = ticker_record<RevenueSegmentsRequest>("RevenueSegmentsRequest");
  return record;
}
const kova::json::Record<CompanyFinancialsRequest>& json_record(std::type_identity<CompanyFinancialsRequest>) {
  // A request that gains a second field no longer fits ticker_record and needs a table written out
  // in full, as CompanyStatisticsRequest has.
  static const auto record = ticker_record<CompanyFinancialsRequest>("CompanyFinancialsRequest");
  return record;
}
const kova::json::Record<CompanyPeersRequest>& json_record(std::type_identity<CompanyPeersRequest>) {
  static const auto record = ticker_record<CompanyPeersRequest>("CompanyPeersRequest");
  return record;
}
const kova::json::Record<CompanyDividendsRequest>& json_record(std::type_identity<CompanyDividendsRequest>) {
  static const auto record = ticker_record<CompanyDividendsRequest>("CompanyDividendsRequest");
  return record;
}

}  // namespace kova::domain
