// Opening the store (fresh file with every script, and a 50 MB file) beside the same
// statements through plain SQLite, timed in one run and reported as a ratio.
#include <sqlite3.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "bench_support.hpp"
#include "kova/benchkit/peak_memory.hpp"
#include "kova/storage/migrations.hpp"
#include "kova/storage/store.hpp"

namespace {

using kova::storage::bench::BenchDir;
using kova::storage::bench::elapsed_seconds;
using kova::storage::bench::raw_exec;

// What open() does, written directly against SQLite.
void raw_open_close(const std::filesystem::path& path) {
  sqlite3* db = nullptr;
  // CREATE is needed because the fresh file benchmark deletes the database just before this call.
  sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX,
                  nullptr);
  raw_exec(db, "PRAGMA foreign_keys=ON; PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL; PRAGMA busy_timeout=5000;");
  // The check reads through the database, so its cost grows with the file. This is the step that
  // makes the size of the file matter.
  raw_exec(db, "PRAGMA quick_check(1)");
  sqlite3_stmt* statement = nullptr;
  // Looks for the table first, since preparing a query on a missing table fails. On a fresh file
  // version stays 0 and each script runs.
  sqlite3_prepare_v2(db, "SELECT 1 FROM sqlite_master WHERE type='table' AND name='schema_migrations'", -1, &statement,
                     nullptr);
  const bool has_table = sqlite3_step(statement) == SQLITE_ROW;
  sqlite3_finalize(statement);
  std::int64_t version = 0;
  if (has_table) {
    // COALESCE turns the NULL that MAX gives for an empty table into 0.
    sqlite3_prepare_v2(db, "SELECT COALESCE(MAX(version), 0) FROM schema_migrations", -1, &statement, nullptr);
    sqlite3_step(statement);
    version = sqlite3_column_int64(statement, 0);
    sqlite3_finalize(statement);
  }
  const auto scripts = kova::storage::migration_scripts();
  // The version doubles as the index of the next script: at version 3 with five scripts, indexes 3
  // and 4 run. At or above the script count the loop does nothing. The loop writes no version row
  // itself.
  for (auto n = version; n < static_cast<std::int64_t>(scripts.size()); ++n) {
    raw_exec(db, std::string(scripts[static_cast<std::size_t>(n)]));
  }
  raw_exec(db, "PRAGMA wal_checkpoint(TRUNCATE); PRAGMA optimize;");
  sqlite3_close(db);
}

// Covers opening and closing together, to match raw_open_close. A failure on either side aborts,
// so a failed open cannot pass for a fast one.
void kova_open_close(const std::filesystem::path& path) {
  auto store = kova::storage::open(path);
  if (!store) std::abort();
  if (!kova::storage::close(*store)) std::abort();
}

// The -wal and -shm files must go along with the main file, or a new database could meet the log
// of the old one. Removing a file that is not there is no error, so the first iteration needs no
// special case.
void remove_database(const std::filesystem::path& path) {
  for (const char* suffix : {"", "-wal", "-shm"}) std::filesystem::remove(path.string() + suffix);
}

// Both sides start from a missing file in each iteration. The deletions stand outside the two
// timed spans.
void BM_OpenFreshFile(benchmark::State& state) {
  BenchDir dir;
  const auto path = dir.path() / "fresh.sqlite3";
  double kova_total = 0, raw_total = 0;
  for (auto _ : state) {
    remove_database(path);
    auto start = std::chrono::steady_clock::now();
    kova_open_close(path);
    const double kova = elapsed_seconds(start);
    remove_database(path);
    start = std::chrono::steady_clock::now();
    raw_open_close(path);
    const double raw = elapsed_seconds(start);
    state.SetIterationTime(kova);
    kova_total += kova;
    raw_total += raw;
  }
  state.counters["raw_ms"] = benchmark::Counter(raw_total * 1e3 / static_cast<double>(state.iterations()));
  state.counters["ratio"] = benchmark::Counter(kova_total / raw_total);
  kova::benchkit::report_peak_memory(state);
}
BENCHMARK(BM_OpenFreshFile)->UseManualTime()->Unit(benchmark::kMillisecond);

// The file is built once per call, before the loop, and then reopened by both sides in turn. It is
// already at the current version, so no scripts run and the time goes to the checks and the
// clean-up on closing.
void BM_OpenFiftyMegabyteFile(benchmark::State& state) {
  BenchDir dir;
  const auto path = dir.path() / "large.sqlite3";
  kova::storage::bench::make_large_database(path, 50 * 1024 * 1024);
  double kova_total = 0, raw_total = 0;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    kova_open_close(path);
    const double kova = elapsed_seconds(start);
    start = std::chrono::steady_clock::now();
    raw_open_close(path);
    const double raw = elapsed_seconds(start);
    state.SetIterationTime(kova);
    kova_total += kova;
    raw_total += raw;
  }
  // Reads the actual size after the loop, in units of 1,048,576 bytes, because the size asked for
  // was only an estimate.
  state.counters["file_mb"] = benchmark::Counter(static_cast<double>(std::filesystem::file_size(path)) / 1048576.0);
  state.counters["raw_ms"] = benchmark::Counter(raw_total * 1e3 / static_cast<double>(state.iterations()));
  state.counters["ratio"] = benchmark::Counter(kova_total / raw_total);
  kova::benchkit::report_peak_memory(state);
}
BENCHMARK(BM_OpenFiftyMegabyteFile)->UseManualTime()->Unit(benchmark::kMillisecond);

}  // namespace
