// Opening, locking and closing the store.
#include "kova/storage/store.hpp"

#include <sqlite3.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <exception>
#include <mutex>
#include <string>

#include <fmt/format.h>

#include "kova/storage/migrations.hpp"
#include "statement_cache.hpp"

namespace kova::storage {

namespace {

constexpr std::string_view poisoned_text = "the storage lock was poisoned by an earlier panic";
constexpr int open_flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
static_assert(open_flags == 0x8046);

// Runs "PRAGMA quick_check(1)"; anything but "ok" fails the open.
std::expected<void, StorageError> check_integrity(Connection& connection) {
  auto verdict = connection.query_one("PRAGMA quick_check(1)", {}, [](Row& row) { return row.text(0); });
  if (!verdict) return std::unexpected(std::move(verdict.error()));
  if (*verdict != "ok") {
    return std::unexpected(database_failure("the database failed its integrity check: " + *verdict));
  }
  return {};
}

// Finalises the statements still held for the connection and closes it. The close comes
// first: it disconnects virtual tables (the full-text index), which finalise statements of
// their own; finalising those from outside beforehand would free them twice.
int close_connection(sqlite3* db) {
  int rc = sqlite3_close(db);
  if (rc == SQLITE_BUSY) {
    while (sqlite3_stmt* left = sqlite3_next_stmt(db, nullptr)) sqlite3_finalize(left);
    rc = sqlite3_close(db);
  }
  return rc;
}

void close_quietly(sqlite3* db) { close_connection(db); }

}  // namespace

struct Store::State {
  std::mutex mutex;
  bool poisoned = false;  // set when an operation was cut short by an exception; never cleared
  sqlite3* db = nullptr;  // empty after close, for the rest of the process
  StatementCache statements;  // finalised before the connection closes
  // The open file as the path named it at open; fixed from then on, so read without the lock.
  std::filesystem::path path;
  std::optional<std::pair<dev_t, ino_t>> identity;

  // The file the connection writes into must still be the one the path names: a file deleted or
  // replaced under a running store takes every later write with it at the next start.
  std::optional<std::string> file_problem() const {
    if (!identity) return std::nullopt;
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
      if (errno == ENOENT) return "the database file " + path.string() + " was deleted while the application ran";
      return "the database file " + path.string() + " cannot be checked: " + std::strerror(errno);
    }
    if (std::pair(st.st_dev, st.st_ino) != *identity) {
      return "the database file " + path.string() + " was replaced while the application ran";
    }
    return std::nullopt;
  }
  // The write check of the store's connection.
  static std::expected<void, StorageError> check_writable(const void* context) {
    if (auto problem = static_cast<const State*>(context)->file_problem())
      return std::unexpected(database_failure(*problem));
    return {};
  }
};

struct ConnectionGuard::Held {
  std::unique_lock<std::mutex> lock;
  Store::State* state;
};

ConnectionGuard::ConnectionGuard(std::unique_ptr<Held> held, Connection connection)
    : held_(std::move(held)), connection_(connection), uncaught_at_start_(std::uncaught_exceptions()) {}

ConnectionGuard::ConnectionGuard(ConnectionGuard&& other) noexcept
    : held_(std::move(other.held_)), connection_(other.connection_), uncaught_at_start_(other.uncaught_at_start_) {}

ConnectionGuard::~ConnectionGuard() {
  if (held_ && std::uncaught_exceptions() > uncaught_at_start_) held_->state->poisoned = true;
}

Store::Store(std::unique_ptr<State> state) : state_(std::move(state)) {}
Store::Store(Store&&) noexcept = default;
Store& Store::operator=(Store&&) noexcept = default;

Store::~Store() {
  // A store dropped without close() (a failed start-up, tests) still releases the file.
  // An operation still running on another thread (a blocking task that outlived its caller)
  // finishes with its statements first.
  if (!state_) return;
  std::lock_guard lock(state_->mutex);
  if (state_->db != nullptr) {
    state_->statements.clear();
    close_quietly(state_->db);
  }
}

