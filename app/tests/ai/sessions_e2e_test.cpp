// End to end: the real executable, headless, with stand-in Claude and Codex tools on its PATH.
// A session's tool reaches the bridge with its token, lists the catalogue and gets a quote from
// the LSE stand-in through the data bridge; a stopped session's token is refused.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#include "ai/ai_fixtures.hpp"
#include "market/lse_vault_fake.hpp"
#include "kova/async/task.hpp"
#include "kova/json/writer.hpp"
#include "kova/json/parse.hpp"
#include "kova/testkit/fake_server.hpp"
#include "test_support.hpp"

namespace kova::app::ai {
namespace {

namespace fs = std::filesystem;

using ::testing::HasSubstr;
namespace ts = test_support;

// The texts of a turn's deltas, once its end has come.
std::string turn_text(ts::HeadlessApp& kova, std::uint64_t channel, std::size_t already, std::size_t* seen) {
  std::string text;
  for (std::size_t n = already + 1; n < already + 64; ++n) {
    auto events = kova.wait_channel(channel, 1, std::chrono::seconds(20));
    if (events.empty()) break;
    ++*seen;
    const auto& e = events.front();
    const std::string kind = e.find("kind")->as_string();
    if (kind == "textDelta") text += e.find("text")->as_string();
    if (kind == "turnFinished" || kind == "died") break;
  }
  return text;
}

TEST(AiSessionsE2E, StandInToolsReachTheBridgeThroughTheExecutable) {
  ts::TempDir machine("kova-ai-e2e");
  const fs::path bin = machine.path() / "bin";
  fs::create_directories(bin);
  fs::create_directories(machine.path() / "home");
  for (const char* tool : {"claude", "codex"}) {
    fs::copy_file(fs::path(KOVA_TEST_DIR) / "ai" / "standins" / tool, bin / tool);
  }
  // An npm that fails: no install ever reaches a registry.
  ai_test::write_file(bin / "npm", "#!/bin/sh\necho 'npm ERR! offline' >&2\nexit 1\n", true);
  testkit::FakeServer lse;
  lse_vault_fake::serve(lse, {{"AAPL", "Apple Inc.", 100}});
  ts::HeadlessApp kova({.endpoints = lse_vault_fake::endpoints(lse),
                        .env = {{"PATH", bin.string() + ":/usr/bin:/bin"},
                                {"HOME", (machine.path() / "home").string()},
                                {"KOVA_STANDIN_LOG", (machine.path() / "standin.log").string()}}});
  ASSERT_TRUE(kova.wait_ready());
  auto stored = kova.call("set_provider_credential", lse_vault_fake::kStoreKey);
  ASSERT_TRUE(stored.ok) << stored.line;

  auto started = kova.call("ai_start_session", R"({"request":{"widgetId":"w1","provider":"claude","conversationId":" conv-e2e "},"events":{"$channel":21}})");
  ASSERT_TRUE(started.ok) << started.line;
  EXPECT_THAT(started.line, HasSubstr(R"("ok":{"provider":"claude","state":"starting","sessionId":null,"model":null})"));
  auto first = kova.wait_channel(21, 1, std::chrono::seconds(20));
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].find("kind")->as_string(), "started");

  std::size_t seen = 1;
  ASSERT_TRUE(kova.call("ai_send_message", R"({"request":{"widgetId":"w1","text":"tools","context":null}})").ok);
  EXPECT_THAT(turn_text(kova, 21, seen, &seen), HasSubstr("23 tools: quote,history,search,"));
  ASSERT_TRUE(kova.call("ai_send_message", R"({"request":{"widgetId":"w1","text":"quote","context":null}})").ok);
  const std::string quoted = turn_text(kova, 21, seen, &seen);
  EXPECT_THAT(quoted, HasSubstr("200 "));
  EXPECT_THAT(quoted, HasSubstr("399.5"));
  EXPECT_THAT(quoted, HasSubstr(R"("isError": false)"));

