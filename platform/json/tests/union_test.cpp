// Tagged unions: tag split, the variant forms and the rules of values kept aside for a variant.
#include <gtest/gtest.h>

#include "records.hpp"

namespace json = kova::json;
using namespace testrec;

namespace {

// Parses the text and then reads T from the parsed value, folding both kinds of failure into one
// string. The "parse: " prefix keeps a mistyped JSON literal in a table from passing for a
// rejection by the reader, since the expected texts carry no such prefix.
template <class T>
std::expected<T, std::string> read_json(std::string_view text) {
  auto v = json::parse(text);
  if (!v) return std::unexpected("parse: " + v.error().text());
  auto r = json::read<T>(*v);
  if (!r) return std::unexpected(r.error().message);
  // The value must be moved out of `r` by hand: the reader's result carries another error type
  // than this function returns, so `r` itself is not what is returned.
  return std::move(*r);
}

// One row of a table: a JSON text and the exact message it must fail with, or nullptr when it must
// read.
struct Case {
  const char* input;
  const char* error;
};

// Checks a table of texts against T, which has to be named by the caller because nothing in the
// rows reveals it. A row that should read is checked for success alone, not for its values. A row
// that reads against expectation ends this table at once, while the calling test goes on.
template <class T>
void run(std::initializer_list<Case> cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    auto r = read_json<T>(c.input);
    if (c.error) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error(), c.error);
    } else {
      // The streamed `r.error()` is evaluated just when the check fails, so it is not called on a
      // result that holds a value.
      EXPECT_TRUE(r.has_value()) << r.error();
    }
  }
}

}  // namespace

// A union is written either as an object with a `kind` key or as an array whose first element is
// the tag and whose rest are the variant's fields in order. Both spellings must fill the same
// variant.
TEST(Union, BothFormsGiveTheSameValue) {
  auto o = read_json<StatisticsWindow>(R"({"kind": "trailing", "months": 12})");
  auto a = read_json<StatisticsWindow>(R"(["trailing", 12])");
  ASSERT_TRUE(o && a);
  EXPECT_EQ(std::get<Trailing>(*o).months, 12u);
  EXPECT_EQ(std::get<Trailing>(*a).months, 12u);

  auto b1 = read_json<JournalScope>(R"({"kind": "book", "broker": "alpaca", "mode": "paper"})");
  auto b2 = read_json<JournalScope>(R"(["book", "alpaca", "paper"])");
  ASSERT_TRUE(b1 && b2);
  EXPECT_EQ(std::get<Book>(*b1).broker, BrokerId::alpaca);
  EXPECT_EQ(std::get<Book>(*b2).mode, BrokerMode::paper);

  // An enumeration may also be a map with its name as the single key. Inside a union both null and
  // an empty map pass as the payload; read directly from a value, an enumeration refuses the empty
  // map.
  auto ibkr = read_json<JournalScope>(R"({"kind": "book", "broker": {"ibkr": {}}, "mode": {"live": null}})");
  ASSERT_TRUE(ibkr) << ibkr.error();
  EXPECT_EQ(std::get<Book>(*ibkr).broker, BrokerId::ibkr);
  EXPECT_EQ(std::get<Book>(*ibkr).mode, BrokerMode::live);

  // `local` has no fields, so the surplus `broker` key is passed over instead of refused.
  auto local = read_json<JournalScope>(R"({"kind": "local", "broker": "ibkr"})");
  ASSERT_TRUE(local);
  EXPECT_TRUE(std::holds_alternative<Local>(*local));

  auto daily = read_json<ChartHistoryWindow>(R"(["daily", "max"])");
  ASSERT_TRUE(daily);
  EXPECT_EQ(std::get<Daily>(*daily).range, ChartDailyRange::max);
}

