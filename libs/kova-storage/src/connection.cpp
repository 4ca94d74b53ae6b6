// Statements, row reading, batches and transactions on the store's connection.
#include "kova/storage/connection.hpp"

#include <sqlite3.h>

#include <fmt/format.h>

#include "kova/log/log.hpp"
#include "statement_cache.hpp"

namespace kova::storage {

namespace {

// Runs SQL on a SQLite connection and turns its failures into logged StorageErrors. execute and
// run_query each build a Statement, which takes a prepared statement from the cache or prepares
// one, binds the parameters and gives it back in its destructor. run_query hands each row to a
// callback as a Row, whose readers note a type mismatch that is checked after the callback
// returns. execute and batch first pass check_write, which run_query does not call. A Transaction
// rolls back when it is destroyed before commit.
StorageError sqlite_failure(sqlite3* db, int code) {
  const char* message = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(code);
  return database_failure(StorageCause{message != nullptr ? message : sqlite3_errstr(code), code});
}

// Lets a text such as "SELECT 1; -- note" through and refuses "SELECT 1; SELECT 2", where the S of
// the second statement is found. A comment that is never closed takes up the rest of the text.
bool only_blank(std::string_view rest) {
  // What may follow the one statement of a text: white space, semicolons and comments.
  while (!rest.empty()) {
    const char c = rest.front();
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == ';') {
      rest.remove_prefix(1);
    } else if (rest.starts_with("--")) {
      const auto end = rest.find('\n');
      rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
    } else if (rest.starts_with("/*")) {
      const auto end = rest.find("*/", 2);
      rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 2);
    } else {
      return false;
    }
  }
  return true;
}

}  // namespace

// Logs as it builds the error, so callers that pass the error on need not log it again. The chain
// text is put together only if warnings are enabled.
StorageError database_failure(StorageCause cause) {
  auto error = StorageError::database(std::move(cause));
  if (kova::log::enabled(kova::log::Level::Warn)) {
    kova::log::write_line(kova::log::Level::Warn, "storage", "event=storage_failed " + error.chain_text());
  }
  return error;
}

// For failures found by this code and not reported by SQLite, hence the code 0.
StorageError database_failure(std::string_view message) {
  return database_failure(StorageCause{std::string(message), 0});
}

// One prepared statement for the operation that runs it: a kept statement of the store's cache
// (reset when the operation ends), or one prepared for this call alone and finalised after it.
class Connection::Statement {
 public:
  // A null cache means that the statement is prepared for this one call.
  explicit Statement(StatementCache* cache) : cache_(cache) {}
  // A copy would release or finalise the same statement a second time.
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  // Also cleans up after a failed prepare. If no statement was made, statement_ is null, and
  // sqlite3_finalize does nothing with a null pointer.
  ~Statement() {
    if (lease_.statement != nullptr) {
      StatementCache::release(lease_);
    } else {
      sqlite3_finalize(statement_);
    }
  }

  // After success the statement is bound and ready to step. The texts behind params must stay
  // alive until the stepping is over.
  std::expected<void, StorageError> prepare(sqlite3* db, std::string_view sql, std::span<const Param> params) {
    if (cache_ != nullptr) lease_ = cache_->acquire(sql);
    if (lease_.statement != nullptr) {
      statement_ = lease_.statement;
    } else {
      // The length is passed, so sql need not end in a zero byte. SQLite sets tail to the first
      // character after the statement it compiled; what follows would otherwise be ignored without
      // a word. The persistent flag tells SQLite that a statement meant for the cache will live
      // long.
      const char* tail = nullptr;
      const int rc = sqlite3_prepare_v3(db, sql.data(), static_cast<int>(sql.size()),
                                        cache_ != nullptr ? SQLITE_PREPARE_PERSISTENT : 0, &statement_, &tail);
      if (rc != SQLITE_OK) return std::unexpected(sqlite_failure(db, rc));
      // SQLite reports success with a null statement for a text that is empty or holds nothing but
      // comments.
      if (statement_ == nullptr) return std::unexpected(database_failure("the statement text is empty"));
      const std::string_view rest(tail, static_cast<std::size_t>(sql.data() + sql.size() - tail));
      if (!only_blank(rest)) return std::unexpected(database_failure("the statement text holds more than one statement"));
      // Handed over only after the checks, so a refused text does not enter the cache. From here
      // on lease_ decides whether the destructor releases or finalises.
      if (cache_ != nullptr) lease_ = cache_->keep(sql, statement_);
    }
    // SQLite gives the highest parameter number, not the number of uses: the trimming DELETE in
    // chat.cpp uses ?1 twice and ?2 once and takes 2 values. Without this check a value left out
    // would go unnoticed.
    const int expected_count = sqlite3_bind_parameter_count(statement_);
    if (expected_count != static_cast<int>(params.size())) {
      return std::unexpected(database_failure(fmt::format(
          "the statement takes {} parameters but {} were given", expected_count, params.size())));
    }
    // SQLite numbers parameters from 1, while result columns count from 0.
    int index = 1;
    for (const Param& param : params) {
      int bound = SQLITE_OK;
      const auto& value = param.value();
      if (std::holds_alternative<std::nullptr_t>(value)) {
        bound = sqlite3_bind_null(statement_, index);
      } else if (const auto* integer = std::get_if<std::int64_t>(&value)) {
        bound = sqlite3_bind_int64(statement_, index, *integer);
      } else if (const auto* real = std::get_if<double>(&value)) {
        bound = sqlite3_bind_double(statement_, index, *real);
      } else {
        // SQLITE_STATIC makes SQLite keep the pointer instead of copying the bytes. The length is
        // given, so the view need not be terminated.
        const auto text = std::get<std::string_view>(value);
        // Empty texts still bind as text, not NULL.
        bound = sqlite3_bind_text64(statement_, index, text.empty() ? "" : text.data(), text.size(),
                                    SQLITE_STATIC, SQLITE_UTF8);
      }
      if (bound != SQLITE_OK) return std::unexpected(sqlite_failure(db, bound));
      ++index;
    }
    return {};
  }

