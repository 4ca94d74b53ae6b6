// The settings store: load, save, the settings check and the service reading.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include "kova/storage/encodings.hpp"
#include "kova/storage/settings.hpp"
#include "test_support.hpp"

namespace kova::storage {
namespace {

using kova::domain::ApplicationSettings;
using kova::domain::ChartCustomTheme;
using kova::domain::ChartVisualPatch;
using kova::domain::CustomColorTheme;
using ::testing::HasSubstr;
namespace st = kova::storage::settings;

// Checks the settings store in two parts: loading and saving the single settings row through a
// real store, and the rule check on documents held in memory. put_raw writes text straight into
// the table, past the check a save makes, so that a load can meet text a save would refuse, and
// row() reads text and time stamp back to show whether an operation changed them. A plain load
// fails whole on text that does not read, while the reading for services keeps the keys that do;
// both refuse a document that breaks a rule. The rule tests are tables of edits, each made to a
// fresh default document.
class SettingsStoreTest : public testing::StoreTest {
 protected:
  // Puts any text in the one row, with id 1, so a second call replaces the first. The stamp is a
  // plain 'x', since no load in these tests looks at it.
  void put_raw(const std::string& text) {
    testing::RawDb raw(dir.db());
    std::string escaped;
    for (char c : text) {
      // The text goes into an SQL literal, where a single quote must be doubled: it's becomes
      // it''s. Without this a quote in the document would end the literal early.
      escaped += c;
      if (c == '\'') escaped += '\'';
    }
    raw.exec("INSERT OR REPLACE INTO application_settings(singleton_id, settings_json, updated_at) VALUES (1, '" +
             escaped + "', 'x')");
  }
  std::string row() {
    testing::RawDb raw(dir.db());
    return raw.value("SELECT settings_json || '|' || updated_at FROM application_settings");
  }
};

TEST_F(SettingsStoreTest, FreshStoreLoadsTheDefaultsAndWritesNothing) {
  auto loaded = st::load_settings(s());
  ASSERT_TRUE(loaded.has_value());
  EXPECT_EQ(*loaded, ApplicationSettings{});
  // Still no row: the defaults are handed out by the load, not stored by it.
  EXPECT_EQ(row(), "<none>");
}

TEST_F(SettingsStoreTest, SaveThenLoadGivesTheDocumentAndStampsTheRow) {
  ApplicationSettings doc;
  doc.default_ticker = "BF-B";
  doc.options.chain_source = kova::domain::OptionChainSource::Alpaca;
  // An optional that holds an empty map is not equal to one that holds nothing, so the comparison
  // after the load notices if the writer or the reader drops the empty map.
  doc.chart_defaults.by_asset_class.emplace();  // present but empty stays present
  auto saved = st::save_settings(s(), doc);
  ASSERT_TRUE(saved.has_value()) << saved.error().diagnostic();
  // The save returns the time it wrote, so the caller's time and the row's stamp must be the same
  // one.
  EXPECT_EQ(row(), kova::domain::serialize_application_settings(doc) + "|" + time_text(*saved));
  auto loaded = st::load_settings(s());
  ASSERT_TRUE(loaded.has_value());
  EXPECT_EQ(*loaded, doc);

  // A second save replaces the document whole.
  ASSERT_TRUE(st::save_settings(s(), ApplicationSettings{}).has_value());
  // The ticker and the chain source of the first document are gone too: a save does not merge with
  // what was stored.
  EXPECT_EQ(*st::load_settings(s()), ApplicationSettings{});
}

TEST_F(SettingsStoreTest, StoredTextThatDoesNotReadFailsEveryLoadAndStays) {
  kova::log::Capture capture;
  // "24h" is no word the reader knows for this key, though the text is well-formed JSON.
  put_raw(R"({"clockFormat":"24h"})");
  auto loaded = st::load_settings(s());
  ASSERT_FALSE(loaded.has_value());
  // Text that cannot be read counts as a database failure. The settings kind is kept for documents
  // that read but break a rule.
  EXPECT_EQ(loaded.error().kind(), StorageErrorKind::Database);
  auto failures = testing::storage_failures(capture);
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_THAT(failures[0], HasSubstr("unknown variant `24h`"));
  EXPECT_THAT(row(), HasSubstr("24h"));
  // The first failure repaired nothing, so the second load fails in the same way until a save
  // replaces the row.
  EXPECT_FALSE(st::load_settings(s()).has_value());

  // A valid save overwrites it.
  ASSERT_TRUE(st::save_settings(s(), ApplicationSettings{}).has_value());
  EXPECT_TRUE(st::load_settings(s()).has_value());
}

// The log line is the error chain itself: the database failure and the reader's text with its place.
TEST_F(SettingsStoreTest, UnreadableDocumentIsLoggedAsItsReadingFailure) {
  kova::log::Capture capture;
  // Both values are good words; it is the second key that fails. Column 41 is the closing quote of
  // that key: the brace is 1, the first key 2 to 14, the colon 15, its value 16 to 27, the comma
  // 28 and the second key 29 to 41.
  put_raw(R"({"clockFormat":"twelveHour","clockFormat":"twentyFourHour"})");
  auto loaded = st::load_settings(s());
  ASSERT_FALSE(loaded.has_value());
  EXPECT_EQ(loaded.error().kind(), StorageErrorKind::Database);
  auto failures = testing::storage_failures(capture);
  ASSERT_EQ(failures.size(), 1u);
  EXPECT_EQ(failures[0], "event=storage_failed database operation failed: duplicate field `clockFormat` at line 1 column 41");
}

TEST_F(SettingsStoreTest, StoredDocumentThatBreaksARuleFailsTheLoad) {
  // This reads well, and the absent keys are no failure, but 1 is below the smallest grid size of
  // 2. The load therefore runs the rule check after the reading.
  put_raw(R"({"widgetGridSize":1})");
  auto loaded = st::load_settings(s());
  ASSERT_FALSE(loaded.has_value());
  EXPECT_EQ(loaded.error().kind(), StorageErrorKind::InvalidApplicationSettings);
}

TEST_F(SettingsStoreTest, InvalidSaveWritesNothing) {
  ApplicationSettings first;
  first.default_ticker = "QQQ";
  ASSERT_TRUE(st::save_settings(s(), first).has_value());
  // Holds the stamp as well as the document, so the comparison below would also notice a rewrite
  // of the same text.
  const std::string before = row();
  ApplicationSettings bad;
  // Tickers must be in upper case; the other settings of this document are the defaults, so this
  // alone makes it invalid.
  bad.default_ticker = "spy";
  auto saved = st::save_settings(s(), bad);
  ASSERT_FALSE(saved.has_value());
  EXPECT_EQ(saved.error().kind(), StorageErrorKind::InvalidApplicationSettings);
  EXPECT_EQ(row(), before);
}

TEST_F(SettingsStoreTest, ClosedStoreAnswersClosed) {
  ASSERT_TRUE(close(s()).has_value());
  EXPECT_EQ(st::load_settings(s()).error().kind(), StorageErrorKind::Closed);
  EXPECT_EQ(st::save_settings(s(), ApplicationSettings{}).error().kind(), StorageErrorKind::Closed);
  // The check runs before the store is touched.
  ApplicationSettings bad;
  // One above the largest grid size. The store is closed by now, yet the answer is the settings
  // kind and not Closed, which shows the order of the two checks.
  bad.widget_grid_size = 81;
  EXPECT_EQ(st::save_settings(s(), bad).error().kind(), StorageErrorKind::InvalidApplicationSettings);
}

// One unknown word must not take every preference with it for the services.
TEST_F(SettingsStoreTest, ServicesKeepTheKeysThatRead) {
  kova::log::Capture capture;
  // Four keys: "tv" holds a channel kind the reader does not know, while "x", "newsAlerts" and
  // "speech" read well.
  put_raw(R"({"tv":{"channels":[{"id":"1","name":"N","url":"u","kind":"dash"}]},)"
          R"("x":{"accounts":[["a","A","macro"]]},"newsAlerts":{"channels":[]},"speech":{"volume":7}})");
  auto loaded = st::load_settings_for_services(s());
  ASSERT_TRUE(loaded.has_value());
  // The whole "tv" key falls back to its default because of one bad channel inside it; the channel
  // is not skipped singly.
  EXPECT_TRUE(loaded->tv.channels.empty());
  ASSERT_EQ(loaded->x.accounts.size(), 1u);
  EXPECT_TRUE(loaded->news_alerts.channels.empty());
  EXPECT_EQ(loaded->speech.volume, 7);
  auto skipped = capture.events("settings_key_defaulted");
  // Only the key that was given up is reported, with its name and the reader's reason; the three
  // that read give no such line.
  ASSERT_EQ(skipped.size(), 1u);
  EXPECT_THAT(skipped[0].line, HasSubstr("key=tv"));
  EXPECT_THAT(skipped[0].line, HasSubstr("unknown variant `dash`"));
  // Comes once for the document, beside the line for the key.
  EXPECT_EQ(capture.events("settings_unreadable").size(), 1u);
  // The stored text is left for the user to see and replace.
  EXPECT_THAT(row(), HasSubstr("dash"));

  // With no JSON object there are no keys to save, so the answer is the full default document, and
  // still a success.
  put_raw("not json");
  auto fallback = st::load_settings_for_services(s());
  ASSERT_TRUE(fallback.has_value());
  EXPECT_EQ(*fallback, ApplicationSettings{});
  // The capture has run since the first load, so a count of one also shows that the key by key
  // reading did not raise this event.
  EXPECT_EQ(capture.events("settings_defaults_used").size(), 1u);
}

TEST_F(SettingsStoreTest, ServicesStillRefuseADocumentThatBreaksARule) {
  // All of this reads, so nothing is replaced by a default: the lower-case ticker reaches the rule
  // check and fails it there.
  put_raw(R"({"defaultTicker":"spy","newsAlerts":{"channels":[]}})");
  auto loaded = st::load_settings_for_services(s());
  ASSERT_FALSE(loaded.has_value());
  EXPECT_EQ(loaded.error().kind(), StorageErrorKind::InvalidApplicationSettings);
  // Also when the rest of the document had to be read key by key.
  put_raw(R"({"defaultTicker":"spy","clockFormat":"24h"})");
  // "24h" forces the key by key reading. The ticker is a readable text and is therefore kept, so
  // the rule still sees it.
  EXPECT_EQ(st::load_settings_for_services(s()).error().kind(), StorageErrorKind::InvalidApplicationSettings);
}

// ---- the check ----------------------------------------------------------------------------

CustomColorTheme color_theme(std::string id) {
  // Name, base theme and the three colours satisfy the rules, so in a case that changes nothing
  // else only the id or the number of themes can decide the result.
  return {std::move(id), "Mine", kova::domain::BuiltInColorTheme::Opal, "#111111", "#222222", "#333333"};
}
// Sets only the id and the name. The base theme, colours and palette keep their defaults, which
// the check accepts as empty.
ChartCustomTheme chart_theme(std::string id) {
  ChartCustomTheme t;
  t.id = std::move(id);
  t.name = "Chart";
  return t;
}

// The first case shows that the defaults pass, so a refusal in a later case comes from that case's
// edit alone. Most limits are tried on both sides, such as a font size of 8 and 9, then 28 and 29:
// a changed limit turns one of the pair.
TEST(SettingsCheck, EveryRule) {
  using Edit = std::function<void(ApplicationSettings&)>;
  struct Case {
    const char* name;
    Edit edit;
    bool valid;
  };
  // The longest id allowed; the 65 case adds one letter to it.
  const std::string s64(64, 'a');
  // Name lengths count bytes after the blanks around them are cut: two blanks, 40 letters and one
  // blank pass, 20 letters of two bytes make 40 and pass, 21 make 42 and fail. A colour is "#" and
  // six hex digits of either case. A custom theme in use is named "custom:" and its id, in the
  // exact case, and must be in the list. Pinned commands may be none to six, without repeats.
  const Case cases[] = {
      {"defaults", [](auto&) {}, true},
      // 1 ticker
      {"ticker with dot", [](auto& s) { s.default_ticker = "BRK.B"; }, true},
      {"ticker with hyphen", [](auto& s) { s.default_ticker = "BF-B"; }, true},
      {"ticker of 16", [](auto& s) { s.default_ticker = std::string(16, 'A'); }, true},
      {"ticker of 17", [](auto& s) { s.default_ticker = std::string(17, 'A'); }, false},
      {"lower-case ticker", [](auto& s) { s.default_ticker = "spy"; }, false},
      {"ticker with a blank", [](auto& s) { s.default_ticker = " SPY"; }, false},
      {"empty ticker", [](auto& s) { s.default_ticker = ""; }, false},
      // 2, 3 sizes
      {"grid 2", [](auto& s) { s.widget_grid_size = 2; }, true},
      {"grid 80", [](auto& s) { s.widget_grid_size = 80; }, true},
      {"grid 1", [](auto& s) { s.widget_grid_size = 1; }, false},
      {"grid 81", [](auto& s) { s.widget_grid_size = 81; }, false},
      {"font 9", [](auto& s) { s.news_alert_font_size = 9; }, true},
      {"font 28", [](auto& s) { s.news_alert_font_size = 28; }, true},
      {"font 8", [](auto& s) { s.news_alert_font_size = 8; }, false},
      {"font 29", [](auto& s) { s.news_alert_font_size = 29; }, false},
      // 4 colours
      {"upper-case colour", [](auto& s) { s.price_alert_color = "#1A4A2E"; }, true},
      {"colour name", [](auto& s) { s.price_alert_color = "green"; }, false},
      {"five digits", [](auto& s) { s.news_alert_breaking_color = "#12345"; }, false},
      {"eight digits", [](auto& s) { s.news_alert_lower_color = "#12345678"; }, false},
      {"letter beyond f", [](auto& s) { s.news_alert_text_color = "#12345g"; }, false},
      {"no hash", [](auto& s) { s.news_alert_text_color = "1234567"; }, false},
      {"order alert colour is free", [](auto& s) { s.order_alert_color = "green"; }, true},
      // 5 custom colour themes
      {"32 colour themes",
       [](auto& s) { for (int i = 0; i < 32; ++i) s.custom_color_themes.push_back(color_theme("t" + std::to_string(i))); },
       true},
      {"33 colour themes",
       [](auto& s) { for (int i = 0; i < 33; ++i) s.custom_color_themes.push_back(color_theme("t" + std::to_string(i))); },
       false},
      {"repeated colour theme id", [](auto& s) { s.custom_color_themes = {color_theme("a"), color_theme("a")}; }, false},
      {"id of 64", [&](auto& s) { s.custom_color_themes = {color_theme(s64)}; }, true},
      {"id of 65", [&](auto& s) { s.custom_color_themes = {color_theme(s64 + "a")}; }, false},
      {"id with dot", [](auto& s) { s.custom_color_themes = {color_theme("a.b")}; }, false},
      {"id with blank", [](auto& s) { s.custom_color_themes = {color_theme("a b")}; }, false},
      {"empty id", [](auto& s) { s.custom_color_themes = {color_theme("")}; }, false},
      {"name of 40 with blanks around",
       [](auto& s) { s.custom_color_themes = {color_theme("a")}; s.custom_color_themes[0].name = "  " + std::string(40, 'n') + " "; },
       true},
      {"name of 41", [](auto& s) { s.custom_color_themes = {color_theme("a")}; s.custom_color_themes[0].name = std::string(41, 'n'); }, false},
      {"name of 20 two-byte letters",
       [](auto& s) { s.custom_color_themes = {color_theme("a")}; std::string n; for (int i = 0; i < 20; ++i) n += "é"; s.custom_color_themes[0].name = n; },
       true},
      {"name of 21 two-byte letters",
       [](auto& s) { s.custom_color_themes = {color_theme("a")}; std::string n; for (int i = 0; i < 21; ++i) n += "é"; s.custom_color_themes[0].name = n; },
       false},
      {"blank name", [](auto& s) { s.custom_color_themes = {color_theme("a")}; s.custom_color_themes[0].name = "   "; }, false},
      {"name with a tab", [](auto& s) { s.custom_color_themes = {color_theme("a")}; s.custom_color_themes[0].name = "a\tb"; }, false},
      {"empty accent", [](auto& s) { s.custom_color_themes = {color_theme("a")}; s.custom_color_themes[0].accent_color = ""; }, false},
      {"bad pill colour", [](auto& s) { s.custom_color_themes = {color_theme("a")}; s.custom_color_themes[0].command_pill_color = "#fff"; }, false},
      {"bad background", [](auto& s) { s.custom_color_themes = {color_theme("a")}; s.custom_color_themes[0].dashboard_background_color = "x"; }, false},
      // 6 colour theme in use
      {"opal", [](auto& s) { s.color_theme = "opal"; }, true},
      {"legacy", [](auto& s) { s.color_theme = "legacy"; }, true},
      {"capitalised built-in", [](auto& s) { s.color_theme = "Kova"; }, false},
      {"custom theme that exists", [](auto& s) { s.custom_color_themes = {color_theme("Mine")}; s.color_theme = "custom:Mine"; }, true},
      {"custom theme in another case", [](auto& s) { s.custom_color_themes = {color_theme("Mine")}; s.color_theme = "custom:mine"; }, false},
      {"bare prefix", [](auto& s) { s.color_theme = "custom:"; }, false},
      {"capital prefix", [](auto& s) { s.custom_color_themes = {color_theme("a")}; s.color_theme = "Custom:a"; }, false},
      {"custom theme that does not exist", [](auto& s) { s.color_theme = "custom:a"; }, false},
      // 8, 9 function codes
      {"chat target lower-case", [](auto& s) { s.reading.chat_ticker_target = "des"; }, false},
      {"chat target empty", [](auto& s) { s.reading.chat_ticker_target = ""; }, false},
      {"chat target of 9", [](auto& s) { s.reading.chat_ticker_target = "ABCDEFGHI"; }, false},
      {"chat target of 8", [](auto& s) { s.reading.chat_ticker_target = "ABCDEFG1"; }, true},
      {"omnibar function lower-case", [](auto& s) { s.omnibar_default_function = "Des"; }, false},
      // 10 pinned commands
      {"six distinct", [](auto& s) { s.pinned_commands = {"A", "B", "C", "D", "E", "F"}; }, true},
      {"none", [](auto& s) { s.pinned_commands = {}; }, true},
      {"seven", [](auto& s) { s.pinned_commands = {"A", "B", "C", "D", "E", "F", "G"}; }, false},
      {"a repeated code", [](auto& s) { s.pinned_commands = {"A", "A"}; }, false},
      {"a lower-case code", [](auto& s) { s.pinned_commands = {"mov"}; }, false},
      {"a code of 9", [](auto& s) { s.pinned_commands = {"ABCDEFGHI"}; }, false},
      // 11 omnibar key
      {"Control+Space", [](auto& s) { s.omnibar_open_key = "Control+Space"; }, true},
      {"F2", [](auto& s) { s.omnibar_open_key = "F2"; }, true},
      {"key with hyphen", [](auto& s) { s.omnibar_open_key = "Control-Space"; }, false},
      {"key with blank", [](auto& s) { s.omnibar_open_key = "Control Space"; }, false},
      {"empty key", [](auto& s) { s.omnibar_open_key = ""; }, false},
      {"key of 48", [](auto& s) { s.omnibar_open_key = std::string(48, 'K'); }, true},
      {"key of 49", [](auto& s) { s.omnibar_open_key = std::string(49, 'K'); }, false},
      // Nothing else is checked.
      {"anything in news, tv, x, speech", [](auto& s) {
         // Values at the edge, empty channel fields and a repeated account all pass: the rules on
         // empty text and repeated ids are not applied to these parts.
         s.speech.volume = 255;
         s.tv.channels.push_back({"", "", "", kova::domain::TvChannelKind::Hls});
         s.x.accounts.push_back({"a", "", ""});
         s.x.accounts.push_back({"a", "", ""});
         s.news_alerts.channels.clear();
       }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new default document for each case, so no edit carries over into the next one.
    ApplicationSettings s;
    c.edit(s);
    auto r = st::validate_settings(s);
    EXPECT_EQ(r.has_value(), c.valid);
    // The kind is the same whichever rule was broken; only a refused document has an error to look
    // at.
    if (!r) {
      EXPECT_EQ(r.error().kind(), StorageErrorKind::InvalidApplicationSettings);
    }
  }
}

// Covers the chart part of the settings: the chosen theme id, the custom themes and the visual
// patches. Patches are tried in three places, the common one, one for an asset class and the one
// inside a theme, because the same rules must hold in each.
TEST(SettingsCheck, ChartThemeRules) {
  using Edit = std::function<void(kova::domain::ChartUserDefaults&)>;
  struct Case {
    const char* name;
    Edit edit;
    bool valid;
  };
  // Makes an edit out of a function that sets canvas fields. The inner lambda keeps its own copy
  // of that function, since it runs long after this call has returned.
  auto canvas = [](auto set) {
    return [set](kova::domain::ChartUserDefaults& d) {
      ChartVisualPatch p;
      // The canvas must exist before the setter gets a reference to it. Its other fields stay
      // unset, so only the field under test is judged.
      p.canvas.emplace();
      set(*p.canvas);
      d.legacy_all = p;
    };
  };
  // An absent theme id passes but an empty one fails, and an id that names no theme passes: the
  // check looks at its form, not at whether it exists. Ids "a" and "A" are two themes. A palette
  // holds up to 32 entries, and an empty entry in it is a gap, not a bad colour. Font sizes run
  // from 8 to 16 here, unlike the news alert sizes, and the margins tried run from 0 to 80.
  const Case cases[] = {
      {"theme id absent", [](auto&) {}, true},
      {"theme id naming nothing", [](auto& d) { d.theme_id = "white-ish"; }, true},
      {"theme id with colon", [](auto& d) { d.theme_id = "a:b"; }, false},
      {"theme id empty", [](auto& d) { d.theme_id = ""; }, false},
      {"32 themes", [](auto& d) { for (int i = 0; i < 32; ++i) d.custom_themes.push_back(chart_theme("t" + std::to_string(i))); }, true},
      {"33 themes", [](auto& d) { for (int i = 0; i < 33; ++i) d.custom_themes.push_back(chart_theme("t" + std::to_string(i))); }, false},
      {"ids differing in case", [](auto& d) { d.custom_themes = {chart_theme("a"), chart_theme("A")}; }, true},
      {"same id twice", [](auto& d) { d.custom_themes = {chart_theme("a"), chart_theme("a")}; }, false},
      {"empty theme", [](auto& d) { d.custom_themes.emplace_back(); }, false},
      {"non-ASCII id", [](auto& d) { d.custom_themes = {chart_theme("é")}; }, false},
      {"empty base, colours and palette", [](auto& d) { d.custom_themes = {chart_theme("a")}; }, true},
      {"blank base", [](auto& d) { d.custom_themes = {chart_theme("a")}; d.custom_themes[0].base_theme_id = "  "; }, false},
      {"base naming no preset", [](auto& d) { d.custom_themes = {chart_theme("a")}; d.custom_themes[0].base_theme_id = "nope"; }, true},
      {"base of 65", [](auto& d) { d.custom_themes = {chart_theme("a")}; d.custom_themes[0].base_theme_id = std::string(65, 'b'); }, false},
      {"bad primary", [](auto& d) { d.custom_themes = {chart_theme("a")}; d.custom_themes[0].primary_color = "red"; }, false},
      {"bad expression", [](auto& d) { d.custom_themes = {chart_theme("a")}; d.custom_themes[0].expression_color = "#abc"; }, false},
      {"palette of 32 with a gap",
       [](auto& d) { d.custom_themes = {chart_theme("a")}; d.custom_themes[0].series_palette.assign(32, "#00ff00"); d.custom_themes[0].series_palette[3] = ""; },
       true},
      {"palette of 33", [](auto& d) { d.custom_themes = {chart_theme("a")}; d.custom_themes[0].series_palette.assign(33, "#00ff00"); }, false},
      {"bad palette entry", [](auto& d) { d.custom_themes = {chart_theme("a")}; d.custom_themes[0].series_palette = {"#00ff0"}; }, false},
      {"theme patch checked",
       [](auto& d) { d.custom_themes = {chart_theme("a")}; d.custom_themes[0].settings.canvas.emplace().font_size = 7; },
       false},
      {"font 8", canvas([](auto& c) { c.font_size = 8; }), true},
      {"font 16", canvas([](auto& c) { c.font_size = 16; }), true},
      {"font 7", canvas([](auto& c) { c.font_size = 7; }), false},
      {"font 17", canvas([](auto& c) { c.font_size = 17; }), false},
      {"top margin 0 and 80", canvas([](auto& c) { c.top_margin = 0; c.bottom_margin = 80; }), true},
      {"top margin 81", canvas([](auto& c) { c.top_margin = 81; }), false},
      {"right offset 81", canvas([](auto& c) { c.right_offset = 81; }), false},
      {"canvas colour", canvas([](auto& c) { c.grid_color = "#1b1b1b"; }), true},
      {"bad canvas colour", canvas([](auto& c) { c.post_market_color = "blue"; }), false},
      {"bad candle colour",
       [](auto& d) { d.by_asset_class.emplace()[kova::domain::ChartAssetClass::Crypto].candles.emplace().wick_down_color = "#f2364"; },
       false},
      {"status line and scales have no rule",
       [](auto& d) { auto& p = d.by_asset_class.emplace()[kova::domain::ChartAssetClass::Etf]; p.status_line.emplace(); p.scales.emplace(); },
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ApplicationSettings s;
    c.edit(s.chart_defaults);
    // Asked both ways: alone, and as part of the whole settings document. The two must agree,
    // since a save goes through the whole check.
    EXPECT_EQ(st::validate_chart_defaults(s.chart_defaults).has_value(), c.valid);
    EXPECT_EQ(st::validate_settings(s).has_value(), c.valid);
  }
}

// Tries the small text checks directly, apart from any settings document.
TEST(SettingsCheck, TextForms) {
  EXPECT_TRUE(st::is_hex_color("#aBc123"));
  // Five digits after the "#", one too few.
  EXPECT_FALSE(st::is_hex_color("#aBc12"));
  EXPECT_TRUE(st::is_command_code("DES"));
  // The code is taken as it stands: a blank at the end is not cut off first.
  EXPECT_FALSE(st::is_command_code("DES "));
  // Three characters with a limit of 1: the blanks around the text do not count towards the
  // length.
  EXPECT_TRUE(st::is_clean_text(" a ", 1));
  // U+0085 is two bytes in UTF-8, both above the ASCII range, so a test for bytes below 0x20 would
  // let it through.
  EXPECT_FALSE(st::is_clean_text("a\u0085b", 40));  // a C1 control character
}

}  // namespace
}  // namespace kova::storage
