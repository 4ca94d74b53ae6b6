// The paired statistics agree with GSL's least-squares fit and correlation on seeded random
// sets.
#include <gsl/gsl_fit.h>
#include <gsl/gsl_statistics_double.h>
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <utility>
#include <vector>

#include "company/dated_series.hpp"

namespace {

using kova::app::analytics::paired_series_statistics;

// Fits the same random points with paired_series_statistics and with GSL and requires matching
// figures, from three points up to 5000. The allowed gap is 1e-9, absolute for reference values up
// to 1 in size and relative above that, so small slopes and errors are not held to an impossible
// precision.
void expect_close(double ours, double theirs) {
  EXPECT_NEAR(ours, theirs, 1e-9 * std::max(1.0, std::fabs(theirs)));
}

TEST(PairedStatisticsGsl, AgreesOnRandomSets) {
  // The fixed seed makes a failure repeatable with the same standard library.
  std::mt19937_64 random(20261217);
  std::normal_distribution<double> noise(0.0, 0.01);
  // Three is the smallest size with a residual deviation, since n - 2 must be above zero.
  for (std::size_t n : {3U, 10U, 250U, 5000U}) {
    SCOPED_TRACE(n);
    std::vector<double> x(n);
    std::vector<double> y(n);
    std::vector<std::pair<double, double>> pairs(n);
    for (std::size_t i = 0; i < n; ++i) {
      x[i] = noise(random);
      y[i] = 0.0003 + 1.3 * x[i] + noise(random);
      // Pairs take y first, while GSL below takes x first.
      pairs[i] = {y[i], x[i]};
    }
    double c0 = 0, c1 = 0, cov00 = 0, cov01 = 0, cov11 = 0, sumsq = 0;
    gsl_fit_linear(x.data(), 1, y.data(), 1, n, &c0, &c1, &cov00, &cov01, &cov11, &sumsq);
    const double correlation = gsl_stats_correlation(x.data(), 1, y.data(), 1, n);

    const auto ours = paired_series_statistics(pairs);
    ASSERT_TRUE(ours.beta && ours.alpha && ours.correlation && ours.r_squared);
    ASSERT_TRUE(ours.residual_deviation && ours.standard_error_alpha && ours.standard_error_beta);
    expect_close(*ours.beta, c1);
    expect_close(*ours.alpha, c0);
    expect_close(*ours.correlation, correlation);
    expect_close(*ours.r_squared, correlation * correlation);
    expect_close(*ours.residual_deviation, std::sqrt(sumsq / static_cast<double>(n - 2)));
    // cov00 and cov11 are variances, so their roots are the standard errors.
    expect_close(*ours.standard_error_alpha, std::sqrt(cov00));
    expect_close(*ours.standard_error_beta, std::sqrt(cov11));
  }
}

}  // namespace