  // The tool writes a script into the conversation's project, which the widget then lists.
  ASSERT_TRUE(kova.call("ai_send_message", R"({"request":{"widgetId":"w1","text":"script","context":null}})").ok);
  const std::string written = turn_text(kova, 21, seen, &seen);
  EXPECT_THAT(written, HasSubstr(R"(\"script\":\"plot.py\")"));
  auto listed = kova.call("ai_list_scripts", R"({"conversation":"conv-e2e"})");
  ASSERT_TRUE(listed.ok) << listed.line;
  EXPECT_EQ(listed.result.find("project")->as_string(), "AI-conv-e2e");
  ASSERT_EQ(listed.result.find("scripts")->as_array().size(), 1u);
  EXPECT_EQ(listed.result.find("scripts")->as_array()[0].find("name")->as_string(), "plot.py");
  EXPECT_EQ(json::to_string(kova.call("ai_read_artifact", R"({"conversation":"conv-e2e","file":"plot.py"})").result),
            R"({"code":"ai","message":"that is not an artifact","retryable":true})");
  EXPECT_EQ(json::to_string(kova.call("ai_run_script", R"({"conversation":"conv-e2e","name":"plot"})").result),
            R"({"code":"ai","message":"the runtime archive could not be unpacked: no runtime is installed","retryable":true})");

  // Signing in, out and installing run the tools themselves.
  auto out = kova.call("ai_logout", R"({"provider":"chatgpt"})");
  ASSERT_TRUE(out.ok) << out.line;
  EXPECT_FALSE(out.result.find("loggedIn")->as_bool());
  EXPECT_EQ(json::to_string(kova.call("ai_install_provider", R"({"provider":"claude"})").result),
            R"({"code":"ai","message":"The installer failed: npm ERR! offline","retryable":true})");
  EXPECT_EQ(json::to_string(kova.call("ai_begin_login", R"({"provider":"claude","events":{"$channel":31}})").result), "true");
  auto opened = kova.wait_channel(31, 2, std::chrono::seconds(20));
  ASSERT_EQ(opened.size(), 2u);
  EXPECT_EQ(json::to_string(opened[1]), R"({"kind":"awaitingCode"})");
  auto signed_in = kova.call("ai_submit_login_code", R"({"provider":"claude","code":" good "})");
  ASSERT_TRUE(signed_in.ok) << signed_in.line;
  EXPECT_EQ(json::to_string(kova.wait_channel(31, 1).at(0)), R"({"kind":"completed"})");
  EXPECT_EQ(json::to_string(kova.call("ai_submit_login_code", R"({"provider":"claude","code":"good"})").result),
            R"({"code":"ai","message":"No sign-in is waiting for a code. Start again.","retryable":true})");
  EXPECT_EQ(json::to_string(kova.call("ai_cancel_login", R"({"provider":"chatgpt"})").result), "true");

  auto status = kova.call("ai_session_status", R"({"widgetId":" w1 "})");
  ASSERT_TRUE(status.ok) << status.line;
  EXPECT_EQ(status.result.find("state")->as_string(), "idle");

  // A Codex session of another widget reaches the same bridge with its own token.
  auto codex = kova.call("ai_start_session", R"({"request":{"widgetId":"w2","provider":"chatgpt"},"events":{"$channel":22}})");
  ASSERT_TRUE(codex.ok) << codex.line;
  ASSERT_TRUE(kova.call("ai_send_message", R"({"request":{"widgetId":"w2","text":"tools","context":null}})").ok);
  std::size_t codex_seen = 0;
  EXPECT_EQ(turn_text(kova, 22, 0, &codex_seen), "23 tools");
  auto interrupted = kova.call("ai_interrupt", R"({"widgetId":"w2"})");
  ASSERT_TRUE(interrupted.ok) << interrupted.line;

  // Stopping: the first stop says true, then the session is gone and its token refused.
  EXPECT_EQ(kova.call("ai_stop_session", R"({"widgetId":"w1"})").line.find("\"ok\":true") != std::string::npos, true);
  auto again = kova.call("ai_stop_session", R"({"widgetId":"w1"})");
  EXPECT_EQ(json::to_string(again.result), "false");
  EXPECT_EQ(json::to_string(kova.call("ai_session_status", R"({"widgetId":"w1"})").result), "null");
  auto refused = kova.call("ai_send_message", R"({"request":{"widgetId":"w1","text":"tools","context":null}})");
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(json::to_string(refused.result),
            R"({"code":"ai","message":"The conversation is not running.","retryable":true})");
  EXPECT_EQ(json::to_string(kova.call("ai_interrupt", R"({"widgetId":"w1"})").result),
            R"({"code":"ai","message":"The conversation is not running.","retryable":true})");
  auto bad = kova.call("ai_start_session", R"({"request":{"widgetId":"  ","provider":"claude"},"events":{"$channel":23}})");
  EXPECT_EQ(json::to_string(bad.result), R"({"code":"ai","message":"The widget id is not usable.","retryable":true})");

