// Writer: escapes, numbers, instants, record key order, layouts and the value builder.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "kova/log/log.hpp"
#include "records.hpp"

namespace json = kova::json;
using namespace testrec;
using namespace std::chrono;

TEST(Writer, Escapes) {
  std::string out;
  json::Writer(out).string("q\"b\\t\tn\nr\rf\fb\bu\x01/\x1f\x7f\xc3\xa9\xf0\x9f\x98\x80");
  EXPECT_EQ(out, "\"q\\\"b\\\\t\\tn\\nr\\rf\\fb\\bu\\u0001/\\u001f\x7f\xc3\xa9\xf0\x9f\x98\x80\"");
}

// Every byte that needs an escape is found wherever it stands in a long text.
TEST(Writer, EscapesAtEveryPositionOfALongText) {
  // NUL is appended through the count-and-character constructor, because a literal converted
  // without a length would end at it.
  const std::string specials = std::string("\"\\\n\x01\x1f", 5) + std::string(1, '\0');
  for (char special : specials) {
    for (std::size_t at = 0; at < 40; ++at) {
      SCOPED_TRACE(at);
      std::string text(40, 'a');
      text[at] = special;
      // As at runs from 0 to 39 this byte walks back from index 39 to index 20, so its distance
      // from the special byte keeps changing. What follows it is never a continuation byte, so it
      // counts as one ill-formed subpart.
      text[39 - at / 2] = static_cast<char>(0xc3);  // a stray byte above 0x7f is replaced, never escaped
      std::string expected = "\"";
      for (char c : text) {
        // Escaping one byte at a time gives the expected text without relying on how a long run is
        // scanned. That is valid here because each byte is either ASCII or a lone 0xc3, so no
        // sequence is split. The substr drops the quotes that append_escaped puts around each
        // piece.
        std::string one;
        json::append_escaped(one, std::string_view(&c, 1));
        expected += one.substr(1, one.size() - 2);
      }
      expected += '"';
      std::string out;
      json::append_escaped(out, text);
      EXPECT_EQ(out, expected);
    }
  }
}

