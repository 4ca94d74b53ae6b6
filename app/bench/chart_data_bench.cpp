// Load-to-answer of a cached 5,000-bar chart (the cache hit with Heikin-Ashi bars computed on the
// way out) and the alignment of a 4-series comparison over 5,000 bars with a rebase and a ratio
// expression; each run reports p50 and p99 per call and the peak memory.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <vector>

#include "charts/chart_alignment.hpp"
#include "chart_sources/chart_history.hpp"
#include "kova/async/runtime.hpp"
#include "kova/async/task.hpp"
#include "kova/benchkit/peak_memory.hpp"

namespace kova::app {
namespace {

using namespace std::chrono;

std::vector<domain::PriceBar> bars(int count, double start) {
  std::vector<domain::PriceBar> out;
  out.reserve(static_cast<std::size_t>(count));
  auto t = timetext::Instant(sys_days(2006y / January / 2)) + hours(14);
  double close = start;
  for (int i = 0; i < count; ++i) {
    close *= 1.0 + ((i * 7919) % 21 - 10) / 1000.0;
    // Only the stored price is rounded to cents; close keeps full precision, so rounding does not
    // build up from bar to bar.
    auto price = [](double v) { return domain::Price{*kova::Decimal::from_f64(std::round(v * 100) / 100), "USD", domain::PriceKind::Last}; };
    out.push_back(domain::PriceBar{t, price(close), price(close * 1.01), price(close * 0.99), price(close), kova::Decimal(1000 + i)});
    t += days(1);
  }
  return out;
}

// Takes the place of the network behind the cached load: every call finishes at once, and a
// history call gets an error instead of bars, so an answer of 5,000 bars has to come from the
// cache.
class IdleProvider final : public provider::MarketDataProvider {
 public:
  provider::ProviderId id() const noexcept override { return provider::ProviderId::LondonStrategicEdge; }
  std::span<const provider::ProviderCapability> capabilities() const noexcept override { return {}; }
  async::Task<provider::ProviderResult<void>> test_connection(async::CancellationToken) override {
    co_return provider::ProviderResult<void>{};
  }
  async::Task<provider::ProviderResult<std::vector<domain::InstrumentSearchHit>>> search(
      domain::InstrumentSearchRequest, async::CancellationToken) override {
    co_return std::vector<domain::InstrumentSearchHit>{};
  }
  async::Task<provider::ProviderResult<domain::Quote>> quote(domain::QuoteRequest, async::CancellationToken) override {
    co_return std::unexpected(provider::ProviderError{});
  }
  async::Task<provider::ProviderResult<domain::PriceHistory>> history(domain::HistoryRequest,
                                                                      async::CancellationToken) override {
    co_return std::unexpected(provider::ProviderError{});
  }
};

// Sorts the caller's samples in place and picks by index: 200 samples give p50 from index 100 and
// p99 from index 198. With no samples it returns before setting any counter, peak memory included.
void report_percentiles(benchmark::State& state, std::vector<double>& micros) {
  if (micros.empty()) return;
  std::sort(micros.begin(), micros.end());
  state.counters["p50_us"] = micros[micros.size() / 2];
  state.counters["p99_us"] = micros[std::min(micros.size() - 1, micros.size() * 99 / 100)];
  benchkit::report_peak_memory(state);
}

void BM_CachedChartLoad(benchmark::State& state) {
  async::Runtime rt{{.worker_threads = 1}};
  auto cache = std::make_shared<chart_history::ChartHistoryCache>();
  domain::ChartHistoryRequest request;
  request.instrument.id = "equity:AAPL";
  request.instrument.symbol = "AAPL";
  request.provider_symbol = "AAPL";
  request.interval = domain::BarInterval::OneDay;
  request.window = domain::DailyChartWindow{domain::ChartDailyRange::Max};
  request.include_heikin_ashi = true;
  domain::ChartHistoryResponse stored;
  stored.bars = bars(5000, 100);
  // Stored under the key of the very request measured below, so the two must stay in step.
  rt.block_on(cache->put(chart_history::cache_key(request), stored));
  auto lse = std::make_shared<IdleProvider>();
  std::vector<double> micros;
  for (auto _ : state) {
    // Wall time around block_on, so handing the task to the runtime and waiting for it count in
    // each sample; the checks below do not.
    const auto t0 = steady_clock::now();
    auto answer = rt.block_on(chart_history::load_history(request, cache, lse, nullptr, async::CancellationToken{}));
    const auto t1 = steady_clock::now();
    if (!answer || !*answer || (*answer)->bars.size() != 5000) state.SkipWithError("no cached answer");
    benchmark::DoNotOptimize(answer);
    micros.push_back(duration<double, std::micro>(t1 - t0).count());
  }
  report_percentiles(state, micros);
}
BENCHMARK(BM_CachedChartLoad)->Unit(benchmark::kMicrosecond);

void BM_FourSeriesComparison(benchmark::State& state) {
  const auto primary = bars(5000, 100);
  std::vector<chart_alignment::ComparisonBars> series;
  for (int i = 0; i < 4; ++i) {
    series.push_back({"s" + std::to_string(i), bars(5000, 50.0 + 10 * i), domain::ChartSeriesField::Last});
  }
  // Primary and s0 move by the same factors from 100 and 50, so the ratio stays near 2: 99.00 /
  // 49.50 on bar 0, 98.21 / 49.10 on bar 1.
  const std::vector<chart_alignment::ExpressionInput> expressions{
      {"ratio", "primary", "s0", domain::ChartExpressionOperator::Divide}};
  std::vector<double> micros;
  for (auto _ : state) {
    const auto t0 = steady_clock::now();
    // Alignment and expression rows make one sample, so the percentiles are for the pair.
    auto aligned = chart_alignment::align_comparisons(primary, domain::ChartSeriesField::Last, series, true);
    auto rows = chart_alignment::evaluate_expressions(primary, domain::ChartSeriesField::Last, series, expressions);
    const auto t1 = steady_clock::now();
    if (!aligned.base_time) state.SkipWithError("no base");
    benchmark::DoNotOptimize(aligned);
    benchmark::DoNotOptimize(rows);
    micros.push_back(duration<double, std::micro>(t1 - t0).count());
  }
  report_percentiles(state, micros);
}
BENCHMARK(BM_FourSeriesComparison)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace kova::app
