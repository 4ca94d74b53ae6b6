// The daily closes of one symbol for the ratio analysis, kept 30 minutes per symbol: the
// security and the benchmark of every request share the cache.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "company/ratio_analysis.hpp"
#include "core/app_error.hpp"
#include "core/ttl_cache.hpp"
#include "kova/async/cancellation.hpp"
#include "kova/provider/market_data_provider.hpp"

namespace kova::app::chart_history {
class ChartHistoryCache;
}

namespace kova::app::ratio_analysis {

// The series under the asked symbol (PriceSeries::symbol), with the note when the search
// resolved it to another listing.
struct RatioSeries {
  PriceSeries series;
  std::optional<std::string> listing_warning;
};

struct RatioSeriesCache {
  using Value = RatioSeries;
  static constexpr std::chrono::seconds lifetime{1800};
  static constexpr std::size_t capacity = 16;
};

// The cached series of `symbol` (trimmed and upper-cased by the caller), else a fresh load
// that is stored whatever its length; a failed load stores nothing.
async::Task<provider::ProviderResult<RatioSeries>> load_ratio_analysis(
    std::string symbol, TtlCache<RatioSeries>& cache, std::shared_ptr<provider::MarketDataProvider> primary,
    std::shared_ptr<provider::MarketDataProvider> secondary,
    std::shared_ptr<chart_history::ChartHistoryCache> history_cache, async::CancellationToken token);

// The security (a failure by its kind; fewer than two closes ProviderOperationFailed), then
// the benchmark unless its key is empty (a failure or a short series is a sentence, never the
// command's failure), computed as of the wall clock's now.
async::Task<std::expected<domain::RatioAnalysis, AppError>> analyse_ratio(
    std::string ticker_key, std::string benchmark_key, domain::RatioPeriod period, std::uint16_t rolling_window,
    TtlCache<RatioSeries>& cache, std::shared_ptr<provider::MarketDataProvider> primary,
    std::shared_ptr<provider::MarketDataProvider> secondary,
    std::shared_ptr<chart_history::ChartHistoryCache> history_cache, async::CancellationToken token);

}  // namespace kova::app::ratio_analysis
