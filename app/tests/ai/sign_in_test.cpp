// The tools' own sign-ins through the dispatcher, with stand-in tools: the Codex browser sign-in
// watched to each of its outcomes, and the Claude code step.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <mutex>

#include "ai/ai_fixtures.hpp"
#include "kova/async/task.hpp"
#include "kova/json/writer.hpp"
#include "ai/sessions.hpp"
#include "ai/sign_in.hpp"
#include "command_harness.hpp"
#include "commands/dispatcher.hpp"
#include "core/state.hpp"
#include "kova/json/parse.hpp"
#include "kova/testkit/fake_server.hpp"
#include "test_support.hpp"

namespace kova::app::ai {
namespace {

namespace fs = std::filesystem;

using ai_test::Machine;
using ai_test::write_file;
using test_support::command_error_text;
using ::testing::HasSubstr;

// An https address wins even when an http one stands earlier in the text, as in the first case. A
// full stop is kept as part of the address, while a tab, an ellipsis, a no-break space or the end
// of the text closes it.
TEST(AiSignInAddress, FirstHttpsElseHttpUpToABlankOrEllipsis) {
  struct Case {
    std::string text;
    std::optional<std::string> address;
  };
  const std::vector<Case> cases = {
      {"go to http://a.example/x then https://b.example/y. now", "https://b.example/y."},
      {"only http://a.example/x\tmore", "http://a.example/x"},
      {"https://c.example/p\u2026rest", "https://c.example/p"},
      {"ends https://d.example/q", "https://d.example/q"},
      {"https://e.example\u00a0x", "https://e.example"},
      {"no address here", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(find_sign_in_address(c.text), c.address);
  }
}

// Runs each command through the dispatcher and gathers what its channel sends in pages, keyed by
// channel number. Each test gets its own fixture, so a limit changed in one does not reach
// another.
class AiSignIn : public ::testing::Test {
 protected:
  void SetUp() override {
    state.store_phase(ShutdownPhase::Running);
    auto& limits = ai_sessions(state).limits;
    limits.poll = std::chrono::milliseconds(50);
    m.env.set("KOVA_STANDIN_LOG", (m.root.path() / "standin.log").string());
    for (const char* tool : {"claude", "codex"}) {
      fs::copy_file(fs::path(KOVA_TEST_DIR) / "ai" / "standins" / tool, m.bin() / tool);
    }
  }
  // Runs before the members are destroyed: the channel sinks hold this and write to pages, so the
  // sign-ins have to be shut down while both still exist.
  void TearDown() override { harness.runtime().block_on(ai_sessions(state).shutdown_all()); }

  // Blocks until the command has answered. Calls go one at a time, so slot + 1 answers in total
  // include this one.
  test_support::Answer call(const std::string& command, const std::string& args) {
    const auto slot = harness.reserve();
    auto c = harness.make_call(command, args, "main", slot);
    c.channels = std::make_shared<const shell::Channel::Sink>([this](std::uint64_t id, std::string payload) {
      // Events can arrive while the test's own thread reads a page, so both sides take the lock.
      std::lock_guard lock(mu);
      pages[id].push_back(std::move(payload));
    });
    EXPECT_TRUE(dispatch_command(harness.env, c)) << command;
    EXPECT_TRUE(harness.wait_answers(slot + 1));
    return harness.answer(slot);
  }
  // Returns a copy, which later events cannot change under the caller. A channel that has sent
  // nothing gives an empty list.
  std::vector<std::string> page(std::uint64_t id) {
    std::lock_guard lock(mu);
    return pages[id];
  }
  // A sign-in's outcome comes after a few polls, each starting the tool's status probe (a Python
  // program here): tens of seconds on two busy cores.
  std::vector<std::string> wait_page(std::uint64_t id, std::size_t n) {
    // n is a minimum, and running out of time is no failure here: the caller gets whatever has
    // come, and its own expectation has to notice a missing event.
    std::vector<std::string> seen;
    testkit::wait_until([&] { return (seen = page(id)).size() >= n; }, std::chrono::seconds(90));
    return seen;
  }
  bool no_child_left() {
    return testkit::wait_until([&] { return state.child_processes().size() == 0; }, std::chrono::seconds(30));
  }
  // The channel number sent here is the key under which page and wait_page find the events, so a
  // number used twice in a test would mix two sign-ins.
  test_support::Answer begin(std::string_view provider, int channel) {
    return call("ai_begin_login", R"({"provider":")" + std::string(provider) + R"(","events":{"$channel":)" +
                                      std::to_string(channel) + "}}");
  }
  // The code goes through the JSON writer because the tests pass line breaks, which must be
  // escaped inside a JSON string.
  test_support::Answer submit(std::string_view code) {
    return call("ai_submit_login_code", R"({"provider":"claude","code":)" + json::to_string(json::Value(code)) + "}");
  }
  void login_mode(std::string_view mode) { write_file(m.home() / "login-mode", mode); }

  Machine m;
  // Declared before the harness, which keeps a pointer to it, and so destroyed after it.
  AppState state{AppConfig{}};
  test_support::CommandHarness harness{&state};
  std::mutex mu;
  std::map<std::uint64_t, std::vector<std::string>> pages;
};

const std::string browser = R"({"kind":"browserOpened","url":"https://auth.example/oauth?x=1."})";

TEST_F(AiSignIn, CodexSignInOutcomes) {
  // The reason is put in unescaped, so it suits only texts without quotes, backslashes or control
  // characters.
  const auto failed = [](std::string_view reason) { return R"({"kind":"failed","reason":")" + std::string(reason) + "\"}"; };
  struct Case {
    std::string mode;
    std::string opened;
    std::string outcome;
  };
  const std::string plain = R"({"kind":"browserOpened","url":"http://localhost:1455."})";
  const std::vector<Case> cases = {
      {"ok", browser, R"({"kind":"completed"})"},
      {"fail", plain, failed("  error: denied  ")},
      {"quiet-fail", plain, failed("bye")},
  };
  int channel = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    // Removes the mark of an earlier sign-in, so that each case begins signed out.
    fs::remove(m.home() / ".signed-in");
    login_mode(c.mode);
    ++channel;
    EXPECT_EQ(begin("chatgpt", channel).json, "true");
    auto events = wait_page(channel, 2);
    // The two events may come in either order, but there must be no third.
    EXPECT_THAT(events, ::testing::UnorderedElementsAre(c.opened, c.outcome));
  }
  EXPECT_TRUE(no_child_left());

