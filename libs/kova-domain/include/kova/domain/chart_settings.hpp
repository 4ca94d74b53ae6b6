// Chart visual patches, chart themes and colour themes: the records under the settings keys
// "chartDefaults" and "customColorThemes".
//
// A patch sets only what it carries: every field is optional, null and a missing key both
// leave it unset, and an unset field or group is left out when written. A group that is
// present but empty is kept and written as {}.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "kova/domain/enums/appearance.hpp"
#include "kova/domain/enums/charts.hpp"
#include "kova/json/read.hpp"

namespace kova::domain {

struct ChartCandleSettingsPatch {
  std::optional<bool> color_bars_by_previous_close;
  std::optional<bool> body_visible;
  std::optional<bool> border_visible;
  std::optional<bool> wick_visible;
  std::optional<std::string> up_color;
  std::optional<std::string> down_color;
  std::optional<std::string> border_up_color;
  std::optional<std::string> border_down_color;
  std::optional<std::string> wick_up_color;
  std::optional<std::string> wick_down_color;

  bool operator==(const ChartCandleSettingsPatch&) const = default;
};

struct ChartStatusLineSettingsPatch {
  std::optional<bool> values_visible;
  std::optional<bool> change_visible;
  std::optional<bool> volume_visible;
  std::optional<bool> indicator_titles_visible;
  std::optional<bool> indicator_values_visible;

  bool operator==(const ChartStatusLineSettingsPatch&) const = default;
};

struct ChartScaleSettingsPatch {
  std::optional<ChartPriceScalePlacement> placement;
  std::optional<bool> no_overlapping_labels;
  std::optional<bool> current_price_line_visible;
  std::optional<bool> current_price_label_visible;
  std::optional<bool> series_name_on_price_label;
  std::optional<bool> previous_close_visible;
  std::optional<bool> high_low_visible;
  std::optional<bool> day_of_week_visible;
  std::optional<ChartDateFormat> date_format;
  std::optional<ChartTimeFormat> time_format;
  std::optional<bool> preserve_left_edge_on_interval_change;

  bool operator==(const ChartScaleSettingsPatch&) const = default;
};

struct ChartCanvasSettingsPatch {
  std::optional<std::string> background_color;
  std::optional<bool> grid_visible;
  std::optional<bool> vertical_grid_visible;
  std::optional<bool> horizontal_grid_visible;
  std::optional<std::string> grid_color;
  std::optional<bool> crosshair_visible;
  std::optional<bool> crosshair_magnet_enabled;
  std::optional<std::string> crosshair_color;
  std::optional<std::string> text_color;
  std::optional<std::uint8_t> font_size;
  std::optional<bool> scale_lines_visible;
  std::optional<std::uint8_t> top_margin;
  std::optional<std::uint8_t> bottom_margin;
  std::optional<std::uint8_t> right_offset;
  std::optional<bool> extended_hours_highlight;
  std::optional<std::string> pre_market_color;
  std::optional<std::string> post_market_color;

  bool operator==(const ChartCanvasSettingsPatch&) const = default;
};

struct ChartVisualPatch {
  std::optional<ChartCandleSettingsPatch> candles;
  std::optional<ChartStatusLineSettingsPatch> status_line;
  std::optional<ChartScaleSettingsPatch> scales;
  std::optional<ChartCanvasSettingsPatch> canvas;

  bool operator==(const ChartVisualPatch&) const = default;
};

// One of the user's chart themes. Missing keys give empty values; null is refused.
struct ChartCustomTheme {
  std::string id;
  std::string name;
  std::string base_theme_id;
  ChartVisualPatch settings;
  std::string primary_color;
  std::vector<std::string> series_palette;
  std::string expression_color;

  bool operator==(const ChartCustomTheme&) const = default;
};

// "chartDefaults": the theme new charts open on, the user's chart themes, and the per-chart
// and per-class layers an earlier release stored ("all", "byAssetClass"), kept as given.
struct ChartUserDefaults {
  std::optional<std::string> theme_id;  // written as null when absent
  std::vector<ChartCustomTheme> custom_themes;
  std::optional<ChartVisualPatch> legacy_all;                                     // left out when absent
  std::optional<std::map<ChartAssetClass, ChartVisualPatch>> by_asset_class;  // left out when absent

  bool operator==(const ChartUserDefaults&) const = default;
};

// One of the user's colour themes for the application frame. Every key is required.
struct CustomColorTheme {
  std::string id;
  std::string name;
  BuiltInColorTheme base_theme = BuiltInColorTheme::Kova;
  std::string accent_color;
  std::string command_pill_color;
  std::string dashboard_background_color;

  bool operator==(const CustomColorTheme&) const = default;
};

const kova::json::Record<ChartCandleSettingsPatch>& json_record(std::type_identity<ChartCandleSettingsPatch>);
const kova::json::Record<ChartStatusLineSettingsPatch>& json_record(std::type_identity<ChartStatusLineSettingsPatch>);
const kova::json::Record<ChartScaleSettingsPatch>& json_record(std::type_identity<ChartScaleSettingsPatch>);
const kova::json::Record<ChartCanvasSettingsPatch>& json_record(std::type_identity<ChartCanvasSettingsPatch>);
const kova::json::Record<ChartVisualPatch>& json_record(std::type_identity<ChartVisualPatch>);
const kova::json::Record<ChartCustomTheme>& json_record(std::type_identity<ChartCustomTheme>);
const kova::json::Record<ChartUserDefaults>& json_record(std::type_identity<ChartUserDefaults>);
const kova::json::Record<CustomColorTheme>& json_record(std::type_identity<CustomColorTheme>);

}  // namespace kova::domain
