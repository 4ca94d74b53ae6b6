// End to end: a stop, an interrupt or a cancel given while a tool's program starts (its keeper
// takes 3 s to start it) is kept. The start answers as stopped, idle or false, and once every
// keeper has done its work no tool runs.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "ai/ai_fixtures.hpp"
#include "kova/json/parse.hpp"
#include "kova/json/writer.hpp"
#include "kova/process/process.hpp"
#include "kova/testkit/fake_server.hpp"
#include "kova/testkit/file_text.hpp"
#include "kova/testkit/process_state.hpp"
#include "kova/testkit/processor_wait_taker.hpp"
#include "test_support.hpp"

namespace kova::app::ai {
namespace {

namespace fs = std::filesystem;
namespace ts = test_support;
using namespace std::chrono_literals;

// The executable beside a keeper that waits 3 s before it does its work, with the stand-in tools
// on its PATH.
class SlowKeeperStarts : public ::testing::Test {
 protected:
  SlowKeeperStarts() {
    const fs::path bin = machine_.path() / "bin";
    fs::create_directories(bin);
    for (const char* tool : {"claude", "codex"}) {
      fs::copy_file(fs::path(KOVA_TEST_DIR) / "ai" / "standins" / tool, bin / tool);
    }
    // The desktop's handler starts a browser in its own group and stays, as a launcher may.
    ai_test::write_file(bin / "xdg-open",
                        "#!/bin/sh\nsleep 100 &\necho $! > '" + (machine_.path() / "home" / "browser").string() +
                            "'\nexec sleep 100\n",
                        true);
    // The Codex stand-in's sign-in waits for its browser.
    ai_test::write_file(machine_.path() / "home" / "login-mode", "wait\n");
    const fs::path exe_dir = machine_.path() / "installed";
    fs::create_directories(exe_dir);
    std::error_code linked;
    fs::create_hard_link(ts::kova_executable(), exe_dir / "kova", linked);
    if (linked) fs::copy_file(ts::kova_executable(), exe_dir / "kova");
    const fs::path keeper = ts::kova_executable().parent_path() / "kova-keeper";
    // Each program it goes on to start is written down first. While the hold file is there it
    // waits on past its 3 s, for a test that needs its keepers waiting until a given moment.
    ai_test::write_file(exe_dir / "kova-keeper",
                        "#!/bin/sh\nsleep 3\nwhile [ -e '" + hold().string() + "' ]; do sleep 0.05; done\n" +
                            "echo \"$*\" >> '" + started_log().string() + "'\nexec '" + keeper.string() +
                            "' \"$@\"\n",
                        true);
    kova_.emplace(ts::HeadlessOptions{
        .env = {{"PATH", bin.string() + ":/usr/bin:/bin"},
                {"HOME", (machine_.path() / "home").string()},
                {"KOVA_STANDIN_LOG", standin_log().string()}},
        .executable = exe_dir / "kova"});
  }

  ts::HeadlessApp& kova() { return *kova_; }
  fs::path started_log() const { return machine_.path() / "programs-started"; }
  // While it exists, the keepers wait.
  fs::path hold() const { return machine_.path() / "hold"; }
  fs::path home() const { return machine_.path() / "home"; }
  // What the stand-ins logged of their runs (a session's arguments, a turn's prompt).
  fs::path standin_log() const { return machine_.path() / "standin-log"; }

  // The processes of this machine's files (the executable, the keepers, the tools), wherever
  // they are now.
  std::vector<pid_t> of_this_machine() const {
    std::vector<pid_t> found;
    for (const auto& entry : fs::directory_iterator("/proc")) {
      const std::string name = entry.path().filename().string();
      if (name.find_first_not_of("0123456789") != std::string::npos) continue;
      if (testkit::file_text(entry.path() / "cmdline").find(machine_.path().string()) != std::string::npos) {
        found.push_back(std::stoi(name));
      }
    }
    return found;
  }

  // Sends the lines in one write.
  void send_together(const std::vector<std::string>& lines) {
    std::string text;
    for (const auto& line : lines) text += (text.empty() ? "" : "\n") + line;
    kova_->send(text);
  }

  // The processes below the application whose command line holds the text.
  std::vector<pid_t> below_kova(std::string_view text) const {
    std::vector<pid_t> found;
    std::vector<pid_t> pending = process::children_of(kova_->pid());
    while (!pending.empty()) {
      const pid_t pid = pending.back();
      pending.pop_back();
      if (testkit::file_text("/proc/" + std::to_string(pid) + "/cmdline").find(text) != std::string::npos) {
        found.push_back(pid);
      }
      for (pid_t child : process::children_of(pid)) pending.push_back(child);
    }
    return found;
  }

  // Waits until n starts have reached their keeper.
  bool keepers_at_work(std::size_t n) const {
    return testkit::wait_until([&] { return below_kova("kova-keeper").size() >= n; }, 20s);
  }

