// Value distribution and band lines of a chart series.
#include "charts/chart_distribution.hpp"

#include <algorithm>
#include <cmath>

namespace kova::app::chart_distribution {

namespace {

// Summarises one series as a histogram, moments and quartiles, then turns that summary into
// labelled horizontal lines. compute_distribution first drops non-finite values, so the figures
// after it share one set of values and one divisor, and it gives nothing when too few remain.
// distribution_bands reads only the finished summary and never goes back to the values.
constexpr std::size_t kMinValues = 8;
constexpr long kMinBins = 10;
constexpr long kMaxBins = 40;

// Interpolates linearly between the two nearest ranks. The input must be sorted ascending and not
// empty, since size() - 1 would wrap at 0. For the values 1 to 8 and q = 0.25 the position is
// 1.75, which gives 2 + 0.75 * (3 - 2) = 2.75.
double quantile(const std::vector<double>& sorted, double q) {
  const double position = q * static_cast<double>(sorted.size() - 1);
  const auto lo = static_cast<std::size_t>(std::floor(position));
  const auto hi = static_cast<std::size_t>(std::ceil(position));
  if (lo == hi) return sorted[lo];
  return sorted[lo] + (position - static_cast<double>(lo)) * (sorted[hi] - sorted[lo]);
}

}  // namespace

std::optional<ValueDistribution> compute_distribution(std::span<const double> values) {
  std::vector<double> finite;
  finite.reserve(values.size());
  for (double v : values) {
    if (std::isfinite(v)) finite.push_back(v);
  }
  if (finite.size() < kMinValues) return std::nullopt;
  const auto n = static_cast<double>(finite.size());

  ValueDistribution out;
  out.count = finite.size();
  double sum = 0;
  for (double v : finite) sum += v;
  out.mean = sum / n;
  out.min = *std::min_element(finite.begin(), finite.end());
  out.max = *std::max_element(finite.begin(), finite.end());
  double squares = 0;
  for (double v : finite) squares += (v - out.mean) * (v - out.mean);
  out.std_dev = std::sqrt(squares / n);

  const double range = out.max - out.min;
  if (range > 0) {
    // Square root of the count, held between 10 and 40: 8 values round to 3 and get 10 bins, 400
    // get 20, 2,500 get 40.
    const long bin_count = std::clamp(std::lround(std::sqrt(n)), kMinBins, kMaxBins);
    const double width = range / static_cast<double>(bin_count);
    out.bins.resize(static_cast<std::size_t>(bin_count));
    for (long i = 0; i < bin_count; ++i) {
      out.bins[static_cast<std::size_t>(i)].low = out.min + static_cast<double>(i) * width;
      out.bins[static_cast<std::size_t>(i)].high = out.min + static_cast<double>(i + 1) * width;
    }
    for (double v : finite) {
      const double slot = std::floor((v - out.min) / width);
      // The maximum (and rounding just below it) lands in the last bin.
      const auto index = std::min(static_cast<std::size_t>(std::max(slot, 0.0)), out.bins.size() - 1);
      ++out.bins[index].count;
    }
  } else {
    // Equal values leave no width to divide by, so a single bin with low equal to high takes the
    // full count.
    out.bins.push_back({out.min, out.max, static_cast<std::uint32_t>(std::min<std::size_t>(finite.size(), UINT32_MAX))});
  }
  for (const auto& bin : out.bins) out.max_count = std::max(out.max_count, bin.count);

  // Only the quantiles need order, so the sort waits until here.
  std::sort(finite.begin(), finite.end());
  out.p25 = quantile(finite, 0.25);
  out.median = quantile(finite, 0.5);
  out.p75 = quantile(finite, 0.75);
  return out;
}

std::vector<DistributionBand> distribution_bands(const ValueDistribution& d, bool percentiles) {
  if (percentiles) {
    return {{"P75", d.p75, false}, {"P50", d.median, true}, {"P25", d.p25, false}};
  }
  if (d.std_dev > 0) {
    // Greek sigma and mu; the lower lines use the minus sign U+2212.
    return {
        {"+3\u03c3", d.mean + 3 * d.std_dev, false}, {"+2\u03c3", d.mean + 2 * d.std_dev, false},
        {"+1\u03c3", d.mean + d.std_dev, false},     {"\u03bc", d.mean, true},
        {"\u22121\u03c3", d.mean - d.std_dev, false}, {"\u22122\u03c3", d.mean - 2 * d.std_dev, false},
        {"\u22123\u03c3", d.mean - 3 * d.std_dev, false},
    };
  }
  return {{"\u03bc", d.mean, true}};
}

}  // namespace kova::app::chart_distribution
