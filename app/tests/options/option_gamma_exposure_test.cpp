// The gamma exposure figures: inputs, greeks, strike rows under both conventions, levels,
// profiles, the flip search and the straddle's expected move.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "options/option_gamma_exposure.hpp"

namespace {

using namespace kova::app::option_visuals;
using kova::Decimal;
using kova::domain::OptionDealerConvention;

// Dereferences without a check, so v must be a finite number that Decimal can hold.
Decimal dec(double v) { return *Decimal::from_f64(v); }
// Turns an absent value into "null", so a missing level fails as a readable string comparison
// instead of a bad dereference.
std::string text(const std::optional<Decimal>& d) { return d ? d->to_string() : "null"; }

// Side 0 is a call and 1 a put. Quoted gamma and delta keep their defaults; tests that need them
// set them afterwards.
GammaInput input(double strike, double oi, double iv, std::uint8_t side, double days = 30) {
  GammaInput in;
  in.strike = strike;
  in.open_interest = oi;
  in.implied_volatility = iv;
  in.days = days;
  in.side = side;
  return in;
}

TEST(OptionGammaExposure, GreeksAgainstErfc) {
  const GammaInput call = input(100, 1, 0.2, 0, 73);
  const double t = 73.0 / 365;
  // Black-Scholes d1 with spot equal to strike, so the logarithm is 0. Here t = 0.2, and d1 =
  // (0.02 + 0.045) x 0.2 / (0.2 x 0.4472), about 0.145.
  const double d1 = (std::log(1.0) + (0.5 * 0.04 + 0.045) * t) / (0.2 * std::sqrt(t));
  const double n = std::exp(-d1 * d1 / 2) / std::sqrt(2 * M_PI);
  const ExposureGreeks g = exposure_greeks(call, 100);
  EXPECT_NEAR(g.gamma, n / (100 * 0.2 * std::sqrt(t)), 1e-12);
  // The tolerance is wider than for gamma because the code's normal distribution is a polynomial
  // approximation, while erfc is accurate to nearly full precision.
  EXPECT_NEAR(g.delta, 0.5 * std::erfc(-d1 / std::sqrt(2.0)), 1e-6);  // the 26.2.17 normal
  // Put and call delta at one strike differ by exactly 1, and both rest on the same approximated
  // value, so this check can be tight.
  EXPECT_NEAR(exposure_greeks(input(100, 1, 0.2, 1, 73), 100).delta, g.delta - 1, 1e-12);
  // no IV: the quoted greeks, no charm or vanna
  GammaInput quoted = input(100, 1, 0, 0);
  quoted.gamma = 0.03;
  quoted.delta = 0.4;
  const ExposureGreeks q = exposure_greeks(quoted, 100);
  EXPECT_EQ(q.gamma, 0.03);
  EXPECT_EQ(q.delta, 0.4);
  EXPECT_EQ(q.charm, 0);
  EXPECT_EQ(q.vanna, 0);
  // dte 0 is valued at 0.0833 of a day, not at expiry
  EXPECT_TRUE(std::isfinite(exposure_greeks(input(100, 1, 0.2, 0, 0), 100).gamma));
}

TEST(OptionGammaExposure, RowsAndConvention) {
  // Strike 90 comes last here but first in the rows, which are sorted by strike; index 1 below is
  // therefore strike 100. The two inputs at 100 differ in side and expiry.
  const std::vector<GammaInput> inputs{input(100, 1000, 0.2, 0), input(100, 500, 0.25, 1, 60), input(110, 0, 0.2, 0),
                                       input(90, 200, 0.3, 1)};
  const auto longs = gamma_strike_rows(inputs, 100, OptionDealerConvention::LongCalls);
  const auto flipped = gamma_strike_rows(inputs, 100, OptionDealerConvention::Flipped);
  ASSERT_EQ(longs.size(), 2U);  // no open interest at 110: no row
  EXPECT_EQ(longs[1].strike, 100);
  EXPECT_EQ(longs[1].call_open_interest, 1000);
  EXPECT_EQ(longs[1].put_open_interest, 500);  // both expiries in one row
  EXPECT_GT(longs[1].call_gex, 0);
  EXPECT_LT(longs[1].put_gex, 0);
  for (std::size_t i = 0; i < longs.size(); ++i) {
    // Swapping the convention reverses the sign of the gamma figures only; delta and vanna
    // exposure keep theirs.
    EXPECT_DOUBLE_EQ(flipped[i].call_gex, -longs[i].call_gex);
    EXPECT_DOUBLE_EQ(flipped[i].net_gex, -longs[i].net_gex);
    EXPECT_DOUBLE_EQ(flipped[i].dex, longs[i].dex);
    EXPECT_DOUBLE_EQ(flipped[i].vanna, longs[i].vanna);
  }
  // spot 0: exposures vanish, open interest stays
  const auto no_spot = gamma_strike_rows(inputs, 0, OptionDealerConvention::LongCalls);
  EXPECT_EQ(no_spot[1].net_gex, 0);
  EXPECT_EQ(no_spot[1].call_open_interest, 1000);
  // A flip is searched around the spot, so a spot of 0 gives no answer rather than a price.
  EXPECT_FALSE(gamma_flip(inputs, 0, OptionDealerConvention::LongCalls).has_value());
}

// Net is derived from the two sides, so a row cannot contradict itself. dex borrows the call
// figure to give the profile scales something to measure; charm is left at its default.
GammaStrikeRow row(double strike, double call_gex, double put_gex) {
  GammaStrikeRow r;
  r.strike = strike;
  r.call_gex = call_gex;
  r.put_gex = put_gex;
  r.net_gex = call_gex + put_gex;
  r.dex = call_gex;
  return r;
}

TEST(OptionGammaExposure, LevelsWallsAndTotals) {
  // Net values are -3, -3, 0, 4, 4 and 0, with deliberate ties at 90/95 and 105/110 to pin down
  // how each function breaks them.
  const std::vector<GammaStrikeRow> rows{row(90, 0, -3), row(95, 0, -3), row(100, 1, -1), row(105, 4, 0),
                                         row(110, 4, 0), row(115, 0, 0)};
  const auto levels = gamma_levels(rows, 100);
  EXPECT_EQ(text(levels.call_resistance), "110.000000");  // equal values: the higher strike
  EXPECT_EQ(text(levels.put_support), "95.000000");
  EXPECT_EQ(text(levels.max_absolute_gex), "110.000000");
  // Only three walls are returned. After 105 and 110 with 4 each, 90 and 95 tie at 3 for the last
  // place and the lower strike takes it, the reverse of the tie rule for levels.
  const auto walls = gamma_walls(rows);
  ASSERT_EQ(walls.size(), 3U);
  EXPECT_EQ(walls[0].strike, 105);  // equal |netGex|: ascending strike
  EXPECT_EQ(walls[1].strike, 110);
  EXPECT_EQ(walls[2].strike, 90);
  // Totals are summed from net values: 4 + 4 = 8 and -3 - 3 = -6. The row at 100 nets to 0 and
  // adds to neither; summing calls and puts apart would give 9 and -7.
  const auto totals = gamma_totals(rows);
  EXPECT_EQ(totals.net_gex.to_string(), "2.000000");
  EXPECT_EQ(totals.positive_gex.to_string(), "8.000000");
  EXPECT_EQ(totals.negative_gex.to_string(), "-6.000000");
  // The rows carry no open interest, so the ratio has no denominator and is absent.
  EXPECT_EQ(text(totals.open_interest_put_call), "null");
  const std::vector<GammaStrikeRow> none;
  EXPECT_EQ(text(gamma_levels(none, 100).call_resistance), "null");
  // The floor of 1 gives callers a nonzero divisor even when there are no rows.
  EXPECT_EQ(max_absolute_exposure(none), 1);
}

TEST(OptionGammaExposure, Profiles) {
  const std::vector<GammaStrikeRow> one{row(100, 0.5, 0)};
  const auto single = gamma_profiles(one);
  EXPECT_EQ(single.net_gex[0].value.to_string(), "0.500000");
  EXPECT_EQ(single.dex_scale.to_string(), "1.000000");  // below 1: the floor
  // The charm scale has no floor of 1, unlike the dex scale: with no charm it is 0.
  EXPECT_EQ(single.charm_scale.to_string(), "0.000000");
  // Each value is smoothed with weights .25, .5, .25, and at either end the row stands in for its
  // missing neighbour. The last one is .5 x 0 + .25 x 8 + .25 x 0 = 2.
  const std::vector<GammaStrikeRow> three{row(90, 4, 0), row(100, 8, 0), row(110, 0, 0)};
  const auto p = gamma_profiles(three);
  EXPECT_EQ(p.net_gex[0].value.to_string(), "5.000000");  // .5*4 + .25*4 + .25*8
  EXPECT_EQ(p.net_gex[1].value.to_string(), "5.000000");  // .5*8 + .25*4 + .25*0
  EXPECT_EQ(p.net_gex[2].value.to_string(), "2.000000");
  // The running total ends at 4 + 8 + 0 = 12, which is also the largest and so sets the scale.
  EXPECT_EQ(p.cumulative[2].value.to_string(), "12.000000");
  EXPECT_EQ(p.cumulative_scale.to_string(), "12.000000");
}

TEST(OptionGammaExposure, FlipSearch) {
  // no open interest anywhere: every segment crosses at its upper price; the nearest is spot
  const std::vector<GammaInput> idle{input(100, 0, 0.2, 0)};
  EXPECT_NEAR(*gamma_flip(idle, 100, OptionDealerConvention::LongCalls), 100, 1e-9);
  // long calls above, puts below: the total changes sign between the two strikes
  const std::vector<GammaInput> split{input(90, 1000, 0.2, 1), input(110, 1000, 0.2, 0)};
  const auto flip = gamma_flip(split, 100, OptionDealerConvention::LongCalls);
  ASSERT_TRUE(flip.has_value());
  EXPECT_GT(*flip, 90);
  EXPECT_LT(*flip, 110);
  // Reversing the convention negates the total at each price, so it crosses zero at the same
  // place.
  EXPECT_NEAR(*gamma_flip(split, 100, OptionDealerConvention::Flipped), *flip, 1e-9);
  // An empty list has no flip at all, unlike inputs without open interest, which gave the spot.
  EXPECT_FALSE(gamma_flip({}, 100, OptionDealerConvention::LongCalls).has_value());
}

// The side is not set; which list of the chain a contract sits in decides whether it counts as a
// call or a put.
kova::domain::OptionContract contract(double strike, std::optional<double> last) {
  kova::domain::OptionContract c;
  c.strike = dec(strike);
  if (last) c.last_price = dec(*last);
  return c;
}

TEST(OptionGammaExposure, ExpectedMove) {
  kova::domain::OptionChain chain;
  chain.calls = {contract(95, 7), contract(100, 3.01)};
  chain.puts = {contract(100, 2)};
  // Strike 100 is nearest to 101, so the straddle costs 3.01 + 2 = 5.01 and the range is 101 plus
  // or minus that. As a share of spot, 5.01 / 101 is 4.9604 percent, rounded to 4.96 before
  // printing.
  const auto move = expected_move(chain, 101);
  ASSERT_TRUE(move.has_value());
  EXPECT_EQ(move->dollars.to_string(), "5.010000");
  EXPECT_EQ(move->upper.to_string(), "106.010000");
  EXPECT_EQ(move->lower.to_string(), "95.990000");
  EXPECT_EQ(move->pct.to_string(), "4.960000");
  // The 95 call still has a price of 7, but it is not used as a substitute: no price at the
  // nearest strike means no expected move.
  chain.calls[1].last_price.reset();  // the nearest call has no last price
  EXPECT_FALSE(expected_move(chain, 101).has_value());
  EXPECT_FALSE(expected_move(chain, 0).has_value());
}

TEST(OptionGammaExposure, OpenInterestExpiring) {
  // Only the 3-day input counts as expiring, so the share is 250 / (250 + 750) = 25 percent; the
  // 10-day one adds to the total alone.
  const std::vector<GammaInput> inputs{input(100, 250, 0.2, 0, 3), input(100, 750, 0.2, 1, 10)};
  EXPECT_NEAR(*percent_open_interest_expiring(inputs), 25, 1e-12);
  const std::vector<GammaInput> none{input(100, 0, 0.2, 0)};
  // Zero total open interest gives no value instead of a division by zero.
  EXPECT_FALSE(percent_open_interest_expiring(none).has_value());
}

}  // namespace
