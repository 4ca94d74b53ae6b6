// Revenue segments split.
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <string>
#include <vector>

#include "company/revenue_segments.hpp"

namespace {

using namespace kova::app::revenue_segments;
using kova::Decimal;
using kova::domain::PresentationMember;
using kova::domain::RevenueFact;
using kova::domain::StatementTablePeriod;
using namespace std::chrono;

// Unwraps the parse result without checking it, so the text must be a valid decimal. The tests
// pass number literals or the to_string() of a sum.
Decimal dec(const char* text) { return *Decimal::parse(text); }

// One reported figure in "usd" for the span from start to end, both days included. The default of
// one dimension stands for a figure split by member alone; a test passes 2 to make a rival report
// of the same span that is less preferred.
RevenueFact fact(std::string member, year_month_day start, year_month_day end, const char* value,
                 std::size_t dimensions = 1) {
  return RevenueFact{std::move(member), "usd", dec(value), dimensions, start, end};
}

// Four filed quarters of a fiscal year ending 30 September, and the year itself; a null
// quarter is not filed.
std::vector<RevenueFact> fiscal_year(const std::string& member, int fy, std::array<const char*, 4> q) {
  // The fiscal year is named after the calendar year it ends in. For fy 2025 the first span is
  // 2024-10-01 to 2024-12-31 and the last ends on 2025-09-30.
  const year y(fy);
  const year prior(fy - 1);
  const std::array<std::pair<year_month_day, year_month_day>, 4> spans{{
      {prior / October / 1, prior / December / 31},
      {y / January / 1, y / March / 31},
      {y / April / 1, y / June / 30},
      {y / July / 1, y / September / 30},
  }};
  std::vector<RevenueFact> out;
  Decimal total;
  for (std::size_t i = 0; i < 4; ++i) {
    // A null quarter adds neither a fact nor an amount, so the year's figure below is the sum of
    // the filed quarters only: {"10", null, "10", "10"} gives three quarters and a year of 30.
    if (!q[i]) continue;
    out.push_back(fact(member, spans[i].first, spans[i].second, q[i]));
    total = total.checked_add(dec(q[i])).value();
  }
  // The year-long fact is needed even when all four quarters are given, because the fiscal
  // calendar is read from year-long periods. Without it the split would find no periods, as
  // NothingToShow checks.
  out.push_back(fact(member, prior / October / 1, y / September / 30, total.to_string().c_str()));
  return out;
}

// Labels and warnings stay at their defaults; a test that needs them sets them on the returned
// value before it passes the filing on.
SegmentFilingData filing(std::vector<PresentationMember> presentation, std::vector<RevenueFact> facts) {
  SegmentFilingData d;
  d.ticker = "ACME";
  d.name = "Acme";
  d.currency = "USD";
  d.source_url = "https://example.invalid/filing/";
  d.presentation = std::move(presentation);
  d.facts = std::move(facts);
  return d;
}

// Turns a missing figure into the word "null", so one string comparison covers both the value and
// its absence, and a failed check prints something readable.
std::string text(const std::optional<Decimal>& d) { return d ? d->to_string() : "null"; }

// All four facts start on the same day, so only the first is a quarter as filed. Each later
// quarter is the difference between two neighbouring cumulative figures: 230 - 100 = 130, 350 -
// 230 = 120 and 500 - 350 = 150.
TEST(RevenueSegments, YearToDateFiguresBecomeQuarters) {
  const year_month_day start = 2024y / October / 1;
  auto data = filing({{"PhoneMember", std::nullopt, 1}},
                     {fact("PhoneMember", start, 2024y / December / 31, "100"), fact("PhoneMember", start, 2025y / March / 31, "230"),
                      fact("PhoneMember", start, 2025y / June / 30, "350"), fact("PhoneMember", start, 2025y / September / 30, "500")});
  // A label from the filing wins over one made from the member's name, which would give "Phone"
  // here.
  data.labels = {{"PhoneMember", "Phones"}};
  const auto t = split_revenue_segments(std::move(data));
  // Each period holds its end date, fiscal year and fiscal quarter. The quarter ending in December
  // 2024 is Q1 of fiscal 2025, since the year-long fact ends in September 2025.
  EXPECT_EQ(t.periods, (std::vector<StatementTablePeriod>{{2024y / December / 31, 2025, 1},
                                                          {2025y / March / 31, 2025, 2},
                                                          {2025y / June / 30, 2025, 3},
                                                          {2025y / September / 30, 2025, 4}}));
  ASSERT_EQ(t.lines.size(), 1U);
  const auto& line = t.lines[0];
  EXPECT_EQ(line.key, "PhoneMember");
  EXPECT_EQ(line.label, "Phones");
  EXPECT_EQ(line.depth, 0);
  EXPECT_FALSE(line.is_subtotal);
  const char* values[] = {"100", "130", "120", "150"};
  for (std::size_t i = 0; i < 4; ++i) {
    ASSERT_TRUE(line.points[i]);
    EXPECT_EQ(line.points[i]->value.to_string(), values[i]);
    // Only the first quarter was reported as a three-month figure; the other three come from
    // subtraction and must be flagged as derived.
    EXPECT_EQ(line.points[i]->derived, i > 0);
    // With a single top-level member the share is a plain 1, a fraction and not a percentage.
    EXPECT_EQ(text(line.points[i]->share_of_total), "1");
    EXPECT_EQ(text(line.points[i]->year_over_year), "null");
  }
  // The trailing sum needs four quarters. At index 2 only three exist, so there is no figure; at
  // index 3 it is 100 + 130 + 120 + 150 = 500.
  EXPECT_EQ(text(line.points[2]->trailing_twelve_months), "null");
  EXPECT_EQ(text(line.points[3]->trailing_twelve_months), "500");
  EXPECT_TRUE(t.warnings.empty());
  EXPECT_EQ(t.currency, "USD");
}

// Three rival figures join a complete fiscal year: 99 for Q1 with two dimensions, 77 for Q2 with
// one, and 25 for the first half. None of them may replace the filed 10 and 20.
TEST(RevenueSegments, PreferenceAndFiledQuarters) {
  const year_month_day start = 2024y / October / 1;
  const year_month_day q1 = 2024y / December / 31;
  auto facts = fiscal_year("AMember", 2025, {"10", "20", "30", "40"});
  // A second report of Q1 with more dimensions loses wherever it stands; equal preference keeps the first.
  facts.insert(facts.begin(), fact("AMember", start, q1, "99", 2));
  facts.push_back(fact("AMember", 2025y / January / 1, 2025y / March / 31, "77"));
  // A six-month figure would derive Q2 as 20 - 10... but Q2 is filed and stays.
  facts.push_back(fact("AMember", start, 2025y / March / 31, "25"));
  const auto t = split_revenue_segments(filing({{"AMember", std::nullopt, 0}}, facts));
  ASSERT_EQ(t.lines.size(), 1U);
  EXPECT_EQ(t.lines[0].points[0]->value.to_string(), "10");
  // Subtracting Q1 from the half-year would give 25 - 10 = 15, so 20 with the derived flag unset
  // shows that the filed quarter was kept.
  EXPECT_EQ(t.lines[0].points[1]->value.to_string(), "20");
  EXPECT_FALSE(t.lines[0].points[1]->derived);
  // No label was supplied, so it is made from the member's name with the "Member" ending dropped.
  EXPECT_EQ(t.lines[0].label, "A");
}

TEST(RevenueSegments, FiscalCalendarAndCutOff) {
  std::vector<RevenueFact> facts;
  // Three filed years give twelve quarters, and the extra December 2024 quarter makes thirteen.
  // Fiscal 2022 still serves as input, but its quarters must not appear among the periods.
  for (int fy : {2022, 2023, 2024}) {
    auto year_facts = fiscal_year("AMember", fy, {"10", "10", "10", "10"});
    facts.insert(facts.end(), year_facts.begin(), year_facts.end());
  }
  facts.push_back(fact("AMember", 2024y / October / 1, 2024y / December / 31, "-5"));  // after the last year
  const auto t = split_revenue_segments(filing({{"AMember", std::nullopt, 0}}, facts));
  ASSERT_EQ(t.periods.size(), 9U);  // fiscal 2023, 2024 and the next quarter
  EXPECT_EQ(t.periods.front(), (StatementTablePeriod{2022y / December / 31, 2023, 1}));
  // No year-long fact covers this quarter; its fiscal year and quarter follow from carrying the
  // September year end forward.
  EXPECT_EQ(t.periods.back(), (StatementTablePeriod{2024y / December / 31, 2025, 1}));
  const auto& last = *t.lines[0].points.back();
  // Growth is a fraction of the year-ago quarter: (-5 - 10) / 10 = -1.5. The trailing sum spans
  // the year boundary: 10 + 10 + 10 - 5 = 25.
  EXPECT_EQ(text(last.year_over_year), "-1.5");
  EXPECT_EQ(text(last.trailing_twelve_months), "25");
  // A year-ago quarter of -5 gives no growth figure.
  auto more = facts;
  more.push_back(fact("AMember", 2025y / January / 1, 2025y / March / 31, "3"));
  more.push_back(fact("AMember", 2025y / October / 1, 2025y / December / 31, "4"));
  const auto t2 = split_revenue_segments(filing({{"AMember", std::nullopt, 0}}, more));
  EXPECT_EQ(t2.periods.back(), (StatementTablePeriod{2025y / December / 31, 2026, 1}));
  // Dividing by the negative base would give (4 + 5) / -5 = -1.8, which would read as a fall
  // although revenue rose.
  EXPECT_EQ(text(t2.lines[0].points.back()->year_over_year), "null");
}

TEST(RevenueSegments, QuarterThreshold) {
  std::vector<RevenueFact> facts;
  std::vector<PresentationMember> presentation;
  for (const char* m : {"AMember", "BMember", "CMember", "DMember"}) {
    presentation.push_back({m, std::nullopt, 0});
    const bool sparse = std::string(m) != "AMember";
    // For B, C and D the second quarter is null, so their year sums to 30 while A's sums to 40.
    auto year_facts = fiscal_year(m, 2025, {"10", sparse ? nullptr : "10", "10", "10"});
    facts.insert(facts.end(), year_facts.begin(), year_facts.end());
  }
  const auto t = split_revenue_segments(filing(presentation, facts));
  // Only A reported Q2 (the others' Q1 and full year are not a quarter apart, so nothing derives
  // it): one of a peak of four is below the threshold of 2, and the quarter is left out.
  ASSERT_EQ(t.periods.size(), 3U);
  // Index 1 is the June quarter because the March one was dropped for every line, including A,
  // which did report it.
  EXPECT_EQ(t.periods[1].period_end, 2025y / June / 30);
  ASSERT_EQ(t.lines.size(), 4U);
  // Four top-level members of 10 each make a total of 40, so each has 10 / 40 = 0.25.
  EXPECT_EQ(text(t.lines[0].points[0]->share_of_total), "0.25");
}

TEST(RevenueSegments, PresentationOrderAndSubtotals) {
  // Each entry gives a member, its parent and its order number. Both levels are listed out of
  // order on purpose, so the expected rows can only come from sorting siblings by that number.
  const std::vector<PresentationMember> presentation{
      {"ServicesMember", std::nullopt, 2000},
      {"ProductsMember", std::nullopt, 1000},
      {"WearablesAndHomeMember", std::string("ProductsMember"), 2000},
      {"PhoneMember", std::string("ProductsMember"), 1000},
      // A member listed under a second parent, which would also close a loop.
      {"ProductsMember", std::string("PhoneMember"), 1},
  };
  std::vector<PresentationRow> rows;
  // The walk starts at the members without a parent, at depth 0, and appends to rows, which must
  // therefore start out empty.
  flatten_presentation(presentation, std::nullopt, 0, rows);
  // Parents come directly before their children. The last field says whether anything is listed
  // under the member: PhoneMember has it set because ProductsMember is listed there, although that
  // repeat gives no second row.
  EXPECT_EQ(rows, (std::vector<PresentationRow>{{"ProductsMember", 0, true},
                                                {"PhoneMember", 1, true},
                                                {"WearablesAndHomeMember", 1, false},
                                                {"ServicesMember", 0, false}}));

  std::vector<RevenueFact> facts;
  // Every member gets 10 a quarter. The total is then 20, from Products and Services; adding the
  // two children would make it 40 and halve the share checked at the end.
  for (const char* m : {"ProductsMember", "PhoneMember", "WearablesAndHomeMember", "ServicesMember"}) {
    auto year_facts = fiscal_year(m, 2025, {"10", "10", "10", "10"});
    facts.insert(facts.end(), year_facts.begin(), year_facts.end());
  }
  const auto t = split_revenue_segments(filing(presentation, facts));
  ASSERT_EQ(t.lines.size(), 4U);
  EXPECT_EQ(t.lines[1].label, "Phone");
  // The name is split at its capitals, and "And" inside it is written in lower case.
  EXPECT_EQ(t.lines[2].label, "Wearables and Home");
  EXPECT_TRUE(t.lines[0].is_subtotal);
  EXPECT_EQ(t.lines[2].depth, 1);
  // Totals count the top-level members only.
  EXPECT_EQ(text(t.lines[0].points[0]->share_of_total), "0.5");
}

TEST(RevenueSegments, NothingToShow) {
  // Only children carry figures: the peak is 0, no period qualifies.
  const std::vector<PresentationMember> nested{{"ProductsMember", std::nullopt, 0},
                                               {"PhoneMember", std::string("ProductsMember"), 0}};
  auto t = split_revenue_segments(filing(nested, fiscal_year("PhoneMember", 2025, {"1", "1", "1", "1"})));
  EXPECT_TRUE(t.periods.empty());
  EXPECT_TRUE(t.lines.empty());
  EXPECT_EQ(t.warnings, std::vector<std::string>{"no product revenue was reported in the filings read"});

  // Quarterly filings only: no year-long period, no fiscal calendar.
  auto quarters_only = filing({{"AMember", std::nullopt, 0}},
                              {fact("AMember", 2025y / January / 1, 2025y / March / 31, "5")});
  quarters_only.warnings = {"from the loader"};
  quarters_only.currency = "";
  t = split_revenue_segments(std::move(quarters_only));
  EXPECT_TRUE(t.periods.empty());
  EXPECT_EQ(t.currency, "USD");
  // Warnings already in the filing are kept and come first; the split adds its own after them.
  EXPECT_EQ(t.warnings, (std::vector<std::string>{"from the loader", "no product revenue was reported in the filings read"}));

  auto no_presentation = filing({}, {});
  // filing() stores an empty list, which is not the same as no presentation. The reset makes it
  // absent, and that selects the warning about a company that discloses no split.
  no_presentation.presentation.reset();
  no_presentation.currency = "EUR";
  no_presentation.warnings = {"no annual report on file carried a product breakdown"};
  t = split_revenue_segments(std::move(no_presentation));
  // The filing said EUR, yet the table reports USD: without a presentation its currency is not
  // carried over, while its source URL and warnings are.
  EXPECT_EQ(t.currency, "USD");
  EXPECT_EQ(t.source_url, "https://example.invalid/filing/");
  EXPECT_EQ(t.warnings, (std::vector<std::string>{"no annual report on file carried a product breakdown",
                                                  "this company does not disclose a revenue split by product"}));
}

// The table is filled in by hand, without the split, so this pins only the JSON form: the key
// names, their order and how missing values are written.
TEST(RevenueSegments, JsonForm) {
  kova::domain::StatementTable t;
  t.ticker = "ACME";
  t.periods = {{2025y / March / 31, -1, 2}};
  kova::domain::StatementLine line;
  line.key = "AMember";
  line.label = "A";
  kova::domain::StatementPoint p;
  // The trailing zeros matter: a decimal is written as a string with its scale kept, so "120.00"
  // must not become "120" or a JSON number.
  p.value = dec("120.00");
  // A missing point is written as null in its place and not skipped, so later points keep their
  // index.
  line.points = {p, std::nullopt};
  t.lines = {line};
  EXPECT_EQ(kova::json::to_json(t),
            R"({"ticker":"ACME","name":"","currency":"","periods":[{"periodEnd":"2025-03-31","fiscalYear":-1,)"
            R"("fiscalQuarter":2}],"lines":[{"key":"AMember","label":"A","depth":0,"isSubtotal":false,"points":[)"
            R"({"value":"120.00","trailingTwelveMonths":null,"yearOverYear":null,"shareOfTotal":null,"derived":false},)"
            R"(null]}],"sourceUrl":"","warnings":[]})");
}

}  // namespace
