// The workspace check, the JSON forms of the workspace records and the workspace tables.
#include "kova/storage/workspace.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "kova/storage/settings.hpp"
#include "kova/storage/encodings.hpp"
#include "test_support.hpp"

namespace kova::storage::workspace {
namespace {

using testing::RawDb;
using testing::StoreTest;

// Checks workspace documents at three levels: the validation rules, the JSON text, and the rows in
// the database. The tests start from the same valid sample, change one aspect of it, and compare
// the outcome with an expected verdict, error text or stored value. Store tests save through the
// storage functions and use a second SQLite connection to inspect or damage rows behind the
// store's back. Because equality covers the whole document, a field lost on the way through JSON
// or the tables makes a round trip fail.
WidgetDocument widget(std::string id, std::uint32_t z = 1) {
  WidgetDocument w;
  w.id = std::move(id);
  w.widget_type = "chart";
  w.title = "Chart";
  w.bounds = {0, 0, 400, 300};
  w.z_index = z;
  return w;
}

// The valid baseline. Its highest z-index is 5 and next_z_index is 6; one widget has restore
// bounds and the other a pop-out, so the present and the absent form of both optional parts occur.
// Changing it shifts the counts and limits that the table cases below rely on.
WorkspaceDocument sample() {
  WorkspaceDocument doc;
  DashboardDocument main{"main", "Main", {widget("w1", 3), widget("w2", 5)}};
  // The keys are given out of byte order on purpose of the JSON checks: "Interval" comes out
  // before "symbol", because upper-case letters sort before lower-case ones.
  main.widgets[0].config = {{"symbol", "AAPL"}, {"Interval", "1d"}};
  main.widgets[0].restore_bounds = WidgetBoundsDocument{10, 20, 640, 480};
  // Pop-out and monitor positions may be negative, as with a monitor left of the main one; a
  // widget's own bounds may not, as the "x -1" case shows.
  main.widgets[1].popout = WidgetPopoutDocument{-8, 0, 640, 480, "DP-1", -1920, 0, true};
  doc.dashboards = {main, DashboardDocument{"second", "Second", {}}};
  doc.active_dashboard_id = "main";
  doc.active_widget_id = "w2";
  doc.next_z_index = 6;
  return doc;
}

TEST(WorkspaceCheck, RulesAsATable) {
  struct Case {
    const char* name;
    // Applied to a fresh sample, so a case states only its difference from a valid document.
    std::function<void(WorkspaceDocument&)> change;
    bool valid;
  };
  // The explicit reference return type matters: a deduced type would return a copy, and the edits
  // made through w0 would be lost.
  auto w0 = [](WorkspaceDocument& d) -> WidgetDocument& { return d.dashboards[0].widgets[0]; };
  const Case cases[] = {
      {"sample", [](WorkspaceDocument&) {}, true},
      {"one empty dashboard, nothing active",
       [](WorkspaceDocument& d) {
         d.dashboards = {DashboardDocument{"a", "A", {}}};
         d.active_dashboard_id = "a";
         // The sample's active widget went away with its dashboards, and an active id that matches
         // no widget is refused.
         d.active_widget_id.reset();
         d.next_z_index = 0;
       },
       true},
      {"no dashboard", [](WorkspaceDocument& d) { d.dashboards.clear(); }, false},
      {"64 dashboards",
       [](WorkspaceDocument& d) {
         // The sample already has two dashboards, so 62 more make exactly 64.
         for (int i = 0; i < 62; ++i) d.dashboards.push_back({"d" + std::to_string(i), "D", {}});
       },
       true},
      {"65 dashboards",
       [](WorkspaceDocument& d) {
         // 2 + 63 = 65, one over the limit.
         for (int i = 0; i < 63; ++i) d.dashboards.push_back({"d" + std::to_string(i), "D", {}});
       },
       false},
      {"256 widgets",
       [](WorkspaceDocument& d) {
         // The second dashboard starts empty, so it ends with exactly 256 widgets. The first still
         // holds two, 258 in all, and the document passes: the limit applies to each dashboard,
         // not to the workspace.
         auto& ws = d.dashboards[1].widgets;
         for (int i = 0; i < 256; ++i) ws.push_back(widget("x" + std::to_string(i)));
       },
       true},
      {"257 widgets",
       [](WorkspaceDocument& d) {
         // One more widget on the same dashboard crosses the limit.
         auto& ws = d.dashboards[1].widgets;
         for (int i = 0; i < 257; ++i) ws.push_back(widget("x" + std::to_string(i)));
       },
       false},
      {"widget id repeated across dashboards", [](WorkspaceDocument& d) { d.dashboards[1].widgets = {widget("w1")}; },
       false},
      {"dashboard and widget share an id", [](WorkspaceDocument& d) { d.dashboards[1].id = "w1"; }, true},
      {"dashboard id repeated", [](WorkspaceDocument& d) { d.dashboards[1].id = "main"; }, false},
      {"id of blanks", [](WorkspaceDocument& d) { d.dashboards[1].id = "   "; }, false},
      {"id with blanks around", [](WorkspaceDocument& d) { d.dashboards[1].id = " two "; }, true},
      {"id of 128 bytes", [&](WorkspaceDocument& d) { w0(d).id = std::string(128, 'a'); d.active_widget_id.reset(); },
       true},
      {"id of 129 bytes", [&](WorkspaceDocument& d) { w0(d).id = std::string(129, 'a'); d.active_widget_id.reset(); },
       false},
      {"43 three-byte characters",
       [&](WorkspaceDocument& d) {
         // Each character takes three bytes in UTF-8, so 43 of them make 129 bytes. The 128 limit
         // counts bytes, not characters.
         std::string id;
         for (int i = 0; i < 43; ++i) id += "\xE2\x82\xAC";
         w0(d).id = id;
       },
       false},
      {"tab inside a title", [&](WorkspaceDocument& d) { w0(d).title = "a\tb"; }, false},
      {"tab around a title", [&](WorkspaceDocument& d) { w0(d).title = "\tab\t"; }, true},
      {"tab in a config value", [&](WorkspaceDocument& d) { w0(d).config["k"] = "a\tb"; }, true},
      {"line feed in a config value", [&](WorkspaceDocument& d) { w0(d).config["k"] = "a\nb"; }, false},
      {"width 119", [&](WorkspaceDocument& d) { w0(d).bounds.width = 119; }, false},
      {"width 120", [&](WorkspaceDocument& d) { w0(d).bounds.width = 120; }, true},
      {"height 16384", [&](WorkspaceDocument& d) { w0(d).bounds.height = 16384; }, true},
      {"height 16385", [&](WorkspaceDocument& d) { w0(d).bounds.height = 16385; }, false},
      {"x -1", [&](WorkspaceDocument& d) { w0(d).bounds.x = -1; }, false},
      {"restore width 119", [&](WorkspaceDocument& d) { w0(d).restore_bounds->width = 119; }, false},
      {"popout x -32768",
       [&](WorkspaceDocument& d) { w0(d).popout = WidgetPopoutDocument{-32768, 0, 200, 200, {}, {}, {}, false}; },
       true},
      {"popout x 32768",
       [&](WorkspaceDocument& d) { w0(d).popout = WidgetPopoutDocument{32768, 0, 200, 200, {}, {}, {}, false}; },
       true},
      {"popout x 32769",
       [&](WorkspaceDocument& d) { w0(d).popout = WidgetPopoutDocument{32769, 0, 200, 200, {}, {}, {}, false}; },
       false},
      {"popout monitor of blanks",
       [&](WorkspaceDocument& d) { w0(d).popout = WidgetPopoutDocument{0, 0, 200, 200, "  ", {}, {}, false}; },
       false},
      {"popout monitorX -100000",
       [&](WorkspaceDocument& d) { w0(d).popout = WidgetPopoutDocument{0, 0, 200, 200, {}, -100000, 0, false}; },
       true},
      {"config key apiKey", [&](WorkspaceDocument& d) { w0(d).config["apiKey"] = "x"; }, false},
      {"config key AccessToken", [&](WorkspaceDocument& d) { w0(d).config["AccessToken"] = "x"; }, false},
      {"config key tokens", [&](WorkspaceDocument& d) { w0(d).config["tokens"] = "x"; }, false},
      {"config key SECRETNAME", [&](WorkspaceDocument& d) { w0(d).config["SECRETNAME"] = "x"; }, false},
      {"config key dbPassword2", [&](WorkspaceDocument& d) { w0(d).config["dbPassword2"] = "x"; }, false},
      {"config key credentialsFile", [&](WorkspaceDocument& d) { w0(d).config["credentialsFile"] = "x"; }, false},
      {"config key tok-en", [&](WorkspaceDocument& d) { w0(d).config["tok-en"] = "x"; }, true},
      {"64 config entries",
       [&](WorkspaceDocument& d) {
         // Clearing first removes the sample's two entries, which would otherwise make the count
         // 66.
         w0(d).config.clear();
         for (int i = 0; i < 64; ++i) w0(d).config["k" + std::to_string(i)] = "v";
       },
       true},
      {"65 config entries",
       [&](WorkspaceDocument& d) {
         w0(d).config.clear();
         for (int i = 0; i < 65; ++i) w0(d).config["k" + std::to_string(i)] = "v";
       },
       false},
      {"value of 262144 bytes", [&](WorkspaceDocument& d) { w0(d).config = {{"k", std::string(262144, 'v')}}; }, true},
      {"value of 262145 bytes", [&](WorkspaceDocument& d) { w0(d).config = {{"k", std::string(262145, 'v')}}; }, false},
      {"two values of 262144 bytes",
       [&](WorkspaceDocument& d) {
         // Each value has the size that passes alone, yet the pair is refused: the check also
         // bounds the combined size of a config.
         w0(d).config = {{"a", std::string(262144, 'v')}, {"b", std::string(262144, 'v')}};
       },
       false},
      {"nextZIndex equal to the highest", [](WorkspaceDocument& d) { d.next_z_index = 5; }, true},
      {"nextZIndex one below", [](WorkspaceDocument& d) { d.next_z_index = 4; }, false},
      {"minimized and maximized with restore bounds",
       [&](WorkspaceDocument& d) { w0(d).minimized = w0(d).maximized = true; }, true},
      {"active widget on another dashboard", [](WorkspaceDocument& d) { d.active_dashboard_id = "second"; }, true},
      {"active widget unknown", [](WorkspaceDocument& d) { d.active_widget_id = "nope"; }, false},
      {"active dashboard unknown", [](WorkspaceDocument& d) { d.active_dashboard_id = "Main"; }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Built anew for each case, so that one change cannot leak into the next.
    WorkspaceDocument doc = sample();
    c.change(doc);
    auto r = validate_workspace(doc);
    EXPECT_EQ(r.has_value(), c.valid);
    if (!r) {
      // All refusals carry the same text, so a failing document does not tell which rule caught
      // it. A new case should therefore break one rule only.
      EXPECT_EQ(r.error().text(), "persisted workspace is invalid");
    }
  }
}

TEST(WorkspaceJson, CompactFormAndRoundTrip) {
  const WorkspaceDocument doc = sample();
  const std::string text = serialize_workspace_document(doc);
  // Compact layout puts no blanks after colons or commas, and config keys come out sorted.
  EXPECT_NE(text.find(R"("config":{"Interval":"1d","symbol":"AAPL"})"), std::string::npos) << text;
  EXPECT_NE(text.find(R"({"x":-8,"y":0,"width":640,"height":480,"monitor":"DP-1","monitorX":-1920,"monitorY":0,)"
                      R"("alwaysOnTop":true})"),
            std::string::npos);
  // Absent restore bounds are written as null, not left out. This matches the second widget, the
  // one with a pop-out.
  EXPECT_NE(text.find(R"("restoreBounds":null,"settingsOpen":false,"popout":{)"), std::string::npos);
  auto back = kova::json::read_text<WorkspaceDocument>(text);
  ASSERT_TRUE(back) << back.error().text();
  // Finding fragments proves only those fields; comparing the whole document covers the rest.
  EXPECT_EQ(*back, doc);
  // The indented layout must read back to the same document, so whitespace carries no meaning.
  auto indented = kova::json::read_text<WorkspaceDocument>(serialize_workspace_document(doc, kova::json::Layout::indented));
  ASSERT_TRUE(indented);
  EXPECT_EQ(*indented, doc);
}

// Fixes what the reader accepts and the exact error texts with their columns. Records may come as
// objects or as arrays in field order; unknown object fields are skipped, even nested ones.
TEST(WorkspaceJson, ReadingRules) {
  // These 38 characters count towards the expected columns. In the short array, 16 characters
  // precede them and 20 follow, so the error falls on the closing bracket at column 16 + 38 + 20 =
  // 74. Editing this text means recomputing the columns.
  const std::string bounds = R"({"x":0,"y":0,"width":200,"height":200})";
  struct Case {
    std::string text;
    std::string error;  // empty: reads
  };
  // An array of ten elements reads because only the pop-out, the eleventh, is absent; nine
  // elements also lack settingsOpen and fail. A wrong type is reported at the end of the offending
  // value, and a repeated field at the end of its second key.
  const Case cases[] = {
      {R"({"id":"w","widgetType":"t","title":"T","config":{},"bounds":)" + bounds +
           R"(,"zIndex":0,"minimized":false,"maximized":false,"settingsOpen":false,"extra":[1,{"a":2}]})",
       ""},
      {R"(["w","t","T",{},)" + bounds + R"(,0,false,false,null,false])", ""},
      {R"(["w","t","T",{},)" + bounds + R"(,0,false,false,null])",
       "invalid length 9, expected struct WidgetDocument with 11 elements at line 1 column 74"},
      {R"({"id":"w","widgetType":"t","title":"T","config":{"a":5},"bounds":)" + bounds +
           R"(,"zIndex":0,"minimized":false,"maximized":false,"settingsOpen":false})",
       "invalid type: integer `5`, expected a string at line 1 column 54"},
      {R"({"id":"w","id":"v"})", "duplicate field `id` at line 1 column 14"},
      {R"({"id":"w","widgetType":"t","title":"T","config":{},"bounds":)" + bounds +
           R"(,"zIndex":-1,"minimized":false,"maximized":false,"settingsOpen":false})",
       "invalid value: integer `-1`, expected u32 at line 1 column 110"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = kova::json::read_text<WidgetDocument>(c.text);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error().text();
      // Missing fields and null both read as no value: the object leaves out both parts, while the
      // array has null for the restore bounds and ends before the pop-out.
      EXPECT_FALSE(r->popout);
      EXPECT_FALSE(r->restore_bounds);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().text(), c.error);
    }
  }
  // A pop-out array may end before its monitor's corner, never before its monitor: whatever
  // ends short of the last field names that field's place.
  struct PopoutCase {
    std::string text;
    std::string error;  // empty: reads
  };
  // Four elements report length 4, since the monitor is missing. Five, six and seven all report 7,
  // the zero-based place of the always-on-top flag, because the two corner fields before it may be
  // absent.
  const PopoutCase popouts[] = {
      {R"([1,2,300,400])", "invalid length 4, expected struct WidgetPopoutDocument with 8 elements"},
      {R"([1,2,300,400,"DP-1"])", "invalid length 7, expected struct WidgetPopoutDocument with 8 elements"},
      {R"([1,2,300,400,"DP-1",0])", "invalid length 7, expected struct WidgetPopoutDocument with 8 elements"},
      {R"([1,2,300,400,"DP-1",0,0])", "invalid length 7, expected struct WidgetPopoutDocument with 8 elements"},
      {R"([1,2,300,400,"DP-1",-1920,0,true])", ""},
  };
  for (const auto& c : popouts) {
    SCOPED_TRACE(c.text);
    auto r = kova::json::read_text<WidgetPopoutDocument>(c.text);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error().text();
      EXPECT_EQ(r->monitor_x, -1920);
      EXPECT_TRUE(r->always_on_top);
    } else {
      ASSERT_FALSE(r);
      // Compares the bare message, which has no line and column, unlike text() above.
      EXPECT_EQ(r.error().message, c.error);
    }
  }
  // Config keys are data, not record fields, so a repeated key is no error: the last value wins
  // and "b" ends as "3".
  auto config = kova::json::read_text<WidgetConfig>(R"({"b":"1","a":"2","b":"3"})");
  ASSERT_TRUE(config);
  EXPECT_EQ(kova::json::to_json(*config), R"({"a":"2","b":"3"})");
}

class WorkspaceStoreTest : public StoreTest {};

// A dashboards row alone does not count as a stored workspace. The load succeeds and holds no
// document, which callers must tell apart from a failed load.
TEST_F(WorkspaceStoreTest, NothingStoredIsNoneEvenWithDashboardRows) {
  RawDb raw(dir.db());
  raw.exec("INSERT INTO dashboards(id, name, sort_order) VALUES ('a', 'A', 0)");
  auto loaded = load_workspace(s());
  ASSERT_TRUE(loaded);
  EXPECT_FALSE(*loaded);
}

TEST_F(WorkspaceStoreTest, SaveThenLoadGivesTheSameDocument) {
  const WorkspaceDocument doc = sample();
  auto saved = replace_workspace(s(), doc);
  ASSERT_TRUE(saved) << saved.error().diagnostic();
  auto loaded = load_workspace(s());
  // Both layers are tested before the double dereference: the result may hold an error, and its
  // optional may be empty.
  ASSERT_TRUE(loaded && *loaded);
  EXPECT_EQ(**loaded, doc);
  RawDb raw(dir.db());
  // The save returns the time it stored, so the caller's value and the row must agree.
  EXPECT_EQ(raw.value("SELECT updated_at FROM workspace_state"), time_text(*saved));
  // The config is stored as compact JSON with sorted keys, and a missing pop-out as SQL NULL, not
  // as the JSON text null.
  EXPECT_EQ(raw.value("SELECT config_json, popout_json FROM widgets WHERE id='w1'"),
            R"({"Interval":"1d","symbol":"AAPL"}|NULL)");
  // Absent restore bounds leave all four columns NULL together; the load depends on that, as the
  // damaged-row test shows.
  EXPECT_EQ(raw.value("SELECT restore_x, restore_y, restore_width, restore_height FROM widgets WHERE id='w2'"),
            "NULL|NULL|NULL|NULL");

  // A smaller workspace replaces the whole of the previous one.
  WorkspaceDocument small = doc;
  small.dashboards.resize(1);
  small.dashboards[0].widgets.resize(1);
  // The active widget "w2" was just cut off, and keeping its id would make the save fail
  // validation.
  small.active_widget_id.reset();
  ASSERT_TRUE(replace_workspace(s(), small));
  // Read through the second connection: the row of the dropped widget must be gone from the file,
  // not merely ignored by the load.
  EXPECT_EQ(raw.value("SELECT COUNT(*) FROM widgets"), "1");
  EXPECT_EQ(**load_workspace(s()), small);
}

TEST_F(WorkspaceStoreTest, RefusedSaveKeepsThePreviousWorkspace) {
  ASSERT_TRUE(replace_workspace(s(), sample()));
  WorkspaceDocument bad = sample();
  // Refused because the key contains "token", whatever its letter case; the rest of the document
  // is valid.
  bad.dashboards[0].widgets[0].config["sessionToken"] = "x";
  auto r = replace_workspace(s(), bad);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), StorageErrorKind::InvalidWorkspace);
  // The refused save must leave the earlier rows complete, with neither a partial write nor an
  // emptied table.
  EXPECT_EQ(**load_workspace(s()), sample());
}

