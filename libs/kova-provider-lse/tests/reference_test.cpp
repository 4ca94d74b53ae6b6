// The reference tables: dropped rows, value forms and orders.
#include <gtest/gtest.h>

#include "kova/provider/lse/reference.hpp"
#include "test_support.hpp"

namespace kova::provider::lse {
namespace {

using test::parse;
using namespace std::chrono;

TEST(LseReference, NonArrayAnswersGiveEmptyTables) {
  // The rows sit inside an object. These parsers treat that as no rows, where the catalogue load
  // reports a malformed answer.
  const auto v = parse(R"({"rows":[{"effective_date":"2024-01-01"}]})");
  EXPECT_TRUE(parse_insider_trades(v).empty());
  EXPECT_TRUE(parse_economic_events(v).empty());
  EXPECT_TRUE(parse_dividends(v).empty());
  EXPECT_TRUE(parse_stock_splits(v).empty());
}

// 30 February does not exist, so the first row falls back to its filing date, 4 March. The second
// row's timestamp is cut to its date. The third has no date and is dropped.
TEST(LseReference, InsiderTradesReadDatesAndDecimals) {
  auto rows = parse_insider_trades(parse(R"([
    {"transaction_date":"2024-02-30","filing_date":"2024-03-04","price":12.50,"transaction_type":" Buy "},
    {"transaction_date":"2024-03-04T16:05:00Z","price":" 12.5 ","reporting_name":7},
    {"price":"1"},
    {"transaction_date":"2024-03-05","price":"n/a","securities_owned":"2E-2"}
  ])"));
  ASSERT_EQ(rows.size(), 3u);
  // Newest first, so the last input row leads. Its unreadable price is left empty without costing
  // the row.
  EXPECT_EQ(rows[0].date, 2024y / 3 / 5);
  EXPECT_FALSE(rows[0].price);
  EXPECT_EQ(rows[0].securities_owned->to_string(), "0.02");
  EXPECT_EQ(rows[1].price->to_string(), "12.50");  // same date: the server's order
  EXPECT_EQ(rows[1].transaction_type, "Buy");
  EXPECT_EQ(rows[2].price->to_string(), "12.5");
  // The number 7 is not taken as a name.
  EXPECT_FALSE(rows[2].reporting_name);
  EXPECT_EQ(parse_decimal_text("").error(), "Invalid decimal: empty");
}

TEST(LseReference, EconomicEventsSortByMomentRegionEventAndId) {
  auto rows = parse_economic_events(parse(R"([
    {"id":"2","datetime":"2024-03-01T13:30:00Z","region_code":"us","event":"CPI","actual":0.3,"forecast":"0.2%"},
    {"id":"1","datetime":"2024-03-01 13:30:00","region_code":"DE","event":"CPI"},
    {"id":"3","date":"2024-03-01","event":"Holiday","region_code":5},
    {"id":"4","datetime":"2024-03-01T13:30:00.000Z","event":"dropped"},
    {"id":"5","datetime":"2024-03-01 08:00","event":"Early","consensus":"1"}
  ])"));
  // Only the row with fractional seconds is dropped. A time without seconds, or a date alone, is
  // accepted.
  ASSERT_EQ(rows.size(), 4u);
  // The date alone counts as the start of its day, ahead of 08:00 and 13:30.
  EXPECT_EQ(rows[0].id, "3");
  EXPECT_EQ(rows[0].region_code, "");
  EXPECT_EQ(rows[1].id, "5");
  // Both events fall at 13:30, with "T" or a space in the text, so the region decides: DE before
  // US, which was sent as "us".
  EXPECT_EQ(rows[2].region_code, "DE");
  EXPECT_EQ(rows[3].region_code, "US");
  EXPECT_EQ(rows[3].actual, "0.3");
  // Taken from "forecast", as the row has no "consensus"; the percent sign stays.
  EXPECT_EQ(rows[3].consensus, "0.2%");
  EXPECT_EQ(rows[3].date, 2024y / 3 / 1);
}

TEST(LseReference, DividendsAndSplits) {
  auto dividends = parse_dividends(parse(R"([
    {"effective_date":"2023-01-01","currency":"gbp","frequency":"Quarterly","dividend_amount":"0.5"},
    {"date":"2024-01-01"},
    {"effective_date":"2024-01-01","payment_date":"2024-01"}
  ])"));
  // The row with only "date" is dropped, because a dividend needs "effective_date". Splits below
  // do read "date".
  ASSERT_EQ(dividends.size(), 2u);
  // The 2024 row comes first. It names no currency and gets USD, and its incomplete payment date
  // is left empty.
  EXPECT_EQ(dividends[0].currency, "USD");
  EXPECT_FALSE(dividends[0].payment_date);
  EXPECT_EQ(dividends[1].currency, "GBP");
  EXPECT_EQ(dividends[1].frequency, "Quarterly");
  auto splits = parse_stock_splits(parse(R"([{"date":"2020-08-31","split_to":4,"split_from":"1"}])"));
  ASSERT_EQ(splits.size(), 1u);
  EXPECT_EQ(splits[0].split_to->to_string(), "4");
}

}  // namespace
}  // namespace kova::provider::lse
