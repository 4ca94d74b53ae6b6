// The Black-Scholes kernel of the option features: price, implied volatility, greeks, time to
// expiry and the 6-place decimal conversion. Pure functions; the current time is an argument.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>

#include "kova/decimal/decimal.hpp"
#include "kova/domain/option_chain.hpp"

namespace kova::app::option_visuals {

// Every option analytic prices with this continuously compounded rate.
inline constexpr double kRiskFreeRate = 0.045;

struct PricingInputs {
  double spot = 0;
  double strike = 0;
  double years = 0;
  double rate = kRiskFreeRate;
  double dividend_yield = 0;
  std::uint8_t side = 0;  // 0 call, 1 put
};

// Density and the Abramowitz and Stegun 26.2.17 cumulative normal.
double normal_density(double x) noexcept;
double normal_cdf(double x) noexcept;

std::optional<double> black_scholes_price(const PricingInputs& inputs, double sigma) noexcept;
// Newton from the Brenner-Subrahmanyam start, then bisection on 1 % .. 1,000 %.
std::optional<double> implied_volatility(const PricingInputs& inputs, double target_price) noexcept;
// The six greeks rounded to 6 places (theta per day, vega and rho per point).
std::optional<domain::OptionGreeks> option_greeks(const PricingInputs& inputs, double sigma) noexcept;
// Years (365 days) to 16:00 New York time on the expiry date, at least one hour.
std::optional<double> years_to_expiry(std::string_view expiry, std::chrono::sys_time<std::chrono::nanoseconds> now);
// A finite double as a decimal with exactly 6 fraction digits, half to even.
std::optional<Decimal> decimal6(double value) noexcept;

}  // namespace kova::app::option_visuals