  // Not finished in time: the process is ended and the sign-in reported as not finished.
  fs::remove(m.home() / ".signed-in");
  login_mode("wait");
  ai_sessions(state).limits.browser_sign_in = std::chrono::milliseconds(200);
  EXPECT_EQ(begin("chatgpt", 10).json, "true");
  EXPECT_THAT(wait_page(10, 2), ::testing::Contains(failed("the sign-in was not finished in the browser")));
  EXPECT_TRUE(no_child_left());

  // A replaced sign-in's waiter ends silently; a cancelled one too.
  ai_sessions(state).limits.browser_sign_in = std::chrono::seconds(600);
  // The mode is still "wait" and the limit is now 600 s, so neither sign-in ends by itself: 11 is
  // ended by the start of 12, and 12 by the cancel.
  EXPECT_EQ(begin("chatgpt", 11).json, "true");
  wait_page(11, 1);
  EXPECT_EQ(begin("chatgpt", 12).json, "true");
  wait_page(12, 1);
  EXPECT_EQ(call("ai_cancel_login", R"({"provider":"chatgpt"})").json, "true");
  EXPECT_TRUE(no_child_left());
  // With the sign-in already cancelled, a second cancel still answers true.
  EXPECT_EQ(call("ai_cancel_login", R"({"provider":"chatgpt"})").json, "true");
  // Both waiters have had cycles to look at the slot by the time a third sign-in completes.
  login_mode("ok");
  EXPECT_EQ(begin("chatgpt", 13).json, "true");
  wait_page(13, 2);
  // Only the opening event is there: being replaced or cancelled adds neither a completed nor a
  // failed event.
  EXPECT_EQ(page(11), std::vector<std::string>{browser});
  EXPECT_EQ(page(12), std::vector<std::string>{browser});
}

TEST_F(AiSignIn, ClaudeCodeStep) {
  const auto ai_error = [](std::string_view text) { return command_error_text("ai", text, true); };
  EXPECT_EQ(submit("good").json, ai_error("No sign-in is waiting for a code. Start again."));
  EXPECT_EQ(call("ai_submit_login_code", R"({"provider":"chatgpt","code":"x"})").json,
            ai_error("ChatGPT signs in from the browser and needs no code."));
  // This provider takes no code at all, yet the answer is about the code: its length is checked
  // before the provider is.
  EXPECT_EQ(call("ai_submit_login_code", R"({"provider":"chatgpt","code":")" + std::string(4097, 'c') + "\"}").json,
            ai_error("That is not a sign-in code."));

