// The research library's hot paths through the in-process dispatcher, each beside the tools that
// do the same work in the same run: adding a 50 MiB PDF (read, check, SHA-256, copy, insert)
// beside `sha256sum` and `cp`; opening a 50 MiB hosted report from a loopback server (download,
// digest, write) beside `curl -o` and `sha256sum`; and the library search over 1,000 and 10,000
// reports beside the same statement through plain SQLite. Time ratios, p50/p99 and peak memory.
#include <fcntl.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "chat/chat_session.hpp"
#include "commands/command_table.hpp"
#include "core/credential_vault.hpp"
#include "commands/dispatcher.hpp"
#include "core/state.hpp"
#include "kova/async/runtime.hpp"
#include "kova/async/task.hpp"
#include "kova/benchkit/peak_memory.hpp"
#include "kova/json/parse.hpp"
#include "kova/os_keystore/keystore.hpp"
#include "kova/provider/research/rest.hpp"
#include "kova/shell/invoke.hpp"
#include "kova/storage/research.hpp"
#include "kova/storage/store.hpp"
#include "kova/testkit/fake_server.hpp"
#include "research/research_files.hpp"

namespace kova::app {
namespace {

namespace fs = std::filesystem;
namespace rs = storage::research;
using Clock = std::chrono::steady_clock;
// 50 × 1,048,576 bytes. It is a whole number of the 1 MiB pieces write_pdf writes (50) and of the
// 16 KiB blocks the hosted-report benchmark hashes (3,200). The hashing loop adds full blocks
// only, so a size that is not a multiple of 16 KiB would give the digest of a longer body.
constexpr std::size_t kFiftyMiB = 52'428'800;

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// Runs a program with its arguments (no shell) and waits; true on exit code 0.
bool run(const std::vector<std::string>& argv) {
  // posix_spawnp wants a null-terminated array of mutable pointers. These point into the strings
  // of argv, which outlive the call, so nothing is copied.
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Discards the program's output, so that the line sha256sum prints does not land among the
  // benchmark's own results; its errors still show.
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  // Returns an error number instead of setting errno, and looks the program up on PATH. The
  // actions can be destroyed straight afterwards because the child has been started by then.
  const int started = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (started != 0) return false;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid) return false;
  // A program ended by a signal has no exit code, so WIFEXITED has to be checked first; such an
  // end counts as a failure.
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// One application state with a store, a research folder, a community client and a signed-in
// chat session, and calls through the dispatcher that wait for their answer.
struct Library {
  // Members are destroyed in reverse order of declaration: the session and the runtime go before
  // the state, and the keystore goes after the vault that was opened with it. Keep that order when
  // adding a member.
  fs::path root;
  testkit::FakeServer server;
  std::unique_ptr<os_keystore::Keystore> keystore;
  std::shared_ptr<CredentialVault> vault;
  std::shared_ptr<storage::Store> store;
  AppState state{AppConfig{}};
  async::Runtime runtime{async::RuntimeOptions{2, 2, nullptr}};
  std::shared_ptr<chat::ChatSession> session;

  Library() {
    // The process id keeps two benchmark processes running at once apart. Within one process two
    // Library objects would share this folder, and the second would delete the first one's files,
    // so only one may be alive at a time.
    root = fs::temp_directory_path() / fmt::format("kova-research-bench-{}", ::getpid());
    fs::remove_all(root);
    fs::create_directories(root / "research");
    store = std::make_shared<storage::Store>(*storage::open(root / "kova.sqlite3"));
    if (!state.install_store(store)) throw std::runtime_error("store");
    state.install_research_dir(root / "research");
    state.store_phase(ShutdownPhase::Running);
    keystore = os_keystore::key_file_keystore(root / "key");
    vault = *credential_vault::open(root, *keystore);
    // Both routes have to exist before the sign-in at the end of the constructor, which talks to
    // this server. The replies are fixed, so the code submitted there is compared with nothing,
    // and the token's 86,400 seconds (one day) outlast a run.
    server.route("POST", "/auth/v1/otp", testkit::Reply::json("{}"));
    server.route("POST", "/auth/v1/verify",
                 testkit::Reply::json(R"({"access_token":"a","refresh_token":"r","expires_in":86400,)"
                                      R"("user":{"id":"me","email":"me@x.io"}})"));
    session = std::make_shared<chat::ChatSession>(provider::chat::ChatEndpoint{server.base_url(), "anon"},
                                                  *http::Client::create({}), vault, async::CancellationToken{});
    state.chat_session_slot().set(session);
    state.research_publisher_slot().set(std::make_shared<provider::research::ResearchPublisher>(
        *http::Client::create({}), provider::research::PublisherOptions{server.base_url(), "anon", folder()}));
    // Waits for each step in turn, so that the sign-in has run its course before a benchmark makes
    // its first call.
    runtime.block_on(session->request_code("me@x.io"));
    runtime.block_on(session->submit_code("123456", std::nullopt));
  }
  // The body runs before the members are destroyed, so the folder is removed while the store still
  // has its database open; Linux allows that. The error_code overload keeps a failed removal from
  // throwing out of a destructor.
  ~Library() {
    std::error_code ignored;
    fs::remove_all(root, ignored);
  }
  fs::path folder() const { return root / "research"; }