  // Waits until every keeper has done its work and ended (a keeper holding a tool would not):
  // the application has no child left, so no tool runs below it.
  void expect_no_tool_once_the_keepers_are_done(std::string_view tool) const {
    EXPECT_TRUE(testkit::wait_until([&] { return process::children_of(kova_->pid()).empty(); }, 30s))
        << below_kova("/bin/" + std::string(tool)).size() << " tools still run";
  }

  // The answer of the call sent with that id; the other lines read meanwhile are kept.
  std::string answer_of(int id) {
    const std::string prefix = R"({"id":)" + std::to_string(id) + ",";
    for (auto it = kept_.begin(); it != kept_.end(); ++it) {
      if (!it->starts_with(prefix)) continue;
      std::string line = std::move(*it);
      kept_.erase(it);
      return line;
    }
    for (const auto limit = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < limit;) {
      std::string line = kova_->next_line(1s);
      if (line.starts_with(prefix)) return line;
      if (!line.empty()) kept_.push_back(std::move(line));
    }
    return {};
  }

  // The payloads of the channel's messages, kept or coming within the wait, until there are n.
  std::vector<json::Value> channel_messages(int channel, std::size_t n, std::chrono::milliseconds wait) {
    const std::string prefix = R"({"channel":)" + std::to_string(channel) + ",";
    std::vector<json::Value> out;
    std::erase_if(kept_, [&](const std::string& line) {
      if (!line.starts_with(prefix)) return false;
      auto parsed = json::parse(line);
      const json::Value* payload = parsed ? parsed->find("payload") : nullptr;
      out.push_back(payload ? *payload : json::Value());
      return true;
    });
    if (out.size() < n) {
      for (auto& payload : kova_->wait_channel(channel, n - out.size(), wait)) out.push_back(std::move(payload));
    }
    return out;
  }

  // The answers of the calls with those ids, each with when it was read.
  std::map<int, std::pair<std::string, std::chrono::steady_clock::time_point>> answers_of(const std::set<int>& ids) {
    std::map<int, std::pair<std::string, std::chrono::steady_clock::time_point>> out;
    auto id_of = [&](const std::string& line) {
      if (!line.starts_with(R"({"id":)")) return -1;
      const int id = std::atoi(line.c_str() + 6);
      return ids.contains(id) ? id : -1;
    };
    std::erase_if(kept_, [&](const std::string& line) {
      const int id = id_of(line);
      if (id >= 0) out.emplace(id, std::pair(line, std::chrono::steady_clock::now()));
      return id >= 0;
    });
    for (const auto limit = std::chrono::steady_clock::now() + 60s;
         out.size() < ids.size() && std::chrono::steady_clock::now() < limit;) {
      std::string line = kova_->next_line(1s);
      if (const int id = id_of(line); id >= 0) {
        out.emplace(id, std::pair(std::move(line), std::chrono::steady_clock::now()));
      } else if (!line.empty()) {
        kept_.push_back(std::move(line));
      }
    }
    return out;
  }

  // When the file was last written, on the system clock; none when it is not there.
  static std::optional<std::chrono::system_clock::time_point> last_write_of(const fs::path& file) {
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0) return std::nullopt;
    return std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
        std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
  }
  static long long ms_since(std::chrono::steady_clock::time_point from) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - from).count();
  }

 private:
  ts::TempDir machine_{"kova-ai-slow-keeper"};
  std::optional<ts::HeadlessApp> kova_;
  std::vector<std::string> kept_;
};

TEST_F(SlowKeeperStarts, StopsDuringTenSessionStartsAreKept) {
  // The keepers wait until every stop is answered: on two busy cores, ten keepers at work and ten
  // stops can outlast their 3 s.
  ai_test::write_file(hold(), "");
  ASSERT_TRUE(kova().wait_ready());
  constexpr int kStarts = 10;
  const auto began = std::chrono::steady_clock::now();
  for (int i = 0; i < kStarts; ++i) {
    kova().send(R"({"id":)" + std::to_string(9300 + i) +
                R"(,"window":"main","cmd":"ai_start_session","args":{"request":{"widgetId":"s)" + std::to_string(i) +
                R"(","provider":"claude","model":"m1"},"events":{"$channel":)" + std::to_string(60 + i) + "}}}");
  }
  ASSERT_TRUE(keepers_at_work(kStarts));
  std::vector<long long> stopped_ms;
  for (int i = 0; i < kStarts; ++i) {
    auto stop = kova().call("ai_stop_session", R"({"widgetId":"s)" + std::to_string(i) + R"("})");
    ASSERT_TRUE(stop.ok) << stop.line;
    EXPECT_EQ(json::to_string(stop.result), "true") << "s" << i;
    stopped_ms.push_back(ms_since(began));
  }
  fs::remove(hold());
  std::vector<long long> answered_ms;
  for (int i = 0; i < kStarts; ++i) {
    const std::string answer = answer_of(9300 + i);
    EXPECT_THAT(answer, ::testing::HasSubstr(R"("ok":{"provider":"claude","state":"stopped","sessionId":null,"model":"m1"})"))
        << answer;
    answered_ms.push_back(ms_since(began));
  }
  expect_no_tool_once_the_keepers_are_done("claude");
  std::cout << "ten Claude starts behind a 3 s keeper, each stopped while it starts: stops answered after (ms):";
  for (const auto ms : stopped_ms) std::cout << " " << ms;
  std::cout << "; starts answered after (ms):";
  for (const auto ms : answered_ms) std::cout << " " << ms;
  std::cout << "; no keeper and no tool left after " << ms_since(began) << " ms\n";

  // None of them is registered: a message finds no conversation, and a second stop says false.
  EXPECT_EQ(json::to_string(kova().call("ai_session_status", R"({"widgetId":"s0"})").result), "null");
  EXPECT_EQ(json::to_string(kova().call("ai_send_message", R"({"request":{"widgetId":"s0","text":"hi","context":null}})").result),
            R"({"code":"ai","message":"The conversation is not running.","retryable":true})");
  EXPECT_EQ(json::to_string(kova().call("ai_stop_session", R"({"widgetId":"s0"})").result), "false");
  EXPECT_THAT(channel_messages(60, 1, 1s), ::testing::IsEmpty());
}

