// Value road: records, value kinds and enumerations read from parsed values, with the exact
// rejection texts that reach the UI.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "records.hpp"

namespace json = kova::json;
using namespace testrec;

namespace {

// Parses and then reads T through the value road. The unnamed namespace matters: another test
// source has a template of the same name and signature with a different body, and with external
// linkage the two would break the one-definition rule.
template <class T>
std::expected<T, std::string> read_json(std::string_view text) {
  auto v = json::parse(text);
  if (!v) return std::unexpected("parse: " + v.error().text());
  auto r = json::read<T>(*v);
  if (!r) {
    // A value has no line or column to point at, so a position here would be invented. This is an
    // EXPECT because an ASSERT returns without a value, which does not compile in a function that
    // returns one.
    EXPECT_FALSE(r.error().position.has_value()) << "value road names no place";
    return std::unexpected(r.error().message);
  }
  return std::move(*r);
}

struct Case {
  const char* input;
  const char* error;  // nullptr: reads
};

// A row that reads when it should fail leaves this function, since `r.error()` below needs a
// failed result. The rest of that table is then skipped, but the test goes on with its next table.
template <class T>
void run(std::initializer_list<Case> cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    auto r = read_json<T>(c.input);
    if (c.error) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error(), c.error);
    } else {
      EXPECT_TRUE(r.has_value()) << r.error();
    }
  }
}

}  // namespace

// Two groups of messages differ by cause. A number that does not fit the field, be it too large,
// negative or written as 50.0 or 5e1, is an "invalid number"; a value of another kind is an
// "invalid type". Unknown keys are skipped, and an array must have exactly one element for the one
// field.
TEST(ValueRoad, OneFieldRecordsInBothForms) {
  run<OrdersRequest>({
      {R"({"limit": 50})", nullptr},
      {R"({"limit": 50, "extra": true})", nullptr},
      {"[50]", nullptr},
      {R"({"limit": 50.0})", "invalid number"},
      {R"({"limit": 5e1})", "invalid number"},
      {R"({"limit": -1})", "invalid number"},
      {R"({"limit": 70000})", "invalid number"},
      {R"({"limit": "50"})", R"(invalid type: string "50", expected u16)"},
      {"[]", "invalid length 0, expected struct OrdersRequest with 1 element"},
      {"[50, 1]", "invalid length 2, expected fewer elements in array"},
      {"{}", "missing field `limit`"},
      {"null", "invalid type: null, expected struct OrdersRequest"},
      {"5", "invalid type: number, expected struct OrdersRequest"},
      {"true", "invalid type: boolean `true`, expected struct OrdersRequest"},
      {R"("on")", R"(invalid type: string "on", expected struct OrdersRequest)"},
  });
  run<MarketDigestRequest>({
      {"[30]", nullptr},
      {R"({"days": 255})", nullptr},
      {R"({"days": 256})", "invalid number"},
      {"[]", "invalid length 0, expected struct MarketDigestRequest with 1 element"},
  });
  // Both ends of the signed 64-bit range read, and one past the upper end does not. An id in
  // quotes is not converted.
  run<DeletePaperFillInput>({
      {R"({"id": -9223372036854775808})", nullptr},
      {R"({"id": 9223372036854775807})", nullptr},
      {R"({"id": 9223372036854775808})", "invalid number"},
      {R"({"id": "1"})", R"(invalid type: string "1", expected i64)"},
  });
}

