// The reading rules of DoltHub replies, literals, dates and the EPS figures.
#include <gtest/gtest.h>

#include "kova/json/parse.hpp"
#include "kova/provider/dolthub/sql.hpp"
#include "kova/timetext/timetext.hpp"

namespace kova::provider::dolthub {
namespace {

using kova::json::parse;

// Parses small JSON fixtures and pins down what the DoltHub readers accept, refuse or normalise,
// from the reply envelope through single columns to whole rows, query text, dates and earnings
// figures. The two helpers here turn literals into rows and exact decimals for the tests below,
// and a literal that does not parse breaks its test at value(). Refusals are mostly checked as an
// absent optional, while the envelope test compares a full provider error. The tests share no
// state, so they can run in any order.
SqlRow row(std::string_view json) { return parse(json).value(); }
kova::Decimal dec(std::string_view text) { return kova::Decimal::parse(text).value(); }

TEST(DoltSqlReply, EnvelopeTable) {
  struct Case {
    const char* reply;
    std::optional<std::size_t> rows;  // none: MalformedResponse
    // Read only when rows is absent; RowLimit is the one status here that expects true.
    bool retryable = false;
  };
  const Case cases[] = {
      {R"({"query_execution_status":"Success","rows":[{"a":1},{"a":2}]})", 2},
      {R"({"query_execution_status":"Success"})", 0},
      {R"({"query_execution_status":"Success","rows":null})", std::nullopt, false},
      {R"({"query_execution_status":"Success","rows":{}})", std::nullopt, false},
      {R"({"query_execution_status":"RowLimit","rows":[]})", std::nullopt, true},
      {R"({"query_execution_status":"success","rows":[]})", std::nullopt, false},
      {R"({"query_execution_status":"Error","rows":[]})", std::nullopt, false},
      {R"({"query_execution_status":1,"rows":[]})", std::nullopt, false},
      {R"({"rows":[]})", std::nullopt, false},
      {R"([1,2])", std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply);
    const auto got = read_sql_reply(parse(c.reply).value());
    // This asks whether a count is expected, not whether it is nonzero: the reply without a rows
    // key expects 0 rows and still takes this branch. A rows value of null, by contrast, is
    // malformed.
    if (c.rows) {
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(got->size(), *c.rows);
    } else {
      ASSERT_FALSE(got.has_value());
      // The whole error is compared, so a wrong retry flag fails the case even when the kind is
      // right.
      EXPECT_EQ(got.error(), (ProviderError{c.retryable, ProviderId::DoltHub, ProviderErrorKind::MalformedResponse}));
    }
  }
}

TEST(DoltSqlColumns, TextDateCountDecimal) {
  const auto r = row(R"({"s":" x ","n":0.450,"b":true,"z":null,"o":{},
    "d1":"2024-05-02T00:00:00Z","d2":"2024-05-02 00:00:00","d3":" 2024-05-02","d4":"2024-02-30","d5":"2024-5-2",
    "c1":7,"c2":"+7","c3":" 7 ","c4":"-7","c5":"7.0","c6":"4294967296","c7":"","c8":"4294967295",
    "e1":0.45,"e2":"1e-2","e3":"n/a","e4":" 1.50 "})");
  EXPECT_EQ(row_text(r, "s"), " x ");
  // A JSON number comes back in its source spelling, so the trailing zero of 0.450 survives. The
  // string above likewise keeps its spaces; trimming is left to the readers that want it.
  EXPECT_EQ(row_text(r, "n"), "0.450");
  EXPECT_EQ(row_text(r, "b"), std::nullopt);
  EXPECT_EQ(row_text(r, "z"), std::nullopt);
  EXPECT_EQ(row_text(r, "o"), std::nullopt);
  EXPECT_EQ(row_text(r, "missing"), std::nullopt);
  // A row that is an array rather than an object yields no column instead of failing.
  EXPECT_EQ(row_text(row("[1]"), "s"), std::nullopt);

