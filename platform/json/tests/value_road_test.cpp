// Value road: records, value kinds and enumerations read from parsed values, with the exact
// rejection texts that reach the UI.
#include <gtest/gtest.h>

#include <cmath>

#include "records.hpp"

namespace json = kova::json;
using namespace testrec;

namespace {

template <class T>
std::expected<T, std::string> read_json(std::string_view text) {
  auto v = json::parse(text);
  if (!v) return std::unexpected("parse: " + v.error().text());
  auto r = json::read<T>(*v);
  if (!r) {
    EXPECT_FALSE(r.error().position.has_value()) << "value road names no place";
    return std::unexpected(r.error().message);
  }
  return std::move(*r);
}

struct Case {
  const char* input;
  const char* error;  // nullptr: reads
};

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
  run<DeletePaperFillInput>({
      {R"({"id": -9223372036854775808})", nullptr},
      {R"({"id": 9223372036854775807})", nullptr},
      {R"({"id": 9223372036854775808})", "invalid number"},
      {R"({"id": "1"})", R"(invalid type: string "1", expected i64)"},
  });
}

TEST(ValueRoad, RepeatedKeyKeepsTheLastValue) {
  auto r = read_json<OrdersRequest>(R"({"limit": 1, "limit": 7})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->limit, 7);
}

TEST(ValueRoad, ValueKinds) {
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

TEST(ValueRoad, ValuesTaken) {
  auto r = read_json<Kinds>(
      R"({"f64": 3, "list": [], "maybe": null, "map": {"b": "2", "a": "1"}, "free": {"z": 1.50, "a": [-0]},
          "i64": -5, "u8": 7, "text": "tab\there"})");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->f64, 3.0);
  EXPECT_TRUE(r->list.empty());
  EXPECT_FALSE(r->maybe);
  EXPECT_EQ(r->map.size(), 2u);
  EXPECT_EQ(json::to_string(r->free), R"({"a":[-0],"z":1.50})");
  EXPECT_EQ(r->i64, -5);
  EXPECT_EQ(r->u8, 7);
  EXPECT_EQ(r->text, "tab\there");

  auto big = read_json<Kinds>(R"({"f64": 1e400})");
  ASSERT_TRUE(big);
  EXPECT_TRUE(std::isinf(big->f64) && big->f64 > 0);
}

TEST(ValueRoad, ConsumingReadMovesTexts) {
  auto v = json::parse(R"({"text": "a long text that does not fit a small string", "free": {"b": [1.50]}, "maybe": "m"})");
  ASSERT_TRUE(v);
  const json::Value copy = *v;
  auto borrowed = json::read<Kinds>(*v);
  auto consumed = json::read<Kinds>(std::move(*v));
  ASSERT_TRUE(borrowed && consumed);
  EXPECT_EQ(json::to_json(*borrowed), json::to_json(*consumed));
  EXPECT_EQ(consumed->text, "a long text that does not fit a small string");
  EXPECT_EQ(json::to_string(consumed->free), R"({"b":[1.50]})");
  auto failed = json::read<Kinds>(json::Value(copy));
  ASSERT_TRUE(failed);
  EXPECT_EQ(json::read<OrdersRequest>(json::Value(copy)).error().message, "missing field `limit`");
}

TEST(ValueRoad, FoundWordsOfStrings) {
  run<Kinds>({
      {R"({"u8": "a\"b\\c\n\r\t\u0000\u0001\u007f\u00e9\u200b"})",
       R"(invalid type: string "a\"b\\c\n\r\t\0\u{1}\u{7f}é\u{200b}", expected u8)"},
  });
}