  EXPECT_EQ(begin("claude", 1).json, "true");
  EXPECT_EQ(wait_page(1, 2), (std::vector<std::string>{R"({"kind":"browserOpened","url":"https://claude.example/oauth?code=1"})",
                                                       R"({"kind":"awaitingCode"})"}));
  // A blank code is refused without using up the sign-in, as the next submit succeeds with no new
  // begin.
  EXPECT_EQ(submit(" \n ").json, ai_error("Paste the code first."));
  auto done = submit("  good \n");
  ASSERT_TRUE(done.ok) << done.json;
  EXPECT_THAT(done.json, HasSubstr(R"("provider":"claude","supported":true,"installed":true,"version":"2.1.7","loggedIn":false)"));
  // Read without waiting: the outcome is on the channel by the time the submit has answered.
  EXPECT_EQ(page(1).back(), R"({"kind":"completed"})");
  std::ifstream log(m.root.path() / "standin.log");
  std::string line;
  std::getline(log, line);
  // The tool receives the code trimmed and ended by one line break: "  good \n" arrives as
  // "good\n". It is in the log's first line, so the refused submits before it never reached the
  // tool.
  EXPECT_EQ(json::parse(line)->find("code")->as_string(), "good\n");
  // A completed sign-in is used up, so the same code finds nothing waiting.
  EXPECT_EQ(submit("good").json, ai_error("No sign-in is waiting for a code. Start again."));

  // A refused code: the first non-blank line of an error stream longer than a pipe holds, as written.
  EXPECT_EQ(begin("claude", 2).json, "true");
  wait_page(2, 2);
  EXPECT_EQ(submit("bad").json, ai_error("Sign-in failed:   Invalid code  "));
  EXPECT_EQ(page(2).back(), R"({"kind":"failed","reason":"  Invalid code  "})");

  // No end in time: the process is ended.
  ai_sessions(state).limits.code_step = std::chrono::milliseconds(200);
  // The 200 ms bound the step after the code is submitted, so the sign-in still reaches its wait
  // for a code.
  EXPECT_EQ(begin("claude", 3).json, "true");
  wait_page(3, 2);
  EXPECT_EQ(submit("slow").json, ai_error("Sign-in failed: the tool did not finish signing in"));
  EXPECT_TRUE(no_child_left());

  // A cancelled sign-in takes no code.
  EXPECT_EQ(begin("claude", 4).json, "true");
  // The cancel follows the begin's answer directly, without waiting for the channel's events.
  EXPECT_EQ(call("ai_cancel_login", R"({"provider":"claude"})").json, "true");
  EXPECT_EQ(submit("good").json, ai_error("No sign-in is waiting for a code. Start again."));
}

}  // namespace
}  // namespace kova::app::ai