// The tag is settled before the fields, so a text without `kind` fails on that whatever else it
// holds, and an empty array counts as lacking it. Array lengths are counted after the tag:
// `["trailing", 12, 3]` has length 2. Too many elements are reported against the bare count, too
// few against the named struct variant.
TEST(Union, StatisticsWindow) {
  // Surplus fields are ignored, yet their numbers are still examined: a whole number beyond 64
  // bits fails even deep inside an unused `note`. For fields in use, 12.5 is reported as a
  // floating point, whereas 1e2 and 2.50 are reported as maps. `months` is bound by its width
  // alone, so 0 reads and 4294967296, one past the largest u32, does not. Dates of `between` are
  // kept as text, which is why month 13 reads.
  run<StatisticsWindow>({
      {R"({"months": 12})", "missing field `kind`"},
      {"[]", "missing field `kind`"},
      {R"({"kind": "Trailing", "months": 12})", "unknown variant `Trailing`, expected `trailing` or `between`"},
      {R"({"kind": "range"})", "unknown variant `range`, expected `trailing` or `between`"},
      {R"({"kind": 0, "months": 12})", "invalid type: number, expected variant identifier"},
      {R"("trailing")", R"(invalid type: string "trailing", expected internally tagged enum StatisticsWindow)"},
      {"5", "invalid type: integer `5`, expected internally tagged enum StatisticsWindow"},
      {R"({"kind": "trailing", "months": 12, "note": "x"})", nullptr},
      {R"({"kind": "trailing", "months": 12, "note": [1, {}]})", nullptr},
      {R"({"kind": "trailing", "months": 12, "note": 100000000000000000000})",
       "invalid type: integer `100000000000000000000` as u128, expected any value"},
      {R"({"kind": "trailing", "months": 12, "note": [{"deep": -100000000000000000000}]})",
       "invalid type: integer `-100000000000000000000` as i128, expected any value"},
      {R"({"kind": "trailing", "months": 0})", nullptr},
      {R"({"kind": "trailing", "months": 600})", nullptr},
      {R"({"kind": "trailing", "months": -1})", "invalid value: integer `-1`, expected u32"},
      {R"({"kind": "trailing", "months": 4294967296})", "invalid value: integer `4294967296`, expected u32"},
      {R"({"kind": "trailing", "months": 12.5})", "invalid type: floating point `12.5`, expected u32"},
      {R"({"kind": "trailing", "months": "12"})", R"(invalid type: string "12", expected u32)"},
      {R"({"kind": "trailing", "months": 1e2})", "invalid type: map, expected u32"},
      {R"({"kind": "trailing", "months": 2.50})", "invalid type: map, expected u32"},
      {R"({"kind": "trailing"})", "missing field `months`"},
      {R"({"kind": "between", "start": "2024-13-45", "end": "2024-01-01"})", nullptr},
      {R"({"start": "2024-01-01"})", "missing field `kind`"},
      {R"(["trailing", 12, 3])", "invalid length 2, expected 1 element in sequence"},
      {R"(["between", "a", "b", "c"])", "invalid length 3, expected 2 elements in sequence"},
      {R"(["between", "2024-01-02"])",
       "invalid length 1, expected struct variant StatisticsWindow::Between with 2 elements"},
      {R"(["trailing"])", "invalid length 0, expected struct variant StatisticsWindow::Trailing with 1 element"},
      {R"([0, 12])", "invalid type: number, expected variant identifier"},
  });
}