TEST(ValueRoad, RecordArraysAndKeys) {
  const char* seven = R"(["AAPL.US", "AAPL", "Apple", "equity", "USD", null, "1"])";
  auto a = read_json<Instrument>(seven);
  auto o = read_json<Instrument>(
      R"({"id": "AAPL.US", "symbol": "AAPL", "displayName": "Apple", "assetClass": "equity", "currency": "USD",
          "contractMultiplier": "1"})");
  ASSERT_TRUE(a) << a.error();
  ASSERT_TRUE(o) << o.error();
  EXPECT_EQ(*a, *o);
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

TEST(ValueRoad, FirstFaultInKeyOrderThenMissingFields) {
  run<TelegramApiCredentialsInput>({
      {R"({"apiHash": 5})", "invalid type: number, expected a string"},
      {R"({"apiHash": "h"})", "missing field `apiId`"},
      {R"({"apiId": "x", "apiHash": 5})", "invalid type: number, expected a string"},
      {"{}", "missing field `apiId`"},
  });
}

TEST(ValueRoad, DefaultedFields) {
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
  EXPECT_EQ(r->field_, ChartSeriesField::last);
}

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
  run<Reading>({{R"(["a", "b", true, 1])", "invalid length 4, expected fewer elements in array"},
                {R"({"compact": null})", "invalid type: null, expected a boolean"}});
}

TEST(ValueRoad, AliasKeys) {
  auto r = read_json<CatalogRow>(R"({"country_code": "US"})");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->country, "US");
  run<CatalogRow>({{R"({"country": "US", "country_code": "US"})", "duplicate field `country`"},
                   {R"({"Country": "US"})", nullptr}});
}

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
  EXPECT_EQ(read_json<BrokerMode>(R"("demo")").error(), "unknown variant `demo`, expected `paper` or `live`");
  EXPECT_EQ(read_json<Lonely>(R"("x")").error(), "unknown variant `x`, expected `only`");
}

TEST(ValueRoad, MapKeyedByEnumeration) {
  auto r = read_json<Defaults>(R"({"byAssetClass": {"forex": "f", "equity": "e"}})");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(json::to_json(*r), R"({"byAssetClass":{"equity":"e","forex":"f"}})");
  run<Defaults>({{R"({"byAssetClass": {"currency": "c"}})",
                  "unknown variant `currency`, expected one of `equity`, `etf`, `crypto`, `forex`, `index`, "
                  "`commodity`"}});
}

TEST(ValueRoad, CommandArguments) {
  auto args = json::parse(R"({"request": {"limit": 50}, "input": "x", "none": null})");
  ASSERT_TRUE(args);
  auto ok = json::read_argument<OrdersRequest>(*args, "get_orders", "request");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->limit, 50);
  EXPECT_EQ(json::read_argument<OrdersRequest>(*args, "get_orders", "missing").error(),
            "invalid args `missing` for command `get_orders`: command get_orders missing required key missing");
  EXPECT_EQ(json::read_argument<DeletePaperFillInput>(*args, "delete_paper_fill", "input").error(),
            R"(invalid args `input` for command `delete_paper_fill`: invalid type: string "x", expected struct DeletePaperFillInput)");
  auto absent = json::read_optional_argument<OrdersRequest>(*args, "get_orders", "none");
  ASSERT_TRUE(absent);
  EXPECT_FALSE(absent->has_value());
}

namespace {
struct Wide {
  std::array<char, 1024> bytes{};
};
}  // namespace
template <>
struct kova::json::Codec<Wide> {
  static Result read(Input& in, Wide&) {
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
  for (const std::size_t n : {10, 1024, 1025, 1500, 2048, 3000, 5000}) {
    SCOPED_TRACE(n);
    std::string text = "[";
    for (std::size_t i = 0; i < n; ++i) text += i ? ",0" : "0";
    auto v = json::parse(text + "]");
    ASSERT_TRUE(v.has_value());
    auto list = json::read<std::vector<Wide>>(*v);
    ASSERT_TRUE(list.has_value());
    EXPECT_EQ(list->size(), n);
    EXPECT_EQ(list->capacity(), n);
  }
}