// Two equal keys are no fault here: 7 replaces 1. Contrast this with a key and its alias in one
// object, which is a duplicate.
TEST(ValueRoad, RepeatedKeyKeepsTheLastValue) {
  auto r = read_json<OrdersRequest>(R"({"limit": 1, "limit": 7})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->limit, 7);
}

TEST(ValueRoad, ValueKinds) {
  // Each row names a single key, which works because the other fields may be left out. Integers
  // are judged by their spelling as well as their size: 5.0, 1e2 and even -0 are refused for a
  // u16. Null is accepted by `maybe` and `free` but not by `text` or `mode`. A fault within a list
  // or map is reported as the element's own, such as "expected a string".
  run<Kinds>({
      {R"({"u16": 65535})", nullptr},
      {R"({"u16": 65536})", "invalid number"},
      {R"({"u16": 1.5})", "invalid number"},
      {R"({"u16": 1e2})", "invalid number"},
      {R"({"u16": -0})", "invalid number"},
      {R"({"u16": 5.0})", "invalid number"},
      {R"({"u16": "5"})", R"(invalid type: string "5", expected u16)"},
      {R"({"u8": 256})", "invalid number"},
      {R"({"u32": 4294967296})", "invalid number"},
      {R"({"i32": -2147483648})", nullptr},
      {R"({"i32": -2147483649})", "invalid number"},
      {R"({"i32": 1e3})", "invalid number"},
      {R"({"f64": "3"})", R"(invalid type: string "3", expected f64)"},
      {R"({"text": null})", "invalid type: null, expected a string"},
      {R"({"text": 5})", "invalid type: number, expected a string"},
      {R"({"text": true})", "invalid type: boolean `true`, expected a string"},
      {R"({"text": []})", "invalid type: sequence, expected a string"},
      {R"({"text": {}})", "invalid type: map, expected a string"},
      {R"({"text": ""})", nullptr},
      {R"({"flag": "true"})", R"(invalid type: string "true", expected a boolean)"},
      {R"({"flag": 1})", "invalid type: number, expected a boolean"},
      {R"({"maybe": null})", nullptr},
      {R"({"maybe": 1})", "invalid type: number, expected a string"},
      {R"({"list": "a"})", R"(invalid type: string "a", expected a sequence)"},
      {R"({"list": ["a", 1]})", "invalid type: number, expected a string"},
      {R"({"map": []})", "invalid type: sequence, expected a map"},
      {R"({"map": {"a": 1}})", "invalid type: number, expected a string"},
      {R"({"mode": null})", "invalid type: null, expected string or map"},
      {R"({"free": null})", nullptr},
  });
}

// The raw string hands the parser a backslash and a `t`, which it turns into a tab; the ordinary
// literal compared at the end holds that same tab.
TEST(ValueRoad, ValuesTaken) {
  auto r = read_json<Kinds>(
      R"({"f64": 3, "list": [], "maybe": null, "map": {"b": "2", "a": "1"}, "free": {"z": 1.50, "a": [-0]},
          "i64": -5, "u8": 7, "text": "tab\there"})");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->f64, 3.0);
  EXPECT_TRUE(r->list.empty());
  EXPECT_FALSE(r->maybe);
  EXPECT_EQ(r->map.size(), 2u);
  // Free values keep each number's spelling, so -0 and 1.50 return unchanged, while the keys come
  // out sorted.
  EXPECT_EQ(json::to_string(r->free), R"({"a":[-0],"z":1.50})");
  EXPECT_EQ(r->i64, -5);
  EXPECT_EQ(r->u8, 7);
  EXPECT_EQ(r->text, "tab\there");

  // The literal 1e400 is valid JSON and parses. It fails when a double is asked of it, which is
  // why the message lacks the "parse: " prefix.
  EXPECT_EQ(read_json<Kinds>(R"({"f64": 1e400})"), std::unexpected("number out of range"));
}

// Reading from a value about to be discarded must give the same record as reading from one that is
// kept. The text is long so that it lives on the heap in common string implementations, where a
// move and a copy differ.
TEST(ValueRoad, ConsumingReadMovesTexts) {
  auto v = json::parse(R"({"text": "a long text that does not fit a small string", "free": {"b": [1.50]}, "maybe": "m"})");
  ASSERT_TRUE(v);
  // Taken before the consuming read, because `*v` may be emptied by it and is not used again.
  const json::Value copy = *v;
  // The borrowing read has to come first for the same reason: it needs the value intact.
  auto borrowed = json::read<Kinds>(*v);
  auto consumed = json::read<Kinds>(std::move(*v));
  ASSERT_TRUE(borrowed && consumed);
  EXPECT_EQ(json::to_json(*borrowed), json::to_json(*consumed));
  EXPECT_EQ(consumed->text, "a long text that does not fit a small string");
  EXPECT_EQ(json::to_string(consumed->free), R"({"b":[1.50]})");
  // Each temporary here is a fresh copy, so the two reads cannot affect each other. The first
  // succeeds; the second asks for a record whose required key is absent and must fail with the
  // usual message.
  auto failed = json::read<Kinds>(json::Value(copy));
  ASSERT_TRUE(failed);
  EXPECT_EQ(json::read<OrdersRequest>(json::Value(copy)).error().message, "missing field `limit`");
}

// The parser first decodes the JSON escapes, and the message then escapes the resulting string
// anew in its own style. Quotes, backslashes and control characters are escaped, U+0000 becomes
// \0, and the invisible U+200B is shown by number, whereas é stays as it is.
TEST(ValueRoad, FoundWordsOfStrings) {
  run<Kinds>({
      {R"({"u8": "a\"b\\c\n\r\t\u0000\u0001\u007f\u00e9\u200b"})",
       R"(invalid type: string "a\"b\\c\n\r\t\0\u{1}\u{7f}é\u{200b}", expected u8)"},
  });
}

// The array form needs a place for each of the seven fields, so the absent exchange is written as
// null. The object form may leave that key out, and the two records must be equal.
TEST(ValueRoad, RecordArraysAndKeys) {
  const char* seven = R"(["AAPL.US", "AAPL", "Apple", "equity", "USD", null, "1"])";
  auto a = read_json<Instrument>(seven);
  auto o = read_json<Instrument>(
      R"({"id": "AAPL.US", "symbol": "AAPL", "displayName": "Apple", "assetClass": "equity", "currency": "USD",
          "contractMultiplier": "1"})");
  ASSERT_TRUE(a) << a.error();
  ASSERT_TRUE(o) << o.error();
  EXPECT_EQ(*a, *o);
  // With six elements the array is refused for its length, and with eight for the surplus. Keys
  // match by exact case: `Id` is an unknown key, so `id` is missing. In the last row the unknown
  // `zz` holds 1e999, which parses and is not what the failure reports.
  run<Instrument>({
      {R"(["AAPL.US", "AAPL", "Apple", "equity", "USD", null])",
       "invalid length 6, expected struct Instrument with 7 elements"},
      {R"(["AAPL.US", "AAPL", "Apple", "equity", "USD", null, "1", 8])",
       "invalid length 8, expected fewer elements in array"},
      {R"({"Id": "x", "symbol": "AAPL", "displayName": "Apple", "assetClass": "equity", "currency": "USD",
           "contractMultiplier": "1"})",
       "missing field `id`"},
      {R"({"id": "x", "symbol": "AAPL", "displayName": "Apple", "assetClass": "equity", "currency": "US",
           "contractMultiplier": "1"})",
       "invalid ISO currency code"},
      {R"({"id": "x", "symbol": "AAPL", "displayName": "Apple", "assetClass": "forex", "currency": "USD",
           "contractMultiplier": "1", "zz": [1, {"a": 1e999, "b": null}]})",
       "unknown variant `forex`, expected one of `equity`, `etf`, `index`, `currency`, `commodity`, `future`, "
       "`bond`, `crypto`, `option`"},
  });
}

