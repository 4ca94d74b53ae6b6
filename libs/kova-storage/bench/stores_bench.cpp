// Research search, journal note search and blotter appends through the stores, each beside the
// same statements through plain SQLite in the same run: p50 and p99 latency and the ratio.
#include <sqlite3.h>

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "bench_support.hpp"
#include "kova/benchkit/peak_memory.hpp"
#include "kova/storage/journal_notes.hpp"
#include "kova/storage/orders.hpp"
#include "kova/storage/research.hpp"
#include "kova/storage/store.hpp"

namespace {

using kova::storage::bench::BenchDir;
using kova::storage::bench::raw_exec;
using Clock = std::chrono::steady_clock;

constexpr int kReports = 10'000;
constexpr int kNotes = 10'000;

// Research bodies are 1 MiB in the library's worst case; 10,000 of them make a 10 GB file,
// so the default is 64 KiB (the search never reads bodies). KOVA_BENCH_BODY_BYTES overrides.
std::size_t body_bytes() {
  // Text that does not start with a number gives 0 and so empty bodies. The size is later cast to
  // int for binding, so it has to fit in one.
  if (const char* text = std::getenv("KOVA_BENCH_BODY_BYTES")) return std::strtoull(text, nullptr, 10);
  return 64 * 1024;
}

// Built once, on first use: 20 stems with 10 forms each make 200 words. Form 0 is the bare stem,
// so the list holds "margin", "margin1" up to "margin9", and the search texts used below are drawn
// from it.
const std::vector<std::string>& vocabulary() {
  static const std::vector<std::string> words = [] {
    std::vector<std::string> out;
    const char* stems[] = {"energy", "outlook", "margin", "growth", "rates", "credit", "oil", "gas", "chips",
                           "cloud", "retail", "banks", "yield", "dividend", "guidance", "supply", "demand",
                           "capex", "pricing", "volume"};
    for (const char* stem : stems) {
      for (int i = 0; i < 10; ++i) out.push_back(std::string(stem) + (i == 0 ? "" : std::to_string(i)));
    }
    return out;
  }();
  return words;
}

// The generator comes from the caller with a fixed seed, so a repeated run of the same program
// gets the same text.
std::string words(std::mt19937& random, int count) {
  const auto& v = vocabulary();
  std::string out;
  for (int i = 0; i < count; ++i) {
    if (i) out += ' ';
    out += v[random() % v.size()];
  }
  return out;
}

// One entry per iteration on each side, pushed together, so equal indexes belong to the same
// query.
struct Latencies {
  std::vector<double> kova_us;
  std::vector<double> raw_us;
};

// Takes a copy, so sorting leaves the caller's order alone. The empty case returns early because
// size() - 1 would wrap around.
double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  // Rounds to the nearest rank. For 400 values p99 is 0.99 * 399 + 0.5 = 395.51, so index 395. For
  // 50 values it is 49.01, so index 49, which is simply the slowest sample.
  const auto index = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
  return values[std::min(index, values.size() - 1)];
}

void report(benchmark::State& state, const Latencies& l) {
  double kova_sum = 0, raw_sum = 0;
  for (double v : l.kova_us) kova_sum += v;
  for (double v : l.raw_us) raw_sum += v;
  state.counters["p50_us"] = percentile(l.kova_us, 0.50);
  state.counters["p99_us"] = percentile(l.kova_us, 0.99);
  state.counters["raw_p50_us"] = percentile(l.raw_us, 0.50);
  state.counters["raw_p99_us"] = percentile(l.raw_us, 0.99);
  // Compares total times, so slow queries weigh more than quick ones. The guard covers a run
  // without samples.
  state.counters["ratio"] = raw_sum > 0 ? kova_sum / raw_sum : 0;
  kova::benchkit::report_peak_memory(state);
}

// Times the call alone. Temporaries created inside f are also destroyed inside it, so freeing a
// result counts as part of the work.
template <typename F>
double time_us(F&& f) {
  const auto start = Clock::now();
  f();
  return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

// Needs a file that already exists, as there is no CREATE flag. The busy timeout makes this
// connection wait up to five seconds for a lock held by the store's connection on the same file.
sqlite3* raw_open(const std::filesystem::path& path) {
  sqlite3* db = nullptr;
  sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX, nullptr);
  raw_exec(db, "PRAGMA foreign_keys=ON; PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL; PRAGMA busy_timeout=5000;");
  return db;
}

