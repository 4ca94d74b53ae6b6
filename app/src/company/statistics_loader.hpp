// Return statistics of a ticker over a window: the closes of the security and of the SPY and
// QQQ benchmarks are kept 30 minutes per ticker, so another window is only a computation.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "company/company_statistics.hpp"
#include "core/app_error.hpp"
#include "core/ttl_cache.hpp"
#include "kova/async/cancellation.hpp"
#include "kova/domain/company_statistics.hpp"
#include "kova/provider/market_data_provider.hpp"

namespace kova::app::chart_history {
class ChartHistoryCache;
}

namespace kova::app::company_statistics {

// What a load keeps: the closes, and the note when the key resolved to another listing.
struct StatisticsInputs {
  StatisticsInput input;
  std::optional<std::string> listing_warning;
};

struct StatisticsInputsCache {
  using Value = StatisticsInputs;
  static constexpr std::chrono::seconds lifetime{1800};
  static constexpr std::size_t capacity = 16;
};

inline constexpr std::array<std::string_view, 2> kBenchmarks{"SPY", "QQQ"};

// The security with at least two closes (else ProviderOperationFailed; a provider failure by
// its kind), then each benchmark other than the key itself; a benchmark that fails becomes a
// note. Inputs are stored only after a miss, after the computation.
async::Task<std::expected<domain::CompanyStatistics, AppError>> load_statistics(
    std::string ticker, domain::StatisticsWindow window, TtlCache<StatisticsInputs>& cache,
    std::shared_ptr<provider::MarketDataProvider> primary, std::shared_ptr<provider::MarketDataProvider> secondary,
    std::shared_ptr<chart_history::ChartHistoryCache> history_cache, async::CancellationToken token);

}  // namespace kova::app::company_statistics
