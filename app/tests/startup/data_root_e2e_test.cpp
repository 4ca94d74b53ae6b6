// One kova for each data root. The hold itself: one per root whatever the root's name, made
// before anything is written, not kept by what the holder starts. Through the executable: starts
// racing on one fresh or warm root (every key answered "ok" is there at the next start, the one
// that loses says why and writes nothing, the database is one and whole); a second start through
// a link or as root/. while the first has an order and a quote in flight (the first goes on
// undisturbed); a disk or a file size limit without room for the database (the start says so and
// leaves nothing under the database's name). The root is the user's alone: what a start makes
// there under the usual umask, a looser root made 0700, user nobody neither reading nor holding
// it, a holder that is no kova named as such; the vault's key found through a bind mount; a root
// replaced under a running kova gets nothing of what that kova writes.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/file.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <expected>
#include <filesystem>
#include <fstream>
#include <future>
#include <iostream>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/data_root_hold.hpp"
#include "kova/json/json.hpp"
#include "kova/process/process.hpp"
#include "kova/testkit/fake_server.hpp"
#include "kova/testkit/file_text.hpp"
#include "kova/testkit/process_state.hpp"
#include "test_support.hpp"

namespace kova::app::data_root_e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test_support::HeadlessApp;
using test_support::HeadlessOptions;
using test_support::TempDir;

std::string refusal_of(const fs::path& root) {
  return "Kova Zirurur is already running with the data folder " + root.string() +
         "; this start ends and changes nothing there";
}

// A mode as ls writes its octal form: "0755".
std::string fmt_mode(unsigned mode) {
  char text[8];
  std::snprintf(text, sizeof text, "%04o", mode);
  return text;
}

// Every path below `top`, with what each is (links not followed).
std::set<std::string> tree_of(const fs::path& top) {
  std::set<std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(top, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    out.insert(fs::relative(it->path(), top).string() + (it->is_symlink() ? " (link)" : ""));
  }
  return out;
}

// The files of a folder whose names begin with `prefix`.
std::vector<std::string> names_beginning(const fs::path& folder, const std::string& prefix) {
  std::vector<std::string> out;
  for (const auto& entry : fs::directory_iterator(folder)) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with(prefix)) out.push_back(name);
  }
  return out;
}

// Does any open descriptor of the process name the folder?
bool holds_open(pid_t pid, const fs::path& folder) {
  std::error_code ec;
  for (const auto& fd : fs::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    std::error_code link;
    if (fs::read_symlink(fd.path(), link) == folder) return true;
  }
  return false;
}

TEST(DataRootHold, OneHoldForEachRootWhateverItsNameAndARefusalWritesNothing) {
  TempDir dir;
  const fs::path root = dir.path() / "data root" / "nested";
  const fs::path canonical = fs::canonical(dir.path()) / "data root" / "nested";
  auto first = hold_data_root(root);
  ASSERT_TRUE(first.has_value()) << first.error().text;
  EXPECT_EQ(first->root(), canonical);
  EXPECT_TRUE(fs::is_directory(root));  // made with its parents
  EXPECT_FALSE(first->unlocked_because().has_value());
  fs::create_directory_symlink(root, dir.path() / "link");
  fs::create_directory_symlink("link", dir.path() / "link to the link");

  const auto before = tree_of(dir.path());
  const fs::path names[] = {root,
                            root / ".",
                            root.parent_path() / "nested" / ".." / "nested",
                            dir.path() / "link",
                            dir.path() / "link" / ".",
                            dir.path() / "link to the link"};
  for (const auto& name : names) {
    SCOPED_TRACE(name);
    auto again = hold_data_root(name);
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error().kind, DataRootRefusal::Kind::InUse);
    EXPECT_EQ(again.error().text, refusal_of(canonical));
  }
  EXPECT_EQ(tree_of(dir.path()), before);

  // Let go, the root is held again, by any of its names.
  { auto released = std::move(*first); }
  auto through_link = hold_data_root(dir.path() / "link to the link");
  ASSERT_TRUE(through_link.has_value()) << through_link.error().text;
  EXPECT_EQ(through_link->root(), canonical);

  // A root that cannot be made is no root in use.
  std::ofstream(dir.path() / "a file") << "x";
  auto not_a_folder = hold_data_root(dir.path() / "a file" / "root");
  ASSERT_FALSE(not_a_folder.has_value());
  EXPECT_EQ(not_a_folder.error().kind, DataRootRefusal::Kind::Failed);
  EXPECT_TRUE(not_a_folder.error().text.starts_with("the data folder " + (dir.path() / "a file" / "root").string() +
                                                     " cannot be made: "))
      << not_a_folder.error().text;
}