// Separates two kinds of failure: rows that cannot be turned into a document give Database, while
// rows that build a document breaking a rule give InvalidWorkspace.
TEST_F(WorkspaceStoreTest, StoredRowsThatDoNotBuildOrCheckFailTheLoad) {
  ASSERT_TRUE(replace_workspace(s(), sample()));
  RawDb raw(dir.db());
  // One NULL among the four restore columns is neither full bounds nor absent ones, so no document
  // can be built.
  raw.exec("UPDATE widgets SET restore_x = NULL WHERE id = 'w1'");
  auto partly = load_workspace(s());
  ASSERT_FALSE(partly);
  EXPECT_EQ(partly.error().kind(), StorageErrorKind::Database);

  // Saving again repairs the row, so that each damage is tested alone.
  ASSERT_TRUE(replace_workspace(s(), sample()));
  // Valid JSON, but config values must be strings, so the number fails while the row is read.
  raw.exec(R"(UPDATE widgets SET config_json = '{"a":1}' WHERE id = 'w1')");
  EXPECT_EQ(load_workspace(s()).error().kind(), StorageErrorKind::Database);

  ASSERT_TRUE(replace_workspace(s(), sample()));
  // 100 is a readable width, so the document builds; it then fails the check, whose minimum is
  // 120.
  raw.exec("UPDATE widgets SET width = 100 WHERE id = 'w1'");
  EXPECT_EQ(load_workspace(s()).error().kind(), StorageErrorKind::InvalidWorkspace);
}

