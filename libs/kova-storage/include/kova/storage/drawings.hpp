// Chart drawing sets: one JSON array of drawings per chart symbol, kept in chart_drawings.
#pragma once

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kova/domain/drawing_keys.hpp"
#include "kova/json/read.hpp"
#include "kova/storage/storage_error.hpp"

namespace kova::storage {
class Store;
class Connection;
class Row;
}  // namespace kova::storage

namespace kova::storage::drawings {

using Instant = std::chrono::sys_time<std::chrono::nanoseconds>;

struct ChartDrawingSet {
  std::string symbol_key;
  std::string drawings_json;
  Instant updated_at{};
  bool operator==(const ChartDrawingSet&) const = default;
};

const kova::json::Record<ChartDrawingSet>& json_record(std::type_identity<ChartDrawingSet>);

// The JSON form of one set (compact), as load_chart_drawings answers it.
std::string serialize_chart_drawing_set(const ChartDrawingSet& set);

inline constexpr std::size_t max_drawings_bytes = 524288;

using kova::domain::valid_drawing_symbol_key;

// The canonical text of a non-empty array, none for an empty one (the set is to be removed),
// or InvalidChartDrawings for a bad key or a text that is not one JSON array within the limits.
std::expected<std::optional<std::string>, StorageError> check_drawing_set(std::string_view symbol_key,
                                                                          std::string_view drawings_json);

struct SaveOutcome {
  Instant saved_at;
  bool stored;  // false: the set was removed (an empty array)
};

std::expected<SaveOutcome, StorageError> save_drawing_set(Store& store, std::string_view symbol_key,
                                                          std::string_view drawings_json);
std::expected<std::optional<ChartDrawingSet>, StorageError> load_drawing_set(Store& store,
                                                                             std::string_view symbol_key);

// Columns symbol_key, drawings_json, updated_at; a time that does not read fails the row.
ChartDrawingSet drawing_set_from_row(Row& row);

// Every stored set in symbol key order.
std::expected<std::vector<ChartDrawingSet>, StorageError> all_drawing_sets(Store& store);

// Inside the caller's transaction: every stored set replaced by these, their texts as given.
std::expected<void, StorageError> restore_chart_drawings(Connection& c, const std::vector<ChartDrawingSet>& sets);

}  // namespace kova::storage::drawings
