// Company facts: the line precedence, the annual and quarterly rules, frames against frameless
// reports, quarters derived from year-to-date totals (an average is never differenced), the
// taxonomy choice and the whole load against a fake.
#include "kova/provider/edgar/company_facts.hpp"

#include <gtest/gtest.h>

#include "kova/async/runtime.hpp"
#include "kova/async/task.hpp"
#include "kova/json/parse.hpp"
#include "kova/testkit/fake_server.hpp"

namespace kova::provider::edgar {
namespace {

using domain::FactPeriod;
using std::chrono::day;
using std::chrono::month;
using std::chrono::year;

json::Value parse(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v) << (v ? "" : v.error().text());
  return v ? *v : json::Value{};
}

domain::Date date(int y, unsigned m, unsigned d) { return {year{y}, month{m}, day{d}}; }

// A row with the right end date but without the line does not stop the search. std::nullopt
// therefore means either that no row ends on that date or that no such row holds the line.
std::optional<Decimal> value_at(const std::vector<FactPeriod>& table, domain::Date end, const std::string& line) {
  for (const auto& p : table)
    if (p.period_end == end) {
      auto it = p.values.find(line);
      if (it != p.values.end()) return it->second;
    }
  return std::nullopt;
}

// Writes one fact as JSON text, without escaping. An empty start, frame or fp leaves its key out,
// which is how the Assets facts come to have no start. val goes in raw, so the caller picks its
// JSON type: 1000 gives a number, a value with its own quotes gives a text.
std::string fact(std::string_view form, std::string_view start, std::string_view end, std::string_view val,
                 std::string_view frame = "", std::string_view fp = "") {
  std::string out = R"({"form":")" + std::string(form) + R"(",)";
  if (!start.empty()) out += R"("start":")" + std::string(start) + R"(",)";
  out += R"("end":")" + std::string(end) + R"(",)";
  if (!frame.empty()) out += R"("frame":")" + std::string(frame) + R"(",)";
  if (!fp.empty()) out += R"("fp":")" + std::string(fp) + R"(",)";
  return out + R"("val":)" + std::string(val) + "}";
}

// Gives a bare member without outer braces, so that kTaxonomy can join several with commas inside
// one object.
std::string concept_json(std::string_view name, std::string_view unit, const std::vector<std::string>& facts) {
  std::string out = "\"" + std::string(name) + R"(":{"units":{")" + std::string(unit) + R"(":[)";
  for (std::size_t i = 0; i < facts.size(); ++i) out += (i ? "," : "") + facts[i];
  return out + "]}}";
}

// Three tests read this text, so a changed figure can break expectations in all of them. The
// overlaps carry the precedence checks: revenue for 2023 stands as 1000 with a frame, 999 without
// one and 7777 under another concept.
const std::string kTaxonomy = "{" +
    concept_json("Revenues", "USD", {fact("10-K", "2023-01-01", "2023-12-31", "1000", "CY2023"),
                                     fact("10-K", "2023-01-01", "2023-12-31", "999"),
                                     fact("10-Q", "2023-01-01", "2023-03-31", "240", "CY2023Q1"),
                                     fact("10-Q", "2023-01-01", "2023-07-01", "490"),
                                     fact("8-K", "2022-01-01", "2022-12-31", "5"),
                                     fact("10-K/A", "2021-01-01", "2021-12-31", "\"1.5E3\"")}) + "," +
    concept_json("RevenueFromContractWithCustomerExcludingAssessedTax", "USD",
                 {fact("10-K", "2023-01-01", "2023-12-31", "7777", "CY2023"),
                  fact("10-K", "2020-01-01", "2020-12-31", "800")}) + "," +
    concept_json("WeightedAverageNumberOfDilutedSharesOutstanding", "shares",
                 {fact("10-Q", "2023-01-01", "2023-03-31", "100"), fact("10-Q", "2023-01-01", "2023-06-30", "104")}) + "," +
    concept_json("NetCashProvidedByUsedInOperatingActivities", "USD",
                 {fact("10-Q", "2023-01-01", "2023-03-31", "10"), fact("10-Q", "2023-01-01", "2023-06-30", "25"),
                  fact("10-Q", "2023-01-01", "2023-09-30", "45"), fact("10-K", "2023-01-01", "2023-12-31", "70"),
                  fact("10-K", "2021-01-01", "2022-01-17", "1"), fact("10-Q", "2019-01-01", "2019-03-31", "\"\"")}) + "," +
    concept_json("Assets", "USD", {fact("10-K", "", "2023-12-31", "5e2", "CY2023Q4I"),
                                   fact("10-K", "", "2022-12-31", "400", "", "FY"),
                                   fact("10-Q", "", "2022-06-30", "300", "", "Q2")}) + "}";

TEST(CompanyFacts, AnnualAndQuarterlyTables) {
  const auto taxonomy = parse(kTaxonomy);
  const auto annual = period_values(taxonomy, income_statement_concepts(), PeriodMode::Annual);
  // Three candidates end on this date. 1000 beats 999, which has the same concept and period but
  // no frame, and 7777, which has a frame but belongs to a concept of lower rank.
  EXPECT_EQ(value_at(annual, date(2023, 12, 31), "totalRevenue"), Decimal(1000));  // Revenues, framed
  EXPECT_EQ(value_at(annual, date(2021, 12, 31), "totalRevenue"), Decimal(1500));  // 10-K/A, text in e-notation
  // Revenues has other years but none for 2020, so the choice between concepts is made per period
  // and not once for the whole line.
  EXPECT_EQ(value_at(annual, date(2020, 12, 31), "totalRevenue"), Decimal(800));   // the second concept fills in
  EXPECT_EQ(value_at(annual, date(2022, 12, 31), "totalRevenue"), std::nullopt);   // an 8-K never counts
  EXPECT_EQ(value_at(annual, date(2023, 7, 1), "totalRevenue"), std::nullopt);     // 181 days frameless: dropped
  EXPECT_EQ(annual.front().period_end, date(2023, 12, 31));                        // newest first

  // The 240 covers 89 days and has a frame. The 490 lands in neither table: without a frame, 181
  // days is too long for a quarter and too short for a year.
  const auto quarterly = period_values(taxonomy, income_statement_concepts(), PeriodMode::Quarterly);
  EXPECT_EQ(value_at(quarterly, date(2023, 3, 31), "totalRevenue"), Decimal(240));
  EXPECT_EQ(value_at(quarterly, date(2023, 7, 1), "totalRevenue"), std::nullopt);

  // Balance-sheet facts have no start, so no duration can sort them. The frame CY2023Q4I puts the
  // 10-K's 5e2 into the quarterly table and keeps it out of the annual one. Without a frame, fp
  // decides: FY is annual, Q2 is quarterly.
  const auto balance_q = period_values(taxonomy, balance_sheet_concepts(), PeriodMode::Quarterly);
  const auto balance_a = period_values(taxonomy, balance_sheet_concepts(), PeriodMode::Annual);
  EXPECT_EQ(value_at(balance_q, date(2023, 12, 31), "totalAssets"), Decimal(500));
  EXPECT_EQ(value_at(balance_a, date(2023, 12, 31), "totalAssets"), std::nullopt);
  EXPECT_EQ(value_at(balance_a, date(2022, 12, 31), "totalAssets"), Decimal(400));
  EXPECT_EQ(value_at(balance_q, date(2022, 12, 31), "totalAssets"), std::nullopt);
  EXPECT_EQ(value_at(balance_q, date(2022, 6, 30), "totalAssets"), Decimal(300));
}

TEST(CompanyFacts, QuartersFromYearToDateTotals) {
  const auto taxonomy = parse(kTaxonomy);
  const auto cash = quarterly_flow_values(taxonomy, cash_flow_concepts());
  const std::string line = "totalCashFromOperatingActivities";
  // The reports share one start and hold running totals of 10, 25, 45 and 70. The first stands as
  // it is; after it, a quarter is its total less the one before: 25 - 10 = 15, then 45 - 25 = 20.
  // The fourth quarter has no 10-Q and comes from the 10-K: 70 - 45 = 25.
  EXPECT_EQ(value_at(cash, date(2023, 3, 31), line), Decimal(10));
  EXPECT_EQ(value_at(cash, date(2023, 6, 30), line), Decimal(15));
  EXPECT_EQ(value_at(cash, date(2023, 9, 30), line), Decimal(20));
  EXPECT_EQ(value_at(cash, date(2023, 12, 31), line), Decimal(25));  // 10 + 15 + 20 + 25 = 70
  EXPECT_EQ(value_at(cash, date(2022, 1, 17), line), std::nullopt);  // 381 days
  EXPECT_EQ(value_at(cash, date(2019, 3, 31), line), std::nullopt);  // empty value text

  // Differencing the share counts would give 104 - 100 = 4 for the second quarter, which means
  // nothing for an average.
  const auto income = quarterly_flow_values(taxonomy, income_statement_concepts());
  EXPECT_EQ(value_at(income, date(2023, 3, 31), "totalRevenue"), Decimal(240));
  // An average is not differenced: the half-year's figure stands for its second quarter.
  EXPECT_EQ(value_at(income, date(2023, 6, 30), "dilutedShares"), Decimal(104));
}

TEST(CompanyFacts, TaxonomiesValuesAndDurations) {
  const auto both = parse(R"({"facts":{"ifrs-full":{"x":1},"us-gaap":{"y":2}}})");
  // us-gaap is taken although ifrs-full stands before it in the text; the ifrs-full facts serve
  // when they are alone.
  ASSERT_NE(taxonomy_facts(both), nullptr);
  EXPECT_NE(taxonomy_facts(both)->find("y"), nullptr);
  const auto ifrs = parse(R"({"facts":{"ifrs-full":{"x":1}}})");
  ASSERT_NE(taxonomy_facts(ifrs), nullptr);
  EXPECT_NE(taxonomy_facts(ifrs)->find("x"), nullptr);
  EXPECT_EQ(taxonomy_facts(parse(R"({"facts":{}})")), nullptr);
  EXPECT_EQ(fact_value(parse("1.5e3")), Decimal(1500));
  EXPECT_EQ(fact_value(parse("\"12\"")), Decimal(12));
  // An empty text or a boolean gives no value rather than zero, so it cannot pass for a reported
  // figure of 0.
  EXPECT_EQ(fact_value(parse("\"\"")), std::nullopt);
  EXPECT_EQ(fact_value(parse("true")), std::nullopt);
  // The duration is end minus start, so a full calendar year gives 364 and not 365.
  EXPECT_EQ(fact_duration_days(parse(R"({"start":"2023-01-01","end":"2023-12-31"})")), 364);
  EXPECT_EQ(fact_duration_days(parse(R"({"end":"2023-12-31"})")), std::nullopt);
  const auto index = concept_index(cash_flow_concepts());
  EXPECT_EQ(index.at("NetIncomeLoss").line, "netIncomeFromCF");
  EXPECT_EQ(index.at("ProfitLoss").position, 1u);
}

TEST(CompanyFacts, LoadsThroughTheDirectory) {
  async::Runtime runtime{async::RuntimeOptions{2, 2, nullptr}};
  testkit::FakeServer server{{.tls = true}};
  EdgarClientOptions options;
  options.endpoints = {server.base_url(), server.base_url(), server.base_url()};
  options.ca_pem = server.ca_pem();
  auto client = *EdgarClient::create(options);
  // The load needs two replies: the directory turns the ticker into a CIK, and the CIK padded to
  // ten digits forms the second path, 320193 becoming CIK0000320193.
  server.route("GET", "/files/company_tickers.json", testkit::Reply::json(R"({"0":{"cik_str":320193,"ticker":"AAPL","title":"Apple Inc."}})"));
  server.route("GET", "/api/xbrl/companyfacts/CIK0000320193.json",
               testkit::Reply::json(R"({"cik":320193,"facts":{"us-gaap":)" + kTaxonomy + "}}"));
  auto loaded = *runtime.block_on(company_facts(*client, " aapl ", async::CancellationToken{}));
  ASSERT_TRUE(loaded && *loaded);
  EXPECT_EQ((*loaded)->cik, "0000320193");
  // The facts reply carries no entity name, and the ticker takes its place, not the directory's
  // title.
  EXPECT_EQ((*loaded)->entity_name, "AAPL");
  EXPECT_EQ(value_at((*loaded)->income_annual, date(2023, 12, 31), "totalRevenue"), Decimal(1000));
  EXPECT_EQ(value_at((*loaded)->cash_flow_quarterly, date(2023, 12, 31), "totalCashFromOperatingActivities"), Decimal(25));
  auto unknown = *runtime.block_on(company_facts(*client, "BRK.B", async::CancellationToken{}));
  // A ticker missing from the directory is a success that holds nothing, not an error, so a caller
  // has to test both levels.
  ASSERT_TRUE(unknown);
  EXPECT_FALSE(*unknown);
}

}  // namespace
}  // namespace kova::provider::edgar