// A bare value that is no union is named with its content, as in "integer `7`". The odd one is
// 1e3: such a number is presented as a map, so it gets as far as the search for `kind` and fails
// there. With three variants the message lists them after "expected one of"; with two it joins
// them by "or".
TEST(Union, JournalScope) {
  run<JournalScope>({
      {R"(["local"])", nullptr},
      {R"(["local", "x"])", "invalid length 1, expected 0 elements in sequence"},
      {R"({"kind": "connected", "anything": 5})", nullptr},
      {R"({"kind": "weekly"})", "unknown variant `weekly`, expected one of `connected`, `local`, `book`"},
      {R"({"kind": "book", "broker": {"ibkr": 1}, "mode": "live"})", "invalid type: integer `1`, expected unit"},
      {R"({"kind": "book", "broker": {}, "mode": "live"})", "invalid value: map, expected map with a single key"},
      {R"({"kind": "book", "broker": "ibkr"})", "missing field `mode`"},
      {R"({"kind": "book", "mode": "paper"})", "missing field `broker`"},
      {"7", "invalid type: integer `7`, expected internally tagged enum JournalScope"},
      {"-7", "invalid type: integer `-7`, expected internally tagged enum JournalScope"},
      {"7.5", "invalid type: floating point `7.5`, expected internally tagged enum JournalScope"},
      {"null", "invalid type: null, expected internally tagged enum JournalScope"},
      {"true", "invalid type: boolean `true`, expected internally tagged enum JournalScope"},
      {"1e3", "missing field `kind`"},
      {"100000000000000000000",
       "invalid type: integer `100000000000000000000` as u128, expected internally tagged enum JournalScope"},
      {R"({"kind": 3})", "invalid type: number, expected variant identifier"},
  });
}

// `range` in `daily` is an enumeration and `days` a u16, so 65535 is the last value that reads.
// Instants need a time: a date alone ends too early. The last row shows the spellings tolerated: a
// small `t`, a space instead of it, a space before the offset and `utc` in small letters.
TEST(Union, ChartHistoryWindow) {
  run<ChartHistoryWindow>({
      {R"({"kind": "daily", "range": "oneYear"})", nullptr},
      {R"({"kind": "daily", "range": {"oneYear": null}})", nullptr},
      {R"({"kind": "daily", "range": {"oneYear": {}}})", nullptr},
      {R"({"kind": "daily", "range": {"oneYear": 1}})", "invalid type: integer `1`, expected unit"},
      {R"({"kind": "daily", "range": 2})", "invalid type: integer `2`, expected string or map"},
      {R"({"kind": "daily", "range": 2.5})", "invalid type: floating point `2.5`, expected string or map"},
      {R"({"kind": "daily", "range": "1Y"})", "unknown variant `1Y`, expected one of `ytd`, `oneYear`, `fiveYears`, `max`"},
      {R"({"kind": "daily", "range": "twoYears"})",
       "unknown variant `twoYears`, expected one of `ytd`, `oneYear`, `fiveYears`, `max`"},
      {R"({"kind": "daily", "range": {}})", "invalid value: map, expected map with a single key"},
      {R"({"kind": "weekly"})", "unknown variant `weekly`, expected one of `daily`, `intraday`, `range`"},
      {R"({"kind": "intraday", "days": 65535})", nullptr},
      {R"({"kind": "intraday", "days": 65536})", "invalid value: integer `65536`, expected u16"},
      {R"(["intraday", 5])", nullptr},
      {R"(["daily"])", "invalid length 0, expected struct variant ChartHistoryWindow::Daily with 1 element"},
      {R"(["range", "2024-03-01T14:30:00Z"])", "invalid length 1, expected struct variant ChartHistoryWindow::Range with 2 elements"},
      {R"({"kind": "range", "start": 0, "end": 0})",
       "invalid type: integer `0`, expected an RFC 3339 formatted date and time string"},
      {R"({"kind": "range", "start": "2024-03-01", "end": "2024-03-08T21:00:00Z"})", "premature end of input"},
      {R"({"kind": "range", "start": "2024-03-01T14:30:00Z", "end": "2024-03-08T21:00:00Z"})", nullptr},
      {R"(["range", "2024-03-01t09:30:00 -05:00", "2024-03-08 21:00:00 utc"])", nullptr},
  });
}

