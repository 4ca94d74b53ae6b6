// The store: the one connection to "kova-zirurur.sqlite3", guarded by one lock that every
// store operation takes first. Opened once at start-up, closed once at shutdown.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "kova/storage/connection.hpp"
#include "kova/storage/storage_error.hpp"

namespace kova::storage {

// The file name inside the data root.
inline constexpr std::string_view database_file_name = "kova-zirurur.sqlite3";

struct OpenOptions {
  // How long a statement waits for a write lock held by another process. Tests shorten it.
  std::chrono::milliseconds busy_timeout{5000};
};

class Store;

// The connection while an operation holds the store lock. Dropping it releases the lock; when
// it is dropped by an exception in flight, the lock is marked failed for good first, and every
// later operation of the process fails with Database.
class ConnectionGuard {
 public:
  ConnectionGuard(ConnectionGuard&& other) noexcept;
  ConnectionGuard& operator=(ConnectionGuard&&) = delete;
  ConnectionGuard(const ConnectionGuard&) = delete;
  ~ConnectionGuard();

  Connection& operator*() { return connection_; }
  Connection* operator->() { return &connection_; }

 private:
  friend class Store;
  struct Held;
  ConnectionGuard(std::unique_ptr<Held> held, Connection connection);

  std::unique_ptr<Held> held_;
  Connection connection_;
  int uncaught_at_start_;
};

class Store {
 public:
  Store(Store&&) noexcept;
  Store& operator=(Store&&) noexcept;
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;
  ~Store();

  // The first step of every store operation: waits for the lock, then yields the connection,
  // or Database (the lock was marked failed; logged) or Closed (not logged).
  std::expected<ConnectionGuard, StorageError> lock_connection();

  // What is wrong with the database file while the store is open: deleted or replaced under
  // it (every write then fails with Database; reads still see the open file). Nothing when all
  // is well. Never waits for the lock.
  std::optional<std::string> file_problem() const;

  // Runs op with the connection under the lock: the usual shape of a store operation.
  template <typename Op>
  auto with_connection(Op&& op) -> std::invoke_result_t<Op&, Connection&>;

 private:
  friend std::expected<Store, StorageError> open(const std::filesystem::path&, const OpenOptions&);
  friend std::expected<void, StorageError> close(Store&);
  friend class ConnectionGuard;
  struct State;
  explicit Store(std::unique_ptr<State> state);

  std::unique_ptr<State> state_;
};

// A new database file written and synced beside its name ahead of open(), so that other durable
// work of the caller's may run meanwhile; it takes the name only with publish(), where that is
// still free, and its folder is synced then. Dropped unpublished, it goes. It holds nothing where
// a file already stands at the path or where it could not be written; the name never holds
// anything but the whole file.
class NewDatabaseFile {
 public:
  static NewDatabaseFile prepare(const std::filesystem::path& path);
  NewDatabaseFile(NewDatabaseFile&&) noexcept;
  NewDatabaseFile& operator=(NewDatabaseFile&&) noexcept;
  ~NewDatabaseFile();
  // False when it held nothing or the name was taken meanwhile (another start of the same root,
  // whose file then stands), or when the system refused the file its name.
  bool publish();
  // Why the file could not be written or named (logged once, as a Database error; see
  // out_of_room): what open() fails with where nothing stands at the path. Nothing while the
  // file waits, once it took its name, or where another file stands there.
  const std::optional<StorageError>& failure() const { return failure_; }

 private:
  struct Written;
  NewDatabaseFile(std::filesystem::path path, std::unique_ptr<Written> written, std::optional<StorageError> failure);
  std::filesystem::path path_;
  std::unique_ptr<Written> written_;
  std::optional<StorageError> failure_;
};

// Whether a failure is a disk (or a file size limit) without room for what was to be written:
// its cause is then a sentence for the user that says so (SQLite's own, or the store's for a
// new file, with the folder and the figures).
bool out_of_room(const StorageError& error);

// Opens the database file, applies the connection settings, checks the file's integrity, brings
// its schema to the current version and returns the store. A missing file is made whole beside
// its name first (NewDatabaseFile); where that cannot be done the open fails with the reason and
// leaves nothing at the name.
std::expected<Store, StorageError> open(const std::filesystem::path& path, const OpenOptions& options = {});

// Checkpoints the log, refreshes the planner statistics and closes the connection; later
// operations answer Closed. Closing twice is harmless.
std::expected<void, StorageError> close(Store& store);

template <typename Op>
auto Store::with_connection(Op&& op) -> std::invoke_result_t<Op&, Connection&> {
  auto guard = lock_connection();
  if (!guard) return std::unexpected(std::move(guard.error()));
  return op(**guard);
}

}  // namespace kova::storage