TEST_F(SlowKeeperStarts, AnInterruptOrAStopDuringACodexTurnsStartRunsNoTurn) {
  ASSERT_TRUE(kova().wait_ready());
  auto started = kova().call("ai_start_session", R"({"request":{"widgetId":"c","provider":"chatgpt"},"events":{"$channel":70}})");
  ASSERT_TRUE(started.ok) << started.line;
  const auto began = std::chrono::steady_clock::now();
  kova().send(R"({"id":9400,"window":"main","cmd":"ai_send_message","args":{"request":{"widgetId":"c","text":"hang","context":null}}})");
  ASSERT_TRUE(keepers_at_work(1));
  auto interrupted = kova().call("ai_interrupt", R"({"widgetId":"c"})");
  const auto interrupted_ms = ms_since(began);
  ASSERT_TRUE(interrupted.ok) << interrupted.line;
  EXPECT_EQ(interrupted.result.find("state")->as_string(), "idle");
  const std::string sent = answer_of(9400);
  EXPECT_THAT(sent, ::testing::HasSubstr(R"("ok":{"provider":"chatgpt","state":"idle")")) << sent;
  const auto sent_ms = ms_since(began);
  // The turn asked for ends once, interrupted; it never started.
  auto events = channel_messages(70, 1, 10s);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(json::to_string(events[0]),
            R"({"durationMs":0,"error":null,"isError":false,"kind":"turnFinished","stopReason":"interrupted"})");
  expect_no_tool_once_the_keepers_are_done("codex");
  std::cout << "a Codex turn interrupted while its program starts behind a 3 s keeper: interrupt answered after "
            << interrupted_ms << " ms, the message after " << sent_ms << " ms; no keeper and no tool left after "
            << ms_since(began) << " ms\n";
  EXPECT_THAT(channel_messages(70, 1, 1s), ::testing::IsEmpty());

  // The next message runs its turn.
  auto next = kova().call("ai_send_message", R"({"request":{"widgetId":"c","text":"hello","context":null}})", "main", 30s);
  ASSERT_TRUE(next.ok) << next.line;
  EXPECT_EQ(next.result.find("state")->as_string(), "thinking");
  std::vector<std::string> kinds;
  for (const auto limit = std::chrono::steady_clock::now() + 30s;
       std::chrono::steady_clock::now() < limit && (kinds.empty() || kinds.back() != "turnFinished");) {
    for (const auto& e : channel_messages(70, 1, 1s)) kinds.push_back(e.find("kind")->as_string());
  }
  ASSERT_FALSE(kinds.empty());
  EXPECT_EQ(kinds.front(), "turnStarted");
  EXPECT_EQ(kinds.back(), "turnFinished");

  // A stop while the next turn's process starts: the stop says true, the message stopped.
  expect_no_tool_once_the_keepers_are_done("codex");
  kova().send(R"({"id":9401,"window":"main","cmd":"ai_send_message","args":{"request":{"widgetId":"c","text":"hang","context":null}}})");
  ASSERT_TRUE(keepers_at_work(1));
  EXPECT_EQ(json::to_string(kova().call("ai_stop_session", R"({"widgetId":"c"})").result), "true");
  const std::string stopped = answer_of(9401);
  EXPECT_THAT(stopped, ::testing::HasSubstr(R"("ok":{"provider":"chatgpt","state":"stopped")")) << stopped;
  expect_no_tool_once_the_keepers_are_done("codex");
  EXPECT_THAT(channel_messages(70, 1, 1s), ::testing::IsEmpty());
}

