// A company's earnings from Yahoo's quote summary, kept 20 minutes in the earnings cache and
// served up to a day old while Yahoo rate-limits.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "core/app_error.hpp"
#include "core/ttl_cache.hpp"
#include "kova/async/cancellation.hpp"
#include "kova/domain/company_earnings.hpp"

namespace kova::provider::yfinance {
class YahooSession;
}

namespace kova::app::company_earnings {

struct EarningsCache {
  using Value = domain::CompanyEarnings;
  static constexpr std::chrono::seconds lifetime{1200};  // fresh while younger
  static constexpr std::size_t capacity = 32;
};
// The oldest answer that may stand in for a rate-limited request (whole seconds).
inline constexpr std::chrono::seconds kStandByAge{86399};
inline constexpr std::string_view kRateLimitedReason =
    "The provider is rate-limiting requests; showing the last answer it gave.";

// The ticker as the caller received it; empty after trimming is InvalidMarketRequest.
async::Task<std::expected<domain::CompanyEarnings, AppError>> load_earnings(
    std::string ticker, TtlCache<domain::CompanyEarnings>& cache, const provider::yfinance::YahooSession& session,
    async::CancellationToken token);

}  // namespace kova::app::company_earnings
