// The settings store and the settings check.
#include "kova/storage/settings.hpp"

#include <string>
#include <unordered_set>

#include "kova/json/parse.hpp"
#include "kova/log/log.hpp"
#include "kova/storage/encodings.hpp"
#include "kova/storage/store.hpp"
#include "text_rules.hpp"

namespace kova::storage::settings {

using kova::domain::ApplicationSettings;
using kova::domain::ChartUserDefaults;
using kova::domain::ChartVisualPatch;

namespace {

// Reading and writing both address the row with singleton_id 1, so the settings are one JSON text
// that each save replaces whole.
constexpr std::string_view select_sql = "SELECT settings_json FROM application_settings WHERE singleton_id=1";
// The first save inserts the row; later ones hit the conflict on singleton_id and update it, with
// "excluded" standing for the values the insert tried to write. ?1 is the JSON and ?2 the time
// text, the order in which save_settings passes them.
constexpr std::string_view upsert_sql =
    "INSERT INTO application_settings(singleton_id, settings_json, updated_at) VALUES (1, ?1, ?2) "
    "ON CONFLICT(singleton_id) DO UPDATE SET settings_json=excluded.settings_json, updated_at=excluded.updated_at";

std::unexpected<StorageError> invalid() { return std::unexpected(StorageError(StorageErrorKind::InvalidApplicationSettings)); }

// Spelled-out ranges do not depend on the locale as std::isalnum does, and bytes of a multi-byte
// UTF-8 character fall outside all three.
bool is_ascii_alnum(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

// 1 to 16 bytes. Lower case is refused, not folded: "BRK.B" passes, "brk.b" does not.
bool is_ticker(std::string_view t) {
  if (t.empty() || t.size() > 16) return false;
  for (char c : t) {
    if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.')) return false;
  }
  return true;
}

// 1 to max bytes, each an ASCII letter, digit, "_" or "-".
bool is_identifier(std::string_view t, std::size_t max) {
  if (t.empty() || t.size() > max) return false;
  for (char c : t) {
    if (!(is_ascii_alnum(c) || c == '_' || c == '-')) return false;
  }
  return true;
}

// 1 to 48 bytes of letters, digits and "+": "Ctrl+K" passes, "Ctrl K" fails on the space.
bool is_open_key(std::string_view t) {
  if (t.empty() || t.size() > 48) return false;
  for (char c : t) {
    if (!(is_ascii_alnum(c) || c == '+')) return false;
  }
  return true;
}

// Takes pointers because an initializer list would copy every optional string. An unset colour
// passes, but one set to an empty text fails.
bool colors_ok(std::initializer_list<const std::optional<std::string>*> colors) {
  for (const auto* c : colors) {
    if (*c && !is_hex_color(**c)) return false;
  }
  return true;
}

// The value is unsigned, so the upper bound is enough: unset or 0 to 80 passes.
bool margin_ok(const std::optional<std::uint8_t>& v) { return !v || *v <= 80; }

// The row's text, or none while nothing is stored.
std::expected<std::optional<std::string>, StorageError> read_row(Connection& c) {
  // Two layers for the caller to test in turn: the outer one fails on a database error, the inner
  // one is empty when there is no row.
  return c.query_optional(select_sql, {}, [](Row& row) { return row.text(0); });
}

}  // namespace

// Exactly "#" and six hex digits in either case: "#1a2B3c" passes, "#fff" fails on its length. The
// size test comes first so that t[0] exists.
bool is_hex_color(std::string_view t) {
  if (t.size() != 7 || t[0] != '#') return false;
  for (char c : t.substr(1)) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  }
  return true;
}

bool is_command_code(std::string_view t) {
  if (t.empty() || t.size() > 8) return false;
  for (char c : t) {
    if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) return false;
  }
  return true;
}

// The limit applies to the trimmed text and counts bytes, so a non-ASCII letter in UTF-8 uses up
// two or more. The caller's text itself is left untrimmed.
bool is_clean_text(std::string_view t, std::size_t max_bytes) {
  const std::string_view core = text::trim(t);
  if (core.empty() || core.size() > max_bytes) return false;
  return !text::has_control(core);
}

