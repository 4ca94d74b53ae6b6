// The option pricing helpers: the IV solve over a grid of contracts, the greeks, and the model
// step over a 20,000-contract chain with its peak memory, each beside the plain erfc reference
// (time ratio and largest difference). Built beside QuantLib as well when its headers and library
// are found (blackFormulaImpliedStdDev at the σ error ours reaches and at 1e-10, BlackCalculator
// for price and greeks), each pair timed in the same iteration.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "kova/benchkit/beside.hpp"
#include "kova/benchkit/peak_memory.hpp"
#include "erfc_reference.hpp"
#include "kova/timetext/timetext.hpp"
#include "options/option_pricing.hpp"
#include "options/options_chain.hpp"

#ifdef KOVA_HAVE_QUANTLIB
#include <ql/pricingengines/blackcalculator.hpp>
#include <ql/pricingengines/blackformula.hpp>
#endif

namespace kova::app::option_visuals {
namespace {

// One contract with the volatility it was priced at. The price comes from our own pricing and not
// from the reference, so solving it back should return sigma.
struct GridPoint {
  PricingInputs inputs;
  double sigma;
  double price;
};

const std::vector<GridPoint>& grid() {
  // Built on the first call and shared from then on, so all benchmarks work on the same points.
  // They call this before their loops, which keeps the building out of the timings.
  static const std::vector<GridPoint> points = [] {
    std::vector<GridPoint> out;
    // At most 2 sides × 17 strikes × 6 expiries × 5 volatilities, or 1,020 points. The strikes are
    // whole numbers, so adding 5 is exact in a double and the loop does include 140.
    for (std::uint8_t side : {0, 1})
      for (double k = 60; k <= 140; k += 5)
        for (double t : {0.02, 0.1, 0.25, 0.5, 1.0, 2.0})
          for (double sigma : {0.1, 0.2, 0.35, 0.6, 1.0}) {
            PricingInputs in{100, k, t, kRiskFreeRate, 0.01, side};
            auto price = black_scholes_price(in, sigma);
            // Drops points that have no price or can't be solved back. The code below dereferences
            // the solve of a grid point without a check and relies on this filter.
            if (!price || !implied_volatility(in, *price)) continue;
            out.push_back({in, sigma, *price});
          }
    return out;
  }();
  return points;
}

// The largest σ error of our solve over the grid.
double our_sigma_error() {
  double worst = 0;
  // A round trip through our own pricing and solve, so it shows the solver's error and not a gap
  // between our pricing and the exact normal.
  for (const auto& p : grid()) worst = std::max(worst, std::fabs(*implied_volatility(p.inputs, p.price) - p.sigma));
  return worst;
}

void BM_ImpliedVolatilityGrid(benchmark::State& state) {
  const auto& points = grid();
  for (auto _ : state)
    for (const auto& p : points) benchmark::DoNotOptimize(implied_volatility(p.inputs, p.price));
  // The library multiplies the point count by the iterations, divides by the time and inverts:
  // 1,000 points in 10 iterations over 1 ms are 10 million per second, or 1e-7 s each. The value
  // is in seconds, and the console shows it with a prefix, as 100n.
  state.counters["ns_per_option"] = benchmark::Counter(static_cast<double>(points.size()),
                                                       benchmark::Counter::kIsIterationInvariantRate |
                                                           benchmark::Counter::kInvert);
  // Solves the grid once more after the loop, so it adds nothing to the measured time.
  state.counters["sigma_error"] = our_sigma_error();
  benchkit::report_peak_memory(state);
}

void BM_GreeksGrid(benchmark::State& state) {
  const auto& points = grid();
  // Uses the volatility stored with each point, so no solve is included.
  for (auto _ : state)
    for (const auto& p : points) benchmark::DoNotOptimize(option_greeks(p.inputs, p.sigma));
  state.counters["ns_per_option"] = benchmark::Counter(static_cast<double>(points.size()),
                                                       benchmark::Counter::kIsIterationInvariantRate |
                                                           benchmark::Counter::kInvert);
}

// Ours and a yardstick over the whole grid, timed in the same iteration.
template <class Ours, class Yardstick>
double beside_over_grid(benchmark::State& state, Ours ours, Yardstick yardstick) {
  // Both sides walk the same points in the same order, and DoNotOptimize keeps the compiler from
  // dropping results nobody reads.
  const auto& points = grid();
  return benchkit::time_beside(
      state,
      [&] {
        for (const auto& p : points) benchmark::DoNotOptimize(ours(p));
        return true;
      },
      [&] {
        for (const auto& p : points) benchmark::DoNotOptimize(yardstick(p));
        return true;
      });
}

void BM_GreeksVsErfcReference(benchmark::State& state) {
  const auto& points = grid();
  // The result is the yardstick's time over ours, so a value above 1 means ours is faster.
  const double speed = beside_over_grid(
      state, [](const GridPoint& p) { return option_greeks(p.inputs, p.sigma); },
      [](const GridPoint& p) { return reference::greeks(p.inputs, p.sigma); });
  double price_error = 0, delta_error = 0, gamma_error = 0;
  for (const auto& p : points) {
    // A second pass outside the timing. Our values are Decimals, so any rounding in them counts
    // towards the difference. Price, delta and gamma are compared; theta, vega and rho are
    // computed on both sides but not checked here.
    const auto ours = option_greeks(p.inputs, p.sigma);
    const auto exact = reference::greeks(p.inputs, p.sigma);
    price_error = std::max(price_error, std::fabs(ours->price.to_f64() - exact.price));
    delta_error = std::max(delta_error, std::fabs(ours->delta.to_f64() - exact.delta));
    gamma_error = std::max(gamma_error, std::fabs(ours->gamma.to_f64() - exact.gamma));
  }
  state.counters["erfc_time_over_ours"] = speed;
  state.counters["largest_price_difference"] = price_error;
  state.counters["largest_delta_difference"] = delta_error;
  state.counters["largest_gamma_difference"] = gamma_error;
  state.counters["options"] = static_cast<double>(points.size());
}

void BM_ImpliedVolatilityVsErfcBisection(benchmark::State& state) {
  const auto& points = grid();
  // The bisection halves a width of 9.99 until it is at most 1e-10, which takes 37 steps. With the
  // two prices that check the bracket, that makes 39 full greeks evaluations per option, and this
  // ratio is measured against that cost.
  const double speed = beside_over_grid(
      state, [](const GridPoint& p) { return implied_volatility(p.inputs, p.price); },
      [](const GridPoint& p) { return reference::implied_volatility(p.inputs, p.price); });
  double sigma_gap = 0;
  for (const auto& p : points) {
    const auto exact = reference::implied_volatility(p.inputs, p.price);
    // The reference gives nothing when the price isn't strictly between its own prices at 1 % and
    // 1,000 % volatility. Such points are left out of the gap but still count in the options
    // figure.
    if (exact) sigma_gap = std::max(sigma_gap, std::fabs(*implied_volatility(p.inputs, p.price) - *exact));
  }
  state.counters["erfc_time_over_ours"] = speed;
  state.counters["largest_sigma_difference"] = sigma_gap;
  state.counters["options"] = static_cast<double>(points.size());
}

BENCHMARK(BM_GreeksVsErfcReference)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ImpliedVolatilityVsErfcBisection)->UseManualTime()->Unit(benchmark::kMicrosecond);

#ifdef KOVA_HAVE_QUANTLIB
double quantlib_iv(const GridPoint& p, double sigma_accuracy) {
  const double t = p.inputs.years;
  const double discount = std::exp(-p.inputs.rate * t);
  // QuantLib's Black formula takes the forward and a discount factor, so rate and dividend yield
  // are folded into these two.
  const double forward = p.inputs.spot * std::exp((p.inputs.rate - p.inputs.dividend_yield) * t);
  const auto type = p.inputs.side == 0 ? QuantLib::Option::Call : QuantLib::Option::Put;
  // The solver's unknown is σ√t, not σ. The accuracy is therefore multiplied by √t and the result
  // divided by it: with t = 0.25, a σ accuracy of 1e-10 becomes 5e-11, and a solved 0.1 means σ =
  // 0.2. The null guess lets QuantLib choose its own starting point, and 100 caps the iterations.
  return QuantLib::blackFormulaImpliedStdDev(type, p.inputs.strike, forward, p.price, discount, 0.0, QuantLib::Null<double>(),
                                             sigma_accuracy * std::sqrt(t), 100) /
         std::sqrt(t);
}

void iv_versus_quantlib(benchmark::State& state, double accuracy) {
  const auto& points = grid();
  // Each side goes over the whole grid per iteration; the accuracy changes QuantLib's work and not
  // ours.
  const double speed = benchkit::time_beside(
      state,
      [&] {
        for (const auto& p : points) benchmark::DoNotOptimize(implied_volatility(p.inputs, p.price));
        return true;
      },
      [&] {
        for (const auto& p : points) benchmark::DoNotOptimize(quantlib_iv(p, accuracy));
        return true;
      });
  state.counters["quantlib_time_over_ours"] = speed;
  state.counters["options"] = static_cast<double>(points.size());
}

// The error is worked out before the timing starts. QuantLib is then asked for no more accuracy
// than our solve reaches on its worst grid point, so neither side is paid for extra digits.
void BM_ImpliedVolatilityVsQuantLibMatched(benchmark::State& state) { iv_versus_quantlib(state, our_sigma_error()); }
void BM_ImpliedVolatilityVsQuantLib1e10(benchmark::State& state) { iv_versus_quantlib(state, 1e-10); }

void BM_GreeksVsBlackCalculator(benchmark::State& state) {
  const auto& points = grid();
  const double speed = benchkit::time_beside(
      state,
      [&] {
        for (const auto& p : points) benchmark::DoNotOptimize(option_greeks(p.inputs, p.sigma));
        return true;
      },
      [&] {
        for (const auto& p : points) {
          const double t = p.inputs.years;
          const double discount = std::exp(-p.inputs.rate * t);
          const double forward = p.inputs.spot * std::exp((p.inputs.rate - p.inputs.dividend_yield) * t);
          // The calculator wants the standard deviation to expiry, σ√t, rather than σ.
          QuantLib::BlackCalculator calc(p.inputs.side == 0 ? QuantLib::Option::Call : QuantLib::Option::Put,
                                         p.inputs.strike, forward, p.sigma * std::sqrt(t), discount);
          // Adding the results up forces each of them to be computed. The sum itself has no
          // meaning, and as nothing is compared here, the units of the terms don't matter.
          benchmark::DoNotOptimize(calc.value() + calc.delta(p.inputs.spot) + calc.gamma(p.inputs.spot) +
                                   calc.thetaPerDay(p.inputs.spot, t) + calc.vega(t) + calc.rho(t));
        }
        return true;
      });
  state.counters["quantlib_time_over_ours"] = speed;
  state.counters["options"] = static_cast<double>(points.size());
}

BENCHMARK(BM_ImpliedVolatilityVsQuantLibMatched)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ImpliedVolatilityVsQuantLib1e10)->UseManualTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_GreeksVsBlackCalculator)->UseManualTime()->Unit(benchmark::kMicrosecond);
#endif

