// Studies on 1,000,000 synthetic bars beside plain textbook loops over double arrays, with
// the ratio ours / textbook per study, and the whole compute of 30 heavy studies on 5,000 bars.
//
// The yardstick stands in for TA-Lib, which this machine's package set does not carry: each
// reference loop is the running-sum or seeded-recursion form such a C library uses.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <cmath>
#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "computations.hpp"
#include "kova/benchkit/peak_memory.hpp"
#include "kova/domain/chart_indicators_json.hpp"
#include "kova/indicators/engine.hpp"
#include "output.hpp"
#include "reference_studies.hpp"

namespace {

using namespace kova::indicators;
namespace ref = kova::indicators::reference;

constexpr std::size_t kBars = 1'000'000;

struct Data {
  std::vector<BarRow> rows;
  Series open, high, low, close, volume;
};

std::vector<BarRow> synthetic_rows(std::size_t count) {
  std::vector<BarRow> rows;
  rows.reserve(count);
  double price = 100;
  std::uint64_t state = 12345;
  auto next = [&] {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<double>(state >> 11) / 9007199254740992.0;
  };
  auto time = kova::timetext::Instant{} + std::chrono::hours(24 * 365 * 50);
  for (std::size_t i = 0; i < count; ++i) {
    const double open = price;
    price = std::max(1.0, price * (1 + (next() - 0.5) * 0.02 + 0.0005 * std::sin(static_cast<double>(i) / 40)));
    const double high = std::max(open, price) * (1 + next() * 0.005);
    const double low = std::min(open, price) * (1 - next() * 0.005);
    rows.push_back({open, high, low, price, std::floor(1000 + next() * 9000), time});
    time += std::chrono::minutes(1);
  }
  return rows;
}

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

// One compared study: ours, the reference, and how their values relate.
struct Study {
  std::string name;
  std::function<std::vector<Series>()> ours;
  std::function<std::vector<Series>()> reference;
  std::string differs;  // empty when the definitions agree and the rounded values are compared
};

std::vector<Series> scratch(std::size_t count) {
  std::vector<Series> out(count);
  for (auto& s : out) s.resize(kBars);
  return out;
}

std::vector<Study> studies() {
  const Data& d = data();
  const std::size_t n = kBars;
  return {
      {"SMA20", [&] { return std::vector<Series>{sma(d.close, 20)}; },
       [&, n] { auto o = scratch(1); ref::sma(d.close.data(), n, 20, o[0].data()); return o; }, ""},
      {"EMA20", [&] { return std::vector<Series>{ema(d.close, 20)}; },
       [&, n] { auto o = scratch(1); ref::ema(d.close.data(), n, 20, o[0].data()); return o; }, ""},
      {"WMA20", [&] { return std::vector<Series>{wma(d.close, 20)}; },
       [&, n] { auto o = scratch(1); ref::wma(d.close.data(), n, 20, o[0].data()); return o; }, ""},
      {"RSI14", [&] { return std::vector<Series>{relative_strength_index(d.close, 14)}; },
       [&, n] { auto o = scratch(1); ref::rsi(d.close.data(), n, 14, o[0].data()); return o; },
       "seeded with the first change"},
      {"MACD", [&] {
         auto m = *macd_lines(d.close, 12, 26, 9);
         return std::vector<Series>{m[0], m[1], m[2]};
       },
       [&, n] {
         auto o = scratch(5);
         ref::macd(d.close.data(), n, 12, 26, 9, o[0].data(), o[1].data(), o[2].data(), o[3].data(), o[4].data());
         o.resize(3);
         return o;
       }, ""},
      {"BBANDS20", [&] {
         auto b = bollinger_bands(d.close, 20, 2.0);
         return std::vector<Series>{b[0], b[1], b[2]};
       },
       [&, n] {
         auto o = scratch(3);
         ref::bbands(d.close.data(), n, 20, 2.0, o[0].data(), o[1].data(), o[2].data());
         return o;
       }, "sample deviation, window afresh"},
      {"ATR14", [&] { return std::vector<Series>{average_true_range(d.rows, 14, false)}; },
       [&, n] { auto o = scratch(1); ref::atr(d.high.data(), d.low.data(), d.close.data(), n, 14, o[0].data()); return o; },
       "first bar's range in the seed"},
      {"ADX14", [&] { return std::vector<Series>{directional_movement(d.rows, 14)[0]}; },
       [&, n] { auto o = scratch(1); ref::adx(d.high.data(), d.low.data(), d.close.data(), n, 14, o[0].data()); return o; },
       "smoothings seeded with first values"},
      {"STOCH", [&] {
         auto s = stochastic_lines(d.rows, 14, 3, 3);
         return std::vector<Series>{s[0], s[1]};
       },
       [&, n] {
         auto o = scratch(3);
         ref::stoch(d.high.data(), d.low.data(), d.close.data(), n, 14, 3, 3, o[0].data(), o[1].data(), o[2].data());
         o.resize(2);
         return o;
       }, ""},
      {"OBV", [&] { return std::vector<Series>{on_balance_volume(d.rows)}; },
       [&, n] { auto o = scratch(1); ref::obv(d.close.data(), d.volume.data(), n, o[0].data()); return o; },
       "starts from 0, not the first volume"},
      {"SAR", [&] {
         auto s = parabolic_sar(d.rows, 0.02, 0.2);
         return std::vector<Series>{s[0], s[1]};
       },
       [&, n] { auto o = scratch(1); ref::sar(d.high.data(), d.low.data(), n, 0.02, 0.2, o[0].data()); return o; },
       "one-bar clamp, two sides"},
      {"STDDEV20", [&] { return std::vector<Series>{rolling_stdev(d.close, 20, 1)}; },
       [&, n] { auto o = scratch(1); ref::stddev(d.close.data(), n, 20, o[0].data()); return o; },
       "sample deviation, window afresh"},
      {"CCI20", [&] { return std::vector<Series>{commodity_channel_index(d.rows, 20)}; },
       [&, n] {
         auto o = scratch(2);
         ref::cci(d.high.data(), d.low.data(), d.close.data(), n, 20, o[0].data(), o[1].data());
         o.resize(1);
         return o;
       }, ""},
      {"WILLR14", [&] { return std::vector<Series>{williams_percent_r(d.rows, 14)}; },
       [&, n] { auto o = scratch(1); ref::willr(d.high.data(), d.low.data(), d.close.data(), n, 14, o[0].data()); return o; },
       ""},
      {"MFI14", [&] { return std::vector<Series>{money_flow_index(d.rows, 14)}; },
       [&, n] {
         auto o = scratch(3);
         ref::mfi(d.high.data(), d.low.data(), d.close.data(), d.volume.data(), n, 14, o[0].data(), o[1].data(),
                  o[2].data());
         o.resize(1);
         return o;
       }, "unchanged price counts as outflow"},
  };
}

void run_study(benchmark::State& state, const std::function<std::vector<Series>()>& fn) {
  for (auto _ : state) {
    auto out = fn();
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  state.counters["ns_per_bar"] =
      benchmark::Counter(static_cast<double>(state.iterations()) * static_cast<double>(kBars),
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  kova::benchkit::report_peak_memory(state);
}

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
  data();
  const auto list = studies();
  for (const auto& study : list) {
    // The warm-up grows the heap to its working size first, so that neither side is timed
    // on fresh pages.
    benchmark::RegisterBenchmark(("ours/" + study.name).c_str(), run_study, study.ours)
        ->Unit(benchmark::kMillisecond)
        ->MinWarmUpTime(0.1)
        ->Repetitions(5)
        ->ReportAggregatesOnly(true);
    benchmark::RegisterBenchmark(("textbook/" + study.name).c_str(), run_study, study.reference)
        ->Unit(benchmark::kMillisecond)
        ->MinWarmUpTime(0.1)
        ->Repetitions(5)
        ->ReportAggregatesOnly(true);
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

  std::printf("\nTA-Lib is not available here; the yardstick is the textbook loop of each study.\n");
  std::printf("%-10s %12s %12s %8s  %s\n", "study", "ours ns/bar", "text ns/bar", "ratio", "values");
  const auto& times = reporter.times();
  for (const auto& study : list) {
    const auto o = times.find("ours/" + study.name);
    const auto r = times.find("textbook/" + study.name);
    if (o == times.end() || r == times.end()) continue;
    // Median times in the registered unit (milliseconds) per 1,000,000 bars.
    const double ours = o->second * 1e6 / static_cast<double>(kBars);
    const double theirs = r->second * 1e6 / static_cast<double>(kBars);
    std::string values;
    if (study.differs.empty()) {
      values = std::to_string(rounded_mismatches(study.ours(), study.reference())) + " rounded points differ";
    } else {
      values = "definition differs: " + study.differs;
    }
    std::printf("%-10s %12.2f %12.2f %8.2f  %s\n", study.name.c_str(), ours, theirs, ours / theirs, values.c_str());
  }
  return 0;
}