  sqlite3_stmt* get() const { return statement_; }

 private:
  StatementCache* cache_;
  // Holds a statement only while one is on loan from the cache; statement_ then points to the same
  // one.
  StatementCache::Lease lease_;
  sqlite3_stmt* statement_ = nullptr;
};

std::expected<std::int64_t, StorageError> Connection::execute(std::string_view sql, Params params) {
  return execute(sql, std::span<const Param>(params.begin(), params.size()));
}

// Asks the callback until it agrees once and then remembers that. A refusal is not remembered, so
// the next write asks again. Without a callback writing is allowed.
std::expected<void, StorageError> Connection::check_write() {
  if (write_check_ == nullptr || write_checked_) return {};
  auto checked = write_check_(write_check_context_);
  write_checked_ = checked.has_value();
  return checked;
}

// Runs one statement that yields no rows and returns how many rows it changed.
std::expected<std::int64_t, StorageError> Connection::execute(std::string_view sql,
                                                              std::span<const Param> params) {
  if (auto writable = check_write(); !writable) return std::unexpected(std::move(writable.error()));
  Statement statement(cache_);
  if (auto prepared = statement.prepare(db_, sql, params); !prepared) return std::unexpected(prepared.error());
  const int rc = sqlite3_step(statement.get());
  // A statement with a result, such as a SELECT or one with RETURNING, belongs in run_query and is
  // reported as an error here.
  if (rc == SQLITE_ROW) return std::unexpected(database_failure("the statement returned rows"));
  if (rc != SQLITE_DONE) return std::unexpected(sqlite_failure(db_, rc));
  // SQLite updates this count for INSERT, UPDATE and DELETE. After other statements it still holds
  // an earlier value, so the result means nothing for them.
  return static_cast<std::int64_t>(sqlite3_changes64(db_));
}

// Steps through the rows until they end, the callback returns false, or something fails. Rows
// already handed out before a failure are not taken back, so the callback's results are valid only
// if the call succeeds.
std::expected<void, StorageError> Connection::run_query(std::string_view sql, std::span<const Param> params,
                                                        RowCallback callback, void* context) {
  Statement statement(cache_);
  if (auto prepared = statement.prepare(db_, sql, params); !prepared) return std::unexpected(prepared.error());
  while (true) {
    const int rc = sqlite3_step(statement.get());
    if (rc == SQLITE_DONE) return {};
    if (rc != SQLITE_ROW) return std::unexpected(sqlite_failure(db_, rc));
    Row row(statement.get());
    const bool more = callback(context, row);
    if (row.failed()) return std::unexpected(database_failure(*row.failure()));
    if (!more) return {};
  }
}

std::int64_t Connection::last_insert_rowid() const { return sqlite3_last_insert_rowid(db_); }

// SQLite leaves autocommit mode at BEGIN and returns to it at COMMIT or ROLLBACK, also when it
// rolls back by itself after an error.
bool Connection::in_transaction() const { return sqlite3_get_autocommit(db_) == 0; }

// Runs all statements of the text in order, without parameters and ignoring rows. It stops at the
// first failure, and what ran before it remains unless a transaction around it is rolled back.
std::expected<void, StorageError> Connection::batch(std::string_view sql) {
  if (auto writable = check_write(); !writable) return std::unexpected(std::move(writable.error()));
  // sqlite3_exec wants a terminated text.
  const std::string text(sql);
  char* message = nullptr;
  const int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &message);
  if (rc != SQLITE_OK) {
    // The message is copied before it is freed, as SQLite allocated it.
    std::string cause = message != nullptr ? message : sqlite3_errstr(rc);
    sqlite3_free(message);
    return std::unexpected(database_failure(StorageCause{std::move(cause), rc}));
  }
  return {};
}

