// Dividend window sums, growth rates, frequency and the company dividend summary.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "company/calendar.hpp"
#include "company/company_dividends.hpp"

namespace {

using namespace kova::app::company_dividends;
using kova::app::analytics::add_days;
using kova::domain::DividendFrequency;
using namespace std::chrono;

// The parse result is dereferenced unchecked, so pass only literals that are valid decimals.
Decimal dec(const char* text) { return *Decimal::parse(text); }

// Comparing as text tells a missing value ("absent") from a zero ("0"), and also pins the number
// of decimals: "1.00" and "1" are different results here.
std::string text(const std::optional<Decimal>& d) { return d ? d->to_string() : "absent"; }

// Ex-dates every `gap` days from `first`.
std::vector<Date> every(Date first, std::int64_t gap, std::size_t n) {
  std::vector<Date> out;
  // Each date is counted from `first`, not from the one before it: a gap of 45 with n = 4 gives
  // offsets 0, 45, 90 and 135. The result of add_days is dereferenced unchecked, so the dates must
  // stay in range.
  for (std::size_t i = 0; i < n; ++i) out.push_back(*add_days(first, gap * static_cast<std::int64_t>(i)));
  return out;
}

// Dates after `first` separated by the given gaps.
std::vector<Date> gaps(Date first, std::vector<std::int64_t> steps) {
  std::vector<Date> out{first};
  // Each step starts from the date just added, so n steps give n + 1 dates and dates[i + 1] lies
  // steps[i] days after dates[i]. The tests below index special dates on that basis.
  for (auto g : steps) out.push_back(*add_days(out.back(), g));
  return out;
}

// The window is twelve months long, open at its start and closed at its end.
TEST(DividendWindow, Boundaries) {
  const std::vector<DatedAmount> payments{{2023y / February / 28, dec("0.25")},
                                          {2023y / March / 1, dec("0.50")},
                                          {2024y / February / 29, dec("0.125")},
                                          {2024y / March / 1, dec("9")}};
  // One year back from 29 February 2024 falls on 28 February 2023, which is itself outside the
  // window. That leaves 1 March 2023 and 29 February 2024: 0.50 + 0.125 = 0.625. The payment of 9
  // comes one day after the end.
  EXPECT_EQ(text(sum_paid_in_window(payments, 2024y / February / 29)), "0.625");
  // A window without payments sums to zero; it is not absent. An empty list gives the same answer.
  EXPECT_EQ(text(sum_paid_in_window(payments, 2026y / January / 1)), "0");
  EXPECT_EQ(text(sum_paid_in_window({}, 2026y / January / 1)), "0");
  // The smallest year std::chrono::year can hold is -32767, so the window's start cannot be
  // expressed and there is no sum at all.
  EXPECT_FALSE(sum_paid_in_window(payments, year(-32767) / January / 1));
}

// A regular payer needs a full set of payments, four for a quarterly one, and may find them up to
// fifteen months back so that a payment date that drifts a little does not break the year. From
// 2025-06-30 that reaches back to the end of March 2024.
TEST(DividendYearSum, RegularFrequencyReachesBackFifteenMonths) {
  const Date end = 2025y / June / 30;
  const std::vector<DatedAmount> thirteen{{2024y / May / 30, dec("1")},
                                          {2024y / September / 15, dec("1")},
                                          {2024y / December / 15, dec("1")},
                                          {2025y / March / 15, dec("1")}};
  // The payment of 2024-05-30 is thirteen months old, outside a plain twelve-month window but
  // within reach, so all four count.
  EXPECT_EQ(year_sum(thirteen, DividendFrequency::Quarterly, end, "the current year"), dec("4"));
  const std::vector<DatedAmount> sixteen{{2024y / February / 28, dec("1")},
                                         {2024y / September / 15, dec("1")},
                                         {2024y / December / 15, dec("1")},
                                         {2025y / March / 15, dec("1")}};
  // Here the oldest payment is sixteen months old and out of reach. Three of four are left, and a
  // reason is returned in place of a sum that would look like a dividend cut.
  EXPECT_EQ(year_sum(sixteen, DividendFrequency::Quarterly, end, "the current year"),
            std::unexpected(std::string(
                "only 3 of 4 payments in the year to 2025-06-30, so the current year is not a year's worth")));
  // With no payment at all in reach the reason says so, instead of reporting 0 of 4. The label
  // "the base year" is not used in this wording.
  EXPECT_EQ(year_sum(sixteen, DividendFrequency::Quarterly, 2023y / June / 30, "the base year"),
            std::unexpected(std::string("nothing was paid in the year to 2023-06-30")));
  // An irregular payer has no expected count, so this is the plain twelve-month sum: September,
  // December and March make 3, and February 2024 is too old.
  EXPECT_EQ(year_sum(sixteen, DividendFrequency::Irregular, end, "x"), dec("3"));
  // Only the N most recent count.
  EXPECT_EQ(year_sum(sixteen, DividendFrequency::Annual, end, "x"), dec("1"));
}

// A quarterly payer: 0.75 a quarter through mid 2022, 1.00 a quarter from late 2024.
std::vector<DatedAmount> quarterly_history() {
  std::vector<DatedAmount> out;
  // In the year to 2022-06-30 the four most recent of these add up to 3.00. The fifth, 2021-06-15,
  // is where the record starts, which decides whether the 5-year rate can be given.
  for (Date d : {2021y / June / 15, 2021y / September / 15, 2021y / December / 15, 2022y / March / 15,
                 2022y / June / 15}) {
    out.push_back({d, dec("0.75")});
  }
  // These four make 4.00 for the year to 2025-06-30. The gap before them leaves the year to
  // 2024-06-30 empty.
  for (Date d : {2024y / September / 15, 2024y / December / 15, 2025y / March / 15, 2025y / June / 15}) {
    out.push_back({d, dec("1.00")});
  }
  return out;
}

// The result holds one entry for each of the 1-, 3- and 5-year horizons, in that order, and an
// entry carries either a rate or the reason there is none.
TEST(DividendGrowth, WorkedExampleAndReasons) {
  const auto rates = growth_rates(quarterly_history(), 2025y / June / 30, DividendFrequency::Quarterly);
  ASSERT_EQ(rates.size(), 3U);
  EXPECT_EQ(rates[0], (kova::domain::DividendGrowth{1, std::nullopt, "nothing was paid in the year to 2024-06-30"}));
  // The base year ends 2022-06-30 with 3.00 and the current one has 4.00, so the compound rate is
  // (4 / 3)^(1/3) - 1 = 0.100642, rounded to six places.
  EXPECT_EQ(rates[1], (kova::domain::DividendGrowth{3, dec("0.100642"), std::nullopt}));
  // A 5-year rate compares with the year that ended five years ago, so the record must reach back
  // six years from 2025-06-30, to 2019-06-30.
  EXPECT_EQ(rates[2], (kova::domain::DividendGrowth{
                          5, std::nullopt, "the record starts 2021-06-15; a 5-year rate needs payments from 2019-06-30"}));

  // An empty history still yields entries, so a caller can show the reason next to each horizon.
  for (const auto& g : growth_rates({}, 2025y / June / 30, DividendFrequency::Quarterly)) {
    EXPECT_EQ(g.unavailable, "no payments on record");
    EXPECT_FALSE(g.rate);
  }
}

TEST(DividendGrowth, HistoryStartBoundaryAndOneYearRatio) {
  const Date end = 2025y / June / 30;
  // The record starts on the very day a 1-year rate needs, two years before `end`, and that is
  // enough. The base year finds the payment of 2 through the longer reach for regular payers, and
  // 2.5 / 2 - 1 = 0.25.
  const std::vector<DatedAmount> exact{{2023y / June / 30, dec("2")}, {2025y / June / 1, dec("2.5")}};
  EXPECT_EQ(growth_rate(exact, end, 1, DividendFrequency::Annual),
            (kova::domain::DividendGrowth{1, dec("0.25"), std::nullopt}));
  // One day later and the base year is no longer fully covered by the record, so the rate is
  // refused even though there are payments to compare.
  const std::vector<DatedAmount> late{{2023y / July / 1, dec("2")}, {2025y / June / 1, dec("2.5")}};
  EXPECT_EQ(growth_rate(late, end, 1, DividendFrequency::Annual).unavailable,
            "the record starts 2023-07-01; a 1-year rate needs payments from 2023-06-30");
  // Both year sums short: the base year's reason is given.
  const std::vector<DatedAmount> thin{{2023y / June / 1, dec("1")}, {2025y / June / 1, dec("1")}};
  // The record starts early enough to pass the first check. After that both years have one payment
  // out of four, and the message names the base year.
  EXPECT_EQ(growth_rate(thin, end, 1, DividendFrequency::Quarterly).unavailable,
            "only 1 of 4 payments in the year to 2024-06-30, so the base year is not a year's worth");
  // The base year to 2025-06-30 holds the December payment, so only the current year is empty.
  // That case has its own wording, without a date.
  const std::vector<DatedAmount> stopped{{2024y / June / 30, dec("2")}, {2024y / December / 31, dec("2")}};
  EXPECT_EQ(growth_rate(stopped, 2026y / June / 30, 1, DividendFrequency::Irregular).unavailable,
            "nothing has been paid in the last twelve months");
  // A payment of zero is on record, but a zero base cannot be divided by, so it is reported like a
  // year without payments.
  const std::vector<DatedAmount> zero_base{{2023y / June / 30, dec("0")}, {2025y / June / 1, dec("2")}};
  EXPECT_EQ(growth_rate(zero_base, end, 1, DividendFrequency::Annual).unavailable,
            "nothing was paid in the year to 2024-06-30");
}

TEST(DividendFrequency, MedianGap) {
  // No gaps means no median, not a median of zero.
  EXPECT_FALSE(median_gap_days({}));
  // With an even count the midpoint of 30 and 31 is 30.5, and the result is the whole number 30.
  const std::vector<std::int64_t> even{31, 30};
  EXPECT_EQ(median_gap_days(even), 30);
  // Given out of order on purpose: the middle element as listed is 10, the middle one by size is
  // 91.
  const std::vector<std::int64_t> odd{91, 10, 95};
  EXPECT_EQ(median_gap_days(odd), 91);
  EXPECT_EQ(odd, (std::vector<std::int64_t>{91, 10, 95}));  // the caller's list is untouched
}

// The cases come in pairs on either side of each limit: up to 45 days is monthly, up to 135
// quarterly, up to 270 semi-annual, up to 450 annual, and anything longer is irregular.
TEST(DividendFrequency, MedianTable) {
  struct Case {
    std::int64_t gap;
    DividendFrequency frequency;
  };
  for (const auto& c : {Case{45, DividendFrequency::Monthly}, Case{46, DividendFrequency::Quarterly},
                        Case{135, DividendFrequency::Quarterly}, Case{136, DividendFrequency::SemiAnnual},
                        Case{270, DividendFrequency::SemiAnnual}, Case{271, DividendFrequency::Annual},
                        Case{450, DividendFrequency::Annual}, Case{451, DividendFrequency::Irregular}}) {
    // Names the gap in a failure message, since all cases share the same assertions.
    SCOPED_TRACE(c.gap);
    // Four dates give three equal gaps, so the median is the gap itself and no date stands out as
    // special.
    const auto dates = every(2010y / January / 1, c.gap, 4);
    const auto a = classify_frequency(dates, dates.back());
    EXPECT_EQ(a.frequency, c.frequency);
    EXPECT_EQ(a.median_gap_days, static_cast<std::uint32_t>(c.gap));
    EXPECT_TRUE(a.special_dates.empty());
  }
}

// An extra payment shows up as an unusually short gap. One of the two dates around that gap is
// taken out as special, and the frequency and median come from the dates that remain.
TEST(DividendFrequency, SpecialPaymentsAndDeviants) {
  const Date start = 2022y / January / 10;
  // Quarterly with an extra payment 20 days after the third regular one.
  auto dates = gaps(start, {91, 91, 20, 71, 91, 91});
  // The 20-day gap lies between dates[2] and dates[3]. Taking out dates[3] joins 20 and 71 into a
  // regular 91, while taking out dates[2] would leave 111 and 71, so dates[3] is the special one.
  auto a = classify_frequency(dates, 2023y / December / 31);
  EXPECT_EQ(a.frequency, DividendFrequency::Quarterly);
  EXPECT_EQ(a.special_dates, (std::set<Date>{dates[3]}));
  EXPECT_EQ(a.median_gap_days, 91U);

  // The shortest gap first: the first date goes, even though the second is the extra one.
  dates = gaps(start, {20, 91, 91, 91});
  a = classify_frequency(dates, 2023y / December / 31);
  EXPECT_EQ(a.special_dates, (std::set<Date>{dates[0]}));
  // The shortest gap last: the last date goes.
  dates = gaps(start, {91, 91, 91, 20});
  a = classify_frequency(dates, 2023y / December / 31);
  EXPECT_EQ(a.special_dates, (std::set<Date>{dates[4]}));

  // Three dates allow one removal; the single gap left is the median.
  dates = gaps(start, {10, 91});
  // Removing the first of the 10-day pair leaves two dates and one gap of 91, which is still
  // enough to call the payer quarterly.
  a = classify_frequency(dates, 2022y / June / 1);
  EXPECT_EQ(a.special_dates, (std::set<Date>{dates[0]}));
  EXPECT_EQ(a.median_gap_days, 91U);
  EXPECT_EQ(a.frequency, DividendFrequency::Quarterly);

  // One double-length gap out of four, as after a skipped payment, is tolerated.
  a = classify_frequency(gaps(start, {91, 91, 182, 91}), 2023y / December / 31);
  EXPECT_EQ(a.frequency, DividendFrequency::Quarterly);
  // Two double-length gaps out of six are too many. The median is still 91, so the median alone
  // does not settle the frequency, and it is reported even for an irregular payer.
  a = classify_frequency(gaps(start, {91, 182, 91, 182, 91, 91}), 2024y / December / 31);
  EXPECT_EQ(a.frequency, DividendFrequency::Irregular);
  EXPECT_EQ(a.median_gap_days, 91U);
}

TEST(DividendFrequency, FewDatesAndOldHistories) {
  // Two dates have only one gap between them, too little to judge. The answer is Unknown with no
  // median, which is not the same as Irregular.
  auto a = classify_frequency(std::vector<Date>{2024y / January / 1, 2024y / April / 1}, 2024y / June / 1);
  EXPECT_EQ(a.frequency, DividendFrequency::Unknown);
  EXPECT_FALSE(a.median_gap_days);
  EXPECT_TRUE(a.special_dates.empty());
  // All payments older than 36 months: the last four decide (annual), not the monthly start.
  std::vector<Date> dates = every(2010y / January / 1, 30, 6);
  // The dates stay in ascending order and these four are the last ones, each 365 days apart. Over
  // all ten dates the median of the nine gaps would be 30 and the payer would look monthly.
  for (const auto& d : every(2011y / January / 1, 365, 4)) dates.push_back(d);
  a = classify_frequency(dates, 2020y / January / 1);
  EXPECT_EQ(a.frequency, DividendFrequency::Annual);
  EXPECT_EQ(a.median_gap_days, 365U);
}

TEST(DividendRows, RatioFactorAndCurrency) {
  // Only a slash separates the two parts; spaces around either part are ignored. A colon or a part
  // that is not a number gives no ratio.
  EXPECT_EQ(parse_split_ratio("2/1"), (std::pair{dec("2"), dec("1")}));
  EXPECT_EQ(parse_split_ratio(" 3 / 2 "), (std::pair{dec("3"), dec("2")}));
  EXPECT_FALSE(parse_split_ratio("2:1"));
  EXPECT_FALSE(parse_split_ratio("2/x"));
  // The factor is numerator over denominator, 3 / 2 = 1.5. When the denominator is missing the
  // numerator stands alone, but a missing numerator gives no factor.
  EXPECT_EQ(split_factor(dec("3"), dec("2")), dec("1.5"));
  EXPECT_EQ(split_factor(dec("4"), std::nullopt), dec("4"));
  EXPECT_FALSE(split_factor(std::nullopt, dec("2")));
  // A 2-for-2 split changes nothing, so it gives no factor. Zero and negative parts give none
  // either, which keeps them out of the divisor for adjusted amounts.
  EXPECT_FALSE(split_factor(dec("2"), dec("2")));
  EXPECT_FALSE(split_factor(dec("0"), dec("2")));
  EXPECT_FALSE(split_factor(dec("2"), dec("-1")));
  // The row's own currency is trimmed and put in capitals. A blank one falls back to the second
  // argument exactly as written, because GBp must not turn into GBP.
  EXPECT_EQ(dividend_currency(" usd ", "EUR"), "USD");
  EXPECT_EQ(dividend_currency("  ", "GBp"), "GBp");
  // Case is ignored except where it carries meaning: GBp is pence and GBP is pounds, a factor of
  // 100 apart. Matching them would make a yield wrong by that factor.
  EXPECT_TRUE(currencies_match("USD", "usd"));
  EXPECT_FALSE(currencies_match("GBP", "GBp"));
  EXPECT_FALSE(currencies_match("GBP", "GBX"));
  EXPECT_TRUE(currencies_match("GBp", "GBp"));
  EXPECT_FALSE(currencies_match("USD", "USDT"));
}

// A null `amount` builds a row that has an ex-date but no amount, which is different from an
// amount of zero.
DividendRow row(Date ex, const char* amount, std::string currency = "USD") {
  DividendRow r;
  r.currency = std::move(currency);
  if (amount) r.amount = dec(amount);
  r.ex_date = ex;
  return r;
}

DividendInputs base_inputs() {
  DividendInputs in;
  in.ticker = "ACME";
  in.name = "Acme";
  in.currency = "USD";
  in.source = "Yahoo corporate actions";
  // This date ends the trailing window and decides which payments are still to come, so the
  // expected sums below depend on it.
  in.as_of_date = 2025y / March / 20;
  // The 5 milliseconds check that the fraction is padded to three digits in the `as_of` text.
  in.generated_at = sys_days(2025y / March / 20) + hours(14) + milliseconds(5);
  return in;
}

TEST(CompanyDividends, PaymentTableAndSplits) {
  auto in = base_inputs();
  // The rows are out of order and include a repeated ex-date, one without an amount and one after
  // the as-of date.
  in.dividend_rows = {row(2024y / June / 1, "0.50"), row(2023y / June / 1, "0.40"), row(2024y / June / 1, "9.99"),
                      row(2024y / December / 1, nullptr), row(2025y / May / 1, "0.30"),
                      row(2024y / September / 1, "0.30")};
  in.splits = {{"2/1", dec("2"), 2024y / August / 1}, {"3/1", dec("3"), 2024y / September / 1}};
  const auto d = build_dividends(std::move(in));
  ASSERT_EQ(d.payments.size(), 5U);  // the second 2024-06-01 row is dropped
  // Payments are listed newest first, whatever the order of the rows.
  EXPECT_EQ(d.payments[0].ex_date, 2025y / May / 1);  // declared, not analysed, still listed
  EXPECT_EQ(d.payments[1].ex_date, 2024y / December / 1);
  EXPECT_FALSE(d.payments[1].as_paid);
  EXPECT_FALSE(d.payments[1].adjusted);
  const auto& on_split_day = d.payments[2];  // 2024-09-01, the day of the 3-for-1 split
  // Only splits that take effect after the ex-date count. A payment on the split day is already on
  // the new share basis, so its factor stays 1.
  EXPECT_EQ(on_split_day.split_factor.to_string(), "1");
  EXPECT_FALSE(on_split_day.restated);
  const auto& june = d.payments[3];
  // Of the two rows for 2024-06-01 the one that came first in the input is kept, 0.50 and not
  // 9.99.
  EXPECT_EQ(text(june.as_paid), "0.50");
  // Both splits come after June, so the factors multiply: 2 x 3 = 6. The adjusted amount is 0.50 /
  // 6 = 0.083333, rounded to six places.
  EXPECT_EQ(june.split_factor.to_string(), "6");
  EXPECT_TRUE(june.restated);
  EXPECT_EQ(text(june.adjusted), "0.083333");
  EXPECT_EQ(text(d.payments[4].adjusted), "0.066667");
  ASSERT_EQ(d.splits.size(), 2U);
  // Splits are listed newest first too, the reverse of the input here.
  EXPECT_EQ(d.splits[0].effective_date, 2024y / September / 1);
  EXPECT_EQ(d.warnings, std::vector<std::string>{"2 splits inside this history, so the two bases differ"});
  EXPECT_EQ(d.as_of, "2025-03-20T14:00:00.005+00:00");
}

TEST(CompanyDividends, OneLaterSplit) {
  auto in = base_inputs();
  in.dividend_rows = {row(2024y / June / 1, "0.50"), row(2024y / September / 1, "0.30")};
  // The 5-for-4 split is older than the first payment. It changes no amount and is left out of the
  // warning's count, but it is still listed.
  in.splits = {{"2/1", dec("2"), 2024y / August / 1}, {"5/4", dec("1.25"), 2020y / January / 1}};
  const auto d = build_dividends(std::move(in));
  // The older payment is at index 1: 0.50 / 2 = 0.25. The September payment comes after the split.
  EXPECT_EQ(text(d.payments[1].adjusted), "0.25");
  EXPECT_EQ(d.payments[1].split_factor.to_string(), "2");
  EXPECT_EQ(d.warnings, std::vector<std::string>{"1 split inside this history, so the two bases differ"});
  EXPECT_EQ(d.splits[1].factor.to_string(), "1.25");
}

// 0.25 a quarter from 2023-01-15 to 2025-01-15, daily closes of 10 through January 2024 and a
// price of 20.
DividendInputs quarterly_inputs() {
  auto in = base_inputs();
  for (Date d : {2023y / January / 15, 2023y / April / 15, 2023y / July / 15, 2023y / October / 15,
                 2024y / January / 15, 2024y / April / 15, 2024y / July / 15, 2024y / October / 15,
                 2025y / January / 15}) {
    in.dividend_rows.push_back(row(d, "0.25"));
  }
  // Thirty closes in a row, so the weekly thinning of the yield history has something to drop.
  for (Date d = 2024y / January / 1; d <= 2024y / January / 30; d = *add_days(d, 1)) {
    in.daily_closes.push_back({d, dec("10")});
  }
  // The currency is in small letters on purpose: it must still match the dividends' USD.
  in.price = PriceInput{"2025-03-19", "usd", dec("20")};
  // Seven days is the oldest a close may be and still be used for a yield; PriceGate tries eight.
  in.price_age_days = 7;
  return in;
}

TEST(CompanyDividends, YieldsWithAUsablePrice) {
  const auto d = build_dividends(quarterly_inputs());
  EXPECT_EQ(d.frequency, DividendFrequency::Quarterly);
  EXPECT_FALSE(d.yield_unavailable);
  ASSERT_TRUE(d.price);
  EXPECT_EQ(d.price->age_days, 7U);
  // There are no splits, so both bases must give the same figures.
  for (const auto* summary : {&d.split_adjusted, &d.as_paid}) {
    // Four payments fall in the twelve months to 2025-03-20: 4 x 0.25 = 1.00, and 1.00 / 20 =
    // 0.05. The indicated figure is the latest regular payment times four, which is also 1.
    EXPECT_EQ(text(summary->trailing_twelve_months), "1.00");
    EXPECT_EQ(text(summary->trailing_yield), "0.05");
    EXPECT_EQ(text(summary->indicated_annual), "1");
    EXPECT_EQ(text(summary->indicated_yield), "0.05");
    EXPECT_EQ(summary->growth.size(), 3U);
  }
  EXPECT_EQ(d.split_adjusted.basis, kova::domain::DividendBasis::SplitAdjusted);
  EXPECT_EQ(d.as_paid.basis, kova::domain::DividendBasis::AsPaid);
  // Weekly from 2024-01-15, plus the final close a day after the last weekly point.
  ASSERT_EQ(d.yield_history.size(), 4U);
  // The closes begin on 1 January, but the first point is 15 January, one year after the first
  // payment, when a full trailing year is on record.
  const Date expected[] = {2024y / January / 15, 2024y / January / 22, 2024y / January / 29, 2024y / January / 30};
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(d.yield_history[i].date, expected[i]);
    EXPECT_EQ(d.yield_history[i].trailing_twelve_months.to_string(), "1");
    // These yields use the close of their own day, 1 / 10 = 0.1, not the current price of 20.
    EXPECT_EQ(text(d.yield_history[i].trailing_yield), "0.1");
  }
}

