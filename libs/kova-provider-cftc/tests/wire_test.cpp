// Reading the answer and converting its rows: element kinds, figure kinds, dates.
#include <gtest/gtest.h>

#include "kova/provider/cftc/convert.hpp"
#include "kova/provider/cftc/wire.hpp"

namespace kova::provider::cftc {
namespace {

// Checks the reader, the row conversion, the date rule and the symbol lookup on text in memory,
// with no server. This row is the shared sample: the tests put it in brackets to make an answer,
// and later cases spoil one column of the row read from it. It has no spread column and carries
// one column the table does not know, and neither may stop it from being read or converted.
constexpr std::string_view kRow =
    R"({"report_date_as_yyyy_mm_dd":"2024-03-05T00:00:00.000","cftc_contract_market_code":"088691",)"
    R"("open_interest_all":"100","noncomm_positions_long_all":"10","noncomm_positions_short_all":"30",)"
    R"("comm_positions_long_all":"50","comm_positions_short_all":"20","nonrept_positions_long_all":"5",)"
    R"("nonrept_positions_short_all":"5","change_in_open_interest_all":"-1","change_in_noncomm_long_all":"-2",)"
    R"("change_in_noncomm_short_all":"3","change_in_comm_long_all":"0","change_in_comm_short_all":"-0",)"
    R"("futonly_or_combined":"FutOnly"})";

TEST(CftcWire, AnswerMustBeAnArray) {
  // "" and "[1," do not parse at all; "{}" and "null" parse but are not arrays. Both ways give the
  // same error.
  for (std::string_view body : {"", "{}", "null", "<html></html>", "[1,"}) {
    SCOPED_TRACE(body);
    auto read = read_cot_answer(body);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().kind, ProviderErrorKind::MalformedResponse);
  }
}

TEST(CftcWire, ElementsThatAreNotReadableRowsAreCounted) {
  // Five elements: the good row and the last object are read, while 7, "x" and the object with a
  // nested value are skipped. The last one has no date or code and still counts as a row, because
  // missing columns are refused only in the conversion.
  const std::string body = "[" + std::string(kRow) + R"(, 7, "x", {"open_interest_all": {"a":1}}, {"open_interest_all": 12}])";
  auto read = read_cot_answer(body);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->skipped, 3U);
  ASSERT_EQ(read->rows.size(), 2U);
  EXPECT_EQ(read->rows[0].contract_code, "088691");
  EXPECT_EQ(read->rows[0].non_commercial_spread, std::nullopt);
  EXPECT_EQ(read->rows[1].open_interest, "12");  // a number keeps its text
}

TEST(CftcWire, RowConverts) {
  auto read = read_cot_answer("[" + std::string(kRow) + "]");
  ASSERT_TRUE(read);
  const auto* gold = find_by_code("088691");
  ASSERT_NE(gold, nullptr);
  auto row = to_symbol_row(read->rows.at(0), *gold);
  ASSERT_TRUE(row) << row.error();
  EXPECT_EQ(row->report_date, "2024-03-05");
  // 10 - 30 = -20, then 50 - 20 = 30 and 5 - 5 = 0.
  EXPECT_EQ(row->speculative_net.to_string(), "-20");
  EXPECT_EQ(row->commercial_net.to_string(), "30");
  EXPECT_EQ(row->retail_net.to_string(), "0");
  EXPECT_EQ(row->sector, domain::CotSector::Metals);

  // A copy, so that each case below breaks one column and the expected text can name it.
  auto missing = read->rows.at(0);
  missing.commercial_short.reset();
  EXPECT_EQ(to_symbol_row(missing, *gold).error(), "comm_positions_short_all missing");
  auto bad_spread = read->rows.at(0);
  bad_spread.non_commercial_spread = "12,5";
  EXPECT_EQ(to_symbol_row(bad_spread, *gold).error(), "noncomm_postions_spread_all unreadable");
  auto bad_date = read->rows.at(0);
  bad_date.report_date = "03/05/2024";
  EXPECT_EQ(to_symbol_row(bad_date, *gold).error(), "report_date_as_yyyy_mm_dd unreadable");
}

TEST(CftcWire, ReportDay) {
  struct Case {
    std::string_view text;
    std::optional<std::string> day;
  };
  // The dates of February 29 differ only in the leap year; "2024-03-05X" has an eleventh character
  // other than 'T'.
  const Case cases[] = {
      {"2024-03-05T00:00:00.000", "2024-03-05"},
      {"2024-03-05", "2024-03-05"},
      {"2024-02-29", "2024-02-29"},
      {"2023-02-29", std::nullopt},
      {"2024-3-05", std::nullopt},
      {"2024-03-05X", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(report_day(c.text), c.day);
  }
}

TEST(CftcContracts, LookupBySymbol) {
  EXPECT_EQ(find_by_symbol("6E")->code, "099741");
  EXPECT_EQ(find_by_symbol(" gc ")->code, "088691");
  EXPECT_EQ(find_by_symbol("ES")->sector, domain::CotSector::Other);
  EXPECT_EQ(find_by_symbol(""), nullptr);
  EXPECT_EQ(find_by_symbol("   "), nullptr);
  EXPECT_EQ(find_by_symbol("AAPL"), nullptr);
  // Sector order is the table's order.
  const auto contracts = followed_contracts();
  // Compares neighbours from the second entry on; equal sectors may follow each other, but a
  // sector must not come before a lower one.
  for (std::size_t i = 1; i < contracts.size(); ++i) EXPECT_LE(contracts[i - 1].sector, contracts[i].sector);
}

}  // namespace
}  // namespace kova::provider::cftc
