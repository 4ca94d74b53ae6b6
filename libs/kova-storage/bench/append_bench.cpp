// Appending at the retention limits: a price alert firing with 200 kept, a saved story with
// 200 kept. Each store call is timed beside the same statements through plain SQLite (prepared
// per call, as the store does) in the same run, and reported as a ratio.
#include <sqlite3.h>

#include <benchmark/benchmark.h>

#include <chrono>
#include <string>

#include "bench_support.hpp"
#include "kova/benchkit/peak_memory.hpp"
#include "kova/storage/encodings.hpp"
#include "kova/storage/news.hpp"
#include "kova/storage/price_alerts.hpp"

namespace {

using kova::storage::bench::BenchDir;
using kova::storage::bench::elapsed_seconds;

// One statement prepared, bound with texts/integers, stepped to the end and finalised.
void raw_run(sqlite3* db, const char* sql, std::initializer_list<std::string> texts, std::int64_t limit = -1) {
  // Prepares on every call on purpose, so the plain side pays the same parsing and planning cost
  // that the store pays per call.
  sqlite3_stmt* statement = nullptr;
  sqlite3_prepare_v2(db, sql, -1, &statement, nullptr);
  // SQLite numbers parameters from 1. The loop leaves index at the slot after the last text, so an
  // optional limit lands right behind the texts. With no texts, as in the trimming calls, the
  // limit becomes ?1.
  int index = 1;
  for (const auto& text : texts) sqlite3_bind_text(statement, index++, text.c_str(), -1, SQLITE_TRANSIENT);
  // A negative limit means the statement has no integer parameter, which is why the default of -1
  // skips the bind.
  if (limit >= 0) sqlite3_bind_int64(statement, index, limit);
  // INSERT and DELETE finish on the first step and yield no rows. For a SELECT the loop reads each
  // column of each row, and DoNotOptimize keeps the compiler from dropping those reads, so
  // fetching the data stays part of the measured time.
  while (sqlite3_step(statement) == SQLITE_ROW) {
    for (int i = 0; i < sqlite3_column_count(statement); ++i) benchmark::DoNotOptimize(sqlite3_column_text(statement, i));
  }
  sqlite3_finalize(statement);
}

// Opens a second connection to a file the store has already created. There is no CREATE flag, so
// the file must exist first. foreign_keys and synchronous belong to a connection and not to the
// file, so they have to be set again here. NOMUTEX means the handle must not be used from two
// threads at once.
sqlite3* raw_open(const std::filesystem::path& path) {
  sqlite3* db = nullptr;
  sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_NOMUTEX, nullptr);
  kova::storage::bench::raw_exec(db, "PRAGMA foreign_keys=ON; PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;");
  return db;
}

// Both sides append to the same table of the same file, in turn, so each works on a table of the
// same size. Only the store's time becomes the benchmark time; the plain time is visible through
// the counters.
void BM_RecordAlertFiringAtLimit(benchmark::State& state) {
  BenchDir dir;
  // Opened before raw_open, because this call creates the file and its tables. It is declared
  // after dir, so it is destroyed before the folder is removed.
  auto store = kova::storage::open(dir.path() / "kova.sqlite3");
  if (!store) std::abort();
  namespace pa = kova::storage::price_alerts;
  pa::PriceAlertEventDraft firing{.alert_id = "alert-1", .symbol = "AAPL",
                                  .parameter = kova::domain::AlertParameter::Price,
                                  .op = kova::domain::AlertOperator::AtOrAbove,
                                  .threshold = kova::Decimal::parse("187.50").value(),
                                  .value = kova::Decimal::parse("187.55").value(),
                                  .fired_at = "2025-03-07T14:30:00.123+00:00"};
  // Fills the table to the limit before timing, so the first measured append already has an old
  // row to push out.
  for (int i = 0; i < 200; ++i) {
    if (!pa::record_event(*store, firing)) std::abort();
  }
  sqlite3* raw = raw_open(dir.path() / "kova.sqlite3");
  double kova_total = 0, raw_total = 0;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    if (!pa::record_event(*store, firing)) std::abort();
    const double kova = elapsed_seconds(start);
    start = std::chrono::steady_clock::now();
    // No BEGIN is issued, so this INSERT and the DELETE after it each commit on their own, and
    // both commits fall inside the plain time.
    raw_run(raw,
            "INSERT INTO price_alert_events(alert_id, symbol, parameter, operator, threshold, value, fired_at) "
            "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)",
            {"alert-1", "AAPL", "price", "above", "187.5", "187.55", "2025-03-07T14:30:00.123+00:00"});
    // Keeps the 200 highest ids. With 200 rows before the insert there are now 201, so the row
    // with the lowest id goes and the next iteration starts at 200 again.
    raw_run(raw,
            "DELETE FROM price_alert_events WHERE id NOT IN (SELECT id FROM price_alert_events ORDER BY id DESC "
            "LIMIT ?1)",
            {}, 200);
    const double plain = elapsed_seconds(start);
    state.SetIterationTime(kova);
    kova_total += kova;
    raw_total += plain;
  }
  sqlite3_close(raw);
  // Mean plain time per iteration in microseconds: a total of 0.02 s over 1,000 iterations gives
  // 20.
  state.counters["raw_us"] = benchmark::Counter(raw_total * 1e6 / static_cast<double>(state.iterations()));
  // A ratio of totals, not a mean of ratios per iteration: 1.0 means equal cost, 1.5 means the
  // store took half as long again.
  state.counters["ratio"] = benchmark::Counter(kova_total / raw_total);
  kova::benchkit::report_peak_memory(state);
}
// UseManualTime makes the library use the values given to SetIterationTime. Without it the plain
// statements in the loop would count towards the reported time too.
BENCHMARK(BM_RecordAlertFiringAtLimit)->UseManualTime()->Unit(benchmark::kMicrosecond);

