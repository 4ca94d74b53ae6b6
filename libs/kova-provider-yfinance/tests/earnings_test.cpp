// Company earnings from a quote-summary answer, and the value readers under them.
#include <gtest/gtest.h>

#include "kova/json/parse.hpp"
#include "kova/provider/yfinance/earnings.hpp"
#include "kova/provider/yfinance/summary_values.hpp"
#include "yahoo_fake.hpp"

namespace kova::provider::yfinance {
namespace {

using kova::json::parse;

// Tests the reading of company earnings from the bottom up: first the small readers that take a
// decimal, text or date from a path in a JSON document, then the parser that builds the whole
// earnings record on such values. One test feeds a full fixture and checks names, calendar,
// estimates, surprises and yearly figures. Another feeds nearly empty answers and checks the
// warnings and the exact JSON written back. Absent values are expected as empty optionals, not as
// zeros.
std::string decimal_text(const std::optional<kova::Decimal>& d) { return d ? d->to_string() : "-"; }

TEST(YahooSummaryValues, ReadersAcceptBothFormsAndRefuseTheRest) {
  const auto doc = parse(R"({"a":{"raw":1.5,"fmt":"1.50"},"b":{"fmt":"x"},"c":0.1,"d":1e-7,"e":" 42 ","f":"1,234",)"
                         R"("g":12345678901234567890123456789012,"p":0.1234567890123456789012345678901234,"h":{"raw":{"x":1}},"t":" spaced ","n":3,)"
                         R"("z":0,"date":"2024-05-10","m":1727654400,"s":1700000000})")
                       .value();
  // The same object serves two readers: the decimal comes from "raw" (1.5) and the text from "fmt"
  // (1.50).
  EXPECT_EQ(decimal_text(profile::read_decimal_at(doc, {"a"})), "1.5");
  EXPECT_EQ(profile::read_text(doc, {"a"}), "1.50");
  // A "fmt" without a "raw" gives no decimal; the display text is not used in its place.
  EXPECT_EQ(decimal_text(profile::read_decimal_at(doc, {"b"})), "-");
  EXPECT_EQ(decimal_text(profile::read_decimal_at(doc, {"c"})), "0.1");
  // Small numbers are written out in full: 1e-7 becomes 0.0000001, without an exponent.
  EXPECT_EQ(decimal_text(profile::read_decimal_at(doc, {"d"})), "0.0000001");
  // Numeric text is accepted once its blanks are trimmed, but the grouping comma in "1,234" below
  // makes the text unreadable. Reading only the part before the comma would give 1.
  EXPECT_EQ(decimal_text(profile::read_decimal_at(doc, {"e"})), "42");
  EXPECT_EQ(decimal_text(profile::read_decimal_at(doc, {"f"})), "-");
  EXPECT_EQ(decimal_text(profile::read_decimal_at(doc, {"g"})), "-");  // beyond the decimal's range
  // Only the first eight characters are compared, since the later digits of a value that went
  // through a double are not exact.
  EXPECT_EQ(decimal_text(profile::read_decimal_at(doc, {"p"})).substr(0, 8),
            "0.123456");  // too many places: its double
  // A "raw" that is itself an object is refused.
  EXPECT_EQ(decimal_text(profile::read_decimal_at(doc, {"h"})), "-");
  EXPECT_EQ(profile::read_text(doc, {"t"}), "spaced");
  // A plain number is not turned into text, so a caller that wants either form has to ask both
  // readers.
  EXPECT_EQ(profile::read_text(doc, {"n"}), std::nullopt);
  // The path goes one step beyond a string; this must give nothing instead of failing.
  EXPECT_EQ(profile::read_text(doc, {"a", "fmt", "x"}), std::nullopt);
  // Epoch 0 is taken as "no date" and not as 1970-01-01.
  EXPECT_EQ(profile::read_epoch_date(doc, {"z"}), std::nullopt);
  // Only epoch seconds are accepted here; a date already written as text is refused.
  EXPECT_EQ(profile::read_epoch_date(doc, {"date"}), std::nullopt);
  EXPECT_EQ(profile::read_epoch_date(doc, {"s"}), "2023-11-14");
  // 1727654400 is midnight UTC on 2024-09-30, the last day of the month. A shift to a time zone
  // west of UTC would still give 9, but a shift of a full day forward would give 10.
  EXPECT_EQ(profile::read_epoch_month(doc, {"m"}), 9);
}

TEST(YahooEarnings, ParsesTheAnswerAsThePartsSay) {
  auto answer = parse(testing::fixture("quote_summary_earnings_msft.json")).value();
  // The result is a reference into answer, which must therefore stay alive until parsing is done.
  // The two find calls are dereferenced unchecked, so the fixture has to contain both members.
  const auto& result = answer.find("quoteSummary")->find("result")->as_array().front();
  const auto e = earnings::parse_company_earnings("MSFT", result);
  EXPECT_EQ(e.name, "Microsoft Corporation");  // a blank long name falls to the short one
  EXPECT_EQ(e.currency, "USD");
  EXPECT_TRUE(e.covered);
  EXPECT_EQ(e.fiscal_year_end_month, 6);
  EXPECT_TRUE(e.warnings.empty());

  ASSERT_TRUE(e.calendar.has_value());
  EXPECT_EQ(e.calendar->next_report_date, "2025-01-30");  // from the earnings chart: the list is empty
  EXPECT_TRUE(e.calendar->next_report_date_is_estimated);
  EXPECT_EQ(e.calendar->call_date, "2025-01-31");
  EXPECT_EQ(decimal_text(e.calendar->eps_high), "3.2");

  ASSERT_EQ(e.estimates.size(), 2u);  // "+1q" has only analyst counts
  const auto& quarter = e.estimates[0];
  EXPECT_EQ(quarter.horizon, domain::CompanyEstimateHorizon::CurrentQuarter);
  EXPECT_EQ(decimal_text(quarter.eps.average), "3.11");  // the second "0q" entry is ignored
  EXPECT_EQ(quarter.eps.analyst_count, 38u);
  EXPECT_EQ(decimal_text(quarter.revenue.year_ago), "62020000000");
  EXPECT_EQ(quarter.unchanged_for_days, 30u);
  ASSERT_TRUE(quarter.revisions.has_value());
  EXPECT_EQ(*quarter.revisions, (domain::CompanyEstimateRevisions{0, 5, 3, 1}));
  EXPECT_EQ(e.estimates[1].horizon, domain::CompanyEstimateHorizon::NextYear);
  // This entry has no current trail figure, and it has no count of unchanged days either.
  EXPECT_FALSE(e.estimates[1].eps_trail.current.has_value());
  EXPECT_FALSE(e.estimates[1].unchanged_for_days.has_value());
  EXPECT_EQ(decimal_text(e.estimates[1].eps.year_ago), "13.21");

  ASSERT_EQ(e.surprises.size(), 3u);  // the entry without a period end is dropped
  EXPECT_EQ(e.surprises[0].period_end, "2024-09-30");
  // The surprise and its percentage are separate values. The percentage is held as a fraction, so
  // 0.1 stands for ten percent.
  EXPECT_EQ(decimal_text(e.surprises[0].surprise), "0.10");
  EXPECT_EQ(decimal_text(e.surprises[0].surprise_percent), "0.1");
  // The fiscal year ends in June, so the quarter that ends on 2024-09-30 is the first of fiscal
  // 2025, not the third of 2024.
  EXPECT_EQ(e.surprises[0].fiscal_quarter, 1);
  EXPECT_EQ(e.surprises[0].fiscal_year, 2025);
  EXPECT_EQ(e.surprises[0].reported_on, "2024-10-30");
  EXPECT_EQ(e.surprises[1].period_end, "2024-06-30");
  // The difference is divided by the size of the estimate without its sign: (-0.90 + 1.00) / 1.00
  // = 0.1. Dividing by -1.00 would turn a smaller loss than expected into a negative surprise.
  EXPECT_EQ(decimal_text(e.surprises[1].surprise_percent), "0.1");  // -0.90 against -1.00
  EXPECT_FALSE(e.surprises[1].fiscal_quarter.has_value());   // "Q4 2024"
  EXPECT_EQ(e.surprises[2].period_end, "2024-03-31");
  EXPECT_EQ(decimal_text(e.surprises[2].surprise_percent), "0.0523");  // the history's own figure

  ASSERT_EQ(e.annual.size(), 3u);
  // Years run newest first, like the surprises above.
  EXPECT_EQ(e.annual[0].fiscal_year, 2024);
  EXPECT_EQ(e.annual[1].fiscal_year, 2023);
  EXPECT_EQ(e.annual[2].fiscal_year, 2022);
}

TEST(YahooEarnings, WarningsAndTheWrittenRecord) {
  // A null "earnings" member does not count as coverage, and a lone low estimate is not enough to
  // make a calendar. With no name in the answer, the ticker takes its place.
  const auto bare = earnings::parse_company_earnings(
      "XYZ", parse(R"({"earnings":null,"calendarEvents":{"earnings":{"earningsLow":1}}})").value());
  EXPECT_FALSE(bare.covered);
  EXPECT_EQ(bare.name, "XYZ");
  // An uncovered security gets this one warning alone; the two about missing estimates and
  // quarters would add nothing.
  EXPECT_EQ(bare.warnings, std::vector<std::string>{"This security does not report earnings."});
  EXPECT_FALSE(bare.calendar.has_value());
  // Comparing the whole text fixes the order of the keys, and shows that absent values are written
  // as null and empty lists as [], not left out.
  EXPECT_EQ(kova::json::to_json(bare),
            R"({"ticker":"XYZ","name":"XYZ","currency":"","covered":false,"fiscalYearEndMonth":null,)"
            R"("calendar":null,"estimates":[],"surprises":[],"annual":[],"ageSeconds":0,"staleReason":null,)"
            R"("warnings":["This security does not report earnings."]})");

  // The mere presence of earningsTrend, even empty, changes the outcome: the warnings now speak of
  // missing data instead of a security that does not report.
  const auto covered = earnings::parse_company_earnings("XYZ", parse(R"({"earningsTrend":{}})").value());
  EXPECT_EQ(covered.warnings, (std::vector<std::string>{"No analyst publishes a forward estimate for this security.",
                                                        "No reported quarter is on file for this security."}));
  const auto estimate = earnings::read_company_estimate(
      parse(R"([{"period":"0q","earningsEstimate":{"avg":1.50}}])").value().as_array(),
      domain::CompanyEstimateHorizon::CurrentQuarter, "0q");
  ASSERT_TRUE(estimate.has_value());
  // Only the average of the earnings estimate was given, so the revenue block must still be
  // written with each of its fields null.
  EXPECT_TRUE(kova::json::to_json(*estimate).find(
                  R"("revenue":{"average":null,"low":null,"high":null,"analystCount":null,"yearAgo":null,)"
                  R"("growth":null},"epsTrail":{"current":null)") != std::string::npos)
      << kova::json::to_json(*estimate);
  // Decimals are written as JSON strings, which keeps the final zero of 1.50.
  EXPECT_TRUE(kova::json::to_json(*estimate).find(R"("average":"1.50")") != std::string::npos);
}

}  // namespace
}  // namespace kova::provider::yfinance
