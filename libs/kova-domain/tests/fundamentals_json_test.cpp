// JSON forms of the fundamentals records, the statistics window rules and member labels.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "kova/domain/company_dividends.hpp"
#include "kova/domain/company_statistics.hpp"
#include "kova/domain/ratio_analysis.hpp"
#include "kova/domain/sec_facts.hpp"

namespace {

using namespace kova::domain;
using namespace std::chrono;
using kova::Decimal;

// Pins the JSON of company statistics, dividends and ratio analyses, the rules for a statistics
// window, and the labels made from member names. Windows are read in both forms and run through a
// table of limits. The larger records are filled only in part, so the expected texts show both the
// chosen values and what an untouched field is written as. Dividends are compared whole, the other
// two records by fragments.
TEST(StatisticsWindow, ReadsBothFormsAndWrites) {
  auto trailing = kova::json::read_text<StatisticsWindow>(R"({"kind":"trailing","months":12})");
  ASSERT_TRUE(trailing);
  EXPECT_EQ(*trailing, StatisticsWindow(TrailingWindow{12}));
  // In the array form the kind comes first and its arguments follow by position. Writing gives the
  // object form again, whichever form was read.
  auto between = kova::json::read_text<StatisticsWindow>(R"(["between","2024-01-02","2024-06-30"])");
  ASSERT_TRUE(between);
  EXPECT_EQ(kova::json::to_json(*between), R"({"kind":"between","start":"2024-01-02","end":"2024-06-30"})");
  auto refused = kova::json::read_text<StatisticsWindow>(R"({"kind":"range","months":1})");
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message.find("unknown variant `range`, expected `trailing` or `between`"), std::string::npos);
  // The kind is matched with its case, so "Trailing" is as unknown as "range".
  EXPECT_FALSE(kova::json::read_text<StatisticsWindow>(R"({"kind":"Trailing","months":1})"));
}