  // The answer's JSON text; throws on a failed call.
  std::string call(const std::string& command, const std::string& args) {
    // The reply may run on another thread or inside dispatch_command itself. The mutex is
    // therefore not held while dispatching, and the wait tests `done`, so an answer that came
    // early is not missed.
    std::mutex m;
    std::condition_variable cv;
    bool done = false, ok = false;
    std::string answer;
    shell::Invocation invocation;
    invocation.window = "main";
    invocation.webview = "main";
    invocation.command = command;
    invocation.args = *json::parse(args);
    // The lambda refers to locals of this call. Notifying while the mutex is held stops the waiter
    // from returning, and so destroying the condition variable, before notify_one has finished.
    invocation.reply = shell::Reply([&](bool good, std::string json) {
      std::lock_guard l(m);
      ok = good;
      answer = std::move(json);
      done = true;
      cv.notify_one();
    });
    dispatch_command(CommandEnv{&state, nullptr, &runtime}, invocation);
    std::unique_lock l(m);
    cv.wait(l, [&] { return done; });
    if (!ok) throw std::runtime_error(command + ": " + answer);
    return answer;
  }
};

// A 50 MiB PDF-looking file; `mark` changes a few bytes so each one has its own digest. Written
// in pieces, so that the fixture itself never holds the file and the peak is the command's.
void write_pdf(const fs::path& path, std::uint64_t mark) {
  constexpr std::size_t kPiece = 1 << 20;
  std::string bytes(kPiece, '\0');
  // The seed is fixed, so the files differ only in `mark`. Each pass below refills the whole piece
  // with fresh random words, 131,072 of 8 bytes.
  std::mt19937_64 random(42);
  std::ofstream out(path, std::ios::binary);
  for (std::size_t at = 0; at < kFiftyMiB; at += kPiece) {
    for (std::size_t i = 0; i + 8 <= bytes.size(); i += 8) {
      const std::uint64_t v = random();
      std::memcpy(bytes.data() + i, &v, 8);
    }
    // Done after the random fill, which would otherwise overwrite it. Bytes 0 to 8 become the PDF
    // header and bytes 9 to 16 the mark; later pieces stay purely random.
    if (at == 0) {
      std::memcpy(bytes.data(), "%PDF-1.7\n", 9);
      std::memcpy(bytes.data() + 9, &mark, sizeof mark);
    }
    out.write(bytes.data(), static_cast<std::streamsize>(std::min(kPiece, kFiftyMiB - at)));
  }
}

std::string add_args(const fs::path& file) {
  // Doubled braces are fmt's escape for a single one. The path goes into the JSON text as it is,
  // so it must contain no quote or backslash.
  return fmt::format(
      R"({{"input":{{"filePath":"{}","title":"Fifty","authorName":"Ann","kind":"note","sectors":["Banks"],)"
      R"("publishedAt":"2024-03-01","summary":"","tickers":[{{"symbol":"JPM","isPrimary":true}}],"body":"text",)"
      R"("pageOffsets":[0]}},"pages":1}})",
      file.string());
}

// Each iteration: `setup` off the clock, then ours (the iteration's time), then the tools doing
// the same work; reports ours as a share of the tools' time and the peak memory.
template <class Setup, class Ours, class Tools>
void beside_tools(benchmark::State& state, Setup&& setup, Ours&& ours, Tools&& tools) {
  // Both times are summed over the run and divided at the end, so a slow iteration weighs by its
  // length: totals of 0.96 s for ours and 0.80 s for the tools give 1.2.
  double ours_s = 0, tools_s = 0;
  for (auto _ : state) {
    setup();
    const auto t0 = Clock::now();
    ours();
    const double mine = seconds_since(t0);
    const auto t1 = Clock::now();
    if (!tools()) state.SkipWithError("a tool failed");
    tools_s += seconds_since(t1);
    ours_s += mine;
    // With UseManualTime this is the only time the benchmark reports, so neither the set-up nor
    // the tools count towards it.
    state.SetIterationTime(mine);
  }
  state.counters["of_tools"] = tools_s > 0 ? ours_s / tools_s : 0;  // 1.5 at most is the bound
  state.counters["file_kib"] = static_cast<double>(kFiftyMiB / 1024);
  benchkit::report_peak_memory(state);
}

// Each iteration adds another report to the same library, so the kept copies pile up until the
// Library is destroyed. Eight iterations leave about 400 MiB of them, beside the source and cp's
// copy at 50 MiB each; raising the fixed iteration count raises the disk space needed.
void BM_AddFiftyMiBPdf_BesideSha256sumAndCp(benchmark::State& state) {
  Library lib;
  const fs::path source = lib.root / "source.pdf";
  const fs::path copy = lib.root / "copy.pdf";
  std::uint64_t mark = 0;
  beside_tools(
      state, [&] { write_pdf(source, ++mark); },  // a fresh digest each time
      [&] { lib.call("add_research_report", add_args(source)); },
      [&] { return run({"sha256sum", source.string()}) && run({"cp", source.string(), copy.string()}); });
}
BENCHMARK(BM_AddFiftyMiBPdf_BesideSha256sumAndCp)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(8);

void BM_OpenFiftyMiBHostedReport_BesideCurlAndSha256sum(benchmark::State& state) {
  Library lib;
  // The fake generates the 50 MiB body as it sends it (with its length announced), so that
  // neither it nor the fixture holds the file and the peak is the command's.
  research::Sha256Pieces hash;
  const std::string block(16 * 1024, 'x');
  for (std::size_t at = 0; at < kFiftyMiB; at += block.size()) hash.update(block);
  const std::string digest = hash.hex();
  const std::string object = "2024/" + digest + ".pdf";
  testkit::Reply generated;
  generated.stream_bytes = kFiftyMiB;
  generated.declare_length = true;
  generated.headers.emplace_back("Content-Type", "application/pdf");
  lib.server.route("GET", "/storage/v1/object/authenticated/research/" + object, generated);
  rs::ResearchCatalogEntry e;
  e.remote_id = "h1";
  e.status = "published";
  e.title = "Hosted";
  e.author_name = "Hal";
  e.kind = "note";
  e.published_at = "2024-05-05";
  e.uploaded_at = e.updated_at = "2024-05-06T10:00:00+00:00";
  e.pages = 1;
  e.bytes = kFiftyMiB;
  e.sha256 = digest;
  e.object_path = object;
  // Puts the report into the store as a catalogue entry with no local file behind it. The store
  // gives it an id of its own, which the next line looks up by the remote id, because the command
  // takes the local one.
  if (!rs::apply_catalog(*lib.store, {e}, {}, std::nullopt, std::nullopt)) state.SkipWithError("catalogue");
  const std::string id = *rs::local_id_for_remote(*lib.store, "h1").value();
  // Has to be the very path the command writes to. The set-up removes it before each timing; under
  // another name the removal would quietly do nothing and the file from the previous iteration
  // would still be there. Removing a missing file is no error, which covers the first iteration.
  const fs::path kept = lib.folder() / (digest + ".pdf");
  const fs::path fetched = lib.root / "curl.pdf";
  const std::string url = lib.server.base_url() + "/storage/v1/object/authenticated/research/" + object;
  const std::string args = R"({"input":{"reportId":")" + id + R"("}})";
  beside_tools(
      state, [&] { fs::remove(kept); },  // fetched again every time
      [&] { lib.call("open_research_report", args); },
      [&] { return run({"curl", "-s", "-o", fetched.string(), url}) && run({"sha256sum", fetched.string()}); });
}
BENCHMARK(BM_OpenFiftyMiBHostedReport_BesideCurlAndSha256sum)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(8);

// ---- library search ----------------------------------------------------------------------------

const std::vector<std::string>& vocabulary() {
  // Built once, on the first call: 18 stems with ten forms each, such as "oil", "oil1" up to
  // "oil9", make 180 words.
  static const std::vector<std::string> words = [] {
    std::vector<std::string> out;
    for (const char* stem : {"energy", "outlook", "margin", "growth", "rates", "credit", "oil", "gas", "chips", "cloud",
                             "retail", "banks", "yield", "dividend", "guidance", "supply", "demand", "capex"}) {
      for (int i = 0; i < 10; ++i) out.push_back(std::string(stem) + (i == 0 ? "" : std::to_string(i)));
    }
    return out;
  }();
  return words;
}

// Takes the generator's raw output modulo the vocabulary size, since the standard fixes that
// sequence for a given seed but not the results of its distributions. A count of 0 gives an empty
// string.
std::string words(std::mt19937& random, int count) {
  std::string out;
  for (int i = 0; i < count; ++i) out += (i ? " " : "") + vocabulary()[random() % vocabulary().size()];
  return out;
}

// The arguments and the statement have to describe the same search, as the benchmark compares
// their row counts. When the store builds a search differently, change the statement here too. The
// parameters are listed in the order of the question marks.
struct SearchCase {
  std::string args;                 // the command's argument object
  std::string sql;                  // the statement the store builds for it
  std::vector<std::string> params;  // its parameters
};

// Four searches: by text; by text, sector and start date; by primary ticker; by kind and end date.
// Those with text join the full-text table and sort by rank, the others sort by date. The sector
// pattern includes the \x1f separators, so that only a whole sector name matches. Its literal is
// split after the first \x1f because the E of "Energy" would otherwise be read as another hex
// digit.
std::vector<SearchCase> search_cases() {
  const std::string select = "SELECT r.id FROM research_reports r";
  const std::string join = " JOIN research_search s ON s.id = r.id AND research_search MATCH ?";
  return {
      {R"({"query":{"text":"energy outlook","tickers":[],"primaryOnly":false,"sectors":[],"kinds":[]}})",
       select + join + " ORDER BY s.rank", {*rs::match_expression("energy outlook")}},
      {R"({"query":{"text":"margin","tickers":[],"primaryOnly":false,"sectors":["Energy"],"kinds":[],"from":"2022-01-01"}})",
       select + join + " WHERE r.sectors LIKE ? ESCAPE '\\' AND r.published_at >= ? ORDER BY s.rank",
       {*rs::match_expression("margin"), "%\x1f" "Energy\x1f%", "2022-01-01"}},
      {R"({"query":{"text":"","tickers":["T42","T43"],"primaryOnly":true,"sectors":[],"kinds":[]}})",
       select +
           " WHERE EXISTS (SELECT 1 FROM research_report_tickers t WHERE t.report_id = r.id AND t.symbol IN (?, ?) "
           "AND t.is_primary = 1) ORDER BY r.published_at DESC, r.added_at DESC",
       {"T42", "T43"}},
      {R"({"query":{"text":"","tickers":[],"primaryOnly":false,"sectors":[],"kinds":["macro"],"to":"2023-06-30"}})",
       select + " WHERE r.kind IN (?) AND r.published_at <= ? ORDER BY r.published_at DESC, r.added_at DESC",
       {"macro", "2023-06-30"}},
  };
}

// Prepares the statement anew on each call, so the plain SQLite time includes compiling it.
std::size_t raw_query(sqlite3* db, const std::string& sql, const std::vector<std::string>& params) {
  sqlite3_stmt* s = nullptr;
  if (sqlite3_prepare_v2(db, sql.c_str(), -1, &s, nullptr) != SQLITE_OK) std::abort();
  for (std::size_t i = 0; i < params.size(); ++i) {
    // SQLite numbers parameters from 1. SQLITE_STATIC means it keeps the pointer without copying,
    // so params must stay alive until the statement is finalized.
    sqlite3_bind_text(s, static_cast<int>(i + 1), params[i].data(), static_cast<int>(params[i].size()), SQLITE_STATIC);
  }
  // The ids are copied out as strings because SQLite's text pointer is good only until the next
  // step, and so that this side also pays for reading its results.
  std::vector<std::string> ids;
  while (sqlite3_step(s) == SQLITE_ROW) ids.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(s, 0)));
  sqlite3_finalize(s);
  return ids.size();
}

