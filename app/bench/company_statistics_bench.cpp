// The statistics hit path on 20 years of daily closes (the security and both benchmarks
// served from the statistics cache), beside GSL computing the same figures (moments, the
// 30-day rolling windows, the benchmark correlations and fits) on the same returns; the
// "vs_gsl" run reports both times, their ratio and the peak memory.
#include <gsl/gsl_fit.h>
#include <gsl/gsl_statistics_double.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <random>
#include <vector>

#include "company/statistics_loader.hpp"
#include "kova/async/runtime.hpp"
#include "kova/async/task.hpp"
#include "kova/benchkit/peak_memory.hpp"

namespace kova::app::company_statistics {
namespace {

using analytics::DatedValue;
using namespace std::chrono;

struct Fixture {
  StatisticsInputs inputs;
  domain::StatisticsWindow window = domain::BetweenWindow{"2005-01-01", "2025-01-03"};
  // Daily returns paired by date, for GSL: the security and the two benchmarks.
  std::vector<double> security_returns;
  std::vector<std::vector<double>> benchmark_returns;
};

std::vector<double> returns_of(const std::vector<DatedValue>& closes) {
  std::vector<double> out;
  out.reserve(closes.size());
  for (std::size_t i = 1; i < closes.size(); ++i) out.push_back(closes[i].value / closes[i - 1].value - 1);
  return out;
}

const Fixture& fixture() {
  static const Fixture f = [] {
    Fixture out;
    out.inputs.input.name = "Security";
    std::vector<DatedValue> spy;
    std::vector<DatedValue> qqq;
    std::mt19937_64 random(25);
    std::normal_distribution<double> noise(0.0, 0.01);
    double s = 100;
    double b1 = 400;
    double b2 = 300;
    for (auto day = sys_days(2005y / January / 3); day < sys_days(2025y / January / 3); day += days(1)) {
      const weekday wd(day);
      if (wd == Saturday || wd == Sunday) continue;
      const double market = noise(random);
      b1 *= 1 + market;
      b2 *= 1 + 1.3 * market + 0.5 * noise(random);
      s *= 1 + 1.1 * market + noise(random);
      out.inputs.input.closes.push_back({year_month_day(day), s});
      spy.push_back({year_month_day(day), b1});
      qqq.push_back({year_month_day(day), b2});
    }
    out.security_returns = returns_of(out.inputs.input.closes);
    out.benchmark_returns = {returns_of(spy), returns_of(qqq)};
    out.inputs.input.benchmarks = {{"SPY", std::move(spy)}, {"QQQ", std::move(qqq)}};
    return out;
  }();
  return f;
}

// The cache filled once, as after the first request of the ticker.
struct HitPath {
  async::Runtime runtime{async::RuntimeOptions{.worker_threads = 1, .blocking_threads = 1}};
  TtlCache<StatisticsInputs> cache;

  HitPath() {
    auto stored = fixture().inputs;
    (void)runtime.block_on(cache.insert("SEC", std::move(stored), StatisticsInputsCache::capacity));
  }
  domain::CompanyStatistics run() {
    const auto& f = fixture();
    auto answer = runtime.block_on(load_statistics("SEC", f.window, cache, nullptr, nullptr, nullptr, {}));
    return std::move(answer.value().value());
  }
};

double gsl_figures(const Fixture& f) {
  const auto& r = f.security_returns;
  const std::size_t n = r.size();
  double checksum = gsl_stats_mean(r.data(), 1, n) + gsl_stats_sd(r.data(), 1, n) + gsl_stats_skew(r.data(), 1, n) +
                    gsl_stats_kurtosis(r.data(), 1, n);
  std::vector<double> downside;
  for (const double x : r) {
    if (x < 0) downside.push_back(x);
  }
  checksum += gsl_stats_sd(downside.data(), 1, downside.size());
  constexpr std::size_t kWindow = kRollingWindow;
  for (std::size_t end = kWindow; end <= n; ++end) {
    checksum += gsl_stats_sd(r.data() + end - kWindow, 1, kWindow) + gsl_stats_mean(r.data() + end - kWindow, 1, kWindow);
  }
  for (const auto& b : f.benchmark_returns) {
    double c0 = 0, c1 = 0, cov00 = 0, cov01 = 0, cov11 = 0, sumsq = 0;
    gsl_fit_linear(b.data(), 1, r.data(), 1, n, &c0, &c1, &cov00, &cov01, &cov11, &sumsq);
    const double correlation = gsl_stats_correlation(b.data(), 1, r.data(), 1, n);
    checksum += c1 + correlation * correlation;
  }
  return checksum;
}

void BM_StatisticsHitPath(benchmark::State& state) {
  HitPath path;
  for (auto _ : state) {
    auto s = path.run();
    benchmark::DoNotOptimize(s);
  }
  state.counters["closes"] = static_cast<double>(fixture().inputs.input.closes.size());
  benchkit::report_peak_memory(state);
}

void BM_GslStatistics(benchmark::State& state) {
  const auto& f = fixture();
  for (auto _ : state) benchmark::DoNotOptimize(gsl_figures(f));
  benchkit::report_peak_memory(state);
}

// Both sides timed in the same iteration, so the ratio compares like with like.
void BM_StatisticsHitPathVsGsl(benchmark::State& state) {
  HitPath path;
  const auto& f = fixture();
  double ours = 0;
  double theirs = 0;
  for (auto _ : state) {
    const auto t0 = steady_clock::now();
    auto s = path.run();
    benchmark::DoNotOptimize(s);
    const auto t1 = steady_clock::now();
    benchmark::DoNotOptimize(gsl_figures(f));
    const auto t2 = steady_clock::now();
    ours += duration<double, std::milli>(t1 - t0).count();
    theirs += duration<double, std::milli>(t2 - t1).count();
  }
  const auto n = static_cast<double>(state.iterations());
  state.counters["ours_ms"] = ours / n;
  state.counters["gsl_ms"] = theirs / n;
  state.counters["ratio"] = theirs > 0 ? ours / theirs : 0;
  benchkit::report_peak_memory(state);
}

// The work runs on a runtime worker: wall time, not this thread's CPU time.
BENCHMARK(BM_StatisticsHitPath)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_GslStatistics)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StatisticsHitPathVsGsl)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kova::app::company_statistics