// The three functions are checked independently on each window: validate_window gives no text for
// an acceptable window and a sentence for a refused one, yet window_label and window_years answer
// for refused windows too.
TEST(StatisticsWindow, RulesLabelsAndYears) {
  struct Case {
    StatisticsWindow window;
    std::optional<std::string> refusal;
    std::string label;
    double years;
  };
  // Both limits, 1 and 60 months, are meant inclusively, so 60 passes and 61 is refused. Whole
  // multiples of twelve are labelled in years and others in months: 60 gives "5Y", 18 gives "18M",
  // and 0, being a multiple too, gives "0Y".
  const Case cases[] = {
      {TrailingWindow{12}, std::nullopt, "1Y", 1.0},
      {TrailingWindow{60}, std::nullopt, "5Y", 5.0},
      {TrailingWindow{18}, std::nullopt, "18M", 1.5},
      {TrailingWindow{0}, "a trailing window is between 1 and 60 months", "0Y", 0.0},
      {TrailingWindow{61}, "a trailing window is between 1 and 60 months", "61M", 61 / 12.0},
      {BetweenWindow{"2024-01-01", "2024-01-01"}, std::nullopt, "2024-01-01 \u2192 2024-01-01", 0.0},
      {BetweenWindow{"2024-01-01", "2025-01-01"}, std::nullopt, "2024-01-01 \u2192 2025-01-01", 366 / 365.25},
      {BetweenWindow{"2024-02-01", "2024-01-31"}, "the window ends before it starts", "2024-02-01 \u2192 2024-01-31",
       -1 / 365.25},
      {BetweenWindow{"2024-13-01", "x"}, "'2024-13-01' and 'x' must both be dates as YYYY-MM-DD",
       "2024-13-01 \u2192 x", 0.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(validate_window(c.window), c.refusal);
    EXPECT_EQ(window_label(c.window), c.label);
    // Months are divided by 12, days by 365.25. From 2024-01-01 to 2025-01-01 is 366 days because
    // of the leap day, slightly more than one year. Equal dates give 0, a window reversed by one
    // day gives -1 / 365.25, and dates that cannot be read give 0.
    EXPECT_DOUBLE_EQ(window_years(c.window), c.years);
  }
}

TEST(FundamentalsJson, StatisticsWritesNullsAndCounts) {
  CompanyStatistics s;
  s.ticker = "ACME";
  s.window = TrailingWindow{12};
  s.risk_free_rate = *Decimal::parse("0.02");
  s.returns.daily_mean = *Decimal::parse("0.001");
  // Only the trough is set. The peak must still be written, as null, so the two dates do not
  // depend on each other.
  s.returns.max_drawdown_trough = 2024y / March / 5;
  // The members are given by position: the three empty ones are correlation, beta and rSquared,
  // and 9 is overlapDays.
  s.benchmarks = {{"SPY", std::nullopt, std::nullopt, std::nullopt, 9}};
  s.monthly_returns = {{2024, 3, *Decimal::parse("-0.05"), false}};
  const auto json = kova::json::to_json(s);
  // A find result of 0 means the text begins with this fragment, so the leading keys are pinned in
  // place. The fragments below may stand anywhere. The 252 and 30 are the record's own starting
  // values, as the test does not set them.
  EXPECT_EQ(json.find(R"({"ticker":"ACME","name":"","window":{"kind":"trailing","months":12},"start":null,"end":null,)"
                      R"("riskFreeRate":"0.02","tradingDaysPerYear":252,"rollingWindowDays":30,"returns":)"),
            0U);
  EXPECT_NE(json.find(R"("returns":{"dailyMean":"0.001","dailyDeviation":null,)"), std::string::npos);
  EXPECT_NE(json.find(R"("maxDrawdownPeak":null,"maxDrawdownTrough":"2024-03-05"})"), std::string::npos);
  EXPECT_NE(json.find(R"("distribution":{"skewness":null,"excessKurtosis":null,"minReturn":null,"maxReturn":null,)"
                      R"("positiveDays":0,"negativeDays":0,"flatDays":0,"totalDays":0})"),
            std::string::npos);
  EXPECT_NE(json.find(R"("benchmarks":[{"symbol":"SPY","correlation":null,"beta":null,"rSquared":null,"overlapDays":9}])"),
            std::string::npos);
  EXPECT_NE(json.find(R"("monthlyReturns":[{"year":2024,"month":3,"value":"-0.05","complete":false}],"warnings":[]})"),
            std::string::npos);
}

TEST(FundamentalsJson, DividendsWriteEveryKey) {
  CompanyDividends d;
  d.ticker = "ACME";
  DividendPayment p;
  p.ex_date = 2024y / June / 1;
  p.currency = "USD";
  // The trailing zero matters: the amount must be written "0.50", not "0.5".
  p.as_paid = *Decimal::parse("0.50");
  d.payments = {p};
  // Each growth entry here holds either a rate or the reason there is none, and the other member
  // is written as null. The key is present in both cases.
  d.split_adjusted.growth = {{1, std::nullopt, "no payments on record"}, {3, *Decimal::parse("0.100642"), std::nullopt}};
  // The basis is set by hand for this half, while split_adjusted is written with the one it starts
  // with.
  d.as_paid.basis = DividendBasis::AsPaid;
  // This time is held as text and written unchanged, offset "+00:00" included. The ratio analysis
  // below holds a time point instead, which is written with "Z".
  d.as_of = "2025-03-20T14:00:00+00:00";
  EXPECT_EQ(kova::json::to_json(d),
            R"({"ticker":"ACME","name":"","currency":"","payments":[{"exDate":"2024-06-01","declarationDate":null,)"
            R"("recordDate":null,"paymentDate":null,"currency":"USD","asPaid":"0.50","adjusted":null,"splitFactor":"1",)"
            R"("restated":false}],"splits":[],"frequency":"unknown","medianGapDays":null,"specialPayments":0,)"
            R"("price":null,"yieldUnavailable":null,"splitAdjusted":{"basis":"splitAdjusted","trailingTwelveMonths":null,)"
            R"("trailingYield":null,"indicatedAnnual":null,"indicatedYield":null,"growth":[{"years":1,"rate":null,)"
            R"("unavailable":"no payments on record"},{"years":3,"rate":"0.100642","unavailable":null}]},)"
            R"("asPaid":{"basis":"asPaid","trailingTwelveMonths":null,"trailingYield":null,"indicatedAnnual":null,)"
            R"("indicatedYield":null,"growth":[]},"perYear":[],"yieldHistory":[],"source":"",)"
            R"("asOf":"2025-03-20T14:00:00+00:00","warnings":[]})");
}

TEST(FundamentalsJson, RatioAnalysisNullsAndPeriod) {
  RatioAnalysis r;
  r.period = RatioPeriod::TwoYears;
  r.rolling_window = 20;
  // The four decimals are the line's two end points in the order fromX, fromY, toX, toY. They
  // share one type, so swapped arguments would still compile; the distinct values make such a swap
  // show in the JSON.
  r.regression.fit = RegressionFit{*Decimal::parse("-0.01"), *Decimal::parse("0.2"), *Decimal::parse("0.03"),
                                   *Decimal::parse("0.4")};
  // A time at midnight still writes its hours, minutes and seconds in full.
  r.as_of = sys_days(2024y / June / 1);
  const auto json = kova::json::to_json(r);
  EXPECT_NE(json.find(R"("period":"twoYears","rollingWindow":20,"start":null,"end":null,"overlapSessions":0,)"),
            std::string::npos);
  EXPECT_NE(json.find(R"("overlapDays":0,"unavailable":null,"fit":{"fromX":"-0.01","fromY":"0.2","toX":"0.03",)"
                      R"("toY":"0.4"}},"asOf":"2024-06-01T00:00:00Z","warnings":[]})"),
            std::string::npos);
  EXPECT_EQ(json.find(R"({"security":{"symbol":"","name":"","currency":"","sessions":0,"prices":[],"lastClose":null},)"
                      R"("benchmark":)"),
            0U);
}

// The trailing words Member, Revenue and Segment are dropped before the rest is split. A name made
// of nothing but such words, like "Member" or "RevenueRevenueMember", keeps them all instead of
// becoming empty.
TEST(MemberDisplayName, Words) {
  struct Case {
    const char* name;
    const char* label;
  };
  // A space goes before a capital that follows a small letter, before a run of digits, and before
  // the last capital of a run when a small letter follows: "USMarkets" gives "US Markets" and
  // "IPhone" gives "I Phone". "And" as a word of its own becomes "and".
  for (const auto& c : {Case{"CloudServicesRevenueMember", "Cloud Services"}, Case{"IPhoneMember", "I Phone"},
                        Case{"WearablesHomeandAccessoriesMember", "Wearables Home and Accessories"},
                        Case{"ProductsAndServicesSegmentMember", "Products and Services"},
                        Case{"Product2024Member", "Product 2024"}, Case{"USMarketsMember", "US Markets"},
                        Case{"Member", "Member"}, Case{"RevenueRevenueMember", "Revenue Revenue Member"},
                        Case{"Handbags", "Handbags"},
                        // Beyond ASCII, by the Unicode case properties and counted in characters.
                        Case{"\u00e9\u00c9", "\u00e9 \u00c9"}, Case{"Caf\u00e9\u00c9picerieMember", "Caf\u00e9 \u00c9picerie"},
                        Case{"\u00c9LECTRONiqueMember", "\u00c9LECTRO Nique"},
                        Case{"\u00c9t\u00e9sandHiverMember", "\u00c9t\u00e9s and Hiver"},
                        Case{"\u00c9t\u00e9andHiverMember", "\u00c9t\u00e9and Hiver"}}) {  // three characters
    SCOPED_TRACE(c.name);
    // An "and" glued to the end of a word is split off when enough characters precede it: four in
    // "Homeand" suffice, three do not. The accented three-letter case takes five bytes in UTF-8,
    // so counting bytes would split it wrongly.
    EXPECT_EQ(member_display_name(c.name), c.label);
  }
}

}  // namespace