TEST(Union, NestedRecordsListsAndFreeValuesInContent) {
  // The two points use the array and the object form side by side, and a null `value` reads.
  // `data` is a free value holding numbers that a typed field here would refuse.
  auto r = read_json<QuantOutput>(
      R"({"kind": "chart", "title": "t", "points": [["2024", 1.5], {"time": "2025", "value": null}], "data": {"a": 1e3, "b": [2.50, 7]}})");
  ASSERT_TRUE(r) << r.error();
  const auto& chart = std::get<ChartOut>(*r);
  ASSERT_EQ(chart.points.size(), 2u);
  EXPECT_EQ(chart.points[0].value, 1.5);
  // Free values come back with their numbers as written.
  EXPECT_EQ(json::to_string(chart.data), R"({"a":1e3,"b":[2.50,7]})");
  // Failures inside a nested list surface with the element's own message and no path to it. A null
  // `data` counts as given, but leaving the key out is a missing field.
  run<QuantOutput>({
      {R"({"kind": "chart", "title": "t", "points": [["2024", 1.5, 3]], "data": null})",
       "invalid length 3, expected 2 elements in sequence"},
      {R"({"kind": "chart", "title": "t", "points": [["2024"]], "data": null})",
       "invalid length 1, expected struct Point with 2 elements"},
      {R"({"kind": "chart", "title": "t", "points": "x", "data": null})", R"(invalid type: string "x", expected a sequence)"},
      {R"({"kind": "chart", "title": "t", "points": [5], "data": null})", "invalid type: integer `5`, expected struct Point"},
      {R"({"kind": "chart", "title": "t", "points": [["2024", 1e2]], "data": null})", "invalid type: map, expected f64"},
      {R"({"kind": "chart", "title": "t", "points": []})", "missing field `data`"},
      {R"({"kind": "text", "text": 5})", "invalid type: integer `5`, expected a string"},
      {R"(["text"])", "invalid length 0, expected struct variant QuantOutput::Text with 1 element"},
      // Beyond 128 bits a whole number is no integer: it travels as a float or, here, as a map.
      {R"({"kind": "text", "text": "x", "n": 340282366920938463463374607431768211456})", nullptr},
      {R"({"kind": "text", "text": 340282366920938463463374607431768211456})", "invalid type: map, expected a string"},
      {R"({"kind": "text", "text": 100000000000000000000000000000000000000000})",
       "invalid type: floating point `100000000000000000000000000000000000000000.0`, expected a string"},
  });
}

TEST(Union, RangeInstants) {
  // An offset is folded into UTC when the instant is written: 09:30 at -05:00 becomes 14:30Z. A
  // fraction keeps its three digits, and a whole second gets none.
  auto r = read_json<ChartHistoryWindow>(R"({"kind": "range", "start": "2024-03-01T09:30:00-05:00", "end": "2024-03-08T21:00:00.250Z"})");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(json::to_json(*r), R"({"kind":"range","start":"2024-03-01T14:30:00Z","end":"2024-03-08T21:00:00.250Z"})");
}

TEST(Union, InsideARecordAndWrittenTagFirst) {
  // The window stands before the ticker in the text, so the written order checked below cannot
  // come from the input.
  auto r = read_json<StatisticsRequest>(R"({"window": ["between", "2024-01-02", "2024-06-28"], "ticker": "MSFT"})");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(std::get<Between>(r->window).end, "2024-06-28");
  // Writing straight to text follows the record's field order and puts the tag first.
  EXPECT_EQ(json::to_json(*r), R"({"ticker":"MSFT","window":{"kind":"between","start":"2024-01-02","end":"2024-06-28"}})");
  // Going through a value sorts the keys instead, so `end` comes before `kind`.
  EXPECT_EQ(json::to_string(json::to_value(*r)),
            R"({"ticker":"MSFT","window":{"end":"2024-06-28","kind":"between","start":"2024-01-02"}})");
  EXPECT_EQ(read_json<StatisticsRequest>(R"({"ticker": "MSFT", "window": {"kind": "x"}})").error(),
            "unknown variant `x`, expected `trailing` or `between`");
}
