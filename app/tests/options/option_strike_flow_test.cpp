// The strike flow figures: rows from chains, the activity filter, levels, totals, running sums,
// top lists and max pain.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "options/option_strike_flow.hpp"

namespace {

using namespace kova::app::option_visuals;
using kova::Decimal;
using kova::domain::OptionFlowMetric;
using kova::domain::OptionSideFilter;

// The result of from_f64 is dereferenced without a check, so pass only figures it can convert.
Decimal dec(double v) { return *Decimal::from_f64(v); }

// Sets just the three fields these tests read. The side is not among them: a contract counts as a
// call or a put by the list of the chain it is put in.
kova::domain::OptionContract contract(double strike, double volume, double open_interest) {
  kova::domain::OptionContract c;
  c.strike = dec(strike);
  c.volume = dec(volume);
  c.open_interest = dec(open_interest);
  return c;
}

// Takes call volume, put volume, call open interest and put open interest, in that order, and
// derives both turnovers. Zero open interest gives a turnover of 0 instead of a division by zero:
// flow(90, 10, 20, 100, 0) has 0.1 for calls and 0 for puts.
StrikeFlowRow flow(double strike, double cv, double pv, double coi, double poi) {
  return {strike, cv, pv, coi, poi, coi > 0 ? cv / coi : 0, poi > 0 ? pv / poi : 0};
}

// Keeps the order of the rows, so comparing the answer checks the sorting as well as the
// selection.
std::vector<double> strikes_of(const std::vector<StrikeFlowRow>& rows) {
  std::vector<double> out;
  for (const auto& row : rows) out.push_back(row.strike);
  return out;
}

// Keeps a missing figure ("null") apart from a figure of zero.
std::string text(const std::optional<Decimal>& d) { return d ? d->to_string() : "null"; }

// Contracts of one strike are summed over both chains: the calls at 100 give 500 + 100 volume on
// 250 + 250 open interest, hence a turnover of 1.2. A strike with one side alone still gets its
// row, as 95 and 105 do, and rows come in ascending strike order.
TEST(OptionStrikeFlow, RowsFromChainsWithTurnover) {
  kova::domain::OptionChain near, far;
  near.calls = {contract(100, 500, 250), contract(105, 10, 0)};
  near.puts = {contract(100, 30, 60), contract(95, -4, 20)};
  far.calls = {contract(100, 100, 250)};
  const std::vector<kova::domain::OptionChain> chains{near, far};
  const auto rows = flow_strike_rows(chains);
  ASSERT_EQ(strikes_of(rows), (std::vector<double>{95, 100, 105}));
  EXPECT_EQ(rows[0].put_volume, 0);  // a negative volume counts as none
  EXPECT_EQ(rows[1].call_volume, 600);
  EXPECT_EQ(rows[1].call_open_interest, 500);
  EXPECT_DOUBLE_EQ(rows[1].call_turnover, 1.2);
  EXPECT_DOUBLE_EQ(rows[1].put_turnover, 0.5);
  EXPECT_EQ(rows[2].call_turnover, 0);  // volume without open interest
}

// With spot 100 and 10 percent the window is 90 to 110, both ends included. The row at 111 is
// active on every metric and side, so it would show up in each case if the window let it through.
TEST(OptionStrikeFlow, ActivityFilterByMetricAndSide) {
  const std::vector<StrikeFlowRow> rows{flow(90, 0, 0, 0, 900), flow(100, 0, 5, 0, 0), flow(110, 7, 0, 0, 0),
                                        flow(111, 7, 7, 7, 7)};
  struct Case {
    OptionFlowMetric metric;
    OptionSideFilter side;
    std::vector<double> expected;
  };
  // Row 90 has just put open interest, 100 just put volume and 110 just call volume. Both accepts
  // either figure, so Puts keeps 90 and 100. Turnover needs volume and open interest on the same
  // side, which no row in the window has.
  const Case cases[] = {
      {OptionFlowMetric::Volume, OptionSideFilter::Puts, {100}},
      {OptionFlowMetric::Both, OptionSideFilter::Puts, {90, 100}},
      {OptionFlowMetric::Volume, OptionSideFilter::Calls, {110}},
      {OptionFlowMetric::OpenInterest, OptionSideFilter::Both, {90}},
      {OptionFlowMetric::Turnover, OptionSideFilter::Both, {}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(strikes_of(flow_rows_in_window(rows, 100, 10, c.metric, c.side)), c.expected);
  // A spot of 0 gives no window to measure, so 111 comes back too.
  EXPECT_EQ(strikes_of(flow_rows_in_window(rows, 0, 10, OptionFlowMetric::Both, OptionSideFilter::Both)),
            (std::vector<double>{90, 100, 110, 111}));
}

TEST(OptionStrikeFlow, LevelsAroundSpot) {
  const std::vector<StrikeFlowRow> rows{flow(90, 1, 50, 10, 300), flow(100, 2, 40, 20, 300), flow(110, 90, 1, 400, 5),
                                        flow(120, 80, 1, 400, 5)};
  // Calls tie at 400 on 110 and 120, puts at 300 on 90 and 100. High volume adds both sides: 90 +
  // 1 at 110 beats 80 + 1 at 120.
  const auto levels = flow_levels(rows, 100, OptionFlowMetric::Both);  // open interest
  EXPECT_EQ(text(levels.call_resistance.strike), "110.000000");
  EXPECT_EQ(levels.call_resistance.value.to_string(), "400.000000");
  EXPECT_EQ(text(levels.put_support.strike), "90.000000");  // equal figures: the lower strike
  EXPECT_EQ(text(levels.high_volume.strike), "110.000000");
  EXPECT_EQ(levels.high_volume.value.to_string(), "91.000000");
  const auto by_volume = flow_levels(rows, 100, OptionFlowMetric::Volume);
  EXPECT_EQ(text(by_volume.put_support.strike), "90.000000");
  const std::vector<StrikeFlowRow> no_puts{flow(100, 5, 0, 5, 0)};
  // With no put figure anywhere the level has no strike, and its value prints as a bare 0 without
  // the six decimals of the figures above.
  const auto empty = flow_levels(no_puts, 100, OptionFlowMetric::OpenInterest);
  EXPECT_EQ(text(empty.put_support.strike), "null");
  EXPECT_EQ(empty.put_support.value.to_string(), "0");
}

// Calls trade 40 and puts 20, a ratio of 0.5; open interest is 200 against 300, a ratio of 1.5;
// turnover is 60 / 500. Without rows the divisors are zero and the ratios are null, not 0.
TEST(OptionStrikeFlow, TotalsAndRatios) {
  const std::vector<StrikeFlowRow> rows{flow(90, 10, 20, 100, 300), flow(100, 30, 0, 100, 0)};
  const auto totals = flow_totals(rows);
  EXPECT_EQ(totals.total_volume.to_string(), "60.000000");
  EXPECT_EQ(text(totals.volume_put_call), "0.500000");
  EXPECT_EQ(text(totals.open_interest_put_call), "1.500000");
  EXPECT_EQ(text(totals.turnover), "0.120000");
  const auto none = flow_totals({});
  EXPECT_EQ(text(none.volume_put_call), "null");
  EXPECT_EQ(text(none.turnover), "null");
}

// Puts run downwards: -4, then -24. Both sides together give the net, 10 - 4 = 6, then 6 + 5 - 20
// = -9.
TEST(OptionStrikeFlow, CumulativeBySide) {
  const std::vector<StrikeFlowRow> rows{flow(90, 10, 4, 0, 0), flow(100, 5, 20, 0, 0)};
  const auto calls = flow_cumulative(rows, OptionSideFilter::Calls);
  EXPECT_EQ(calls[1].volume.to_string(), "15.000000");
  const auto puts = flow_cumulative(rows, OptionSideFilter::Puts);
  EXPECT_EQ(puts[1].volume.to_string(), "-24.000000");
  const auto both = flow_cumulative(rows, OptionSideFilter::Both);
  EXPECT_EQ(both[0].volume.to_string(), "6.000000");
  EXPECT_EQ(both[1].volume.to_string(), "-9.000000");
}

// Ranking adds calls and puts, so 90 and 100 tie at 10 open interest and stay in strike order. The
// list ends after three, leaving out 120 with its 1, and rows with zero never fill a shorter list.
TEST(OptionStrikeFlow, TopListsKeepStrikeOrderOnTies) {
  const std::vector<StrikeFlowRow> rows{flow(90, 0, 0, 5, 5), flow(100, 1, 0, 10, 0), flow(110, 0, 0, 0, 0),
                                        flow(120, 0, 9, 1, 0), flow(130, 0, 0, 50, 0)};
  EXPECT_EQ(strikes_of(top_open_interest(rows)), (std::vector<double>{130, 90, 100}));
  EXPECT_EQ(strikes_of(top_volume(rows)), (std::vector<double>{120, 100}));
}

// Reference answer for max_pain: tries each strike as the settlement and sums what calls below it
// and puts above it would pay. Each entry is a strike with its call and put open interest. Entries
// must ascend, since the strict comparison keeps the first of equal pains.
double brute_max_pain(const std::vector<std::pair<double, std::pair<double, double>>>& oi) {
  // A real pain is never negative here, so -1 marks that none has been computed yet.
  double best = 0, best_pain = -1;
  for (const auto& [settle, unused] : oi) {
    double pain = 0;
    for (const auto& [k, v] : oi) pain += v.first * std::max(settle - k, 0.0) + v.second * std::max(k - settle, 0.0);
    if (best_pain < 0 || pain < best_pain) best = settle, best_pain = pain;
  }
  return best;
}

TEST(OptionStrikeFlow, MaxPain) {
  kova::domain::OptionChain chain;
  EXPECT_FALSE(max_pain(chain).has_value());
  chain.calls = {contract(90, 0, 100), contract(100, 0, 400), contract(110, 0, 900)};
  chain.puts = {contract(90, 0, 800), contract(100, 0, 300), contract(110, 0, 50)};
  // The same figures as the chain above; change both together. Settling at 90 costs 4000, at 100
  // costs 1500 and at 110 costs 6000, so the answer is 100.
  const std::vector<std::pair<double, std::pair<double, double>>> oi{{90, {100, 800}}, {100, {400, 300}},
                                                                      {110, {900, 50}}};
  EXPECT_EQ(*max_pain(chain), brute_max_pain(oi));
  kova::domain::OptionChain tie;
  tie.calls = {contract(100, 0, 10)};
  // Settling at 100 pays the put 10 * 10, settling at 110 pays the call 10 * 10.
  tie.puts = {contract(110, 0, 10)};
  EXPECT_EQ(*max_pain(tie), 100);  // equal pains: the lower strike
}

}  // namespace
