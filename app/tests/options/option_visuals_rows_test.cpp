// Ticker cleaning, expiry scopes, the strike range filters and the chart's strike window.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "options/option_strike_rows.hpp"
#include "options/option_visuals_scope.hpp"

namespace {

using namespace kova::app::option_visuals;

// Pins the edge cases of the option chart's input cleaning and row filtering with literal values.
// Each test calls one function directly and shares no state with the others. The strike tests
// build rows through small helpers, run a filter and compare the surviving strikes in order, so a
// wrong sequence fails as well as a wrong selection.
TEST(OptionVisualsTicker, Normalises) {
  struct Case {
    const char* input;
    const char* expected;
  };
  // The limit is 12 characters after mapping: eleven letters plus ß make 13 once it becomes SS, so
  // the second S is cut.
  const Case cases[] = {
      {" brk.b ", "BRK.B"},
      {"brk b", "BRKB"},
      {"^spx", "SPX"},
      {"abcdefghijklmnop", "ABCDEFGHIJKL"},
      {"\xC3\x9F", "SS"},                        // ß upper-cases to SS before the filter
      {"\xE2\x80\x83" "es-f\xC2\xA0", "ES-F"},  // Unicode spaces trimmed
      {"\xEF\xAC\x81x", "FIX"},                  // the fi ligature
      {"abcdefghijk\xC3\x9F", "ABCDEFGHIJKS"},   // a two-letter mapping is cut at the limit
      {"\xC4\xB1" "bm", "IBM"},                  // dotless i
  };
  for (const Case& c : cases) {
    auto got = normalize_ticker(c.input);
    ASSERT_TRUE(got.has_value()) << c.input;
    EXPECT_EQ(*got, c.expected) << c.input;
  }
  // The limit counts kept characters, not input. Cutting the 41 raw characters first would lose
  // the final letter and leave nothing.
  EXPECT_EQ(*normalize_ticker(std::string(40, '$') + "a"), "A");
}

TEST(OptionVisualsTicker, NothingKeptIsInvalidRequest) {
  // The last input is é and €: upper-casing still leaves no character the filter keeps, so it
  // fails like an empty string.
  for (const char* bad : {"$", "", "   ", "\xC3\xA9\xE2\x82\xAC"}) {
    auto got = normalize_ticker(bad);
    ASSERT_FALSE(got.has_value()) << bad;
    EXPECT_EQ(got.error().kind(), kova::app::AppErrorKind::InvalidMarketRequest);
  }
}

TEST(OptionVisualsScope, ZeroDte) {
  const std::vector<std::string> listed{"2026-12-14", "2026-12-16", "2026-12-18", "2026-12-21"};
  // A listed expiry equal to today wins over the requested 2026-12-18.
  EXPECT_EQ(zero_dte_expiry("2026-12-18", listed, "2026-12-16"), std::vector<std::string>{"2026-12-16"});
  // a Saturday: the next listed expiry
  EXPECT_EQ(zero_dte_expiry("2026-12-18", listed, "2026-12-19"), std::vector<std::string>{"2026-12-21"});
  // every listed expiry past: the first listed
  EXPECT_EQ(zero_dte_expiry("2026-12-18", listed, "2027-01-04"), std::vector<std::string>{"2026-12-14"});
  // With nothing listed, the requested expiry is the fallback.
  EXPECT_EQ(zero_dte_expiry("2026-12-18", {}, "2026-12-16"), std::vector<std::string>{"2026-12-18"});
}

TEST(OptionVisualsScope, AllTakesSixteen) {
  std::vector<std::string> listed;
  for (int d = 1; d <= 20; ++d) listed.push_back("2027-01-" + std::string(d < 10 ? "0" : "") + std::to_string(d));
  const auto all = all_scope_expiries("2027-01-01", listed);
  ASSERT_EQ(all.size(), 16u);
  EXPECT_EQ(all.front(), "2027-01-01");
  EXPECT_EQ(all.back(), "2027-01-16");
  EXPECT_EQ(all_scope_expiries("2027-02-19", {}), std::vector<std::string>{"2027-02-19"});
}

TEST(OptionVisualsScope, TodayIsUtcDate) {
  const std::string today = utc_today();
  // The value depends on the clock, so just the YYYY-MM-DD shape is checked.
  ASSERT_EQ(today.size(), 10u);
  EXPECT_EQ(today[4], '-');
  EXPECT_EQ(today[7], '-');
}

GammaStrikeRow gamma(double strike, double call_gex, double put_gex, double call_oi = 0, double put_oi = 0) {
  GammaStrikeRow row;
  row.strike = strike;
  row.call_gex = call_gex;
  row.put_gex = put_gex;
  // Net is a plain sum, so puts keep the sign they are given and a NaN on either side spreads into
  // it.
  row.net_gex = call_gex + put_gex;
  row.call_open_interest = call_oi;
  row.put_open_interest = put_oi;
  return row;
}

std::vector<double> strikes_of(const auto& rows) {
  std::vector<double> out;
  for (const auto& row : rows) out.push_back(row.strike);
  return out;
}

TEST(OptionStrikeRows, RangeBoundsIncluded) {
  const std::vector<GammaStrikeRow> rows{gamma(89.99, 1, 1), gamma(90, 1, 1), gamma(110, 1, 1), gamma(110.01, 1, 1)};
  EXPECT_EQ(strikes_of(gamma_rows_in_window(rows, 100, 10)), (std::vector<double>{90, 110}));
  // A spot of 0 switches the range filter off instead of emptying the result.
  EXPECT_EQ(strikes_of(gamma_rows_in_window(rows, 0, 10)), (std::vector<double>{89.99, 90, 110, 110.01}));
}

TEST(OptionStrikeRows, GammaRowsCarrySomething) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // All five strikes lie inside 90 to 110, so content decides: open interest alone keeps 100 and
  // 103, all zeros drop 101, and a non-finite exposure drops 102 and 104 despite their open
  // interest.
  const std::vector<GammaStrikeRow> rows{gamma(100, 0, 0, 5, 0), gamma(101, 0, 0, 0, 0),
                                         gamma(102, 1, nan, 50, 50), gamma(103, 0, 0, 0, 7),
                                         gamma(104, std::numeric_limits<double>::infinity(), 0, 1, 1)};
  EXPECT_EQ(strikes_of(gamma_rows_in_window(rows, 100, 10)), (std::vector<double>{100, 103}));
}

