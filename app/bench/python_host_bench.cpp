// The data bridge's hot paths: a "history" reply of 1,000,000 bars built as rows and written as
// the reply line (MB/s of the line, peak memory beside the line's size), and an unknown kind
// answered by the dispatcher (no allocation before the kind is known).
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>
#include <vector>

#include "core/state.hpp"
#include "kova/async/runtime.hpp"
#include "kova/async/task.hpp"
#include "kova/benchkit/peak_memory.hpp"
#include "kova/domain/price.hpp"
#include "kova/json/writer.hpp"
#include "python/host.hpp"
#include "python/host/row_builders.hpp"

namespace kova::app {
namespace {

std::vector<domain::PriceBar> bars(std::size_t count) {
  std::vector<domain::PriceBar> out;
  out.reserve(count);
  auto at = timetext::Instant(std::chrono::seconds(1700000000));
  for (std::size_t i = 0; i < count; ++i) {
    domain::PriceBar bar;
    bar.observed_at = at + std::chrono::minutes(i);
    const auto cents = static_cast<std::uint64_t>(18750 + i % 1000);
    bar.open = domain::Price{*Decimal::from_parts(cents, 2, false), "USD"};
    bar.high = bar.open;
    bar.low = bar.open;
    bar.close = bar.open;
    bar.volume = Decimal::from_u64(1000 + i);
    out.push_back(bar);
  }
  return out;
}

void BM_HistoryReplyOfAMillionBars(benchmark::State& state) {
  const auto loaded = bars(1000000);
  std::size_t line_bytes = 0;
  for (auto _ : state) {
    json::Object reply{{"symbol", "AAPL"},
                       {"columns", python_host::column_names(python_host::kHistoryColumns)},
                       {"rows", python_host::history_rows(loaded)}};
    const std::string line = json::to_string(json::Value(std::move(reply)));
    line_bytes = line.size();
    benchmark::DoNotOptimize(line.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * line_bytes));
  state.counters["line_mb"] = static_cast<double>(line_bytes) / 1e6;
  state.counters["peak_of_line"] = static_cast<double>(benchkit::peak_rss_kib()) * 1024.0 / static_cast<double>(line_bytes);
  benchkit::report_peak_memory(state);
}
BENCHMARK(BM_HistoryReplyOfAMillionBars)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_UnknownKind(benchmark::State& state) {
  async::Runtime runtime(async::RuntimeOptions{1, 1, nullptr});
  AppState app_state{AppConfig{}};
  for (auto _ : state) {
    auto answer = runtime.block_on(python_host::handle_widget_request(app_state, "nonsense", json::Value()));
    benchmark::DoNotOptimize(answer);
  }
}
BENCHMARK(BM_UnknownKind)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace kova::app
