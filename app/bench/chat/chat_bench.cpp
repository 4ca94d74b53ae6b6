// The chat reader's hot paths against a loopback community backend, peak memory with each:
// - fan-out: INSERT frames from the realtime socket through the live task (profile and reaction
//   reads answered at once) to 8 subscriptions made by subscribe_chat: messages per second at
//   saturation (at most 200 waiting, below the 256 a subscription holds), and the time from a
//   frame sent to its payload at the last subscriber at a paced 100 per second (p50/p99), beside
//   simdjson parsing the same frames ("of_simdjson": its time over ours);
// - a 10,000-message history read back in 200 `load_chat_messages` pages, newest to oldest: ms per
//   page (p50/p99) and in all, beside simdjson parsing the same page bodies and the SQLite C API
//   upserting the same rows with the same statement ("of_simdjson", "of_sqlite").
#include <benchmark/benchmark.h>
#include <simdjson.h>
#include <sqlite3.h>

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "chat/chat_reader.hpp"
#include "chat/chat_session.hpp"
#include "commands/command_table.hpp"
#include "core/credential_vault.hpp"
#include "commands/dispatcher.hpp"
#include "core/state.hpp"
#include "kova/async/runtime.hpp"
#include "kova/async/task.hpp"
#include "kova/app/test_support/headless_app.hpp"
#include "kova/benchkit/peak_memory.hpp"
#include "kova/json/parse.hpp"
#include "kova/os_keystore/keystore.hpp"
#include "kova/shell/invoke.hpp"
#include "kova/storage/store.hpp"
#include "kova/testkit/fake_server.hpp"

namespace {

using namespace kova;
using Clock = std::chrono::steady_clock;
namespace test_support = app::test_support;
using testkit::Reply;

// At 50 rows a page this gives the 200 pages the history run checks for.
constexpr int kHistory = 10'000;
constexpr int kSubscribers = 8;


// One second per message, so times are unique and rise with the number, which paging by created_at
// depends on: 3661 gives 01:01:01. The hour stays valid for i below 86,400.
std::string created_at(int i) {
  return fmt::format("2025-03-07T{:02}:{:02}:{:02}+00:00", i / 3600, (i / 60) % 60, i % 60);
}

std::string message_row(int i) {
  return fmt::format(R"({{"id":"m{}","channel_id":"c1","sender_id":"bob","content":"message number {} about $SPY",)"
                     R"("created_at":"{}"}})",
                     i, i, created_at(i));
}

// Wraps the same row the REST route gives for this number, so a frame and a lookup of its id
// agree. The three closing braces end data, payload and the frame.
std::string insert_frame(int i) {
  return R"({"topic":"realtime:kova-chat","event":"postgres_changes","payload":{"data":{"table":"chat_messages",)"
         R"("type":"INSERT","record":)" +
         message_row(i) + "}}}";
}

// The value of one query pair ("created_at=lt.X" gives "lt.X"), percent-decoded.
std::string query_value(std::string_view query, std::string_view key) {
  // The "=" and the match at the start of a pair keep "id" from matching "channel_id=...".
  const std::string prefix = std::string(key) + "=";
  for (std::size_t at = 0; at < query.size();) {
    // The last pair has no "&" after it; npos is cut to the query's length, and the step past end
    // then stops the loop.
    const auto end = std::min(query.find('&', at), query.size());
    const auto pair = query.substr(at, end - at);
    if (pair.starts_with(prefix)) {
      std::string out;
      const auto raw = pair.substr(prefix.size());
      for (std::size_t i = 0; i < raw.size(); ++i) {
        // An escape needs two more characters; a cut-off "%" is copied as it is. "%2B" gives "+",
        // while a bare "+" becomes a space, so the "+00:00" of a timestamp has to arrive escaped
        // to be found in by_time.
        if (raw[i] == '%' && i + 2 < raw.size()) {
          out += static_cast<char>(std::stoi(std::string(raw.substr(i + 1, 2)), nullptr, 16));
          i += 2;
        } else {
          out += raw[i] == '+' ? ' ' : raw[i];
        }
      }
      return out;
    }
    at = end + 1;
  }
  // A missing key and an empty value look the same to the caller.
  return {};
}

// A community backend: sign-in, one channel, one profile, no reactions, and a channel of
// kHistory messages paged newest first by created_at (its page bodies kept for the yardsticks).
struct Community {
  testkit::FakeServer server;
  // Maps a decoded filter such as "lt.2025-03-07T00:00:51+00:00" to its message number, 51. Filled
  // before the routes are added and only read afterwards; mu guards bodies alone.
  std::map<std::string, int> by_time;
  std::mutex mu;
  std::vector<std::string> bodies;

  Community() {
    for (int i = 1; i <= kHistory; ++i) by_time.emplace("lt." + created_at(i), i);
    server.route("POST", "/auth/v1/otp", Reply::json("{}"));
    server.route("POST", "/auth/v1/verify",
                 Reply::json(R"({"access_token":"acc","refresh_token":"ref","expires_in":3600,)"
                             R"("user":{"id":"me","email":"me@x.io"}})"));
    for (std::string table : {"chat_dm_conversations", "chat_group_members", "chat_blocks", "chat_reactions"}) {
      server.route("GET", "/rest/v1/" + table, Reply::json("[]"));
    }
    server.route("GET", "/rest/v1/chat_channels", Reply::json(R"([{"id":"c1","name":"General"}])"));
    server.route("GET", "/rest/v1/chat_user_profiles",
                 Reply::json(R"([{"user_id":"bob","username":"bob","display_name":"Bob"}])"));
    server.route("GET", "/rest/v1/chat_messages", [this](const testkit::RecordedRequest& r) { return page(r); });
    // Frames from the client get no answer; the fan-out run pushes its own through ws_send_all.
    server.websocket("/realtime/v1/websocket",
                     testkit::WsRoute{{}, [](const testkit::Frame&) { return std::vector<testkit::Frame>{}; }});
  }

  // Answers two kinds of query: one message by id, or up to 50 messages older than a given time,
  // newest first. Only the second kind is kept in bodies, so the simdjson yardstick parses history
  // pages and not single lookups.
  Reply page(const testkit::RecordedRequest& r) {
    std::string body = "[";
    const auto add = [&](int i) { body += (body.size() > 1 ? "," : "") + message_row(i); };
    if (const auto id = query_value(r.query, "id"); !id.empty()) {
      // Drops the four characters of "eq.m", so "eq.m42" gives 42. A number outside the history
      // gives an empty array.
      const int i = std::stoi(id.substr(4));
      if (i >= 1 && i <= kHistory) add(i);
      return Reply::json(body + "]");
    }
    int newest = kHistory;
    if (const auto lt = query_value(r.query, "created_at"); !lt.empty()) {
      const auto it = by_time.find(lt);
      // The filter is strict, so the page starts one below the match: the time of m9951 gives
      // m9950 down to m9901, and the time of m1 gives an empty page. An unknown time starts again
      // from the newest message.
      newest = it == by_time.end() ? kHistory : it->second - 1;
    }
    for (int i = newest, n = 0; i >= 1 && n < 50; --i, ++n) add(i);
    body += "]";
    std::lock_guard lock(mu);
    bodies.push_back(body);
    return Reply::json(body);
  }
};

// A signed-in reader on a real vault and store.
struct SignedIn {
  // Members are built in this order and destroyed in reverse: the directory comes first because
  // key, vault and database live in it, and the session needs the backend's address and the vault
  // before the reader can be made from it.
  test_support::TempDir dir{"kova-chat-bench"};
  Community community;
  std::unique_ptr<os_keystore::Keystore> keystore = os_keystore::key_file_keystore(dir.path() / "key");
  std::shared_ptr<app::CredentialVault> vault = *app::credential_vault::open(dir.path(), *keystore);
  async::Runtime rt{async::RuntimeOptions{2, 2, nullptr}};
  std::shared_ptr<storage::Store> store = std::make_shared<storage::Store>(*storage::open(dir.path() / "kova.db"));
  async::CancellationToken shutdown;
  std::shared_ptr<app::chat::ChatSession> session = std::make_shared<app::chat::ChatSession>(
      provider::chat::ChatEndpoint{community.server.base_url(), "anon"}, *http::Client::create({}), vault, shutdown);
  std::shared_ptr<app::chat::ChatReader> reader =
      std::make_shared<app::chat::ChatReader>(session, store, dir.path() / "chat-images", shutdown);

  SignedIn() {
    (void)rt.block_on(session->request_code("me@x.io"));
    (void)rt.block_on(session->submit_code("123456", std::nullopt));
    // The results of both sign-in steps are dropped above; this one check catches a failure of
    // either.
    if (session->user_id() != "me") throw std::runtime_error("the bench did not sign in");
  }
  ~SignedIn() {
    // Cancelled first, so tasks that watch the token can end before the runtime shuts down. Both
    // happen while session, reader and store still exist, since members are destroyed after this
    // body.
    shutdown.cancel();
    rt.shutdown();
  }
};

void report_percentiles(benchmark::State& state, std::vector<double>& values, const char* unit) {
  if (values.empty()) return;
  std::sort(values.begin(), values.end());
  // Truncates to a lower index: 900 samples give p50 from index 449 and p99 from index 890.
  const auto at = [&](double q) { return values[static_cast<std::size_t>(q * static_cast<double>(values.size() - 1))]; };
  state.counters[std::string("p50_") + unit] = at(0.50);
  state.counters[std::string("p99_") + unit] = at(0.99);
}

double simdjson_seconds(const std::vector<std::string>& texts) {
  simdjson::dom::parser parser;
  std::vector<simdjson::padded_string> padded;
  padded.reserve(texts.size());
  // The padded copies are made before the clock starts, so only parsing is timed. One parser
  // serves all texts and can reuse its buffers.
  for (const auto& t : texts) padded.emplace_back(t);
  const auto t0 = Clock::now();
  for (const auto& p : padded) {
    auto doc = parser.parse(p);
    benchmark::DoNotOptimize(doc);
    if (doc.error()) throw std::runtime_error("simdjson refused a body");
  }
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

// --- fan-out ---

// Arrivals of message payloads on the subscriptions: when the last of them got message i.
struct Arrivals {
  std::mutex mu;
  std::condition_variable cv;
  std::map<int, int> counts;
  std::map<int, Clock::time_point> complete;
  std::size_t completed = 0;

  // Called through the sink for each payload of any subscription. Payloads that are not messages,
  // or whose id does not start with "m", are ignored.
  void seen(const std::string& payload) {
    if (payload.find(R"("type":"message")") == std::string::npos) return;
    const auto at = payload.find(R"("id":"m)");
    if (at == std::string::npos) return;
    // Skips the seven characters of "id":"m with their quotes; atoi then stops at the closing
    // quote, so m42 gives 42.
    const int i = std::atoi(payload.c_str() + at + 7);
    // Taken before the lock, so waiting for other arrivals does not add to the latency.
    const auto now = Clock::now();
    std::lock_guard lock(mu);
    // Equality makes a message complete just once, even if more payloads for it follow. Counts are
    // never reset, so each message number can be used only once per Arrivals.
    if (++counts[i] == kSubscribers) {
      complete[i] = now;
      ++completed;
      cv.notify_all();
    }
  }
  // Waits for a number of completed messages, not for a given one. As numbers start at 1 without
  // gaps, n completed out of n sent means all of them. False after 60 seconds.
  bool wait_for(std::size_t n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(60), [&] { return completed >= n; });
  }
};

void FanOutToEightSubscriptions(benchmark::State& state) {
  SignedIn chat;
  app::AppState app_state{app::AppConfig{}};
  // The reader has to be in its slot before the subscribe commands below are dispatched.
  app_state.chat_reader_slot().offer(chat.reader);
  app::CommandEnv env;
  env.state = &app_state;
  env.runtime = &chat.rt;
  Arrivals arrivals;
  auto sink = std::make_shared<const shell::Channel::Sink>(
      [&arrivals](std::uint64_t, std::string payload) { arrivals.seen(payload); });
  std::mutex answer_mu;
  std::condition_variable answer_cv;
  int answered = 0;
  for (int c = 1; c <= kSubscribers; ++c) {
    shell::Invocation call;
    call.window = "main";
    call.webview = "main";
    call.command = "subscribe_chat";
    call.args = json::parse(R"({"onEvent":{"$channel":)" + std::to_string(c) + "}}").value();
    // All eight channels share one sink, which ignores the channel number; arrivals are told apart
    // by message id alone.
    call.channels = sink;
    // Counts answers of either outcome; the flag is not looked at.
    call.reply = shell::Reply([&](bool, std::string) {
      std::lock_guard lock(answer_mu);
      ++answered;
      answer_cv.notify_all();
    });
    app::dispatch_command(env, call);
  }
  {
    std::unique_lock lock(answer_mu);
    answer_cv.wait_for(lock, std::chrono::seconds(30), [&] { return answered == kSubscribers; });
  }
  // Connected, and the channel known, before the first frame.
  for (int i = 0; i < 3000 && (chat.community.server.ws_sessions() == 0 || chat.reader->syncs_run() == 0); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (answered != kSubscribers || chat.community.server.ws_sessions() == 0) {
    state.SkipWithError("the subscriptions or the live connection did not start");
    return;
  }

  // Runs on through both phases and all iterations, because Arrivals keeps its counts.
  int next = 1;
  std::vector<std::string> frames;
  double rate = 0, ours_s = 0;
  std::vector<double> latencies_ms;
  for (auto _ : state) {
    // Saturation: 2,000 frames with at most 200 waiting for their last subscriber.
    constexpr int kBurst = 2000;
    const auto first = next;
    const auto t0 = Clock::now();
    for (int sent = 0; sent < kBurst; ++sent) {
      // Before message next goes out, all but the latest 199 must be complete, so at most 200 are
      // open once it is sent. In the first burst the first wait comes at message 201 and asks for
      // one completed message.
      if (sent >= 200 && !arrivals.wait_for(static_cast<std::size_t>(next - 200))) break;
      frames.push_back(insert_frame(next));
      chat.community.server.ws_send_all({testkit::FrameKind::Text, frames.back()});
      ++next;
    }
    const bool done = arrivals.wait_for(static_cast<std::size_t>(next - 1));
    const auto t1 = Clock::now();
    if (!done) state.SkipWithError("a message did not reach every subscription");
    ours_s += std::chrono::duration<double>(t1 - t0).count();
    rate = (next - first) / std::chrono::duration<double>(t1 - t0).count();
    // Only the burst counts as the iteration's time; the paced phase below is reported through its
    // percentiles.
    state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());

    // Paced at 100 per second: frame sent to the last subscriber's payload.
    std::map<int, Clock::time_point> sent_at;
    auto due = Clock::now();
    for (int n = 0; n < 300; ++n) {
      std::this_thread::sleep_until(due);
      frames.push_back(insert_frame(next));
      // Stamped after the frame is built and before it is sent, so the send itself is part of the
      // latency.
      sent_at[next] = Clock::now();
      chat.community.server.ws_send_all({testkit::FrameKind::Text, frames.back()});
      ++next;
      // Due times advance by a fixed 10 ms from the start, so one late wake-up does not slow the
      // frames after it.
      due += std::chrono::milliseconds(10);
    }
    if (!arrivals.wait_for(static_cast<std::size_t>(next - 1))) state.SkipWithError("a paced message was lost");
    std::lock_guard lock(arrivals.mu);
    for (const auto& [i, at] : sent_at) {
      const auto it = arrivals.complete.find(i);
      if (it != arrivals.complete.end()) latencies_ms.push_back(std::chrono::duration<double, std::milli>(it->second - at).count());
    }
  }
  state.counters["messages_per_s"] = rate;
  state.counters["of_simdjson"] = ours_s > 0 ? simdjson_seconds(frames) / ours_s : 0;
  report_percentiles(state, latencies_ms, "paced_ms");
  benchkit::report_peak_memory(state);
}
BENCHMARK(FanOutToEightSubscriptions)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

// --- history ---

// The same rows upserted through the SQLite C API, 50 to a transaction, with the store's statement.
double raw_upsert_seconds(const std::filesystem::path& file) {
  sqlite3* db = nullptr;
  // Opened without the create flag: the file and its schema must already exist.
  if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) throw std::runtime_error("raw open");
  sqlite3_exec(db, "PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;", nullptr, nullptr, nullptr);
  sqlite3_stmt* upsert = nullptr;
  sqlite3_prepare_v3(db,
                     "INSERT INTO chat_messages(id, conversation_id, sender_id, sender_handle, sender_display_name, "
                     "content, reply_to_id, reply_to_excerpt, reply_to_sender, reactions_json, created_at, edited_at, "
                     "deleted) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13) ON CONFLICT(id) DO "
                     "UPDATE SET content=excluded.content, reactions_json=excluded.reactions_json, "
                     "edited_at=excluded.edited_at, deleted=excluded.deleted, sender_handle=excluded.sender_handle, "
                     "sender_display_name=excluded.sender_display_name",
                     -1, SQLITE_PREPARE_PERSISTENT, &upsert, nullptr);
  const auto bind = [&](int i, const std::string& text) {
    // SQLite makes its own copy, needed because most texts bound here are temporaries that are
    // gone before the step.
    sqlite3_bind_text(upsert, i, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
  };
  const auto t0 = Clock::now();
  // Goes from newest to oldest in blocks of 50, the order and size in which the backend serves its
  // pages.
  for (int newest = kHistory; newest >= 1; newest -= 50) {
    sqlite3_exec(db, "BEGIN", nullptr, nullptr, nullptr);
    for (int i = newest; i > newest - 50 && i >= 1; --i) {
      bind(1, fmt::format("m{}", i));
      bind(2, "c1");
      bind(3, "bob");
      bind(4, "bob");
      bind(5, "Bob");
      bind(6, fmt::format("message number {} about $SPY", i));
      // The three reply columns and edited_at.
      for (int k : {7, 8, 9, 12}) sqlite3_bind_null(upsert, k);
      bind(10, "[]");
      bind(11, created_at(i));
      sqlite3_bind_int64(upsert, 13, 0);
      sqlite3_step(upsert);
      // Makes the statement ready for new bindings. Every parameter is bound again for each row,
      // so no value carries over.
      sqlite3_reset(upsert);
    }
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  sqlite3_finalize(upsert);
  sqlite3_close(db);
  return seconds;
}

void HistoryOf10000MessagesIn200Pages(benchmark::State& state) {
  SignedIn chat;
  test_support::TempDir raw_dir{"kova-chat-bench"};
  const auto raw_file = raw_dir.path() / "raw.db";
  { auto schema = storage::open(raw_file); }  // the store's schema, then closed
  std::vector<double> page_ms;
  double ours_s = 0, simdjson_s = 0, sqlite_s = 0;
  for (auto _ : state) {
    {
      std::lock_guard lock(chat.community.mu);
      // Keeps only this iteration's pages for the simdjson yardstick.
      chat.community.bodies.clear();
    }
    const auto t0 = Clock::now();
    std::optional<std::string> before;
    int pages = 0;
    std::string oldest;
    for (;;) {
      const auto p0 = Clock::now();
      auto page = chat.rt.block_on(chat.reader->load_messages("c1", before));
      page_ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - p0).count());
      if (!page || !*page) {
        state.SkipWithError("a page failed");
        break;
      }
      ++pages;
      if ((*page)->messages.empty()) break;
      // The front message is taken as the oldest of the page and becomes the cursor for the next
      // one; the check for m1 after the loop fails if that order changes.
      oldest = (*page)->messages.front().id;
      // The limit of 400 pages, twice the expected number, stops a cursor that no longer moves
      // back.
      if (!(*page)->has_more || pages > 2 * kHistory / 50) break;
      before = oldest;
    }
    const double k = std::chrono::duration<double>(Clock::now() - t0).count();
    ours_s += k;
    state.SetIterationTime(k);
    // A page that failed or a walk that stopped early ends up here too. More than 200 pages is
    // allowed, since a last empty page may follow m1.
    if (oldest != "m1" || pages < 200) state.SkipWithError("the history did not page back to its first message");
    std::vector<std::string> bodies;
    {
      std::lock_guard lock(chat.community.mu);
      // Copied under the lock, so the yardstick parses without holding up the backend.
      bodies = chat.community.bodies;
    }
    simdjson_s += simdjson_seconds(bodies);
    // The raw file is kept between iterations: the first one inserts the rows, later ones take the
    // conflict path and update them.
    sqlite_s += raw_upsert_seconds(raw_file);
    state.counters["pages"] = pages;
  }
  report_percentiles(state, page_ms, "page_ms");
  state.counters["of_simdjson"] = ours_s > 0 ? simdjson_s / ours_s : 0;
  state.counters["of_sqlite"] = ours_s > 0 ? sqlite_s / ours_s : 0;
  benchkit::report_peak_memory(state);
}
BENCHMARK(HistoryOf10000MessagesIn200Pages)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