TEST_F(WorkspaceStoreTest, ShutdownSaveWritesSettingsAndWorkspaceTogether) {
  kova::domain::ApplicationSettings settings;
  // The upper-case ticker is accepted here; the lower-case one below makes the settings half
  // invalid.
  settings.default_ticker = "QQQ";
  auto saved = save_settings_and_workspace(s(), settings, sample());
  ASSERT_TRUE(saved);
  EXPECT_EQ(**load_workspace(s()), sample());
  EXPECT_EQ(settings::load_settings(s())->default_ticker, "QQQ");

  // One bad half writes neither.
  settings.default_ticker = "qqq";
  WorkspaceDocument other = sample();
  // This half is valid and differs from the stored one, so finding "Main" afterwards shows that it
  // was held back because the settings were refused.
  other.dashboards[0].name = "Renamed";
  auto refused = save_settings_and_workspace(s(), settings, other);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), StorageErrorKind::InvalidApplicationSettings);
  EXPECT_EQ((*load_workspace(s()))->dashboards[0].name, "Main");
}

TEST_F(WorkspaceStoreTest, ClosedStore) {
  ASSERT_TRUE(close(s()));
  // A closed store is an error, not an empty workspace, so a caller cannot mistake it for a first
  // start.
  EXPECT_EQ(load_workspace(s()).error().kind(), StorageErrorKind::Closed);
  EXPECT_EQ(replace_workspace(s(), sample()).error().kind(), StorageErrorKind::Closed);
}

}  // namespace
}  // namespace kova::storage::workspace