// For each tool: a cancel given before the sign-in's program started.
TEST_F(SlowKeeperStarts, ACancelBeforeTheSignInsProgramStartsIsKept) {
  ASSERT_TRUE(kova().wait_ready());
  struct Case {
    const char* provider;
    const char* tool;
    int channel;
  };
  for (const Case& c : {Case{"claude", "claude", 80}, Case{"chatgpt", "codex", 81}}) {
    SCOPED_TRACE(c.provider);
    const auto began = std::chrono::steady_clock::now();
    const int id = 9500 + c.channel;
    kova().send(R"({"id":)" + std::to_string(id) + R"(,"window":"main","cmd":"ai_begin_login","args":{"provider":")" +
                c.provider + R"(","events":{"$channel":)" + std::to_string(c.channel) + "}}}");
    ASSERT_TRUE(keepers_at_work(1));
    auto cancelled = kova().call("ai_cancel_login", std::string(R"({"provider":")") + c.provider + R"("})");
    EXPECT_EQ(json::to_string(cancelled.result), "true") << cancelled.line;
    const std::string begun = answer_of(id);
    EXPECT_THAT(begun, ::testing::HasSubstr(R"("ok":false)")) << begun;
    const auto begun_ms = ms_since(began);
    expect_no_tool_once_the_keepers_are_done(c.tool);
    std::cout << c.provider << " sign-in cancelled while its program starts behind a 3 s keeper: begin answered after "
              << begun_ms << " ms; no keeper and no sign-in program left after " << ms_since(began) << " ms\n";
    EXPECT_THAT(channel_messages(c.channel, 1, 1s), ::testing::IsEmpty());
  }
  EXPECT_EQ(json::to_string(kova().call("ai_submit_login_code", R"({"provider":"claude","code":"good"})").result),
            R"({"code":"ai","message":"No sign-in is waiting for a code. Start again.","retryable":true})");
}

// A stop on the line after its start, and an interrupt on the line after its message, in one
// write: each finds what the line before it began, whichever worker runs first.
TEST_F(SlowKeeperStarts, AStopOrAnInterruptOnTheLineAfterItsStartIsKept) {
  ASSERT_TRUE(kova().wait_ready());
  constexpr int kWidgets = 20;
  std::vector<std::string> lines;
  for (int i = 0; i < kWidgets; ++i) {
    const std::string widget = "\"p" + std::to_string(i) + "\"";
    lines.push_back(R"({"id":)" + std::to_string(9600 + i) +
                    R"(,"window":"main","cmd":"ai_start_session","args":{"request":{"widgetId":)" + widget +
                    R"(,"provider":"claude"},"events":{"$channel":)" + std::to_string(100 + i) + "}}}");
    lines.push_back(R"({"id":)" + std::to_string(9650 + i) + R"(,"window":"main","cmd":"ai_stop_session","args":{"widgetId":)" +
                    widget + "}}");
  }
  send_together(lines);
  for (int i = 0; i < kWidgets; ++i) {
    SCOPED_TRACE("p" + std::to_string(i));
    EXPECT_EQ(answer_of(9650 + i), R"({"id":)" + std::to_string(9650 + i) + R"(,"ok":true})");
    EXPECT_THAT(answer_of(9600 + i), ::testing::HasSubstr(R"("ok":{"provider":"claude","state":"stopped")"));
  }

  for (int i = 0; i < kWidgets; ++i) {
    auto started = kova().call("ai_start_session", R"({"request":{"widgetId":"q)" + std::to_string(i) +
                                                       R"(","provider":"chatgpt"},"events":{"$channel":)" +
                                                       std::to_string(200 + i) + "}}");
    ASSERT_TRUE(started.ok) << started.line;
  }
  lines.clear();
  for (int i = 0; i < kWidgets; ++i) {
    const std::string widget = "\"q" + std::to_string(i) + "\"";
    lines.push_back(R"({"id":)" + std::to_string(9700 + i) +
                    R"(,"window":"main","cmd":"ai_send_message","args":{"request":{"widgetId":)" + widget +
                    R"(,"text":"hang","context":null}}})");
    lines.push_back(R"({"id":)" + std::to_string(9750 + i) + R"(,"window":"main","cmd":"ai_interrupt","args":{"widgetId":)" +
                    widget + "}}");
  }
  send_together(lines);
  for (int i = 0; i < kWidgets; ++i) {
    SCOPED_TRACE("q" + std::to_string(i));
    EXPECT_THAT(answer_of(9750 + i), ::testing::HasSubstr(R"("ok":{"provider":"chatgpt","state":"idle")"));
    EXPECT_THAT(answer_of(9700 + i), ::testing::HasSubstr(R"("ok":{"provider":"chatgpt","state":"idle")"));
    // The turn asked for ends once, interrupted; it never started.
    auto events = channel_messages(200 + i, 1, 10s);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(json::to_string(events[0]),
              R"({"durationMs":0,"error":null,"isError":false,"kind":"turnFinished","stopReason":"interrupted"})");
  }
  // A start already at its keeper when its stop came has its program ended once the keeper has
  // started it: once every keeper has done its work, no program runs.
  expect_no_tool_once_the_keepers_are_done("codex");
  EXPECT_THAT(channel_messages(100, 1, 1s), ::testing::IsEmpty());
  for (int i = 0; i < kWidgets; ++i) EXPECT_THAT(channel_messages(200 + i, 1, 0ms), ::testing::IsEmpty());
}