std::expected<ConnectionGuard, StorageError> Store::lock_connection() {
  if (!state_) return std::unexpected(StorageError(StorageErrorKind::Closed));
  std::unique_lock lock(state_->mutex);
  if (state_->poisoned) return std::unexpected(database_failure(poisoned_text));
  if (state_->db == nullptr) return std::unexpected(StorageError(StorageErrorKind::Closed));
  // Writes are refused rather than acknowledged into a file nobody will open again.
  Connection connection(state_->db, &state_->statements, &State::check_writable, state_.get());
  return ConnectionGuard(std::make_unique<ConnectionGuard::Held>(std::move(lock), state_.get()), connection);
}

std::expected<Store, StorageError> open(const std::filesystem::path& path, const OpenOptions& options) {
  const std::string name = path.string();
  if (name.find('\0') != std::string::npos) {
    return std::unexpected(database_failure("the database path cannot be passed to SQLite"));
  }
  // A file that does not exist yet is made whole beside its name, in two syncs instead of
  // SQLite's six for creating it in place. Where that cannot be done (a full disk), the open
  // fails: a file SQLite made in place would stand without its schema should the start end here.
  if (auto fresh = NewDatabaseFile::prepare(path); !fresh.publish() && fresh.failure()) {
    struct stat st {};
    if (::lstat(name.c_str(), &st) != 0) return std::unexpected(*fresh.failure());
  }
  sqlite3* db = nullptr;
  const int rc = sqlite3_open_v2(name.c_str(), &db, open_flags, nullptr);
  if (rc != SQLITE_OK) {
    std::string message = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(rc);
    if (db != nullptr) sqlite3_close(db);
    return std::unexpected(database_failure(StorageCause{std::move(message), rc}));
  }
  Connection connection(db);
  const auto fail = [db](StorageError error) {
    close_quietly(db);
    return std::unexpected(std::move(error));
  };

  const std::string pragmas = fmt::format(
      "PRAGMA foreign_keys=ON; PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL; PRAGMA busy_timeout={};",
      options.busy_timeout.count());
  if (auto applied = connection.batch(pragmas); !applied) return fail(applied.error());
  // The integrity check runs before the migrations, so a damaged file is never migrated.
  if (auto checked = check_integrity(connection); !checked) return fail(checked.error());
  if (auto migrated = migrate(connection); !migrated) return fail(migrated.error());

  auto state = std::make_unique<Store::State>();
  state->db = db;
  state->path = path;
  // The identity of the file the connection holds: taken from the path now that the file is
  // open, and kept only when SQLite agrees that the path still names its file.
  struct stat st {};
  int moved = 1;
  if (::stat(name.c_str(), &st) == 0 &&
      sqlite3_file_control(db, "main", SQLITE_FCNTL_HAS_MOVED, &moved) == SQLITE_OK && moved == 0) {
    state->identity = std::pair(st.st_dev, st.st_ino);
  }
  return Store(std::move(state));
}

bool out_of_room(const StorageError& error) {
  return error.kind() == StorageErrorKind::Database && error.cause() && error.cause()->sqlite_code == SQLITE_FULL;
}

std::optional<std::string> Store::file_problem() const {
  // Without the lock: the path and identity never change after the open.
  return state_ ? state_->file_problem() : std::nullopt;
}

std::expected<void, StorageError> close(Store& store) {
  if (!store.state_) return {};
  std::lock_guard lock(store.state_->mutex);
  if (store.state_->poisoned) return std::unexpected(database_failure(poisoned_text));
  sqlite3* db = std::exchange(store.state_->db, nullptr);
  if (db == nullptr) return {};

  store.state_->statements.clear();
  Connection connection(db);
  auto settled = connection.batch("PRAGMA wal_checkpoint(TRUNCATE); PRAGMA optimize;");
  if (const int rc = close_connection(db); rc != SQLITE_OK) {
    auto failure = database_failure(StorageCause{sqlite3_errstr(rc), rc});
    if (settled) return std::unexpected(std::move(failure));
  }
  return settled;
}

}  // namespace kova::storage