// Passes the length explicitly and has SQLite take a copy, so callers can bind temporaries such as
// the result of words().
void bind_text(sqlite3_stmt* s, int i, const std::string& v) { sqlite3_bind_text(s, i, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT); }

// Runs one query with text parameters and collects the first column (what the stores do).
std::size_t raw_query(sqlite3* db, const std::string& sql, const std::vector<std::string>& params) {
  sqlite3_stmt* s = nullptr;
  // A statement that does not fit the schema stops the run here and cannot show up as a fast query
  // with no rows.
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &s, nullptr) != SQLITE_OK) std::abort();
  for (std::size_t i = 0; i < params.size(); ++i) bind_text(s, static_cast<int>(i + 1), params[i]);
  // The ids are copied because SQLite's column pointers expire at the next step, and because
  // building the list is part of the work to compare. The first column must not be NULL, since a
  // string is built straight from its pointer.
  std::vector<std::string> rows;
  while (sqlite3_step(s) == SQLITE_ROW) rows.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(s, 0)));
  sqlite3_finalize(s);
  return rows.size();
}

// ---- research search -----------------------------------------------------------------------

struct ResearchFixture {
  // The order of members matters: path is computed from dir, and destruction runs backwards. The
  // destructor closes raw, then the store goes, and the folder is deleted last.
  BenchDir dir;
  std::filesystem::path path = dir.path() / "research.sqlite3";
  std::optional<kova::storage::Store> store;
  sqlite3* raw = nullptr;

  ResearchFixture() {
    // The store comes first because it creates the file and the tables that the plain connection
    // fills.
    store.emplace(*kova::storage::open(path));
    sqlite3* db = raw_open(path);
    std::mt19937 random(7);
    // One body shared by the reports. It outlives the insert statements, which is what allows the
    // bind without a copy further down.
    const std::string body(body_bytes(), 'b');
    // A single transaction for 40,000 rows, four for each report.
    raw_exec(db, "BEGIN");
    sqlite3_stmt *report = nullptr, *ticker = nullptr, *search = nullptr, *text = nullptr;
    sqlite3_prepare_v2(db,
                       "INSERT INTO research_reports(id, title, author_name, kind, sectors, published_at, added_at, "
                       "summary, pages, bytes, sha256, file_name) VALUES (?1, ?2, 'Ann', ?3, ?4, ?5, ?6, ?7, 1, 1, ?8, ?9)",
                       -1, &report, nullptr);
    sqlite3_prepare_v2(db, "INSERT OR REPLACE INTO research_report_tickers VALUES (?1, ?2, ?3)", -1, &ticker, nullptr);
    // The search table gets its own row per report here; the text queries join it to
    // research_reports by id.
    sqlite3_prepare_v2(db, "INSERT INTO research_search VALUES (?1, ?2, 'Ann', ?3, ?4, ?5)", -1, &search, nullptr);
    sqlite3_prepare_v2(db, "INSERT INTO research_bodies VALUES (?1, ?2, ?3, '0')", -1, &text, nullptr);
    const char* kinds[] = {"note", "deepDive", "initiation", "macro", "thesis"};
    const char* sectors[] = {"Energy", "Technology", "Financials", "Utilities", "Health Care"};
    for (int i = 0; i < kReports; ++i) {
      const std::string id = "res-" + std::to_string(i);
      const std::string title = words(random, 6);
      const std::string summary = words(random, 60);
      const std::string sector = sectors[random() % 5];
      // 500 possible symbols over 10,000 reports, so about 20 reports for each.
      const std::string symbol = "T" + std::to_string(random() % 500);
      // Years 2020 to 2025, months 01 to 09, days 10 to 19. That is always a valid date of fixed
      // width, so comparing and sorting as text follows the calendar.
      const std::string day = "20" + std::to_string(20 + random() % 6) + "-0" + std::to_string(1 + random() % 9) + "-1" +
                              std::to_string(random() % 10);
      // 58 letters and six digits make 64 characters, the length of a SHA-256 in hex. The digits
      // differ for each report, so the values are unique.
      const std::string sha = std::string(58, 'a') + std::to_string(100000 + i);
      bind_text(report, 1, id);
      bind_text(report, 2, title);
      // Cycles through the kinds, 2,000 reports each, so the macro filter starts from a fifth of
      // the table.
      bind_text(report, 3, kinds[i % 5]);
      // The separator stands on both sides of the name, so a LIKE on separator, name, separator
      // matches a whole entry and not part of a longer one.
      bind_text(report, 4, "\x1f" + sector + "\x1f");
      bind_text(report, 5, day);
      bind_text(report, 6, "2026-01-01T00:00:00+00:00");
      bind_text(report, 7, summary);
      bind_text(report, 8, sha);
      bind_text(report, 9, sha + ".pdf");
      sqlite3_step(report);
      sqlite3_reset(report);
      bind_text(ticker, 1, id);
      bind_text(ticker, 2, symbol);
      // Odd rows are marked primary, so the primary_only case has something to filter out.
      sqlite3_bind_int(ticker, 3, i % 2);
      sqlite3_step(ticker);
      sqlite3_reset(ticker);
      bind_text(search, 1, id);
      bind_text(search, 2, title);
      bind_text(search, 3, summary);
      bind_text(search, 4, symbol);
      bind_text(search, 5, sector);
      sqlite3_step(search);
      sqlite3_reset(search);
      bind_text(text, 1, id);
      bind_text(text, 2, sha);
      sqlite3_bind_text(text, 3, body.data(), static_cast<int>(body.size()), SQLITE_STATIC);
      sqlite3_step(text);
      sqlite3_reset(text);
    }
    // Statements have to be finalised before sqlite3_close, which refuses to close a connection
    // that still has some.
    for (auto* s : {report, ticker, search, text}) sqlite3_finalize(s);
    raw_exec(db, "COMMIT");
    sqlite3_close(db);
    // The timed queries get a connection of their own, opened after the load.
    raw = raw_open(path);
  }
  ~ResearchFixture() { sqlite3_close(raw); }
};

