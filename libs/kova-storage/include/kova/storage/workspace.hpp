// The dashboard workspace: its five records, the workspace check, and its stored form in the
// dashboards, widgets and workspace_state tables.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kova/domain/settings.hpp"
#include "kova/json/read.hpp"
#include "kova/storage/storage_error.hpp"

namespace kova::storage {
class Store;
class Connection;
}  // namespace kova::storage

namespace kova::storage::workspace {

using SavedAt = std::chrono::sys_time<std::chrono::nanoseconds>;

struct WidgetBoundsDocument {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const WidgetBoundsDocument&) const = default;
};

struct WidgetPopoutDocument {
  std::int32_t x = 0;
  std::int32_t y = 0;
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::optional<std::string> monitor;
  std::optional<std::int32_t> monitor_x;
  std::optional<std::int32_t> monitor_y;
  bool always_on_top = false;
  bool operator==(const WidgetPopoutDocument&) const = default;
};

// A widget's own settings: texts by text key, held and written in byte order of the keys.
using WidgetConfig = std::map<std::string, std::string, std::less<>>;

struct WidgetDocument {
  std::string id;
  std::string widget_type;
  std::string title;
  WidgetConfig config;
  WidgetBoundsDocument bounds;
  std::uint32_t z_index = 0;
  bool minimized = false;
  bool maximized = false;
  std::optional<WidgetBoundsDocument> restore_bounds;
  bool settings_open = false;
  std::optional<WidgetPopoutDocument> popout;
  bool operator==(const WidgetDocument&) const = default;
};

struct DashboardDocument {
  std::string id;
  std::string name;
  std::vector<WidgetDocument> widgets;
  bool operator==(const DashboardDocument&) const = default;
};

struct WorkspaceDocument {
  std::vector<DashboardDocument> dashboards;
  std::string active_dashboard_id;
  std::optional<std::string> active_widget_id;
  std::uint32_t next_z_index = 0;
  bool operator==(const WorkspaceDocument&) const = default;
};

const kova::json::Record<WidgetBoundsDocument>& json_record(std::type_identity<WidgetBoundsDocument>);
const kova::json::Record<WidgetPopoutDocument>& json_record(std::type_identity<WidgetPopoutDocument>);
const kova::json::Record<WidgetDocument>& json_record(std::type_identity<WidgetDocument>);
const kova::json::Record<DashboardDocument>& json_record(std::type_identity<DashboardDocument>);
const kova::json::Record<WorkspaceDocument>& json_record(std::type_identity<WorkspaceDocument>);

// The JSON form of a whole workspace, compact or indented.
std::string serialize_workspace_document(const WorkspaceDocument& workspace,
                                         kova::json::Layout layout = kova::json::Layout::compact);

// Every rule of the workspace: counts, checked texts, unique ids, rectangles, config entries and
// the active references. InvalidWorkspace names no rule.
std::expected<void, StorageError> validate_workspace(const WorkspaceDocument& workspace);

// The stored workspace, checked; none while no workspace_state row exists.
std::expected<std::optional<WorkspaceDocument>, StorageError> load_workspace(Store& store);

// Checks, then replaces the stored workspace whole in one transaction; answers the save time.
std::expected<SavedAt, StorageError> replace_workspace(Store& store, const WorkspaceDocument& workspace);

// The shutdown save: the workspace and the settings document in one transaction, both checked
// before it begins. Answers the save time.
std::expected<SavedAt, StorageError> save_settings_and_workspace(Store& store,
                                                                 const kova::domain::ApplicationSettings& settings,
                                                                 const WorkspaceDocument& workspace);

// Replaces the three tables inside the caller's transaction (no check here).
std::expected<void, StorageError> write_workspace(Connection& c, const WorkspaceDocument& workspace,
                                                  std::string_view updated_at);

}  // namespace kova::storage::workspace
