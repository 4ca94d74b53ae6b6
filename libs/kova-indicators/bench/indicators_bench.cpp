// Fourteen studies on 1,000,000 synthetic bars beside TA-Lib's functions on the same arrays
// (the studies over bars take the same columns as TA-Lib does),
// with the ratio ours / TA-Lib per study, and the whole compute of 30 heavy studies on 5,000
// bars. TA-Lib is built from the sources scripts/bench fetches; without them the yardstick is
// the textbook loop of each study (reference_studies.hpp).
//
// KOVA_BENCH_CACHE=cold reads through three times the last-level cache before every timed call
// of a study or a stream row, so that each call finds its input and output in memory, as on a
// machine whose cache cannot hold a million bars.
#include <benchmark/benchmark.h>
#include <emmintrin.h>
#include <malloc.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "computations.hpp"
#include "kova/benchkit/peak_memory.hpp"
#include "kova/domain/chart_indicators_json.hpp"
#include "kova/indicators/engine.hpp"
#include "output.hpp"
#include "reference_studies.hpp"
#include "synthetic_bars.hpp"

#if KOVA_HAVE_TALIB
#include <ta_func.h>
#endif

namespace {

using namespace kova::indicators;
namespace ref = kova::indicators::reference;

constexpr std::size_t kBars = 1'000'000;

// Whether every timed call starts with a cold cache (KOVA_BENCH_CACHE=cold).
bool cold_cache() {
  static const bool cold = [] {
    const char* mode = std::getenv("KOVA_BENCH_CACHE");
    return mode != nullptr && std::string_view(mode) == "cold";
  }();
  return cold;
}

// Reads a buffer three times the size of the last-level cache (32 MB when the system does not
// say), a word a line, which leaves none of the benchmark's own data in the cache. Clean lines
// only, so that the timed call does not pay for writing them back.
void evict_caches() {
  static const std::vector<std::uint64_t> buffer = [] {
    const long reported = sysconf(_SC_LEVEL3_CACHE_SIZE);
    const std::size_t bytes = 3 * (reported > 0 ? static_cast<std::size_t>(reported) : std::size_t{32} << 20);
    return std::vector<std::uint64_t>(bytes / sizeof(std::uint64_t), 1);
  }();
  std::uint64_t sum = 0;
  for (std::size_t i = 0; i < buffer.size(); i += 8) sum += buffer[i];
  benchmark::DoNotOptimize(sum);
}

// Before a timed call: the cache emptied in cold mode, with the clock of `state` stopped.
void prepare_call(benchmark::State& state) {
  if (!cold_cache()) return;
  state.PauseTiming();
  evict_caches();
  state.ResumeTiming();
}

// The bars as rows and as the columns TA-Lib takes; the studies over bars are timed on the
// columns, the same input as TA-Lib's.
struct Data {
  std::vector<BarRow> rows;
  Series open, high, low, close, volume;
  BarColumns hlc() const { return {high.data(), low.data(), close.data(), nullptr, kBars}; }
};

using reference::synthetic_rows;

const Data& data() {
  static const Data d = [] {
    Data out;
    out.rows = synthetic_rows(kBars);
    out.open = opens(out.rows);
    out.high = highs(out.rows);
    out.low = lows(out.rows);
    out.close = closes(out.rows);
    out.volume = volumes(out.rows);
    return out;
  }();
  return d;
}

// A yardstick's outputs: out[k][j] is the value of output k at bar begin + j.
struct Yard {
  std::vector<std::unique_ptr<double[]>> out;
  std::size_t begin = 0;
  std::size_t count = 0;
};

// Output buffers as a C caller allocates them: uninitialised.
Yard buffers(std::size_t count) {
  Yard y;
  for (std::size_t k = 0; k < count; ++k) y.out.push_back(std::make_unique_for_overwrite<double[]>(kBars));
  y.count = kBars;
  return y;
}

std::vector<Series> aligned(const Yard& y) {
  std::vector<Series> out;
  for (const auto& o : y.out) {
    Series s = nan_series(kBars);
    for (std::size_t j = 0; j < y.count; ++j) s[y.begin + j] = o[j];
    out.push_back(std::move(s));
  }
  return out;
}

// One compared study: ours, the yardstick, and how their values relate.
struct Study {
  std::string name;
  std::function<std::vector<Series>()> ours;
  std::function<Yard()> yardstick;
  std::string differs;  // empty when the definitions agree; else what differs (then only the time counts)
  std::string input = "close";  // the columns both sides read, as named by input_columns
  std::size_t outputs = 1;      // the series ours writes
};

// The columns an input name stands for ("high+low+close").
std::vector<const double*> input_columns(const std::string& input) {
  const Data& d = data();
  std::vector<const double*> out;
  std::size_t at = 0;
  while (at <= input.size()) {
    const std::size_t end = std::min(input.find('+', at), input.size());
    const std::string name = input.substr(at, end - at);
    if (name == "open") out.push_back(d.open.data());
    if (name == "high") out.push_back(d.high.data());
    if (name == "low") out.push_back(d.low.data());
    if (name == "close") out.push_back(d.close.data());
    if (name == "volume") out.push_back(d.volume.data());
    at = end + 1;
  }
  return out;
}

// The memory limit of a study: the plainest stream of its bytes, which reads each input column
// once and writes each output series once (into fresh buffers, as a study fills its series),
// with nothing between but an add. Plain stores first read the lines they write; the streamed
// ones go around the caches, which a series that outgrows them wants: the limit is the faster.
struct Shape {
  std::string input;
  std::size_t outputs = 1;
  std::string name() const { return input + "->" + std::to_string(outputs); }
};

// out[k][i] = the sum of the C columns at i, for each of the O outputs k, eight bars a step.
template <bool Streamed, std::size_t C, std::size_t O>
void stream_pass(const double* const* columns, double* const* outputs) {
  std::size_t i = 0;
  if constexpr (Streamed) {
    // The streamed stores need places aligned to 16 bytes, which the allocator gives.
    for (; i + 8 <= kBars; i += 8) {
      __m128d sum[4];
      for (std::size_t q = 0; q < 4; ++q) sum[q] = _mm_loadu_pd(columns[0] + i + 2 * q);
      for (std::size_t c = 1; c < C; ++c) {
        for (std::size_t q = 0; q < 4; ++q) sum[q] = _mm_add_pd(sum[q], _mm_loadu_pd(columns[c] + i + 2 * q));
      }
      for (std::size_t k = 0; k < O; ++k) {
        for (std::size_t q = 0; q < 4; ++q) _mm_stream_pd(outputs[k] + i + 2 * q, sum[q]);
      }
    }
    _mm_sfence();
  }
  for (; i < kBars; ++i) {
    double sum = columns[0][i];
    for (std::size_t c = 1; c < C; ++c) sum += columns[c][i];
    for (std::size_t k = 0; k < O; ++k) outputs[k][i] = sum;
  }
}

template <bool Streamed, std::size_t C>
void stream_pass_of(const double* const* columns, std::size_t outputs, double* const* places) {
  if (outputs == 1) return stream_pass<Streamed, C, 1>(columns, places);
  if (outputs == 2) return stream_pass<Streamed, C, 2>(columns, places);
  if (outputs == 3) return stream_pass<Streamed, C, 3>(columns, places);
  std::abort();
}

template <bool Streamed>
std::vector<std::unique_ptr<double[]>> stream_call(const std::vector<const double*>& columns, std::size_t outputs) {
  std::vector<std::unique_ptr<double[]>> out;
  std::vector<double*> places;
  for (std::size_t k = 0; k < outputs; ++k) {
    out.push_back(std::make_unique_for_overwrite<double[]>(kBars));
    places.push_back(out.back().get());
  }
  switch (columns.size()) {
    case 1: stream_pass_of<Streamed, 1>(columns.data(), outputs, places.data()); break;
    case 2: stream_pass_of<Streamed, 2>(columns.data(), outputs, places.data()); break;
    case 3: stream_pass_of<Streamed, 3>(columns.data(), outputs, places.data()); break;
    case 4: stream_pass_of<Streamed, 4>(columns.data(), outputs, places.data()); break;
    default: std::abort();
  }
  return out;
}

template <bool Streamed>
void BM_Stream(benchmark::State& state, const Shape& shape) {
  const auto columns = input_columns(shape.input);
  for (auto _ : state) {
    prepare_call(state);
    auto out = stream_call<Streamed>(columns, shape.outputs);
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.counters["ns_per_bar"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * static_cast<double>(kBars),
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

#if KOVA_HAVE_TALIB
constexpr const char* kYardstick = "TA-Lib";

// One TA-Lib call over all bars into `outputs` fresh buffers.
template <class Call>
Yard talib(std::size_t outputs, Call call) {
  Yard y = buffers(outputs);
  int begin = 0;
  int count = 0;
  const TA_RetCode rc = call(static_cast<int>(kBars) - 1, &begin, &count, y.out);
  if (rc != TA_SUCCESS) std::abort();
  y.begin = static_cast<std::size_t>(begin);
  y.count = static_cast<std::size_t>(count);
  return y;
}

using Out = std::vector<std::unique_ptr<double[]>>;

std::vector<Study> yardsticks() {
  const Data& d = data();
  const double* c = d.close.data();
  const double* h = d.high.data();
  const double* l = d.low.data();
  const double* v = d.volume.data();
  return {
      {"SMA20", {}, [=] { return talib(1, [=](int e, int* b, int* n, Out& o) { return TA_SMA(0, e, c, 20, b, n, o[0].get()); }); }, ""},
      {"EMA20", {}, [=] { return talib(1, [=](int e, int* b, int* n, Out& o) { return TA_EMA(0, e, c, 20, b, n, o[0].get()); }); }, ""},
      {"RSI14", {}, [=] { return talib(1, [=](int e, int* b, int* n, Out& o) { return TA_RSI(0, e, c, 14, b, n, o[0].get()); }); },
       "seeded with the first change"},
      {"MACD", {}, [=] {
         return talib(3, [=](int e, int* b, int* n, Out& o) {
           return TA_MACD(0, e, c, 12, 26, 9, b, n, o[0].get(), o[1].get(), o[2].get());
         });
       }, "fast average seeded at the first bar, not where the slow one starts"},
      {"BBANDS20", {}, [=] {
         // Ours are lower, middle, upper.
         return talib(3, [=](int e, int* b, int* n, Out& o) {
           return TA_BBANDS(0, e, c, 20, 2.0, 2.0, TA_MAType_SMA, b, n, o[2].get(), o[1].get(), o[0].get());
         });
       }, "sample deviation"},
      {"ATR14", {}, [=] { return talib(1, [=](int e, int* b, int* n, Out& o) { return TA_ATR(0, e, h, l, c, 14, b, n, o[0].get()); }); },
       "first bar's range in the seed"},
      {"ADX14", {}, [=] { return talib(1, [=](int e, int* b, int* n, Out& o) { return TA_ADX(0, e, h, l, c, 14, b, n, o[0].get()); }); },
       "smoothings seeded with first values"},
      {"STOCH", {}, [=] {
         return talib(2, [=](int e, int* b, int* n, Out& o) {
           return TA_STOCH(0, e, h, l, c, 14, 3, TA_MAType_SMA, 3, TA_MAType_SMA, b, n, o[0].get(), o[1].get());
         });
       }, ""},
      {"OBV", {}, [=] { return talib(1, [=](int e, int* b, int* n, Out& o) { return TA_OBV(0, e, c, v, b, n, o[0].get()); }); },
       "starts from 0, not the first volume"},
      {"SAR", {}, [=] { return talib(1, [=](int e, int* b, int* n, Out& o) { return TA_SAR(0, e, h, l, 0.02, 0.2, b, n, o[0].get()); }); },
       "one-bar clamp, two sides"},
      {"STDDEV20", {}, [=] { return talib(1, [=](int e, int* b, int* n, Out& o) { return TA_STDDEV(0, e, c, 20, 1.0, b, n, o[0].get()); }); },
       "sample deviation"},
      {"CCI20", {}, [=] { return talib(1, [=](int e, int* b, int* n, Out& o) { return TA_CCI(0, e, h, l, c, 20, b, n, o[0].get()); }); }, ""},
      {"WILLR14", {}, [=] { return talib(1, [=](int e, int* b, int* n, Out& o) { return TA_WILLR(0, e, h, l, c, 14, b, n, o[0].get()); }); }, ""},
      {"MFI14", {}, [=] { return talib(1, [=](int e, int* b, int* n, Out& o) { return TA_MFI(0, e, h, l, c, v, 14, b, n, o[0].get()); }); },
       "unchanged price counts as outflow"},
  };
}
#else
constexpr const char* kYardstick = "textbook";

// The first `keep` outputs of a textbook loop (full-length, NaN where no value).
Yard textbook(std::size_t count, std::size_t keep, const std::function<void(std::vector<double*>&)>& fill) {
  Yard y = buffers(count);
  std::vector<double*> p;
  for (auto& o : y.out) p.push_back(o.get());
  fill(p);
  y.out.resize(keep);
  return y;
}

// Without the TA-Lib sources: the textbook loop of each study (reference_studies.hpp).
std::vector<Study> yardsticks() {
  const Data& d = data();
  const std::size_t n = kBars;
  const double* c = d.close.data();
  const double* h = d.high.data();
  const double* l = d.low.data();
  const double* v = d.volume.data();
  using P = std::vector<double*>;
  return {
      {"SMA20", {}, [=] { return textbook(1, 1, [=](P& o) { ref::sma(c, n, 20, o[0]); }); }, ""},
      {"EMA20", {}, [=] { return textbook(1, 1, [=](P& o) { ref::ema(c, n, 20, o[0]); }); }, ""},
      {"RSI14", {}, [=] { return textbook(1, 1, [=](P& o) { ref::rsi(c, n, 14, o[0]); }); },
       "seeded with the first change"},
      {"MACD", {}, [=] { return textbook(5, 3, [=](P& o) { ref::macd(c, n, 12, 26, 9, o[0], o[1], o[2], o[3], o[4]); }); }, ""},
      {"BBANDS20", {}, [=] { return textbook(3, 3, [=](P& o) { ref::bbands(c, n, 20, 2.0, o[0], o[1], o[2]); }); },
       "sample deviation"},
      {"ATR14", {}, [=] { return textbook(1, 1, [=](P& o) { ref::atr(h, l, c, n, 14, o[0]); }); },
       "first bar's range in the seed"},
      {"ADX14", {}, [=] { return textbook(1, 1, [=](P& o) { ref::adx(h, l, c, n, 14, o[0]); }); },
       "smoothings seeded with first values"},
      {"STOCH", {}, [=] { return textbook(3, 2, [=](P& o) { ref::stoch(h, l, c, n, 14, 3, 3, o[0], o[1], o[2]); }); }, ""},
      {"OBV", {}, [=] { return textbook(1, 1, [=](P& o) { ref::obv(c, v, n, o[0]); }); },
       "starts from 0, not the first volume"},
      {"SAR", {}, [=] { return textbook(1, 1, [=](P& o) { ref::sar(h, l, n, 0.02, 0.2, o[0]); }); },
       "one-bar clamp, two sides"},
      {"STDDEV20", {}, [=] { return textbook(1, 1, [=](P& o) { ref::stddev(c, n, 20, o[0]); }); },
       "sample deviation"},
      {"CCI20", {}, [=] { return textbook(2, 1, [=](P& o) { ref::cci(h, l, c, n, 20, o[0], o[1]); }); }, ""},
      {"WILLR14", {}, [=] { return textbook(1, 1, [=](P& o) { ref::willr(h, l, c, n, 14, o[0]); }); }, ""},
      {"MFI14", {}, [=] { return textbook(3, 1, [=](P& o) { ref::mfi(h, l, c, v, n, 14, o[0], o[1], o[2]); }); },
       "unchanged price counts as outflow"},
  };
}
#endif

// The outputs of one of ours, moved (a braced list would copy them inside the timed call).
template <class... S>
std::vector<Series> moved(S&&... series) {
  std::vector<Series> out;
  (out.push_back(std::move(series)), ...);
  return out;
}

// Ours, in the order of the yardsticks.
std::vector<Study> studies() {
  const Data& d = data();
  std::vector<Study> list = yardsticks();
  const std::vector<std::function<std::vector<Series>()>> ours = {
      [&] { return moved(sma(d.close, 20)); },
      [&] { return moved(ema(d.close, 20)); },
      [&] { return moved(relative_strength_index(d.close, 14)); },
      [&] {
        auto m = *macd_lines(d.close, 12, 26, 9);
        return moved(std::move(m[0]), std::move(m[1]), std::move(m[2]));
      },
      [&] {
        auto b = bollinger_bands(d.close, 20, 2.0);
        return moved(std::move(b[0]), std::move(b[1]), std::move(b[2]));
      },
      [&] { return moved(average_true_range(d.hlc(), 14, false)); },
      [&] { return moved(std::move(directional_movement(d.hlc(), 14)[0])); },
      [&] {
        auto s = stochastic_lines(d.hlc(), 14, 3, 3);
        return moved(std::move(s[0]), std::move(s[1]));
      },
      [&] { return moved(on_balance_volume(BarColumns{nullptr, nullptr, d.close.data(), d.volume.data(), kBars})); },
      [&] {
        auto s = parabolic_sar(BarColumns{d.high.data(), d.low.data(), nullptr, nullptr, kBars}, 0.02, 0.2);
        return moved(std::move(s[0]), std::move(s[1]));
      },
      [&] { return moved(rolling_stdev(d.close, 20, 1)); },
      [&] { return moved(commodity_channel_index(d.hlc(), 20)); },
      [&] { return moved(williams_percent_r(d.hlc(), 14)); },
      [&] { return moved(money_flow_index(BarColumns{d.high.data(), d.low.data(), d.close.data(), d.volume.data(), kBars}, 14)); },
  };
  // The columns each study reads (ours and the yardstick alike).
  const std::vector<std::string> inputs = {
      "close", "close", "close", "close", "close", "high+low+close", "high+low+close", "high+low+close",
      "close+volume", "high+low", "close", "high+low+close", "high+low+close", "high+low+close+volume"};
  const std::vector<std::size_t> outputs = {1, 1, 1, 3, 3, 1, 1, 2, 1, 2, 1, 1, 1, 1};
  for (std::size_t i = 0; i < list.size(); ++i) {
    list[i].ours = ours[i];
    list[i].input = inputs[i];
    list[i].outputs = outputs[i];
  }
  return list;
}

template <class Fn>
void run_study(benchmark::State& state, const Fn& fn) {
  for (auto _ : state) {
    prepare_call(state);
    auto out = fn();
    benchmark::DoNotOptimize(&out);
    benchmark::ClobberMemory();
  }
  state.counters["ns_per_bar"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * static_cast<double>(kBars),
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  kova::benchkit::report_peak_memory(state);
}

// The ratio ours / yardstick from calls taken in pairs, one of each side after the other (the
// side that goes first alternating), as the median of the pairs' ratios. This machine's speed
// drifts from second to second; two blocks of repetitions timed apart can differ by more than
// the two studies do, while the two calls of a pair see the same machine.
template <class Ours, class Theirs>
double paired_ratio_of(const Ours& ours_call, const Theirs& their_call, int pairs) {
  const auto timed = [](const auto& fn) {
    if (cold_cache()) evict_caches();
    const auto start = std::chrono::steady_clock::now();
    auto out = fn();
    const auto end = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(&out);
    return std::chrono::duration<double>(end - start).count();
  };
  std::vector<double> ratios;
  for (int pair = 0; pair < pairs; ++pair) {
    double ours = 0;
    double theirs = 0;
    if (pair % 2 == 0) {
      ours = timed(ours_call);
      theirs = timed(their_call);
    } else {
      theirs = timed(their_call);
      ours = timed(ours_call);
    }
    ratios.push_back(ours / theirs);
  }
  std::sort(ratios.begin(), ratios.end());
  return ratios[ratios.size() / 2];
}

double paired_ratio(const Study& study, int pairs) { return paired_ratio_of(study.ours, study.yardstick, pairs); }

// Points whose six-place values differ between ours and the reference.
std::size_t rounded_mismatches(const std::vector<Series>& a, const std::vector<Series>& b) {
  std::size_t mismatches = 0;
  for (std::size_t s = 0; s < a.size() && s < b.size(); ++s) {
    for (std::size_t i = 0; i < kBars; ++i) {
      const bool fa = std::isfinite(a[s][i]);
      const bool fb = std::isfinite(b[s][i]);
      if (fa != fb || (fa && round6(a[s][i]) != round6(b[s][i]))) ++mismatches;
    }
  }
  return mismatches;
}

// The 30 heaviest studies of the command, on 5,000 bars as the chart sends them.
const std::vector<std::string> kHeavy = {
    "sma200",     "ema200",       "connors_rsi", "rank_corr", "ichimoku",   "kst",        "klinger",
    "gmma",       "tema",         "kama",        "hma",       "alma",       "lsma",       "std_error_bands",
    "bb",         "keltner",      "supertrend",  "psar",      "adx",        "stoch_rsi",  "ultimate",
    "cci",        "mass_index",   "coppock",     "vol_zt_cc", "rel_vol_idx", "aroon",     "52wk",
    "vol_profile", "tsi"};

std::vector<kova::domain::PriceBar> chart_bars(std::size_t count) {
  std::vector<kova::domain::PriceBar> bars;
  for (const auto& row : synthetic_rows(count)) {
    auto price = [](double x) {
      return kova::domain::Price{*kova::Decimal::from_f64(std::round(x * 100) / 100), "USD",
                                 kova::domain::PriceKind::Last};
    };
    bars.push_back({row.time, price(row.open), price(row.high), price(row.low), price(row.close),
                    *kova::Decimal::from_f64(row.volume)});
  }
  return bars;
}

void BM_ComputeThirtyStudies(benchmark::State& state) {
  const auto bars = chart_bars(5000);
  for (auto _ : state) {
    auto out = compute(bars, kHeavy);
    benchmark::DoNotOptimize(out.results.data());
  }
  kova::benchkit::report_peak_memory(state);
}

void BM_ComputeThirtyStudiesWithJson(benchmark::State& state) {
  const auto bars = chart_bars(5000);
  std::size_t bytes = 0;
  for (auto _ : state) {
    kova::domain::ChartIndicatorsResponse response;
    auto out = compute(bars, kHeavy);
    response.results = std::move(out.results);
    response.skipped = std::move(out.skipped);
    const auto text = kova::domain::chart_indicators_to_json(response);
    bytes = text.size();
    benchmark::DoNotOptimize(text.data());
  }
  state.counters["json_bytes"] = static_cast<double>(bytes);
  kova::benchkit::report_peak_memory(state);
}

// One study of the registry on 5,000 rows, points included.
void BM_Study(benchmark::State& state, std::string_view id) {
  static const auto rows = synthetic_rows(5000);
  const StudyDefinition* study = nullptr;
  for (const auto& row : study_registry()) {
    if (row.id == id) study = &row;
  }
  for (auto _ : state) {
    auto out = study->compute(rows);
    benchmark::DoNotOptimize(out);
  }
}

// Keeps each run's time per iteration for the ratio table.
class RatioReporter : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& run : runs) {
      // The median of the repetitions: this machine is shared and single runs stall at times.
      if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median") {
        times_[run.run_name.function_name] = run.GetAdjustedRealTime();
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  const std::map<std::string, double>& times() const { return times_; }

 private:
  std::map<std::string, double> times_;
};

}  // namespace

int main(int argc, char** argv) {
  // Freed arrays stay in the heap for the next iteration: page faults on this machine cost
  // microseconds each and would otherwise be most of what is timed, for both sides alike.
  mallopt(M_MMAP_THRESHOLD, 32 << 20);  // the largest glibc accepts
  mallopt(M_TRIM_THRESHOLD, 1 << 30);
#if KOVA_HAVE_TALIB
  if (TA_Initialize() != TA_SUCCESS) return 1;
#endif
  data();
  const auto list = studies();
  // The rows of the ratio table: a few repetitions, their median kept. A cold call also waits
  // for the cache to be emptied, which the clock leaves out but the run does not, so those rows
  // take a fixed number of calls.
  const auto table_row = [](benchmark::internal::Benchmark* b) {
    b->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(true);
    if (cold_cache()) {
      b->Iterations(20);  // (Google Benchmark takes no warm-up beside a fixed count)
    } else {
      b->MinWarmUpTime(0.1);
    }
  };
  std::vector<std::string> streamed;
  for (const auto& study : list) {
    const Shape shape{study.input, study.outputs};
    if (std::find(streamed.begin(), streamed.end(), shape.name()) != streamed.end()) continue;
    streamed.push_back(shape.name());
    table_row(benchmark::RegisterBenchmark(("stream/" + shape.name() + "/plain").c_str(), BM_Stream<false>, shape));
    table_row(benchmark::RegisterBenchmark(("stream/" + shape.name() + "/streamed").c_str(), BM_Stream<true>, shape));
  }
  for (const auto& study : list) {
    // The warm-up grows the heap to its working size first, so that neither side is timed
    // on fresh pages (in cold mode, which has no warm-up, only the first of the first
    // repetition's calls is, and the median leaves it out).
    table_row(benchmark::RegisterBenchmark(("ours/" + study.name).c_str(), run_study<decltype(study.ours)>, study.ours));
    table_row(benchmark::RegisterBenchmark((std::string(kYardstick) + "/" + study.name).c_str(),
                                           run_study<decltype(study.yardstick)>, study.yardstick));
  }
  benchmark::RegisterBenchmark("compute_30_studies_5000_bars", BM_ComputeThirtyStudies)
      ->Unit(benchmark::kMicrosecond)
      ->MinWarmUpTime(0.1)
      ->Repetitions(5)
      ->ReportAggregatesOnly(true);
  benchmark::RegisterBenchmark("compute_30_studies_5000_bars_with_json", BM_ComputeThirtyStudiesWithJson)
      ->Unit(benchmark::kMicrosecond)
      ->MinWarmUpTime(0.1)
      ->Repetitions(5)
      ->ReportAggregatesOnly(true);
  for (const auto& row : study_registry()) {
    benchmark::RegisterBenchmark(("study_5000_bars/" + std::string(row.id)).c_str(), BM_Study, row.id)
        ->Unit(benchmark::kMicrosecond);
  }
  benchmark::Initialize(&argc, argv);
  RatioReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();

#if KOVA_HAVE_TALIB
  std::printf("\nThe yardstick is TA-Lib, built from its C sources beside this program.\n");
#else
  std::printf("\nTA-Lib was not built in (scripts/bench fetches it); the yardstick is the textbook loop of each study.\n");
#endif
  // Every study's goal: at most 0.8 of the yardstick's time, judged on the paired ratio. Beside
  // it, the study's time over the plainest stream of its bytes (its memory limit), paired in the
  // same way with the faster of the stream's two kinds of store; the one-input studies of a short
  // window are held within 1.3 times that limit with a cold cache.
  constexpr double kGoal = 0.80;
  constexpr double kLimitGoal = 1.30;
  const std::vector<std::string> kLimitGoalStudies = {"SMA20", "EMA20", "STDDEV20"};
  constexpr int kPairs = 41;
  std::printf("Cache: %s. Paired: the median ratio of %d calls of each side timed one after the other.\n",
              cold_cache() ? "emptied before every timed call (KOVA_BENCH_CACHE=cold)" : "as the calls leave it", kPairs);
  std::printf("Over the memory limit: ours over the plainest stream of the same bytes (each input column read once,\n"
              "each output series written once, with the faster of plain and streamed stores), paired.\n");
  std::printf("%-10s %12s %12s %10s %8s %8s %4s %13s %22s %8s %-12s %-22s  %s\n", "study", "ours ns/bar", "yard ns/bar",
              "ours/yard", "paired", "goal", "met", "limit ns/bar", "over the memory limit", "stores", "limit goal",
              "input", "values");
  const auto& times = reporter.times();
  const auto median_of = [&](const std::string& name) {
    const auto t = times.find(name);
    // Median times in the registered unit (milliseconds) per 1,000,000 bars.
    return t == times.end() ? 0.0 : t->second * 1e6 / static_cast<double>(kBars);
  };
  for (const auto& study : list) {
    if (!times.contains("ours/" + study.name) || !times.contains(std::string(kYardstick) + "/" + study.name)) continue;
    const double ours = median_of("ours/" + study.name);
    const double theirs = median_of(std::string(kYardstick) + "/" + study.name);
    const Shape shape{study.input, study.outputs};
    const double plain = median_of("stream/" + shape.name() + "/plain");
    const double streamed_stores = median_of("stream/" + shape.name() + "/streamed");
    const bool streamed = streamed_stores > 0 && (plain == 0 || streamed_stores < plain);
    const double limit = streamed ? streamed_stores : plain;
    const double paired = paired_ratio(study, kPairs);
    const auto columns = input_columns(study.input);
    const auto stream_once = [&] {
      return streamed ? stream_call<true>(columns, study.outputs) : stream_call<false>(columns, study.outputs);
    };
    const double over_limit = limit > 0 ? paired_ratio_of(study.ours, stream_once, kPairs) : 0.0;
    std::string limit_goal;
    if (std::find(kLimitGoalStudies.begin(), kLimitGoalStudies.end(), study.name) != kLimitGoalStudies.end()) {
      limit_goal = !cold_cache() ? "(cold only)" : over_limit <= kLimitGoal ? "<= 1.30 yes" : "<= 1.30 no";
    }
    std::string values =
        std::to_string(rounded_mismatches(study.ours(), aligned(study.yardstick()))) + " rounded points differ";
    if (!study.differs.empty()) values += "; definition differs: " + study.differs;
    std::printf("%-10s %12.2f %12.2f %10.2f %8.2f %8s %4s %13.2f %22.2f %8s %-12s %-22s  %s\n", study.name.c_str(), ours,
                theirs, ours / theirs, paired, "<= 0.80", paired <= kGoal ? "yes" : "no", limit, over_limit,
                streamed ? "streamed" : "plain", limit_goal.c_str(), shape.name().c_str(), values.c_str());
  }
  // The deviations' running form against the afresh sums it replaced, in the same program.
  const Data& d = data();
  std::printf("STDDEV20 from exact running sums / summed afresh (paired): %.2f\n",
              paired_ratio_of([&] { return rolling_stdev(d.close, 20, 1); },
                              [&] { return rolling_stdev_afresh(d.close, 20, 1); }, kPairs));
  return 0;
}
