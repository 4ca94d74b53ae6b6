// The workspace records, the workspace check and the workspace tables.
#include "kova/storage/workspace.hpp"

#include <algorithm>
#include <unordered_set>

#include "kova/storage/encodings.hpp"
#include "kova/storage/settings.hpp"
#include "kova/storage/store.hpp"
#include "text_rules.hpp"

namespace kova::storage::workspace {

using kova::json::defaulted;
using kova::json::field;
using kova::json::Record;

// The unnamed argument serves to pick the overload for the type. The record is built on the first
// call and lives until the program ends, so the returned reference stays valid.
const Record<WidgetBoundsDocument>& json_record(std::type_identity<WidgetBoundsDocument>) {
  static const Record<WidgetBoundsDocument> r{"WidgetBoundsDocument",
                                              {
                                                  field<&WidgetBoundsDocument::x>("x"),
                                                  field<&WidgetBoundsDocument::y>("y"),
                                                  field<&WidgetBoundsDocument::width>("width"),
                                                  field<&WidgetBoundsDocument::height>("height"),
                                              }};
  return r;
}

// The two monitor coordinates are marked defaulted, like popout in WidgetDocument; the other
// fields are not. The same record reads and writes the popout_json column, so a changed key also
// affects rows already stored.
const Record<WidgetPopoutDocument>& json_record(std::type_identity<WidgetPopoutDocument>) {
  static const Record<WidgetPopoutDocument> r{"WidgetPopoutDocument",
                                              {
                                                  field<&WidgetPopoutDocument::x>("x"),
                                                  field<&WidgetPopoutDocument::y>("y"),
                                                  field<&WidgetPopoutDocument::width>("width"),
                                                  field<&WidgetPopoutDocument::height>("height"),
                                                  field<&WidgetPopoutDocument::monitor>("monitor"),
                                                  field<&WidgetPopoutDocument::monitor_x>("monitorX", defaulted),
                                                  field<&WidgetPopoutDocument::monitor_y>("monitorY", defaulted),
                                                  field<&WidgetPopoutDocument::always_on_top>("alwaysOnTop"),
                                              }};
  return r;
}

// Position counts as well as name, since a widget may be read from an array: popout stands
// eleventh, after the ten values that such an array holds. A field put in before it would shift
// the values that follow.
const Record<WidgetDocument>& json_record(std::type_identity<WidgetDocument>) {
  static const Record<WidgetDocument> r{"WidgetDocument",
                                        {
                                            field<&WidgetDocument::id>("id"),
                                            field<&WidgetDocument::widget_type>("widgetType"),
                                            field<&WidgetDocument::title>("title"),
                                            field<&WidgetDocument::config>("config"),
                                            field<&WidgetDocument::bounds>("bounds"),
                                            field<&WidgetDocument::z_index>("zIndex"),
                                            field<&WidgetDocument::minimized>("minimized"),
                                            field<&WidgetDocument::maximized>("maximized"),
                                            field<&WidgetDocument::restore_bounds>("restoreBounds"),
                                            field<&WidgetDocument::settings_open>("settingsOpen"),
                                            // Defaulted: an array of ten values reads without it.
                                            field<&WidgetDocument::popout>("popout", defaulted),
                                        }};
  return r;
}

const Record<DashboardDocument>& json_record(std::type_identity<DashboardDocument>) {
  static const Record<DashboardDocument> r{"DashboardDocument",
                                           {
                                               field<&DashboardDocument::id>("id"),
                                               field<&DashboardDocument::name>("name"),
                                               field<&DashboardDocument::widgets>("widgets"),
                                           }};
  return r;
}

const Record<WorkspaceDocument>& json_record(std::type_identity<WorkspaceDocument>) {
  static const Record<WorkspaceDocument> r{"WorkspaceDocument",
                                           {
                                               field<&WorkspaceDocument::dashboards>("dashboards"),
                                               field<&WorkspaceDocument::active_dashboard_id>("activeDashboardId"),
                                               field<&WorkspaceDocument::active_widget_id>("activeWidgetId"),
                                               field<&WorkspaceDocument::next_z_index>("nextZIndex"),
                                           }};
  return r;
}

// Applies no rules of its own: a document that validate_workspace would refuse is still turned
// into text.
std::string serialize_workspace_document(const WorkspaceDocument& workspace, kova::json::Layout layout) {
  return kova::json::to_json(workspace, layout);
}

namespace {

// Every broken rule of validate_workspace ends here, so the caller learns that the document was
// refused but not which rule it broke.
std::unexpected<StorageError> invalid() { return std::unexpected(StorageError(StorageErrorKind::InvalidWorkspace)); }

// Trimmed for the check only: 1 to max bytes and no control character.
bool checked_text(std::string_view t, std::size_t max) { return settings::is_clean_text(t, max); }

// Both limits are inclusive: a width of 120 or 16384 passes, 119 does not. The position has a
// lower limit of 0 and no upper one.
bool bounds_ok(const WidgetBoundsDocument& b) {
  return b.x >= 0 && b.y >= 0 && b.width >= 120 && b.width <= 16384 && b.height >= 120 && b.height <= 16384;
}

// Unlike the bounds inside a dashboard, a popout may have a negative position, down to -32768. The
// size limits are the same as in bounds_ok. A popout without a monitor name passes; a name that is
// present must be clean text.
bool popout_ok(const WidgetPopoutDocument& p) {
  if (p.x < -32768 || p.x > 32768 || p.y < -32768 || p.y > 32768) return false;
  if (p.width < 120 || p.width > 16384 || p.height < 120 || p.height > 16384) return false;
  return !p.monitor || checked_text(*p.monitor, 160);
}

// Looks for the words anywhere in the key, after lowering ASCII letters in a copy. "accessToken"
// is refused, and so is "tokenCount", because the word may be part of a longer one.
bool refused_key(std::string_view key) {
  std::string lower(key);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  for (std::string_view word : {"secret", "password", "token", "apikey", "credential"}) {
    if (lower.find(word) != std::string::npos) return true;
  }
  return false;
}

// An empty config passes. Sizes are in bytes, and the limit on the total also counts the keys: two
// values of 262144 bytes each pass their own limit, but together with their keys they exceed
// 524288.
bool config_ok(const WidgetConfig& config) {
  if (config.size() > 64) return false;
  std::size_t total = 0;
  for (const auto& [key, value] : config) {
    if (!checked_text(key, 80)) return false;
    if (value.size() > 262144) return false;
    total += key.size() + value.size();
    if (total > 524288) return false;
    // The length 3 is given because the set begins with a NUL. Built from the bare literal, the
    // view would end there, be empty and match nothing.
    if (value.find_first_of(std::string_view("\0\n\r", 3)) != std::string::npos) return false;
    if (refused_key(key)) return false;
  }
  return true;
}

}  // namespace

// Checks the rules within each widget and dashboard first, then those that need the whole
// document: the active ids and the next z index. Both saving functions call it before they write,
// and load_workspace calls it on what it has read, so a change here also decides which stored
// workspaces still load.
std::expected<void, StorageError> validate_workspace(const WorkspaceDocument& w) {
  if (w.dashboards.empty() || w.dashboards.size() > 64) return invalid();
  // Both sets hold views into the strings of w, which must not change while they are in use. They
  // stand outside the loop, so a widget id must be unique in the whole workspace: the same id in
  // two dashboards is refused.
  std::unordered_set<std::string_view> dashboard_ids;
  std::unordered_set<std::string_view> widget_ids;
  std::uint32_t highest = 0;
  for (const auto& d : w.dashboards) {
    if (!checked_text(d.id, 128) || !checked_text(d.name, 80)) return invalid();
    // insert reports false in second when the id is already present, so a duplicate is found
    // without a separate lookup.
    if (!dashboard_ids.insert(d.id).second) return invalid();
    if (d.widgets.size() > 256) return invalid();
    for (const auto& widget : d.widgets) {
      if (!checked_text(widget.id, 128) || !checked_text(widget.widget_type, 80) || !checked_text(widget.title, 160))
        return invalid();
      if (!widget_ids.insert(widget.id).second) return invalid();
      if (!bounds_ok(widget.bounds)) return invalid();
      if (widget.restore_bounds && !bounds_ok(*widget.restore_bounds)) return invalid();
      if (widget.popout && !popout_ok(*widget.popout)) return invalid();
      if (!config_ok(widget.config)) return invalid();
      highest = std::max(highest, widget.z_index);
    }
  }
  // The active dashboard is required and must be one of those listed, whereas the active widget
  // may be absent.
  if (!dashboard_ids.contains(w.active_dashboard_id)) return invalid();
  // The widget is looked up among those of all dashboards, so it need not belong to the active
  // one.
  if (w.active_widget_id && !widget_ids.contains(*w.active_widget_id)) return invalid();
  // Equality is allowed: with a highest z index of 7, a next index of 7 passes and 6 is refused.
  // Without widgets highest stays 0 and any value passes.
  if (w.next_z_index < highest) return invalid();
  return {};
}

namespace {

constexpr std::string_view insert_dashboard_sql = "INSERT INTO dashboards(id, name, sort_order) VALUES (?1, ?2, ?3)";
// The values bound in write_workspace follow this numbering, with sort_order as ?18 and
// popout_json as ?19. The SELECT in read_workspace has its own order, starting with dashboard_id
// and leaving out sort_order, so a new column has to be placed in both lists separately.
constexpr std::string_view insert_widget_sql =
    "INSERT INTO widgets(id, dashboard_id, widget_type, title, config_json, x, y, width, height, z_index, "
    "minimized, maximized, restore_x, restore_y, restore_width, restore_height, settings_open, sort_order, "
    "popout_json) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18, ?19)";
// The key is fixed at 1, the row that read_workspace asks for. A plain INSERT is enough because
// write_workspace deletes the old row first.
constexpr std::string_view insert_state_sql =
    "INSERT INTO workspace_state(singleton_id, active_dashboard_id, active_widget_id, next_z_index, updated_at) "
    "VALUES (1, ?1, ?2, ?3, ?4)";
// The settings row is updated in place when it exists, in contrast to the workspace rows, which
// are deleted and inserted again.
constexpr std::string_view settings_upsert_sql =
    "INSERT INTO application_settings(singleton_id, settings_json, updated_at) VALUES (1, ?1, ?2) "
    "ON CONFLICT(singleton_id) DO UPDATE SET settings_json=excluded.settings_json, updated_at=excluded.updated_at";

SavedAt now() { return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()); }

struct WidgetRow {
  std::string dashboard_id;
  WidgetDocument widget;
};

template <class I>
bool fits(std::int64_t v) {
  return v >= static_cast<std::int64_t>(std::numeric_limits<I>::min()) &&
         v <= static_cast<std::int64_t>(std::numeric_limits<I>::max());
}

template <class I>
I int_column(Row& row, int column, const char* name) {
  const std::int64_t v = row.integer(column);
  if (!fits<I>(v)) {
    row.fail(column, "integer", std::string(name) + " out of range");
    return 0;
  }
  return static_cast<I>(v);
}

// The column numbers are positions in the SELECT of read_workspace and must change together with
// it. Number ranges, JSON and the set of restore columns are checked here; the limits on sizes,
// texts and ids are left to validate_workspace.
WidgetRow widget_from_row(Row& row) {
  WidgetRow out;
  out.dashboard_id = row.text(0);
  WidgetDocument& w = out.widget;
  w.id = row.text(1);
  w.widget_type = row.text(2);
  w.title = row.text(3);
  const std::string config = row.text(4);
  // The text is parsed only if the reads so far succeeded; otherwise it may not be the stored
  // config, and a parse error would say nothing about the real failure.
  if (!row.failed()) {
    if (auto c = kova::json::read_text<WidgetConfig>(config)) {
      w.config = std::move(*c);
    } else {
      row.fail(4, "text", c.error().text());
    }
  }
  w.bounds.x = int_column<std::int32_t>(row, 5, "x");
  w.bounds.y = int_column<std::int32_t>(row, 6, "y");
  w.bounds.width = int_column<std::uint32_t>(row, 7, "width");
  w.bounds.height = int_column<std::uint32_t>(row, 8, "height");
  w.z_index = int_column<std::uint32_t>(row, 9, "z_index");
  w.minimized = row.flag(10);
  w.maximized = row.flag(11);
  // The restore rectangle is spread over four columns that belong together. No NULL means it is
  // present and four mean there is none; one to three NULLs fail the row rather than yield a
  // rectangle with made-up sides.
  const int nulls = int{row.is_null(12)} + row.is_null(13) + row.is_null(14) + row.is_null(15);
  if (nulls == 0) {
    w.restore_bounds = WidgetBoundsDocument{int_column<std::int32_t>(row, 12, "restore_x"),
                                            int_column<std::int32_t>(row, 13, "restore_y"),
                                            int_column<std::uint32_t>(row, 14, "restore_width"),
                                            int_column<std::uint32_t>(row, 15, "restore_height")};
  } else if (nulls != 4) {
    row.fail(12, "integer", "restore columns are partly NULL");
  }
  w.settings_open = row.flag(16);
  // A NULL column leaves popout empty. Text that is present must parse, or the row fails.
  if (auto popout = row.optional_text(17)) {
    if (auto p = kova::json::read_text<WidgetPopoutDocument>(*popout)) {
      w.popout = std::move(*p);
    } else {
      row.fail(17, "text", p.error().text());
    }
  }
  return out;
}

// The stored rows as a document, unchecked; none without the state row.
std::expected<std::optional<WorkspaceDocument>, StorageError> read_workspace(Connection& c) {
  struct State {
    std::string active_dashboard_id;
    std::optional<std::string> active_widget_id;
    std::uint32_t next_z_index;
  };
  // The result has two layers: the outer one tells whether the query failed, the inner one whether
  // the row exists. A missing row means that no workspace is stored, and the function then returns
  // without reading the other tables.
  auto state = c.query_optional(
      "SELECT active_dashboard_id, active_widget_id, next_z_index FROM workspace_state WHERE singleton_id=1", {},
      [](Row& row) {
        return State{row.text(0), row.optional_text(1), int_column<std::uint32_t>(row, 2, "next_z_index")};
      });
  if (!state) return std::unexpected(std::move(state.error()));
  if (!*state) return std::optional<WorkspaceDocument>{};
  WorkspaceDocument doc;
  doc.active_dashboard_id = std::move((*state)->active_dashboard_id);
  doc.active_widget_id = std::move((*state)->active_widget_id);
  doc.next_z_index = (*state)->next_z_index;
  // sort_order holds the positions written by write_workspace, so this brings back the order of
  // the saved document. The widget lists start empty and are filled by the loop below.
  auto dashboards = c.query_all("SELECT id, name FROM dashboards ORDER BY sort_order", {}, [](Row& row) {
    return DashboardDocument{row.text(0), row.text(1), {}};
  });
  if (!dashboards) return std::unexpected(std::move(dashboards.error()));
  doc.dashboards = std::move(*dashboards);
  // Runs one query per dashboard, which puts the widgets under their owner without any sorting out
  // afterwards. The first failure drops the whole document, so no partly filled one is returned.
  for (auto& d : doc.dashboards) {
    auto widgets = c.query_all(
        "SELECT dashboard_id, id, widget_type, title, config_json, x, y, width, height, z_index, minimized, "
        "maximized, restore_x, restore_y, restore_width, restore_height, settings_open, popout_json "
        "FROM widgets WHERE dashboard_id=?1 ORDER BY sort_order",
        {d.id}, widget_from_row);
    if (!widgets) return std::unexpected(std::move(widgets.error()));
    d.widgets.reserve(widgets->size());
    for (auto& w : *widgets) d.widgets.push_back(std::move(w.widget));
  }
  return std::optional<WorkspaceDocument>(std::move(doc));
}

}  // namespace

