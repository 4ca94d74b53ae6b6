// Text road: stored documents and outside answers read in place, keys in text order, repeated
// keys refused, and " at line L column C" on every failure.
#include <gtest/gtest.h>

#include <cmath>

#include "records.hpp"

namespace json = kova::json;
using namespace testrec;

namespace {

// Reads one document and flattens a failure to its text, so tests can compare a single string. The
// position is checked first, because it is a separate part of the error. EXPECT is used since a
// fatal ASSERT returns nothing and would not compile in a function with a result.
template <class T>
std::expected<T, std::string> read_doc(std::string_view text) {
  auto r = json::read_text<T>(text);
  if (!r) {
    EXPECT_TRUE(r.error().position.has_value()) << "text road names the place";
    return std::unexpected(r.error().text());
  }
  return std::move(*r);
}

// One row of a table test. The input is a view, which suits string literals because they live for
// the whole program.
struct Case {
  std::string_view input;
  const char* error;  // full text with its place; nullptr: reads
};

// Runs each row through read_doc and compares the whole message, place included. The trace adds
// the input to any failure report, since every row shares the same assertion lines.
template <class T>
void run(std::initializer_list<Case> cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    auto r = read_doc<T>(c.input);
    if (c.error) {
      // A fatal check returns from `run` and leaves the remaining rows untried, but it also
      // prevents error() being called on a result that holds a value.
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error(), c.error);
    } else {
      EXPECT_TRUE(r.has_value()) << r.error();
    }
  }
}

// Builds balanced, empty nesting of the given depth: 2 gives "[[]]".
std::string nested_arrays(int n) { return std::string(static_cast<std::size_t>(n), '[') + std::string(static_cast<std::size_t>(n), ']'); }

}  // namespace

TEST(TextRoad, OutsideRows) {
  // The column is that of the last byte taken when the failure arises. In {"daytrade_count": 2.5}
  // the number fills columns 20 to 22, so the error is at 22. A value of the wrong kind is an
  // invalid type, while a whole number outside u32, such as 4294967296, is an invalid value. 1e400
  // fails as a number before its type is considered.
  run<RawAccount>({
      {"5", "invalid type: integer `5`, expected struct RawAccount at line 1 column 1"},
      {"-5", "invalid type: integer `-5`, expected struct RawAccount at line 1 column 2"},
      {"5.5", "invalid type: number, expected struct RawAccount at line 1 column 3"},
      {"\"x\"", "invalid type: string \"x\", expected struct RawAccount at line 1 column 3"},
      {"null", "invalid type: null, expected struct RawAccount at line 1 column 4"},
      {R"({"Account_Number": "A1", "accountNumber": "A2", "status": "ACTIVE", "x": {"y": [1, 2.5e3, null]}})", nullptr},
      {R"({"daytrade_count": 2.5})", "invalid type: floating point `2.5`, expected u32 at line 1 column 22"},
      {R"({"daytrade_count": -1})", "invalid value: integer `-1`, expected u32 at line 1 column 21"},
      {R"({"daytrade_count": 4294967296})", "invalid value: integer `4294967296`, expected u32 at line 1 column 29"},
      {R"({"daytrade_count": "3"})", "invalid type: string \"3\", expected u32 at line 1 column 22"},
      {R"({"daytrade_count": 1e400})", "number out of range at line 1 column 24"},
      {R"({"cash": null})", nullptr},
      {"", "EOF while parsing a value at line 1 column 0"},
  });
  // Checks the values as well as success, with an undeclared key at the end to show that skipping
  // it leaves the declared fields intact.
  auto account = read_doc<RawAccount>(R"({"account_number": "PA1", "cash": "10.5", "daytrade_count": 3, "zz": 1})");
  ASSERT_TRUE(account) << account.error();
  EXPECT_EQ(account->account_number, "PA1");
  EXPECT_EQ(account->daytrade_count, 3u);

  // A missing field is only known at the closing brace, so the place is the end of the object,
  // column 22 here.
  run<YahooContract>({
      {R"({"contractSymbol":"X"})", "missing field `strike` at line 1 column 22"},
      {R"({"contractSymbol": "X", "strike": 150})", nullptr},
  });
  run<YahooExpiration>({
      {R"({"calls":["x"]})", "invalid type: string \"x\", expected struct YahooContract at line 1 column 13"},
      {"{\n  \"calls\": [\n    {\"strike\": 1}\n  ]\n}", "missing field `contractSymbol` at line 3 column 17"},
  });
}

