// The field tables of the settings document and its nested records, the defaults, and the
// helpers the news path uses on them.
#include "kova/domain/settings.hpp"

#include "kova/text/utf8.hpp"

namespace kova::domain {

using kova::json::defaulted;
using kova::json::field;
using kova::json::Record;

// ---- chart patches and themes ------------------------------------------------------------

namespace {
// Every patch field: null and a missing key leave it unset; unset fields are not written.
template <auto M>
auto patch_field(std::string_view key) {
  // defaulted governs reading and omit_when_absent governs writing. A patch needs both to survive
  // a round trip: one read with upColor alone is written back with upColor alone, so the other
  // settings remain inherited and are not pinned.
  return field<M>(key, defaulted).omit_when_absent();
}
}  // namespace

// Body, border and wick have separate up and down colors. Setting upColor leaves borderUpColor and
// wickUpColor unset, since the table does not link them.
const Record<ChartCandleSettingsPatch>& json_record(std::type_identity<ChartCandleSettingsPatch>) {
  using P = ChartCandleSettingsPatch;
  static const Record<P> record{"ChartCandleSettingsPatch", {
      patch_field<&P::color_bars_by_previous_close>("colorBarsByPreviousClose"),
      patch_field<&P::body_visible>("bodyVisible"),
      patch_field<&P::border_visible>("borderVisible"),
      patch_field<&P::wick_visible>("wickVisible"),
      patch_field<&P::up_color>("upColor"),
      patch_field<&P::down_color>("downColor"),
      patch_field<&P::border_up_color>("borderUpColor"),
      patch_field<&P::border_down_color>("borderDownColor"),
      patch_field<&P::wick_up_color>("wickUpColor"),
      patch_field<&P::wick_down_color>("wickDownColor"),
  }};
  return record;
}

const Record<ChartStatusLineSettingsPatch>& json_record(std::type_identity<ChartStatusLineSettingsPatch>) {
  using P = ChartStatusLineSettingsPatch;
  static const Record<P> record{"ChartStatusLineSettingsPatch", {
      patch_field<&P::values_visible>("valuesVisible"),
      patch_field<&P::change_visible>("changeVisible"),
      patch_field<&P::volume_visible>("volumeVisible"),
      patch_field<&P::indicator_titles_visible>("indicatorTitlesVisible"),
      patch_field<&P::indicator_values_visible>("indicatorValuesVisible"),
  }};
  return record;
}

const Record<ChartScaleSettingsPatch>& json_record(std::type_identity<ChartScaleSettingsPatch>) {
  using P = ChartScaleSettingsPatch;
  static const Record<P> record{"ChartScaleSettingsPatch", {
      patch_field<&P::placement>("placement"),
      patch_field<&P::no_overlapping_labels>("noOverlappingLabels"),
      patch_field<&P::current_price_line_visible>("currentPriceLineVisible"),
      patch_field<&P::current_price_label_visible>("currentPriceLabelVisible"),
      patch_field<&P::series_name_on_price_label>("seriesNameOnPriceLabel"),
      patch_field<&P::previous_close_visible>("previousCloseVisible"),
      patch_field<&P::high_low_visible>("highLowVisible"),
      patch_field<&P::day_of_week_visible>("dayOfWeekVisible"),
      patch_field<&P::date_format>("dateFormat"),
      patch_field<&P::time_format>("timeFormat"),
      patch_field<&P::preserve_left_edge_on_interval_change>("preserveLeftEdgeOnIntervalChange"),
  }};
  return record;
}

// gridVisible is stored beside the vertical and horizontal switches, and the table makes none of
// them imply another. Which one wins is for the code that applies the patch to decide.
const Record<ChartCanvasSettingsPatch>& json_record(std::type_identity<ChartCanvasSettingsPatch>) {
  using P = ChartCanvasSettingsPatch;
  static const Record<P> record{"ChartCanvasSettingsPatch", {
      patch_field<&P::background_color>("backgroundColor"),
      patch_field<&P::grid_visible>("gridVisible"),
      patch_field<&P::vertical_grid_visible>("verticalGridVisible"),
      patch_field<&P::horizontal_grid_visible>("horizontalGridVisible"),
      patch_field<&P::grid_color>("gridColor"),
      patch_field<&P::crosshair_visible>("crosshairVisible"),
      patch_field<&P::crosshair_magnet_enabled>("crosshairMagnetEnabled"),
      patch_field<&P::crosshair_color>("crosshairColor"),
      patch_field<&P::text_color>("textColor"),
      patch_field<&P::font_size>("fontSize"),
      patch_field<&P::scale_lines_visible>("scaleLinesVisible"),
      patch_field<&P::top_margin>("topMargin"),
      patch_field<&P::bottom_margin>("bottomMargin"),
      patch_field<&P::right_offset>("rightOffset"),
      patch_field<&P::extended_hours_highlight>("extendedHoursHighlight"),
      patch_field<&P::pre_market_color>("preMarketColor"),
      patch_field<&P::post_market_color>("postMarketColor"),
  }};
  return record;
}

// Absence works on two levels. A patch that sets just the grid color is written as a canvas object
// with one key, without candles, statusLine or scales.
const Record<ChartVisualPatch>& json_record(std::type_identity<ChartVisualPatch>) {
  using P = ChartVisualPatch;
  static const Record<P> record{"ChartVisualPatch", {
      patch_field<&P::candles>("candles"),
      patch_field<&P::status_line>("statusLine"),
      patch_field<&P::scales>("scales"),
      patch_field<&P::canvas>("canvas"),
  }};
  return record;
}

// The fields are defaulted but not omitted when absent, unlike the patches above. A theme with
// missing keys can be read, and saving it again writes the full set of keys.
const Record<ChartCustomTheme>& json_record(std::type_identity<ChartCustomTheme>) {
  using T = ChartCustomTheme;
  static const Record<T> record{"ChartCustomTheme", {
      field<&T::id>("id", defaulted),
      field<&T::name>("name", defaulted),
      field<&T::base_theme_id>("baseThemeId", defaulted),
      field<&T::settings>("settings", defaulted),
      field<&T::primary_color>("primaryColor", defaulted),
      field<&T::series_palette>("seriesPalette", defaulted),
      field<&T::expression_color>("expressionColor", defaulted),
  }};
  return record;
}

// The member legacy_all keeps the JSON key "all", so documents that hold that layer still find
// their place. Renaming the key to match the member would lose the layer on the next load.
const Record<ChartUserDefaults>& json_record(std::type_identity<ChartUserDefaults>) {
  using D = ChartUserDefaults;
  static const Record<D> record{"ChartUserDefaults", {
      field<&D::theme_id>("themeId", defaulted),
      field<&D::custom_themes>("customThemes", defaulted),
      // Layers of an earlier release: kept while present (an empty one too), else left out.
      field<&D::legacy_all>("all", defaulted).omit_when_absent(),
      field<&D::by_asset_class>("byAssetClass", defaulted).omit_when_absent(),
  }};
  return record;
}

// Unlike ChartCustomTheme, this table has neither defaulted fields nor a default object, so it
// offers no substitute for a missing key.
const Record<CustomColorTheme>& json_record(std::type_identity<CustomColorTheme>) {
  using T = CustomColorTheme;
  static const Record<T> record{"CustomColorTheme", {
      field<&T::id>("id"),
      field<&T::name>("name"),
      field<&T::base_theme>("baseTheme"),
      field<&T::accent_color>("accentColor"),
      field<&T::command_pill_color>("commandPillColor"),
      field<&T::dashboard_background_color>("dashboardBackgroundColor"),
  }};
  return record;
}

// ---- preferences ---------------------------------------------------------------------------

const Record<NewsPreferences>& json_record(std::type_identity<NewsPreferences>) {
  using P = NewsPreferences;
  // With the marks on the single fields, a missing key falls back by itself and does not disturb
  // its neighbours: a document with just muteWords keeps that list and takes defaults for the
  // other four.
  static const Record<P> record{"NewsPreferences", {
      field<&P::feeds>("feeds", defaulted),
      field<&P::muted_sources>("mutedSources", defaulted),
      field<&P::mute_words>("muteWords", defaulted),
      field<&P::show_press_releases>("showPressReleases", defaulted),
      field<&P::open_articles_in_app>("openArticlesInApp", defaulted),
  }};
  return record;
}

const Record<XAccount>& json_record(std::type_identity<XAccount>) {
  static const Record<XAccount> record{"XAccount", {
      field<&XAccount::handle>("handle"),
      field<&XAccount::display_name>("displayName"),
      field<&XAccount::category>("category"),
  }};
  return record;
}

// The list may be missing and then takes its default, but the keys of an XAccount inside it have
// no such mark. TvPreferences and TvChannel are split in the same way.
const Record<XPreferences>& json_record(std::type_identity<XPreferences>) {
  static const Record<XPreferences> record{"XPreferences", {
      field<&XPreferences::accounts>("accounts", defaulted),
  }};
  return record;
}

const Record<TvChannel>& json_record(std::type_identity<TvChannel>) {
  static const Record<TvChannel> record{"TvChannel", {
      field<&TvChannel::id>("id"),
      field<&TvChannel::name>("name"),
      field<&TvChannel::url>("url"),
      field<&TvChannel::kind>("kind"),
  }};
  return record;
}

const Record<TvPreferences>& json_record(std::type_identity<TvPreferences>) {
  static const Record<TvPreferences> record{"TvPreferences", {
      field<&TvPreferences::channels>("channels", defaulted),
  }};
  return record;
}

// with_default supplies missing keys from the object that make_default returns, so the fields need
// no defaulted mark. A new field should get its starting value in make_default.
const Record<ReadingPreferences>& json_record(std::type_identity<ReadingPreferences>) {
  using P = ReadingPreferences;
  static const Record<P> record = Record<P>{"ReadingPreferences", {
      field<&P::chat_text_size>("chatTextSize"),
      field<&P::chat_ticker_target>("chatTickerTarget"),
      field<&P::filings_text_size>("filingsTextSize"),
      field<&P::financials_text_size>("financialsTextSize"),
      field<&P::financials_copy_on_click>("financialsCopyOnClick"),
      field<&P::screener_text_size>("screenerTextSize"),
      field<&P::news_article_text_size>("newsArticleTextSize"),
  }}.with_default(&P::make_default);
  return record;
}

// A missing voice is defaulted here on reading, but a key holding just spaces is present and stays
// as it is; voice_or_default handles that case when it is called.
const Record<SpeechPreferences>& json_record(std::type_identity<SpeechPreferences>) {
  using P = SpeechPreferences;
  static const Record<P> record{"SpeechPreferences", {
      field<&P::volume>("volume", defaulted),
      field<&P::voice>("voice", defaulted),
      field<&P::filings>("filings", defaulted),
      field<&P::news>("news", defaulted),
  }};
  return record;
}

const Record<OptionsPreferences>& json_record(std::type_identity<OptionsPreferences>) {
  using P = OptionsPreferences;
  static const Record<P> record{"OptionsPreferences", {
      field<&P::chain_source>("chainSource", defaulted),
      field<&P::alpaca_feed>("alpacaFeed", defaulted),
  }};
  return record;
}

// username is what channel_for compares with a handle, and route is what select_flagged_items
// tests. displayName plays no part in either.
const Record<TelegramChannel>& json_record(std::type_identity<TelegramChannel>) {
  using C = TelegramChannel;
  static const Record<C> record{"TelegramChannel", {
      field<&C::username>("username"),
      field<&C::display_name>("displayName"),
      field<&C::route>("route"),
      field<&C::impact_mode>("impactMode"),
  }};
  return record;
}

// A lane read as an object with toast alone takes its other four values from the lane's own
// defaults. It does not inherit the 20000 ms that make_default gives the breaking lane, even when
// it is stored under breaking.
const Record<NewsAlertLane>& json_record(std::type_identity<NewsAlertLane>) {
  using L = NewsAlertLane;
  static const Record<L> record{"NewsAlertLane", {
      field<&L::toast>("toast", defaulted),
      field<&L::dwell_ms>("dwellMs", defaulted),
      field<&L::sound>("sound", defaulted),
      field<&L::speech>("speech", defaulted),
      field<&L::system_notification>("systemNotification", defaulted),
  }};
  return record;
}

const Record<NewsAlertPreferences>& json_record(std::type_identity<NewsAlertPreferences>) {
  using P = NewsAlertPreferences;
  // A missing key takes the default preferences' value: both default channels, or the default
  // lane of its place. A lane that is present is read by the lane's own defaults.
  static const Record<P> record = Record<P>{"NewsAlertPreferences", {
      field<&P::channels>("channels"),
      field<&P::breaking>("breaking"),
      field<&P::high>("high"),
      field<&P::normal>("normal"),
  }}.with_default(&P::make_default);
  return record;
}

// The root of the settings document. Because missing keys come from make_default, an empty object
// reads as the default settings, and a document saved before a key existed still loads. A new
// setting therefore needs a member, an entry here and a value in make_default.
const Record<ApplicationSettings>& json_record(std::type_identity<ApplicationSettings>) {
  using S = ApplicationSettings;
  static const Record<S> record = Record<S>{"ApplicationSettings", {
      field<&S::default_ticker>("defaultTicker"),
      field<&S::omnibar_default_function>("omnibarDefaultFunction"),
      field<&S::omnibar_open_key>("omnibarOpenKey"),
      field<&S::clock_format>("clockFormat"),
      field<&S::quick_quote_alignment>("quickQuoteAlignment"),
      field<&S::live_price_update_speed>("livePriceUpdateSpeed"),
      field<&S::snap_windows_to_grid>("snapWindowsToGrid"),
      field<&S::widget_grid_size>("widgetGridSize"),
      field<&S::news_alert_show>("newsAlertShow"),
      field<&S::news_alert_show_lower>("newsAlertShowLower"),
      field<&S::news_alert_auto_fade>("newsAlertAutoFade"),
      field<&S::news_alert_position>("newsAlertPosition"),
      field<&S::news_alert_font_size>("newsAlertFontSize"),
      field<&S::news_alert_breaking_color>("newsAlertBreakingColor"),
      field<&S::news_alert_lower_color>("newsAlertLowerColor"),
      field<&S::news_alert_text_color>("newsAlertTextColor"),
      field<&S::price_alert_show>("priceAlertShow"),
      field<&S::price_alert_sound>("priceAlertSound"),
      field<&S::price_alert_tone>("priceAlertTone"),
      field<&S::price_alert_color>("priceAlertColor"),
      field<&S::order_alert_show>("orderAlertShow"),
      field<&S::order_alert_sound>("orderAlertSound"),
      field<&S::order_alert_color>("orderAlertColor"),
      field<&S::trust_external_links>("trustExternalLinks"),
      field<&S::pinned_commands>("pinnedCommands"),
      field<&S::color_theme>("colorTheme"),
      field<&S::custom_color_themes>("customColorThemes"),
      field<&S::chart_defaults>("chartDefaults"),
      field<&S::news>("news"),
      field<&S::news_alerts>("newsAlerts"),
      field<&S::tv>("tv"),
      field<&S::x>("x"),
      field<&S::reading>("reading"),
      field<&S::speech>("speech"),
      field<&S::options>("options"),
  }}.with_default(&S::make_default);
  return record;
}

// The settings sit one level down in this request. deserialize_application_settings expects the
// bare document, so this wrapper's text cannot be passed to it as it is.
const Record<SaveApplicationSettingsInput>& json_record(std::type_identity<SaveApplicationSettingsInput>) {
  static const Record<SaveApplicationSettingsInput> record{"SaveApplicationSettingsInput", {
      field<&SaveApplicationSettingsInput::settings>("settings"),
  }};
  return record;
}

// ---- defaults and helpers ------------------------------------------------------------------

NewsAlertPreferences NewsAlertPreferences::make_default() {
  NewsAlertPreferences p;
  // The built-in channel may raise toasts, while the second goes to the feed alone. Neither route
  // is Off, so select_flagged_items returns both channels for these defaults.
  p.channels = {
      {std::string(built_in_news_channel), "Kova News", NewsDelivery::FeedAndToast, ChannelImpactMode::Keyword},
      {"earnings_pulse_us", "Earnings Pulse", NewsDelivery::FeedOnly, ChannelImpactMode::Keyword},
  };
  // The values are assigned by member position: toast, time on screen in milliseconds, sound,
  // speech, system notification. The more urgent the lane, the longer it stays: 20, 15 and 12
  // seconds. Speech is on for breaking alone, sound for breaking and high, and the system
  // notification for none. Reordering the struct's members would silently shift these values.
  p.breaking = {true, 20000, true, true, false};
  p.high = {true, 15000, true, false, false};
  p.normal = {true, 12000, false, false, false};
  return p;
}

namespace {
bool equal_ascii_case_insensitive(std::string_view a, std::string_view b) {
  // Equal length is checked first because the loop indexes both views by the size of a. Two empty
  // texts count as equal.
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // Folds A to Z alone and leaves other bytes as they are, so the result does not depend on the
    // locale, and non-ASCII letters match just when their bytes are identical.
    auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}
}  // namespace

// Returns the first match, so of two entries whose names differ in case alone the later one is
// never found; null means no match. "Earnings_Pulse_US" finds "earnings_pulse_us", but a leading @
// or a space prevents a match. The pointer refers into channels and becomes invalid when that
// vector is reallocated or destroyed.
const TelegramChannel* NewsAlertPreferences::channel_for(std::string_view handle) const {
  for (const auto& c : channels) {
    if (equal_ascii_case_insensitive(c.username, handle)) return &c;
  }
  return nullptr;
}

// Despite the name, the test is on the route: channels that are not Off are returned, in their
// original order, including those that go to the feed alone. The pointers refer into the caller's
// vector, so it must stay alive and unchanged while they are used; passing a temporary would leave
// them dangling.
std::vector<const TelegramChannel*> select_flagged_items(const std::vector<TelegramChannel>& channels) {
  std::vector<const TelegramChannel*> out;
  for (const auto& c : channels) {
    if (c.route != NewsDelivery::Off) out.push_back(&c);
  }
  return out;
}

// Empty and blank texts give the default voice; others lose their outer whitespace, so " anna "
// becomes "anna". The name is not compared with the voices that exist.
std::string voice_or_default(std::string_view voice) {
  const std::string_view trimmed = kova::text::trim(voice);
  // Both branches are copied into a new string, so the result does not depend on the lifetime of
  // the argument.
  return std::string(trimmed.empty() ? default_speech_voice : trimmed);
}

// Failure comes back as the error side of std::expected, so callers must test the result before
// using the settings. A missing top-level key is no failure, since the record's default fills it.
std::expected<ApplicationSettings, kova::json::Error> deserialize_application_settings(std::string_view text) {
  return kova::json::read_text<ApplicationSettings>(text);
}

// Writes the bare document that deserialize_application_settings reads. The layout is left to the
// caller and concerns the text's form, not its content.
std::string serialize_application_settings(const ApplicationSettings& settings, kova::json::Layout layout) {
  std::string out;
  // A starting capacity and not a limit: the string grows when the document is longer.
  out.reserve(128);
  // The writer puts its text into out, so out has to be declared before it and outlive it.
  kova::json::Writer w(out, layout);
  kova::json::write(w, settings);
  return out;
}

}  // namespace kova::domain