// A patch carries only what it overrides: absent groups and unset members pass, so an empty patch
// is valid.
std::expected<void, StorageError> validate_chart_patch(const ChartVisualPatch& patch) {
  if (const auto& c = patch.candles) {
    if (!colors_ok({&c->up_color, &c->down_color, &c->border_up_color, &c->border_down_color, &c->wick_up_color,
                    &c->wick_down_color}))
      return invalid();
  }
  if (const auto& c = patch.canvas) {
    if (!colors_ok({&c->background_color, &c->grid_color, &c->crosshair_color, &c->text_color, &c->pre_market_color,
                    &c->post_market_color}))
      return invalid();
    if (c->font_size && (*c->font_size < 8 || *c->font_size > 16)) return invalid();
    if (!margin_ok(c->top_margin) || !margin_ok(c->bottom_margin) || !margin_ok(c->right_offset)) return invalid();
  }
  return {};
}

std::expected<void, StorageError> validate_chart_defaults(const ChartUserDefaults& defaults) {
  if (defaults.theme_id && !is_identifier(*defaults.theme_id, 64)) return invalid();
  if (defaults.custom_themes.size() > 32) return invalid();
  // The set holds views into the themes' own ids, which stay valid because defaults is not changed
  // here.
  std::unordered_set<std::string_view> ids;
  for (const auto& theme : defaults.custom_themes) {
    // insert reports false for an id already seen, so a second theme with the same id refuses the
    // whole document.
    if (!is_identifier(theme.id, 64) || !ids.insert(theme.id).second) return invalid();
    if (!is_clean_text(theme.name, 40)) return invalid();
    // Here and for the colours below, an empty text counts as not set and passes; a patch uses an
    // unset optional for that instead.
    if (!theme.base_theme_id.empty() && !is_clean_text(theme.base_theme_id, 64)) return invalid();
    if (theme.series_palette.size() > 32) return invalid();
    if (!theme.primary_color.empty() && !is_hex_color(theme.primary_color)) return invalid();
    if (!theme.expression_color.empty() && !is_hex_color(theme.expression_color)) return invalid();
    for (const auto& color : theme.series_palette) {
      if (!color.empty() && !is_hex_color(color)) return invalid();
    }
    if (auto r = validate_chart_patch(theme.settings); !r) return r;
  }
  if (defaults.legacy_all) {
    if (auto r = validate_chart_patch(*defaults.legacy_all); !r) return r;
  }
  if (defaults.by_asset_class) {
    for (const auto& [asset_class, patch] : *defaults.by_asset_class) {
      if (auto r = validate_chart_patch(patch); !r) return r;
    }
  }
  return {};
}

// Saving and both loads run this same check. Tightening a rule therefore also makes documents that
// are already stored fail to load, while loosening one does not.
std::expected<void, StorageError> validate_settings(const ApplicationSettings& s) {
  // 1-4: ticker, grid, alert font, alert colours (the order alert colour is free text).
  if (!is_ticker(s.default_ticker)) return invalid();
  if (s.widget_grid_size < 2 || s.widget_grid_size > 80) return invalid();
  if (s.news_alert_font_size < 9 || s.news_alert_font_size > 28) return invalid();
  for (const auto* color : {&s.news_alert_breaking_color, &s.news_alert_lower_color, &s.news_alert_text_color,
                            &s.price_alert_color}) {
    if (!is_hex_color(*color)) return invalid();
  }
  // 5: custom colour themes.
  if (s.custom_color_themes.size() > 32) return invalid();
  // Declared outside the loop because the check of the theme in use looks ids up in it afterwards;
  // the themes must be walked first.
  std::unordered_set<std::string_view> ids;
  for (const auto& theme : s.custom_color_themes) {
    if (!is_identifier(theme.id, 64) || !ids.insert(theme.id).second) return invalid();
    if (!is_clean_text(theme.name, 40)) return invalid();
    if (!is_hex_color(theme.accent_color) || !is_hex_color(theme.command_pill_color) ||
        !is_hex_color(theme.dashboard_background_color))
      return invalid();
  }
  // 6: the colour theme in use names a built-in theme or one of the user's.
  constexpr std::string_view custom_prefix = "custom:";
  const std::string_view theme = s.color_theme;
  if (theme != "kova" && theme != "opal" && theme != "legacy") {
    // The prefix test must come first, since substr throws on a name shorter than the prefix.
    // "custom:sea" needs a theme with id "sea"; "custom:" alone fails because no accepted id is
    // empty.
    if (!theme.starts_with(custom_prefix) || !ids.contains(theme.substr(custom_prefix.size()))) return invalid();
  }
  // 7: chart defaults and every patch in them.
  if (auto r = validate_chart_defaults(s.chart_defaults); !r) return r;
  // 8-11: function codes, pinned commands, the omnibar key.
  if (!is_command_code(s.reading.chat_ticker_target)) return invalid();
  if (!is_command_code(s.omnibar_default_function)) return invalid();
  if (s.pinned_commands.size() > 6) return invalid();
  std::unordered_set<std::string_view> pinned;
  for (const auto& code : s.pinned_commands) {
    // Up to six codes, each pinned once; a repeated code is refused rather than merged.
    if (!is_command_code(code) || !pinned.insert(code).second) return invalid();
  }
  if (!is_open_key(s.omnibar_open_key)) return invalid();
  return {};
}