TEST(TextRoad, StoredRecords) {
  run<Channel>({
      {R"({"id":"a","route":"off","id":"b"})", "duplicate field `id` at line 1 column 28"},
      {R"({"id":"a","route":"off","x":1,"x":2})", nullptr},
      {R"({"id":"a"})", "missing field `route` at line 1 column 10"},
      {R"({"id":null,"route":"off"})", "invalid type: null, expected a string at line 1 column 10"},
      {R"({"id":"a","route":"off"} {})", "trailing characters at line 1 column 26"},
      {"\xEF\xBB\xBF{\"id\":\"a\",\"route\":\"off\"}", "expected value at line 1 column 1"},
      {"\f{\"id\":\"a\",\"route\":\"off\"}", "expected value at line 1 column 1"},
      {" \t\r\n{\"id\":\"a\",\"route\":\"off\"} \n", nullptr},
      {R"({"id":"a","route":"off",})", "trailing comma at line 1 column 25"},
      {R"({"id":"a" "route":"off"})", "expected `,` or `}` at line 1 column 11"},
      {R"({"id" "a"})", "expected `:` at line 1 column 7"},
      {R"({"id":"a")", "EOF while parsing an object at line 1 column 9"},
      {R"({"id":"a\u0001\t"})", "missing field `route` at line 1 column 18"},
      {"{\"id\":\"a\x01\"}", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 9"},
      {"{\"id\":\"a\xC3\x28\",\"route\":\"off\"}", "invalid unicode code point at line 1 column 9"},
  });
  // Arrays are read by position and the length must fit: a fourth element is trailing characters,
  // and two elements are too few.
  run<ChartDrawingSet>({
      {R"(["AAPL","1d","[]"])", nullptr},
      {R"(["AAPL","1d","[]","x"])", "trailing characters at line 1 column 19"},
      {R"(["AAPL","1d","[]",])", "trailing comma at line 1 column 19"},
      {R"(["AAPL","1d"])", "invalid length 2, expected struct ChartDrawingSet with 3 elements at line 1 column 13"},
      {R"(["AAPL" "1d"])", "expected `,` or `]` at line 1 column 9"},
  });
  run<AiStoredMessage>({
      {R"(["1","user","t","[]",null])", nullptr},
      {R"(["1","user","t","[]"])", "invalid length 4, expected struct AiStoredMessage with 6 elements at line 1 column 21"},
  });
  // The five-element row is read again to look at the result: the missing sixth element keeps "[]"
  // and the null leaves `error` empty.
  auto msg = read_doc<AiStoredMessage>(R"(["1","user","t","[]",null])");
  ASSERT_TRUE(msg);
  EXPECT_EQ(msg->scripts_json, "[]");
  EXPECT_FALSE(msg->error);
}

TEST(TextRoad, RecordsThatRefuseUndeclaredKeys) {
  // The unknown key is reported where the key ends, column 28, so its value is not needed for the
  // refusal. The first row also shows that `chartDrawings` may be absent.
  run<BackupPayload>({
      {R"({"workspace": "w"})", nullptr},
      {R"({"workspace": "w", "comment": 1})",
       "unknown field `comment`, expected `workspace` or `chartDrawings` at line 1 column 28"},
  });
}

TEST(TextRoad, PlacesOnLaterLines) {
  run<Channel>({
      {"{\n  \"id\": \"a\",\n  \"route\": \"Keyword\"\n}",
       "unknown variant `Keyword`, expected one of `off`, `feedOnly`, `feedAndToast` at line 3 column 20"},
  });
}

TEST(TextRoad, StoredEnumerations) {
  run<Channel>({
      {R"({"id":"a","route":{"feedOnly": null}})", nullptr},
      {R"({"id":"a","route":"\u0066eedOnly"})", nullptr},
      {R"({"id":"a","route":{"feedOnly": 0}})", "invalid type: integer `0`, expected unit at line 1 column 32"},
      {R"({"id":"a","route":{"feedOnly": nul}})", "expected ident at line 1 column 35"},
      {R"({"id":"a","route":{"feedOnly": null, "x": 1}})", "expected value at line 1 column 35"},
      {R"({"id":"a","route":{}})", "expected value at line 1 column 20"},
      {R"({"id":"a","route":{1: null}})", "key must be a string at line 1 column 20"},
      {R"({"id":"a","route":{"feedOnly" null}})", "expected `:` at line 1 column 31"},
      {R"({"id":"a","route":0})", "expected value at line 1 column 19"},
      {R"({"id":"a","route":true})", "expected value at line 1 column 19"},
      {R"({"id":"a","route":null})", "expected value at line 1 column 19"},
      {R"({"id":"a","route":[]})", "expected value at line 1 column 19"},
      {R"({"id":"a","route":"1"})", "unknown variant `1`, expected one of `off`, `feedOnly`, `feedAndToast` at line 1 column 21"},
      {R"({"id":"a","route": "off"})", nullptr},
  });
  // Maps differ from records here: the repeated `forex` is allowed and "c" replaces "a". Output
  // follows the enumerator order, so `equity` comes first although it was read second.
  auto d = read_doc<Defaults>(R"({"byAssetClass": {"forex": "a", "equity": "b", "forex": "c"}})");
  ASSERT_TRUE(d) << d.error();
  EXPECT_EQ(json::to_json(*d), R"({"byAssetClass":{"equity":"b","forex":"c"}})");
  run<Defaults>({
      {R"({"byAssetClass": {"currency": "x"}})",
       "unknown variant `currency`, expected one of `equity`, `etf`, `crypto`, `forex`, `index`, `commodity` at line "
       "1 column 28"},
  });
}

TEST(TextRoad, NestingBudget) {
  // The record is the first level; a free value inside it may take 126 more.
  const std::string ok = R"({"free": )" + nested_arrays(126) + "}";
  // One array deeper than the accepted text: the record plus 127 arrays makes 128 levels, one past
  // the 127 that fit.
  const std::string deep = R"({"free": )" + nested_arrays(127) + "}";
  EXPECT_TRUE(read_doc<Kinds>(ok));
  auto r = read_doc<Kinds>(deep);
  ASSERT_FALSE(r);
  // rfind with a start of 0 can match only at the beginning, so this is a prefix test. The exact
  // column is left open.
  EXPECT_EQ(r.error().rfind("recursion limit exceeded at line 1 column ", 0), 0u) << r.error();
  // The value of an undeclared key is skipped and not held to the budget.
  const std::string skipped = R"({"undeclared": )" + nested_arrays(1000) + "}";
  EXPECT_TRUE(read_doc<Kinds>(skipped));
  // A malformed skipped value still fails.
  run<Kinds>({{R"({"undeclared": [1,]})", "trailing comma at line 1 column 19"}});
}

TEST(TextRoad, UnionsAreCollectedThenRead) {
  // The array form puts the tag first and the alternative's fields after it: "trailing" selects
  // Trailing and 3 fills `months`.
  auto r = read_doc<StatisticsRequest>(R"({"ticker": "A", "window": ["trailing", 3]})");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(std::get<Trailing>(r->window).months, 3u);
  // The union is collected whole before its tag is judged, so the failure is placed at the
  // object's closing brace, column 39, and not at the end of "x", column 38.
  run<StatisticsRequest>({
      {R"({"ticker": "A", "window": {"kind": "x"}})",
       "unknown variant `x`, expected `trailing` or `between` at line 1 column 39"},
  });
}

// Doubles are read from the text in one pass when the literal is plain: the values must be the
// general conversion's, and every other literal must fail as the tokenizer fails it.
TEST(TextRoad, DoublesReadInOnePass) {
  // The list reaches past the simple cases: 9007199254740993 is 2^53 + 1, which no double holds
  // exactly, and the last two are the largest finite double and the smallest positive one.
  for (const char* literal : {"0", "-0", "0.0", "7", "-12.5", "150.8453608247", "165.12371134020617",
                              "9007199254740993", "12345678901234567890", "0.000000000000000000000001",
                              "1e3", "-2.5E-3", "1.7976931348623157e308", "4.9406564584124654e-324"}) {
    // Each literal appears twice so that it is ended once by a comma and once by the closing
    // bracket.
    const std::string text = std::string("[") + literal + ", " + literal + "]";
    auto got = kova::json::read_text<std::vector<double>>(text);
    ASSERT_TRUE(got.has_value()) << literal;
    const double want = kova::json::parse_double(literal);
    for (const double d : *got) {
      EXPECT_EQ(d, want) << literal;
      // Equality treats -0 and 0 as the same, so the sign is compared on its own.
      EXPECT_EQ(std::signbit(d), std::signbit(want)) << literal;
    }
  }
  // No message is written down here. Each malformed text is read as doubles and again as a free
  // value, and the two failures must agree in wording and place.
  for (const char* text : {"[01]", "[-]", "[-x]", "[1.]", "[1.x]", "[1e]", "[1e+]", "[1 2]", "[1,]", "[1x]", "[-01.5]"}) {
    auto as_doubles = kova::json::read_text<std::vector<double>>(text);
    auto as_value = kova::json::read_text<kova::json::Value>(text);
    ASSERT_FALSE(as_doubles.has_value()) << text;
    ASSERT_FALSE(as_value.has_value()) << text;
    EXPECT_EQ(as_doubles.error().text(), as_value.error().text()) << text;
  }
  // This literal is well formed but too large for a double, so it fails on range and not on
  // syntax.
  EXPECT_EQ(kova::json::read_text<std::vector<double>>("[1e400]").error().text(),
            "number out of range at line 1 column 6");
}

// Whole numbers at the edges of their types, bare and inside optional columns, read to the same
// values and failures whichever of the reader's paths takes them.
TEST(TextRoad, IntegerEdges) {
  EXPECT_EQ(read_doc<std::uint8_t>("255"), std::uint8_t{255});
  EXPECT_EQ(read_doc<std::uint8_t>(" 0 "), std::uint8_t{0});
  // Comparing with std::unexpected checks both that the read failed and that the text matches. 256
  // is one past the largest u8.
  EXPECT_EQ(read_doc<std::uint8_t>("256"), std::unexpected("invalid value: integer `256`, expected u8 at line 1 column 3"));
  // An unsigned type refuses "-0" even though the value is zero, while the signed read below
  // accepts it as 0.
  EXPECT_EQ(read_doc<std::uint8_t>("-0"), std::unexpected("invalid value: integer `0`, expected u8 at line 1 column 2"));
  EXPECT_EQ(read_doc<std::uint8_t>("01"), std::unexpected("invalid number at line 1 column 2"));
  EXPECT_EQ(read_doc<std::uint64_t>("18446744073709551615"), std::uint64_t{18446744073709551615ull});
  // Nineteen nines exceed the i64 maximum yet still fit u64, so the count of digits alone does not
  // decide the outcome.
  EXPECT_EQ(read_doc<std::uint64_t>("9999999999999999999"), std::uint64_t{9999999999999999999ull});
  // 2^64 fits no 64-bit integer, so it is treated as a floating point number: the failure becomes
  // an invalid type and shows the rounded value.
  EXPECT_EQ(read_doc<std::uint64_t>("18446744073709551616"),
            std::unexpected("invalid type: floating point `18446744073709552000.0`, expected u64 at line 1 column 20"));
  // The magnitude 9223372036854775808 is one more than i64 can hold as a positive number, so the
  // sign has to be taken into account before the range is judged.
  EXPECT_EQ(read_doc<std::int64_t>("-9223372036854775808"), std::int64_t{INT64_MIN});
  EXPECT_EQ(read_doc<std::int64_t>("9223372036854775807"), std::int64_t{INT64_MAX});
  EXPECT_EQ(read_doc<std::int64_t>("-0"), std::int64_t{0});
  // 2^63 still fits an unsigned 64-bit integer, so it remains an integer that is out of range,
  // unlike 2^64 above.
  EXPECT_EQ(read_doc<std::int64_t>("9223372036854775808"),
            std::unexpected("invalid value: integer `9223372036854775808`, expected i64 at line 1 column 19"));
  EXPECT_EQ(read_doc<std::int8_t>("-128"), std::int8_t{-128});
  EXPECT_EQ(read_doc<std::int8_t>("-129"), std::unexpected("invalid value: integer `-129`, expected i8 at line 1 column 4"));
  // A fraction or exponent makes a number floating point even when its value is whole; 7e0 is
  // reported as `7.0`.
  EXPECT_EQ(read_doc<std::int32_t>("7.0"), std::unexpected("invalid type: floating point `7.0`, expected i32 at line 1 column 3"));
  EXPECT_EQ(read_doc<std::int32_t>("7e0"), std::unexpected("invalid type: floating point `7.0`, expected i32 at line 1 column 3"));
  using Column = std::vector<std::optional<std::uint32_t>>;
  // Mixes null, the u32 maximum and a space before a comma, so an element's end is not always the
  // byte right after its last digit.
  EXPECT_EQ(read_doc<Column>("[1, null, 4294967295 ,0]"), (Column{1, std::nullopt, 4294967295u, 0}));
  EXPECT_EQ(read_doc<Column>("[1, 4294967296]"),
            std::unexpected("invalid value: integer `4294967296`, expected u32 at line 1 column 14"));
  EXPECT_EQ(read_doc<Column>("[1, -]"), std::unexpected("invalid number at line 1 column 6"));
  using Prices = std::vector<std::optional<double>>;
  // A plain 3 among the prices reads as 3.0, and null leaves its entry empty.
  EXPECT_EQ(read_doc<Prices>("[1.5, null, -0.25, 3]"), (Prices{1.5, std::nullopt, -0.25, 3.0}));
  EXPECT_EQ(read_doc<Prices>("[1.5, 1e999]"), std::unexpected("number out of range at line 1 column 11"));
}
