// The fill book over 100,000 paper fills of 200 instruments (buys, partial sells, reversals, fees,
// two offsets): round trips completed per second and peak memory. No outside peer computes the
// book, so it stands alone.
#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include <vector>

#include "kova/benchkit/peak_memory.hpp"
#include "orders/paper_account.hpp"

namespace {

using namespace kova;

// Fill i goes to instrument i % 200, so each instrument gets 500 fills, one a minute.
std::vector<storage::paper::PaperFillRow> fills() {
  std::vector<storage::paper::PaperFillRow> out;
  out.reserve(100'000);
  static constexpr const char* kQuantities[] = {"10", "-4", "-6", "-3", "8", "-5", "2.5", "-2.5"};
  for (int i = 0; i < 100'000; ++i) {
    storage::paper::PaperFillRow f;
    f.id = i + 1;
    const int n = i % 200;
    f.instrument.symbol = fmt::format("S{:03d}", n);
    f.instrument.id = "equity:XNAS:" + f.instrument.symbol;
    f.instrument.currency = "USD";
    f.provider_symbol = f.instrument.symbol;
    // Each instrument steps through the eight quantities in turn. Its position runs 10, 6, 0, -3,
    // 5, 0, 2.5, 0, so one cycle has partial sells, a short and a reversal through zero, and ends
    // flat.
    f.quantity = Decimal::parse(kQuantities[(i / 200) % 8]).value();
    f.price = Decimal::parse(fmt::format("{}.{:02d}", 100 + (i * 7) % 50, i % 100)).value();
    // Every third fill, starting with the first, carries a fee of 1.25.
    f.fees = Decimal::parse(i % 3 ? "0" : "1.25").value();
    const int minute = i / 200;
    // Odd fills write UTC as Z and even ones as +00:00, two spellings of the same offset. The last
    // minute is 499, which is 08:19 on the first day.
    f.filled_at = i % 2 ? fmt::format("2025-01-{:02d}T{:02d}:{:02d}:00Z", 1 + minute / 1440 % 28, minute / 60 % 24, minute % 60)
                        : fmt::format("2025-01-{:02d}T{:02d}:{:02d}:00+00:00", 1 + minute / 1440 % 28, minute / 60 % 24,
                                      minute % 60);
    out.push_back(std::move(f));
  }
  return out;
}

void FillBookOf100000Fills(benchmark::State& state) {
  const auto rows = fills();
  std::size_t trips = 0;
  for (auto _ : state) {
    auto book = app::paper_account::aggregate_by_symbol(rows);
    trips = book.round_trips.size();
    benchmark::DoNotOptimize(book);
  }
  // Counts fills, so the reported rate is fills per second; the round trips have their own
  // counter.
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * rows.size()));
  state.counters["round_trips"] = static_cast<double>(trips);
  benchkit::report_peak_memory(state);
}
BENCHMARK(FillBookOf100000Fills)->Unit(benchmark::kMillisecond);

}  // namespace