// A deferred transaction takes no lock until its first read or write, so a busy database may show
// up only at a later statement. SQLite refuses a BEGIN inside an open transaction, so these do not
// nest.
std::expected<Transaction, StorageError> Connection::begin() {
  if (auto begun = batch("BEGIN DEFERRED"); !begun) return std::unexpected(begun.error());
  return Transaction(this);
}

Transaction::~Transaction() {
  if (connection_ != nullptr) rollback();
}

// Gives up the connection first, so neither a second call nor the destructor acts again; a second
// commit just succeeds.
std::expected<void, StorageError> Transaction::commit() {
  Connection* connection = std::exchange(connection_, nullptr);
  if (connection == nullptr) return {};
  auto committed = connection->batch("COMMIT");
  // A COMMIT that fails, for example because the database is busy, can leave the transaction open.
  // It is rolled back here, or the next BEGIN on this connection would fail. The caller still gets
  // the COMMIT's error.
  if (!committed && connection->in_transaction()) {
    sqlite3_exec(connection->raw(), "ROLLBACK", nullptr, nullptr, nullptr);
  }
  return committed;
}

// May be called repeatedly. SQLite may already have ended the transaction after an error, and a
// ROLLBACK would then fail, hence the look at in_transaction.
void Transaction::rollback() {
  Connection* connection = std::exchange(connection_, nullptr);
  // A failed rollback is not reported: the transaction is over either way.
  if (connection != nullptr && connection->in_transaction()) {
    sqlite3_exec(connection->raw(), "ROLLBACK", nullptr, nullptr, nullptr);
  }
}

// ---- Row --------------------------------------------------------------------------------

namespace {

std::string_view type_name(int type) {
  switch (type) {
    case SQLITE_INTEGER: return "integer";
    case SQLITE_FLOAT: return "real";
    case SQLITE_TEXT: return "text";
    case SQLITE_BLOB: return "blob";
    default: return "null";
  }
}

}  // namespace

// Makes texts such as "column 4 (port) as integer: invalid type: text, expected integer". Columns
// count from 0.
void Row::fail(int column, std::string_view value_type, std::string_view cause) {
  if (failure_) return;  // the first failure is the one reported
  const char* name = sqlite3_column_name(statement_, column);
  failure_ = fmt::format("column {} ({}) as {}: {}", column, name != nullptr ? name : "?", value_type, cause);
}

// An integer is accepted where a real is wanted, as the conversion is natural; no other pair is.
// The type is asked before the value is read, because reading can convert the value and make the
// type meaningless.
bool Row::expect(int column, int type, std::string_view value_type) {
  const int found = sqlite3_column_type(statement_, column);
  if (found == type || (type == SQLITE_FLOAT && found == SQLITE_INTEGER)) return true;
  fail(column, value_type, fmt::format("invalid type: {}, expected {}", type_name(found), value_type));
  return false;
}

bool Row::is_null(int column) const { return sqlite3_column_type(statement_, column) == SQLITE_NULL; }

// The size is asked after the text, since it then refers to the bytes just returned. Using it
// keeps zero bytes inside the text. A NULL is a mismatch here and is recorded as a failure.
std::string Row::text(int column) {
  if (!expect(column, SQLITE_TEXT, "text")) return {};
  const auto* bytes = reinterpret_cast<const char*>(sqlite3_column_text(statement_, column));
  const int size = sqlite3_column_bytes(statement_, column);
  return bytes != nullptr ? std::string(bytes, static_cast<std::size_t>(size)) : std::string();
}

// Lets NULL through as an empty optional, but a value of another type still fails the row.
std::optional<std::string> Row::optional_text(int column) {
  if (is_null(column)) return std::nullopt;
  return text(column);
}

// The 0 after a mismatch is not data: the failure is recorded, and run_query turns it into an
// error.
std::int64_t Row::integer(int column) {
  if (!expect(column, SQLITE_INTEGER, "integer")) return 0;
  return sqlite3_column_int64(statement_, column);
}

std::optional<std::int64_t> Row::optional_integer(int column) {
  if (is_null(column)) return std::nullopt;
  return integer(column);
}

double Row::real(int column) {
  if (!expect(column, SQLITE_FLOAT, "real")) return 0.0;
  return sqlite3_column_double(statement_, column);
}

// Nonzero is true. The column must hold an integer, so a NULL fails the row instead of reading as
// false.
bool Row::flag(int column) { return integer(column) != 0; }

}  // namespace kova::storage
