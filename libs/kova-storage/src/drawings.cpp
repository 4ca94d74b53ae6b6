// Chart drawing sets: the key rule, the drawings text check and the chart_drawings rows.
#include "kova/storage/drawings.hpp"

#include "kova/domain/drawing_keys.hpp"
#include "kova/json/parse.hpp"
#include "kova/storage/encodings.hpp"
#include "kova/storage/store.hpp"
#include "kova/timetext/timetext.hpp"

namespace kova::storage::drawings {

using kova::json::field;
using kova::json::Record;

// The type_identity argument carries no data and only picks this overload by type. The record is
// built once, on the first call, and the reference stays valid afterwards.
const Record<ChartDrawingSet>& json_record(std::type_identity<ChartDrawingSet>) {
  static const Record<ChartDrawingSet> r{"ChartDrawingSet",
                                         {
                                             field<&ChartDrawingSet::symbol_key>("symbolKey"),
                                             field<&ChartDrawingSet::drawings_json>("drawingsJson"),
                                             field<&ChartDrawingSet::updated_at>("updatedAt"),
                                         }};
  return r;
}

std::string serialize_chart_drawing_set(const ChartDrawingSet& set) { return kova::json::to_json(set); }

namespace {

std::unexpected<StorageError> invalid() { return std::unexpected(StorageError(StorageErrorKind::InvalidChartDrawings)); }

// The system clock's own tick differs between platforms, so the cast fixes the unit at
// nanoseconds.
Instant now() { return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()); }

}  // namespace

// Has three results: an error for a refused key or text, an empty optional for an empty array, and
// otherwise the normalized text to store.
std::expected<std::optional<std::string>, StorageError> check_drawing_set(std::string_view symbol_key,
                                                                          std::string_view drawings_json) {
  if (!valid_drawing_symbol_key(symbol_key)) return invalid();
  // Measured on the text as given, before parsing, so oversized input never reaches the parser; a
  // text of exactly max_drawings_bytes passes.
  if (drawings_json.size() > max_drawings_bytes) return invalid();
  // A budget of 128 lets 127 levels of nesting through.
  auto canonical = kova::json::normalize(drawings_json, 128);
  // The empty() test must come before front(), which is undefined on an empty string. Valid JSON
  // with another top level, such as {}, is refused here.
  if (!canonical || canonical->empty() || canonical->front() != '[') return invalid();
  if (*canonical == "[]") return std::optional<std::string>{};
  return std::optional<std::string>(std::move(*canonical));
}

// Reads columns by position, so each SELECT that uses it must list symbol_key, drawings_json,
// updated_at in that order. On a failure the set comes back incomplete and the row carries the
// error.
ChartDrawingSet drawing_set_from_row(Row& row) {
  ChartDrawingSet set;
  set.symbol_key = row.text(0);
  set.drawings_json = row.text(1);
  const std::string updated_at = row.text(2);
  // Once a column read has failed, the time is not parsed, so the first failure isn't followed by
  // a misleading one about the time.
  if (!row.failed()) {
    if (auto t = kova::timetext::parse_rfc3339(updated_at)) {
      set.updated_at = *t;
    } else {
      row.fail(2, "text", kova::timetext::to_string(t.error()));
    }
  }
  return set;
}

std::expected<SaveOutcome, StorageError> save_drawing_set(Store& store, std::string_view symbol_key,
                                                          std::string_view drawings_json) {
  auto canonical = check_drawing_set(symbol_key, drawings_json);
  if (!canonical) return std::unexpected(std::move(canonical.error()));
  // Taken once, so the stored updated_at and the returned outcome come from the same instant.
  const Instant saved_at = now();
  const std::string updated_at = time_text(saved_at);
  auto done = store.with_connection([&](Connection& c) {
    // Saving an empty array removes the symbol's row; having no row to remove is no error in SQL.
    if (!*canonical) return c.execute("DELETE FROM chart_drawings WHERE symbol_key=?1", {symbol_key});
    // The upsert relies on symbol_key being unique in the table; without that constraint SQLite
    // rejects the ON CONFLICT clause.
    return c.execute(
        "INSERT INTO chart_drawings(symbol_key, drawings_json, updated_at) VALUES (?1, ?2, ?3) "
        "ON CONFLICT(symbol_key) DO UPDATE SET drawings_json=excluded.drawings_json, updated_at=excluded.updated_at",
        {symbol_key, **canonical, updated_at});
  });
  if (!done) return std::unexpected(std::move(done.error()));
  // The flag is false when the save was a deletion; the time is then returned but stored in no
  // row.
  return SaveOutcome{saved_at, canonical->has_value()};
}

std::expected<std::optional<ChartDrawingSet>, StorageError> load_drawing_set(Store& store,
                                                                             std::string_view symbol_key) {
  // A malformed key is an error, while a valid key without a row gives an empty optional.
  if (!valid_drawing_symbol_key(symbol_key)) return invalid();
  return store.with_connection([&](Connection& c) {
    return c.query_optional("SELECT symbol_key, drawings_json, updated_at FROM chart_drawings WHERE symbol_key=?1",
                            {symbol_key}, drawing_set_from_row);
  });
}

std::expected<std::vector<ChartDrawingSet>, StorageError> all_drawing_sets(Store& store) {
  return store.with_connection([](Connection& c) {
    return c.query_all("SELECT symbol_key, drawings_json, updated_at FROM chart_drawings ORDER BY symbol_key", {},
                       drawing_set_from_row);
  });
}

// Replaces the whole table and starts no transaction itself: after a failed insert, the delete and
// earlier inserts stay unless the caller rolls back. Each set keeps its own updated_at, and a
// repeated symbol_key fails the plain INSERT.
std::expected<void, StorageError> restore_chart_drawings(Connection& c, const std::vector<ChartDrawingSet>& sets) {
  if (auto r = c.execute("DELETE FROM chart_drawings"); !r) return std::unexpected(std::move(r.error()));
  for (const auto& set : sets) {
    auto r = c.execute("INSERT INTO chart_drawings(symbol_key, drawings_json, updated_at) VALUES (?1, ?2, ?3)",
                       {set.symbol_key, set.drawings_json, time_text(set.updated_at)});
    if (!r) return std::unexpected(std::move(r.error()));
  }
  return {};
}

}  // namespace kova::storage::drawings
