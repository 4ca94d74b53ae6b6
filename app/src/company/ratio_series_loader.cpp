// The ratio-analysis series loader.
#include "company/ratio_series_loader.hpp"

#include <utility>
#include <vector>

#include <fmt/format.h>

#include "company/close_series.hpp"
#include "providers/edgar_clients.hpp"
#include "kova/async/clock.hpp"
#include "kova/async/task.hpp"

namespace kova::app::ratio_analysis {

// The symbol and the shared pointers are held by value, so they outlive each suspension; the cache
// is a reference and must stay alive until the task ends.
async::Task<provider::ProviderResult<RatioSeries>> load_ratio_analysis(
    std::string symbol, TtlCache<RatioSeries>& cache, std::shared_ptr<provider::MarketDataProvider> primary,
    std::shared_ptr<provider::MarketDataProvider> secondary,
    std::shared_ptr<chart_history::ChartHistoryCache> history_cache, async::CancellationToken token) {
  if (auto cached = co_await cache.get(symbol, RatioSeriesCache::lifetime)) co_return std::move(*cached);
  auto loaded = co_await company_statistics::load_close_series(std::move(primary), std::move(secondary), symbol,
                                                               std::move(history_cache), std::move(token));
  if (!loaded) co_return std::unexpected(loaded.error());
  RatioSeries out;
  // Must run before the next line, which moves the loaded name away.
  out.listing_warning = company_statistics::unlisted_symbol_warning(symbol, loaded->symbol, loaded->name);
  // The series keeps the symbol that was asked for, not the one the search resolved to, so the
  // sentences built from it match the request.
  out.series = PriceSeries{symbol, std::move(loaded->name), std::move(loaded->currency), std::move(loaded->points)};
  co_await cache.insert(symbol, out, RatioSeriesCache::capacity);
  co_return out;
}

async::Task<std::expected<domain::RatioAnalysis, AppError>> analyse_ratio(
    std::string ticker_key, std::string benchmark_key, domain::RatioPeriod period, std::uint16_t rolling_window,
    TtlCache<RatioSeries>& cache, std::shared_ptr<provider::MarketDataProvider> primary,
    std::shared_ptr<provider::MarketDataProvider> secondary,
    std::shared_ptr<chart_history::ChartHistoryCache> history_cache, async::CancellationToken token) {
  // The providers, history cache and token are passed without moving, because the benchmark load
  // below needs them again.
  auto security = co_await load_ratio_analysis(ticker_key, cache, primary, secondary, history_cache, token);
  if (!security) co_return std::unexpected(provider_error_to_app_error(security.error()));
  // Two closes are the least that give one return.
  if (security->series.closes.size() < 2) co_return std::unexpected(AppError(AppErrorKind::ProviderOperationFailed));

  // The notes wait here until the analysis exists and are then appended after its own warnings.
  std::vector<std::string> listing_notes;
  if (security->listing_warning) listing_notes.push_back(*security->listing_warning);
  Benchmark benchmark;
  if (benchmark_key.empty()) {
    benchmark = BenchmarkFailure{benchmark_key, "No benchmark. Type a symbol to compare against."};
  } else {
    // Loaded after the security rather than alongside it, so when both keys are the same symbol
    // this call can use the entry just stored.
    auto loaded = co_await load_ratio_analysis(benchmark_key, cache, primary, secondary, history_cache, token);
    // The error itself is dropped and a sentence takes its place, so the security's own facts
    // still reach the caller.
    if (!loaded) {
      benchmark = BenchmarkFailure{benchmark_key,
                                   fmt::format("{} did not load, so there is nothing to compare against.", benchmark_key)};
    } else if (loaded->series.closes.size() < 2) {
      benchmark = BenchmarkFailure{benchmark_key, fmt::format("{} published no usable closes.", benchmark_key)};
    } else {
      // A listing note is kept only for a benchmark that is used; a failed or short one is
      // explained by its sentence alone.
      if (loaded->listing_warning) listing_notes.push_back(*loaded->listing_warning);
      benchmark = std::move(loaded->series);
    }
  }
  // Read after both loads, so the time spent fetching does not make the stamp older than the data.
  const auto as_of = async::wall_now();
  auto analysis = compute_ratio_analysis(security->series, benchmark, period, rolling_window, as_of);
  for (auto& note : listing_notes) analysis.warnings.push_back(std::move(note));
  co_return analysis;
}

}  // namespace kova::app::ratio_analysis
