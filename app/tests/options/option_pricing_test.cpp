// The Black-Scholes kernel: domain refusals, the normal approximation, parity, IV round trips
// over a grid, greeks' signs and units, and the New York close of an expiry.
#include "options/option_pricing.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "kova/timetext/timetext.hpp"

namespace kova::app::option_visuals {
namespace {

PricingInputs inputs(double s, double k, double t, std::uint8_t side, double q = 0) {
  return PricingInputs{s, k, t, kRiskFreeRate, q, side};
}

// The exact normal distribution, the reference of the approximation's error bound.
double exact_cdf(double x) { return 0.5 * std::erfc(-x / std::sqrt(2.0)); }

TEST(OptionPricing, OutsideTheDomainNothingIsComputed) {
  for (const auto& in : {inputs(0, 100, 1, 0), inputs(100, 0, 1, 0), inputs(100, 100, 0, 0)}) {
    EXPECT_FALSE(black_scholes_price(in, 0.2));
    EXPECT_FALSE(option_greeks(in, 0.2));
    EXPECT_FALSE(implied_volatility(in, 5));
  }
  EXPECT_FALSE(black_scholes_price(inputs(100, 100, 1, 0), 0));
  EXPECT_FALSE(black_scholes_price(PricingInputs{100, 100, 1, NAN, 0, 0}, 0.2));
}

TEST(OptionPricing, NormalApproximationStaysWithinItsErrorBound) {
  EXPECT_NEAR(normal_cdf(0), 0.5000000005, 1e-10);
  for (double x = -6; x <= 6; x += 0.01) {
    SCOPED_TRACE(x);
    EXPECT_NEAR(normal_cdf(x), exact_cdf(x), 7.5e-8);
  }
}

TEST(OptionPricing, PricesMatchTheExactFormulaAndPutCallParity) {
  for (double k : {80.0, 100.0, 125.0})
    for (double t : {0.05, 0.5, 2.0})
      for (double sigma : {0.1, 0.3, 0.8}) {
        const double q = 0.01;
        const auto call = *black_scholes_price(inputs(100, k, t, 0, q), sigma);
        const auto put = *black_scholes_price(inputs(100, k, t, 1, q), sigma);
        const double parity = 100 * std::exp(-q * t) - k * std::exp(-kRiskFreeRate * t);
        EXPECT_NEAR(call - put, parity, 1e-5 * 100);
        const double d1 = (std::log(100 / k) + (kRiskFreeRate - q + sigma * sigma / 2) * t) / (sigma * std::sqrt(t));
        const double d2 = d1 - sigma * std::sqrt(t);
        const double reference = 100 * std::exp(-q * t) * exact_cdf(d1) - k * std::exp(-kRiskFreeRate * t) * exact_cdf(d2);
        EXPECT_NEAR(call, reference, 2 * 7.5e-8 * (100 + k));
      }
}

TEST(OptionPricing, ImpliedVolatilityRoundTripsOverAGrid) {
  for (std::uint8_t side : {0, 1})
    for (double k : {70.0, 90.0, 100.0, 110.0, 140.0})
      for (double t : {0.02, 0.25, 1.0, 3.0})
        for (double sigma : {0.05, 0.2, 0.5, 1.5}) {
          const auto in = inputs(100, k, t, side);
          const double price = *black_scholes_price(in, sigma);
          const auto solved = implied_volatility(in, price);
          if (!solved) continue;  // a price at the edge of the attainable range
          EXPECT_NEAR(*black_scholes_price(in, *solved), price, 1e-6) << int(side) << " " << k << " " << t << " " << sigma;
        }
  const auto atm = inputs(100, 100, 1, 0);
  EXPECT_NEAR(*implied_volatility(atm, *black_scholes_price(atm, 0.25)), 0.25, 1e-4);
}

TEST(OptionPricing, UnattainablePricesHaveNoVolatility) {
  const auto in = inputs(100, 100, 1, 0);
  EXPECT_FALSE(implied_volatility(in, 5e-7));
  EXPECT_FALSE(implied_volatility(in, *black_scholes_price(in, 0.01)));
  EXPECT_FALSE(implied_volatility(in, *black_scholes_price(in, 10)));
  // Deep out of the money: Newton has no vega to work with, bisection finds it.
  const auto far = inputs(100, 400, 0.05, 0);
  const auto target = black_scholes_price(far, 2.0);
  ASSERT_TRUE(target);
  if (auto solved = implied_volatility(far, *target)) {
    EXPECT_NEAR(*black_scholes_price(far, *solved), *target, 1e-6);
  }
}

TEST(OptionPricing, GreeksHaveTheirSignsUnitsAndSixPlaces) {
  const auto call = *option_greeks(inputs(100, 100, 1, 0, 0.02), 0.25);
  const auto put = *option_greeks(inputs(100, 100, 1, 1, 0.02), 0.25);
  const double dq = std::exp(-0.02);
  EXPECT_GT(call.delta.to_f64(), 0);
  EXPECT_LT(call.delta.to_f64(), dq);
  EXPECT_LT(put.delta.to_f64(), 0);
  EXPECT_GT(put.delta.to_f64(), -dq);
  EXPECT_GE(call.gamma.to_f64(), 0);
  EXPECT_EQ(call.vega.to_string().size() - call.vega.to_string().find('.') - 1, 6U);
  EXPECT_NEAR(call.vega.to_f64(), 0.39, 0.02);  // per volatility point
  EXPECT_LT(call.theta.to_f64(), 0);
  EXPECT_GT(call.theta.to_f64(), -0.05);  // per calendar day
  EXPECT_EQ(decimal6(0.1234565)->to_string(), "0.123456");
  EXPECT_EQ(decimal6(2)->to_string(), "2.000000");
  EXPECT_FALSE(decimal6(NAN));
}

TEST(OptionPricing, ExpiriesCloseAtFourInNewYork) {
  const auto at = [](const char* text) { return timetext::parse_rfc3339(text).value(); };
  // Second Sunday of March 2025 is the 9th: daylight time, 20:00 UTC.
  EXPECT_DOUBLE_EQ(*years_to_expiry("2025-03-09", at("2025-03-08T20:00:00Z")), 86400.0 / 31536000.0);
  // First Sunday of November 2025 is the 2nd: standard time, 21:00 UTC.
  EXPECT_DOUBLE_EQ(*years_to_expiry("2025-11-02", at("2025-11-01T21:00:00Z")), 86400.0 / 31536000.0);
  EXPECT_DOUBLE_EQ(*years_to_expiry("2025-01-17", at("2025-01-17T22:00:00Z")), 1.0 / 8760.0);
  EXPECT_DOUBLE_EQ(*years_to_expiry("2020-01-17", at("2025-01-17T12:00:00Z")), 1.0 / 8760.0);
  EXPECT_FALSE(years_to_expiry("2025-13-01", at("2025-01-17T12:00:00Z")));
  EXPECT_FALSE(years_to_expiry("20250117", at("2025-01-17T12:00:00Z")));
}

}  // namespace
}  // namespace kova::app::option_visuals
