// The fundamental series a price chart overlays, from the SEC company facts, kept six hours per
// ticker in the chart fundamentals cache (apart from the financials cache).
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <string>

#include "core/app_error.hpp"
#include "core/ttl_cache.hpp"
#include "kova/async/cancellation.hpp"
#include "kova/domain/chart_fundamentals.hpp"

namespace kova::provider::edgar {
class EdgarClient;
}

namespace kova::app::chart_fundamentals {

struct ChartFundamentalsCache {
  using Value = domain::ChartFundamentals;
  static constexpr std::chrono::seconds lifetime{21600};
  static constexpr std::size_t capacity = 64;
};

// A failure of the company facts maps by its kind (a rate limit stays ProviderRateLimited); a
// company without filings gets all eight series unavailable, cached like any other answer.
async::Task<std::expected<domain::ChartFundamentals, AppError>> load_chart_fundamentals(
    std::string ticker, TtlCache<domain::ChartFundamentals>& cache, const provider::edgar::EdgarClient& client,
    async::CancellationToken token);

}  // namespace kova::app::chart_fundamentals