domain::OptionChain big_chain() {
  domain::OptionChain chain;
  chain.ticker = "SPX";
  chain.expiration = "2027-01-15";
  chain.underlying_price = Decimal(5000);
  for (int i = 0; i < 10000; ++i) {
    for (auto side : {domain::OptionContractSide::Call, domain::OptionContractSide::Put}) {
      domain::OptionContract c;
      c.side = side;
      // Integer division gives each strike twice in a row: i = 0 and 1 give 2500, and the last two
      // give 7499. That makes 5,000 distinct strikes and 10,000 contracts a side.
      c.strike = Decimal(2500 + i / 2);
      // The bid falls by 0.01 per point away from 5000: 40 at 5000, 15 at 2500. The floor of 0.05
      // isn't reached on these strikes. Calls and puts at one strike get the same bid.
      c.bid = Decimal::from_f64(std::max(0.05, 40.0 - std::fabs(5000.0 - (2500 + i / 2)) / 100));
      // The ask is the bid plus 0.10, so a bid of 40 has its mid at 40.05.
      c.ask = c.bid->checked_add(Decimal::from_scaled(10, 2).value()).value();
      (side == domain::OptionContractSide::Call ? chain.calls : chain.puts).push_back(std::move(c));
    }
  }
  return chain;
}