// Missing fields are looked for once the keys present have been read. So a bad `apiHash` is
// reported ahead of an absent `apiId`, and the absence shows when `apiHash` is sound. The third
// text puts `apiId` first, yet the fault named is still that of `apiHash`.
TEST(ValueRoad, FirstFaultInKeyOrderThenMissingFields) {
  run<TelegramApiCredentialsInput>({
      {R"({"apiHash": 5})", "invalid type: number, expected a string"},
      {R"({"apiHash": "h"})", "missing field `apiId`"},
      {R"({"apiId": "x", "apiHash": 5})", "invalid type: number, expected a string"},
      {"{}", "missing field `apiId`"},
  });
}

TEST(ValueRoad, DefaultedFields) {
  // The array order is `id`, `field`, `symbol`, with a default on the middle one. For `["a"]`,
  // index 1 has a default and is passed over, so index 2 is the first that cannot be filled and
  // the message says length 2. A default covers absence alone: an explicit null is refused.
  run<ComparisonTarget>({
      {R"({"id": "a", "symbol": "s"})", nullptr},
      {R"(["a", "high", "s"])", nullptr},
      {R"({"id": "a", "symbol": "s", "field": null})", "invalid type: null, expected string or map"},
      // The position named is the first field without a default, past the elements given.
      {R"(["a"])", "invalid length 2, expected struct ComparisonTarget with 3 elements"},
      {"[]", "invalid length 0, expected struct ComparisonTarget with 3 elements"},
  });
  auto r = read_json<ComparisonTarget>(R"({"id": "a", "symbol": "s"})");
  ASSERT_TRUE(r);
  // The member is `field_` although the key is `field`; leaving the key out yields `last`.
  EXPECT_EQ(r->field_, ChartSeriesField::last);
}

// The whole record has defaults, so an empty object and an empty array both read. A shorter array
// fills the leading fields and leaves the rest: `["x"]` sets `chat`, and `news` stays "small".
TEST(ValueRoad, RecordWideDefault) {
  auto empty = read_json<Reading>("{}");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->chat, "small");
  EXPECT_FALSE(empty->compact);
  auto part = read_json<Reading>(R"(["x"])");
  ASSERT_TRUE(part);
  EXPECT_EQ(part->chat, "x");
  EXPECT_EQ(part->news, "small");
  auto none = read_json<Reading>("[]");
  ASSERT_TRUE(none);
  // Defaults lift the lower bound on the length but not the upper one, and null still does not
  // stand for a default.
  run<Reading>({{R"(["a", "b", true, 1])", "invalid length 4, expected fewer elements in array"},
                {R"({"compact": null})", "invalid type: null, expected a boolean"}});
}