  // Both the T and the space form of a timestamp are cut to their day. The three refusals below
  // are a leading space, a day that February lacks and an unpadded month, so dates are not trimmed
  // as counts are.
  EXPECT_EQ(row_date(r, "d1"), "2024-05-02");
  EXPECT_EQ(row_date(r, "d2"), "2024-05-02");
  EXPECT_EQ(row_date(r, "d3"), std::nullopt);
  EXPECT_EQ(row_date(r, "d4"), std::nullopt);
  EXPECT_EQ(row_date(r, "d5"), std::nullopt);

  // Counts may be JSON numbers or text, with a plus sign or outer spaces. The limit is that of 32
  // unsigned bits: 4294967295 is held, and 4294967296 is absent rather than wrapped to 0.
  EXPECT_EQ(row_count(r, "c1"), 7u);
  EXPECT_EQ(row_count(r, "c2"), 7u);
  EXPECT_EQ(row_count(r, "c3"), 7u);
  EXPECT_EQ(row_count(r, "c4"), std::nullopt);
  EXPECT_EQ(row_count(r, "c5"), std::nullopt);
  EXPECT_EQ(row_count(r, "c6"), std::nullopt);
  EXPECT_EQ(row_count(r, "c7"), std::nullopt);
  EXPECT_EQ(row_count(r, "c8"), 4294967295u);

