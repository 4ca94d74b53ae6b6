// Reading a 5,000-bar chart request (value road), writing a 5,000-bar chart result, and reading
// a 2 MB outside answer (text road), each beside simdjson's raw parse of the same bytes.
//
// The paired benchmarks time both in the same iteration and print "of_simdjson" (our speed as
// a share of simdjson's: 0.2 is a fifth) and "heap_x_input" (the most heap held at once while
// parsing and reading, as a multiple of the input's size), each beside its goal: "..._goal_min"
// is the least share to reach, "..._goal_max" the most heap to hold.
#include <malloc.h>

#include <benchmark/benchmark.h>
#include <simdjson.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <random>
#include <string>
#include <vector>

#include "kova/benchkit/beside.hpp"
#include "kova/benchkit/peak_memory.hpp"
#include "kova/decimal/decimal.hpp"
#include "kova/domain/chart_indicators_json.hpp"
#include "kova/json/json.hpp"

// Heap accounting for heap_x_input: every allocation of the program passes here.
// Counting is off while timing, so that it costs the timed code nothing.
namespace {
std::atomic<bool> heap_counting{false};
std::atomic<std::size_t> heap_now{0};
std::atomic<std::size_t> heap_peak{0};

void* counted(std::size_t n) {
  void* p = std::malloc(n == 0 ? 1 : n);
  if (p == nullptr) throw std::bad_alloc();
  if (!heap_counting.load(std::memory_order_relaxed)) return p;
  const std::size_t now = heap_now.fetch_add(malloc_usable_size(p), std::memory_order_relaxed) + malloc_usable_size(p);
  std::size_t peak = heap_peak.load(std::memory_order_relaxed);
  while (now > peak && !heap_peak.compare_exchange_weak(peak, now, std::memory_order_relaxed)) {
  }
  return p;
}
void uncounted(void* p) {
  if (p == nullptr) return;
  if (heap_counting.load(std::memory_order_relaxed)) heap_now.fetch_sub(malloc_usable_size(p), std::memory_order_relaxed);
  std::free(p);
}
}  // namespace

void* operator new(std::size_t n) { return counted(n); }
void* operator new[](std::size_t n) { return counted(n); }
void operator delete(void* p) noexcept { uncounted(p); }
void operator delete[](void* p) noexcept { uncounted(p); }
void operator delete(void* p, std::size_t) noexcept { uncounted(p); }
void operator delete[](void* p, std::size_t) noexcept { uncounted(p); }

