// The Black-Scholes kernel. The formulas keep the order of operations of the model's
// description, so that results stay the same bit for bit wherever they are used; the only
// savings are invariants (logs, roots, discount factors) computed once per valuation.
#include "options/option_pricing.hpp"

#include <cmath>

#include "kova/domain/option_fields.hpp"

namespace kova::app::option_visuals {

namespace {

constexpr double kSqrtTwoPi = 2.5066282746310002;

// What one valuation shares across volatilities.
struct Invariants {
  // Spot, strike, years, rate and dividend yield; invariants_of fills the struct by position, so
  // field order matters.
  double s, k, t, r, q;
  bool call;
  double log_moneyness;  // ln(S/K)
  double sqrt_t;
  double dq;  // e^(-qT)
  double dr;  // e^(-rT)
};

// Comparisons with NaN are false, so NaN spot, strike or years fail here too. The functions below
// check this before invariants_of, whose logarithm and root need positive arguments.
bool valid_inputs(const PricingInputs& in) noexcept {
  return in.spot > 0 && in.strike > 0 && in.years > 0 && std::isfinite(in.rate) && std::isfinite(in.dividend_yield);
}

Invariants invariants_of(const PricingInputs& in) noexcept {
  return Invariants{in.spot,
                    in.strike,
                    in.years,
                    in.rate,
                    in.dividend_yield,
                    in.side == 0,
                    std::log(in.spot / in.strike),
                    std::sqrt(in.years),
                    std::exp(-in.dividend_yield * in.years),
                    std::exp(-in.rate * in.years)};
}

struct D {
  double d1, d2;
};

// Needs sigma above zero because it divides by it; callers reach it after price_at has accepted
// the same sigma.
D d_terms(const Invariants& v, double sigma) noexcept {
  const double d1 = (v.log_moneyness + (v.r - v.q + sigma * sigma / 2) * v.t) / (sigma * v.sqrt_t);
  return D{d1, d1 - sigma * v.sqrt_t};
}

// N(-d) formed the way the model states it.
double normal_cdf_negated(double d) noexcept {
  const double at_abs = normal_cdf(std::fabs(d));
  return d <= 0 ? at_abs : 1 - at_abs;
}

// Price at one volatility, or none for an unusable sigma or a result that is not finite. The
// approximated normal can leave a worthless option slightly below zero; that is not clamped here.
std::optional<double> price_at(const Invariants& v, double sigma) noexcept {
  if (!std::isfinite(sigma) || sigma <= 0) return std::nullopt;
  const D d = d_terms(v, sigma);
  double price;
  if (v.call) {
    price = v.s * v.dq * normal_cdf(d.d1) - v.k * v.dr * normal_cdf(d.d2);
  } else {
    price = v.k * v.dr * normal_cdf_negated(d.d2) - v.s * v.dq * normal_cdf_negated(d.d1);
  }
  if (!std::isfinite(price)) return std::nullopt;
  return price;
}

}  // namespace

double normal_density(double x) noexcept { return std::exp(-x * x / 2) / kSqrtTwoPi; }

// Evaluates the polynomial at |x| and mirrors it for negative x through N(-x) = 1 - N(x). At x =
// 0, t is 1, the polynomial about 1.2533 and the density about 0.3989, giving 0.5.
double normal_cdf(double x) noexcept {
  const double ax = std::fabs(x);
  const double t = 1 / (1 + 0.2316419 * ax);
  const double p =
      t * (0.31938153 + t * (-0.356563782 + t * (1.781477937 + t * (-1.821255978 + t * 1.330274429))));
  const double at_abs = 1 - normal_density(x) * p;
  return x >= 0 ? at_abs : 1 - at_abs;
}

std::optional<double> black_scholes_price(const PricingInputs& inputs, double sigma) noexcept {
  if (!valid_inputs(inputs)) return std::nullopt;
  return price_at(invariants_of(inputs), sigma);
}

// Finds the volatility whose price is within 1e-6 of target. Price rises with volatility, so the
// prices at 0.01 and 10 bracket what can be solved; a target outside them, or within 1e-6 of
// either, gives none.
std::optional<double> implied_volatility(const PricingInputs& inputs, double target) noexcept {
  if (!valid_inputs(inputs) || !std::isfinite(target) || target <= 0) return std::nullopt;
  const Invariants v = invariants_of(inputs);
  const auto p_lo = price_at(v, 0.01);
  const auto p_hi = price_at(v, 10);
  if (!p_lo || !p_hi) return std::nullopt;
  if (*p_lo + 1e-6 >= target || target >= *p_hi - 1e-6) return std::nullopt;

  // With one year, spot 100 and target 4 the start is 2.5066 * 0.04, about 0.10. The clamp keeps
  // it inside the bracket.
  double sigma = std::sqrt(2 * M_PI / v.t) * target / v.s;
  if (sigma < 0.01) sigma = 0.01;
  if (sigma > 10) sigma = 10;
  for (int step = 0; step < 32; ++step) {
    const auto p = price_at(v, sigma);
    if (!p) return std::nullopt;
    if (std::fabs(*p - target) < 1e-6) return sigma;
    const D d = d_terms(v, sigma);
    const double vega = v.s * v.dq * normal_density(d.d1) * v.sqrt_t;
    // A vanishing vega would throw the Newton step far away. This exit, like the ones for a step
    // out of range or too small, leads on to the bisection instead of failing.
    if (std::isnan(vega) || vega <= 1e-12) break;
    const double next = sigma - (*p - target) / vega;
    if (!std::isfinite(next) || next < 0.01 || next > 10) break;
    const double moved = std::fabs(next - sigma);
    sigma = next;
    if (moved < 1e-10) break;
  }
  // The loop may end just after sigma moved, so the last value is priced once more before it is
  // given up.
  if (const auto p = price_at(v, sigma); p && std::fabs(*p - target) < 1e-6) return sigma;

  // Restarts from the full bracket, independent of where Newton stopped. The width of 9.99 falls
  // below 1e-9 after 34 halvings, well within the 96 steps.
  double lo = 0.01;
  double hi = 10;
  for (int step = 0; step < 96; ++step) {
    const double mid = (lo + hi) / 2;
    const auto p = price_at(v, mid);
    if (!p) return std::nullopt;
    if (hi - lo < 1e-9 || std::fabs(*p - target) < 1e-6) return mid;
    if (*p < target) {
      lo = mid;
    } else {
      hi = mid;
    }
  }
  return (lo + hi) / 2;
}

// Price and greeks in one pass, all or nothing: a single value that cannot be converted makes the
// whole result none. A bad sigma is caught by price_at.
std::optional<domain::OptionGreeks> option_greeks(const PricingInputs& inputs, double sigma) noexcept {
  if (!valid_inputs(inputs)) return std::nullopt;
  const Invariants v = invariants_of(inputs);
  const auto price = price_at(v, sigma);
  if (!price) return std::nullopt;
  const D d = d_terms(v, sigma);
  const double nd1 = normal_density(d.d1);
  double delta, theta, rho;
  if (v.call) {
    delta = v.dq * normal_cdf(d.d1);
    theta = -v.s * v.dq * nd1 * sigma / (2 * v.sqrt_t) - v.r * v.k * v.dr * normal_cdf(d.d2) +
            v.q * v.s * v.dq * normal_cdf(d.d1);
    rho = v.k * v.t * v.dr * normal_cdf(d.d2);
  } else {
    delta = v.dq * (normal_cdf(d.d1) - 1);
    theta = -v.s * v.dq * nd1 * sigma / (2 * v.sqrt_t) + v.r * v.k * v.dr * normal_cdf_negated(d.d2) -
            v.q * v.s * v.dq * normal_cdf_negated(d.d1);
    rho = -v.k * v.t * v.dr * normal_cdf_negated(d.d2);
  }
  // Gamma and vega are the same for a call and a put, so they stand outside the branch.
  const double gamma = v.dq * nd1 / (v.s * sigma * v.sqrt_t);
  const double vega = v.s * v.dq * nd1 * v.sqrt_t;

  // fmax lifts small negative results of the normal approximation to zero for values that cannot
  // be negative. Theta is divided by 365 for a day, vega and rho by 100 for one percentage point.
  auto p6 = decimal6(std::fmax(*price, 0.0));
  auto delta6 = decimal6(delta);
  auto gamma6 = decimal6(std::fmax(gamma, 0.0));
  auto theta6 = decimal6(theta / 365);
  auto vega6 = decimal6(std::fmax(vega / 100, 0.0));
  auto rho6 = decimal6(rho / 100);
  if (!p6 || !delta6 || !gamma6 || !theta6 || !vega6 || !rho6) return std::nullopt;
  return domain::OptionGreeks{*p6, *delta6, *gamma6, *theta6, *vega6, *rho6};
}

std::optional<double> years_to_expiry(std::string_view expiry, std::chrono::sys_time<std::chrono::nanoseconds> now) {
  using namespace std::chrono;
  const auto date = domain::options_chain::read_iso_date(expiry);
  if (!date) return std::nullopt;
  const year y = date->year();
  // Daylight time runs from the second Sunday of March up to the first Sunday of November. A July
  // expiry therefore closes at 20:00 UTC, a January one at 21:00.
  const sys_days dst_start = sys_days{year_month_weekday{y / March / Sunday[2]}};
  const sys_days dst_end = sys_days{year_month_weekday{y / November / Sunday[1]}};
  const sys_days day{*date};
  const bool daylight = day >= dst_start && day < dst_end;
  const auto close = day + hours(daylight ? 20 : 21);
  const auto whole_seconds = duration_cast<seconds>(close - now).count();
  const double years = static_cast<double>(whole_seconds) / 31536000.0;
  // An expiry already past gives a negative span and also ends up at one hour, so the result is
  // positive whenever the date can be read.
  return std::fmax(years, 1.0 / 8760.0);
}

std::optional<Decimal> decimal6(double value) noexcept {
  if (!std::isfinite(value)) return std::nullopt;
  const auto exact = Decimal::from_f64(value);
  // A finite double may still have no Decimal value, which also gives none.
  if (!exact) return std::nullopt;
  return exact->rescale(6);
}

}  // namespace kova::app::option_visuals