// `country_code` is a second key for `country`. Giving both is an error, even with equal values,
// because they name one field under two keys. `Country` is merely unknown, and the record reads
// without it.
TEST(ValueRoad, AliasKeys) {
  auto r = read_json<CatalogRow>(R"({"country_code": "US"})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->country, "US");
  run<CatalogRow>({{R"({"country": "US", "country_code": "US"})", "duplicate field `country`"},
                   {R"({"Country": "US"})", nullptr}});
}

// A field's id is its position in the record, and an alias shares the id of its field, so both
// `country` and `country_code` give 1. The near misses guard the lookup: `country_name` is a field
// of its own, the cut-off `countr` matches nothing, and case counts.
TEST(ValueRoad, KeyTables) {
  const auto& catalog = json::record_of<CatalogRow>();
  EXPECT_EQ(catalog.field_id("dataset"), 0u);
  EXPECT_EQ(catalog.field_id("country"), 1u);
  EXPECT_EQ(catalog.field_id("country_code"), 1u);
  EXPECT_EQ(catalog.field_id("country_name"), 2u);
  EXPECT_EQ(catalog.field_id("Country"), std::nullopt);
  EXPECT_EQ(catalog.field_id("countr"), std::nullopt);
  EXPECT_EQ(catalog.struct_text(), "struct CatalogRow");
}

TEST(ValueRoad, Enumerations) {
  struct EnumCase {
    const char* input;
    const char* error;
  };
  auto read_delivery = [](const char* text) { return read_json<NewsDelivery>(text); };
  // An enumeration is a string or a map with exactly one key whose value is null. The key is
  // checked before its payload: `{"FeedOnly": 1}` fails on the name and not on the 1. Names are
  // matched as written, so the leading space in ` off` makes it unknown. Each row that reads must
  // yield `feedOnly`.
  for (const auto& c : std::initializer_list<EnumCase>{
           {R"("feedOnly")", nullptr},
           {R"({"feedOnly": null})", nullptr},
           {R"({"feedOnly": {}})", "invalid type: map, expected unit"},
           {R"({"feedOnly": 1})", "invalid type: number, expected unit"},
           {R"({"feedOnly": true})", "invalid type: boolean `true`, expected unit"},
           {"{}", "invalid value: map, expected map with a single key"},
           {R"({"off": null, "feedOnly": null})", "invalid value: map, expected map with a single key"},
           {R"({"FeedOnly": 1})", "unknown variant `FeedOnly`, expected one of `off`, `feedOnly`, `feedAndToast`"},
           {"3", "invalid type: number, expected string or map"},
           {"null", "invalid type: null, expected string or map"},
           {"[]", "invalid type: sequence, expected string or map"},
           {R"("FeedOnly")", "unknown variant `FeedOnly`, expected one of `off`, `feedOnly`, `feedAndToast`"},
           {R"(" off")", "unknown variant ` off`, expected one of `off`, `feedOnly`, `feedAndToast`"},
       }) {
    SCOPED_TRACE(c.input);
    auto r = read_delivery(c.input);
    if (c.error) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), c.error);
    } else {
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(*r, NewsDelivery::feedOnly);
    }
  }
  // The wording follows the number of names: one stands alone, two are joined by "or", and three
  // or more are listed after "one of".
  EXPECT_EQ(read_json<BrokerMode>(R"("demo")").error(), "unknown variant `demo`, expected `paper` or `live`");
  EXPECT_EQ(read_json<Lonely>(R"("x")").error(), "unknown variant `x`, expected `only`");
}

// `forex` comes first in the text but `equity` is written first, so the output does not keep the
// input's order. This enumeration has `forex` and lacks `currency`, the reverse of the one behind
// an instrument's asset class, so the two cannot be exchanged.
TEST(ValueRoad, MapKeyedByEnumeration) {
  auto r = read_json<Defaults>(R"({"byAssetClass": {"forex": "f", "equity": "e"}})");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(json::to_json(*r), R"({"byAssetClass":{"equity":"e","forex":"f"}})");
  run<Defaults>({{R"({"byAssetClass": {"currency": "c"}})",
                  "unknown variant `currency`, expected one of `equity`, `etf`, `crypto`, `forex`, `index`, "
                  "`commodity`"}});
}

TEST(ValueRoad, CommandArguments) {
  // One set of arguments serves the reads below, which borrow it and must leave it unchanged.
  auto args = json::parse(R"({"request": {"limit": 50}, "input": "x", "none": null})");
  ASSERT_TRUE(args);
  auto ok = json::read_argument<OrdersRequest>(*args, "get_orders", "request");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->limit, 50);
  // An absent key and a value of the wrong kind share a prefix that names the argument and the
  // command; what follows the colon tells them apart.
  EXPECT_EQ(json::read_argument<OrdersRequest>(*args, "get_orders", "missing").error(),
            "invalid args `missing` for command `get_orders`: command get_orders missing required key missing");
  EXPECT_EQ(json::read_argument<DeletePaperFillInput>(*args, "delete_paper_fill", "input").error(),
            R"(invalid args `input` for command `delete_paper_fill`: invalid type: string "x", expected struct DeletePaperFillInput)");
  // For an optional argument, null is a success with nothing in it, not a failure. Hence the two
  // separate checks.
  auto absent = json::read_optional_argument<OrdersRequest>(*args, "get_orders", "none");
  ASSERT_TRUE(absent);
  EXPECT_FALSE(absent->has_value());
}

namespace {
// At 1024 bytes an element, 1 MiB holds exactly 1024 of them, so the list tests can cross that
// bound with short texts.
struct Wide {
  std::array<char, 1024> bytes{};
};
}  // namespace
// Must stand before the first read of a list of `Wide`, since a specialization declared after its
// first implicit use is ill-formed.
template <>
struct kova::json::Codec<Wide> {
  static Result read(Input& in, Wide&) {
    // The number is taken and dropped. Each element has to use up its own value so that the next
    // one starts at the right place, and anything but a number fails.
    auto n = in.take_number();
    if (!n) return std::unexpected(std::move(n.error()));
    return {};
  }
  template <class W>
  static void write(W& w, const Wide&) {
    w.null();
  }
};