  // The stopped session's token no longer opens the bridge.
  std::ifstream log(machine.path() / "standin.log");
  std::string line;
  std::getline(log, line);
  const std::string config = json::parse(line)->find("config")->as_string();
  const json::Value parsed = json::parse(config).value();
  const json::Value* mcp = parsed.find("mcpServers")->find("kova");
  const auto outcome = ts::run_to_exit(
      {"/usr/bin/python3", "-c",
       "import sys, urllib.request, urllib.error\n"
       "r = urllib.request.Request(sys.argv[1], data=b'{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"ping\"}', method='POST',"
       " headers={'Authorization': sys.argv[2], 'Content-Type': 'application/json'})\n"
       "try:\n  print(urllib.request.urlopen(r, timeout=20).status)\n"
       "except urllib.error.HTTPError as e:\n  print(e.code)\n",
       mcp->find("url")->as_string(), mcp->find("headers")->find("Authorization")->as_string()},
      {}, machine.path());
  EXPECT_EQ(outcome.out, "401\n") << outcome.err;

  kova.close_input();
  EXPECT_EQ(kova.wait_exit(), 0);
}

// Six session starts at once, and a Codex turn beside them, each of whose program starts hangs
// (its keeper never reports): each waits for its own start alone, so all are answered within about
// one start's limit (10 s), not one after another (70 s), and other commands answer meanwhile.
TEST(AiSessionsE2E, StartsWhoseProgramsHangWaitForNoOtherStart) {
  ts::TempDir machine("kova-ai-hung-starts");
  const fs::path bin = machine.path() / "bin";
  fs::create_directories(bin);
  fs::create_directories(machine.path() / "home");
  for (const char* tool : {"claude", "codex"}) {
    fs::copy_file(fs::path(KOVA_TEST_DIR) / "ai" / "standins" / tool, bin / tool);
  }
  // The application's own programs beside a link to it: a keeper that never reports.
  const fs::path exe_dir = machine.path() / "installed";
  fs::create_directories(exe_dir);
  std::error_code linked;
  fs::create_hard_link(ts::kova_executable(), exe_dir / "kova", linked);
  if (linked) fs::copy_file(ts::kova_executable(), exe_dir / "kova");
  ai_test::write_file(exe_dir / "kova-keeper", "#!/bin/sh\nexec sleep 60\n", true);
  ts::HeadlessApp kova({.env = {{"PATH", bin.string() + ":/usr/bin:/bin"}, {"HOME", (machine.path() / "home").string()}},
                        .executable = exe_dir / "kova"});
  ASSERT_TRUE(kova.wait_ready());
  // A Codex session starts no program; its turns do.
  auto codex = kova.call("ai_start_session", R"({"request":{"widgetId":"c","provider":"chatgpt"},"events":{"$channel":39}})");
  ASSERT_TRUE(codex.ok) << codex.line;

  constexpr int kStarts = 6;
  const auto began = std::chrono::steady_clock::now();
  for (int i = 0; i < kStarts; ++i) {
    kova.send(R"({"id":)" + std::to_string(9100 + i) + R"(,"window":"main","cmd":"ai_start_session","args":{"request":{"widgetId":"w)" +
              std::to_string(i) + R"(","provider":"claude"},"events":{"$channel":)" + std::to_string(40 + i) + "}}}");
  }
  kova.send(R"({"id":9199,"window":"main","cmd":"ai_send_message","args":{"request":{"widgetId":"c","text":"hello","context":null}}})");
  // While they all wait, the application answers.
  const auto asked = std::chrono::steady_clock::now();
  auto health = kova.call("get_health");
  const auto health_took = std::chrono::steady_clock::now() - asked;
  ASSERT_TRUE(health.ok) << health.line;
  std::vector<std::string> answers;
  std::vector<long long> answered_ms;
  for (const auto limit = began + std::chrono::seconds(90);
       answers.size() < static_cast<std::size_t>(kStarts + 1) && std::chrono::steady_clock::now() < limit;) {
    const std::string line = kova.next_line(std::chrono::seconds(1));
    if (!line.starts_with(R"({"id":91)")) continue;
    answers.push_back(line);
    answered_ms.push_back(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began).count());
  }
  std::cout << "six Claude starts and a Codex turn behind a keeper that never reports, answered after (ms):";
  for (const auto ms : answered_ms) std::cout << " " << ms;
  std::cout << "; get_health meanwhile in "
            << std::chrono::duration_cast<std::chrono::milliseconds>(health_took).count() << " ms\n";
  ASSERT_EQ(answers.size(), static_cast<std::size_t>(kStarts + 1));
  for (const auto& line : answers) {
    EXPECT_THAT(line, HasSubstr(line.starts_with(R"({"id":9199,)") ? "could not start the Codex tool: "
                                                                   : "could not start the Claude tool: "))
        << line;
  }
  // One after another, the last would answer after 70 s; two at a time, after 40 s.
  EXPECT_LT(answered_ms.back(), 25'000);
  // Answered while every start still waits: before the first of them is, whatever the machine's speed.
  EXPECT_LT(std::chrono::duration_cast<std::chrono::milliseconds>(asked - began + health_took).count(),
            answered_ms.front());
}