// The query and the SQL describe the same search twice, once for each side. Change them together:
// BM_ResearchSearch aborts when the row counts differ.
struct SearchCase {
  kova::storage::research::ResearchQuery query;
  std::string sql;  // the statement the store builds for the query
  std::vector<std::string> params;
};

std::vector<SearchCase> search_cases() {
  using kova::storage::research::match_expression;
  std::vector<SearchCase> out;
  const std::string select = "SELECT r.id FROM research_reports r";
  // The MATCH placeholder sits in the join, ahead of any WHERE clause, so the match expression
  // must be the first entry in params.
  const std::string join = " JOIN research_search s ON s.id = r.id AND research_search MATCH ?";
  {
    SearchCase c;
    c.query.text = "energy outlook";
    c.sql = select + join + " ORDER BY s.rank";
    c.params = {*match_expression(c.query.text)};
    out.push_back(c);
  }
  {
    SearchCase c;
    c.query.text = "margin";
    c.query.sectors = {"Energy"};
    c.query.from = "2022-01-01";
    c.sql = select + join + " WHERE r.sectors LIKE ? ESCAPE '\\' AND r.published_at >= ? ORDER BY s.rank";
    // The literal is split because a hex escape takes every hex digit that follows, and the E of
    // Energy is one. The parameters follow the order of the question marks: match, sector, date.
    c.params = {*match_expression(c.query.text), "%\x1f" "Energy\x1f%", "2022-01-01"};
    out.push_back(c);
  }
  {
    SearchCase c;
    c.query.tickers = {"T42", "T43"};
    c.query.primary_only = true;
    // One question mark per ticker. EXISTS yields a report once even if both tickers match, where
    // a join could return it twice.
    c.sql = select +
            " WHERE EXISTS (SELECT 1 FROM research_report_tickers t WHERE t.report_id = r.id AND t.symbol IN (?,?) "
            "AND t.is_primary = 1) ORDER BY r.published_at DESC, r.added_at DESC";
    c.params = {"T42", "T43"};
    out.push_back(c);
  }
  {
    SearchCase c;
    c.query.kinds = {kova::domain::ResearchKind::Macro};
    c.query.to = "2023-06-30";
    // Dates are stored as year, month, day text, so the plain comparison includes 2023-06-30
    // itself.
    c.sql = select + " WHERE r.kind IN (?) AND r.published_at <= ? ORDER BY r.published_at DESC, r.added_at DESC";
    c.params = {"macro", "2023-06-30"};
    out.push_back(c);
  }
  return out;
}

