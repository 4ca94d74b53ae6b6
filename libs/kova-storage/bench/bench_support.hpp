// Temporary folders and plain SQLite helpers for the store benchmarks.
#pragma once

#include <sqlite3.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>

#include "kova/storage/store.hpp"

namespace kova::storage::bench {

// Owns a folder for the lifetime of the object. Declare it before any store or connection that
// uses the folder, so that those are destroyed first and the files are closed when the folder is
// deleted.
class BenchDir {
 public:
  BenchDir() {
    std::random_device random;
    // The random suffix keeps runs at the same time from sharing a folder.
    path_ = std::filesystem::temp_directory_path() / ("kova-storage-bench-" + std::to_string(random()));
    std::filesystem::create_directories(path_);
  }
  ~BenchDir() {
    // The error_code overload reports failure without throwing, which matters in a destructor.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

inline double elapsed_seconds(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Accepts several statements separated by semicolons. Any error ends the process, so no timing is
// reported for a setup that failed halfway.
inline void raw_exec(sqlite3* db, const std::string& sql) {
  char* message = nullptr;
  if (sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
    std::fprintf(stderr, "bench statement failed: %s\n", message ? message : "?");
    std::abort();
  }
}

// A current-version file of about `bytes`, mostly chat messages and cached instruments.
inline void make_large_database(const std::filesystem::path& path, std::uintmax_t bytes) {
  {
    // Opening and closing the store once creates the tables. The inner scope ends before the plain
    // connection starts to fill them.
    auto store = open(path);
    if (!store || !close(*store)) std::abort();
  }
  sqlite3* db = nullptr;
  sqlite3_open(path.c_str(), &db);
  // One transaction around the whole load; otherwise each row would be its own commit.
  raw_exec(db, "BEGIN");
  sqlite3_stmt* insert = nullptr;
  sqlite3_prepare_v2(db,
                     "INSERT INTO chat_messages(id, conversation_id, sender_id, content, reactions_json, created_at, "
                     "deleted) VALUES (?1, ?2, 'u', ?3, '[]', ?4, 0)",
                     -1, &insert, nullptr);
  const std::string content(900, 'm');
  std::uintmax_t written = 0;
  for (int i = 0; written < bytes; ++i) {
    const std::string id = "message-" + std::to_string(i);
    // Spreads the messages over 500 conversations: message 501 goes to conversation-1.
    const std::string conversation = "conversation-" + std::to_string(i % 500);
    // Starting at 100000 keeps the fraction six digits wide for i up to 899,999, so the times sort
    // as text in insertion order.
    const std::string created = "2025-03-07T10:00:00." + std::to_string(100000 + i) + "+00:00";
    sqlite3_bind_text(insert, 1, id.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(insert, 2, conversation.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_bind_text(insert, 3, content.c_str(), -1, SQLITE_STATIC);
    sqlite3_bind_text(insert, 4, created.c_str(), -1, SQLITE_TRANSIENT);
    sqlite3_step(insert);
    sqlite3_reset(insert);
    // An estimate of 1,020 bytes per row, 900 of content and 120 for the rest. For 50 MiB
    // (52,428,800 bytes) the loop writes 51,401 rows; the real file size will differ.
    written += content.size() + 120;
  }
  sqlite3_finalize(insert);
  raw_exec(db, "COMMIT");
  // Moves pages still in the write-ahead log into the main file and empties the log, so later
  // opens do not inherit that work.
  raw_exec(db, "PRAGMA wal_checkpoint(TRUNCATE)");
  sqlite3_close(db);
}

}  // namespace kova::storage::bench