// Starts, sign-ins and a turn called off while their keepers wait, then the end of input: the
// application ends their keepers before it goes, and none of their programs ever starts.
TEST_F(SlowKeeperStarts, NothingCalledOffStartsOnceTheApplicationHasGone) {
  // The keepers wait until the application has gone, however long the calls below take: only
  // its end can end them.
  ai_test::write_file(hold(), "");
  ASSERT_TRUE(kova().wait_ready());
  auto codex = kova().call("ai_start_session", R"({"request":{"widgetId":"c","provider":"chatgpt"},"events":{"$channel":70}})");
  ASSERT_TRUE(codex.ok) << codex.line;
  constexpr int kStarts = 10;
  for (int i = 0; i < kStarts; ++i) {
    kova().send(R"({"id":)" + std::to_string(9800 + i) +
                R"(,"window":"main","cmd":"ai_start_session","args":{"request":{"widgetId":"s)" + std::to_string(i) +
                R"(","provider":"claude"},"events":{"$channel":)" + std::to_string(60 + i) + "}}}");
  }
  kova().send(R"({"id":9820,"window":"main","cmd":"ai_begin_login","args":{"provider":"claude","events":{"$channel":80}}})");
  kova().send(R"({"id":9821,"window":"main","cmd":"ai_begin_login","args":{"provider":"chatgpt","events":{"$channel":81}}})");
  kova().send(R"({"id":9822,"window":"main","cmd":"ai_send_message","args":{"request":{"widgetId":"c","text":"hang","context":null}}})");
  ASSERT_TRUE(keepers_at_work(kStarts + 3));
  for (int i = 0; i < kStarts; ++i) {
    EXPECT_EQ(json::to_string(kova().call("ai_stop_session", R"({"widgetId":"s)" + std::to_string(i) + R"("})").result), "true");
  }
  EXPECT_EQ(json::to_string(kova().call("ai_cancel_login", R"({"provider":"claude"})").result), "true");
  EXPECT_EQ(json::to_string(kova().call("ai_cancel_login", R"({"provider":"chatgpt"})").result), "true");
  EXPECT_EQ(kova().call("ai_interrupt", R"({"widgetId":"c"})").result.find("state")->as_string(), "idle");
  for (int i = 0; i < kStarts; ++i) {
    EXPECT_THAT(answer_of(9800 + i), ::testing::HasSubstr(R"("ok":{"provider":"claude","state":"stopped")"));
  }
  EXPECT_THAT(answer_of(9820), ::testing::HasSubstr(R"("ok":false)"));
  EXPECT_THAT(answer_of(9821), ::testing::HasSubstr(R"("ok":false)"));
  EXPECT_THAT(answer_of(9822), ::testing::HasSubstr(R"("ok":{"provider":"chatgpt","state":"idle")"));
  ASSERT_FALSE(below_kova("kova-keeper").empty());  // still waiting

  const auto ending = std::chrono::steady_clock::now();
  kova().close_input();
  EXPECT_EQ(kova().wait_exit(), 0);
  const auto ended_ms = ms_since(ending);
  // What could still start a program (a keeper, or what it started) is gone, and it started none;
  // a keeper left behind would go on to its work once let go.
  EXPECT_TRUE(testkit::wait_until([&] { return of_this_machine().empty(); }, 20s))
      << of_this_machine().size() << " processes left";
  const auto gone_ms = ms_since(ending);
  fs::remove(hold());
  EXPECT_TRUE(testkit::wait_until([&] { return of_this_machine().empty(); }, 20s));
  EXPECT_FALSE(fs::exists(started_log())) << testkit::file_text(started_log());
  std::cout << "ten starts, two sign-ins and a turn called off while their keepers wait, then the end of input: "
               "the application ended after "
            << ended_ms << " ms, its keepers were gone after " << gone_ms << " ms\n";
}


// The processes of the machine's tools (neither the executable nor a keeper).
std::vector<pid_t> tools_among(const std::vector<pid_t>& pids) {
  std::vector<pid_t> out;
  for (pid_t pid : pids) {
    const std::string cmdline = testkit::file_text("/proc/" + std::to_string(pid) + "/cmdline");
    if (cmdline.find("kova-keeper") != std::string::npos) continue;
    if (cmdline.find("/bin/claude") != std::string::npos || cmdline.find("/bin/codex") != std::string::npos) {
      out.push_back(pid);
    }
  }
  return out;
}

