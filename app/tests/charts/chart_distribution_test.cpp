// Chart value distribution and band lines.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "charts/chart_distribution.hpp"

namespace {

using namespace kova::app::chart_distribution;

// These two make the values that the first test expects to be left out of the count.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

TEST(ChartDistribution, NeedsEightFiniteValues) {
  // Eleven values go in but just seven are finite, so the refusal shows that the minimum of eight
  // is checked after NaN and both infinities are dropped, not on the size of the input.
  EXPECT_FALSE(compute_distribution(std::vector<double>{1, 2, 3, 4, 5, 6, 7, kNaN, kNaN, kInf, -kInf}));
  EXPECT_FALSE(compute_distribution(std::vector<double>{}));
  auto d = compute_distribution(std::vector<double>{1, 2, 3, 4, 5, 6, 7, kNaN, 8});
  ASSERT_TRUE(d);
  // Nine values went in; the NaN is not part of the count.
  EXPECT_EQ(d->count, 8U);
}

TEST(ChartDistribution, OneToEight) {
  auto d = compute_distribution(std::vector<double>{8, 3, 1, 5, 2, 7, 4, 6});
  ASSERT_TRUE(d);
  EXPECT_DOUBLE_EQ(d->mean, 4.5);
  // The squared deviations from 4.5 sum to 42 and are divided by all eight values, giving 5.25.
  // Dividing by n - 1 would give 6 and fail here.
  EXPECT_DOUBLE_EQ(d->std_dev, std::sqrt(5.25));
  EXPECT_EQ(d->min, 1);
  EXPECT_EQ(d->max, 8);
  EXPECT_DOUBLE_EQ(d->median, 4.5);
  // Percentiles interpolate between sorted neighbours. P25 sits at position 0.25 * 7 = 1.75, so 2
  // + 0.75 * (3 - 2) = 2.75; P75 sits at 5.25, giving 6.25.
  EXPECT_DOUBLE_EQ(d->p25, 2.75);
  EXPECT_DOUBLE_EQ(d->p75, 6.25);
  ASSERT_EQ(d->bins.size(), 10U);
  EXPECT_DOUBLE_EQ(d->bins[0].low, 1);
  // The range 8 - 1 split over ten bins gives a width of 0.7.
  EXPECT_DOUBLE_EQ(d->bins[0].high, 1.7);
  EXPECT_DOUBLE_EQ(d->bins[9].high, 8);
  // 1 -> 0, 2 -> 1, 3 -> 2, 4 -> 4, 5 -> 5, 6 -> 7, 7 -> 8, 8 -> last bin
  const std::vector<std::uint32_t> counts{1, 1, 1, 0, 1, 1, 0, 1, 1, 1};
  for (std::size_t i = 0; i < counts.size(); ++i) EXPECT_EQ(d->bins[i].count, counts[i]) << "bin " << i;
  EXPECT_EQ(d->max_count, 1U);
}

TEST(ChartDistribution, EqualValuesMakeOneBin) {
  // With no range there is no bin width to divide by, so a single bin of zero width holds all
  // eight values, and the sigma bands collapse into the mean line alone.
  auto d = compute_distribution(std::vector<double>(8, 2.5));
  ASSERT_TRUE(d);
  ASSERT_EQ(d->bins.size(), 1U);
  EXPECT_EQ(d->bins[0], (DistributionBin{2.5, 2.5, 8}));
  EXPECT_EQ(d->max_count, 8U);
  EXPECT_EQ(d->std_dev, 0);
  EXPECT_EQ(d->p25, 2.5);
  EXPECT_EQ(d->median, 2.5);
  EXPECT_EQ(d->p75, 2.5);
  EXPECT_EQ(distribution_bands(*d, false), (std::vector<DistributionBand>{{"\u03bc", 2.5, true}}));
}

TEST(ChartDistribution, BinCountFollowsTheSquareRoot) {
  struct Case {
    std::size_t n;
    std::size_t bins;
  };
  // The bin count is the square root of n, rounded to nearest and held between 10 and 40. The
  // cases sit on either side of each switch: sqrt(110) = 10.49 gives 10, sqrt(111) = 10.54 gives
  // 11, sqrt(1560) = 39.497 gives 39, sqrt(1561) = 39.51 gives 40, and 5000 would give 71 without
  // the cap.
  for (const auto& c : {Case{8, 10}, Case{110, 10}, Case{111, 11}, Case{1560, 39}, Case{1561, 40}, Case{5000, 40}}) {
    SCOPED_TRACE(c.n);
    std::vector<double> values(c.n);
    for (std::size_t i = 0; i < c.n; ++i) values[i] = static_cast<double>(i);
    auto d = compute_distribution(values);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->bins.size(), c.bins);
    std::uint64_t total = 0;
    for (const auto& bin : d->bins) total += bin.count;
    // No value may fall between two bins or be counted in both.
    EXPECT_EQ(total, c.n);
    EXPECT_GE(d->bins.front().count, 1U);  // the minimum lands in bin 0
    EXPECT_GE(d->bins.back().count, 1U);   // the maximum in the last
  }
}

TEST(ChartDistribution, Bands) {
  ValueDistribution d;
  d.mean = 10;
  d.std_dev = 2;
  d.p25 = 8;
  d.median = 9;
  d.p75 = 11;
  EXPECT_EQ(distribution_bands(d, true),
            (std::vector<DistributionBand>{{"P75", 11, false}, {"P50", 9, true}, {"P25", 8, false}}));
  // Bands run from the highest value down, with the flag set on the centre line. The minus sign is
  // U+2212 written as bytes, and the literal is split after it because a hex escape would
  // otherwise take in the digit that follows.
  EXPECT_EQ(distribution_bands(d, false), (std::vector<DistributionBand>{
                                              {"+3\u03c3", 16, false},
                                              {"+2\u03c3", 14, false},
                                              {"+1\u03c3", 12, false},
                                              {"\u03bc", 10, true},
                                              {"\xe2\x88\x92" "1\u03c3", 8, false},
                                              {"\xe2\x88\x92" "2\u03c3", 6, false},
                                              {"\xe2\x88\x92" "3\u03c3", 4, false},
                                          }));
}

}  // namespace
