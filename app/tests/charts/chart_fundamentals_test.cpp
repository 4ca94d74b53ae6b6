// Chart fundamentals overlay series.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "company/chart_fundamentals.hpp"

namespace {

using namespace kova::app::chart_fundamentals;
using kova::Decimal;
using kova::domain::ChartFundamentalGap;
using kova::domain::FactPeriod;
using namespace std::chrono;

Decimal dec(const char* text) { return *Decimal::parse(text); }

// A figure that was not filed is expressed by leaving its key out of the map, not by a zero.
FactPeriod period(year_month_day end, std::map<std::string, Decimal> values) { return FactPeriod{end, std::move(values)}; }

// The pointer refers into the overlay passed in, so that object must outlive it; calling this on a
// temporary would leave it dangling. Null means that no series has the id.
const kova::domain::ChartFundamentalSeries* find(const kova::domain::ChartFundamentals& o, std::string_view id) {
  for (const auto& s : o.series) {
    if (s.id == id) return &s;
  }
  return nullptr;
}

// "available" means just that no gap is listed under the id, which is also the answer for a
// misspelt one.
std::string reason(const kova::domain::ChartFundamentals& o, std::string_view id) {
  for (const auto& g : o.unavailable) {
    if (g.id == id) return g.reason;
  }
  return "available";
}

// Three filed quarters of 2024 and the year, the year ending 31 December.
kova::domain::CompanyFacts calendar_year() {
  kova::domain::CompanyFacts facts;
  // Quarters are listed newest first. June has no net income, which the net income checks rely on.
  facts.income_quarterly = {
      period(2024y / September / 30, {{"dilutedEPS", dec("1")}, {"totalRevenue", dec("100")}, {"dilutedShares", dec("10")}, {"netIncome", dec("8")}}),
      period(2024y / June / 30, {{"dilutedEPS", dec("1")}, {"totalRevenue", dec("100")}, {"dilutedShares", dec("10")}}),
      period(2024y / March / 31, {{"dilutedEPS", dec("1.5")}, {"totalRevenue", dec("100")}, {"dilutedShares", dec("10")}, {"netIncome", dec("9")}}),
  };
  // The year ends on a date that no quarter covers, so the fourth quarter has to be worked out as
  // the year minus the three filed quarters.
  facts.income_annual = {period(2024y / December / 31, {{"dilutedEPS", dec("5")},
                                                        {"totalRevenue", dec("450")},
                                                        {"dilutedShares", dec("12")},
                                                        {"netIncome", dec("30")}})};
  // The December balance has no quarterly share count of its own date; its divisor comes from the
  // annual figures.
  facts.balance_quarterly = {period(2024y / December / 31, {{"totalStockholderEquity", dec("120")}}),
                             period(2024y / September / 30, {{"totalStockholderEquity", dec("110")}})};
  return facts;
}

TEST(ChartFundamentals, DerivedFourthQuarter) {
  const auto o = build_overlay("ACME", calendar_year());
  EXPECT_EQ(o.ticker, "ACME");
  EXPECT_EQ(o.publication_lag_days, 45);
  const auto* eps = find(o, "ttmEps");
  ASSERT_TRUE(eps);
  ASSERT_EQ(eps->points.size(), 1U);
  EXPECT_EQ(eps->points[0].period_end, 2024y / December / 31);
  // A point is dated 45 days after its period end: 31 December plus 45 days is 14 February.
  EXPECT_EQ(eps->points[0].date, 2025y / February / 14);
  // The text "5.0" shows a sum of four quarters, 1.5 + 1 + 1 + 1.5, since the annual figure was
  // given as "5".
  EXPECT_EQ(eps->points[0].value.to_string(), "5.0");
  // The derived quarter: 5 - 3.5 EPS, 450 - 300 revenue, and the year's share count of 12.
  const auto* quarterly_eps = find(o, "quarterlyEps");
  ASSERT_TRUE(quarterly_eps);
  // Points run oldest first, the reverse of the input, so the derived December quarter is the
  // last.
  EXPECT_EQ(quarterly_eps->points.back().value.to_string(), "1.5");
  EXPECT_EQ(find(o, "quarterlyRevenue")->points.back().value.to_string(), "150");
  // 450 of revenue over the four quarters divided by the December count of 12.
  EXPECT_EQ(find(o, "ttmRevenuePerShare")->points.at(0).value.to_string(), "37.5");
  // Book value per share only where the balance date has a share count.
  const auto* book = find(o, "bookValuePerShare");
  ASSERT_TRUE(book);
  ASSERT_EQ(book->points.size(), 2U);
  // September is 110 / 10 = 11 and December is 120 / 12 = 10.
  EXPECT_EQ(book->points[0].value.to_string(), "11");
  EXPECT_EQ(book->points[1].value.to_string(), "10");
  // Net income is missing from one quarter: no four-quarter sum, and no derived quarter figure.
  EXPECT_EQ(reason(o, "ttmNetIncome"), "no complete four-quarter earnings window");
  // Of the three filed quarters just March and September carry the figure.
  EXPECT_EQ(find(o, "quarterlyNetIncome")->points.size(), 2U);
  // Each of the eight overlay ids ends up either as a series or as a gap.
  EXPECT_EQ(o.series.size() + o.unavailable.size(), 8U);
}

TEST(ChartFundamentals, SuppliedFourthQuarterIsTakenAsGiven) {
  auto facts = calendar_year();
  // Put at the front to keep the quarters newest first.
  facts.income_quarterly.insert(facts.income_quarterly.begin(),
                                period(2024y / December / 31, {{"dilutedEPS", dec("2.25")},
                                                               {"totalRevenue", dec("160")},
                                                               {"dilutedShares", dec("16")}}));
  const auto o = build_overlay("ACME", facts);
  // 1 + 1 + 1.5 + 2.25 = 5.75. The annual EPS of 5 is still present but does not override the
  // filed quarter.
  EXPECT_EQ(find(o, "ttmEps")->points.at(0).value.to_string(), "5.75");
  const auto* per_share = find(o, "ttmRevenuePerShare");
  ASSERT_TRUE(per_share);
  EXPECT_EQ(per_share->points.at(0).period_end, 2024y / December / 31);
  EXPECT_EQ(per_share->points.at(0).value.to_string(), "28.75");  // 460 / 16, the reader's count
}

TEST(ChartFundamentals, GapsAndShareCounts) {
  kova::domain::CompanyFacts facts;
  // Five quarters with one missing: the run across the gap spans more than 310 days.
  for (auto end : {2023y / March / 31, 2023y / June / 30, 2023y / September / 30, 2024y / March / 31, 2024y / June / 30}) {
    // A share count of zero is treated as none on file, so the per-share series becomes a gap
    // instead of a division by zero.
    facts.income_quarterly.push_back(period(end, {{"dilutedEPS", dec("1")}, {"totalRevenue", dec("10")}, {"dilutedShares", dec("0")}}));
  }
  const auto o = build_overlay("X", facts);
  // Both runs of four quarters, March to March and June to June, span 366 days, whereas four
  // adjacent quarter ends such as March to December span 275.
  EXPECT_EQ(reason(o, "ttmEps"), "no complete four-quarter EPS window");
  EXPECT_EQ(reason(o, "ttmRevenue"), "no complete four-quarter revenue window");
  EXPECT_EQ(reason(o, "ttmRevenuePerShare"), "no diluted share count on file");
  EXPECT_EQ(reason(o, "bookValuePerShare"), "no book value or share count on file");
  EXPECT_EQ(reason(o, "quarterlyNetIncome"), "no quarterly earnings on file");
  // Single-quarter series need no unbroken run, so all five quarters are kept despite the gap.
  EXPECT_EQ(find(o, "quarterlyEps")->points.size(), 5U);
}

TEST(ChartFundamentals, TooFewQuarters) {
  auto facts = calendar_year();
  // Without the year the fourth quarter cannot be derived, which leaves three, one short of the
  // minimum for any overlay.
  facts.income_annual.clear();
  const auto o = build_overlay("X", facts);
  EXPECT_TRUE(o.series.empty());
  ASSERT_EQ(o.unavailable.size(), 8U);
  // The gaps come in a fixed order, from ttmEps to quarterlyEps, with ttmRevenue at index 3; the
  // checks depend on those positions.
  EXPECT_EQ(o.unavailable.front(), (ChartFundamentalGap{"ttmEps", "fewer than four quarters on file"}));
  EXPECT_EQ(o.unavailable.back(), (ChartFundamentalGap{"quarterlyEps", "fewer than four quarters on file"}));
  EXPECT_EQ(empty_overlay("X", "no SEC filings").unavailable[3], (ChartFundamentalGap{"ttmRevenue", "no SEC filings"}));
}

TEST(ChartFundamentals, OverlayPointsAndJson) {
  // 31 March plus 45 days is 15 May. Year 32767 is the largest that the chrono year type holds, so
  // its point falls back to the period end.
  const auto points = overlay_points({{2024y / March / 31, dec("1.50")}, {year(32767) / December / 31, dec("2")}});
  EXPECT_EQ(points[0].date, 2024y / May / 15);
  EXPECT_EQ(points[1].date, year(32767) / December / 31);  // the lag cannot be added
  kova::domain::ChartFundamentals o;
  o.ticker = "X";
  // Points go into the series list and the reason is ignored; an empty list of points adds a gap
  // with the reason instead.
  push_overlay_series(o.series, o.unavailable, "ttmEps", {{2024y / March / 31, dec("1.50")}}, "unused");
  push_overlay_series(o.series, o.unavailable, "ttmRevenue", {}, "no complete four-quarter revenue window");
  EXPECT_EQ(kova::json::to_json(o),
            R"({"ticker":"X","publicationLagDays":45,"series":[{"id":"ttmEps","points":[{"date":"2024-05-15",)"
            R"("periodEnd":"2024-03-31","value":"1.50"}]}],"unavailable":[{"id":"ttmRevenue",)"
            R"("reason":"no complete four-quarter revenue window"}]})");
}

}  // namespace
