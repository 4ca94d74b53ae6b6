// The option visuals on a 2,000-contract chain (8 expiries of 125 strikes a side): the volatility
// surface (gamma mesh on the delta axis), the gamma exposure (rows, profiles, the 81-price flip
// search), and the contracts' gammas beside the plain erfc reference (time ratio and largest
// difference). Peak memory for each.
#include <benchmark/benchmark.h>

#include <cmath>
#include <string>
#include <vector>

#include "erfc_reference.hpp"
#include "kova/benchkit/beside.hpp"
#include "kova/benchkit/peak_memory.hpp"
#include "kova/timetext/timetext.hpp"
#include "options/option_gamma_exposure.hpp"
#include "options/option_pricing.hpp"
#include "options/option_volatility_surface.hpp"

namespace kova::app::option_visuals {
namespace {

// 125 strikes, two sides and 8 expiries make the 2,000 contracts.
constexpr int kStrikesPerSide = 125;
// Must equal the underlying price set on the chains, since the smile and the exposure are both
// centred on it.
constexpr double kSpot = 500;

// A fixed time, the day before the first expiry, so the surface doesn't depend on the day the
// benchmark is run.
const kova::timetext::Instant kNow = kova::timetext::parse_rfc3339("2026-12-17T15:00:00Z").value();

// Quoted on both sides with a smile in the volatility, painted by a quote source (gated legs).
std::vector<domain::OptionChain> chains_2000() {
  const char* expiries[] = {"2026-12-18", "2026-12-24", "2027-01-15", "2027-02-19",
                            "2027-03-19", "2027-06-18", "2027-09-17", "2027-12-17"};
  std::vector<domain::OptionChain> out;
  std::uint16_t dte = 1;
  for (const char* expiry : expiries) {
    domain::OptionChain chain;
    chain.ticker = "SPY";
    chain.expiration = expiry;
    chain.dte = dte;
    // Gives 1, 7, 19, 43, 91, 187, 379 and 763 days over the eight expiries. The sequence is made
    // by this rule and not counted from the dates.
    dte = static_cast<std::uint16_t>(dte * 2 + 5);
    chain.underlying_price = Decimal(500);
    chain.quote_provider = domain::ProviderId::Alpaca;
    for (int i = 0; i < kStrikesPerSide; ++i) {
      // Strikes run from 300 to 696.8. The spot falls between two of them, 498.4 and 501.6.
      const double k = 300 + i * 3.2;
      for (auto side : {domain::OptionContractSide::Call, domain::OptionContractSide::Put}) {
        domain::OptionContract c;
        c.side = side;
        c.strike = *Decimal::from_f64(k);
        c.dte = chain.dte;
        c.open_interest = Decimal(100 + i);
        // The volatility is 0.18 at the spot and grows with the distance from it: strike 300 gives
        // 0.18 + 200 / 500 * 0.3 = 0.30.
        c.implied_volatility = Decimal::from_f64(0.18 + std::fabs(k - kSpot) / kSpot * 0.3);
        c.implied_volatility_source = domain::ImpliedVolatilitySource::Quote;
        c.bid = Decimal(5);
        c.ask = *Decimal::from_f64(5.2);
        (side == domain::OptionContractSide::Call ? chain.calls : chain.puts).push_back(std::move(c));
      }
    }
    out.push_back(std::move(chain));
  }
  return out;
}

void BM_Surface2000ContractsGammaDeltaAxis(benchmark::State& state) {
  const auto chains = chains_2000();
  for (auto _ : state) {
    SurfaceInputs in;
    in.ticker = "SPY";
    // Copied on each iteration because the inputs are moved into build_surface. The copy is inside
    // the measured time.
    in.chains = chains;
    in.spot = kSpot;
    in.metric = domain::OptionSurfaceMetric::Gamma;
    in.axis = domain::OptionSurfaceAxis::Delta;
    in.now = kNow;
    benchmark::DoNotOptimize(build_surface(std::move(in)));
  }
  benchkit::report_peak_memory(state);
}

void BM_GammaExposure2000Contracts(benchmark::State& state) {
  const auto chains = chains_2000();
  for (auto _ : state) {
    // Built once per iteration and used twice: the rows and the flip search both start from these
    // inputs.
    const auto inputs = gamma_inputs(chains);
    const auto rows = gamma_strike_rows(inputs, kSpot, domain::OptionDealerConvention::LongCalls);
    // Only the profiles work on this window. The flip search below takes the full set of inputs.
    const auto window = strike_window(rows, kSpot, 80);
    benchmark::DoNotOptimize(gamma_profiles(window));
    benchmark::DoNotOptimize(gamma_flip(inputs, kSpot, domain::OptionDealerConvention::LongCalls));
  }
  benchkit::report_peak_memory(state);
}

// The gammas the exposure rows are made of, ours against the reference on the same inputs.
void BM_Gammas2000VsErfcReference(benchmark::State& state) {
  const auto chains = chains_2000();
  const auto inputs = gamma_inputs(chains);
  // Both bodies walk the same inputs in the same order and keep just the gamma, so the ratio
  // compares equal work.
  const double speed = benchkit::time_beside(
      state,
      [&] {
        for (const auto& input : inputs) benchmark::DoNotOptimize(exposure_greeks(input, kSpot).gamma);
        return true;
      },
      [&] {
        for (const auto& input : inputs) {
          // The reference takes its time in years. The floor of 0.0833 days, about two hours,
          // keeps that time above zero for a contract at its expiry; one day gives 1 / 365.
          const PricingInputs in{kSpot, input.strike, std::fmax(input.days, 0.0833) / 365, kRiskFreeRate, 0, input.side};
          benchmark::DoNotOptimize(reference::greeks(in, input.implied_volatility).gamma);
        }
        return true;
      });
  // A separate pass after the timing, so finding the largest absolute difference costs neither
  // side anything.
  double gap = 0;
  for (const auto& input : inputs) {
    const PricingInputs in{kSpot, input.strike, std::fmax(input.days, 0.0833) / 365, kRiskFreeRate, 0, input.side};
    gap = std::max(gap, std::fabs(exposure_greeks(input, kSpot).gamma - reference::greeks(in, input.implied_volatility).gamma));
  }
  state.counters["erfc_time_over_ours"] = speed;
  state.counters["largest_gamma_difference"] = gap;
  // Counted from the inputs actually priced, so a leg left out by gamma_inputs would show here as
  // a number below 2,000.
  state.counters["contracts"] = static_cast<double>(inputs.size());
  benchkit::report_peak_memory(state);
}

BENCHMARK(BM_Surface2000ContractsGammaDeltaAxis)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_GammaExposure2000Contracts)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Gammas2000VsErfcReference)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace kova::app::option_visuals
