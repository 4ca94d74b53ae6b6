// The yardstick of the option benchmarks: Black-Scholes written plainly on the exact normal
// (std::erfc), with a bisection IV solve. Written for clarity rather than speed; it shares no code
// with the kernel it is compared with.
#pragma once

#include <cmath>
#include <optional>

#include "options/option_pricing.hpp"

namespace kova::app::option_visuals::reference {

inline double cdf(double x) { return 0.5 * std::erfc(-x / std::sqrt(2.0)); }
inline double pdf(double x) { return std::exp(-0.5 * x * x) / std::sqrt(2 * M_PI); }

struct Greeks {
  double price, delta, gamma, theta, vega, rho;
};

// Theta per day, vega and rho per point, as the kernel reports them.
inline Greeks greeks(const PricingInputs& in, double sigma) {
  const double s = in.spot, k = in.strike, t = in.years, r = in.rate, q = in.dividend_yield;
  const double d1 = (std::log(s / k) + (r - q + 0.5 * sigma * sigma) * t) / (sigma * std::sqrt(t));
  const double d2 = d1 - sigma * std::sqrt(t);
  const double dq = std::exp(-q * t), dr = std::exp(-r * t);
  const double gamma = dq * pdf(d1) / (s * sigma * std::sqrt(t));
  const double vega = s * dq * pdf(d1) * std::sqrt(t) / 100;
  const double decay = -s * dq * pdf(d1) * sigma / (2 * std::sqrt(t));
  if (in.side == 0) {
    return {s * dq * cdf(d1) - k * dr * cdf(d2), dq * cdf(d1), gamma,
            (decay - r * k * dr * cdf(d2) + q * s * dq * cdf(d1)) / 365, vega, k * t * dr * cdf(d2) / 100};
  }
  return {k * dr * cdf(-d2) - s * dq * cdf(-d1), dq * (cdf(d1) - 1), gamma,
          (decay + r * k * dr * cdf(-d2) - q * s * dq * cdf(-d1)) / 365, vega, -k * t * dr * cdf(-d2) / 100};
}

// Bisection on 1 % .. 1,000 % to a σ width of 1e-10.
inline std::optional<double> implied_volatility(const PricingInputs& in, double target) {
  double lo = 0.01, hi = 10;
  if (!(greeks(in, lo).price < target && target < greeks(in, hi).price)) return std::nullopt;
  while (hi - lo > 1e-10) {
    const double mid = 0.5 * (lo + hi);
    (greeks(in, mid).price < target ? lo : hi) = mid;
  }
  return 0.5 * (lo + hi);
}

}  // namespace kova::app::option_visuals::reference