// Invalid UTF-8 never leaves the writer: each ill-formed subpart is written as U+FFFD, and the
// writer warns once however many texts held some.
TEST(Writer, ReplacesInvalidUtf8WithOneWarning) {
  const std::string r = "\xEF\xBF\xBD";
  struct Case {
    const char* what;
    std::string in;
    std::string out;
  };
  // The number of replacements follows the ill-formed subparts, not the bytes. F0 9F 98 is a valid
  // start cut short, so three bytes give one U+FFFD, while ED A0 80 gives three because A0 may not
  // follow ED. The first literal is split before "b" because a hex escape would otherwise take b
  // as another digit.
  const std::vector<Case> cases{
      {"lone continuation", "a\x80" "b", "a" + r + "b"},
      {"overlong", "\xC0\xAF/\xE0\x80\xAF", r + r + "/" + r + r + r},
      {"surrogate", "\xED\xA0\x80", r + r + r},
      {"beyond U+10FFFF", "\xF4\x90\x80\x80\xF8", r + r + r + r + r},
      {"truncated at end", "ab\xF0\x9F\x98", "ab" + r},
      {"truncated before an escape", "\xE2\x82\"\n", r + "\\\"\\n"},
      {"in a long ASCII run", std::string(20, 'a') + "\xFF" + std::string(9, 'b'),
       std::string(20, 'a') + r + std::string(9, 'b')},
      {"well-formed", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80" + r, "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80" + r},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string out;
    // The return value tells whether something was replaced. The well-formed case holds a genuine
    // U+FFFD, which must not be reported as a replacement.
    EXPECT_EQ(json::append_escaped(out, c.in), c.in != c.out);
    EXPECT_EQ(out, "\"" + c.out + "\"");
    EXPECT_TRUE(json::parse(out).has_value()) << out;
  }

  // The capture is set up before the writer so that a warning raised during the chain is among its
  // events.
  kova::log::Capture capture;
  std::string out;
  json::Writer w(out);
  w.begin_object().key("k\xFF").string("\xEB\xC1\xCB").key("fine").string("ok").key("x").string("\x80").end_object();
  EXPECT_EQ(out, "{\"k" + r + "\":\"" + r + r + r + "\",\"fine\":\"ok\",\"x\":\"" + r + "\"}");
  // The count is of texts, keys included, not of replacement characters: one in the key, three in
  // its value and one in the last string make five characters but three texts.
  EXPECT_EQ(w.replaced_texts(), 3u);
  EXPECT_EQ(capture.events("invalid_utf8_replaced").size(), 1u);
  EXPECT_EQ(json::to_string(json::Value(std::string("\xC3"))), "\"" + r + "\"");
}

TEST(Writer, Numbers) {
  struct Case {
    double value;
    const char* text;
  };
  // Plain decimals reach up to 1e15 and down to 0.00001; 1e16 and 0.000001 switch to an exponent.
  // A whole value in plain form keeps ".0", so 42 reads back as a floating number, and negative
  // zero keeps its sign. JSON has no infinity or NaN, hence null.
  for (const auto& c : std::initializer_list<Case>{
           {1e16, "1e+16"},
           {1e15, "1000000000000000.0"},
           {0.00001, "0.00001"},
           {0.000001, "1e-6"},
           {42, "42.0"},
           {0.0, "0.0"},
           {-0.0, "-0.0"},
           {1.5e-7, "1.5e-7"},
           {0.00125, "0.00125"},
           {-2.5, "-2.5"},
           {123456789012345680000.0, "1.2345678901234568e+20"},
           {0.1, "0.1"},
           {5e-324, "5e-324"},
           {1.7976931348623157e308, "1.7976931348623157e+308"},
           {std::numeric_limits<double>::infinity(), "null"},
           {-std::numeric_limits<double>::infinity(), "null"},
           {std::nan(""), "null"},
       }) {
    SCOPED_TRACE(c.text);
    std::string out;
    json::Writer(out).number(c.value);
    EXPECT_EQ(out, c.text);
  }
}

TEST(Writer, Integers) {
  std::string out;
  json::Writer w(out);
  // Both ends of the 64-bit range must come out digit for digit, which a detour through double
  // would lose. The minimum is spelled as a subtraction because 9223372036854775808 does not fit a
  // signed literal. The uint8_t must print as the number 0, not as a character.
  w.begin_array()
      .integer(std::uint64_t{18446744073709551615u})
      .integer(std::int64_t{-9223372036854775807 - 1})
      .integer(std::uint8_t{0})
      .end_array();
  EXPECT_EQ(out, "[18446744073709551615,-9223372036854775808,0]");
}

TEST(Writer, Instants) {
  const auto base = sys_days{year{2026} / March / 5} + hours{14} + minutes{15};
  struct Case {
    json::Instant t;
    json::TimeOffset offset;
    const char* text;
  };
  // The fraction has no digits, three, six or nine, whichever is the shortest group that loses
  // nothing: 7 microseconds gives .000007, but 1500 nanoseconds is not a whole microsecond and
  // gives .000001500. The last row lies one nanosecond before the epoch, so its negative count
  // must round down to the previous second and day.
  for (const auto& c : std::initializer_list<Case>{
           {base + milliseconds{250}, json::TimeOffset::Z, "2026-03-05T14:15:00.250Z"},
           {base + milliseconds{250}, json::TimeOffset::PlusZero, "2026-03-05T14:15:00.250+00:00"},
           {base, json::TimeOffset::Z, "2026-03-05T14:15:00Z"},
           {base, json::TimeOffset::PlusZero, "2026-03-05T14:15:00+00:00"},
           {base + nanoseconds{1500}, json::TimeOffset::Z, "2026-03-05T14:15:00.000001500Z"},
           {base + microseconds{7}, json::TimeOffset::Z, "2026-03-05T14:15:00.000007Z"},
           // Nanosecond instants span the years 1677 to 2262, so the signed-year form never arises.
           {sys_days{year{1700} / February / 28}, json::TimeOffset::Z, "1700-02-28T00:00:00Z"},
           {sys_days{year{1969} / December / 31} + hours{23} + nanoseconds{999999999} + minutes{59} + seconds{59},
            json::TimeOffset::Z, "1969-12-31T23:59:59.999999999Z"},
       }) {
    SCOPED_TRACE(c.text);
    std::string out;
    json::Writer(out).instant(c.t, c.offset);
    EXPECT_EQ(out, std::string("\"") + c.text + "\"");
  }
}

TEST(Writer, RecordsInDeclaredOrderWithNulls) {
  Instrument i{"AAPL.US", "AAPL", "Apple", AssetClass::equity, "USD", std::nullopt, "1"};
  EXPECT_EQ(json::to_json(i),
            R"({"id":"AAPL.US","symbol":"AAPL","displayName":"Apple","assetClass":"equity","currency":"USD",)"
            R"("exchange":null,"contractMultiplier":"1"})");
  // The value form keeps its keys in byte order.
  EXPECT_EQ(json::to_string(json::to_value(i)),
            R"({"assetClass":"equity","contractMultiplier":"1","currency":"USD","displayName":"Apple",)"
            R"("exchange":null,"id":"AAPL.US","symbol":"AAPL"})");
}

namespace {
struct Patch {
  std::optional<std::string> placement;
  std::optional<bool> visible;
  std::vector<std::string> drawings;
};
// The type_identity argument carries only the type, so the record is chosen without a Patch
// object. The static is built on the first call, and the returned reference stays valid
// afterwards.
const json::Record<Patch>& json_record(std::type_identity<Patch>) {
  static const json::Record<Patch> r{"Patch",
                                     {
                                         json::field<&Patch::placement>("placement").omit_when_absent(),
                                         json::field<&Patch::visible>("visible").omit_when_absent(),
                                         json::field<&Patch::drawings>("drawings", json::defaulted).omit_when_empty(),
                                     }};
  return r;
}
}  // namespace

TEST(Writer, PatchRecordsLeaveAbsentKeysOut) {
  EXPECT_EQ(json::to_json(Patch{}), "{}");
  EXPECT_EQ(json::to_json(Patch{"left", std::nullopt, {}}), R"({"placement":"left"})");
  // A present false is still written; omission depends on the optional being empty, not on the
  // value it holds.
  EXPECT_EQ(json::to_json(Patch{std::nullopt, false, {"d"}}), R"({"visible":false,"drawings":["d"]})");
  // What is left out reads back as absent.
  auto back = json::read_text<Patch>(json::to_json(Patch{"left", std::nullopt, {}}));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->placement, "left");
  EXPECT_TRUE(back->drawings.empty());
}