void BM_ResearchSearch(benchmark::State& state) {
  // Static, so the slow load happens once, before the loop, and is reused if the function is
  // called again.
  static ResearchFixture fixture;
  const auto cases = search_cases();
  Latencies l;
  std::size_t i = 0;
  for (auto _ : state) {
    // Rotates through the four cases; 400 iterations give 100 samples of each.
    const SearchCase& c = cases[i++ % cases.size()];
    std::size_t kova_rows = 0, raw_rows = 0;
    // The size is taken inside the timed call, so the result list is also freed there, just as
    // raw_query frees its rows before returning.
    const double kova = time_us([&] { kova_rows = kova::storage::research::search_reports(*fixture.store, c.query)->size(); });
    const double raw = time_us([&] { raw_rows = raw_query(fixture.raw, c.sql, c.params); });
    if (kova_rows != raw_rows) std::abort();  // the same statement must find the same reports
    l.kova_us.push_back(kova);
    l.raw_us.push_back(raw);
    // The library expects seconds, while the samples are in microseconds.
    state.SetIterationTime(kova / 1e6);
  }
  state.counters["reports"] = kReports;
  state.counters["body_kib"] = static_cast<double>(body_bytes() / 1024);
  report(state, l);
}
// A fixed count keeps the percentiles based on the same number of samples and the cases evenly
// mixed.
BENCHMARK(BM_ResearchSearch)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(400);

// ---- journal note search -------------------------------------------------------------------

struct JournalFixture {
  // Same lifetime rule as in ResearchFixture: the folder is declared first, so it is removed last.
  BenchDir dir;
  std::filesystem::path path = dir.path() / "journal.sqlite3";
  std::optional<kova::storage::Store> store;
  sqlite3* raw = nullptr;

  JournalFixture() {
    store.emplace(*kova::storage::open(path));
    sqlite3* db = raw_open(path);
    std::mt19937 random(11);
    raw_exec(db, "BEGIN");
    // The two tags are inserted before the notes that link to them, as foreign keys are enforced
    // on this connection.
    raw_exec(db, "INSERT INTO journal_tags VALUES ('tag-a', 'A', 'setup', 'red'), ('tag-b', 'B', 'mistake', 'blue')");
    sqlite3_stmt *note = nullptr, *link = nullptr;
    sqlite3_prepare_v2(db,
                       "INSERT INTO journal_notes VALUES (?1, 'free', NULL, NULL, ?2, ?3, "
                       "'2026-01-01T00:00:00+00:00', ?4)",
                       -1, &note, nullptr);
    sqlite3_prepare_v2(db, "INSERT INTO journal_note_tags VALUES (?1, ?2)", -1, &link, nullptr);
    for (int i = 0; i < kNotes; ++i) {
      // Starting at 100000 keeps the ids equally long, so sorting them as text follows the order
      // of insertion.
      const std::string id = "note-" + std::to_string(100000 + i);
      bind_text(note, 1, id);
      bind_text(note, 2, words(random, 5));
      bind_text(note, 3, words(random, 150));
      // Seconds run from 10 to 59, so only 50 different times exist, each shared by 200 notes. The
      // listing therefore has to fall back on id to order them.
      bind_text(note, 4, "2026-01-01T00:00:" + std::to_string(10 + i % 50) + "+00:00");
      sqlite3_step(note);
      sqlite3_reset(note);
      bind_text(link, 1, id);
      bind_text(link, 2, i % 2 ? "tag-a" : "tag-b");
      sqlite3_step(link);
      sqlite3_reset(link);
    }
    sqlite3_finalize(note);
    sqlite3_finalize(link);
    raw_exec(db, "COMMIT");
    sqlite3_close(db);
    raw = raw_open(path);
  }
  ~JournalFixture() { sqlite3_close(raw); }
};