// The strict load: one unreadable member fails the whole document, where
// load_settings_for_services would drop just that member.
std::expected<ApplicationSettings, StorageError> load_settings(Store& store) {
  return store.with_connection([](Connection& c) -> std::expected<ApplicationSettings, StorageError> {
    auto text = read_row(c);
    if (!text) return std::unexpected(std::move(text.error()));
    // Nothing has been saved yet, which is not an error: the defaults are returned.
    if (!*text) return ApplicationSettings{};
    auto doc = kova::domain::deserialize_application_settings(**text);
    if (!doc) return std::unexpected(database_failure(doc.error().text()));
    if (auto valid = validate_settings(*doc); !valid) return std::unexpected(valid.error());
    return std::move(*doc);
  });
}

std::expected<SavedAt, StorageError> save_settings(Store& store, const ApplicationSettings& settings) {
  // Everything that can fail without the database runs before the lock is taken.
  if (auto valid = validate_settings(settings); !valid) return std::unexpected(valid.error());
  const std::string json = kova::domain::serialize_application_settings(settings);
  // The clock's own tick differs between platforms, so it is cast to nanoseconds. This one value
  // is both written as updated_at and returned to the caller.
  const SavedAt saved_at = std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
  const std::string updated_at = time_text(saved_at);
  // The texts are bound without copying, so json and updated_at are named locals that outlive the
  // statement's run.
  auto written = store.with_connection([&](Connection& c) { return c.execute(upsert_sql, {json, updated_at}); });
  if (!written) return std::unexpected(std::move(written.error()));
  return saved_at;
}

namespace {

// Keeps the members of a stored document that read on their own; logs each one left out.
ApplicationSettings read_key_by_key(std::string_view text) {
  // Text that does not parse, or whose top level is not an object, has no members to rescue, so
  // all settings fall back to defaults.
  auto parsed = kova::json::parse(text);
  if (!parsed || !parsed->is_object()) {
    kova::log::warn("kova.storage", "settings_defaults_used",
                    {{"reason", parsed ? std::string("the stored settings are not an object") : parsed.error().text()}});
    return ApplicationSettings{};
  }
  std::vector<kova::json::Member> kept;
  for (const auto& member : parsed->as_object()) {
    // Each member is read as a settings document of its own, which shows whether it alone is at
    // fault. With one good and one bad member, the good one is kept and the bad one takes its
    // default. Only top-level members are separated: a fault deep inside one drops that member
    // whole.
    kova::json::Value single(kova::json::Object{{member.key, member.value}});
    auto one = kova::json::read<ApplicationSettings>(single);
    if (one) {
      kept.push_back(member);
    } else {
      kova::log::warn("kova.storage", "settings_key_defaulted", {{"key", member.key}, {"error", one.error().text()}});
    }
  }
  auto doc = kova::json::read<ApplicationSettings>(kova::json::Value(kova::json::Object::from_unsorted(std::move(kept))));
  // Members that read singly may still fail together; then everything falls back to defaults.
  return doc ? std::move(*doc) : ApplicationSettings{};
}

}  // namespace

std::expected<ApplicationSettings, StorageError> load_settings_for_services(Store& store) {
  // Only the row is read under the connection; parsing, logging and checking happen after it is
  // released. A database error is still returned, not replaced by defaults.
  auto text = store.with_connection(read_row);
  if (!text) return std::unexpected(std::move(text.error()));
  if (!*text) return ApplicationSettings{};
  auto doc = kova::domain::deserialize_application_settings(**text);
  ApplicationSettings settings;
  if (doc) {
    settings = std::move(*doc);
  } else {
    kova::log::warn("kova.storage", "settings_unreadable", {{"error", doc.error().text()}});
    // The rescued settings exist in memory only: the stored row keeps its unreadable members until
    // the next save overwrites it.
    settings = read_key_by_key(**text);
  }
  // Only the reading is lenient: a document that breaks a rule is refused as by load_settings.
  if (auto valid = validate_settings(settings); !valid) return std::unexpected(valid.error());
  return settings;
}

}  // namespace kova::storage::settings
