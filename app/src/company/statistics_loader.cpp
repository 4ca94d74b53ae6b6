// The statistics loader.
#include "company/statistics_loader.hpp"

#include <utility>

#include <fmt/format.h>

#include "company/close_series.hpp"
#include "company/company_frame.hpp"
#include "providers/edgar_clients.hpp"
#include "kova/async/task.hpp"

namespace kova::app::company_statistics {

async::Task<std::expected<domain::CompanyStatistics, AppError>> load_statistics(
    std::string ticker, domain::StatisticsWindow window, TtlCache<StatisticsInputs>& cache,
    std::shared_ptr<provider::MarketDataProvider> primary, std::shared_ptr<provider::MarketDataProvider> secondary,
    std::shared_ptr<chart_history::ChartHistoryCache> history_cache, async::CancellationToken token) {
  auto key = company::ticker_key(ticker);
  if (!key) co_return std::unexpected(AppError(AppErrorKind::InvalidMarketRequest));

  auto cached = co_await cache.get(*key, StatisticsInputsCache::lifetime);
  const bool hit = cached.has_value();
  StatisticsInputs inputs;
  if (hit) {
    inputs = std::move(*cached);
  } else {
    auto security = co_await load_close_series(primary, secondary, *key, history_cache, token);
    if (!security) co_return std::unexpected(provider_error_to_app_error(security.error()));
    if (security->points.size() < 2) co_return std::unexpected(AppError(AppErrorKind::ProviderOperationFailed));
    inputs.input.name = security->name;
    inputs.input.closes = std::move(security->points);
    inputs.listing_warning = unlisted_symbol_warning(*key, security->symbol, security->name);
    for (const auto benchmark : kBenchmarks) {
      if (benchmark == *key) continue;
      std::string symbol(benchmark);
      auto loaded = co_await load_close_series(primary, secondary, symbol, history_cache, token);
      if (loaded) {
        inputs.input.benchmarks.push_back({std::move(symbol), std::move(loaded->points)});
      } else {
        auto note = fmt::format("{} did not load; no correlation against it.", symbol);
        inputs.input.failed_benchmarks.push_back({std::move(symbol), std::move(note)});
      }
    }
  }

  auto statistics = compute_statistics(*key, window, inputs.input);
  if (inputs.listing_warning) statistics.warnings.push_back(*inputs.listing_warning);
  if (!hit) co_await cache.insert(*key, std::move(inputs), StatisticsInputsCache::capacity);
  co_return statistics;
}

}  // namespace kova::app::company_statistics
