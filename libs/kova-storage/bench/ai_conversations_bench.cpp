// A full AI conversation (200 messages, each 64 KiB of text and a 64 KiB tools array) saved and
// loaded through the conversation store, beside raw SQLite inserting the same rows in one
// transaction and selecting them back (of_raw: the raw time over ours; within 1.5x is 0.67 or more).
#include <sqlite3.h>
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>

#include "bench_support.hpp"
#include "kova/benchkit/beside.hpp"
#include "kova/benchkit/peak_memory.hpp"
#include "kova/storage/ai_conversations.hpp"
#include "kova/storage/store.hpp"

namespace kova::storage::bench {
namespace {

ai::AiConversationDraft full_conversation() {
  ai::AiConversationDraft d;
  d.id = "bench-conversation";
  d.model = "model";
  d.title = "A long conversation";
  std::string tools = "[";
  while (tools.size() < 65'000) tools += R"({"id":"t","name":"quote","input":"{}"},)";
  tools.back() = ']';
  for (int i = 0; i < 200; ++i) {
    ai::AiStoredMessage m;
    m.id = "m";
    m.id += std::to_string(i);  // not "m" + ...: GCC 12 at -O3 warns of an overlap that cannot happen
    m.role = i % 2 ? domain::AiMessageRole::Assistant : domain::AiMessageRole::User;
    m.text = std::string(65'536, static_cast<char>('a' + i % 26));
    m.tools_json = tools;
    d.messages.push_back(std::move(m));
  }
  return d;
}

void BM_AiConversationSaveAndLoadBesideRawSqlite(benchmark::State& state) {
  BenchDir dir;
  auto store = open(dir.path() / "kova-zirurur.sqlite3");
  if (!store) std::abort();
  const auto draft = full_conversation();
  sqlite3* db = nullptr;
  sqlite3_open((dir.path() / "raw.sqlite3").c_str(), &db);
  raw_exec(db, "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;"
               "CREATE TABLE m(conversation_id TEXT, position INTEGER, id TEXT, role TEXT, text TEXT, tools_json TEXT,"
               " error TEXT, scripts_json TEXT, PRIMARY KEY (conversation_id, position)) STRICT;");
  ai::AiConversationDraft given;
  const double ratio = benchkit::time_beside_prepared(
      state,
      // The save command owns the draft it read from its arguments, and its texts move into the answer.
      [&] { given = draft; },
      [&] {
        // Two commands: the saved record is answered and gone before the load.
        if (auto saved = ai::save_draft(*store, std::move(given)); !saved || saved->messages.size() != 200) return false;
        auto loaded = ai::load_conversation(*store, draft.id);
        return loaded && *loaded && (*loaded)->messages.size() == 200;
      },
      [&] {
        raw_exec(db, "BEGIN; DELETE FROM m;");
        sqlite3_stmt* insert = nullptr;
        sqlite3_prepare_v2(db, "INSERT INTO m VALUES (?1, ?2, ?3, ?4, ?5, ?6, NULL, '[]')", -1, &insert, nullptr);
        for (std::size_t i = 0; i < draft.messages.size(); ++i) {
          const auto& m = draft.messages[i];
          sqlite3_bind_text(insert, 1, draft.id.data(), static_cast<int>(draft.id.size()), SQLITE_STATIC);
          sqlite3_bind_int64(insert, 2, static_cast<sqlite3_int64>(i));
          sqlite3_bind_text(insert, 3, m.id.data(), static_cast<int>(m.id.size()), SQLITE_STATIC);
          sqlite3_bind_text(insert, 4, i % 2 ? "assistant" : "user", -1, SQLITE_STATIC);
          sqlite3_bind_text(insert, 5, m.text.data(), static_cast<int>(m.text.size()), SQLITE_STATIC);
          sqlite3_bind_text(insert, 6, m.tools_json.data(), static_cast<int>(m.tools_json.size()), SQLITE_STATIC);
          sqlite3_step(insert);
          sqlite3_reset(insert);
        }
        sqlite3_finalize(insert);
        raw_exec(db, "COMMIT");
        sqlite3_stmt* select = nullptr;
        sqlite3_prepare_v2(db, "SELECT id, role, text, tools_json, error, scripts_json FROM m WHERE conversation_id=?1 ORDER BY position",
                           -1, &select, nullptr);
        sqlite3_bind_text(select, 1, draft.id.data(), static_cast<int>(draft.id.size()), SQLITE_STATIC);
        std::size_t rows = 0, bytes = 0;
        while (sqlite3_step(select) == SQLITE_ROW) {
          ++rows;
          std::string text(reinterpret_cast<const char*>(sqlite3_column_text(select, 2)));
          std::string tools(reinterpret_cast<const char*>(sqlite3_column_text(select, 3)));
          bytes += text.size() + tools.size();
        }
        sqlite3_finalize(select);
        benchmark::DoNotOptimize(bytes);
        return rows == 200;
      });
  sqlite3_close(db);
  (void)close(*store);
  state.counters["of_raw"] = ratio;
  benchkit::report_peak_memory(state);
}
BENCHMARK(BM_AiConversationSaveAndLoadBesideRawSqlite)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(10);

}  // namespace
}  // namespace kova::storage::bench