// A list takes room for at most 1 MiB of elements before reading them, then grows as it reads,
// by at most the elements already read, and ends with room for exactly the array's length.
TEST(ValueRoad, ListRoomPastTheFirstMebibyte) {
  // The sizes lie around the bound: 10 is far below it, 1024 fills the first room exactly and 1025
  // is the first to need more. After that, room at most doubles: 3000 elements need at least two
  // steps, 1024 to no more than 2048 and then 3000, and 5000 need at least three.
  for (const std::size_t n : {10, 1024, 1025, 1500, 2048, 3000, 5000}) {
    SCOPED_TRACE(n);
    std::string text = "[";
    for (std::size_t i = 0; i < n; ++i) text += i ? ",0" : "0";
    auto v = json::parse(text + "]");
    ASSERT_TRUE(v.has_value());
    auto list = json::read<std::vector<Wide>>(*v);
    ASSERT_TRUE(list.has_value());
    EXPECT_EQ(list->size(), n);
    // A vector left to grow by itself would commonly end with spare room, for example 2048 places
    // for 1025 elements. Equality shows that the last step is cut to the array's length.
    EXPECT_EQ(list->capacity(), n);
  }
}

// --- Direct node reads ---
//
// On a parsed document, fields whose codec can read a node read it in place; a value built as a
// tree of its own goes through Input. Both must give the same record, or the same failure.

namespace {

// The value rebuilt as a tree of its own, with no parsed document under it.
json::Value detached(const json::Value& v) {
  // Copies by kind, calling itself for elements and member values, so that no part of the result
  // still leans on the parsed document.
  switch (v.kind()) {
    case json::Kind::null: return json::Value();
    case json::Kind::boolean: return json::Value(v.as_bool());
    // The literal is carried over as text and not as a double. Otherwise 2.50 would lose its zero
    // and 1e999 its value, and the two roads would be compared on different inputs.
    case json::Kind::number: return json::Value::number(v.number_text());
    case json::Kind::string: return json::Value(v.as_string());
    case json::Kind::array: {
      json::Array a;
      for (const auto& e : v.as_array()) a.push_back(detached(e));
      return json::Value(std::move(a));
    }
    case json::Kind::object: {
      std::vector<json::Member> members;
      for (const auto& m : v.as_object()) members.push_back(json::Member{m.key, detached(m.value)});
      return json::Value(json::Object::from_unsorted(std::move(members)));
    }
  }
  // The kinds listed above return on their own; this line gives the function a result on the path
  // past the switch.
  return json::Value();
}

// Turns a result into one string, so that a single comparison covers both records and failures.
// The "fails: " prefix cannot begin a JSON text, so a failure cannot equal a record.
template <class T>
std::string outcome(const std::expected<T, json::Error>& r) {
  return r ? json::to_json(*r) : "fails: " + r.error().message;
}

// Reads each text both ways; `reads` counts the texts that read (so that a table of only
// failures is noticed).
template <class T>
void agree(std::initializer_list<const char*> texts, std::size_t reads) {
  std::size_t read = 0;
  for (const char* text : texts) {
    SCOPED_TRACE(text);
    auto v = json::parse(text);
    ASSERT_TRUE(v.has_value()) << v.error().text();
    auto direct = json::read<T>(*v);
    // Adds 1 for a read and 0 for a failure.
    read += direct.has_value();
    // Where both roads fail, the messages must match too; the same verdict is not enough.
    EXPECT_EQ(outcome(direct), outcome(json::read<T>(detached(*v))));
  }
  EXPECT_EQ(read, reads);
}

// Puts the kinds of container and nested record that the direct road has to pass through into one
// record. Each field is optional or defaulted, so a text can name just the one it is about.
struct Holdings {
  std::vector<Instrument> items;
  std::optional<CatalogRow> row;
  std::vector<Reading> readings;
  std::map<std::string, Kinds> by_name;
  std::vector<StatisticsRequest> requests;
  std::optional<BackupPayload> backup;
};
// Found by argument-dependent lookup through `Holdings`, which is why it stands in the same
// namespace as the type. The description is built on the first call and lives until the program
// ends, so returning a reference to it is sound.
const json::Record<Holdings>& json_record(std::type_identity<Holdings>) {
  static const json::Record<Holdings> r{"Holdings",
                                        {
                                            json::field<&Holdings::items>("items", json::defaulted),
                                            json::field<&Holdings::row>("row"),
                                            json::field<&Holdings::readings>("readings", json::defaulted),
                                            json::field<&Holdings::by_name>("byName", json::defaulted),
                                            json::field<&Holdings::requests>("requests", json::defaulted),
                                            json::field<&Holdings::backup>("backup"),
                                        }};
  return r;
}

}  // namespace

// The five that read are the two full or repeated-key objects at the top, the `live` map form, the
// thirteen-element array and the empty object. The third text fails because of 1e999, not because
// of its unknown key. In the second, the later null must clear the `maybe` already set by the
// earlier key.
TEST(ValueRoad, DirectNodeReadsAgreeOnEveryKind) {
  agree<Kinds>(
      {
          R"({"text": "a\u00e9", "flag": true, "u8": 255, "u16": 65535, "u32": 4294967295, "i32": -2147483648,
              "i64": -9223372036854775808, "f64": 1.5e300, "maybe": "m", "list": ["x", "y"],
              "map": {"b": "2", "a": "1"}, "mode": "live", "free": {"z": [1, 2.50, -0], "a": null}})",
          R"({"text": "a", "text": "b", "maybe": "m", "maybe": null, "mode": "paper", "mode": "live"})",
          R"({"zzz": [1, {"q": 2}], "maybe": "x", "f64": 1e999, "i64": 0})",
          R"({"mode": {"live": null}, "u8": 0})",
          R"(["t", true, 1, 2, 3, 4, 5, 6.5, null, [], {}, "paper", 7])",
          R"({})",
          R"({"u8": 256})",
          R"({"u8": -1})",
          R"({"u16": 1.0})",
          R"({"i32": 2147483648})",
          R"({"i64": 1e2})",
          R"({"f64": "1"})",
          R"({"flag": null})",
          R"({"maybe": 5})",
          R"({"list": ["a", null]})",
          R"({"map": {"a": 1}})",
          R"({"mode": "Live"})",
          R"({"mode": {"live": 1}})",
          R"({"text": 5, "u8": 256})",
          "null",
          "5",
          "[]",
      },
      5);
}