// Replaces the stored workspace as a whole instead of looking for differences. The caller must
// already have checked the document and opened a transaction: the old rows go first, so a failure
// halfway through would otherwise leave the tables empty or partly filled.
std::expected<void, StorageError> write_workspace(Connection& c, const WorkspaceDocument& w,
                                                  std::string_view updated_at) {
  if (auto r = c.execute("DELETE FROM workspace_state"); !r) return std::unexpected(std::move(r.error()));
  // No statement here deletes from widgets, so the code relies on their rows going with the
  // dashboards they belong to. Foreign keys are switched on when the store is opened.
  if (auto r = c.execute("DELETE FROM dashboards"); !r) return std::unexpected(std::move(r.error()));
  for (std::size_t i = 0; i < w.dashboards.size(); ++i) {
    const auto& d = w.dashboards[i];
    // The position in the vector becomes sort_order, counted from 0; widgets are numbered afresh
    // within each dashboard.
    if (auto r = c.execute(insert_dashboard_sql, {d.id, d.name, static_cast<std::int64_t>(i)}); !r)
      return std::unexpected(std::move(r.error()));
    for (std::size_t j = 0; j < d.widgets.size(); ++j) {
      const auto& x = d.widgets[j];
      const std::string config = kova::json::to_json(x.config);
      // Stays empty for a widget without a popout, so that the column gets NULL and not a JSON
      // text; widget_from_row reads that back as no popout.
      std::optional<std::string> popout;
      if (x.popout) popout = kova::json::to_json(*x.popout);
      const auto& rb = x.restore_bounds;
      // The four restore values depend on the same test of rb, so they are set together or NULL
      // together, as widget_from_row demands. They are widened to 64 bits, which holds both the
      // signed positions and the unsigned sizes.
      auto r = c.execute(insert_widget_sql,
                         {x.id, d.id, x.widget_type, x.title, config, x.bounds.x, x.bounds.y, x.bounds.width,
                          x.bounds.height, x.z_index, x.minimized, x.maximized,
                          rb ? std::optional<std::int64_t>(rb->x) : std::nullopt,
                          rb ? std::optional<std::int64_t>(rb->y) : std::nullopt,
                          rb ? std::optional<std::int64_t>(rb->width) : std::nullopt,
                          rb ? std::optional<std::int64_t>(rb->height) : std::nullopt, x.settings_open,
                          static_cast<std::int64_t>(j), popout});
      if (!r) return std::unexpected(std::move(r.error()));
    }
  }
  // Written last, after the dashboards and widgets that its two active ids refer to.
  if (auto r = c.execute(insert_state_sql, {w.active_dashboard_id, w.active_widget_id, w.next_z_index, updated_at});
      !r)
    return std::unexpected(std::move(r.error()));
  return {};
}