std::vector<GammaStrikeRow> ladder(std::initializer_list<double> strikes) {
  std::vector<GammaStrikeRow> rows;
  for (double s : strikes) rows.push_back(gamma(s, 1, 1));
  return rows;
}

TEST(OptionStrikeRows, StrikeWindow) {
  struct Case {
    std::vector<GammaStrikeRow> rows;
    double spot;
    std::uint16_t count;
    std::vector<double> expected;
  };
  // With spot on 100 and two rows wanted, the lower neighbour is taken. A count of 0 still gives
  // one row, a spot off either end gives the rows at that end, and spot 0 gives the middle: four
  // of ten start at index 3.
  const Case cases[] = {
      {ladder({95, 100, 105, 110}), 102.5, 2, {100, 105}},
      {ladder({90, 100, 110}), 100, 2, {90, 100}},
      {ladder({90, 100, 110}), 100, 0, {100}},
      {ladder({90, 100, 110, 120}), 500, 2, {110, 120}},
      {ladder({90, 100, 110, 120}), 1, 3, {90, 100, 110}},
      {ladder({1, 2, 3, 4, 5, 6, 7, 8, 9, 10}), 0, 4, {4, 5, 6, 7}},
      {ladder({90, 100}), 95, 8, {90, 100}},
      {{}, 95, 8, {}},
  };
  for (const Case& c : cases) EXPECT_EQ(strikes_of(strike_window(c.rows, c.spot, c.count)), c.expected) << c.spot;
}

}  // namespace
