// Temporary folders, raw SQLite access and log captures for the store tests.
#pragma once

#include <sqlite3.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "kova/log/log.hpp"
#include "kova/storage/migrations.hpp"
#include "kova/storage/store.hpp"

namespace kova::storage::testing {

class TempDir {
 public:
  TempDir() {
    static std::atomic<int> counter{0};
    std::random_device random;
    path_ = std::filesystem::temp_directory_path() /
            ("kova-storage-test-" + std::to_string(random()) + "-" + std::to_string(counter++));
    std::filesystem::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path db() const { return path_ / std::string(database_file_name); }

 private:
  std::filesystem::path path_;
};

// A second, plain connection to the same file, as another process would hold it.
class RawDb {
 public:
  explicit RawDb(const std::filesystem::path& path) {
    EXPECT_EQ(sqlite3_open(path.string().c_str(), &db_), SQLITE_OK);
  }
  ~RawDb() { sqlite3_close(db_); }
  RawDb(const RawDb&) = delete;
  RawDb& operator=(const RawDb&) = delete;

  // Runs SQL and fails the test on error.
  void exec(const std::string& sql) {
    char* message = nullptr;
    const int rc = sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &message);
    EXPECT_EQ(rc, SQLITE_OK) << (message ? message : "") << "\n" << sql;
    sqlite3_free(message);
  }
  // Every row of a query, columns joined by "|", NULL as "NULL".
  std::vector<std::string> rows(const std::string& sql) {
    std::vector<std::string> out;
    sqlite3_stmt* statement = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db_, sql.c_str(), -1, &statement, nullptr), SQLITE_OK) << sqlite3_errmsg(db_);
    while (statement && sqlite3_step(statement) == SQLITE_ROW) {
      std::string line;
      for (int i = 0; i < sqlite3_column_count(statement); ++i) {
        if (i) line += '|';
        const auto* text = sqlite3_column_text(statement, i);
        line += text ? reinterpret_cast<const char*>(text) : "NULL";
      }
      out.push_back(line);
    }
    sqlite3_finalize(statement);
    return out;
  }
  std::string value(const std::string& sql) {
    auto all = rows(sql);
    return all.empty() ? std::string("<none>") : all.front();
  }
  // Applies scripts 1..version, as an older program would have left the file.
  void apply_scripts(std::int64_t version) {
    exec("PRAGMA synchronous=OFF");  // an older file is being made, not kept: skip the syncs
    const auto scripts = migration_scripts();
    for (std::int64_t n = 1; n <= version; ++n) exec(std::string(scripts[static_cast<std::size_t>(n - 1)]));
  }
  sqlite3* get() { return db_; }

 private:
  sqlite3* db_ = nullptr;
};

inline std::vector<std::string> storage_failures(const kova::log::Capture& capture) {
  std::vector<std::string> out;
  for (const auto& record : capture.records()) {
    if (record.target == "storage" && record.line.starts_with("event=storage_failed")) out.push_back(record.line);
  }
  return out;
}

// A fresh store in a temporary folder.
class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = open(dir.db());
    ASSERT_TRUE(opened.has_value()) << opened.error().diagnostic();
    store.emplace(std::move(*opened));
  }
  Store& s() { return *store; }

  TempDir dir;
  std::optional<Store> store;
};

}  // namespace kova::storage::testing