TEST(Writer, IndentedLayout) {
  auto v = json::parse(R"({"b": [1, {"x": null}], "a": {}, "c": [], "d": "t"})");
  ASSERT_TRUE(v);
  // Empty containers stay on one line even in the indented layout. The keys come out as a, b, c, d
  // although the input starts with b, since a parsed value keeps them sorted.
  EXPECT_EQ(json::to_string(*v, json::Layout::indented),
            "{\n"
            "  \"a\": {},\n"
            "  \"b\": [\n"
            "    1,\n"
            "    {\n"
            "      \"x\": null\n"
            "    }\n"
            "  ],\n"
            "  \"c\": [],\n"
            "  \"d\": \"t\"\n"
            "}");
  EXPECT_EQ(json::to_string(*v), R"({"a":{},"b":[1,{"x":null}],"c":[],"d":"t"})");
  Instrument i{"X", "X", "X", AssetClass::etf, "EUR", std::nullopt, "1.50"};
  // A record keeps its declared order here too; the layout changes only the white space.
  EXPECT_EQ(json::to_json(i, json::Layout::indented),
            "{\n  \"id\": \"X\",\n  \"symbol\": \"X\",\n  \"displayName\": \"X\",\n  \"assetClass\": \"etf\",\n"
            "  \"currency\": \"EUR\",\n  \"exchange\": null,\n  \"contractMultiplier\": \"1.50\"\n}");
}

TEST(Writer, ValueBuilder) {
  json::ValueBuilder b;
  // The repeated message key keeps its last value, and infinity is stored as null, matching the
  // writer. Keys are added out of order to show that the finished value sorts them.
  b.begin_object()
      .key("retryable").boolean(false)
      .key("code").string("x")
      .key("message").string("first")
      .key("message").string("last")
      .key("n").number(std::numeric_limits<double>::infinity())
      .key("list").begin_array().integer(1).number(2.5).end_array()
      .end_object();
  EXPECT_EQ(json::to_string(b.take()), R"({"code":"x","list":[1,2.5],"message":"last","n":null,"retryable":false})");
}

TEST(Writer, EmptyContainers) {
  Kinds k;
  const auto text = json::to_json(k);
  // Only a fragment is compared, so the other fields of Kinds do not matter; a default-constructed
  // list and map must appear as [] and {} rather than be left out.
  EXPECT_NE(text.find(R"("list":[],"map":{})"), std::string::npos) << text;
}