// Stored rows must pass the same rules as a new document, so rows changed by other means can make
// the load fail. An empty result is passed on as it is: having no workspace yet is not an error.
std::expected<std::optional<WorkspaceDocument>, StorageError> load_workspace(Store& store) {
  auto doc = store.with_connection(read_workspace);
  if (!doc) return std::unexpected(std::move(doc.error()));
  if (*doc) {
    if (auto valid = validate_workspace(**doc); !valid) return std::unexpected(valid.error());
  }
  return doc;
}

// The check comes before any access to the store, so a refused document leaves the stored one as
// it was.
std::expected<SavedAt, StorageError> replace_workspace(Store& store, const WorkspaceDocument& workspace) {
  if (auto valid = validate_workspace(workspace); !valid) return std::unexpected(valid.error());
  // The clock is read once, so the time returned to the caller is the one the stored text was made
  // from.
  const SavedAt saved_at = now();
  const std::string updated_at = time_text(saved_at);
  auto done = store.with_connection([&](Connection& c) {
    // The deletes and inserts of write_workspace take effect together or not at all.
    return c.transaction([&]() { return write_workspace(c, workspace, updated_at); });
  });
  if (!done) return std::unexpected(std::move(done.error()));
  return saved_at;
}

// Both parts are checked before anything is written. The settings come first, so if both are
// invalid the caller gets the error of the settings.
std::expected<SavedAt, StorageError> save_settings_and_workspace(Store& store,
                                                                 const kova::domain::ApplicationSettings& settings,
                                                                 const WorkspaceDocument& workspace) {
  if (auto valid = settings::validate_settings(settings); !valid) return std::unexpected(valid.error());
  if (auto valid = validate_workspace(workspace); !valid) return std::unexpected(valid.error());
  const std::string json = kova::domain::serialize_application_settings(settings);
  const SavedAt saved_at = now();
  const std::string updated_at = time_text(saved_at);
  auto done = store.with_connection([&](Connection& c) {
    // One transaction covers both writes: if the workspace fails after the settings were stored,
    // the settings are undone too. Both rows carry the same updated_at.
    return c.transaction([&]() -> std::expected<void, StorageError> {
      if (auto r = c.execute(settings_upsert_sql, {json, updated_at}); !r) return std::unexpected(std::move(r.error()));
      return write_workspace(c, workspace, updated_at);
    });
  });
  if (!done) return std::unexpected(std::move(done.error()));
  return saved_at;
}

}  // namespace kova::storage::workspace
