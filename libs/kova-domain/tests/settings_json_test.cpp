// The application settings document and its nested records through both reading roads and
// the writer.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "kova/domain/settings.hpp"
#include "kova/json/json.hpp"

namespace {

using namespace kova::domain;
using ::testing::HasSubstr;

// Binary mode keeps the stored line endings, which matters because the text is compared byte for
// byte. If the file can't be opened the result is an empty string, not an error, so a test should
// check for that before relying on the content.
std::string fixture(const std::string& name) {
  std::ifstream in(std::string(KOVA_TEST_DIR) + "/fixtures/" + name, std::ios::binary);
  std::stringstream buffer;
  buffer << in.rdbuf();
  return buffer.str();
}

// Three routes must agree here: reading an empty object, default construction and make_default. A
// changed default therefore has to be changed in the golden file too, or the comparison of written
// text fails.
TEST(SettingsDocument, EmptyObjectReadsAsTheDefaultsAndWritesTheGoldenText) {
  const std::string golden = fixture("default_settings.json");
  ASSERT_FALSE(golden.empty());
  auto doc = deserialize_application_settings("{}");
  ASSERT_TRUE(doc.has_value()) << doc.error().text();
  EXPECT_EQ(*doc, ApplicationSettings{});
  EXPECT_EQ(serialize_application_settings(*doc), golden);
  EXPECT_EQ(application_settings_to_json(ApplicationSettings::make_default()), golden);

  // The golden text reads back to the same document, byte for byte on the next write.
  auto again = deserialize_application_settings(golden);
  ASSERT_TRUE(again.has_value()) << again.error().text();
  EXPECT_EQ(serialize_application_settings(*again), golden);

  // Whitespace around the document and the empty array form give the same.
  auto spaced = deserialize_application_settings(" \t\r\n[] \n");
  ASSERT_TRUE(spaced.has_value()) << spaced.error().text();
  // The empty array reads as a document with no leading keys set, so each setting falls back to
  // its default just as with an empty object.
  EXPECT_EQ(*spaced, ApplicationSettings{});
}

TEST(SettingsDocument, GoldenTextHasThe35KeysInOrder) {
  auto value = kova::json::parse(fixture("default_settings.json"));
  ASSERT_TRUE(value.has_value());
  // The key count is checked twice against the same constant, once in the golden text and once in
  // the record's field list. Adding a setting means updating the constant, the golden file and the
  // record together.
  EXPECT_EQ(value->as_object().size(), application_settings_key_count);
  const auto& fields = kova::json::record_of<ApplicationSettings>().shape().fields;
  ASSERT_EQ(fields.size(), application_settings_key_count);
  // Order matters beyond appearance, because the array form fills settings by position. Pinning
  // the first and last key catches a new field put at either end.
  EXPECT_EQ(fields.front().key, "defaultTicker");
  EXPECT_EQ(fields.back().key, "options");
}

TEST(SettingsDocument, IndentedFormHoldsTheSameKeys) {
  const std::string indented = serialize_application_settings(ApplicationSettings{}, kova::json::Layout::indented);
  // The indented layout uses two spaces a level and a space after the colon. The compact layout
  // has neither, so the two texts differ while reading to the same document.
  EXPECT_THAT(indented, HasSubstr("{\n  \"defaultTicker\": \"SPY\",\n"));
  auto back = deserialize_application_settings(indented);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, ApplicationSettings{});
}