  ASSERT_TRUE(row_decimal(r, "n").has_value());
  // Comparing text proves that the scale is kept; comparing decimals would not, since 1.50 equals
  // 1.5 in the last check of this test.
  EXPECT_EQ(row_decimal(r, "n")->to_string(), "0.450");
  EXPECT_EQ(row_decimal(r, "e1")->to_string(), "0.45");
  EXPECT_EQ(*row_decimal(r, "e2"), dec("0.01"));
  EXPECT_EQ(row_decimal(r, "e3"), std::nullopt);
  EXPECT_EQ(*row_decimal(r, "e4"), dec("1.5"));
}

TEST(DoltSqlColumns, WeekRows) {
  const auto brk = parse_week_row(row(R"({"act_symbol":"  brk.b ","date":"2024-05-02","when":"After market close"})"));
  ASSERT_TRUE(brk.has_value());
  // The symbol is trimmed and upper-cased before it is stored, so it can be matched with symbols
  // from elsewhere.
  EXPECT_EQ(*brk, (WeekRow{"BRK.B", "2024-05-02", domain::EarningsTiming::AfterClose}));
  const auto no_when = parse_week_row(row(R"({"act_symbol":"A","date":"2024-05-02"})"));
  ASSERT_TRUE(no_when.has_value());
  // A missing time of day does not cost the row, whereas a blank or missing symbol or an
  // unreadable date does, as the next three checks show.
  EXPECT_EQ(no_when->timing, domain::EarningsTiming::Unknown);
  EXPECT_FALSE(parse_week_row(row(R"({"act_symbol":"   ","date":"2024-05-02"})")));
  EXPECT_FALSE(parse_week_row(row(R"({"date":"2024-05-02"})")));
  EXPECT_FALSE(parse_week_row(row(R"({"act_symbol":"A","date":"05/02/2024"})")));
}

TEST(DoltSqlLiterals, AllowListAndLists) {
  EXPECT_EQ(sql_text_literal("BRK.B"), "'BRK.B'");
  EXPECT_EQ(sql_text_literal("  MSFT  "), "'MSFT'");
  EXPECT_EQ(sql_text_literal("a_b-c.9"), "'a_b-c.9'");
  // The length limit is inclusive: 64 characters pass, and the 65 in the refused list below do
  // not.
  EXPECT_EQ(sql_text_literal(std::string(64, 'A')), "'" + std::string(64, 'A') + "'");
  // Text outside the allowed characters is refused, not escaped, so a quote never reaches a query.
  // Blank text is refused too, because nothing is left after trimming.
  for (const std::string& refused : std::vector<std::string>{"", "   ", "O'NEIL", "A B", "BRK/B", "x;--", std::string(65, 'A')}) {
    SCOPED_TRACE(refused);
    EXPECT_EQ(sql_text_literal(refused), std::nullopt);
  }
  const std::vector<std::string> two{"AAPL", "MSFT"};
  EXPECT_EQ(sql_in_list(two), "'AAPL','MSFT'");
  const std::vector<std::string> bad{"AAPL", "BRK/B"};
  // One bad member refuses the whole list; a caller that wants the rest must filter first, as
  // consensus_queries does below.
  EXPECT_EQ(sql_in_list(bad), std::nullopt);
  EXPECT_EQ(sql_literal_list(bad), std::nullopt);
}

// Symbols in a query's IN list.
long listed(const std::string& query) {
  // Starting at the IN list keeps the commas between the selected columns out of the count.
  // Without an IN list, substr throws and the test fails.
  const auto list = query.substr(query.find("IN ("));
  return std::count(list.begin(), list.end(), ',') + 1;
}

TEST(DoltSqlLiterals, ConsensusChunksLeaveOutOnlyRefusedSymbols) {
  std::vector<std::string> symbols;
  // Equal-width names S10000 to S11249 make the chunk borders easy to predict: 600, 600 and 50
  // symbols.
  for (int i = 0; i < 1250; ++i) symbols.push_back("S" + std::to_string(10000 + i));
  // The date is passed already quoted and goes into the query as it stands.
  auto queries = consensus_queries(symbols, 600, "'2024-04-26'");
  ASSERT_EQ(queries.size(), 3u);
  EXPECT_TRUE(queries[0].starts_with(
      "SELECT act_symbol, period_end_date, consensus, count FROM `eps_estimate` WHERE `date` = '2024-04-26' AND "
      "period = 'Current Quarter' AND act_symbol IN ('S10000','S10001',"));
  EXPECT_TRUE(queries[2].ends_with(",'S11249')"));
  EXPECT_EQ(listed(queries[2]), 50);

  // One refused symbol in the second chunk costs only itself.
  symbols[700] = "BRK/B";
  queries = consensus_queries(symbols, 600, "'2024-04-26'");
  ASSERT_EQ(queries.size(), 3u);
  EXPECT_EQ(queries[1].find("BRK"), std::string::npos);
  // Chunks are cut before refused symbols are dropped. Index 700 lies in the second chunk (600 to
  // 1199), which shrinks to 599 and is not refilled from the third.
  EXPECT_EQ(listed(queries[1]), 599);

  // A chunk of refused symbols only sends nothing.
  const std::vector<std::string> refused{"A B", "C'D"};
  EXPECT_TRUE(consensus_queries(refused, 600, "'2024-04-26'").empty());
  EXPECT_TRUE(consensus_queries({}, 600, "'2024-04-26'").empty());
}

TEST(DoltSqlDates, StrictDatesShiftsMondaysAndImportTimes) {
  // 5 May 2024 is a Sunday and still belongs to the Monday six days earlier, so weeks run Monday
  // to Sunday.
  EXPECT_EQ(week_monday("2024-05-05"), "2024-04-29");
  EXPECT_EQ(week_monday("2024-04-29"), "2024-04-29");
  EXPECT_EQ(week_monday("2024-05-01"), "2024-04-29");
  EXPECT_EQ(week_monday("2024-5-5"), std::nullopt);
  EXPECT_EQ(week_monday(" 2024-05-05"), std::nullopt);
  EXPECT_EQ(week_monday("2024-02-30"), std::nullopt);
  EXPECT_EQ(shift_date("2024-03-01", -1), "2024-02-29");
  EXPECT_EQ(shift_date("2024-12-31", 1), "2025-01-01");
  // At the last four-digit year the shift stays put instead of producing a five-digit year.
  EXPECT_EQ(shift_date("9999-12-31", 1), "9999-12-31");
  EXPECT_EQ(shift_date("2024/03/01", 1), std::nullopt);
  EXPECT_FALSE(parse_iso_date("2024-05-01T00:00"));

  using namespace std::chrono;
  const auto day = sys_days{year{2024} / 5 / 2};
  EXPECT_EQ(parse_import_time("2024-05-02 21:04:11.123456"), day + 21h + 4min + 11s + 123456us);
  EXPECT_EQ(parse_import_time("2024-05-02T21:04:11"), day + 21h + 4min + 11s);
  // Import times tolerate outer spaces and a bare day, read as midnight; the strict date readers
  // above refuse such spaces.
  EXPECT_EQ(parse_import_time(" 2024-05-02 "), day);
  EXPECT_EQ(parse_import_time("02/05/2024"), std::nullopt);
  EXPECT_EQ(parse_import_time("2024-05-02 25:00:00"), std::nullopt);
  // The edges of the instant type: held inside, absent outside, never wrapped.
  struct Edge {
    std::string_view text;
    bool held;
  };
  // The bounds are those of signed 64-bit nanoseconds around 1970. The last instant is 2262-04-11
  // 23:47:16.854775807, so one nanosecond more is absent. The lower bound falls within 21
  // September 1677, after its midnight, which makes the 22nd the first whole day held.
  const Edge edges[] = {
      {"1500-01-01", false},
      {"9999-12-31", false},
      {"1500-01-01 00:00:00", false},
      {"9999-12-31T23:59:59", false},
      {"1677-09-21", false},
      {"1677-09-22", true},
      {"2262-04-11", true},
      {"2262-04-12", false},
      {"2262-04-11 23:47:16.854775807", true},
      {"2262-04-11 23:47:16.854775808", false},
      {"2262-04-11 23:47:17", false},
  };
  for (const auto& e : edges) {
    SCOPED_TRACE(e.text);
    const auto t = parse_import_time(e.text);
    ASSERT_EQ(t.has_value(), e.held);
    if (t) {
      // Formatting the instant back catches a wrapped value, which would show a different day.
      EXPECT_EQ(kova::timetext::format_rfc3339(*t).substr(0, 10), e.text.substr(0, 10));
    }
  }
}

TEST(DoltEps, FiledRowWindowAndSurprise) {
  const std::vector<SqlRow> rows{
      row(R"({"period_end_date":"2023-12-31","reported":"1"})"),
      row(R"({"period_end_date":"2024-03-31","reported":"2"})"),
      row(R"({"period_end_date":"2024-05-02","reported":"3"})"),
      row(R"({"period_end_date":"2024-01-22","reported":"4"})"),
  };
  // The window reaches 100 days back from 2 May, to 23 January. The row of 2 May itself is passed
  // over, the one of 22 January is 101 days old, and 31 March is the latest period left.
  const SqlRow* got = find_filed_row(rows, "2024-05-02", 100);
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(row_text(*got, "reported"), "2");
  const std::vector<SqlRow> edges{row(R"({"period_end_date":"2024-01-23","reported":"a"})"),
                                  row(R"({"period_end_date":"2024-01-23","reported":"b"})"),
                                  row(R"({"period_end_date":"2024-01-22","reported":"c"})")};
  got = find_filed_row(edges, "2024-05-02", 100);
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(row_text(*got, "reported"), "b");  // the later of equal period ends
  // Every period here ends after this date, so nothing qualifies.
  EXPECT_EQ(find_filed_row(edges, "2023-01-01", 100), nullptr);
  EXPECT_EQ(find_filed_row(edges, "bad", 100), nullptr);

  struct Case {
    const char* actual;
    const char* estimate;
    const char* surprise;
    // Null means that no ratio is expected.
    const char* ratio;
  };
  // The ratio divides by the size of the estimate, not its signed value: -0.10 against -0.20 gives
  // 0.10 / 0.20 = 0.5, so a smaller loss counts as a positive surprise. -2 / 3 is rounded to six
  // places, and a zero estimate leaves the difference but no ratio.
  const Case cases[] = {
      {"1.05", "1.00", "0.05", "0.05"},
      {"-0.10", "-0.20", "0.10", "0.5"},
      {"1", "3", "-2", "-0.666667"},
      {"0.5", "0", "0.5", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.actual);
    const auto s = eps_surprise(dec(c.actual), dec(c.estimate));
    ASSERT_TRUE(s.surprise.has_value());
    EXPECT_EQ(s.surprise->to_string(), c.surprise);
    if (c.ratio) {
      ASSERT_TRUE(s.ratio.has_value());
      EXPECT_EQ(s.ratio->to_string(), c.ratio);
    } else {
      EXPECT_FALSE(s.ratio.has_value());
    }
  }
  const auto none = eps_surprise(std::nullopt, dec("1"));
  EXPECT_FALSE(none.surprise || none.ratio);
}

}  // namespace
}  // namespace kova::provider::dolthub
