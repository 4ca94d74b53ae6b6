// The volatility surface figures: sampling, the gated and weighted smile, interpolation, skew,
// the 30-day row, the colour range, the mesh and the assembled surface.
#include "options/option_volatility_surface.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "kova/log/log.hpp"
#include "kova/timetext/timetext.hpp"
#include "options/option_pricing.hpp"

namespace kova::app::option_visuals {
namespace {

using domain::OptionContractSide;
using domain::OptionSurfaceAxis;
using domain::OptionSurfaceMetric;

// Checks the volatility surface from single helpers up to the assembled result, using values small
// enough to work out by hand. Builders turn literal quotes into contracts and chains, which
// surface_leg reduces to weighted smile points; skew, mesh and term shape are then tested on
// hand-made rows before build_surface runs the whole path. A fixed clock and a forward of 100 make
// strikes read directly as percentages of the forward. Volatilities go in as fractions on
// contracts and come out as percentages on points and rows.
Decimal dec(const char* text) { return Decimal::parse(text).value(); }

// One year before the 2027-01-15 close (21:00 UTC in winter): T is exactly 1.
const kova::timetext::Instant kNow = kova::timetext::parse_rfc3339("2026-01-15T21:00:00Z").value();

// A missing bid or ask differs from one of 0.0: the first is gated as OneSided, the second as
// TooCheap. The strike is a borrowed pointer and must stay alive until contract() has parsed it.
struct Quote {
  const char* strike;
  std::optional<double> iv;
  double open_interest = 0;
  std::optional<double> bid;
  std::optional<double> ask;
  bool solved_from_quote = true;
};

domain::OptionContract contract(OptionContractSide side, const Quote& q) {
  domain::OptionContract c;
  c.side = side;
  c.strike = dec(q.strike);
  c.open_interest = *Decimal::from_f64(q.open_interest);
  // Without a volatility the source stays unset too, and the leg reports the contract as
  // NoVolatility.
  if (q.iv) c.implied_volatility = Decimal::from_f64(*q.iv);
  if (q.iv)
    c.implied_volatility_source =
        q.solved_from_quote ? domain::ImpliedVolatilitySource::Quote : domain::ImpliedVolatilitySource::Provider;
  if (q.bid) c.bid = Decimal::from_f64(*q.bid);
  if (q.ask) c.ask = Decimal::from_f64(*q.ask);
  return c;
}

// A dividend yield equal to the rate puts the forward exactly on the spot of 100.
domain::OptionChain chain_of(std::vector<Quote> calls, std::vector<Quote> puts, const char* expiry = "2027-01-15") {
  domain::OptionChain chain;
  chain.ticker = "SPY";
  chain.expiration = expiry;
  // This literal has to follow kRiskFreeRate. If the two differ, the forward leaves 100 and the
  // window edges tested at 50, 98, 102 and 200 no longer fall on the limits.
  chain.dividend_yield = dec("0.045");
  for (const auto& q : calls) chain.calls.push_back(contract(OptionContractSide::Call, q));
  for (const auto& q : puts) chain.puts.push_back(contract(OptionContractSide::Put, q));
  return chain;
}

TEST(VolatilitySurface, EvenSamplingKeepsTheEndsAndDropsAdjacentRepeats) {
  const auto numbered = [](int n) {
    std::vector<std::string> out;
    for (int i = 0; i < n; ++i) out.push_back(std::to_string(i));
    return out;
  };
  struct Case {
    std::vector<std::string> items;
    std::vector<std::string> picked;
  };
  // Positions are i·(n-1)/7 rounded down. For ten items that is 0, 1.29, 2.57, 3.86, 5.14, 6.43,
  // 7.71 and 9, hence the jump from 3 to 5. In the last case seven picks are "a" and collapse into
  // one.
  const Case cases[] = {
      {numbered(10), {"0", "1", "2", "3", "5", "6", "7", "9"}},
      {numbered(20), {"0", "2", "5", "8", "10", "13", "16", "19"}},
      {numbered(8), numbered(8)},
      {{}, {}},
      {{"a", "a", "a", "a", "a", "a", "a", "a", "b"}, {"a", "b"}},
  };
  for (const auto& c : cases) EXPECT_EQ(sample_evenly(c.items, kSurfaceExpiries), c.picked);
}

TEST(VolatilitySurface, SmileIsLinearInsideAndFlatOutside) {
  const std::vector<std::pair<double, double>> smile{{90, 30}, {100, 20}, {110, 0}, {120, 24}};
  struct Case {
    double x;
    std::optional<double> value;
  };
  // At 95 the value is halfway between 30 and 20. At 105 the right neighbour is 0, which means no
  // value, so there is no answer rather than a slope down towards zero.
  const Case cases[] = {{80, 30}, {90, 30}, {95, 25}, {100, 20}, {105, std::nullopt},  // a pair with 0 is skipped
                        {130, 24}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.x);
    EXPECT_EQ(smile_value_at(smile, c.x), c.value);
  }
  EXPECT_FALSE(smile_value_at({}, 100));
  // The flat extension obeys the same rule: an end point of 0 is not repeated outwards.
  const std::vector<std::pair<double, double>> zero_ends{{90, 0}, {110, 0}};
  EXPECT_FALSE(smile_value_at(zero_ends, 80));
  EXPECT_FALSE(smile_value_at(zero_ends, 120));
}

// One contract at a time through the window and the gates.
TEST(VolatilitySurface, LegWindowAndGates) {
  // The drop events are read at Debug level. The level is shared beyond this test, so it goes back
  // to Info at the end.
  log::set_level(log::Level::Debug);
  // There are three outcomes: used, dropped by a named gate, or skipped by the strike window. A
  // skipped contract has used 0 and no gate, and does not add to the dropped count.
  struct Case {
    const char* name;
    bool call;
    Quote quote;
    bool gated;
    int used;
    const char* gate;  // nullptr: not dropped
  };
  // Some rows also fix the order of the gates. The provider row has a 0.0 quote yet reports
  // NotSolvedFromQuote, and zero volatility is reported before the missing quote. For the spread,
  // 1.0 to 2.1 is 1.1 wide against half a mid of 0.775, while 3.0 to 5.0 is 2 wide against exactly
  // 2 and passes.
  const Case cases[] = {
      {"put beyond 1.02 is skipped", false, {"105", 0.2}, false, 0, nullptr},
      {"call below 0.98 is skipped", true, {"95", 0.2}, false, 0, nullptr},
      {"below the window", false, {"49.99", 0.2}, false, 0, nullptr},
      {"window edge 0.5", false, {"50", 0.2}, false, 1, nullptr},
      {"window edge 2.0", true, {"200", 0.2}, false, 1, nullptr},
      {"band edge 0.98, call", true, {"98", 0.2}, false, 1, nullptr},
      {"band edge 1.02, put", false, {"102", 0.2}, false, 1, nullptr},
      {"no volatility", true, {"110", std::nullopt}, false, 0, "NoVolatility"},
      {"zero volatility", true, {"110", 0.0}, true, 0, "NoVolatility"},
      {"ungated takes a one-sided quote", true, {"110", 0.2}, false, 1, nullptr},
      {"provider volatility when gated", true, {"110", 0.2, 0, 0.0, 0.0, false}, true, 0, "NotSolvedFromQuote"},
      {"one-sided", true, {"110", 0.2, 0, 1.0, std::nullopt}, true, 0, "OneSided"},
      {"zero bid", true, {"110", 0.2, 0, 0.0, 1.0}, true, 0, "TooCheap"},
      {"mid below 0.05", true, {"110", 0.2, 0, 0.02, 0.07}, true, 0, "TooCheap"},
      {"spread above half the mid", true, {"110", 0.2, 0, 1.0, 2.1}, true, 0, "TooWide"},
      {"spread of exactly half the mid", true, {"110", 0.2, 0, 3.0, 5.0}, true, 1, nullptr},
      {"450 % even ungated", true, {"110", 4.5}, false, 0, "OutOfBand"},
      {"below 1 %", true, {"110", 0.009, 0, 1.0, 1.1}, true, 0, "OutOfBand"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new capture for each case keeps events of earlier cases out of the count.
    log::Capture capture;
    // The contract goes on one side only, because the band around the forward cuts calls from
    // below and puts from above.
    const auto chain = c.call ? chain_of({c.quote}, {}) : chain_of({}, {c.quote});
    const auto leg = surface_leg(chain, 100, c.gated, kNow);
    // The leg exists even when its single contract was skipped or refused.
    ASSERT_TRUE(leg);
    EXPECT_NEAR(leg->forward, 100, 1e-9);
    EXPECT_EQ(leg->quotes_used, unsigned(c.used));
    EXPECT_EQ(leg->points.size(), std::size_t(c.used));
    EXPECT_EQ(leg->quotes_dropped, c.gate ? 1U : 0U);
    const auto dropped = capture.events("surface_leg_dropped");
    ASSERT_EQ(dropped.size(), c.gate ? 1U : 0U);
    if (c.gate) {
      EXPECT_EQ(dropped[0].target, "kova.options");
      // The text fixes strike 110 and side Call, which holds because each gated case above is a
      // 110 call. A dropped case with another strike or a put needs this line to change.
      EXPECT_EQ(dropped[0].line, std::string("event=surface_leg_dropped ticker=SPY expiry=2027-01-15 strike=110 side=Call gate=") + c.gate);
    }
  }
  log::set_level(log::Level::Info);
}

TEST(VolatilitySurface, LegWeighsByOpenInterestAndMergesEqualStrikes) {
  // A call and a put at the forward both feed the one point: (0.20·1 + 0.30·3) / 4 = 0.275.
  auto chain = chain_of({{"100", 0.20, 0}, {"110", 0.30, 0.5}, {"110.00", 0.20, 2}}, {{"100.0", 0.30, 3}});
  const auto leg = surface_leg(chain, 100, false, kNow);
  ASSERT_TRUE(leg);
  // Strikes merge by value, not by text: "100" with "100.0", and "110" with "110.00".
  ASSERT_EQ(leg->points.size(), 2U);
  EXPECT_EQ(leg->points[0].strike, 100);
  // The call with open interest 0 still weighs 1; with weight 0 the result would be 30.
  EXPECT_EQ(leg->points[0].iv, 27.5);
  // open interest 0.5 weighs 1: (0.30·1 + 0.20·2) / 3
  EXPECT_EQ(leg->points[1].iv, std::round(0.7 / 3 * 1000) / 10);
  // The average is written out as a sum over 4 because the deltas are compared for exact equality;
  // a literal 0.275 could differ in the last bit.
  const auto greeks = option_greeks(PricingInputs{100, 100, 1, kRiskFreeRate, 0.045, 0}, (0.20 * 1 + 0.30 * 3) / 4);
  EXPECT_EQ(leg->points[0].call_delta, greeks->delta.to_f64());
  EXPECT_EQ(leg->quotes_used, 4U);

  // No spot or an unreadable expiry gives no leg at all, unlike the refused contracts below, which
  // give an empty leg with a count.
  EXPECT_FALSE(surface_leg(chain, 0, false, kNow));
  chain.expiration = "next friday";
  EXPECT_FALSE(surface_leg(chain, 100, false, kNow));
  // every contract refused: the leg is there with its count and no points
  const auto refused = surface_leg(chain_of({{"110", std::nullopt}}, {{"90", 5.0}}), 100, false, kNow);
  ASSERT_TRUE(refused);
  EXPECT_TRUE(refused->points.empty());
  // The call has no volatility and the put's 500 % is out of band, which applies without gating
  // too.
  EXPECT_EQ(refused->quotes_dropped, 2U);
}

SurfaceLeg wing_leg() {
  SurfaceLeg leg;
  leg.forward = 100;
  // With a discount of 1 the size of a put's delta is 1 minus the call delta, so 0.80 at strike 90
  // reads as a put of 0.20 and 0.70 at 95 as 0.30.
  leg.dividend_discount = 1;
  // Each point is strike, volatility in percent and call delta, in rising strike order.
  leg.points = {{80, 30, 0.95}, {90, 25, 0.80}, {95, 22, 0.70}, {100, 20, 0.5},
                {105, 19, 0.35}, {110, 18, 0.22}, {120, 17, 0.10}};
  return leg;
}

TEST(VolatilitySurface, SkewAtTheQuarterDeltaWings) {
  const auto skew = expiry_skew("2027-01-15", 30, wing_leg());
  ASSERT_TRUE(skew);
  // put wing halfway between d 0.20 and 0.30; call wing 10/13 of the way from d 0.35 to 0.22
  EXPECT_EQ(skew->put_wing_iv.to_string(), "23.500000");
  EXPECT_EQ(skew->put_wing_strike.to_string(), "92.500000");
  EXPECT_EQ(skew->atm_iv.to_string(), "20.000000");
  // The unrounded value is 19 - 10/13 = 18.23, shown to a tenth. The strike is 105 + 5·10/13 =
  // 108.846, shown to a hundredth.
  EXPECT_EQ(skew->call_wing_iv.to_string(), "18.200000");
  EXPECT_EQ(skew->call_wing_strike.to_string(), "108.850000");
  EXPECT_EQ(skew->risk_reversal.to_string(), "5.300000");  // from the unrounded wings
  EXPECT_EQ(skew->butterfly.to_string(), "0.900000");  // (23.5 + 18.23) / 2 - 20
  EXPECT_EQ(skew->dte, 30);

  auto one_put = wing_leg();
  // The put left at 95 has a delta of 0.30, so no pair below the forward encloses 0.25.
  one_put.points.erase(one_put.points.begin(), one_put.points.begin() + 2);  // 95 alone below the forward
  EXPECT_FALSE(expiry_skew("2027-01-15", 30, one_put));
  auto no_crossing = wing_leg();
  // Call deltas of 0.4 all the way up never reach 0.25. One missing wing is enough to lose the
  // whole row.
  for (auto& p : no_crossing.points)
    if (p.strike > 100) p.call_delta = 0.4;
  EXPECT_FALSE(expiry_skew("2027-01-15", 30, no_crossing));
  EXPECT_FALSE(expiry_skew("2027-01-15", 30, SurfaceLeg{}));
}

// Fills just the fields the 30-day row is compared on; expiry and wings stay at their defaults.
domain::ExpirySkew skew_at(std::uint16_t dte, const char* atm, const char* rr, const char* bf) {
  domain::ExpirySkew row;
  row.dte = dte;
  row.atm_iv = dec(atm);
  row.risk_reversal = dec(rr);
  row.butterfly = dec(bf);
  return row;
}

TEST(VolatilitySurface, ThirtyDayRow) {
  struct Case {
    std::vector<domain::ExpirySkew> rows;
    std::optional<domain::ConstantMaturitySkew> expected;
  };
  const auto row = [](const char* atm, const char* rr, const char* bf, bool bracketed) {
    return domain::ConstantMaturitySkew{30, dec(atm), dec(rr), dec(bf), bracketed};
  };
  // With no expiry on one side of 30 days, the nearest row is copied unchanged and marked as not
  // bracketed: 45 days from above, 14 from below. A row at exactly 30 days is taken as it is and
  // counts as bracketed, whatever its neighbours hold.
  const Case cases[] = {
      // weight 10/25 between 20 and 45 days
      {{skew_at(20, "20", "2", "1"), skew_at(45, "25", "4.5", "0.5")}, row("22.000000", "3.000000", "0.800000", true)},
      // 9/21 between 21 and 42 days, then tenth
      {{skew_at(21, "18", "1", "0"), skew_at(42, "25", "-1", "2.1")}, row("21.000000", "0.100000", "0.900000", true)},
      {{skew_at(45, "25", "4.5", "0.5"), skew_at(60, "30", "1", "1")}, row("25.000000", "4.500000", "0.500000", false)},
      {{skew_at(7, "19", "1", "1"), skew_at(14, "20", "2", "2")}, row("20.000000", "2.000000", "2.000000", false)},
      {{skew_at(7, "19", "1", "1"), skew_at(30, "21", "2", "3"), skew_at(60, "30", "4", "4")},
       row("21.000000", "2.000000", "3.000000", true)},
      {{}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(constant_maturity_skew(c.rows, kSkewTenorDays), c.expected);
}

TEST(VolatilitySurface, ColourRangeCutsTheTailsFromTwentyValues) {
  std::vector<double> values;
  // Values go in from high to low, so the function has to order them itself.
  for (int i = 20; i >= 1; --i) values.push_back(i);
  const auto twenty = value_range(values, kColourLow, kColourHigh);
  ASSERT_TRUE(twenty);
  EXPECT_EQ(twenty->low, 2);  // sorted positions 1 and 18
  EXPECT_EQ(twenty->high, 19);
  // Removes the 1. Below twenty values no tail is cut, so the range is the full extent.
  values.pop_back();  // 19 values: 2 .. 20
  const auto nineteen = value_range(values, kColourLow, kColourHigh);
  EXPECT_EQ(nineteen->low, 2);
  EXPECT_EQ(nineteen->high, 20);
  const std::vector<double> one{7.5};
  // A single value is both ends of the range.
  EXPECT_EQ(value_range(one, kColourLow, kColourHigh)->high, 7.5);
  EXPECT_FALSE(value_range({}, kColourLow, kColourHigh));
}

// The rows share one expiry text and are told apart by their days. Points are strike and
// volatility in percent.
domain::SurfaceExpiry expiry_row(std::uint16_t dte, std::vector<std::pair<const char*, const char*>> points) {
  domain::SurfaceExpiry row;
  row.expiry = "2027-01-15";
  row.dte = dte;
  for (const auto& [k, iv] : points) row.strikes.push_back({dec(k), dec(iv)});
  return row;
}

TEST(VolatilitySurface, MeshNeedsTwoRowsAndThreeStrikes) {
  const std::vector<domain::SurfaceExpiry> one{expiry_row(30, {{"80", "20"}, {"100", "18"}, {"120", "17"}})};
  EXPECT_FALSE(surface_grid(one, 100, OptionSurfaceMetric::Iv, OptionSurfaceAxis::Strike, std::nullopt));
  // Three rows pass the row count, but together they hold just the strikes 80 and 100. The strikes
  // are counted across rows, not per row.
  const std::vector<domain::SurfaceExpiry> two_strikes{expiry_row(10, {{"80", "20"}, {"100", "18"}}),
                                                       expiry_row(20, {{"80", "21"}}),
                                                       expiry_row(30, {{"100", "19"}, {"80", "0"}})};
  EXPECT_FALSE(surface_grid(two_strikes, 100, OptionSurfaceMetric::Iv, OptionSurfaceAxis::Strike, std::nullopt));
}

TEST(VolatilitySurface, MeshCellsBoundsAndSpotPosition) {
  // dte 0 reads as one day
  const std::vector<domain::SurfaceExpiry> rows{expiry_row(0, {{"90", "30"}, {"100", "20"}}),
                                                expiry_row(60, {{"80", "25"}, {"100", "22"}, {"120", "21"}})};
  const auto iv = surface_grid(rows, 100, OptionSurfaceMetric::Iv, OptionSurfaceAxis::Strike, ValueRange{21, 25});
  ASSERT_TRUE(iv);
  EXPECT_EQ(iv->columns, 50);
  EXPECT_EQ(iv->rows, 2);
  // Cells are stored row by row, 50 to a row, so 0 and 49 are the ends of the first expiry and 50
  // and 99 those of the second.
  EXPECT_EQ(iv->values.size(), 100U);
  EXPECT_TRUE(iv->positions.empty());
  EXPECT_EQ(iv->row_dte, (std::vector<std::uint16_t>{1, 60}));
  // The strike axis spans both rows: 80 and 120 come from the second one, as the first covers just
  // 90 to 100.
  EXPECT_EQ(iv->strike_min.to_string(), "80.000000");
  EXPECT_EQ(iv->strike_max.to_string(), "120.000000");
  // beyond the first row's strikes its ends repeat
  EXPECT_EQ(iv->values[0]->to_string(), "30.000000");
  EXPECT_EQ(iv->values[49]->to_string(), "20.000000");
  EXPECT_EQ(iv->values[50]->to_string(), "25.000000");
  EXPECT_EQ(iv->values[99]->to_string(), "21.000000");
  // the percentile pair, not the cell extremes
  EXPECT_EQ(iv->value_min.to_string(), "21.000000");
  EXPECT_EQ(iv->value_max.to_string(), "25.000000");
  // (100 - 80) / (120 - 80) = 0.5.
  EXPECT_EQ(iv->spot_position->to_string(), "0.500000");

  // delta: extremes of the cells, and a call delta per cell on the delta axis
  const auto delta = surface_grid(rows, 100, OptionSurfaceMetric::Delta, OptionSurfaceAxis::Delta, ValueRange{21, 25});
  ASSERT_TRUE(delta);
  ASSERT_EQ(delta->positions.size(), 100U);
  // Call deltas lie between 0 and 1, so starting from the opposite ends lets the first cell
  // replace both.
  double low = 1, high = 0;
  for (const auto& cell : delta->values) {
    low = std::min(low, cell->to_f64());
    high = std::max(high, cell->to_f64());
  }
  EXPECT_EQ(delta->value_min.to_f64(), low);
  EXPECT_EQ(delta->value_max.to_f64(), high);
  // The first cell is strike 80 at the repeated 30 %, priced over one day because 0 days reads as
  // 1, and with no dividend yield.
  const auto first = option_greeks(PricingInputs{100, 80, 1.0 / 365, kRiskFreeRate, 0, 0}, 0.30);
  EXPECT_EQ(delta->values[0], first->delta);
  EXPECT_EQ(delta->positions[0], first->delta);

  struct Case {
    OptionSurfaceAxis axis;
    double spot;
    std::optional<const char*> position;
  };
  // On the strike axis 90 sits at (90 - 80) / 40 = 0.25, and a spot outside 80 to 120 has no
  // position. The delta axis gives 0.5 even for a spot of 130 beyond the strikes, but nothing
  // without a spot.
  const Case cases[] = {{OptionSurfaceAxis::Moneyness, 100, "0.500000"}, {OptionSurfaceAxis::Strike, 90, "0.250000"},
                        {OptionSurfaceAxis::Strike, 130, std::nullopt},  {OptionSurfaceAxis::Moneyness, 70, std::nullopt},
                        {OptionSurfaceAxis::Delta, 130, "0.500000"},     {OptionSurfaceAxis::Delta, 0, std::nullopt}};
  for (const auto& c : cases) {
    const auto mesh = surface_grid(rows, c.spot, OptionSurfaceMetric::Gamma, c.axis, std::nullopt);
    ASSERT_TRUE(mesh);
    ASSERT_EQ(mesh->spot_position.has_value(), c.position.has_value()) << c.spot;
    if (c.position) {
      EXPECT_EQ(mesh->spot_position->to_string(), *c.position);
    }
    // Cell positions need a priced delta, so a spot of 0 leaves them empty while the mesh is still
    // returned.
    EXPECT_EQ(mesh->positions.empty(), c.axis != OptionSurfaceAxis::Delta || c.spot <= 0);
  }
}

TEST(VolatilitySurface, TermShapeNeedsMoreThanOneAndAHalfPoints) {
  const auto rows = [](const char* first, const char* last) {
    return std::vector<domain::TermStructurePoint>{{"2027-01-15", 7, dec(first)}, {"2027-03-19", 60, dec(last)}};
  };
  EXPECT_EQ(term_shape(rows("18.0", "19.4")), domain::OptionTermShape::Flat);
  // A difference of exactly 1.5 is still Flat.
  EXPECT_EQ(term_shape(rows("18.0", "19.5")), domain::OptionTermShape::Flat);
  EXPECT_EQ(term_shape(rows("18.0", "19.6")), domain::OptionTermShape::Contango);
  EXPECT_EQ(term_shape(rows("19.6", "18.0")), domain::OptionTermShape::Backwardation);
  EXPECT_EQ(term_shape(std::vector<domain::TermStructurePoint>{{"2027-01-15", 7, dec("18")}}),
            domain::OptionTermShape::Unknown);
}

// A smile with both wings: puts below the forward, calls above, both sides at it.
domain::OptionChain smile_chain(const char* expiry, std::uint16_t dte, double level) {
  std::vector<Quote> calls, puts;
  // Eleven calls and nine puts, meeting at 100 with the same volatility, so the at-the-money value
  // equals the level. A quote of 2.0 to 2.2 passes every price gate.
  for (int k = 100; k <= 150; k += 5) calls.push_back({nullptr, level + (k - 100) * 0.001, 10, 2.0, 2.2});
  for (int k = 60; k <= 100; k += 5) puts.push_back({nullptr, level + (100 - k) * 0.004, 10, 2.0, 2.2});
  std::vector<std::string> strikes;
  for (int k = 100; k <= 150; k += 5) strikes.push_back(std::to_string(k));
  for (int k = 60; k <= 100; k += 5) strikes.push_back(std::to_string(k));
  // Pointers are taken after the list of strings is complete: growing it moves the strings and
  // would leave earlier pointers dangling. The strings may go once chain_of has parsed them.
  for (std::size_t i = 0; i < calls.size(); ++i) calls[i].strike = strikes[i].c_str();
  for (std::size_t i = 0; i < puts.size(); ++i) puts[i].strike = strikes[calls.size() + i].c_str();
  auto chain = chain_of(calls, puts, expiry);
  chain.dte = dte;
  chain.underlying_price = dec("100");
  return chain;
}

TEST(VolatilitySurface, AssembledSurface) {
  std::vector<domain::OptionChain> chains{smile_chain("2027-01-15", 0, 0.20), smile_chain("2027-03-19", 63, 0.22),
                                          smile_chain("2027-02-19", 35, 0.21)};
  // Time to expiry is counted from kNow, so the dates are moved to fit the days set on each chain.
  // The days stand as 0, 63, 35 to make the sort do some work.
  chains[0].expiration = "2026-01-16";  // a day after now
  chains[1].expiration = "2026-03-20";
  chains[2].expiration = "2026-02-20";
  SurfaceInputs in;
  in.ticker = "SPY";
  // The inputs refer to this vector instead of copying it: the changes made to chains further down
  // show up in the second build without assigning it again.
  in.chains = chains;
  in.spot = 100;
  in.metric = OptionSurfaceMetric::Iv;
  in.axis = OptionSurfaceAxis::Moneyness;
  // The repeated warning comes out once, ahead of the ungated notice.
  in.warnings = {"Expiry 2026-04-17 is temporarily unavailable.", "Expiry 2026-04-17 is temporarily unavailable."};
  in.now = kNow;
  const auto surface = build_surface(in);
  EXPECT_FALSE(surface.gated);
  EXPECT_EQ(surface.warnings,
            (std::vector<std::string>{"Expiry 2026-04-17 is temporarily unavailable.", kUngatedNotice}));
  ASSERT_EQ(surface.expiries.size(), 3U);
  EXPECT_EQ(surface.expiries[0].dte, 1);  // 0 days shows as 1
  EXPECT_EQ(surface.expiries[1].dte, 35);  // sorted by days
  EXPECT_EQ(surface.expiries[2].dte, 63);
  EXPECT_EQ(surface.quotes_used, 3U * 20U);
  // One less than the quotes of a chain, because the call and the put at 100 share a strike.
  EXPECT_EQ(surface.strikes.size(), 19U);
  ASSERT_EQ(surface.term_structure.size(), 3U);
  // The headline figure is that of the nearest expiry.
  EXPECT_EQ(surface.atm_iv, surface.term_structure[0].atm_iv);
  // 20.0 at one day against 22.0 at 63 days
  EXPECT_EQ(surface.term_structure[0].atm_iv.to_string(), "20.000000");
  EXPECT_EQ(surface.term_structure[2].atm_iv.to_string(), "22.000000");
  // The rise from 20.0 to 22.0 is 2.0 points, above the 1.5 needed.
  EXPECT_EQ(surface.term_shape, domain::OptionTermShape::Contango);
  ASSERT_TRUE(surface.mesh);
  EXPECT_EQ(surface.mesh->rows, 3);
  EXPECT_EQ(surface.mesh->row_dte, (std::vector<std::uint16_t>{1, 35, 63}));
  EXPECT_EQ(surface.iv_min, surface.mesh->value_min);
  EXPECT_EQ(surface.underlying_price->to_string(), "100.000000");

  // A painted chain gates every leg: provider volatilities no longer count.
  chains[1].quote_provider = domain::ProviderId::Alpaca;
  for (auto& c : chains[0].calls) c.implied_volatility_source = domain::ImpliedVolatilitySource::Provider;
  const auto gated = build_surface(in);
  EXPECT_TRUE(gated.gated);
  // The eleven calls of the first chain fall out as not solved from a quote; the remaining quotes
  // still pass, although just the second chain has the provider set.
  EXPECT_EQ(gated.quotes_dropped, chains[0].calls.size());
  EXPECT_EQ(gated.warnings, std::vector<std::string>{"Expiry 2026-04-17 is temporarily unavailable."});
}

TEST(VolatilitySurface, NothingUsableStillAnswers) {
  // The one contract has no volatility, so even with a spot it cannot give a point.
  std::vector<domain::OptionChain> chains{chain_of({{"110", std::nullopt}}, {})};
  SurfaceInputs in;
  in.ticker = "SPY";
  in.chains = chains;
  in.spot = 0;  // no spot: no legs at all
  in.now = kNow;
  const auto surface = build_surface(in);
  EXPECT_TRUE(surface.expiries.empty());
  EXPECT_TRUE(surface.strikes.empty());
  EXPECT_FALSE(surface.atm_iv);
  EXPECT_FALSE(surface.iv_min);
  EXPECT_FALSE(surface.skew30d);
  EXPECT_FALSE(surface.underlying_price);
  EXPECT_EQ(surface.term_shape, domain::OptionTermShape::Unknown);
  // build_surface returns an empty mesh with its column count here, where surface_grid on its own
  // gives none.
  ASSERT_TRUE(surface.mesh);
  EXPECT_EQ(surface.mesh->rows, 0);
  EXPECT_EQ(surface.mesh->columns, 50);
  EXPECT_TRUE(surface.warnings.empty());  // no volatility shown, so no ungated notice
  in.spot = 100;
  // With a spot the leg is built, and the refused contract now shows in the count.
  EXPECT_EQ(build_surface(in).quotes_dropped, 1U);
}

}  // namespace
}  // namespace kova::app::option_visuals
