// The migration runner: applies the scripts above the file's recorded version, in order.
#include "kova/storage/migrations.hpp"

#include <sqlite3.h>

namespace kova::storage {

std::expected<void, StorageError> migrate(Connection& connection) {
  auto has_table = connection.query_optional(
      "SELECT 1 FROM sqlite_master WHERE type='table' AND name='schema_migrations'", {},
      [](Row&) { return true; });
  if (!has_table) return std::unexpected(std::move(has_table.error()));

  std::int64_t version = 0;
  if (*has_table) {
    auto recorded = connection.query_one("SELECT COALESCE(MAX(version), 0) FROM schema_migrations", {},
                                         [](Row& row) { return row.integer(0); });
    if (!recorded) return std::unexpected(std::move(recorded.error()));
    version = *recorded;
  }
  if (version > current_schema_version) return std::unexpected(StorageError(StorageErrorKind::UnsupportedSchema));

  const auto apply = [&connection](std::string_view script) -> std::expected<void, StorageError> {
    if (auto applied = connection.batch(script); !applied) {
      // Leave nothing of the failed script behind; the scripts committed before it stay.
      if (connection.in_transaction()) sqlite3_exec(connection.raw(), "ROLLBACK", nullptr, nullptr, nullptr);
      return std::unexpected(std::move(applied.error()));
    }
    return {};
  };
  // A file without a schema: the current one in a single transaction, not every step to it.
  if (version == 0) return apply(current_schema_script());
  const auto scripts = migration_scripts();
  for (std::int64_t n = version + 1; n <= current_schema_version; ++n) {
    if (auto applied = apply(scripts[static_cast<std::size_t>(n - 1)]); !applied) return applied;
  }
  return {};
}

}  // namespace kova::storage
