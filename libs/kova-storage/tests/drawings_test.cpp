// Chart drawing sets: the key rule, the drawings text check and the stored rows.
#include "kova/storage/drawings.hpp"

#include <gtest/gtest.h>

#include "kova/storage/encodings.hpp"
#include "test_support.hpp"

namespace kova::storage::drawings {
namespace {

using testing::RawDb;
using testing::StoreTest;

TEST(DrawingKeys, Rule) {
  struct Case {
    std::string key;
    bool valid;
  };
  // The accepted form is "equity:" or "crypto:" in lower case, then 1 to 32 characters from
  // capitals, digits and a few signs such as . - ^ / =. The last case holds the two UTF-8 bytes of
  // a capital letter outside ASCII, which is refused.
  const Case cases[] = {
      {"equity:" + std::string(32, 'A'), true},
      {"equity:" + std::string(33, 'A'), false},
      {"equity:", false},
      {"crypto:BTC-USD", true},
      {"equity:BRK.B", true},
      {"equity:^GSPC", true},
      {"equity:EUR/USD", true},
      {"equity:ES=F", true},
      {"equity:A1", true},
      {"EQUITY:AAPL", false},
      {"equity:aapl", false},
      {"equity:AA:PL", false},
      {" equity:AAPL", false},
      {"stock:AAPL", false},
      {"equities:AAPL", false},
      {"equity:AA PL", false},
      {"equity:AAPL_1", false},
      {"Equity:AAPL", false},
      {"equity:\xC3\x84", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(valid_drawing_symbol_key(c.key), c.valid);
    // The text "[1]" is valid, so the result depends on the key alone and must agree with the
    // direct check above.
    auto checked = check_drawing_set(c.key, "[1]");
    EXPECT_EQ(checked.has_value(), c.valid);
  }
}

TEST(DrawingText, CheckAndCanonicalForm) {
  struct Case {
    std::string text;
    std::optional<std::string> canonical;  // none: removed
    bool valid = true;
  };
  // The canonical form sorts object keys, keeps the last of two equal keys, decodes escapes and
  // drops spaces. Number text such as 1.50 and 1e5 stays as written, though -0 becomes 0. An array
  // without elements is valid but has no canonical text.
  const Case cases[] = {
      {"[]", std::nullopt},
      {" [ \n ] \t", std::nullopt},
      {R"([{"b":1,"a":2}])", R"([{"a":2,"b":1}])"},
      {R"([{"a":1,"a":2}])", R"([{"a":2}])"},
      {R"([ 1.50 , "x\u00e9\/" , -0, 1e5 ])", "[1.50,\"x\xC3\xA9/\",0,1e5]"},
      {"[{}]", "[{}]"},
      {"{}", {}, false},
      {"null", {}, false},
      {"\"[]\"", {}, false},
      {"5", {}, false},
      {"true", {}, false},
      {"[] x", {}, false},
      {"[", {}, false},
      {"", {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = check_drawing_set("equity:AAPL", c.text);
    // This must stop the test on a mismatch, since the lines below read either the value or the
    // error without checking again.
    ASSERT_EQ(r.has_value(), c.valid);
    if (c.valid) {
      EXPECT_EQ(*r, c.canonical);
    } else {
      EXPECT_EQ(r.error().kind(), StorageErrorKind::InvalidChartDrawings);
    }
  }
}

TEST(DrawingText, SizeAndDepthLimits) {
  // Two brackets and two quotes take 4 bytes, so the text is exactly at the limit.
  std::string exact = "[\"" + std::string(max_drawings_bytes - 4, 'a') + "\"]";
  ASSERT_EQ(exact.size(), max_drawings_bytes);
  EXPECT_TRUE(check_drawing_set("equity:AAPL", exact));
  // The extra space would vanish in the canonical form, yet the text is refused: the limit applies
  // to the input as given.
  EXPECT_FALSE(check_drawing_set("equity:AAPL", exact + " "));
  // 127 nested arrays are accepted and 128 are not.
  EXPECT_TRUE(check_drawing_set("equity:AAPL", std::string(127, '[') + std::string(127, ']')));
  EXPECT_FALSE(check_drawing_set("equity:AAPL", std::string(128, '[') + std::string(128, ']')));
}

TEST(DrawingJson, FormAndReading) {
  // The drawings travel as a string inside the JSON, so their quotes are escaped and "1.50" is
  // untouched. The time is written with "Z" here, whereas the table stores the "+00:00" form.
  ChartDrawingSet set{"equity:AAPL", R"([{"p":"1.50"}])",
                      Instant(std::chrono::seconds(1700000000)) + std::chrono::nanoseconds(120000000)};
  const std::string text = serialize_chart_drawing_set(set);
  EXPECT_EQ(text, R"({"symbolKey":"equity:AAPL","drawingsJson":"[{\"p\":\"1.50\"}]","updatedAt":"2023-11-14T22:13:20.120Z"})");
  auto back = kova::json::read_text<ChartDrawingSet>(text);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, set);
  auto missing = kova::json::read_text<ChartDrawingSet>(R"({"symbolKey":"equity:AAPL","updatedAt":"2023-11-14T22:13:20Z"})");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "missing field `drawingsJson`");
}

class DrawingStoreTest : public StoreTest {};

TEST_F(DrawingStoreTest, OnePointFiftyComesBackAsOnePointFifty) {
  // Reading the price as a floating-point number would lose its last zero. Only spacing and key
  // order may change: kind now comes before price.
  auto saved = save_drawing_set(s(), "equity:AAPL", R"([ {"price": 1.50, "kind": "hline"} ])");
  ASSERT_TRUE(saved);
  EXPECT_TRUE(saved->stored);
  auto loaded = load_drawing_set(s(), "equity:AAPL");
  // There are two layers: the outer result says whether the load worked, the inner optional
  // whether a set exists. Both are needed before the text can be read.
  ASSERT_TRUE(loaded && *loaded);
  EXPECT_EQ((*loaded)->drawings_json, R"([{"kind":"hline","price":1.50}])");
  // The time returned by the save is the very one stored, so a caller may use it without loading
  // the set again.
  EXPECT_EQ((*loaded)->updated_at, saved->saved_at);
  RawDb raw(dir.db());
  EXPECT_EQ(raw.value("SELECT updated_at FROM chart_drawings"), time_text(saved->saved_at));
}

TEST_F(DrawingStoreTest, SecondSaveReplacesAndEmptyArrayRemoves) {
  ASSERT_TRUE(save_drawing_set(s(), "crypto:BTC-USD", "[1]"));
  auto second = save_drawing_set(s(), "crypto:BTC-USD", "[2]");
  ASSERT_TRUE(second);
  RawDb raw(dir.db());
  EXPECT_EQ(raw.value("SELECT COUNT(*), drawings_json, updated_at FROM chart_drawings"),
            "1|[2]|" + time_text(second->saved_at));
  // An empty array, even with spaces, deletes the row. The save succeeds with stored set to false,
  // and a later load finds no set.
  auto removed = save_drawing_set(s(), "crypto:BTC-USD", " [ ] ");
  ASSERT_TRUE(removed);
  EXPECT_FALSE(removed->stored);
  EXPECT_FALSE(*load_drawing_set(s(), "crypto:BTC-USD"));
  // Removing a set that is already gone is a success too, so a repeated removal does no harm.
  auto again = save_drawing_set(s(), "crypto:BTC-USD", "[]");
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->stored);
}

TEST_F(DrawingStoreTest, RefusalsTouchNothing) {
  ASSERT_TRUE(save_drawing_set(s(), "equity:AAPL", "[1]"));
  // The key is good and only the text is wrong. The refusal must come before any write, or the
  // stored "[1]" checked at the end would be lost.
  EXPECT_EQ(save_drawing_set(s(), "equity:AAPL", "{}").error().kind(), StorageErrorKind::InvalidChartDrawings);
  EXPECT_EQ(save_drawing_set(s(), "equity:aapl", "[1]").error().kind(), StorageErrorKind::InvalidChartDrawings);
  // Loading applies the key rule as well: a malformed key is an error, not a missing set.
  EXPECT_EQ(load_drawing_set(s(), "equity:aapl").error().kind(), StorageErrorKind::InvalidChartDrawings);
  EXPECT_EQ((*load_drawing_set(s(), "equity:AAPL"))->drawings_json, "[1]");
}

TEST_F(DrawingStoreTest, UnreadableStoredTimeIsADatabaseFailure) {
  RawDb raw(dir.db());
  // Written directly because the store's own save stamps a proper time.
  raw.exec("INSERT INTO chart_drawings VALUES ('equity:AAPL', '[1]', 'yesterday')");
  kova::log::Capture capture;
  auto r = load_drawing_set(s(), "equity:AAPL");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), StorageErrorKind::Database);
  // One unreadable row fails the whole listing; it is not skipped silently.
  EXPECT_EQ(all_drawing_sets(s()).error().kind(), StorageErrorKind::Database);
  ASSERT_TRUE(close(s()));
  EXPECT_EQ(load_drawing_set(s(), "equity:AAPL").error().kind(), StorageErrorKind::Closed);
}

}  // namespace
}  // namespace kova::storage::drawings
