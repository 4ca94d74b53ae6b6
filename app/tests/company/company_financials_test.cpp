// Financial statement assembly.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "company/company_financials.hpp"

namespace {

using namespace kova::app::company_financials;
using kova::Decimal;
using kova::domain::FactPeriod;
using namespace std::chrono;

// Dereferences the parse result without a check, so the text must be a valid decimal. It is taken
// as text so that the scale written in the test, such as the two places of "120.00", reaches the
// code under test.
Decimal dec(const char* text) { return *Decimal::parse(text); }

// The values go into a std::map, so the order in which a test lists its lines carries no meaning.
FactPeriod period(year_month_day end, std::map<std::string, Decimal> values) { return FactPeriod{end, std::move(values)}; }

// Gives the line's text, or "absent" when the key is missing, so one comparison can tell a line
// that was not derived from a line that is zero. Comparing text also fixes the scale: a margin of
// "0.40" would not match "0.4".
std::string value(const kova::domain::StatementPeriod& p, const std::string& key) {
  auto it = p.values.find(key);
  return it == p.values.end() ? "absent" : it->second.to_string();
}

// The 2024 period holds enough filed lines to derive the rest, while 2023 has zero revenue and
// shows which lines are then left out.
TEST(CompanyFinancials, IncomeLinesAndMargins) {
  kova::domain::CompanyFacts facts;
  facts.entity_name = "Acme Corp";
  facts.income_annual = {period(2024y / December / 31, {{"totalRevenue", dec("100")},
                                                        {"costOfRevenue", dec("60")},
                                                        {"operatingIncome", dec("25")},
                                                        {"netIncome", dec("10")}}),
                         period(2023y / December / 31, {{"totalRevenue", dec("0")}, {"costOfRevenue", dec("5")}})};
  // Depreciation is filed as -7, yet ebitda is expected to be 25 + 7 = 32 and not 18: the amount
  // is added whatever its sign.
  facts.cash_flow_annual = {period(2024y / December / 31, {{"depreciationAndAmortization", dec("-7")}}),
                            period(2023y / December / 30, {{"depreciationAndAmortization", dec("3")}})};
  const auto f = assemble_company_financials("ACME", std::move(facts));
  EXPECT_EQ(f.ticker, "ACME");
  EXPECT_EQ(f.name, "Acme Corp");
  EXPECT_EQ(f.fiscal_year_end_month, 12);
  ASSERT_EQ(f.income.annual.size(), 2U);
  const auto& y2024 = f.income.annual[0];
  EXPECT_EQ(y2024.period_end, 2024y / December / 31);
  // 100 of revenue less 60 of cost.
  EXPECT_EQ(value(y2024, "grossProfit"), "40");
  // No otherIncome is filed here, so pretax income equals the operating income of 25.
  EXPECT_EQ(value(y2024, "pretaxIncome"), "25");
  EXPECT_EQ(value(y2024, "ebitda"), "32");
  EXPECT_EQ(value(y2024, "grossProfitMargin"), "0.4");
  EXPECT_EQ(value(y2024, "operatingProfitMargin"), "0.25");
  EXPECT_EQ(value(y2024, "netProfitMargin"), "0.1");
  EXPECT_EQ(value(y2024, "rdPctRevenue"), "absent");
  // Year-ago revenue is 0: no growth. Zero revenue: no margins, gross profit still derived.
  EXPECT_EQ(value(y2024, "revenueYoyGrowth"), "absent");
  const auto& y2023 = f.income.annual[1];
  // A zero revenue is still a filed value: 0 - 5 = -5. Only the divisions by it are skipped.
  EXPECT_EQ(value(y2023, "grossProfit"), "-5");
  EXPECT_EQ(value(y2023, "grossProfitMargin"), "absent");
  EXPECT_EQ(value(y2023, "ebitda"), "absent");  // depreciation only on another end date
  // Income and cash flow have annual periods and no quarterly ones, and neither is warned about.
  // The warning is for a statement with no period of either kind.
  EXPECT_EQ(f.warnings, std::vector<std::string>{"no balance sheet on file"});
}

// A filed line wins over the derived one, and further lines build on the filed figure.
TEST(CompanyFinancials, FiledLinesAreKept) {
  kova::domain::CompanyFacts facts;
  facts.income_quarterly = {period(2024y / June / 30, {{"totalRevenue", dec("100")},
                                                       {"costOfRevenue", dec("60")},
                                                       {"grossProfit", dec("45")},
                                                       {"operatingIncome", dec("20")},
                                                       {"otherIncome", dec("-2.5")},
                                                       {"researchDevelopment", dec("12.50")}})};
  const auto f = assemble_company_financials("X", std::move(facts));
  const auto& q = f.income.quarterly[0];
  // Revenue less cost would be 40; the filed 45 stays, and the margin below is 45 / 100.
  EXPECT_EQ(value(q, "grossProfit"), "45");
  EXPECT_EQ(value(q, "grossProfitMargin"), "0.45");
  // Other income keeps its sign when added: 20 + (-2.5) = 17.5.
  EXPECT_EQ(value(q, "pretaxIncome"), "17.5");
  // 12.50 / 100 comes out as 0.125, without the trailing zero of the filed amount.
  EXPECT_EQ(value(q, "rdPctRevenue"), "0.125");
  // The quarter ends in June, but quarterly periods do not set the fiscal year end, so the default
  // of 12 remains.
  EXPECT_EQ(f.fiscal_year_end_month, 12);  // only a quarterly income statement
}

// Growth is taken against the period that lies about a year before by end date, not against the
// next one in the list. Each case puts its latest period first and reads the growth from there.
TEST(CompanyFinancials, YearAgoRevenue) {
  struct Case {
    const char* what;
    std::vector<FactPeriod> periods;
    std::string growth;
  };
  // The accepted distances here are 365 and 366 days; 300 and 420 are refused. Growth is the
  // change divided by the size of the old figure, so (25 - (-50)) / 50 = 1.5, where dividing by
  // -50 would turn a recovery into a fall. When the period of 2023-06-30 has no revenue, the one
  // 395 days back is not used instead, though its 100 would give 0.2. In the last case (120 - 80)
  // / 80 = 0.5, and the March quarter's 7 plays no part.
  const Case cases[] = {
      {"365 days earlier",
       {period(2024y / June / 30, {{"totalRevenue", dec("120")}}), period(2023y / July / 1, {{"totalRevenue", dec("100")}})},
       "0.2"},
      {"300 days earlier",
       {period(2024y / June / 30, {{"totalRevenue", dec("120")}}), period(2023y / September / 4, {{"totalRevenue", dec("100")}})},
       "absent"},
      {"420 days earlier",
       {period(2024y / June / 30, {{"totalRevenue", dec("120")}}), period(2023y / May / 7, {{"totalRevenue", dec("100")}})},
       "absent"},
      {"negative year-ago revenue",
       {period(2024y / June / 30, {{"totalRevenue", dec("25")}}), period(2023y / June / 30, {{"totalRevenue", dec("-50")}})},
       "1.5"},
      {"year-ago period without revenue",
       {period(2024y / June / 30, {{"totalRevenue", dec("120")}}), period(2023y / June / 30, {{"netIncome", dec("1")}}),
        period(2023y / June / 1, {{"totalRevenue", dec("100")}})},
       "absent"},
      {"nearer periods are passed over",
       {period(2024y / June / 30, {{"totalRevenue", dec("120")}}), period(2024y / March / 31, {{"totalRevenue", dec("7")}}),
        period(2023y / June / 30, {{"totalRevenue", dec("80")}})},
       "0.5"},
  };
  for (const auto& c : cases) {
    // The cases share one expectation line, so the trace is what names the failing case.
    SCOPED_TRACE(c.what);
    // Built anew in each round because the assembly takes the facts by move.
    kova::domain::CompanyFacts facts;
    facts.income_quarterly = c.periods;
    const auto f = assemble_company_financials("X", std::move(facts));
    EXPECT_EQ(value(f.income.quarterly[0], "revenueYoyGrowth"), c.growth);
  }
}

// Covers the lines derived within the balance sheet and the cash flow statement, and the fiscal
// year end read from annual periods.
TEST(CompanyFinancials, BalanceAndCashFlowLines) {
  kova::domain::CompanyFacts facts;
  // 2024 leaves out liabilitiesAndEquity, which is then filled from total assets, 500. 2023 files
  // 401 against assets of 400, and the filed figure is kept without being forced to balance.
  // Noncurrent assets are 500 - 200 = 300.
  facts.balance_annual = {period(2024y / September / 28, {{"totalAssets", dec("500")}, {"totalCurrentAssets", dec("200")}}),
                          period(2023y / September / 30, {{"totalAssets", dec("400")}, {"liabilitiesAndEquity", dec("401")}})};
  // Capital expenditure is filed as a positive amount and subtracted: 80 - 30 = 50.
  facts.cash_flow_quarterly = {period(2024y / June / 29, {{"totalCashFromOperatingActivities", dec("80")},
                                                          {"capitalExpenditures", dec("30")}})};
  facts.income_annual = {period(2024y / September / 28, {{"netIncome", dec("1")}})};
  const auto f = assemble_company_financials("X", std::move(facts));
  EXPECT_EQ(f.fiscal_year_end_month, 9);
  EXPECT_EQ(value(f.balance.annual[0], "totalNoncurrentAssets"), "300");
  EXPECT_EQ(value(f.balance.annual[0], "liabilitiesAndEquity"), "500");
  EXPECT_EQ(value(f.balance.annual[1], "liabilitiesAndEquity"), "401");
  EXPECT_EQ(value(f.cashflow.quarterly[0], "freeCashFlow"), "50");
  // Cash flow has only a quarterly period, which is enough to avoid its warning.
  EXPECT_TRUE(f.warnings.empty());
}

// Empty facts give one warning per statement, in the order income, balance, cash flow. A ticker
// with nothing on file takes the other path, where the caller's single reason stands in place of
// those three.
TEST(CompanyFinancials, EmptyAndNoFilings) {
  const auto empty = assemble_company_financials("X", {});
  EXPECT_EQ(empty.warnings, (std::vector<std::string>{"no income statement on file", "no balance sheet on file",
                                                      "no cash flow statement on file"}));
  EXPECT_EQ(empty.fiscal_year_end_month, 12);

  const auto none = empty_company_financials("ACME", std::string(kNoFilings));
  // With no entity name to use, the ticker serves as the name.
  EXPECT_EQ(none.name, "ACME");
  EXPECT_EQ(none.ticker, "ACME");
  EXPECT_EQ(none.warnings, std::vector<std::string>{"no SEC filings on file for this security"});
  // The empty statements stay in the JSON as empty lists, so a reader can walk them without
  // testing for missing keys.
  EXPECT_EQ(kova::json::to_json(none),
            R"({"ticker":"ACME","name":"ACME","fiscalYearEndMonth":12,"income":{"annual":[],"quarterly":[]},)"
            R"("balance":{"annual":[],"quarterly":[]},"cashflow":{"annual":[],"quarterly":[]},)"
            R"("warnings":["no SEC filings on file for this security"]})");
}

// Two periods with the same end date become one, and the later entry's 20.5 replaces the earlier
// 1.
TEST(CompanyFinancials, RepeatedEndDateLaterWinsAndJsonKeepsScale) {
  kova::domain::CompanyFacts facts;
  facts.cash_flow_annual = {period(2024y / December / 31, {{"capitalExpenditures", dec("1")}}),
                            period(2024y / December / 31, {{"totalCashFromOperatingActivities", dec("120.00")},
                                                           {"capitalExpenditures", dec("20.5")}})};
  const auto f = assemble_company_financials("X", std::move(facts));
  ASSERT_EQ(f.cashflow.annual.size(), 1U);
  // Amounts are written as strings with their scale: 120.00 - 20.5 = 99.50, while 20.5 keeps its
  // single place. The keys come out in sorted order, not in the order filed.
  EXPECT_EQ(kova::json::to_json(f.cashflow.annual[0]),
            R"({"periodEnd":"2024-12-31","values":{"capitalExpenditures":"20.5","freeCashFlow":"99.50",)"
            R"("totalCashFromOperatingActivities":"120.00"}})");
}

}  // namespace
