// The application settings document: 35 keys holding every preference of the workstation,
// with the preference records nested in it and the built-in defaults.
//
// One description per record drives every road: the stored settings text (keys in text order,
// a repeated key refused), the document the UI sends (a parsed value) and the writers.
//   auto doc = kova::domain::deserialize_application_settings(text);   // stored text
//   auto doc = kova::json::read<ApplicationSettings>(value);           // command argument
//   std::string text = kova::domain::serialize_application_settings(*doc);
// Every key may be missing and takes the default; no key accepts null.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "kova/domain/chart_settings.hpp"
#include "kova/domain/enums/alerts.hpp"
#include "kova/domain/enums/appearance.hpp"
#include "kova/domain/enums/news.hpp"
#include "kova/domain/enums/options.hpp"
#include "kova/json/error.hpp"
#include "kova/json/read.hpp"

namespace kova::domain {

// The handle of the application's own public news channel: the first default followed
// channel, and the channel whose digest posts are archived.
inline constexpr std::string_view built_in_news_channel = "kova_zirurur_news";
// The voice speech uses when the chosen one is empty or blank.
inline constexpr std::string_view default_speech_voice = "en-US-AvaMultilingualNeural";

struct NewsPreferences {
  std::vector<std::string> feeds;
  std::vector<std::string> muted_sources;
  std::vector<std::string> mute_words;
  bool show_press_releases = true;
  bool open_articles_in_app = true;

  bool operator==(const NewsPreferences&) const = default;
};

struct XAccount {
  std::string handle;
  std::string display_name;
  std::string category;

  bool operator==(const XAccount&) const = default;
};

struct XPreferences {
  std::vector<XAccount> accounts;

  bool operator==(const XPreferences&) const = default;
};

struct TvChannel {
  std::string id;
  std::string name;
  std::string url;
  TvChannelKind kind = TvChannelKind::Hls;

  bool operator==(const TvChannel&) const = default;
};

struct TvPreferences {
  std::vector<TvChannel> channels;

  bool operator==(const TvPreferences&) const = default;
};

struct ReadingPreferences {
  ReadingTextSize chat_text_size = ReadingTextSize::Medium;
  std::string chat_ticker_target = "DES";
  ReadingTextSize filings_text_size = ReadingTextSize::Medium;
  ReadingTextSize financials_text_size = ReadingTextSize::Medium;
  bool financials_copy_on_click = false;
  ReadingTextSize screener_text_size = ReadingTextSize::Medium;
  ReadingTextSize news_article_text_size = ReadingTextSize::Medium;

  static ReadingPreferences make_default() { return {}; }
  bool operator==(const ReadingPreferences&) const = default;
};

struct SpeechPreferences {
  std::uint8_t volume = 45;
  std::string voice;
  bool filings = true;
  bool news = true;

  bool operator==(const SpeechPreferences&) const = default;
};

struct OptionsPreferences {
  OptionChainSource chain_source = OptionChainSource::Auto;
  AlpacaOptionFeed alpaca_feed = AlpacaOptionFeed::Indicative;

  bool operator==(const OptionsPreferences&) const = default;
};

struct TelegramChannel {
  std::string username;
  std::string display_name;
  NewsDelivery route = NewsDelivery::Off;
  ChannelImpactMode impact_mode = ChannelImpactMode::Keyword;

  bool operator==(const TelegramChannel&) const = default;
};

// A lane object that leaves keys out takes these values, whichever lane it stands for.
struct NewsAlertLane {
  bool toast = true;
  std::uint32_t dwell_ms = 12000;
  bool sound = false;
  bool speech = false;
  bool system_notification = false;

  // A lane with nothing switched on raises no alert.
  bool raises_alert() const { return toast || sound || speech || system_notification; }
  bool operator==(const NewsAlertLane&) const = default;
};

struct NewsAlertPreferences {
  std::vector<TelegramChannel> channels;
  NewsAlertLane breaking;
  NewsAlertLane high;
  NewsAlertLane normal;