// Messages and interrupts of one Claude session given in one write reach the tool's input in the
// order they were given, whichever worker runs first.
TEST(AiSessionsE2E, MessagesAndInterruptsInOneWriteReachTheToolInTheirOrder) {
  ts::TempDir machine("kova-ai-input-order");
  const fs::path bin = machine.path() / "bin";
  fs::create_directories(bin);
  fs::create_directories(machine.path() / "home");
  fs::copy_file(fs::path(KOVA_TEST_DIR) / "ai" / "standins" / "claude", bin / "claude");
  const fs::path log = machine.path() / "standin.log";
  ts::HeadlessApp kova({.env = {{"PATH", bin.string() + ":/usr/bin:/bin"},
                                {"HOME", (machine.path() / "home").string()},
                                {"KOVA_STANDIN_LOG", log.string()}}});
  ASSERT_TRUE(kova.wait_ready());
  auto started = kova.call("ai_start_session", R"({"request":{"widgetId":"w1","provider":"claude"},"events":{"$channel":21}})");
  ASSERT_TRUE(started.ok) << started.line;
  ASSERT_EQ(kova.wait_channel(21, 1, std::chrono::seconds(20)).size(), 1u);

  constexpr int kPairs = 10;
  std::string lines;
  std::vector<std::string> expected;
  for (int i = 0; i < kPairs; ++i) {
    lines += R"({"id":)" + std::to_string(700 + 2 * i) +
             R"(,"window":"main","cmd":"ai_send_message","args":{"request":{"widgetId":"w1","text":"hang )" +
             std::to_string(i) + R"(","context":null}}})" + "\n";
    lines += R"({"id":)" + std::to_string(701 + 2 * i) + R"(,"window":"main","cmd":"ai_interrupt","args":{"widgetId":"w1"}})" +
             (i + 1 < kPairs ? "\n" : "");
    expected.push_back("hang " + std::to_string(i));
    expected.push_back("control_request");
  }
  kova.send(lines);
  // What the tool read, in its order: each message's text, or the kind of a control line.
  const auto read_by_the_tool = [&] {
    std::vector<std::string> seen;
    std::istringstream entries(ts::read_file(log));
    for (std::string entry; std::getline(entries, entry);) {
      auto parsed = json::parse(entry);
      const json::Value* in = parsed ? parsed->find("stdin") : nullptr;
      if (in == nullptr) continue;
      auto line = json::parse(in->as_string());
      if (!line) continue;
      const json::Value* type = line->find("type");
      if (type != nullptr && type->as_string() == "control_request") {
        seen.push_back("control_request");
      } else if (const json::Value* message = line->find("message")) {
        seen.push_back(message->find("content")->as_string());
      }
    }
    return seen;
  };
  EXPECT_TRUE(testkit::wait_until([&] { return read_by_the_tool().size() >= expected.size(); }, std::chrono::seconds(30)));
  EXPECT_EQ(read_by_the_tool(), expected);
  EXPECT_EQ(json::to_string(kova.call("ai_stop_session", R"({"widgetId":"w1"})").result), "true");
  kova.close_input();
  EXPECT_EQ(kova.wait_exit(), 0);
}

}  // namespace
}  // namespace kova::app::ai