void BM_ResearchSearch_Dispatcher_BesideSqlite(benchmark::State& state) {
  const int reports = static_cast<int>(state.range(0));
  Library lib;
  std::mt19937 random(7);
  const char* kinds[] = {"note", "deepDive", "initiation", "macro", "thesis"};
  const char* sectors[] = {"Energy", "Technology", "Financials", "Utilities", "Health Care"};
  for (int i = 0; i < reports; ++i) {
    domain::AddResearchInput input;
    input.title = words(random, 6);
    input.author_name = "Ann";
    // Kinds go round in turn, so exactly a fifth of the reports are "macro": 200 of 1,000, or
    // 2,000 of 10,000.
    input.kind = rs::kind_from_word(kinds[i % 5]);
    input.sectors = {sectors[random() % 5]};
    // Years 2020 to 2025, months 01 to 09 and days 10 to 19, so each date is valid and has the
    // fixed width that comparing dates as text relies on. Draws of 3, 4 and 7 give 2023-05-17.
    input.published_at = fmt::format("20{}-0{}-1{}", 20 + random() % 6, 1 + random() % 9, random() % 10);
    input.summary = words(random, 60);
    // One of 500 symbols, primary on odd-numbered reports. The search for T42 or T43 as primary
    // thus finds about 20 of 10,000 reports, and about 2 of 1,000.
    input.tickers = {{"T" + std::to_string(random() % 500), i % 2 == 1}};
    input.body = "b";
    input.page_offsets = {0};
    // The report's number as 64 hex digits, which gives each report a distinct digest: 255 becomes
    // 62 zeros and "ff".
    const std::string sha = fmt::format("{:064x}", i);
    if (!rs::add_report(*lib.store, input, sha, 1, 1, "2026-01-01T00:00:00+00:00")) state.SkipWithError("fixture");
  }
  sqlite3* raw = nullptr;
  // A second, read-only connection to the store's file, opened once the reports are in.
  sqlite3_open_v2((lib.root / "kova.sqlite3").c_str(), &raw, SQLITE_OPEN_READONLY, nullptr);
  const auto cases = search_cases();
  std::vector<double> ours_us, raw_us;
  std::size_t i = 0;
  for (auto _ : state) {
    // The cases take turns, so 400 iterations run each one 100 times and the percentiles below are
    // over the four searches mixed.
    const SearchCase& c = cases[i++ % cases.size()];
    const auto t0 = Clock::now();
    const std::string answer = lib.call("research_search", c.args);
    const double ours = seconds_since(t0);
    const auto t1 = Clock::now();
    const std::size_t rows = raw_query(raw, c.sql, c.params);
    const double sql = seconds_since(t1);
    // The same statement must find the same reports.
    if (json::parse(answer)->find("ids")->as_array().size() != rows) state.SkipWithError("different answers");
    ours_us.push_back(ours * 1e6);
    raw_us.push_back(sql * 1e6);
    state.SetIterationTime(ours);
  }
  sqlite3_close(raw);
  // Takes its vector by value, so sorting leaves the caller's order alone. The index is the size
  // times p, rounded down and held to the last element: for 400 times, p99 is element 396 counting
  // from 0.
  auto percentile = [](std::vector<double> v, double p) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v[std::min(v.size() - 1, static_cast<std::size_t>(static_cast<double>(v.size()) * p))];
  };
  state.counters["reports"] = reports;
  state.counters["p50_us"] = percentile(ours_us, 0.5);
  state.counters["p99_us"] = percentile(ours_us, 0.99);
  state.counters["sqlite_p50_us"] = percentile(raw_us, 0.5);
  state.counters["sqlite_p99_us"] = percentile(raw_us, 0.99);
  // The ratio of the two medians, not the median of the ratios. The tiny floor prevents a division
  // by zero when no times were collected.
  state.counters["p50_of_sqlite"] = percentile(ours_us, 0.5) / std::max(1e-9, percentile(raw_us, 0.5));  // 1.5 at most
  benchkit::report_peak_memory(state);
}
BENCHMARK(BM_ResearchSearch_Dispatcher_BesideSqlite)
    ->Arg(1000)
    ->Arg(10000)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond)
    ->Iterations(400);

}  // namespace
}  // namespace kova::app