namespace {
// A list of booleans has no element to read in place: it is read through Input.
struct Flags {
  // `std::vector<bool>` packs its elements into bits, so there is no `bool` to which a reader
  // could hold a reference.
  std::vector<bool> flags;
};
const json::Record<Flags>& json_record(std::type_identity<Flags>) {
  static const json::Record<Flags> r{"Flags", {json::field<&Flags::flags>("flags")}};
  return r;
}
}  // namespace

// A literal beyond the range of a double is refused on every road, as a record field, a bare
// value, an optional value and a list element; one just inside it, or one that underflows to
// zero, reads to the same double everywhere.
TEST(ValueRoad, NumbersOutOfRangeRefusedOnBothRoads) {
  // A one and 309 zeros is 1e309, out of range without any exponent in its spelling.
  const std::string many_digits = "1" + std::string(309, '0');
  struct RangeCase {
    std::string literal;
    std::optional<double> reads;  // nullopt: "number out of range"
  };
  // Neither the exponent nor the number of digits decides alone: 0.0001e313 equals 1e309 and is
  // refused despite its leading zeros. At the upper edge, a literal just above the largest double
  // still rounds to it and reads, while the next one in the last digit is refused. Underflow is no
  // failure: the result is zero with its sign, or the smallest denormal for 4.9e-324.
  const RangeCase cases[] = {
      {"1e400", std::nullopt},
      {"-1e400", std::nullopt},
      {"1.5e+9999", std::nullopt},
      {"1E309", std::nullopt},
      {"0.0001e313", std::nullopt},
      {"1.7976931348623159e308", std::nullopt},   // past the midpoint above the largest double
      {"-1.7976931348623159e308", std::nullopt},
      {"1e18446744073709551617", std::nullopt},   // an exponent beyond 64 bits
      {many_digits, std::nullopt},
      {many_digits + ".5", std::nullopt},
      {"1.7976931348623158e308", std::numeric_limits<double>::max()},
      {"-1.7976931348623157e308", std::numeric_limits<double>::lowest()},
      {"1e-400", 0.0},
      {"-1e-400", -0.0},
      {"1e-18446744073709551617", 0.0},
      {"4.9e-324", std::numeric_limits<double>::denorm_min()},
  };
  // `==` holds for 0.0 and -0.0 alike, so the sign is compared apart; otherwise a lost sign in
  // -1e-400 would go unnoticed.
  const auto same = [](double got, double want) { return got == want && std::signbit(got) == std::signbit(want); };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.literal);
    const std::string record = R"({"f64": )" + c.literal + "}";
    const std::string list = "[0.5, " + c.literal + "]";
    // The null in front makes the reader pass an empty optional before it meets the literal.
    const std::string with_null = "[null, " + c.literal + "]";

    // Value road: straight from the parsed document and from a tree of its own.
    auto parsed = json::parse(record);
    ASSERT_TRUE(parsed) << parsed.error().text();
    const json::Value tree = detached(*parsed);
    // The cast gives both pointers the same type, without which the list's element type could not
    // be deduced. One round reads from the parsed document and the other from the rebuilt tree.
    for (const json::Value* v : {static_cast<const json::Value*>(&*parsed), &tree}) {
      auto r = json::read<Kinds>(*v);
      if (c.reads) {
        ASSERT_TRUE(r) << r.error().message;
        EXPECT_TRUE(same(r->f64, *c.reads)) << r->f64;
      } else {
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message, "number out of range");
        EXPECT_FALSE(r.error().position);
      }
    }
    auto bare = json::parse(c.literal);
    ASSERT_TRUE(bare);
    auto as_double = json::read<double>(*bare);
    auto listed = json::read<std::vector<double>>(*json::parse(list));
    auto optional = json::read<std::vector<std::optional<double>>>(*json::parse(with_null));

    // Text road: the same outcome, with the place after the literal.
    auto text_record = json::read_text<Kinds>(record);
    auto text_double = json::read_text<double>(c.literal);
    auto text_listed = json::read_text<std::vector<double>>(list);
    auto text_optional = json::read_text<std::vector<std::optional<double>>>(with_null);

    if (c.reads) {
      ASSERT_TRUE(as_double && listed && optional);
      ASSERT_TRUE(text_record && text_double && text_listed && text_optional);
      EXPECT_TRUE(same(*as_double, *c.reads));
      EXPECT_TRUE(same(listed->back(), *c.reads));
      // An element that came back empty would be a failure as well, so it is checked for a value
      // before the value is compared.
      EXPECT_TRUE(optional->back() && same(*optional->back(), *c.reads));
      EXPECT_TRUE(same(text_record->f64, *c.reads));
      EXPECT_TRUE(same(*text_double, *c.reads));
      EXPECT_TRUE(same(text_listed->back(), *c.reads));
      EXPECT_TRUE(text_optional->back() && same(*text_optional->back(), *c.reads));
      // What follows takes `error()` from each result, which is allowed just for those that
      // failed.
      continue;
    }
    // The results are joined by "or", so one road that wrongly reads is enough to stop here.
    ASSERT_FALSE(as_double || listed || optional);
    for (const auto* r : {&as_double.error(), &listed.error(), &optional.error()}) {
      EXPECT_EQ(r->message, "number out of range");
      EXPECT_FALSE(r->position);
    }
    // `tail` is the number of characters after the literal: one for a closing bracket or brace,
    // none for a bare literal. For `{"f64": 1e400}`, 14 characters long, the column is 13, that of
    // the literal's last digit.
    const auto at_end = [](const std::string& text, std::size_t tail) {
      return "number out of range at line 1 column " + std::to_string(text.size() - tail);
    };
    ASSERT_FALSE(text_record || text_double || text_listed || text_optional);
    EXPECT_EQ(text_record.error().text(), at_end(record, 1));
    EXPECT_EQ(text_double.error().text(), at_end(c.literal, 0));
    EXPECT_EQ(text_listed.error().text(), at_end(list, 1));
    EXPECT_EQ(text_optional.error().text(), at_end(with_null, 1));
  }
}