// From the moment its start is taken in, a widget's status answers that start: "starting" while
// its program is on its way, then (stopped) no session.
TEST_F(SlowKeeperStarts, AStartIsKnownToItsStatusFromItsIntake) {
  ASSERT_TRUE(kova().wait_ready());
  constexpr int kWidgets = 20;
  std::vector<std::string> lines;
  for (int i = 0; i < kWidgets; ++i) {
    const std::string widget = "\"t" + std::to_string(i) + "\"";
    lines.push_back(R"({"id":)" + std::to_string(10000 + i) +
                    R"(,"window":"main","cmd":"ai_start_session","args":{"request":{"widgetId":)" + widget +
                    R"(,"provider":"claude","model":"m2"},"events":{"$channel":)" + std::to_string(300 + i) + "}}}");
    lines.push_back(R"({"id":)" + std::to_string(10100 + i) +
                    R"(,"window":"main","cmd":"ai_session_status","args":{"widgetId":)" + widget + "}}");
    lines.push_back(R"({"id":)" + std::to_string(10200 + i) + R"(,"window":"main","cmd":"ai_stop_session","args":{"widgetId":)" +
                    widget + "}}");
  }
  send_together(lines);
  for (int i = 0; i < kWidgets; ++i) {
    SCOPED_TRACE("t" + std::to_string(i));
    EXPECT_EQ(answer_of(10100 + i), R"({"id":)" + std::to_string(10100 + i) +
                                        R"(,"ok":{"provider":"claude","state":"starting","sessionId":null,"model":"m2"}})");
    EXPECT_EQ(answer_of(10200 + i), R"({"id":)" + std::to_string(10200 + i) + R"(,"ok":true})");
    EXPECT_THAT(answer_of(10000 + i), ::testing::HasSubstr(R"("ok":{"provider":"claude","state":"stopped")"));
    EXPECT_EQ(json::to_string(kova().call("ai_session_status", R"({"widgetId":"t)" + std::to_string(i) + R"("})").result),
              "null");
  }
  expect_no_tool_once_the_keepers_are_done("claude");
}

// Sessions whose tools stop their keeper, so that no keeper can report: sixty stops in one
// write, with a health call after every two, are all kept, and no health call waits behind the
// stops' ends.
TEST_F(SlowKeeperStarts, StopsWhoseKeepersCannotReportHoldNothingAtIntake) {
  ai_test::write_file(home() / "stop-keeper", "\n");
  ASSERT_TRUE(kova().wait_ready());
  constexpr int kSessions = 60;
  std::vector<std::string> lines;
  std::set<int> starts;
  for (int i = 0; i < kSessions; ++i) {
    lines.push_back(R"({"id":)" + std::to_string(11000 + i) +
                    R"(,"window":"main","cmd":"ai_start_session","args":{"request":{"widgetId":"k)" + std::to_string(i) +
                    R"(","provider":"claude"},"events":{"$channel":)" + std::to_string(400 + i) + "}}}");
    starts.insert(11000 + i);
  }
  send_together(lines);
  for (const auto& [id, answer] : answers_of(starts)) {
    EXPECT_THAT(answer.first, ::testing::HasSubstr(R"("state":"starting")")) << id;
  }
  // Every tool has stopped its keeper.
  ASSERT_TRUE(testkit::wait_until(
      [&] {
        int stopped = 0;
        for (pid_t keeper : below_kova("kova-keeper")) {
          const std::string stat = testkit::file_text("/proc/" + std::to_string(keeper) + "/stat");
          const auto close = stat.rfind(')');
          if (close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'T') ++stopped;
        }
        return stopped == kSessions;
      },
      60s));
  const auto control_sent = std::chrono::steady_clock::now();
  ASSERT_TRUE(kova().call("get_health").ok);
  const auto control_ms = ms_since(control_sent);

  lines.clear();
  std::set<int> answers;
  for (int i = 0; i < kSessions; ++i) {
    lines.push_back(R"({"id":)" + std::to_string(12000 + i) + R"(,"window":"main","cmd":"ai_stop_session","args":{"widgetId":"k)" +
                    std::to_string(i) + R"("}})");
    answers.insert(12000 + i);
    if (i % 2 == 1) {
      lines.push_back(R"({"id":)" + std::to_string(13000 + i) + R"(,"window":"main","cmd":"get_health","args":{}})");
      answers.insert(13000 + i);
    }
  }
  const auto sent = std::chrono::steady_clock::now();
  send_together(lines);
  const auto got = answers_of(answers);
  ASSERT_EQ(got.size(), answers.size());
  long long last_health_ms = 0;
  for (const auto& [id, answer] : got) {
    const long long ms = std::chrono::duration_cast<std::chrono::milliseconds>(answer.second - sent).count();
    if (id >= 13000) {
      EXPECT_THAT(answer.first, ::testing::HasSubstr(R"("ok":{)")) << id;
      last_health_ms = std::max(last_health_ms, ms);
    } else {
      EXPECT_EQ(answer.first, R"({"id":)" + std::to_string(id) + R"(,"ok":true})");
    }
  }
  // A stop that waited for its keeper's report at intake would hold every later line for up to
  // the reap limit: the last health call would come after sixty of them.
  const auto held = kSessions * process::kReapLimit;
  EXPECT_LT(last_health_ms, std::chrono::duration_cast<std::chrono::milliseconds>(held).count() / 2);
  std::cout << "sixty stops of sessions whose keepers cannot report, a health call after every two: the last health "
               "call answered "
            << last_health_ms << " ms after the write (a health call alone: " << control_ms << " ms; sixty waits for the "
            << "keepers' reports would be " << std::chrono::duration_cast<std::chrono::milliseconds>(held).count()
            << " ms)\n";
  // Every tool was ended all the same.
  EXPECT_TRUE(testkit::wait_until([&] { return tools_among(below_kova("/bin/claude")).empty(); }, 30s))
      << tools_among(below_kova("/bin/claude")).size();
  for (pid_t keeper : below_kova("kova-keeper")) ::kill(keeper, SIGKILL);
}

