// Dated series functions and paired statistics.
#include "company/dated_series.hpp"

#include <cmath>
#include <map>

#include "company/calendar.hpp"
#include "company/figures.hpp"

namespace kova::app::analytics {

// Turns dated series into returns, trims them to a window, pairs two of them by date and fits a
// line through the pairs. The functions keep no state and leave their input untouched. Series are
// expected in ascending date order, because returns use neighbouring points and a trailing trim
// counts back from the last one. Figures that cannot be computed are left absent instead of being
// reported as zero or NaN.
std::vector<DatedValue> simple_returns(std::span<const DatedValue> series) {
  std::vector<DatedValue> out;
  for (std::size_t i = 1; i < series.size(); ++i) {
    const auto& previous = series[i - 1];
    const auto& current = series[i];
    if (previous.value > 0 && current.value > 0) out.push_back({current.date, current.value / previous.value - 1});
  }
  return out;
}

std::vector<DatedValue> points_since(std::span<const DatedValue> series, std::uint32_t months, std::uint32_t days) {
  if (series.empty()) return {};
  // The unsigned count is widened to a signed type before it is negated; negating 3 as 32-bit
  // unsigned would give 4294967293. Months are taken off first, then days, and the order can
  // change the resulting date.
  auto start = add_months(series.back().date, -static_cast<std::int64_t>(months));
  if (start) start = add_days(*start, -static_cast<std::int64_t>(days));
  if (!start) return {series.begin(), series.end()};
  std::vector<DatedValue> out;
  for (const auto& point : series) {
    if (point.date >= *start) out.push_back(point);
  }
  return out;
}

std::vector<DatedValue> points_between(std::span<const DatedValue> series, std::chrono::year_month_day start,
                                       std::chrono::year_month_day end) {
  std::vector<DatedValue> out;
  for (const auto& point : series) {
    if (start <= point.date && point.date <= end) out.push_back(point);
  }
  return out;
}

std::vector<DatedValue> trim_series_to_window(std::span<const DatedValue> series,
                                              const kova::domain::StatisticsWindow& window) {
  // A trailing window is anchored at the last point of the series, not at today, so an old series
  // still yields points.
  if (const auto* trailing = std::get_if<kova::domain::TrailingWindow>(&window)) {
    return points_since(series, trailing->months, 0);
  }
  const auto range = kova::domain::window_date_range(window);
  if (!range) return {};
  return points_between(series, range->first, range->second);
}

std::vector<JoinedPoint> join_by_date(std::span<const DatedValue> first, std::span<const DatedValue> second) {
  std::map<std::chrono::year_month_day, double> index;
  for (const auto& point : second) index.insert_or_assign(point.date, point.value);
  std::vector<JoinedPoint> out;
  for (const auto& point : first) {
    // Dates missing from either side are dropped, never filled in. A date repeated in the first
    // series gives one joined point per repeat.
    if (auto it = index.find(point.date); it != index.end()) out.push_back({point.date, point.value, it->second});
  }
  return out;
}

PairedStatistics paired_series_statistics(std::span<const std::pair<double, double>> pairs) {
  PairedStatistics out;
  const std::size_t count = pairs.size();
  // One pair would make the n - 1 divisor below zero.
  if (count < 2) return out;
  const auto n = static_cast<double>(count);

  double sum_y = 0;
  double sum_x = 0;
  for (const auto& [y, x] : pairs) {
    sum_y += y;
    sum_x += x;
  }
  const double mean_y = sum_y / n;
  const double mean_x = sum_x / n;
  const bool means_finite = std::isfinite(mean_y) && std::isfinite(mean_x);

  std::optional<double> cov;
  if (means_finite) {
    double s = 0;
    for (const auto& [y, x] : pairs) s += (y - mean_y) * (x - mean_x);
    // Sample covariance. For the (y, x) pairs (1, 1), (2, 2), (4, 3) the means are 7/3 and 2, the
    // sum is 3 and the covariance 1.5; the deviation of x is 1, so beta is 1.5 and alpha 7/3 - 3 =
    // -2/3.
    cov = s / (n - 1);
  }
  auto deviation = [&](bool of_y, double mean) -> std::optional<double> {
    if (!std::isfinite(mean)) return std::nullopt;
    double s = 0;
    for (const auto& [y, x] : pairs) {
      const double v = of_y ? y : x;
      s += (v - mean) * (v - mean);
    }
    const double d = std::sqrt(s / (n - 1));
    // A constant series has deviation 0 and counts as absent, which keeps zero out of the divisors
    // below. With a flat y and a varying x, beta is still given but correlation is not.
    if (std::isfinite(d) && d > 0) return d;
    return std::nullopt;
  };
  const auto s_y = deviation(true, mean_y);
  const auto s_x = deviation(false, mean_x);

  if (cov && s_x) {
    out.beta = finite(*cov / (*s_x * *s_x));
    if (out.beta && means_finite) out.alpha = finite(mean_y - mean_x * *out.beta);
  }
  if (cov && s_x && s_y) {
    out.correlation = finite(*cov / (*s_y * *s_x));
    if (out.correlation) out.r_squared = finite(*out.correlation * *out.correlation);
  }
  // The residual figures need the fitted line itself.
  if (count >= 3 && means_finite && cov && s_x && out.beta && out.alpha) {
    double residuals = 0;
    double sxx = 0;
    double sum_x2 = 0;
    for (const auto& [y, x] : pairs) {
      const double r = y - (x * *out.beta + *out.alpha);
      residuals += r * r;
      sxx += (x - mean_x) * (x - mean_x);
      sum_x2 += x * x;
    }
    // Two fitted parameters leave n - 2 degrees of freedom, hence the minimum of three pairs. In
    // the example above the squared residuals sum to 1/6, giving about 0.408.
    const double residual_deviation = std::sqrt(residuals / (n - 2));
    out.residual_deviation = finite(residual_deviation);
    if (sxx > 0) {
      const double se_beta = residual_deviation / std::sqrt(sxx);
      out.standard_error_beta = finite(se_beta);
      out.standard_error_alpha = finite(se_beta * std::sqrt(sum_x2 / n));
    }
  }
  return out;
}

}  // namespace kova::app::analytics