TEST(ValueRoad, DirectNodeReadsLeaveListsOfBooleansToInput) {
  // The list with a 1 in it must fail alike on both roads, so one of the two texts reads.
  agree<Flags>({R"({"flags": [true, false]})", R"({"flags": [true, 1]})"}, 1);
}

TEST(ValueRoad, DirectNodeReadsAgreeInNestedRecords) {
  const char* instrument =
      R"({"id": "AAPL", "symbol": "AAPL", "displayName": "Apple", "assetClass": "equity", "currency": "USD",
          "exchange": null, "contractMultiplier": "1"})";
  // These strings are kept in variables because the table holds plain pointers into them, which
  // must stay valid until `agree` returns.
  const std::string one = std::string(R"({"items": [)") + instrument + "]}";
  const std::string two = std::string(R"({"items": [)") + instrument + "," + instrument + "]}";
  // Eight of the texts read. The others fail at different depths, such as `u8` 300 inside a map's
  // record or the second of two instruments, so that a failure is carried up through lists, maps
  // and optionals on both roads.
  agree<Holdings>(
      {
          one.c_str(),
          two.c_str(),
          // A codec without a direct read (the currency), a union, an alias and a record-wide default.
          R"({"items": [{"id": "A", "symbol": "A", "displayName": "A", "assetClass": "etf", "currency": "EU",
              "exchange": "X", "contractMultiplier": "1"}]})",
          R"({"requests": [{"ticker": "A", "window": {"kind": "trailing", "months": 3}}]})",
          R"({"requests": [{"ticker": "A", "window": {"kind": "sideways"}}]})",
          R"({"row": {"country": "DE", "country_code": "FR"}})",
          R"({"row": {"country_code": "FR", "dataset": null}})",
          R"({"readings": [{"chat": "large"}, {}, ["a"]]})",
          R"({"readings": [{"compact": 1}]})",
          // Repeated keys at every depth: the last one wins.
          R"({"byName": {"x": {"u8": 1, "u8": 2, "maybe": null}, "x": {"u8": 3, "maybe": "k"}}})",
          R"({"byName": {"x": {"u8": 300, "maybe": null}}})",
          R"({"byName": {"x": {}}})",
          R"({"backup": {"workspace": "w", "chartDrawings": [{"symbol": "s", "interval": "1d", "drawingsJson": "[]"}]}})",
          R"({"backup": {"workspace": "w", "stranger": 1}})",
          R"({"backup": {"workspace": "w", "chartDrawings": [{"symbol": "s", "interval": "1d"}]}})",
          // A failure deep in a list, after elements that read.
          R"({"items": [{"id": "A", "symbol": "A", "displayName": "A", "assetClass": "etf", "currency": "EUR",
              "exchange": null, "contractMultiplier": "1"}, {"id": "B"}]})",
          R"({"items": {}})",
      },
      8);
}

namespace {
// A codec whose node reader answers something read() never would, to show which road ran.
struct Marked {
  std::string text;
};
// Each function leaves its own mark in the output, which a real codec must not do, as its two
// readers have to agree.
struct MarkedCodec {
  static json::Result read(json::Input& in, Marked& out) {
    out.text = "input";
    // Skips a value of any kind, so the fallback succeeds for the number that the node reader
    // turns down.
    return in.skip_value();
  }
  static bool read_node(json::Node n, Marked& out) {
    // False is no error: it means that the node is not handled here and `read` must take over. It
    // is returned before `out` is changed.
    if (!n.is_string()) return false;
    out.text = "node";
    return true;
  }
  template <class W>
  static void write(W& w, const Marked& m) {
    w.string(m.text);
  }
};
struct MarkedRow {
  Marked marked;
};
const json::Record<MarkedRow>& json_record(std::type_identity<MarkedRow>) {
  // The codec is named with the field, so `Marked` needs no specialization of its own.
  static const json::Record<MarkedRow> r{"MarkedRow", {json::field<&MarkedRow::marked, MarkedCodec>("m")}};
  return r;
}
}  // namespace

