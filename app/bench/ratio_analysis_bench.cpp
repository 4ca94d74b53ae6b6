// Ratio analysis of two 20-year daily series over five years with a 500-session rolling
// window, beside GSL computing the same rolling correlations on the same paired returns; the
// "vs_gsl" run reports both times, their ratio and the peak memory.
#include <gsl/gsl_statistics_double.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <random>
#include <vector>

#include "company/calendar.hpp"
#include "company/ratio_analysis.hpp"
#include "company/ratio_series_loader.hpp"
#include "kova/async/runtime.hpp"
#include "kova/async/task.hpp"
#include "kova/benchkit/peak_memory.hpp"

namespace kova::app::ratio_analysis {
namespace {

using analytics::DatedValue;
using namespace std::chrono;

// Sets the rolling window for both sides and the lead-in of the fixture, so the two stay
// comparable when it changes.
constexpr std::uint16_t kWindow = 500;

// The price series feed the ratio analysis, while the return vectors feed GSL, which takes plain
// arrays.
struct Fixture {
  PriceSeries security;
  PriceSeries benchmark;
  // The paired returns the rolling correlation runs over, for GSL.
  std::vector<double> security_returns;
  // Same length and order as security_returns: gsl_rolling checks only the other vector's size and
  // pairs the two by index.
  std::vector<double> benchmark_returns;
};

// Built once, on the first call, and then shared read-only by the benchmarks. They call it ahead
// of their timed loops, so building it is not measured. The fixed seed gives the same series on
// each run.
const Fixture& fixture() {
  static const Fixture f = [] {
    Fixture out;
    out.security = {"SEC", "Security", "USD", {}};
    out.benchmark = {"BEN", "Benchmark", "USD", {}};
    std::mt19937_64 random(26);
    std::normal_distribution<double> noise(0.0, 0.01);
    double s = 100;
    double b = 400;
    for (auto day = sys_days(2005y / January / 3); day < sys_days(2025y / January / 3); day += days(1)) {
      // Weekends are skipped but holidays are not, which leaves 5219 sessions, the last on 2
      // January 2025.
      const weekday wd(day);
      if (wd == Saturday || wd == Sunday) continue;
      // The shared move is drawn once and used in both prices. The security takes 1.2 times it
      // plus noise of its own, so the true correlation is about 1.2 / sqrt(1.44 + 1) = 0.77,
      // neither 0 nor 1.
      const double market = noise(random);
      b *= 1 + market;
      s *= 1 + 1.2 * market + noise(random);
      out.security.closes.push_back({year_month_day(day), s});
      out.benchmark.closes.push_back({year_month_day(day), b});
    }
    // The window plus its length in calendar days at 252 sessions a year. Adding 251 rounds the
    // division up: 182500 / 252 becomes 725, so the lead-in is 1225.
    const std::uint32_t lead_in = kWindow + (365U * kWindow + 251U) / 252U;
    const auto sx = analytics::points_since(out.security.closes, 60, lead_in);
    const auto bx = analytics::points_since(out.benchmark.closes, 60, lead_in);
    // Prices are joined before returns are taken, so that each return spans the same two dates in
    // both series.
    const auto joined = analytics::join_by_date(sx, bx);
    std::vector<DatedValue> sj;
    std::vector<DatedValue> bj;
    for (const auto& p : joined) {
      sj.push_back({p.date, p.first});
      bj.push_back({p.date, p.second});
    }
    for (const auto& p : analytics::join_by_date(analytics::simple_returns(sj), analytics::simple_returns(bj))) {
      out.security_returns.push_back(p.first);
      out.benchmark_returns.push_back(p.second);
    }
    return out;
  }();
  return f;
}

// Computes every window afresh from its 500 pairs. The sum is returned so that the calls have a
// result the caller can keep alive. Fewer than 500 returns give no window and 0.
double gsl_rolling(const Fixture& f) {
  double checksum = 0;
  // end is one past the window's last return: the first window covers 0 to 499, and 1300 returns
  // would make 801 windows.
  for (std::size_t end = kWindow; end <= f.security_returns.size(); ++end) {
    checksum += gsl_stats_correlation(f.benchmark_returns.data() + end - kWindow, 1,
                                      f.security_returns.data() + end - kWindow, 1, kWindow);
  }
  return checksum;
}

// A fixed date, the day after the last session, keeps the five-year period on the generated data
// whenever the benchmark runs.
const auto kAsOf = sys_days(2025y / January / 3);

void BM_RatioAnalysis(benchmark::State& state) {
  const auto& f = fixture();
  for (auto _ : state) {
    auto r = compute_ratio_analysis(f.security, f.benchmark, kova::domain::RatioPeriod::FiveYears, kWindow, kAsOf);
    benchmark::DoNotOptimize(r);
  }
  benchkit::report_peak_memory(state);
}

void BM_GslRollingCorrelation(benchmark::State& state) {
  const auto& f = fixture();
  for (auto _ : state) benchmark::DoNotOptimize(gsl_rolling(f));
  benchkit::report_peak_memory(state);
}

// Both sides timed in the same iteration, so the ratio compares like with like.
void BM_RatioAnalysisVsGsl(benchmark::State& state) {
  const auto& f = fixture();
  double ours = 0;
  double theirs = 0;
  for (auto _ : state) {
    const auto t0 = steady_clock::now();
    auto r = compute_ratio_analysis(f.security, f.benchmark, kova::domain::RatioPeriod::FiveYears, kWindow, kAsOf);
    benchmark::DoNotOptimize(r);
    // One reading both ends our time and starts GSL's. The result r lives until the iteration
    // ends, so freeing it counts for neither side.
    const auto t1 = steady_clock::now();
    benchmark::DoNotOptimize(gsl_rolling(f));
    const auto t2 = steady_clock::now();
    ours += duration<double, std::milli>(t1 - t0).count();
    theirs += duration<double, std::milli>(t2 - t1).count();
  }
  const auto n = static_cast<double>(state.iterations());
  state.counters["ours_ms"] = ours / n;
  state.counters["gsl_ms"] = theirs / n;
  // Ours over GSL's, so below 1 means ours is faster: 2 ms against 8 ms gives 0.25.
  state.counters["ratio"] = theirs > 0 ? ours / theirs : 0;
  // The same count as the loop in gsl_rolling. The arithmetic is unsigned, so it needs at least
  // 499 returns.
  state.counters["windows"] = static_cast<double>(f.security_returns.size() + 1 - kWindow);
  benchkit::report_peak_memory(state);
}

// The command's hit path: both series from the ratio series cache, then the computation.
void BM_RatioAnalysisHitPath(benchmark::State& state) {
  const auto& f = fixture();
  async::Runtime runtime{async::RuntimeOptions{.worker_threads = 1, .blocking_threads = 1}};
  TtlCache<RatioSeries> cache;
  // The cache gets copies, as the fixture is shared and const. Both are inserted before the timed
  // loop, under the keys analyse_ratio asks for.
  RatioSeries security{f.security, std::nullopt};
  RatioSeries benchmark_series{f.benchmark, std::nullopt};
  (void)runtime.block_on(cache.insert("SEC", std::move(security), RatioSeriesCache::capacity));
  (void)runtime.block_on(cache.insert("BEN", std::move(benchmark_series), RatioSeriesCache::capacity));
  for (auto _ : state) {
    auto r = runtime.block_on(analyse_ratio("SEC", "BEN", kova::domain::RatioPeriod::FiveYears, kWindow, cache,
                                            nullptr, nullptr, nullptr, {}));
    benchmark::DoNotOptimize(r);
  }
  benchkit::report_peak_memory(state);
}

BENCHMARK(BM_RatioAnalysis)->Unit(benchmark::kMillisecond);
// Without real time the library would go by this thread's processor time, which hardly grows while
// it waits, and would run far too many iterations.
BENCHMARK(BM_RatioAnalysisHitPath)->Unit(benchmark::kMillisecond)->UseRealTime();  // runs on a worker
BENCHMARK(BM_GslRollingCorrelation)->Unit(benchmark::kMillisecond);
// The time shown for this one is both sides together; the counters split it.
BENCHMARK(BM_RatioAnalysisVsGsl)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kova::app::ratio_analysis
