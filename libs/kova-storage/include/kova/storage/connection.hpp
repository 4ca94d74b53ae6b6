// The one SQLite connection of the store, as store operations see it while they hold the lock:
// single statements with bound parameters, row reading, batches and transactions.
//
// Every failure these calls return has already gone through database_failure() (logged once,
// where it arose), so callers only pass it on.
#pragma once

#include <cstdint>
#include <expected>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "kova/storage/storage_error.hpp"

struct sqlite3;
struct sqlite3_stmt;

namespace kova::storage {

// Writes the "event=storage_failed ..." line (target "storage", level warn) and returns the
// Database error carrying the cause. Every database-layer failure goes through here once.
StorageError database_failure(StorageCause cause);
StorageError database_failure(std::string_view message);

// One bound parameter: ?1, ?2, ... in the order given. Texts are bound without copying and
// must outlive the call that binds them (they always do: statements end within the call).
class Param {
 public:
  using Value = std::variant<std::nullptr_t, std::int64_t, double, std::string_view>;

  Param(std::nullptr_t) : value_(nullptr) {}                    // NOLINT
  Param(std::nullopt_t) : value_(nullptr) {}                    // NOLINT
  Param(bool flag) : value_(std::int64_t{flag ? 1 : 0}) {}      // NOLINT: flags are 0 and 1
  Param(double real) : value_(real) {}                          // NOLINT
  Param(std::string_view text) : value_(text) {}                // NOLINT
  Param(const std::string& text) : value_(std::string_view(text)) {}  // NOLINT
  Param(const char* text) : value_(std::string_view(text)) {}   // NOLINT
  template <typename I>
    requires(std::is_integral_v<I> && !std::is_same_v<I, bool>)
  Param(I integer) : value_(static_cast<std::int64_t>(integer)) {}  // NOLINT
  template <typename T>
  Param(const std::optional<T>& maybe)  // NOLINT: absent binds NULL
      : value_(maybe ? Param(*maybe).value_ : Value(nullptr)) {}

  const Value& value() const { return value_; }

 private:
  Value value_;
};

using Params = std::initializer_list<Param>;

// The current row of a query. Reading a column of the wrong type (or NULL where a value is
// required) records a conversion failure and yields an empty value; the query then fails
// with the first recorded failure, so a mapper can read every column plainly.
class Row {
 public:
  explicit Row(sqlite3_stmt* statement) : statement_(statement) {}

  std::string text(int column);
  std::optional<std::string> optional_text(int column);
  std::int64_t integer(int column);
  std::optional<std::int64_t> optional_integer(int column);
  double real(int column);
  // Any value other than 0 is true.
  bool flag(int column);
  bool is_null(int column) const;

  // Records a conversion failure of a column, e.g. a decimal that does not parse:
  // "column 3 (threshold) as text: invalid decimal value".
  void fail(int column, std::string_view value_type, std::string_view cause);
  bool failed() const { return failure_.has_value(); }
  const std::optional<std::string>& failure() const { return failure_; }
  // Hands the failure to a caller that leaves the row out of its answer instead of failing the
  // whole query with it.
  std::optional<std::string> take_failure() { return std::exchange(failure_, std::nullopt); }

 private:
  bool expect(int column, int type, std::string_view value_type);

  sqlite3_stmt* statement_;
  std::optional<std::string> failure_;
};

class Transaction;
class StatementCache;

class Connection {
 public:
  explicit Connection(sqlite3* db) : db_(db) {}
  // A connection whose statements are prepared once and kept in `cache` (the store's).
  Connection(sqlite3* db, StatementCache* cache) : db_(db), cache_(cache) {}
  // Asked once, before the first write (execute or batch) of this hold of the connection; a
  // failure refuses that write and every later one of the hold.
  using WriteCheck = std::expected<void, StorageError> (*)(const void* context);
  Connection(sqlite3* db, StatementCache* cache, WriteCheck check, const void* context)
      : db_(db), cache_(cache), write_check_(check), write_check_context_(context) {}

  // Runs one statement that returns no rows; yields the number of rows it changed.
  std::expected<std::int64_t, StorageError> execute(std::string_view sql, Params params = {});
  std::expected<std::int64_t, StorageError> execute(std::string_view sql, std::span<const Param> params);