// Documents that read: what the written document then holds.
TEST(SettingsDocument, ReadsAndWritesBack) {
  struct Case {
    std::string input;
    // The neighbouring keys and closing brackets in a piece are part of the check. With
    // "customThemes":[]} the brace shows that nothing follows, so null legacy layers are left out
    // instead of being written as null.
    std::string written;  // a piece of the written document
  };
  // Some results are easy to miss. An enum also reads from a one-key object with a null value:
  // {"ibkr":null} gives "ibkr". A repeated asset class is replaced, not merged: scales then
  // statusLine leaves just statusLine. Asset classes are written in a fixed order, so index,
  // equity, forex comes out as equity, forex, index. For news alerts, an absent breaking lane gets
  // dwellMs 20000 from the default preferences, but an empty object there gets the lane's own
  // 12000.
  const Case cases[] = {
      // Missing keys take their defaults, not false or empty.
      {R"({"defaultTicker":"QQQ"})", R"("defaultTicker":"QQQ","omnibarDefaultFunction":"DES")"},
      {R"({"newsAlertShow":false})", R"("newsAlertShow":false,"newsAlertShowLower":true,)"},
      {R"({"pinnedCommands":[]})", R"("pinnedCommands":[],)"},
      {R"({"clockFormat":{"twentyFourHour":null}})", R"("clockFormat":"twentyFourHour",)"},
      {R"({"newsAlertPosition":"topLeft"})", R"("newsAlertPosition":"topLeft",)"},
      // Unknown keys are skipped, even twice, and forgotten.
      {R"({"later":1,"later":{"a":[1,2]},"defaultTicker":"DIA"})", R"({"defaultTicker":"DIA",)"},
      // Range rules belong to the check, not to reading.
      {R"({"widgetGridSize":1,"newsAlertFontSize":255})", R"("widgetGridSize":1,)"},
      {R"({"orderAlertColor":"green"})", R"("orderAlertColor":"green",)"},
      // Array form: leading keys set, the rest default.
      {R"(["AAPL","GP","F2"])", R"({"defaultTicker":"AAPL","omnibarDefaultFunction":"GP","omnibarOpenKey":"F2","clockFormat":"twelveHour")"},
      // Chart defaults: null theme, empty or absent legacy layers.
      {R"({"chartDefaults":{}})", R"("chartDefaults":{"themeId":null,"customThemes":[]},)"},
      {R"({"chartDefaults":{"themeId":null,"all":null,"byAssetClass":null}})",
       R"("chartDefaults":{"themeId":null,"customThemes":[]},)"},
      {R"({"chartDefaults":{"all":{},"byAssetClass":{}}})",
       R"("chartDefaults":{"themeId":null,"customThemes":[],"all":{},"byAssetClass":{}},)"},
      {R"({"chartDefaults":{"byAssetClass":{"index":{},"equity":{"candles":{}},"forex":{"canvas":{"fontSize":9}}}}})",
       R"("byAssetClass":{"equity":{"candles":{}},"forex":{"canvas":{"fontSize":9}},"index":{}}})"},
      {R"({"chartDefaults":{"byAssetClass":{"etf":{"scales":{}},"etf":{"statusLine":{}}}}})",
       R"("byAssetClass":{"etf":{"statusLine":{}}}})"},
      {R"({"chartDefaults":{"all":{"candles":null,"canvas":{"gridColor":null,"x":1}}}})", R"("all":{"canvas":{}}})"},
      {R"({"chartDefaults":{"all":{"scales":{"placement":"left","dateFormat":{"dd-mm-yyyy":null},"timeFormat":"12h"}}}})",
       R"("all":{"scales":{"placement":"left","dateFormat":"dd-mm-yyyy","timeFormat":"12h"}}})"},
      {R"({"chartDefaults":{"all":[null,{"valuesVisible":false}]}})", R"("all":{"statusLine":{"valuesVisible":false}}})"},
      {R"({"chartDefaults":{"customThemes":[{}]}})",
       R"("customThemes":[{"id":"","name":"","baseThemeId":"","settings":{},"primaryColor":"","seriesPalette":[],"expressionColor":""}])"},
      {R"({"chartDefaults":{"customThemes":[["t1","Mine"]]}})",
       R"("customThemes":[{"id":"t1","name":"Mine","baseThemeId":"","settings":{},)"},
      {R"({"customColorThemes":[["c1","Mine","opal","#111111","#222222","#333333"]],"colorTheme":"custom:c1"})",
       R"("colorTheme":"custom:c1","customColorThemes":[{"id":"c1","name":"Mine","baseTheme":"opal","accentColor":"#111111","commandPillColor":"#222222","dashboardBackgroundColor":"#333333"}],)"},
      // Preferences.
      {R"({"news":{}})", R"("news":{"feeds":[],"mutedSources":[],"muteWords":[],"showPressReleases":true,"openArticlesInApp":true})"},
      {R"({"news":[["wire"]]})", R"("news":{"feeds":["wire"],"mutedSources":[],)"},
      {R"({"reading":["large"]})", R"("reading":{"chatTextSize":"large","chatTickerTarget":"DES","filingsTextSize":"medium")"},
      {R"({"reading":{"chatTickerTarget":"des"}})", R"("chatTickerTarget":"des",)"},
      {R"({"speech":{"volume":255,"voice":"  "}})", R"("speech":{"volume":255,"voice":"  ","filings":true,"news":true})"},
      {R"({"speech":{"volume":0}})", R"("speech":{"volume":0,)"},
      {R"({"options":{"chainSource":{"ibkr":null}}})", R"("options":{"chainSource":"ibkr","alpacaFeed":"indicative"})"},
      {R"({"x":[]})", R"("x":{"accounts":[]})"},
      {R"({"x":{"accounts":[["a","A","macro"],{"handle":"a","displayName":"B","category":"c","extra":1}]}})",
       R"("x":{"accounts":[{"handle":"a","displayName":"A","category":"macro"},{"handle":"a","displayName":"B","category":"c"}]})"},
      {R"({"tv":{"channels":[{"id":"1","name":"N","url":"","kind":"youtubeChannel","v":2}]}})",
       R"("tv":{"channels":[{"id":"1","name":"N","url":"","kind":"youtubeChannel"}]})"},
      // News alerts: missing keys from the default preferences, a present lane from the lane's own.
      {R"({"newsAlerts":{"channels":[]}})",
       R"("newsAlerts":{"channels":[],"breaking":{"toast":true,"dwellMs":20000,"sound":true,"speech":true,)"},
      {R"({"newsAlerts":{"breaking":{}}})",
       R"("breaking":{"toast":true,"dwellMs":12000,"sound":false,"speech":false,"systemNotification":false},"high":{"toast":true,"dwellMs":15000)"},
      {R"({"newsAlerts":{"high":{"toast":false}}})",
       R"("high":{"toast":false,"dwellMs":12000,"sound":false,"speech":false,"systemNotification":false})"},
      {R"({"newsAlerts":{"normal":{"dwellMs":4294967295}}})", R"("dwellMs":4294967295,)"},
      {R"({"newsAlerts":{"channels":[["a","A",{"off":null},"alwaysNormal"]]}})",
       R"("channels":[{"username":"a","displayName":"A","route":"off","impactMode":"alwaysNormal"}])"},
      {R"({"newsAlerts":[[],[false]]})", R"("newsAlerts":{"channels":[],"breaking":{"toast":false,"dwellMs":12000)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    auto doc = deserialize_application_settings(c.input);
    ASSERT_TRUE(doc.has_value()) << doc.error().text();
    const std::string written = serialize_application_settings(*doc);
    // A substring match keeps each row to the part it is about; the settings around it are covered
    // by the golden text.
    EXPECT_THAT(written, HasSubstr(c.written));
    // Written back, the document reads to itself.
    auto again = deserialize_application_settings(written);
    ASSERT_TRUE(again.has_value()) << again.error().text();
    // The second comparison is between documents, not with the input, which may hold unknown keys
    // or short forms that writing does not keep.
    EXPECT_EQ(*again, *doc);
  }
}

// Documents that fail to read: one broken value fails the whole document.
TEST(SettingsDocument, RefusesMalformedDocuments) {
  // Reading is strict about form even where it leaves ranges to the later check. A whole number
  // must be written as one: 5.0 and 4.5e1 fail. Limits come from the type: 255 reads as a volume
  // and 256 does not, and dwellMs stops at 4294967295. A known key given twice fails even with
  // equal values, though unknown keys may repeat. Null is refused for a string, list or lane, and
  // variant names must match in case. Records without defaults, such as a color theme or an alert
  // channel, fail when one key is missing.
  const std::string refused[] = {
      "null",
      "\"SPY\"",
      "{} x",
      "{}{}",
      R"({"defaultTicker":null})",
      R"({"defaultTicker":"A","defaultTicker":"A"})",
      R"({"widgetGridSize":256})",
      R"({"widgetGridSize":-1})",
      R"({"widgetGridSize":5.0})",
      R"({"widgetGridSize":"5"})",
      R"({"clockFormat":"TwelveHour"})",
      R"({"clockFormat":"24h"})",
      R"({"clockFormat":0})",
      R"({"clockFormat":{"twelveHour":null,"x":1}})",
      R"({"quickQuoteAlignment":" left"})",
      R"({"pinnedCommands":null})",
      R"({"pinnedCommands":[1]})",
      "[" + std::string(35 * 4, ' ') + "]",  // replaced below by a real 36-element array
      R"({"customColorThemes":[{"id":"a","name":"b","baseTheme":"kova","accentColor":"#000000","commandPillColor":"#000000"}]})",
      R"({"customColorThemes":[["a","b","kova","#000000","#000000"]]})",
      R"({"customColorThemes":[["a","b","Kova","#000000","#000000","#000000"]]})",
      R"({"chartDefaults":null})",
      R"({"chartDefaults":{"customThemes":null}})",
      R"({"chartDefaults":{"customThemes":[{"seriesPalette":null}]}})",
      R"({"chartDefaults":{"customThemes":[{"settings":null}]}})",
      R"({"chartDefaults":{"customThemes":[{"primaryColor":null}]}})",
      R"({"chartDefaults":{"byAssetClass":{"currency":{}}}})",
      R"({"chartDefaults":{"byAssetClass":{"Equity":{}}}})",
      R"({"chartDefaults":{"byAssetClass":{"equity":null}}})",
      R"({"chartDefaults":{"themeId":null,"themeId":"a"}})",
      R"({"chartDefaults":{"all":{"candles":{"upColor":null,"upColor":"#000000"}}}})",
      R"({"chartDefaults":{"all":{"canvas":{"fontSize":256}}}})",
      R"({"chartDefaults":{"all":{"canvas":{"fontSize":"9"}}}})",
      R"({"chartDefaults":{"all":{"scales":{"placement":"Left"}}}})",
      R"({"chartDefaults":{"all":{"scales":{"timeFormat":"24H"}}}})",
      R"({"chartDefaults":{"all":[null,null,null,null,null]}})",
      R"({"news":[[],[],[],true,true,1]})",
      R"({"news":{"feeds":[1]}})",
      R"({"speech":{"volume":256}})",
      R"({"speech":{"volume":-1}})",
      R"({"speech":{"volume":45.5}})",
      R"({"speech":{"volume":4.5e1}})",
      R"({"speech":{"volume":"45"}})",
      R"({"speech":{"news":true,"news":true}})",
      R"({"speech":null})",
      R"({"options":{"chainSource":"IBKR"}})",
      R"({"x":{"accounts":null}})",
      R"({"x":{"accounts":[{"handle":"a","displayName":"b"}]}})",
      R"({"x":{"accounts":[["a","b"]]}})",
      R"({"tv":{"channels":[{"id":"1","name":"N","url":"u","kind":"YouTube"}]}})",
      R"({"reading":{"chatTextSize":"Large"}})",
      R"({"newsAlerts":null})",
      R"({"newsAlerts":{"high":{},"high":{}}})",
      R"({"newsAlerts":{"normal":{"dwellMs":-1}}})",
      R"({"newsAlerts":{"normal":{"dwellMs":4294967296}}})",
      R"({"newsAlerts":{"normal":{"dwellMs":12000.5}}})",
      R"({"newsAlerts":{"normal":{"dwellMs":"1"}}})",
      R"({"newsAlerts":{"normal":[true,1,false,false,false,false]}})",
      R"({"newsAlerts":{"channels":[{"username":"a","displayName":"A","route":"off"}]}})",
      R"({"newsAlerts":{"channels":[{"username":"a","displayName":"A","route":"Off","impactMode":"keyword"}]}})",
      R"({"newsAlerts":{"channels":[{"username":"a","displayName":"A","route":"feedonly","impactMode":"keyword"}]}})",
      R"({"newsAlerts":{"channels":[{"username":"a","displayName":"A","route":"off","impactMode":"Keyword"}]}})",
      R"({"newsAlerts":[[],{},{},{},{}]})",
  };
  std::string too_long = "[";
  // The first pass adds "SPY" without a comma and the other 35 add ",null", which makes 36
  // elements, one more than the document has keys.
  for (int i = 0; i < 36; ++i) too_long += (i ? ",null" : "\"SPY\"");
  too_long += "]";
  // The loop takes a copy, so the placeholder can be swapped below while the table stays const.
  for (std::string input : refused) {
    // The placeholder is the one entry that starts with a bracket and a space. Left as it is, it
    // would be an empty array with whitespace inside, which reads as the defaults and would fail
    // the expectation below.
    if (input.starts_with("[ ")) input = too_long;
    SCOPED_TRACE(input);
    EXPECT_FALSE(deserialize_application_settings(input).has_value());
  }
}

TEST(SettingsDocument, UnknownVariantNamesTheKnownOnesWithAPlace) {
  auto doc = deserialize_application_settings(
      R"({"newsAlerts":{"channels":[{"username":"a","displayName":"A","route":"off","impactMode":"Keyword"}]}})");
  ASSERT_FALSE(doc.has_value());
  // With three known variants the message says "expected one of" and lists them; with two, as for
  // the clock below, it joins them with "or". The place is matched only as far as the line, so the
  // column is free to change.
  EXPECT_THAT(doc.error().text(),
              HasSubstr("unknown variant `Keyword`, expected one of `keyword`, `alwaysBreaking`, `alwaysNormal` at line 1"));
  auto clock = deserialize_application_settings(R"({"clockFormat":"24h"})");
  ASSERT_FALSE(clock.has_value());
  EXPECT_THAT(clock.error().message, HasSubstr("unknown variant `24h`, expected `twelveHour` or `twentyFourHour`"));
}

// The document the UI sends: a parsed value, keys in byte order.
TEST(SettingsArguments, ReadsTheSaveInput) {
  struct Case {
    std::string input;
    std::string error;  // empty: reads
  };
  // The settings key is required, unlike the keys inside it: {} fails, while {"settings":{}} reads
  // as the defaults. The wrapper skips unknown keys and has an array form of exactly one element.
  // Errors from deep inside, such as a channel kind of "dash", come out with their own message.
  // The number 1e1 equals 10 and would fit the grid size, but its exponent form is refused.
  const Case cases[] = {
      {R"({"settings":{}})", ""},
      {R"({"settings":{},"extra":true})", ""},
      {R"([{}])", ""},
      {R"({})", "missing field `settings`"},
      {R"({"settings":null})", "invalid type: null, expected struct ApplicationSettings"},
      {R"([])", "invalid length 0, expected struct SaveApplicationSettingsInput with 1 element"},
      {R"({"settings":{"defaultTicker":null}})", "invalid type: null, expected a string"},
      {R"({"settings":{"widgetGridSize":1e1}})", "invalid number"},
      {R"({"settings":{"reading":7}})", "expected struct ReadingPreferences"},
      {R"({"settings":{"customColorThemes":[{"id":"a"}]}})", "missing field `name`"},
      {R"({"settings":{"tv":{"channels":[{"id":"1","name":"N","url":"u","kind":"dash"}]}}})",
       "unknown variant `dash`, expected one of `hls`, `youtube`, `youtubeChannel`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    auto value = kova::json::parse(c.input);
    // Each input must be well-formed JSON, so that a failure below comes from reading the record
    // and not from parsing.
    ASSERT_TRUE(value.has_value());
    auto read = kova::json::read<SaveApplicationSettingsInput>(*value);
    if (c.error.empty()) {
      ASSERT_TRUE(read.has_value()) << read.error().text();
      // The rows that read all carry empty settings, which is why one comparison with the defaults
      // serves them. A row that sets a value would need its own expected document.
      EXPECT_EQ(read->settings, ApplicationSettings{});
    } else {
      ASSERT_FALSE(read.has_value());
      EXPECT_THAT(read.error().message, HasSubstr(c.error));
    }
  }
}

TEST(SettingsArguments, ValueRoadGivesTheSameDocumentAsTheStoredText) {
  // The keys are deliberately out of document order, and several nested records are partial. The
  // normal lane gives only sound and speech gives only voice, so both roads must fill in the same
  // defaults whatever order they meet the keys in.
  const std::string text =
      R"({"options":{"alpacaFeed":"opra"},"defaultTicker":"BRK.B","chartDefaults":{"byAssetClass":{"crypto":{}}},)"
      R"("newsAlerts":{"normal":{"sound":true}},"speech":{"voice":"x"}})";
  auto from_text = deserialize_application_settings(text);
  auto value = kova::json::parse(text);
  // Both results are checked before either is dereferenced below.
  ASSERT_TRUE(from_text.has_value() && value.has_value());
  auto from_value = kova::json::read<ApplicationSettings>(*value);
  ASSERT_TRUE(from_value.has_value()) << from_value.error().text();
  EXPECT_EQ(*from_value, *from_text);
}

TEST(NewsAlertPreferencesTest, ChannelLookupAndEnabledChannels) {
  auto prefs = NewsAlertPreferences::make_default();
  ASSERT_EQ(prefs.channels.size(), 2u);
  EXPECT_EQ(prefs.channels[0].username, built_in_news_channel);
  // The lookup ignores case but needs the whole name: the upper-case spelling finds the second
  // channel, while the prefix "earnings_pulse" gives null. The result points into the preferences'
  // own list, not at a copy.
  EXPECT_EQ(prefs.channel_for("EARNINGS_PULSE_US"), &prefs.channels[1]);
  EXPECT_EQ(prefs.channel_for("earnings_pulse"), nullptr);
  // This entry differs from the second channel only in case, and its route is Off. Adding it may
  // move the vector's storage, so pointers taken earlier must not be reused; the next check looks
  // the channel up again.
  prefs.channels.push_back({"Earnings_Pulse_US", "Second", NewsDelivery::Off, ChannelImpactMode::Keyword});
  EXPECT_EQ(prefs.channel_for("earnings_pulse_us"), &prefs.channels[1]);  // the first one wins

  // The selection holds pointers into the list, in list order, and skips channels routed Off. Of
  // the three channels the added one drops out, which leaves two.
  auto enabled = select_flagged_items(prefs.channels);
  ASSERT_EQ(enabled.size(), 2u);
  EXPECT_EQ(enabled[0], &prefs.channels[0]);
  // The routes are changed in place, so a fresh selection is needed to see the effect; with each
  // route Off it is empty.
  for (auto& c : prefs.channels) c.route = NewsDelivery::Off;
  EXPECT_TRUE(select_flagged_items(prefs.channels).empty());

  // The members are toast, dwellMs, sound, speech and systemNotification, in that order. A dwell
  // time of 12000 alone raises nothing, while the system notification flag is enough without a
  // toast.
  EXPECT_FALSE((NewsAlertLane{false, 12000, false, false, false}).raises_alert());
  EXPECT_TRUE((NewsAlertLane{false, 12000, false, false, true}).raises_alert());
}

TEST(SpeechPreferencesTest, VoiceOrDefault) {
  // A voice that is empty or just spaces and tabs counts as not chosen and gives the default.
  // Reading a document does not do this: a voice of two spaces is stored and written back
  // unchanged, so the fallback applies only where this function is called.
  EXPECT_EQ(voice_or_default(""), default_speech_voice);
  EXPECT_EQ(voice_or_default(" \t "), default_speech_voice);
  // Spaces around a real name are trimmed, and its case is kept.
  EXPECT_EQ(voice_or_default("  en-GB-RyanNeural "), "en-GB-RyanNeural");
}

}  // namespace