// A program the holder starts keeps nothing of the hold: the root is free once the holder lets
// it go, while that program runs on.
TEST(DataRootHold, WhatTheHolderStartsDoesNotKeepTheRootHeld) {
  TempDir dir;
  auto hold = hold_data_root(dir.path() / "root");
  ASSERT_TRUE(hold.has_value()) << hold.error().text;
  pid_t child = 0;
  char sleep_path[] = "/bin/sleep";
  char seconds[] = "60";
  char* argv[] = {sleep_path, seconds, nullptr};
  ASSERT_EQ(::posix_spawn(&child, sleep_path, nullptr, nullptr, argv, environ), 0);
  ASSERT_TRUE(testkit::wait_until([&] { return testkit::file_text("/proc/" + std::to_string(child) + "/cmdline").starts_with("/bin/sleep"); }, 10s));
  EXPECT_TRUE(holds_open(::getpid(), hold->root()));
  EXPECT_FALSE(holds_open(child, hold->root()));
  { auto released = std::move(*hold); }
  auto again = hold_data_root(dir.path() / "root");
  EXPECT_TRUE(again.has_value());
  EXPECT_TRUE(testkit::process_running(child));
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
}

// Whether the process has ended, without reaping it: its exit code stays for wait_exit.
bool ended(pid_t pid) {
  siginfo_t info{};
  return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid;
}

// Waits until the start is ready or has ended; answers whether it is ready.
bool ready_or_ended(HeadlessApp& app) {
  const auto ready = [&] { return app.err().find("event=application_ready") != std::string::npos; };
  EXPECT_TRUE(testkit::wait_until([&] { return ready() || ended(app.pid()); }, 30s)) << app.err();
  return ready();
}

// A start on `root` whose own files (its standard error) lie in `folder`.
HeadlessOptions on_root(const fs::path& folder, const fs::path& root, HeadlessOptions options = {}) {
  fs::create_directories(folder);
  options.folder = folder;
  options.env["KOVA_DATA_DIR"] = root.string();
  return options;
}

struct StoredKey {
  const char* provider;
  const char* field;
};

bool store_key(HeadlessApp& app, StoredKey key) {
  auto stored = app.call("set_provider_credential", std::string(R"({"input":{"providerId":")") + key.provider +
                                                        R"(","fieldId":")" + key.field + R"(","value":"v"}})");
  return stored.ok;
}

// The keys the provider list says are configured, as "provider.field".
std::set<std::string> configured_keys(HeadlessApp& app) {
  std::set<std::string> out;
  auto list = app.call("get_provider_statuses");
  EXPECT_TRUE(list.ok) << list.line;
  if (!list.ok) return out;
  for (const auto& provider : list.result.as_array()) {
    for (const auto& field : provider.find("fields")->as_array()) {
      if (field.find("configured")->as_bool())
        out.insert(provider.find("id")->as_string() + "." + field.find("id")->as_string());
    }
  }
  return out;
}

std::string key_name(StoredKey key) { return std::string(key.provider) + "." + key.field; }

// How many runs of each race: a handful by default; KOVA_TEST_ROOT_RACE_RUNS asks for more.
int race_runs() {
  const char* asked = std::getenv("KOVA_TEST_ROOT_RACE_RUNS");
  const int runs = asked != nullptr ? std::atoi(asked) : 0;
  return runs > 0 ? runs : 3;
}

// Two starts on one root, the second 0 to `spread` ms after the first, each storing a key, then a
// third start. Whichever wins stores its key, the other says why and ends with code 3 having
// written nothing (it never opened its log), and the third start finds every key answered "ok",
// one database and nothing set aside.
TEST(OneKovaForEachRootEndToEnd, StartsRacingOnOneRootLoseNoKey) {
  struct Case {
    const char* name;
    bool warm;
    int spread_ms;
  };
  const Case cases[] = {{"fresh root, 0-10 ms apart", false, 10},
                        {"fresh root, 0-200 ms apart", false, 200},
                        {"warm root, 0-10 ms apart", true, 10},
                        {"warm root, 0-200 ms apart", true, 200}};
  const StoredKey keys[] = {{"fred", "apiKey"}, {"azureSpeech", "apiKey"}};
  const StoredKey warm_key{"azureSpeech", "region"};
  std::mt19937 draw(20270101);
  std::map<std::string, int> won_by_second;
  for (const auto& c : cases) {
    for (int run = 0; run < race_runs(); ++run) {
      SCOPED_TRACE(std::string(c.name) + ", run " + std::to_string(run));
      TempDir dir;
      const fs::path root = dir.path() / "data root";
      std::set<std::string> expected;
      if (c.warm) {
        HeadlessApp warm(on_root(dir.path() / "warm", root));
        ASSERT_TRUE(warm.wait_ready()) << warm.err();
        ASSERT_TRUE(store_key(warm, warm_key));
        expected.insert(key_name(warm_key));
        warm.close_input();
        ASSERT_EQ(warm.wait_exit(), 0);
      }
      const auto offset = std::chrono::milliseconds(std::uniform_int_distribution<int>(0, c.spread_ms)(draw));
      std::vector<std::unique_ptr<HeadlessApp>> starts;
      starts.push_back(std::make_unique<HeadlessApp>(on_root(dir.path() / "first", root)));
      std::this_thread::sleep_for(offset);
      starts.push_back(std::make_unique<HeadlessApp>(on_root(dir.path() / "second", root)));

      int ready = 0;
      for (std::size_t i = 0; i < starts.size(); ++i) {
        HeadlessApp& app = *starts[i];
        if (!ready_or_ended(app)) {
          EXPECT_EQ(app.wait_exit(), 3);
          EXPECT_EQ(app.err(), refusal_of(root) + "\n");
          continue;
        }
        ++ready;
        won_by_second[c.name] += i == 1;
        if (store_key(app, keys[i])) expected.insert(key_name(keys[i]));
      }
      EXPECT_EQ(ready, 1);
      for (auto& app : starts) {
        app->close_input();
        (void)app->wait_exit();
      }

      HeadlessApp third(on_root(dir.path() / "third", root));
      ASSERT_TRUE(third.wait_ready()) << third.err();
      EXPECT_EQ(configured_keys(third), expected);
      EXPECT_EQ(third.err().find("credential_snapshot_moved_aside"), std::string::npos) << third.err();
      EXPECT_EQ(third.err().find("storage_failed"), std::string::npos) << third.err();
      third.close_input();
      EXPECT_EQ(third.wait_exit(), 0);
      EXPECT_EQ(names_beginning(root, "kova-zirurur.sqlite3"),
                std::vector<std::string>{"kova-zirurur.sqlite3"});  // no temporary, no companion of a lost one
      EXPECT_EQ(names_beginning(root, "credentials.hold."), std::vector<std::string>{});
      // The key is the root's own, inside it; nothing stands beside it.
      EXPECT_EQ(names_beginning(dir.path(), "data root."), std::vector<std::string>{});
      EXPECT_EQ(names_beginning(root, "vault-key"), std::vector<std::string>{"vault-key"});
    }
  }
  for (const auto& [name, wins] : won_by_second) std::cout << name << ": the second start won " << wins << " times\n";
}

// A tree without what the running kova writes on (its log, the database's files).
std::set<std::string> outside_the_running_kovas_writes(std::set<std::string> tree) {
  std::erase_if(tree, [](const std::string& path) {
    return path.find("logs/") != std::string::npos || path.find("kova-zirurur.sqlite3") != std::string::npos;
  });
  return tree;
}

// The paths below `top` with what each holds, for the files that a refused start could have
// touched: everything but the running kova's log and the database's own files, which it writes on.
std::map<std::string, std::string> untouched_by_a_refusal(const fs::path& top) {
  std::map<std::string, std::string> out;
  for (const auto& path : outside_the_running_kovas_writes(tree_of(top))) {
    const fs::path full = top / path;
    out[path] = fs::is_regular_file(fs::symlink_status(full)) ? testkit::file_text(full) : "";
  }
  return out;
}

// The answer line of the call sent with this text id; the lines before it are passed over.
std::string answer_to(HeadlessApp& app, const std::string& id) {
  const std::string mark = "{\"id\":\"" + id + "\"";
  for (std::string line = app.next_line(30s); !line.empty(); line = app.next_line(30s)) {
    if (line.starts_with(mark)) return line;
  }
  return "";
}

// What a fake answers once the test lets it: the request is under way in kova meanwhile.
struct Gate {
  std::promise<void> open;
  std::shared_future<void> opened = open.get_future().share();
  std::atomic<bool> reached{false};
  testkit::Handler holding(testkit::Handler answer) {
    return [this, answer = std::move(answer)](const testkit::RecordedRequest& request) {
      reached = true;
      (void)opened.wait_for(60s);
      return answer(request);
    };
  }
};

constexpr const char* kPlacedOrder =
    R"({"id":"a-1","client_order_id":"kova-x","symbol":"AAPL250117C00150000","asset_class":"us_option",)"
    R"("side":"buy","qty":"1","filled_qty":"0","type":"limit","limit_price":"2.5","time_in_force":"day",)"
    R"("status":"accepted","submitted_at":"2025-01-10T15:30:00Z"})";

constexpr const char* kDailyCandles =
    R"([{"timestamp":"2024-03-06","open":170.10,"high":172.00,"low":169.50,"close":171.25,"volume":51234567},)"
    R"({"timestamp":"2024-03-05","open":169.00,"high":170.50,"low":168.00,"close":170.00,"volume":48000000}])";

constexpr const char* kAppleQuote =
    R"({"request":{"instrument":{"id":"equity:XNAS:AAPL","symbol":"AAPL","displayName":"Apple Inc.",)"
    R"("assetClass":"equity","currency":"USD","exchange":"NASDAQ","contractMultiplier":"1"},"providerSymbol":"AAPL"}})";