void BM_SaveStoryAtLimit(benchmark::State& state) {
  BenchDir dir;
  auto store = kova::storage::open(dir.path() / "kova.sqlite3");
  if (!store) std::abort();
  kova::domain::SavedNewsDraft draft{.id = "", .headline = "Fed holds rates steady as inflation cools",
                                     .source = "Wire", .url = "https://example.invalid/story",
                                     .symbols = {"SPY", "TLT"}, .category = "markets",
                                     .published_at = "2025-03-07T14:30:00Z",
                                     .summary = std::string(300, 's')};
  // Each seed needs its own id. The id is the conflict key, so a repeated one would update a row
  // and the table would never reach 200.
  for (int i = 0; i < 200; ++i) {
    draft.id = "seed-" + std::to_string(i);
    if (!kova::storage::news::set_saved(*store, draft, true)) std::abort();
  }
  sqlite3* raw = raw_open(dir.path() / "kova.sqlite3");
  double kova_total = 0, raw_total = 0;
  int n = 0;
  for (auto _ : state) {
    // A new id per iteration makes the save an insert and not an update. The store's ids start
    // with "story-" and the plain ones with "raw-", so both can share the number n without meeting
    // in the table.
    draft.id = "story-" + std::to_string(n);
    auto start = std::chrono::steady_clock::now();
    if (!kova::storage::news::set_saved(*store, draft, true)) std::abort();
    const double kova = elapsed_seconds(start);
    const std::string raw_id = "raw-" + std::to_string(n++);
    // Read before the plain clock starts, so making the timestamp is not charged to the plain
    // statements.
    const std::string now = kova::storage::now_text();
    start = std::chrono::steady_clock::now();
    raw_run(raw,
            "INSERT INTO saved_news(id, headline, source, url, summary, symbols_json, category, published_at, "
            "saved_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9) ON CONFLICT(id) DO UPDATE SET "
            "headline=excluded.headline, source=excluded.source, url=excluded.url, summary=excluded.summary, "
            "symbols_json=excluded.symbols_json, category=excluded.category, published_at=excluded.published_at",
            {raw_id, draft.headline, draft.source, draft.url, *draft.summary, "[\"SPY\",\"TLT\"]", draft.category,
             draft.published_at, now});
    // Rows with equal saved_at are ordered by id, which keeps the choice of the row to drop well
    // defined.
    raw_run(raw, "DELETE FROM saved_news WHERE id NOT IN (SELECT id FROM saved_news ORDER BY saved_at DESC, id LIMIT ?1)",
            {}, 200);
    // Reads the whole kept list back, up to 200 rows, as the last of the three plain statements.
    // This read is part of the plain total, so dropping it would raise the ratio.
    raw_run(raw,
            "SELECT id, headline, source, url, summary, symbols_json, category, published_at, saved_at FROM "
            "saved_news ORDER BY saved_at DESC, id ASC",
            {});
    const double plain = elapsed_seconds(start);
    state.SetIterationTime(kova);
    kova_total += kova;
    raw_total += plain;
  }
  sqlite3_close(raw);
  state.counters["raw_us"] = benchmark::Counter(raw_total * 1e6 / static_cast<double>(state.iterations()));
  state.counters["ratio"] = benchmark::Counter(kova_total / raw_total);
  kova::benchkit::report_peak_memory(state);
}
BENCHMARK(BM_SaveStoryAtLimit)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace
