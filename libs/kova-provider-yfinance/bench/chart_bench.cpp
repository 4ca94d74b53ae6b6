// Reading a 5,000-bar chart answer into bars (wire records, then the bar conversion), timed
// beside simdjson's raw parse of the same bytes in each iteration. "of_simdjson" is our speed
// as a share of simdjson's (0.2 is a fifth).
#include <benchmark/benchmark.h>
#include <simdjson.h>

#include <chrono>
#include <random>
#include <string>

#include "kova/benchkit/beside_simdjson.hpp"
#include "kova/benchkit/peak_memory.hpp"
#include "kova/provider/yfinance/chart.hpp"
#include "kova/provider/yfinance/wire.hpp"

namespace {


// A daily chart answer as Yahoo writes it: meta, 5,000 timestamps and five number lists with
// prices of two to four decimals and a few nulls.
const std::string& chart_answer() {
  static const std::string text = [] {
    std::mt19937_64 rng(11);
    std::string ts, open, high, low, close, volume;
    long cents = 18'000;
    auto price = [](long c) { return std::to_string(c / 100) + "." + std::to_string(100 + c % 100).substr(1); };
    for (int i = 0; i < 5000; ++i) {
      const char* sep = i ? "," : "";
      ts += sep + std::to_string(1'500'000'000 + i * 86'400);
      if (i % 997 == 0) {
        open += std::string(sep) + "null";
        high += std::string(sep) + "null";
        low += std::string(sep) + "null";
        close += std::string(sep) + "null";
        volume += std::string(sep) + "null";
        continue;
      }
      const long o = cents;
      cents += static_cast<long>(rng() % 201) - 100;
      open += sep + price(o);
      high += sep + price(std::max(o, cents) + static_cast<long>(rng() % 50));
      low += sep + price(std::min(o, cents) - static_cast<long>(rng() % 50));
      close += sep + price(cents);
      volume += sep + std::to_string(rng() % 90'000'000);
    }
    return R"({"chart":{"result":[{"meta":{"currency":"USD","symbol":"AAPL","regularMarketPrice":)" + price(cents) +
           R"(,"regularMarketTime":1931990400,"gmtoffset":-18000},"timestamp":[)" + ts +
           R"(],"indicators":{"quote":[{"open":[)" + open + "],\"high\":[" + high + "],\"low\":[" + low +
           "],\"close\":[" + close + "],\"volume\":[" + volume + R"(]}],"adjclose":[{"adjclose":[)" + close +
           "]}]}}],\"error\":null}}";
  }();
  return text;
}

bool read_bars(const std::string& text) {
  auto answer = kova::provider::yfinance::wire::read_chart(text);
  if (!answer) return false;
  auto bars = kova::provider::yfinance::chart::bars_from_chart(answer->chart.result, "USD");
  benchmark::DoNotOptimize(bars);
  return bars.has_value() && bars->size() > 4'990;
}

void ChartAnswerToBars(benchmark::State& state) {
  const std::string& text = chart_answer();
  kova::benchkit::read_beside_simdjson(state, text, [&] { return read_bars(text); });
}
BENCHMARK(ChartAnswerToBars)->UseManualTime()->Unit(benchmark::kMicrosecond);

void SimdjsonParseOnly(benchmark::State& state) {
  const std::string& text = chart_answer();
  simdjson::dom::parser parser;
  const simdjson::padded_string padded(text);
  for (auto _ : state) {
    auto doc = parser.parse(padded);
    if (doc.error()) state.SkipWithError("simdjson failed");
    benchmark::DoNotOptimize(doc);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
  kova::benchkit::report_peak_memory(state);
}
BENCHMARK(SimdjsonParseOnly)->Unit(benchmark::kMicrosecond);

}  // namespace