namespace bench {

namespace json = kova::json;
using kova::Decimal;

// The most heap held at once while `run` runs (blocks freed inside it that were allocated
// before it are not counted, which only lowers the figure when the input is not touched).
template <class F>
std::size_t peak_heap_of(F&& run) {
  heap_now.store(0);
  heap_peak.store(0);
  heap_counting.store(true);
  run();
  heap_counting.store(false);
  return heap_peak.load();
}

// A decimal carried as a JSON string.
struct DecimalCodec {
  static json::Result read(json::Input& in, Decimal& out) {
    std::string text;
    if (auto r = json::read_into(in, text); !r) return r;
    auto d = Decimal::parse(text);
    if (!d) return std::unexpected(in.fail("invalid decimal value"));
    out = *d;
    return {};
  }
  template <class W>
  static void write(W& w, const Decimal& d) {
    w.decimal(d);
  }
};

enum class PriceKind { last, bid, ask, mark, model, execution, previousClose };
inline std::span<const std::string_view> json_enum_names(std::type_identity<PriceKind>) {
  static constexpr std::array<std::string_view, 7> n{"last", "bid", "ask", "mark", "model", "execution", "previousClose"};
  return n;
}

struct Price {
  Decimal amount;
  std::string currency;
  PriceKind kind = PriceKind::last;
};
inline const json::Record<Price>& json_record(std::type_identity<Price>) {
  static const json::Record<Price> r{"Price",
                                     {
                                         json::field<&Price::amount, DecimalCodec>("amount"),
                                         json::field<&Price::currency>("currency"),
                                         json::field<&Price::kind>("kind"),
                                     }};
  return r;
}

struct PriceBar {
  json::Instant observed_at;
  Price open, high, low, close;
  Decimal volume;
};
inline const json::Record<PriceBar>& json_record(std::type_identity<PriceBar>) {
  static const json::Record<PriceBar> r{"PriceBar",
                                        {
                                            json::field<&PriceBar::observed_at>("observedAt"),
                                            json::field<&PriceBar::open>("open"),
                                            json::field<&PriceBar::high>("high"),
                                            json::field<&PriceBar::low>("low"),
                                            json::field<&PriceBar::close>("close"),
                                            json::field<&PriceBar::volume, DecimalCodec>("volume"),
                                        }};
  return r;
}

// The chart result: the same bars with a few result fields around them.
struct ChartResult {
  std::string ticker;
  std::string interval;
  std::vector<PriceBar> bars;
  std::optional<std::string> warning;
  json::Instant fetched_at;
};
inline const json::Record<ChartResult>& json_record(std::type_identity<ChartResult>) {
  static const json::Record<ChartResult> r{"ChartResult",
                                           {
                                               json::field<&ChartResult::ticker>("ticker"),
                                               json::field<&ChartResult::interval>("interval"),
                                               json::field<&ChartResult::bars>("bars"),
                                               json::field<&ChartResult::warning>("warning"),
                                               json::field<&ChartResult::fetched_at>("fetchedAt"),
                                           }};
  return r;
}

// An outside answer shaped like a chart answer: columns of numbers under a few nested objects.
struct Quote {
  std::vector<std::optional<double>> open, high, low, close;
  std::vector<std::optional<std::uint64_t>> volume;
};
inline const json::Record<Quote>& json_record(std::type_identity<Quote>) {
  static const json::Record<Quote> r{"Quote",
                                     {
                                         json::field<&Quote::open>("open"),
                                         json::field<&Quote::high>("high"),
                                         json::field<&Quote::low>("low"),
                                         json::field<&Quote::close>("close"),
                                         json::field<&Quote::volume>("volume"),
                                     }};
  return r;
}
struct Indicators {
  std::vector<Quote> quote;
};
inline const json::Record<Indicators>& json_record(std::type_identity<Indicators>) {
  static const json::Record<Indicators> r{"Indicators", {json::field<&Indicators::quote>("quote")}};
  return r;
}
struct ChartEntry {
  std::vector<std::int64_t> timestamp;
  Indicators indicators;
};
inline const json::Record<ChartEntry>& json_record(std::type_identity<ChartEntry>) {
  static const json::Record<ChartEntry> r{"ChartEntry",
                                          {
                                              json::field<&ChartEntry::timestamp>("timestamp"),
                                              json::field<&ChartEntry::indicators>("indicators"),
                                          }};
  return r;
}
struct Chart {
  std::vector<ChartEntry> result;
};
inline const json::Record<Chart>& json_record(std::type_identity<Chart>) {
  static const json::Record<Chart> r{"Chart", {json::field<&Chart::result>("result")}};
  return r;
}
struct Answer {
  Chart chart;
};
inline const json::Record<Answer>& json_record(std::type_identity<Answer>) {
  static const json::Record<Answer> r{"Answer", {json::field<&Answer::chart>("chart")}};
  return r;
}

std::vector<PriceBar> make_bars(std::size_t n) {
  std::mt19937_64 rng(7);
  std::vector<PriceBar> bars;
  bars.reserve(n);
  std::int64_t cents = 18'000;
  const auto start = std::chrono::sys_days{std::chrono::year{2024} / 1 / 2} + std::chrono::hours{14};
  auto price = [](std::int64_t c) { return Price{*Decimal::from_scaled(c, 2), "USD", PriceKind::last}; };
  for (std::size_t i = 0; i < n; ++i) {
    const std::int64_t o = cents;
    cents += static_cast<std::int64_t>(rng() % 201) - 100;
    const std::int64_t c = cents;
    const std::int64_t hi = std::max(o, c) + static_cast<std::int64_t>(rng() % 50);
    const std::int64_t lo = std::min(o, c) - static_cast<std::int64_t>(rng() % 50);
    bars.push_back(PriceBar{json::Instant{start + std::chrono::minutes{static_cast<int>(i)}}, price(o), price(hi),
                            price(lo), price(c), Decimal::from_u64(rng() % 5'000'000)});
  }
  return bars;
}

const std::string& outside_answer_text() {
  static const std::string text = [] {
    std::mt19937_64 rng(3);
    std::string s = R"({"chart":{"result":[{"meta":{"currency":"USD","symbol":"AAPL","exchangeName":"NMS","validRanges":["1d","5d","1mo"]},"timestamp":[)";
    const std::size_t n = 21'500;
    for (std::size_t i = 0; i < n; ++i) {
      if (i) s += ',';
      s += std::to_string(1'700'000'000 + i * 60);
    }
    s += R"(],"indicators":{"quote":[{)";
    const char* columns[] = {"open", "high", "low", "close"};
    for (const char* col : columns) {
      s += '"';
      s += col;
      s += "\":[";
      for (std::size_t i = 0; i < n; ++i) {
        if (i) s += ',';
        if (rng() % 100 == 0) {
          s += "null";
        } else {
          s += json::format_double(150.0 + static_cast<double>(rng() % 10'000) / 97.0);
        }
      }
      s += "],";
    }
    s += "\"volume\":[";
    for (std::size_t i = 0; i < n; ++i) {
      if (i) s += ',';
      s += std::to_string(rng() % 10'000'000);
    }
    s += "]}]}}],\"error\":null}}";
    return s;
  }();
  return text;
}

void report(benchmark::State& state, std::size_t bytes) {
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
  state.counters["bytes"] = static_cast<double>(bytes);
  kova::benchkit::report_peak_memory(state);
}

void simdjson_parse(benchmark::State& state, const std::string& text) {
  simdjson::dom::parser parser;
  const simdjson::padded_string padded(text);
  for (auto _ : state) {
    auto doc = parser.parse(padded);
    if (doc.error()) state.SkipWithError("simdjson failed");
    benchmark::DoNotOptimize(doc);
  }
  report(state, text.size());
}

// The figures a road is held to; a heap goal of 0 means the road has none.
struct Goals {
  double of_simdjson_min = 0;
  double heap_x_input_max = 0;
};

// Times `run` beside simdjson's parse of the same bytes in each iteration; prints the share of
// simdjson's speed and the heap peak of one untimed run, beside their goals.
template <class F>
void paired_with_simdjson(benchmark::State& state, const std::string& text, Goals goals, F&& run) {
  simdjson::dom::parser parser;
  const simdjson::padded_string padded(text);
  const std::size_t heap = peak_heap_of(run);
  const double ratio = kova::benchkit::time_beside(state, run, [&] {
    auto doc = parser.parse(padded);
    benchmark::DoNotOptimize(doc);
    return !doc.error();
  });
  report(state, text.size());
  state.counters["of_simdjson"] = ratio;
  state.counters["heap_x_input"] = static_cast<double>(heap) / static_cast<double>(text.size());
  state.counters["of_simdjson_goal_min"] = goals.of_simdjson_min;
  if (goals.heap_x_input_max > 0) state.counters["heap_x_input_goal_max"] = goals.heap_x_input_max;
}

// --- 5,000-bar chart request: parse the call's arguments to a value, then read the record ---

// The arguments of a compute_chart_indicators call: {"request": {"bars": [...], "indicators": [...]}}.
const std::string& domain_request_text() {
  static const std::string text = [] {
    std::mt19937_64 rng(7);
    kova::domain::ChartIndicatorsRequest req;
    req.indicators = {"sma20", "rsi14"};
    std::int64_t cents = 18'000;
    const auto start = std::chrono::sys_days{std::chrono::year{2024} / 1 / 2} + std::chrono::hours{14};
    auto price = [](std::int64_t c) {
      return kova::domain::Price{*Decimal::from_scaled(c, 2), "USD", kova::domain::PriceKind::Last};
    };
    for (std::size_t i = 0; i < 5000; ++i) {
      const std::int64_t o = cents;
      cents += static_cast<std::int64_t>(rng() % 201) - 100;
      const std::int64_t c = cents;
      const std::int64_t hi = std::max(o, c) + static_cast<std::int64_t>(rng() % 50);
      const std::int64_t lo = std::min(o, c) - static_cast<std::int64_t>(rng() % 50);
      req.bars.push_back(kova::domain::PriceBar{json::Instant{start + std::chrono::minutes{static_cast<int>(i)}},
                                                price(o), price(hi), price(lo), price(c),
                                                Decimal::from_u64(rng() % 5'000'000)});
    }
    std::string out;
    json::Writer w(out);
    w.begin_object().key("request");
    json::write(w, req);
    w.end_object();
    return out;
  }();
  return text;
}

// The command road: parse, then read the argument "request", timed beside simdjson's parse.
void BM_ChartIndicatorsRequest_ValueRoad(benchmark::State& state) {
  const auto& text = domain_request_text();
  paired_with_simdjson(state, text, Goals{0.33, 1.5}, [&] {
    auto args = json::parse(text);
    auto req = json::read_argument<kova::domain::ChartIndicatorsRequest>(*args, "compute_chart_indicators", "request");
    benchmark::DoNotOptimize(req);
    return req && req->bars.size() == 5000;
  });
  // The two shares of the heap figure: the parsed document, and reading the records from it
  // (the list's first room of at most 1 MiB is still held while the list grows to its length).
  const double size = static_cast<double>(text.size());
  state.counters["heap_x_input_document"] =
      static_cast<double>(peak_heap_of([&] { benchmark::DoNotOptimize(json::parse(text)); })) / size;
  const auto args = json::parse(text);
  state.counters["heap_x_input_records"] = static_cast<double>(peak_heap_of([&] {
                                             benchmark::DoNotOptimize(json::read_argument<kova::domain::ChartIndicatorsRequest>(
                                                 *args, "compute_chart_indicators", "request"));
                                           })) /
                                           size;
}
BENCHMARK(BM_ChartIndicatorsRequest_ValueRoad)->UseManualTime()->Unit(benchmark::kMicrosecond);

// Parse and read without the yardstick beside them (CPU time, as above).
void BM_ChartIndicatorsRequest_ParseAndRead(benchmark::State& state) {
  const auto& text = domain_request_text();
  for (auto _ : state) {
    auto args = json::parse(text);
    auto req = json::read_argument<kova::domain::ChartIndicatorsRequest>(*args, "compute_chart_indicators", "request");
    if (!req || req->bars.size() != 5000) state.SkipWithError("read failed");
    benchmark::DoNotOptimize(req);
  }
  report(state, text.size());
}
BENCHMARK(BM_ChartIndicatorsRequest_ParseAndRead)->Unit(benchmark::kMicrosecond);

void BM_ChartIndicatorsRequest_ParseOnly(benchmark::State& state) {
  const auto& text = domain_request_text();
  for (auto _ : state) {
    auto v = json::parse(text);
    benchmark::DoNotOptimize(v);
  }
  report(state, text.size());
}
BENCHMARK(BM_ChartIndicatorsRequest_ParseOnly)->Unit(benchmark::kMicrosecond);

void BM_ChartIndicatorsRequest_ReadOnly(benchmark::State& state) {
  const auto& text = domain_request_text();
  const auto v = json::parse(text);
  for (auto _ : state) {
    auto req = json::read_argument<kova::domain::ChartIndicatorsRequest>(*v, "compute_chart_indicators", "request");
    if (!req || req->bars.size() != 5000) state.SkipWithError("read failed");
    benchmark::DoNotOptimize(req);
  }
  report(state, text.size());
}
BENCHMARK(BM_ChartIndicatorsRequest_ReadOnly)->Unit(benchmark::kMicrosecond);

void BM_ChartIndicatorsRequest_Simdjson(benchmark::State& state) { simdjson_parse(state, domain_request_text()); }
BENCHMARK(BM_ChartIndicatorsRequest_Simdjson)->Unit(benchmark::kMicrosecond);

// --- 5,000-bar chart result written as compact text ---
void BM_ChartResult_KovaWrite(benchmark::State& state) {
  const ChartResult result{"AAPL", "oneMinute", make_bars(5000), std::nullopt,
                           json::Instant{std::chrono::sys_days{std::chrono::year{2024} / 3 / 1}}};
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string out = json::to_json(result);
    bytes = out.size();
    benchmark::DoNotOptimize(out.data());
  }
  report(state, bytes);
}
BENCHMARK(BM_ChartResult_KovaWrite)->Unit(benchmark::kMicrosecond);

void BM_ChartResult_SimdjsonParseOfOutput(benchmark::State& state) {
  const ChartResult result{"AAPL", "oneMinute", make_bars(5000), std::nullopt,
                           json::Instant{std::chrono::sys_days{std::chrono::year{2024} / 3 / 1}}};
  simdjson_parse(state, json::to_json(result));
}
BENCHMARK(BM_ChartResult_SimdjsonParseOfOutput)->Unit(benchmark::kMicrosecond);

// --- 2 MB outside answer read straight from text (the provider road) ---
void BM_OutsideAnswer_TextRoad(benchmark::State& state) {
  const auto& text = outside_answer_text();
  paired_with_simdjson(state, text, Goals{0.5, 0}, [&] {
    auto a = json::read_text<Answer>(text);
    benchmark::DoNotOptimize(a);
    return a.has_value();
  });
}
BENCHMARK(BM_OutsideAnswer_TextRoad)->UseManualTime()->Unit(benchmark::kMillisecond);

// The text road alone (CPU time is the figure to compare with BM_OutsideAnswer_Simdjson on a
// busy machine, where the paired wall times drift).
void BM_OutsideAnswer_TextRoadOnly(benchmark::State& state) {
  const auto& text = outside_answer_text();
  for (auto _ : state) {
    auto a = json::read_text<Answer>(text);
    if (!a) state.SkipWithError("read failed");
    benchmark::DoNotOptimize(a);
  }
  report(state, text.size());
}
BENCHMARK(BM_OutsideAnswer_TextRoadOnly)->Unit(benchmark::kMillisecond);

void BM_OutsideAnswer_KovaValue(benchmark::State& state) {
  const auto& text = outside_answer_text();
  for (auto _ : state) {
    auto v = json::parse(text);
    if (!v) state.SkipWithError("parse failed");
    benchmark::DoNotOptimize(v);
  }
  report(state, text.size());
}
BENCHMARK(BM_OutsideAnswer_KovaValue)->Unit(benchmark::kMillisecond);

void BM_OutsideAnswer_Simdjson(benchmark::State& state) { simdjson_parse(state, outside_answer_text()); }
BENCHMARK(BM_OutsideAnswer_Simdjson)->Unit(benchmark::kMillisecond);

}  // namespace bench
