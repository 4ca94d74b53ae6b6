// Company return statistics.
#include "company/company_statistics.hpp"

#include <cmath>
#include <limits>
#include <map>
#include <optional>

#include <fmt/format.h>

#include "company/calendar.hpp"
#include "company/figures.hpp"
#include "kova/domain/values.hpp"

namespace kova::app::company_statistics {

namespace {

using analytics::DatedValue;
using kova::Decimal;
using kova::domain::decimal_from_f64;

// Computes return statistics from closes. compute_statistics trims the closes to the window and
// turns them into simple returns, on which the helpers work; total return and growth rate use the
// first and last close instead. Figures stay optional through their steps, so too few values, a
// zero divisor or a non-finite result leaves one unset instead of spoiling others. The drawdown
// must be computed before the Calmar ratio, which reads it.
constexpr double kAnnualisingFactor = 15.874507866387544;  // sqrt(252)
constexpr double kDaysPerYear = 365.25;
// A window counts as short only when more than a quarter year is missing: for five years, a span
// of 4.8 passes (5.05) and 4.7 warns (4.95).
constexpr double kHistorySlackYears = 0.25;

using analytics::decimal_of;
using analytics::finite;
double mean_of(std::span<const DatedValue> values) {
  double sum = 0;
  for (const auto& v : values) sum += v.value;
  return sum / static_cast<double>(values.size());
}

// Sample deviation around `mean` (divisor n - 1).
double deviation_of(std::span<const DatedValue> values, double mean) {
  double sum = 0;
  for (const auto& v : values) sum += (v.value - mean) * (v.value - mean);
  // Needs two or more values: one would divide 0 by 0, and for none the unsigned size() - 1 would
  // wrap.
  return std::sqrt(sum / static_cast<double>(values.size() - 1));
}

double years_between(const DatedValue& first, const DatedValue& last) {
  return static_cast<double>(analytics::days_between(first.date, last.date)) / kDaysPerYear;
}

// Compounds the returns into a wealth curve and keeps its deepest fall below the running peak.
// Returns of +10% and -20% give wealth 1.1 and 0.88, a drawdown of 0.88 / 1.1 - 1 = -0.2 with the
// peak on the first day.
void drawdown(std::span<const DatedValue> returns, kova::domain::ReturnFigures& out) {
  double wealth = 1;
  double peak = 1;
  // Stays empty while wealth has not passed its starting 1, so a fall from the very start reports
  // a trough but no peak date.
  std::optional<std::chrono::year_month_day> peak_date;
  double deepest = 0;
  std::optional<std::chrono::year_month_day> trough_date;
  std::optional<std::chrono::year_month_day> deepest_peak_date;
  for (const auto& r : returns) {
    wealth *= 1 + r.value;
    if (wealth > peak) {
      peak = wealth;
      peak_date = r.date;
    }
    const double dd = wealth / peak - 1;
    if (dd < deepest) {
      deepest = dd;
      trough_date = r.date;
      // Taken now, because the running peak may move on to a later high.
      deepest_peak_date = peak_date;
    }
  }
  if (deepest < 0 && std::isfinite(deepest)) {
    out.max_drawdown = decimal_from_f64(deepest);
    out.max_drawdown_trough = trough_date;
    out.max_drawdown_peak = deepest_peak_date;
  }
}

void distribution(std::span<const DatedValue> returns, kova::domain::ReturnDistribution& out) {
  const std::size_t n = returns.size();
  std::size_t up = 0;
  std::size_t down = 0;
  std::optional<double> low;
  std::optional<double> high;
  for (const auto& r : returns) {
    if (r.value > 0) ++up;
    if (r.value < 0) ++down;
    // NaN passes neither test above and so counts as flat; as the first `low` or `high` it would
    // make later comparisons false and stick.
    if (std::isnan(r.value)) continue;
    if (!low || r.value < *low) low = r.value;
    if (!high || r.value > *high) high = r.value;
  }
  out.positive_days = analytics::saturate_u32(up);
  out.negative_days = analytics::saturate_u32(down);
  out.flat_days = analytics::saturate_u32(n - up - down);
  out.total_days = analytics::saturate_u32(n);
  out.min_return = decimal_of(low);
  out.max_return = decimal_of(high);
  // The skewness divisor has n - 2, which is zero for two returns.
  if (n < 3) return;
  const double mean = mean_of(returns);
  const double s = deviation_of(returns, mean);
  if (!std::isfinite(s) || s <= 0) return;
  const auto dn = static_cast<double>(n);
  double cubes = 0;
  double fourths = 0;
  for (const auto& r : returns) {
    const double z = (r.value - mean) / s;
    cubes += z * z * z;
    fourths += z * z * z * z;
  }
  // Returns 0, 0 and 3 have mean 1 and deviation 1.732; the cubes sum to 1.155, and times 3 / (2 *
  // 1) the skewness is 1.732.
  out.skewness = decimal_of(finite(dn / ((dn - 1) * (dn - 2)) * cubes));
  // The n - 3 in both divisors is zero for three returns, hence four.
  if (n >= 4) {
    const double kurtosis = dn * (dn + 1) / ((dn - 1) * (dn - 2) * (dn - 3)) * fourths -
                            3 * (dn - 1) * (dn - 1) / ((dn - 2) * (dn - 3));
    out.excess_kurtosis = decimal_of(finite(kurtosis));
  }
}

void rolling(std::span<const DatedValue> returns, kova::domain::CompanyStatistics& out) {
  if (returns.size() < kRollingWindow) return;
  // `end` is exclusive, so N returns give N - kRollingWindow + 1 points, each dated by its last
  // return. A value that is not finite is skipped in its own list only.
  for (std::size_t end = kRollingWindow; end <= returns.size(); ++end) {
    const auto run = returns.subspan(end - kRollingWindow, kRollingWindow);
    const auto date = run.back().date;
    const double mean = mean_of(run);
    if (auto v = decimal_of(finite(deviation_of(run, mean) * kAnnualisingFactor))) {
      out.rolling_volatility.push_back({date, *v});
    }
    if (auto v = decimal_of(finite(mean * kTradingDaysPerYear))) out.rolling_return.push_back({date, *v});
  }
}

void monthly(std::span<const DatedValue> window, std::span<const DatedValue> returns,
             kova::domain::CompanyStatistics& out) {
  std::map<std::pair<int, unsigned>, double> growth;
  for (const auto& r : returns) {
    const auto key = std::pair{static_cast<int>(r.date.year()), static_cast<unsigned>(r.date.month())};
    auto [it, inserted] = growth.try_emplace(key, 1.0);
    // +10% and -10% in one month give 1.1 * 0.9 = 0.99, a monthly return of -1%.
    it->second *= 1 + r.value;
  }
  std::optional<std::pair<int, unsigned>> partial_first;
  std::optional<std::pair<int, unsigned>> partial_last;
  if (!window.empty()) {
    const auto first = window.front().date;
    const auto last = window.back().date;
    // A first close on the 1st to 3rd still counts as a whole month, which leaves room for a
    // weekend or holiday.
    if (static_cast<unsigned>(first.day()) >= 4) {
      partial_first = std::pair{static_cast<int>(first.year()), static_cast<unsigned>(first.month())};
    }
    // In a 31-day month a last close on the 28th is complete (31 < 31 fails) and one on the 27th
    // is partial.
    if (static_cast<unsigned>(last.day()) + 3 < analytics::days_in_month(last)) {
      partial_last = std::pair{static_cast<int>(last.year()), static_cast<unsigned>(last.month())};
    }
  }
  for (const auto& [key, product] : growth) {
    auto value = decimal_of(finite(product - 1));
    if (!value) continue;
    const bool complete = key != partial_first && key != partial_last;
    out.monthly_returns.push_back({key.first, static_cast<std::uint8_t>(key.second), *value, complete});
  }
}

}  // namespace

kova::domain::CompanyStatistics compute_statistics(const std::string& ticker,
                                                   const kova::domain::StatisticsWindow& window,
                                                   const StatisticsInput& input) {
  kova::domain::CompanyStatistics out;
  out.ticker = ticker;
  out.name = input.name;
  out.window = window;
  out.risk_free_rate = decimal_from_f64(kRiskFreeRate).value_or(Decimal());
  out.trading_days_per_year = kTradingDaysPerYear;
  out.rolling_window_days = kRollingWindow;
  for (const auto& failure : input.failed_benchmarks) out.warnings.push_back(failure.message);

  const auto w = analytics::trim_series_to_window(input.closes, window);
  const auto returns = analytics::simple_returns(w);
  const std::size_t n = returns.size();

  // Equal first dates mean trimming cut nothing from the front, so the history itself may be too
  // short; otherwise earlier closes exist.
  if (!w.empty() && !input.closes.empty() && input.closes.front().date == w.front().date) {
    const double span = years_between(w.front(), w.back());
    if (span + kHistorySlackYears < kova::domain::window_years(window)) {
      if (std::holds_alternative<kova::domain::TrailingWindow>(window)) {
        out.warnings.push_back(fmt::format("{} has only {:.1f} years of history; the window is shorter than {}.",
                                           ticker, span, kova::domain::window_label(window)));
      } else {
        out.warnings.push_back(fmt::format("{} has closes from {} only; the window is shorter than asked.", ticker,
                                           kova::timetext::format_date(w.front().date)));
      }
    }
  }
  if (!w.empty()) {
    out.start = w.front().date;
    out.end = w.back().date;
  }

  auto& figures = out.returns;
  std::optional<double> daily_mean;
  std::optional<double> daily_deviation;
  if (n >= 1) daily_mean = finite(mean_of(returns));
  if (n >= 2) daily_deviation = finite(deviation_of(returns, mean_of(returns)));
  const std::optional<double> annual_mean = daily_mean ? finite(*daily_mean * kTradingDaysPerYear) : std::nullopt;
  const std::optional<double> volatility =
      daily_deviation ? finite(*daily_deviation * kAnnualisingFactor) : std::nullopt;
  figures.daily_mean = decimal_of(daily_mean);
  figures.mean_annualized_return = decimal_of(annual_mean);
  figures.daily_deviation = decimal_of(daily_deviation);
  figures.annualized_volatility = decimal_of(volatility);

  std::optional<double> downside;
  {
    // The deviation is taken around the mean of the losses, not around zero, so two equal losses
    // give 0 and no Sortino ratio.
    std::vector<DatedValue> losses;
    for (const auto& r : returns) {
      if (r.value < 0) losses.push_back(r);
    }
    if (losses.size() >= 2) {
      const double mean = mean_of(losses);
      if (std::isfinite(mean)) downside = finite(deviation_of(losses, mean) * kAnnualisingFactor);
    }
  }
  figures.downside_deviation = decimal_of(downside);

  std::optional<double> total_return;
  std::optional<double> cagr;
  if (!w.empty() && w.front().value > 0) {
    total_return = finite(w.back().value / w.front().value - 1);
    const double years = years_between(w.front(), w.back());
    // 1.21 times the start after two years gives 1.21^(1/2) - 1 = 10% a year. A single close spans
    // zero years and has no rate.
    if (total_return && years > 0) cagr = finite(std::pow(1 + *total_return, 1 / years) - 1);
  }
  figures.total_return = decimal_of(total_return);
  figures.cagr = decimal_of(cagr);

  if (annual_mean && daily_deviation && volatility && *volatility > 0) {
    figures.sharpe = decimal_of(finite((*annual_mean - kRiskFreeRate) / *volatility));
  }
  if (annual_mean && downside && *downside > 0) {
    figures.sortino = decimal_of(finite((*annual_mean - kRiskFreeRate) / *downside));
  }
  drawdown(returns, figures);
  if (cagr && figures.max_drawdown) {
    // The drawdown is negative, so its size is the divisor; without a fall there is none and no
    // ratio.
    figures.calmar = decimal_of(finite(*cagr / std::fabs(figures.max_drawdown->to_f64())));
  }

  distribution(returns, out.distribution);
  rolling(returns, out);

  for (const auto& benchmark : input.benchmarks) {
    const auto closes = analytics::trim_series_to_window(benchmark.closes, window);
    const auto benchmark_returns = analytics::simple_returns(closes);
    const auto joined = analytics::join_by_date(returns, benchmark_returns);
    kova::domain::BenchmarkFit fit;
    fit.symbol = benchmark.symbol;
    fit.overlap_days = analytics::saturate_u32(joined.size());
    if (joined.size() >= kMinBenchmarkPairs) {
      std::vector<std::pair<double, double>> pairs;
      pairs.reserve(joined.size());
      for (const auto& p : joined) pairs.emplace_back(p.first, p.second);
      const auto stats = analytics::paired_series_statistics(pairs);
      fit.correlation = decimal_of(stats.correlation);
      fit.beta = decimal_of(stats.beta);
      fit.r_squared = decimal_of(stats.r_squared);
    }
    // Added even with too few pairs, so each benchmark keeps its place and shows its overlap
    // without a fit.
    out.benchmarks.push_back(std::move(fit));
  }

  monthly(w, returns, out);
  return out;
}

}  // namespace kova::app::company_statistics