// The note listing's statements: the filtered select, then the tag query once per note.
std::size_t raw_list_notes(sqlite3* db, const std::string& pattern) {
  sqlite3_stmt* notes = nullptr;
  sqlite3_prepare_v2(db,
                     "SELECT id, kind, subject_key, folder_id, title, body, created_at, updated_at FROM journal_notes "
                     "WHERE (?1 IS NULL OR kind = ?1) AND (?2 IS NULL OR subject_key = ?2) AND (?3 IS NULL OR "
                     "folder_id = ?3) AND (?4 IS NULL OR title LIKE ?4 ESCAPE '\\' OR body LIKE ?4 ESCAPE '\\') "
                     "ORDER BY updated_at DESC, id",
                     -1, &notes, nullptr);
  // Only ?4 is bound. SQLite treats unbound parameters as NULL, so the kind, subject and folder
  // conditions are all true and just the text filter is left.
  bind_text(notes, 4, pattern);
  struct Note {
    std::string id, title, body, created, updated;
    std::vector<std::string> tags;
  };
  // Copies the full text of each hit, since the column pointers do not survive the next step. With
  // long bodies this copying is a real part of the plain time.
  std::vector<Note> out;
  while (sqlite3_step(notes) == SQLITE_ROW) {
    out.push_back(Note{reinterpret_cast<const char*>(sqlite3_column_text(notes, 0)),
                       reinterpret_cast<const char*>(sqlite3_column_text(notes, 4)),
                       reinterpret_cast<const char*>(sqlite3_column_text(notes, 5)),
                       reinterpret_cast<const char*>(sqlite3_column_text(notes, 6)),
                       reinterpret_cast<const char*>(sqlite3_column_text(notes, 7)),
                       {}});
  }
  sqlite3_finalize(notes);
  sqlite3_stmt* tags = nullptr;
  sqlite3_prepare_v2(db, "SELECT tag_id FROM journal_note_tags WHERE note_id = ?1 ORDER BY tag_id", -1, &tags, nullptr);
  // One prepared statement is reused, with one run per note, so the cost grows with the number of
  // hits.
  for (Note& n : out) {
    bind_text(tags, 1, n.id);
    while (sqlite3_step(tags) == SQLITE_ROW) n.tags.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(tags, 0)));
    // A statement that has been stepped rejects new bindings until it is reset, so without this
    // the next note's id would not be bound.
    sqlite3_reset(tags);
  }
  sqlite3_finalize(tags);
  return out.size();
}

void BM_JournalSearch(benchmark::State& state) {
  static JournalFixture fixture;
  // Covers a common word, a phrase, a rarer word, a text that is not there and one with a LIKE
  // wildcard in it.
  const std::vector<std::string> queries = {"margin", "energy outlook", "chips7", "zzz-none", "50%"};
  Latencies l;
  std::size_t i = 0;
  for (auto _ : state) {
    const std::string& q = queries[i++ % queries.size()];
    kova::storage::journal::JournalNoteFilter filter;
    filter.query = q;
    // Turns the text into a "contains" pattern and escapes the LIKE wildcards and the escape
    // character itself. "50%" becomes %50\%%, which looks for a literal percent sign; unescaped,
    // it would match any note containing 50.
    std::string pattern = "%";
    for (char c : q) {
      if (c == '%' || c == '_' || c == '\\') pattern += '\\';
      pattern += c;
    }
    pattern += '%';
    std::size_t kova_rows = 0, raw_rows = 0;
    const double kova = time_us([&] { kova_rows = kova::storage::journal::list_notes(*fixture.store, filter)->size(); });
    const double raw = time_us([&] { raw_rows = raw_list_notes(fixture.raw, pattern); });
    // Differing counts mean the two sides did different work, which would make the ratio
    // meaningless.
    if (kova_rows != raw_rows) std::abort();
    l.kova_us.push_back(kova);
    l.raw_us.push_back(raw);
    state.SetIterationTime(kova / 1e6);
  }
  state.counters["notes"] = kNotes;
  report(state, l);
}
// 50 iterations over five queries give ten samples of each. With so few, p99 is the slowest one.
BENCHMARK(BM_JournalSearch)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(50);

