// A company's profile from one quote-summary answer (assetProfile, summaryDetail,
// defaultKeyStatistics, financialData, price, calendarEvents, earningsTrend,
// recommendationTrend, upgradeDowngradeHistory). The parser never fails: what the answer lacks
// is empty or absent, and two warnings say when a whole block is missing.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "kova/async/cancellation.hpp"
#include "kova/async/fwd.hpp"
#include "kova/domain/company_overview.hpp"
#include "kova/json/value.hpp"
#include "kova/provider/provider_error.hpp"
#include "kova/provider/yfinance/session.hpp"

namespace kova::provider::yfinance::profile {

inline constexpr std::string_view kProfileModules =
    "assetProfile,summaryDetail,defaultKeyStatistics,financialData,price,calendarEvents,earningsTrend,"
    "recommendationTrend,upgradeDowngradeHistory";
inline constexpr std::string_view kNoDescriptionWarning = "No company description is published for this security.";
inline constexpr std::string_view kNoCoverageWarning = "No analyst coverage is published for this security.";

domain::CompanyOverview parse_company_profile(std::string_view ticker, const kova::json::Value& result);

// The "avg" of the earnings estimate of the first "earningsTrend" entry of that period.
std::optional<kova::Decimal> read_trend_estimate(const kova::json::Value& result, std::string_view period);
std::optional<domain::CompanyRecommendationTrend> read_rating_trend_row(const kova::json::Value& entry);
std::optional<domain::CompanyRatingChange> read_rating_change_row(const kova::json::Value& entry);
domain::CompanyQuoteType quote_type_from_text(std::optional<std::string> text);
// Yahoo's sector names in the classification the workstation shows.
std::string map_sector(std::string_view sector);
// "up" -> "Upgrade", ...; another word with its first letter upper-cased.
std::string map_rating_action(std::string_view action);

// The profile of the user's ticker: normalised (empty is InvalidRequest), asked with the nine
// modules through the session (once more after Unauthorized), then parsed.
async::Task<ProviderResult<domain::CompanyOverview>> fetch_profile(const YahooSession& session, std::string ticker,
                                                                   async::CancellationToken token);

}  // namespace kova::provider::yfinance::profile