  // Maps the first row; a query without rows fails (see query_optional for "absent").
  template <typename Map>
  auto query_one(std::string_view sql, Params params, Map&& map)
      -> std::expected<std::invoke_result_t<Map&, Row&>, StorageError>;
  // Maps the first row, or gives nothing when there is none.
  template <typename Map>
  auto query_optional(std::string_view sql, Params params, Map&& map)
      -> std::expected<std::optional<std::invoke_result_t<Map&, Row&>>, StorageError>;
  // Maps every row in query order; the first row that fails to map fails the whole query.
  template <typename Map>
  auto query_all(std::string_view sql, Params params, Map&& map)
      -> std::expected<std::vector<std::invoke_result_t<Map&, Row&>>, StorageError>;
  // Calls visit for every row; visit returns false to stop early. The building block above.
  template <typename Visit>
  std::expected<void, StorageError> for_each_row(std::string_view sql, std::span<const Param> params,
                                                 Visit&& visit);

  // The key of the row that the last INSERT on this connection created.
  std::int64_t last_insert_rowid() const;
  // Several statements separated by semicolons, in order, stopping at the first failure.
  std::expected<void, StorageError> batch(std::string_view sql);
  // Inside an explicit transaction (not in autocommit mode).
  bool in_transaction() const;

  // BEGIN DEFERRED; the returned transaction rolls back unless committed.
  std::expected<Transaction, StorageError> begin();
  // Runs body inside one transaction: commits when it succeeds, rolls back otherwise.
  template <typename Body>
  auto transaction(Body&& body) -> std::invoke_result_t<Body&>;

  sqlite3* raw() const { return db_; }

 private:
  class Statement;
  using RowCallback = bool (*)(void* context, Row& row);
  std::expected<void, StorageError> run_query(std::string_view sql, std::span<const Param> params,
                                              RowCallback callback, void* context);

  std::expected<void, StorageError> check_write();

  sqlite3* db_;
  StatementCache* cache_ = nullptr;
  WriteCheck write_check_ = nullptr;
  const void* write_check_context_ = nullptr;
  bool write_checked_ = false;
};

class Transaction {
 public:
  Transaction(Transaction&& other) noexcept : connection_(std::exchange(other.connection_, nullptr)) {}
  Transaction& operator=(Transaction&&) = delete;
  Transaction(const Transaction&) = delete;
  ~Transaction();

  // COMMIT; when it fails while the transaction is still open, ROLLBACK and report the failure.
  std::expected<void, StorageError> commit();
  // Abandons the transaction (ROLLBACK), ignoring a failure of the rollback itself.
  void rollback();

 private:
  friend class Connection;
  explicit Transaction(Connection* connection) : connection_(connection) {}
  Connection* connection_;
};

// ---- templates ---------------------------------------------------------------------------

template <typename Visit>
std::expected<void, StorageError> Connection::for_each_row(std::string_view sql,
                                                           std::span<const Param> params, Visit&& visit) {
  using V = std::remove_reference_t<Visit>;
  return run_query(
      sql, params, [](void* context, Row& row) -> bool { return (*static_cast<V*>(context))(row); },
      static_cast<void*>(std::addressof(visit)));
}

template <typename Map>
auto Connection::query_all(std::string_view sql, Params params, Map&& map)
    -> std::expected<std::vector<std::invoke_result_t<Map&, Row&>>, StorageError> {
  std::vector<std::invoke_result_t<Map&, Row&>> rows;
  auto done = for_each_row(sql, std::span<const Param>(params.begin(), params.size()), [&](Row& row) {
    rows.push_back(map(row));
    return true;
  });
  if (!done) return std::unexpected(std::move(done.error()));
  return rows;
}

template <typename Map>
auto Connection::query_optional(std::string_view sql, Params params, Map&& map)
    -> std::expected<std::optional<std::invoke_result_t<Map&, Row&>>, StorageError> {
  std::optional<std::invoke_result_t<Map&, Row&>> first;
  auto done = for_each_row(sql, std::span<const Param>(params.begin(), params.size()), [&](Row& row) {
    first.emplace(map(row));
    return false;
  });
  if (!done) return std::unexpected(std::move(done.error()));
  return first;
}

template <typename Map>
auto Connection::query_one(std::string_view sql, Params params, Map&& map)
    -> std::expected<std::invoke_result_t<Map&, Row&>, StorageError> {
  auto first = query_optional(sql, params, std::forward<Map>(map));
  if (!first) return std::unexpected(std::move(first.error()));
  if (!*first) return std::unexpected(database_failure("query returned no rows"));
  return std::move(**first);
}

template <typename Body>
auto Connection::transaction(Body&& body) -> std::invoke_result_t<Body&> {
  auto tx = begin();
  if (!tx) return std::unexpected(std::move(tx.error()));
  auto result = body();
  if (!result) return result;  // the transaction's destructor rolls back
  if (auto committed = tx->commit(); !committed) return std::unexpected(std::move(committed.error()));
  return result;
}

}  // namespace kova::storage