TEST(CompanyDividends, PriceGate) {
  auto stale = quarterly_inputs();
  stale.price_age_days = 8;
  auto d = build_dividends(std::move(stale));
  EXPECT_EQ(d.yield_unavailable, "the last close is 8 days old (2025-03-19), which is past the 7-day limit");
  // A stale price removes both yields but leaves the sums, which need no price. The price itself
  // is still reported so it can be shown with its age.
  EXPECT_FALSE(d.split_adjusted.trailing_yield || d.split_adjusted.indicated_yield);
  EXPECT_TRUE(d.split_adjusted.trailing_twelve_months);
  // The yield history is blanked as well, although it uses its own daily closes.
  EXPECT_FALSE(d.yield_history.front().trailing_yield);
  EXPECT_TRUE(d.price);

  auto pence = quarterly_inputs();
  // The rows still say USD. The dividend side of the comparison, and of the message, is the
  // currency set on the inputs.
  pence.currency = "GBP";
  pence.price->currency = "GBp";
  d = build_dividends(std::move(pence));
  EXPECT_EQ(d.yield_unavailable, "the dividends are in GBP and the price is in GBp");
  EXPECT_FALSE(d.as_paid.trailing_yield);

  auto no_price = quarterly_inputs();
  // Having no price is not the same as having an unusable one: no reason is given, and the yield
  // history keeps its values from the daily closes.
  no_price.price.reset();
  d = build_dividends(std::move(no_price));
  EXPECT_FALSE(d.yield_unavailable);
  EXPECT_FALSE(d.price);
  EXPECT_FALSE(d.split_adjusted.trailing_yield);
  EXPECT_EQ(text(d.yield_history.front().trailing_yield), "0.1");

  auto known = quarterly_inputs();
  // A reason supplied by the caller is passed on word for word and withholds every yield checked
  // here, even though the price in these inputs would pass.
  known.yield_reason = "The price history could not be loaded, so no yield is quoted.";
  d = build_dividends(std::move(known));
  EXPECT_EQ(d.yield_unavailable, "The price history could not be loaded, so no yield is quoted.");
  EXPECT_FALSE(d.split_adjusted.trailing_yield);
  EXPECT_FALSE(d.yield_history.front().trailing_yield);
}