// Three cases give two marks: a string in a parsed document is read by its node, the same string
// in a rebuilt tree goes through Input, and a number in a parsed document is declined and ends up
// at Input as well.
TEST(ValueRoad, NodeReaderRunsOnParsedDocumentsAndHandsOverWhenItDeclines) {
  auto parsed = json::parse(R"({"m": "x"})");
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(json::read<MarkedRow>(*parsed)->marked.text, "node");
  EXPECT_EQ(json::read<MarkedRow>(detached(*parsed))->marked.text, "input");
  auto declined = json::parse(R"({"m": 5})");
  ASSERT_TRUE(declined.has_value());
  EXPECT_EQ(json::read<MarkedRow>(*declined)->marked.text, "input");
}

namespace {
// Four bytes of `n` and 1020 of padding make 1024, so again 1024 rows fill 1 MiB. The padding is
// not described to the reader and does not appear in the texts.
struct WideRow {
  std::int32_t n = 0;
  std::array<char, 1020> pad{};
};
const json::Record<WideRow>& json_record(std::type_identity<WideRow>) {
  static const json::Record<WideRow> r{"WideRow", {json::field<&WideRow::n>("n")}};
  return r;
}
struct WideRows {
  std::vector<WideRow> rows;
};
const json::Record<WideRows>& json_record(std::type_identity<WideRows>) {
  static const json::Record<WideRows> r{"WideRows", {json::field<&WideRows::rows>("rows")}};
  return r;
}
}  // namespace

// The direct road takes the same room as the other: at most 1 MiB first, exactly the length at the end.
TEST(ValueRoad, DirectListRoomPastTheFirstMebibyte) {
  for (const std::size_t n : {10, 1024, 1025, 3000}) {
    SCOPED_TRACE(n);
    // The list sits in a record's field because the direct road is entered from fields of a
    // record.
    std::string text = R"({"rows": [)";
    for (std::size_t i = 0; i < n; ++i) text += i ? R"(,{"n":1})" : R"({"n":1})";
    auto v = json::parse(text + "]}");
    ASSERT_TRUE(v.has_value());
    auto rows = json::read<WideRows>(*v);
    ASSERT_TRUE(rows.has_value());
    EXPECT_EQ(rows->rows.size(), n);
    // As on the other road, 1025 rows must end with room for 1025, not for twice the first 1024.
    EXPECT_EQ(rows->rows.capacity(), n);
  }
}

namespace {
// A chain of records nested 24 deep, each with its own description: more descriptions than the
// per-thread key memo has places, so records and the records inside them share places. Keys
// "x" and "y" fill the fields in one order for the first sixteen links and in the other after.
template <int N>
struct Link {
  Link<N + 1> a;
  int first = 0;
  int second = 0;
};
// Ends the chain. It must be declared before `Link<0>` is instantiated, or the nesting would go
// on.
template <>
struct Link<24> {};
template <int N>
const json::Record<Link<N>>& json_record(std::type_identity<Link<N>>) {
  // N / 16 is 0 for links 0 to 15 and 1 for links 16 to 23. In the latter `x` fills `second` and
  // `y` fills `first`, so a remembered key position taken from a link of the other group would put
  // the numbers into the wrong fields.
  constexpr bool swapped = (N / 16) % 2 == 1;
  static const json::Record<Link<N>> r{"Link",
                                       {
                                           json::field<&Link<N>::a>("a"),
                                           json::field<&Link<N>::first>(swapped ? "y" : "x"),
                                           json::field<&Link<N>::second>(swapped ? "x" : "y"),
                                       }};
  return r;
}
// Being no template, this overload wins over the one above for `Link<24>`, which has no members to
// describe.
const json::Record<Link<24>>& json_record(std::type_identity<Link<24>>) {
  static const json::Record<Link<24>> r{"Link", {}};
  return r;
}
}  // namespace

// A mixed-up field would show in the comparison, because the `x` and `y` values differ from link
// to link and the records are compared as written JSON.
TEST(ValueRoad, DirectNodeReadsAgreeInDeeplyNestedRecords) {
  std::string text;
  for (int i = 0; i < 24; ++i) text += R"({"a": )";
  text += "{}";
  // The closing parts are added from the inside out: i = 0 belongs to `Link<23>`, with x 0 and y
  // 100, and i = 23 to `Link<0>`, with x 23 and y 123. Since `a` stands before them, the inner
  // records are finished before the outer one looks up its own `x` and `y`.
  for (int i = 0; i < 24; ++i) text += R"(, "x": )" + std::to_string(i) + R"(, "y": )" + std::to_string(100 + i) + "}";
  // Twice over, in one document: the second element meets every key memo filled.
  agree<std::vector<Link<0>>>({("[" + text + "," + text + "]").c_str()}, 1);
}
