// A company's earnings from one quote-summary answer (modules earnings, earningsHistory,
// earningsTrend, calendarEvents, price, defaultKeyStatistics). Never fails: what the answer
// lacks is absent, and the warnings say what is missing.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kova/domain/company_earnings.hpp"
#include "kova/json/value.hpp"

namespace kova::provider::yfinance::earnings {

inline constexpr std::string_view kEarningsModules =
    "earnings,earningsHistory,earningsTrend,calendarEvents,price,defaultKeyStatistics";

domain::CompanyEarnings parse_company_earnings(std::string_view ticker, const kova::json::Value& result);

domain::CompanyEstimateFigures read_estimate_figures(const kova::json::Value* estimate, std::string_view year_ago_key);
std::optional<domain::CompanyEstimate> read_company_estimate(const kova::json::Array& trend,
                                                             domain::CompanyEstimateHorizon horizon,
                                                             std::string_view period_code);
std::optional<domain::EarningsSurprise> read_reported_quarter(const kova::json::Value& quarter,
                                                              const kova::json::Array& history);
std::optional<domain::EarningsYear> read_annual_figures(const kova::json::Value& year);

}  // namespace kova::provider::yfinance::earnings