  // The built-in channel and "earnings_pulse_us"; lanes of 20000, 15000 and 12000 ms.
  static NewsAlertPreferences make_default();
  // The first channel whose handle equals `handle`, ASCII letters compared without case.
  const TelegramChannel* channel_for(std::string_view handle) const;
  bool operator==(const NewsAlertPreferences&) const = default;
};

// The channels whose route is not "off", in list order.
std::vector<const TelegramChannel*> select_flagged_items(const std::vector<TelegramChannel>& channels);
// The voice without surrounding white space, or the default voice when nothing is left.
std::string voice_or_default(std::string_view voice);

struct ApplicationSettings {
  std::string default_ticker = "SPY";
  std::string omnibar_default_function = "DES";
  std::string omnibar_open_key = "Backquote";
  ClockFormat clock_format = ClockFormat::TwelveHour;
  QuickQuoteAlignment quick_quote_alignment = QuickQuoteAlignment::Center;
  LivePriceUpdateSpeed live_price_update_speed = LivePriceUpdateSpeed::Raw;
  bool snap_windows_to_grid = false;
  std::uint8_t widget_grid_size = 5;
  bool news_alert_show = true;
  bool news_alert_show_lower = true;
  bool news_alert_auto_fade = true;
  AlertPosition news_alert_position = AlertPosition::BottomRight;
  std::uint8_t news_alert_font_size = 13;
  std::string news_alert_breaking_color = "#cc0000";
  std::string news_alert_lower_color = "#444444";
  std::string news_alert_text_color = "#ffffff";
  bool price_alert_show = true;
  bool price_alert_sound = true;
  PriceAlertTone price_alert_tone = PriceAlertTone::Chime;
  std::string price_alert_color = "#1a4a2e";
  bool order_alert_show = true;
  bool order_alert_sound = true;
  std::string order_alert_color = "#3e8b66";
  bool trust_external_links = false;
  std::vector<std::string> pinned_commands{"MOV", "EARN", "CHAT", "X", "TV", "PF"};
  std::string color_theme = "kova";
  std::vector<CustomColorTheme> custom_color_themes;
  ChartUserDefaults chart_defaults;
  NewsPreferences news;
  NewsAlertPreferences news_alerts = NewsAlertPreferences::make_default();
  TvPreferences tv;
  XPreferences x;
  ReadingPreferences reading;
  SpeechPreferences speech;
  OptionsPreferences options;

  static ApplicationSettings make_default() { return {}; }
  bool operator==(const ApplicationSettings&) const = default;
};

// The number of keys of the document, all written, always in declared order.
inline constexpr std::size_t application_settings_key_count = 35;

const kova::json::Record<NewsPreferences>& json_record(std::type_identity<NewsPreferences>);
const kova::json::Record<XAccount>& json_record(std::type_identity<XAccount>);
const kova::json::Record<XPreferences>& json_record(std::type_identity<XPreferences>);
const kova::json::Record<TvChannel>& json_record(std::type_identity<TvChannel>);
const kova::json::Record<TvPreferences>& json_record(std::type_identity<TvPreferences>);
const kova::json::Record<ReadingPreferences>& json_record(std::type_identity<ReadingPreferences>);
const kova::json::Record<SpeechPreferences>& json_record(std::type_identity<SpeechPreferences>);
const kova::json::Record<OptionsPreferences>& json_record(std::type_identity<OptionsPreferences>);
const kova::json::Record<TelegramChannel>& json_record(std::type_identity<TelegramChannel>);
const kova::json::Record<NewsAlertLane>& json_record(std::type_identity<NewsAlertLane>);
const kova::json::Record<NewsAlertPreferences>& json_record(std::type_identity<NewsAlertPreferences>);
const kova::json::Record<ApplicationSettings>& json_record(std::type_identity<ApplicationSettings>);

// Reads the stored settings text (or a backup's copy): an object or the array form, whitespace
// around it and nothing else; any failure fails the whole document.
std::expected<ApplicationSettings, kova::json::Error> deserialize_application_settings(std::string_view text);
// The compact form kept in the database; the indented form goes into backup files.
std::string serialize_application_settings(const ApplicationSettings& settings,
                                           kova::json::Layout layout = kova::json::Layout::compact);

// The reply of load_application_settings.
inline std::string application_settings_to_json(const ApplicationSettings& settings) {
  return serialize_application_settings(settings);
}

// The document the UI sends with save_application_settings: {"settings": ...}, other keys
// ignored, or the one-element array form.
struct SaveApplicationSettingsInput {
  ApplicationSettings settings;
};
const kova::json::Record<SaveApplicationSettingsInput>& json_record(std::type_identity<SaveApplicationSettingsInput>);

}  // namespace kova::domain