TEST(CompanyDividends, IndicatedSkipsTheNewestSpecialPayment) {
  auto in = base_inputs();
  in.dividend_rows = {row(2021y / March / 1, "1.00"), row(2022y / March / 1, "1.00"), row(2023y / March / 1, "1.00"),
                      row(2024y / March / 1, "1.00"), row(2024y / March / 20, "5.00")};
  const auto d = build_dividends(std::move(in));
  EXPECT_EQ(d.frequency, DividendFrequency::Annual);
  EXPECT_EQ(d.special_payments, 1U);
  // The payment of 5.00 comes 19 days after the regular one and is set aside as special. The
  // newest regular payment, 1.00 once a year, gives 1 instead of 5.
  EXPECT_EQ(text(d.split_adjusted.indicated_annual), "1");
}

TEST(CompanyDividends, PerYearCompleteness) {
  // The two first payments lie on either side of the limit for calling the first year complete: a
  // record starting on 9 February still covers 2019, one starting on 5 March does not.
  for (Date first : {2019y / March / 5, 2019y / February / 9}) {
    SCOPED_TRACE(kova::timetext::format_date(first));
    auto in = base_inputs();  // as of 2025-03-20
    in.dividend_rows.push_back(row(first, "0.5"));
    // One payment in each of six years, plus the first in 2019, makes the seven yearly rows.
    for (int y = 2020; y <= 2025; ++y) in.dividend_rows.push_back(row(year(y) / January / 20, "0.50"));
    const auto d = build_dividends(std::move(in));
    ASSERT_EQ(d.per_year.size(), 7U);
    EXPECT_EQ(d.per_year.front().year, 2019);
    EXPECT_EQ(d.per_year.front().complete, first == 2019y / February / 9);
    for (std::size_t i = 1; i < 6; ++i) EXPECT_TRUE(d.per_year[i].complete) << d.per_year[i].year;
    // The as-of date is in March 2025, so the last year is still running.
    EXPECT_FALSE(d.per_year.back().complete);
    // The row said 0.50, but the yearly total is written without the trailing zero.
    EXPECT_EQ(d.per_year[1].as_paid.to_string(), "0.5");
    EXPECT_EQ(d.per_year[1].payments, 1U);
  }
}

}  // namespace