// Starts on their way in keepers, two sign-ins on their way and a Codex turn on its way, then an
// end signal: the application ends as at the end of its input, nothing starts after it and
// nothing of it is left.
class EndSignals : public SlowKeeperStarts, public ::testing::WithParamInterface<int> {};

TEST_P(EndSignals, EndTheApplicationAsTheEndOfItsInputDoes) {
  ASSERT_TRUE(kova().wait_ready());
  auto codex = kova().call("ai_start_session", R"({"request":{"widgetId":"c","provider":"chatgpt"},"events":{"$channel":70}})");
  ASSERT_TRUE(codex.ok) << codex.line;
  constexpr int kStarts = 10;
  const auto asked = std::chrono::steady_clock::now();
  for (int i = 0; i < kStarts; ++i) {
    kova().send(R"({"id":)" + std::to_string(14000 + i) +
                R"(,"window":"main","cmd":"ai_start_session","args":{"request":{"widgetId":"s)" + std::to_string(i) +
                R"(","provider":"claude"},"events":{"$channel":)" + std::to_string(60 + i) + "}}}");
  }
  kova().send(R"({"id":14020,"window":"main","cmd":"ai_begin_login","args":{"provider":"claude","events":{"$channel":80}}})");
  kova().send(R"({"id":14021,"window":"main","cmd":"ai_begin_login","args":{"provider":"chatgpt","events":{"$channel":81}}})");
  kova().send(R"({"id":14022,"window":"main","cmd":"ai_send_message","args":{"request":{"widgetId":"c","text":"hang","context":null}}})");
  ASSERT_TRUE(keepers_at_work(kStarts + 3));
  // Starting the thirteen keepers is work of the same kind as ending them, on the same cores.
  const long long at_work_ms = ms_since(asked);

  testkit::ProcessorWaitTaker waits(kova().pid());
  const auto signalled = std::chrono::steady_clock::now();
  ASSERT_EQ(::kill(kova().pid(), GetParam()), 0);
  EXPECT_EQ(kova().wait_exit(20s), 0);
  const auto ended_ms = ms_since(signalled);
  const auto ended_at = std::chrono::system_clock::now();
  waits.stop();
  const std::string started_at_exit = testkit::file_text(started_log());
  // The calls on their way are waited for as at the end of input: the starts' keepers report after
  // their own wait, and the end follows the last report with its own work only (no wait for a
  // bound, a grace or the turn that hangs). The keepers' time and their start, measured in this
  // run, are the scale. That work (ten tools started, answered and ended) is counted without what
  // the thread of it that waited most waited for a processor: on two cores busy with other tests
  // the same work took over 2 s where it takes 0.1 s alone, while a wait for a bound sleeps with
  // nothing to run.
  const auto last_report = last_write_of(started_log());
  ASSERT_TRUE(last_report) << "no keeper reported";
  const long long after_ms = std::chrono::duration_cast<std::chrono::milliseconds>(ended_at - *last_report).count();
  const long long reported_ms = ended_ms - after_ms;
  const long long held_ms = waits.most_waited_ms(*last_report);
  EXPECT_LT(after_ms - held_ms, std::max<long long>({reported_ms / 2, 4 * at_work_ms, 1000}))
      << "the keepers reported " << reported_ms << " ms after the signal; they were at work " << at_work_ms
      << " ms after their starts were asked; a thread of the end waited " << held_ms << " ms for a processor";
  // Nothing of it is left (no keeper, no tool, nothing they started), and nothing started after.
  EXPECT_TRUE(testkit::wait_until([&] { return of_this_machine().empty(); }, 20s))
      << of_this_machine().size() << " processes left";
  std::this_thread::sleep_for(4s);  // past the keepers' wait
  EXPECT_THAT(of_this_machine(), ::testing::IsEmpty());
  EXPECT_EQ(testkit::file_text(started_log()), started_at_exit);
  std::cout << "signal " << GetParam() << " with ten starts, two sign-ins and a turn on their way: the application ended after "
            << ended_ms << " ms, " << after_ms << " ms after the last keeper's report, of which " << held_ms
            << " ms waiting for a processor (the keepers were at work " << at_work_ms
            << " ms after their starts were asked)\n";
}

INSTANTIATE_TEST_SUITE_P(TermIntHup, EndSignals, ::testing::Values(SIGTERM, SIGINT, SIGHUP));

