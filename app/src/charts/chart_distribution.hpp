// The histogram, mean, deviation and quartiles of one chart series' values, and the
// horizontal reference lines drawn over the series from them.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace kova::app::chart_distribution {

struct DistributionBin {
  double low = 0;
  double high = 0;
  std::uint32_t count = 0;

  bool operator==(const DistributionBin&) const = default;
};

struct ValueDistribution {
  std::vector<DistributionBin> bins;
  std::uint64_t count = 0;  // finite values used
  double mean = 0;
  double std_dev = 0;  // population form (divisor n)
  double min = 0;
  double max = 0;
  double p25 = 0;
  double median = 0;
  double p75 = 0;
  std::uint32_t max_count = 0;  // the largest bin count
};

struct DistributionBand {
  std::string label;
  double price = 0;
  bool emphasis = false;  // the central line

  bool operator==(const DistributionBand&) const = default;
};

// None when fewer than 8 of the values are finite; NaN and infinities are dropped.
std::optional<ValueDistribution> compute_distribution(std::span<const double> values);

// Drawing order, top to bottom: P75, P50, P25 with `percentiles`; otherwise the mean with one,
// two and three deviations on each side, or the mean alone when the deviation is 0.
std::vector<DistributionBand> distribution_bands(const ValueDistribution& distribution, bool percentiles);

}  // namespace kova::app::chart_distribution
