// Price alert evaluation: 200 enabled alerts (the most a user may keep) on 64 symbols (the most
// the engine watches), a third each on price, change and percentage change, none reaching its
// threshold. One batch carries one tick, or one tick of every watched symbol; each run reports
// the p50 and p99 time per batch, the time per tick and the peak memory.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "kova/benchkit/peak_memory.hpp"
#include "kova/log/log.hpp"
#include "realtime/price_alerts.hpp"

namespace kova::app {
namespace {

constexpr std::size_t kAlerts = 200;
constexpr std::size_t kSymbols = price_alerts::kMaxWatchedSymbols;

std::string symbol_of(std::size_t i) { return "S" + std::to_string(1000 + i); }

domain::Instrument instrument_of(std::size_t i) {
  domain::Instrument instrument;
  instrument.symbol = symbol_of(i);
  instrument.id = "equity:" + instrument.symbol;
  instrument.display_name = instrument.symbol;
  instrument.currency = "GBP";
  return instrument;
}

std::shared_ptr<price_alerts::PriceAlertService> service_with_alerts() {
  std::vector<price_alerts::PriceAlert> alerts;
  for (std::size_t i = 0; i < kAlerts; ++i) {
    price_alerts::PriceAlert alert;
    alert.id = "alert-" + std::to_string(i);
    alert.instrument = instrument_of(i % kSymbols);
    alert.provider_symbol = alert.instrument.symbol;
    alert.parameter = static_cast<domain::AlertParameter>(i % 3);
    alert.op = domain::AlertOperator::AtOrAbove;
    alert.threshold = Decimal(1'000'000'000);
    alerts.push_back(std::move(alert));
  }
  price_alerts::AlertNotifier notifier(false, [](const std::string&, const std::string&) {
    return std::expected<void, std::string>{};
  });
  auto service = std::make_shared<price_alerts::PriceAlertService>(std::move(notifier), nullptr, std::move(alerts));
  for (std::size_t i = 0; i < kSymbols; ++i) service->set_previous_close(symbol_of(i), Decimal(100));
  return service;
}

domain::PriceBatch batch_of(std::size_t first, std::size_t count, std::int64_t price) {
  domain::PriceBatch batch;
  for (std::size_t k = 0; k < count; ++k) {
    domain::QuoteTick quote;
    quote.instrument = instrument_of((first + k) % kSymbols);
    quote.last = domain::Price{Decimal(price), "GBP", domain::PriceKind::Last};
    batch.quotes.push_back(std::move(quote));
  }
  return batch;
}

void evaluate_batches(benchmark::State& state, std::size_t ticks_per_batch) {
  log::set_level(log::Level::Warn);
  auto service = service_with_alerts();
  std::map<std::string, std::string> key_of_instrument;
  for (std::size_t i = 0; i < kSymbols; ++i) key_of_instrument.emplace(instrument_of(i).id, symbol_of(i));
  // Prices move every batch, so every reading changes as it would on a live stream.
  std::vector<domain::PriceBatch> batches;
  for (std::size_t b = 0; b < 64; ++b) batches.push_back(batch_of(b, ticks_per_batch, 90 + static_cast<std::int64_t>(b % 20)));
  std::vector<double> ns;
  std::size_t round = 0;
  for (auto _ : state) {
    const auto& batch = batches[round++ % batches.size()];
    const auto t0 = std::chrono::steady_clock::now();
    service->apply_batch(batch, key_of_instrument);
    ns.push_back(std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - t0).count());
  }
  std::sort(ns.begin(), ns.end());
  if (!ns.empty()) {
    state.counters["p50_ns_per_batch"] = ns[ns.size() / 2];
    state.counters["p99_ns_per_batch"] = ns[ns.size() * 99 / 100];
  }
  state.counters["ticks_per_s"] =
      benchmark::Counter(static_cast<double>(state.iterations() * ticks_per_batch), benchmark::Counter::kIsRate);
  benchkit::report_peak_memory(state);
}

void BM_AlertEvaluation200Alerts_OneTick(benchmark::State& state) { evaluate_batches(state, 1); }
void BM_AlertEvaluation200Alerts_64Ticks(benchmark::State& state) { evaluate_batches(state, kSymbols); }
BENCHMARK(BM_AlertEvaluation200Alerts_OneTick)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_AlertEvaluation200Alerts_64Ticks)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace kova::app