// While the first kova has an order with Alpaca and a quote with the LSE under way, a second
// start through a link, then a third as root/., each end with the refusal and code 3, write
// nothing, neither in the root nor beside it, and the first goes on: both answers come, and its
// store still takes the order.
TEST(OneKovaForEachRootEndToEnd, ASecondStartWhileAnOrderAndAQuoteAreUnderWayChangesNothing) {
  Gate order_gate, quote_gate;
  testkit::FakeServer alpaca;
  alpaca.route("GET", "/v2/account",
               testkit::Reply::json(R"({"account_number":"PA1","status":"ACTIVE","currency":"USD","cash":"1000"})"));
  alpaca.route("GET", "/v2/positions", testkit::Reply::json("[]"));
  alpaca.route("GET", "/v2/orders", testkit::Reply::json("[]"));
  // Alpaca takes the order under the id it was sent.
  alpaca.route("POST", "/v2/orders", order_gate.holding([](const testkit::RecordedRequest& r) {
    std::string body = kPlacedOrder;
    const auto at = r.body.find(R"("client_order_id":")");
    if (at != std::string::npos) {
      const auto from = at + 19;
      body.replace(body.find("kova-x"), 6, r.body.substr(from, r.body.find('"', from) - from));
    }
    return testkit::Reply::json(std::move(body));
  }));
  alpaca.websocket("/stream", testkit::WsRoute{.on_message = [](const testkit::Frame& f) {
                     if (f.data.find("\"auth\"") != std::string::npos)
                       return std::vector<testkit::Frame>{
                           {testkit::FrameKind::Text, R"({"stream":"authorization","data":{"status":"authorized"}})"}};
                     return std::vector<testkit::Frame>{
                         {testkit::FrameKind::Text, R"({"stream":"listening","data":{"streams":["trade_updates"]}})"}};
                   }});
  testkit::FakeServer lse;
  lse.route("GET", "/vault/candles", quote_gate.holding([](const testkit::RecordedRequest& r) {
    // The minute candles are empty: the daily close is the last price.
    return testkit::Reply::json(r.query.find("timeframe=1m") != std::string::npos ? "[]" : kDailyCandles);
  }));

  TempDir dir;
  const fs::path root = dir.path() / "data root";
  HeadlessApp first(on_root(dir.path() / "first", root,
                            {.endpoints = {{"alpaca", alpaca.base_url()}, {"lse.rest", lse.base_url() + "/vault"}}}));
  ASSERT_TRUE(first.wait_ready()) << first.err();
  for (const auto& [provider, field] : {std::pair{"alpaca", "apiKeyId"}, std::pair{"alpaca", "secretKey"},
                                        std::pair{"londonStrategicEdge", "apiKey"}}) {
    ASSERT_TRUE(store_key(first, {provider, field}));
  }
  auto connected = first.call("connect_broker", R"({"input":{"broker":"alpaca","mode":"paper"}})");
  ASSERT_TRUE(connected.ok) << connected.line;
  auto preview = first.call("preview_order", R"({"intent":{"symbol":"AAPL250117C00150000","quantity":"1",)"
                                             R"("orderType":"limit","timeInForce":"day","limitPrice":"2.50"}})");
  ASSERT_TRUE(preview.ok) << preview.line;
  const std::string token = preview.result.find("token")->as_string();
  fs::create_directory_symlink(root, dir.path() / "link");
  const auto root_before = untouched_by_a_refusal(root);
  const auto beside_before = tree_of(dir.path());

  struct Second {
    const char* name;
    fs::path root;
    Gate& gate;
    std::string call;
  };
  const Second seconds[] = {
      {"second", dir.path() / "link", order_gate,
       R"({"id":"order","window":"main","cmd":"submit_order","args":{"input":{"token":")" + token + R"("}}})"},
      {"third", root / ".", quote_gate,
       std::string(R"({"id":"quote","window":"main","cmd":"get_quote","args":)") + kAppleQuote + "}"},
  };
  for (const auto& second : seconds) {
    SCOPED_TRACE(second.root);
    first.send(second.call);
    ASSERT_TRUE(testkit::wait_until([&] { return second.gate.reached.load(); }, 20s));
    HeadlessApp refused(on_root(dir.path() / second.name, second.root));
    EXPECT_EQ(refused.wait_exit(), 3);
    EXPECT_EQ(refused.err(), refusal_of(root) + "\n");
    EXPECT_TRUE(refused.rest().empty());
    second.gate.open.set_value();
  }
  const auto order = json::parse(answer_to(first, "order"));
  ASSERT_TRUE(order.has_value());
  ASSERT_NE(order->find("ok"), nullptr) << json::to_string(*order);
  EXPECT_EQ(order->find("ok")->find("order")->find("id")->as_string(), "a-1");
  const auto quote = json::parse(answer_to(first, "quote"));
  ASSERT_TRUE(quote.has_value());
  ASSERT_NE(quote->find("ok"), nullptr) << json::to_string(*quote);
  EXPECT_EQ(quote->find("ok")->find("last")->find("value")->as_string(), "171.25");

  auto view = first.call("get_orders", R"({"request":{"limit":10}})");
  ASSERT_TRUE(view.ok) << view.line;
  // The order's intent and Alpaca's acceptance, both recorded by the first kova's store.
  EXPECT_EQ(view.result.find("audit")->as_array().size(), 2u) << view.line;
  EXPECT_EQ(untouched_by_a_refusal(root), root_before);
  // Beside the root, only the refused starts' own standard error (the test's files) is new.
  auto beside = beside_before;
  beside.insert({"second", "second/stderr.txt", "third", "third/stderr.txt"});
  EXPECT_EQ(outside_the_running_kovas_writes(tree_of(dir.path())), outside_the_running_kovas_writes(beside));
  // The refused starts never opened the running one's log.
  const std::string log = testkit::file_text(root / "logs" / "kova-desktop");
  std::size_t starts = 0;
  for (auto at = log.find("event=data_root_overridden"); at != std::string::npos;
       at = log.find("event=data_root_overridden", at + 1)) {
    ++starts;
  }
  EXPECT_EQ(starts, 1u);
  first.close_input();
  EXPECT_EQ(first.wait_exit(), 0);
}