// ---- blotter append at the retention limit -------------------------------------------------

void BM_BlotterAppendAt8000(benchmark::State& state) {
  BenchDir dir;
  const auto path = dir.path() / "blotter.sqlite3";
  auto store = *kova::storage::open(path);
  sqlite3* raw = raw_open(path);
  // The recursive query counts from 1 to 8000 and inserts all rows in one statement, so the table
  // is at the limit before the first timed append.
  raw_exec(raw, "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 8000) "
                "INSERT INTO broker_orders(client_order_id, event, symbol, quantity, order_type, time_in_force, detail, "
                "recorded_at) SELECT 'c-' || i, 'intent', 'AAPL', '1', 'market', 'day', '', "
                "'2026-01-01T00:00:00+00:00' FROM n");
  kova::storage::orders::BlotterEventDraft draft;
  draft.client_order_id = "c-new";
  draft.broker_order_id = "b-1";
  draft.event = kova::domain::BlotterEventKind::Accepted;
  draft.symbol = "AAPL";
  draft.quantity = *kova::Decimal::parse("10");
  draft.order_type = kova::domain::OrderKind::Limit;
  draft.limit_price = *kova::Decimal::parse("187.5");
  draft.detail = "accepted by the broker";
  draft.recorded_at = "2026-01-01T00:00:01+00:00";

  Latencies l;
  // The store and the plain statements append to the same table in turn, so neither side gets a
  // smaller one.
  for (auto _ : state) {
    const double kova = time_us([&] {
      if (!kova::storage::orders::record_broker_order_event(store, draft)) std::abort();
    });
    const double raw_us = time_us([&] {
      sqlite3_stmt* insert = nullptr;
      sqlite3_prepare_v2(raw,
                         "INSERT INTO broker_orders(client_order_id, broker_order_id, event, symbol, quantity, "
                         "order_type, time_in_force, limit_price, fill_quantity, fill_price, detail, recorded_at) "
                         "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12)",
                         -1, &insert, nullptr);
      // Fills slots 1 to 8 in column order. Slots 9 and 10, the fill quantity and price, are NULL
      // for an accepted order, and 11 and 12 take the detail and the time from the draft.
      const std::vector<std::string> values = {"c-new", "b-1", "accepted", "AAPL", "10", "limit", "day", "187.5"};
      for (std::size_t k = 0; k < values.size(); ++k) bind_text(insert, static_cast<int>(k + 1), values[k]);
      sqlite3_bind_null(insert, 9);
      sqlite3_bind_null(insert, 10);
      bind_text(insert, 11, draft.detail);
      bind_text(insert, 12, draft.recorded_at);
      // An INSERT returns no rows, so anything but SQLITE_DONE is a failure, and a failed append
      // must not be timed as a success.
      if (sqlite3_step(insert) != SQLITE_DONE) std::abort();
      sqlite3_finalize(insert);
      sqlite3_stmt* trim = nullptr;
      // The insert makes 8,001 rows; keeping the 8,000 highest ids removes the oldest one and
      // restores the starting size for the next iteration.
      sqlite3_prepare_v2(raw, "DELETE FROM broker_orders WHERE id NOT IN (SELECT id FROM broker_orders ORDER BY id DESC LIMIT ?1)",
                         -1, &trim, nullptr);
      sqlite3_bind_int64(trim, 1, 8000);
      if (sqlite3_step(trim) != SQLITE_DONE) std::abort();
      sqlite3_finalize(trim);
    });
    l.kova_us.push_back(kova);
    l.raw_us.push_back(raw_us);
    state.SetIterationTime(kova / 1e6);
  }
  sqlite3_close(raw);
  report(state, l);
}
BENCHMARK(BM_BlotterAppendAt8000)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(500);

}  // namespace