void BM_ModelStep20000Contracts(benchmark::State& state) {
  const auto base = big_chain();
  // A fixed instant four weeks before the expiry, so the time to expiry doesn't depend on the day
  // of the run.
  const auto now = timetext::parse_rfc3339("2026-12-17T15:00:00Z").value();
  for (auto _ : state) {
    state.PauseTiming();
    // The step writes its results into the chain, so each iteration starts from an untouched copy,
    // made while the clock is paused.
    auto chain = base;
    state.ResumeTiming();
    options_chain::apply_model_greeks(chain, now);
    benchmark::DoNotOptimize(chain);
  }
  benchkit::report_peak_memory(state);
}

// The same step written on the reference: IV from the mid by bisection, then the greeks.
void reference_model_step(domain::OptionChain& chain, timetext::Instant now) {
  const double spot = chain.underlying_price->to_f64();
  // Worked out once for the chain, as its contracts share one expiry. The dereference needs an
  // expiration that gives a time to expiry.
  const double years = *years_to_expiry(chain.expiration, now);
  const auto model = [&](domain::OptionContract& c) {
    const PricingInputs in{spot, c.strike.to_f64(), years, kRiskFreeRate, 0,
                           static_cast<std::uint8_t>(c.side == domain::OptionContractSide::Call ? 0 : 1)};
    const auto sigma = reference::implied_volatility(in, (c.bid->to_f64() + c.ask->to_f64()) / 2);
    // A contract without a solution keeps its fields as they were. Deep in-the-money quotes end
    // here: the 2500 call has a mid of 15.05 while the spot is 2,500 above the strike, so its
    // price lies below the bracket.
    if (!sigma) return;
    const auto g = reference::greeks(in, *sigma);
    // Brought to the same Decimal type as our results, so this side pays for the conversion too.
    c.implied_volatility = decimal6(*sigma);
    c.greeks = domain::OptionGreeks{*decimal6(g.price), *decimal6(g.delta), *decimal6(g.gamma),
                                    *decimal6(g.theta), *decimal6(g.vega), *decimal6(g.rho)};
  };
  for (auto& c : chain.calls) model(c);
  for (auto& c : chain.puts) model(c);
}

// Both sides start from a fresh copy of the chain inside the timed part, so the ratio includes
// one copy on each side.
void BM_ModelStep20000VsErfcReference(benchmark::State& state) {
  const auto base = big_chain();
  const auto now = timetext::parse_rfc3339("2026-12-17T15:00:00Z").value();
  // Declared outside the two lambdas so that the chains of the last pass are still there for the
  // comparison after the timing.
  domain::OptionChain ours, reference_chain;
  const double speed = benchkit::time_beside(
      state,
      [&] {
        // The assignment also wipes the results of the previous pass, which would otherwise
        // already be filled in.
        ours = base;
        options_chain::apply_model_greeks(ours, now);
        benchmark::DoNotOptimize(ours);
        return true;
      },
      [&] {
        reference_chain = base;
        reference_model_step(reference_chain, now);
        benchmark::DoNotOptimize(reference_chain);
        return true;
      });
  double iv_gap = 0;
  std::size_t solved = 0;
  // Both chains are copies of one base, so the same index is the same contract. The gap is taken
  // over the calls.
  for (std::size_t i = 0; i < ours.calls.size(); ++i) {
    const auto& a = ours.calls[i];
    const auto& b = reference_chain.calls[i];
    // A call counts when both sides found a volatility; one solved by a single side doesn't enter
    // the gap.
    if (!a.implied_volatility || !b.implied_volatility) continue;
    ++solved;
    iv_gap = std::max(iv_gap, std::fabs(a.implied_volatility->to_f64() - b.implied_volatility->to_f64()));
  }
  state.counters["erfc_time_over_ours"] = speed;
  state.counters["largest_call_iv_difference"] = iv_gap;
  // Read this with the gap: a largest difference of 0 says something only if calls were solved by
  // both.
  state.counters["calls_solved_by_both"] = static_cast<double>(solved);
  benchkit::report_peak_memory(state);
}

BENCHMARK(BM_ModelStep20000VsErfcReference)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ImpliedVolatilityGrid)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_GreeksGrid)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ModelStep20000Contracts)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace kova::app::option_visuals