// Killed, kova leaves behind what it started for the user (here a browser a stand-in xdg-open
// leaves running, held by kova's keeper): none of them holds the root, and the next start on it
// runs.
TEST(OneKovaForEachRootEndToEnd, WhatAKilledKovaLeftRunningDoesNotHoldItsRoot) {
  TempDir dir;
  const fs::path bin = dir.path() / "bin";
  const fs::path kept = dir.path() / "kept.pid";
  fs::create_directories(bin);
  std::ofstream(bin / "xdg-open") << "#!/bin/sh\nsleep 120 </dev/null >/dev/null 2>&1 &\necho $! > '"
                                  << kept.string() << ".tmp'\nmv '" << kept.string() << ".tmp' '" << kept.string()
                                  << "'\n";
  fs::permissions(bin / "xdg-open", fs::perms::owner_all);
  const fs::path root = dir.path() / "data root";
  HeadlessApp first(on_root(dir.path() / "first", root, {.env = {{"PATH", bin.string() + ":/usr/bin:/bin"}}}));
  ASSERT_TRUE(first.wait_ready()) << first.err();
  auto opened = first.call("open_external_url", R"({"url":"https://example.com/"})");
  ASSERT_TRUE(opened.ok) << opened.line;
  ASSERT_TRUE(testkit::wait_until([&] { return fs::exists(kept); }, 20s));
  const pid_t browser = std::stoi(testkit::file_text(kept));
  std::vector<pid_t> left{browser};
  for (pid_t child : process::children_of(first.pid())) left.push_back(child);
  ASSERT_EQ(::kill(first.pid(), SIGKILL), 0);
  EXPECT_EQ(first.wait_exit(), 128 + SIGKILL);
  EXPECT_TRUE(testkit::process_running(browser));
  for (pid_t pid : left) {
    if (testkit::process_running(pid)) {
      EXPECT_FALSE(holds_open(pid, fs::canonical(root))) << pid;
    }
  }
  HeadlessApp again(on_root(dir.path() / "again", root));
  EXPECT_TRUE(again.wait_ready()) << again.err();
  again.close_input();
  EXPECT_EQ(again.wait_exit(), 0);
  ::kill(browser, SIGKILL);
}

// A file size limit below the new database (the disk's lack of room, as a test can make it): the
// start fails with a sentence that says there is no room, with code 1, and nothing stands under
// the database's name; the next start with room makes the whole database.
TEST(DatabaseRoomEndToEnd, AFileSizeLimitBelowTheDatabaseFailsTheStartAndLeavesNoDatabase) {
  TempDir dir;
  const fs::path root = dir.path() / "data root";
  HeadlessApp limited(on_root(dir.path() / "limited", root, {.launcher = {"/usr/bin/prlimit", "--fsize=262144"}}));
  EXPECT_EQ(limited.wait_exit(), 1);
  EXPECT_NE(limited.err().find("event=setup_failed error=\"there is no room for a new database in " +
                               fs::canonical(root).string() +
                               ": this process may write files of at most 262144 bytes (it needs "),
            std::string::npos)
      << limited.err();
  EXPECT_EQ(names_beginning(root, "kova-zirurur.sqlite3"), std::vector<std::string>{});

  HeadlessApp again(on_root(dir.path() / "again", root));
  ASSERT_TRUE(again.wait_ready()) << again.err();
  EXPECT_EQ(names_beginning(root, "kova-zirurur.sqlite3.fresh-"), std::vector<std::string>{});
  again.close_input();
  EXPECT_EQ(again.wait_exit(), 0);
  EXPECT_EQ(names_beginning(root, "kova-zirurur.sqlite3"), std::vector<std::string>{"kova-zirurur.sqlite3"});
}

// A disk too small for the database: a tmpfs of 384 KiB in a mount namespace of the test's own
// (skipped where there is none). The start says the disk is full, with what it needed, and leaves
// no file under the database's name.
TEST(DatabaseRoomEndToEnd, ADiskTooSmallForTheDatabaseSaysItIsFull) {
  TempDir dir;
  const fs::path disk = dir.path() / "disk";
  fs::create_directories(disk);
  const fs::path listing = dir.path() / "listing.txt";
  const std::string script = "mount -t tmpfs -o size=384k none \"$1\" || exit 97; \"$3\"; code=$?; ls -a \"$1/root\" > \"$2\"; "
                             "exit $code";
  HeadlessApp small(on_root(dir.path() / "small", disk / "root",
                            {.launcher = {"/usr/bin/unshare", "-Urm", "sh", "-c", script, "sh", disk.string(),
                                          listing.string()}}));
  const int code = small.wait_exit();
  if (code == 97 || small.err().find("unshare:") != std::string::npos)
    GTEST_SKIP() << "no private mount namespace here: " << small.err();
  EXPECT_EQ(code, 1);
  const std::string err = small.err();
  EXPECT_NE(err.find("event=setup_failed error=\"the disk holding " + (disk / "root").string() +
                     " is full: there is no room for a new database of "),
            std::string::npos)
      << err;
  EXPECT_NE(err.find(" bytes are free\""), std::string::npos) << err;
  const std::string names = testkit::file_text(listing);
  EXPECT_NE(names.find("logs"), std::string::npos) << names;  // the listing was made
  EXPECT_EQ(names.find("kova-zirurur.sqlite3"), std::string::npos) << names;
}


// Runs the executable under the umask most systems give their users.
std::vector<std::string> under_umask_022() { return {"/bin/sh", "-c", "umask 022 && exec \"$0\""}; }

// Every path below `top` that others may enter or read: a folder not 0700, a file not 0600.
std::vector<std::string> open_to_others(const fs::path& top) {
  std::vector<std::string> out;
  for (const auto& entry : fs::recursive_directory_iterator(top)) {
    const auto status = entry.symlink_status();
    const auto mode = static_cast<unsigned>(status.permissions()) & 0777u;
    const bool own = fs::is_directory(status) ? mode == 0700 : !fs::is_regular_file(status) || mode == 0600;
    if (!own) out.push_back(fs::relative(entry.path(), top).string() + " " + fmt_mode(mode));
  }
  return out;
}

// Under the usual umask 022, the root and every folder and file a start and a stored key make in
// it are the user's alone.
TEST(DataRootOwnerEndToEnd, WhatKovaMakesUnderTheUsualUmaskIsTheUsersAlone) {
  TempDir dir;
  const fs::path root = dir.path() / "data root";
  HeadlessApp kova(on_root(dir.path() / "run", root, {.launcher = under_umask_022()}));
  ASSERT_TRUE(kova.wait_ready()) << kova.err();
  ASSERT_TRUE(store_key(kova, {"fred", "apiKey"}));
  kova.close_input();
  ASSERT_EQ(kova.wait_exit(), 0);
  EXPECT_EQ(static_cast<unsigned>(fs::status(root).permissions()) & 0777u, 0700u);
  for (const char* made : {"kova-zirurur.sqlite3", "credentials.hold", "vault-key", "kova-zirurur.lock",
                           "logs/kova-desktop", "journal-attachments", "telegram-photos", "research", "x-images",
                           "earnings-documents"}) {
    EXPECT_TRUE(fs::exists(root / made)) << made;
  }
  EXPECT_EQ(open_to_others(root), std::vector<std::string>{});
}

struct OtherUser {
  uid_t uid;
  gid_t gid;
};

// The user `nobody`, for a test that runs as root; nothing (with why) otherwise.
std::expected<OtherUser, std::string> nobody() {
  if (::geteuid() != 0) return std::unexpected(std::string("a second user needs the tests to run as root"));
  const passwd* user = ::getpwnam("nobody");
  if (user == nullptr) return std::unexpected(std::string("this system has no user nobody"));
  return OtherUser{user->pw_uid, user->pw_gid};
}

// A root an older kova left open to others (0755, its database 0644), which user nobody holds as
// the older kova held it (a lock on the folder): the owner's start runs, makes the root 0700 and
// says so; then nobody can neither read the database nor open the lock file or the root.
TEST(DataRootOwnerEndToEnd, AnotherUserCanNeitherReadNorHoldTheRoot) {
  const auto other = nobody();
  if (!other) GTEST_SKIP() << other.error();
  TempDir dir;
  fs::permissions(dir.path(), fs::perms(0755));
  const fs::path root = dir.path() / "data root";
  {
    HeadlessApp first(on_root(dir.path() / "first", root));
    ASSERT_TRUE(first.wait_ready()) << first.err();
    first.close_input();
    ASSERT_EQ(first.wait_exit(), 0);
  }
  fs::permissions(root, fs::perms(0755));
  fs::permissions(root / "kova-zirurur.sqlite3", fs::perms(0644));
  const std::string root_text = root.string();
  const std::string database = (root / "kova-zirurur.sqlite3").string();
  const std::string lock = (root / "kova-zirurur.lock").string();
  int report[2], go[2];
  ASSERT_EQ(::pipe(report), 0);
  ASSERT_EQ(::pipe(go), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (::setgroups(0, nullptr) != 0 || ::setgid(other->gid) != 0 || ::setuid(other->uid) != 0) ::_exit(2);
    const int folder = ::open(root_text.c_str(), O_RDONLY | O_DIRECTORY);
    const char held = folder >= 0 && ::flock(folder, LOCK_EX | LOCK_NB) == 0 ? 'L' : '-';
    (void)!::write(report[1], &held, 1);
    char started = 0;
    if (::read(go[0], &started, 1) != 1) ::_exit(3);
    const int lock_fd = ::open(lock.c_str(), O_RDONLY);
    const char tried[] = {::open(database.c_str(), O_RDONLY) >= 0 ? 'R' : '-',
                          lock_fd >= 0 && ::flock(lock_fd, LOCK_EX | LOCK_NB) == 0 ? 'H' : '-',
                          ::open(root_text.c_str(), O_RDONLY | O_DIRECTORY) >= 0 ? 'O' : '-'};
    (void)!::write(report[1], tried, sizeof tried);
    ::_exit(0);
  }
  ::close(report[1]);
  ::close(go[0]);
  char held = 0;
  ASSERT_EQ(::read(report[0], &held, 1), 1);
  ASSERT_EQ(held, 'L') << "user nobody could not lock the open root";

  HeadlessApp owner(on_root(dir.path() / "owner", root));
  ASSERT_TRUE(owner.wait_ready()) << owner.err();
  EXPECT_NE(owner.err().find("event=data_root_narrowed"), std::string::npos) << owner.err();
  EXPECT_NE(owner.err().find("mode=0755"), std::string::npos) << owner.err();
  EXPECT_EQ(static_cast<unsigned>(fs::status(root).permissions()) & 0777u, 0700u);
  ASSERT_EQ(::write(go[1], "g", 1), 1);
  char tried[4] = {};
  ASSERT_EQ(::read(report[0], tried, 3), 3);
  EXPECT_STREQ(tried, "---") << "R: read the database, H: held the lock file, O: opened the root";
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_EQ(WEXITSTATUS(status), 0);
  ::close(report[0]);
  ::close(go[1]);
  owner.close_input();
  EXPECT_EQ(owner.wait_exit(), 0);
}

// A root held by a program that is no kova is named as that, in its own sentence, in process and
// through the executable (code 3, nothing written).
TEST(DataRootOwnerEndToEnd, ARootHeldByAnotherProgramIsToldFromOneHeldByKova) {
  if (!fs::exists("/usr/bin/flock")) GTEST_SKIP() << "no /usr/bin/flock here";
  TempDir dir;
  const fs::path root = dir.path() / "data root";
  { ASSERT_TRUE(hold_data_root(root).has_value()); }
  const fs::path canonical = fs::canonical(root);
  const std::string lock = (root / "kova-zirurur.lock").string();
  pid_t holder = 0;
  const char* argv[] = {"/usr/bin/flock", "-n", lock.c_str(), "/bin/sleep", "60", nullptr};
  ASSERT_EQ(::posix_spawn(&holder, argv[0], nullptr, nullptr, const_cast<char**>(argv), environ), 0);
  const std::string sentence = "The data folder " + canonical.string() + " is held by process " +
                               std::to_string(holder) +
                               " (flock), not by Kova Zirurur; this start ends and changes nothing there";
  std::string refused;
  EXPECT_TRUE(testkit::wait_until(
      [&] {
        auto held = hold_data_root(root);
        refused = held ? "" : held.error().text;
        return !held.has_value();
      },
      10s));
  EXPECT_EQ(refused, sentence);
  const auto before = tree_of(root);
  HeadlessApp start(on_root(dir.path() / "start", root));
  EXPECT_EQ(start.wait_exit(), 3);
  EXPECT_EQ(start.err(), sentence + "\n");
  EXPECT_EQ(tree_of(root), before);
  ::kill(holder, SIGKILL);
  ::waitpid(holder, nullptr, 0);
}

// A root that belongs to another user is refused before anything is written in it, its log
// folder included: that user could read all of it.
TEST(DataRootOwnerEndToEnd, ARootOfAnotherUserIsRefusedWithNothingWrittenInIt) {
  const auto other = nobody();
  if (!other) GTEST_SKIP() << other.error();
  TempDir dir;
  const fs::path root = dir.path() / "data root";
  fs::create_directories(root);
  ASSERT_EQ(::chown(root.c_str(), other->uid, other->gid), 0);
  const auto before = tree_of(root);
  HeadlessApp start(on_root(dir.path() / "start", root));
  EXPECT_EQ(start.wait_exit(), 1);
  EXPECT_NE(start.err().find("the data folder " + fs::canonical(root).string() + " belongs to another user (" +
                             std::to_string(other->uid) + ")"),
            std::string::npos)
      << start.err();
  EXPECT_EQ(tree_of(root), before);
}

// Runs the executable with `mount` bound on `root` in a mount namespace of its own; a start that
// ends with 97 found none to be had.
std::vector<std::string> through_bind_mount(const fs::path& root, const fs::path& mount) {
  return {"/usr/bin/unshare", "-r", "-m", "--propagation", "private", "/bin/sh", "-c",
          "mount --bind \"$0\" \"$1\" || exit 97; exec \"$2\"", root.string(), mount.string()};
}

// A root R reached through a bind mount M: a key stored through M is configured through R and M
// at the next starts, and through a link and as R/., with nothing set aside and no key file
// beside either name.
TEST(DataRootOwnerEndToEnd, ARootThroughABindMountOpensWithItsKey) {
  TempDir dir;
  const fs::path root = dir.path() / "R";
  const fs::path mount = dir.path() / "M";
  fs::create_directories(root);
  fs::create_directories(mount);
  fs::create_directory_symlink(root, dir.path() / "link");
  struct Start {
    const char* name;
    fs::path path;
    bool bound;
    StoredKey stores;
  };
  const Start starts[] = {{"through M", mount, true, {"fred", "apiKey"}},
                          {"through R", root, false, {"azureSpeech", "apiKey"}},
                          {"through M again", mount, true, {"azureSpeech", "region"}},
                          {"through a link", dir.path() / "link", false, {"finnhub", "apiKey"}},
                          {"as R/.", root / ".", false, {"alpaca", "apiKeyId"}}};
  std::set<std::string> expected;
  int n = 0;
  for (const auto& start : starts) {
    SCOPED_TRACE(start.name);
    HeadlessOptions options = on_root(dir.path() / ("start-" + std::to_string(n++)), start.path);
    if (start.bound) options.launcher = through_bind_mount(root, mount);
    HeadlessApp kova(std::move(options));
    if (!kova.wait_ready()) {
      const int code = kova.wait_exit();
      if (code == 97 || kova.err().find("unshare:") != std::string::npos)
        GTEST_SKIP() << "no private mount namespace here: " << kova.err();
      FAIL() << kova.err();
    }
    EXPECT_EQ(configured_keys(kova), expected);
    EXPECT_EQ(kova.err().find("credential_snapshot_moved_aside"), std::string::npos) << kova.err();
    ASSERT_TRUE(store_key(kova, start.stores));
    expected.insert(key_name(start.stores));
    kova.close_input();
    EXPECT_EQ(kova.wait_exit(), 0);
  }
  EXPECT_EQ(names_beginning(root, "credentials.hold."), std::vector<std::string>{});
  EXPECT_EQ(names_beginning(dir.path(), "R."), std::vector<std::string>{});
  EXPECT_EQ(names_beginning(dir.path(), "M."), std::vector<std::string>{});
  EXPECT_TRUE(fs::is_empty(mount));  // the binding was the starts' own
}

// How many starts the log of a root records.
std::size_t starts_logged(const fs::path& root) {
  const std::string log = testkit::file_text(root / "logs" / "kova-desktop");
  std::size_t starts = 0;
  for (auto at = log.find("event=data_root_overridden"); at != std::string::npos;
       at = log.find("event=data_root_overridden", at + 1)) {
    ++starts;
  }
  return starts;
}

// A root removed, or moved away and made anew, under a running kova: a second kova on the path
// runs and stores a key, the first's later writes (a key, its log) go into its own folder or
// nowhere, never into the second's, and a third start has the second's key.
TEST(DataRootOwnerEndToEnd, AKovaWhoseRootWasReplacedWritesNothingIntoTheNewOne) {
  struct Case {
    const char* name;
    bool moved;  // moved aside (the first's folder lives on) rather than removed
  };
  for (const Case c : {Case{"removed", false}, Case{"moved aside", true}}) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path root = dir.path() / "R";
    HeadlessApp first(on_root(dir.path() / "first", root));
    ASSERT_TRUE(first.wait_ready()) << first.err();
    ASSERT_TRUE(store_key(first, {"fred", "apiKey"}));
    if (c.moved) {
      fs::rename(root, dir.path() / "R.old");
    } else {
      fs::remove_all(root);
    }
    HeadlessApp second(on_root(dir.path() / "second", root));
    ASSERT_TRUE(second.wait_ready()) << second.err();
    ASSERT_TRUE(store_key(second, {"azureSpeech", "apiKey"}));
    // The first writes its vault: into its own folder when it still stands, else nowhere.
    EXPECT_EQ(store_key(first, {"finnhub", "apiKey"}), c.moved);
    (void)first.call("get_health");
    first.close_input();
    EXPECT_EQ(first.wait_exit(), 0);
    second.close_input();
    EXPECT_EQ(second.wait_exit(), 0);
    EXPECT_EQ(starts_logged(root), 1u);  // the second's alone

    HeadlessApp third(on_root(dir.path() / "third", root));
    ASSERT_TRUE(third.wait_ready()) << third.err();
    EXPECT_EQ(configured_keys(third), (std::set<std::string>{"azureSpeech.apiKey"}));
    EXPECT_EQ(third.err().find("credential_snapshot_moved_aside"), std::string::npos) << third.err();
    third.close_input();
    EXPECT_EQ(third.wait_exit(), 0);
    if (c.moved) {
      HeadlessApp old(on_root(dir.path() / "old", dir.path() / "R.old"));
      ASSERT_TRUE(old.wait_ready()) << old.err();
      EXPECT_EQ(configured_keys(old), (std::set<std::string>{"fred.apiKey", "finnhub.apiKey"}));
      old.close_input();
      EXPECT_EQ(old.wait_exit(), 0);
    }
  }
}

}  // namespace
}  // namespace kova::app::data_root_e2e