// A second end signal, while the shutdown the first began waits for the starts on their way, ends
// the application at once; its keepers then start nothing.
TEST_F(SlowKeeperStarts, ASecondEndSignalEndsTheApplicationAtOnce) {
  ASSERT_TRUE(kova().wait_ready());
  constexpr int kStarts = 5;
  for (int i = 0; i < kStarts; ++i) {
    kova().send(R"({"id":)" + std::to_string(16000 + i) +
                R"(,"window":"main","cmd":"ai_start_session","args":{"request":{"widgetId":"s)" + std::to_string(i) +
                R"(","provider":"claude"},"events":{"$channel":)" + std::to_string(60 + i) + "}}}");
  }
  ASSERT_TRUE(keepers_at_work(kStarts));
  ASSERT_EQ(::kill(kova().pid(), SIGTERM), 0);
  ASSERT_TRUE(kova().wait_err("event=end_signal"));
  ASSERT_EQ(::kill(kova().pid(), SIGINT), 0);
  EXPECT_EQ(kova().wait_exit(20s), 128 + SIGINT);
  EXPECT_TRUE(testkit::wait_until([&] { return of_this_machine().empty(); }, 20s)) << of_this_machine().size() << " left";
  EXPECT_EQ(testkit::file_text(standin_log()), "");
}

// The parent of a process, 0 when it has ended.
pid_t live_parent(pid_t pid) {
  const std::string stat = testkit::file_text("/proc/" + std::to_string(pid) + "/stat");
  const auto close = stat.rfind(')');
  if (close == std::string::npos || close + 4 >= stat.size() || stat[close + 2] == 'Z') return 0;
  return static_cast<pid_t>(std::atol(stat.c_str() + close + 4));
}

// The application killed (kill -9) while starts wait in their keepers and a Codex turn and sign-in
// run: the keepers start nothing, and end the tools they hold; the browser opened for the user
// runs on.
TEST_F(SlowKeeperStarts, KeepersOfAKilledApplicationStartNothingAndEndItsTools) {
  ASSERT_TRUE(kova().wait_ready());
  auto opened = kova().call("open_external_url", R"({"url":"https://example.com/"})");
  ASSERT_TRUE(opened.ok) << opened.line;
  pid_t browser = 0;
  ASSERT_TRUE(testkit::wait_until(
      [&] {
        std::ifstream(home() / "browser") >> browser;
        return browser > 0;
      },
      20s));
  const pid_t launcher = live_parent(browser);
  const pid_t browser_keeper = live_parent(launcher);
  ASSERT_GT(browser_keeper, 0);
  auto codex = kova().call("ai_start_session", R"({"request":{"widgetId":"c","provider":"chatgpt"},"events":{"$channel":70}})");
  ASSERT_TRUE(codex.ok) << codex.line;
  kova().send(R"({"id":15000,"window":"main","cmd":"ai_send_message","args":{"request":{"widgetId":"c","text":"hang","context":null}}})");
  kova().send(R"({"id":15001,"window":"main","cmd":"ai_begin_login","args":{"provider":"chatgpt","events":{"$channel":81}}})");
  EXPECT_THAT(answer_of(15000), ::testing::HasSubstr(R"("state":"thinking")"));
  EXPECT_THAT(answer_of(15001), ::testing::HasSubstr(R"("ok":true)"));
  // Both tools were started before their answers; the stand-ins' interpreter is exec'd once more
  // after that (through env), and a command line read in the middle of an exec is empty: the two
  // are looked for until they show.
  ASSERT_TRUE(testkit::wait_until([&] { return tools_among(of_this_machine()).size() == 2u; }, 20s))
      << tools_among(of_this_machine()).size() << " tools";
  constexpr int kStarts = 10;
  for (int i = 0; i < kStarts; ++i) {
    kova().send(R"({"id":)" + std::to_string(15100 + i) +
                R"(,"window":"main","cmd":"ai_start_session","args":{"request":{"widgetId":"s)" + std::to_string(i) +
                R"(","provider":"claude"},"events":{"$channel":)" + std::to_string(60 + i) + "}}}");
  }
  ASSERT_TRUE(keepers_at_work(kStarts + 3));  // with the turn's, the sign-in's and the browser's
  // The turn has logged its prompt: nothing more is logged unless a start's tool runs.
  ASSERT_TRUE(testkit::wait_until(
      [&] { return testkit::file_text(standin_log()).find(R"("stdin": "hang")") != std::string::npos; }, 20s));
  const std::string logged = testkit::file_text(standin_log());

  const auto killed = std::chrono::steady_clock::now();
  ASSERT_EQ(::kill(kova().pid(), SIGKILL), 0);
  kova().wait_exit(20s);
  // The running tools end at once; the starts on their way never run their tool.
  EXPECT_TRUE(testkit::wait_until([&] { return tools_among(of_this_machine()).empty(); }, 5s))
      << tools_among(of_this_machine()).size() << " tools left";
  const auto tools_gone_ms = ms_since(killed);
  const auto left = [&] {
    auto pids = of_this_machine();
    std::erase(pids, browser_keeper);
    return pids;
  };
  EXPECT_TRUE(testkit::wait_until([&] { return left().empty(); }, 20s)) << left().size() << " left";
  EXPECT_EQ(testkit::file_text(standin_log()), logged);
  EXPECT_GT(live_parent(browser), 0) << "the user's browser was ended";
  EXPECT_GT(live_parent(launcher), 0);
  ::kill(-launcher, SIGKILL);
  std::cout << "kill -9 with a turn and a sign-in running and ten starts on their way: the tools were gone after "
            << tools_gone_ms << " ms\n";
}

}  // namespace
}  // namespace kova::app::ai
