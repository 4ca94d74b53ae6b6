// Assistant sessions through the dispatcher with stand-in tools (Python scripts written for the
// tests that log how they were run and play the tools' output forms): starts, messages, turns,
// interrupts, stops, a tool that dies, and the shutdown.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <csignal>
#include <fstream>
#include <functional>
#include <mutex>

#include "ai/ai_fixtures.hpp"
#include "kova/async/task.hpp"
#include "kova/json/writer.hpp"
#include "ai/bridge.hpp"
#include "ai/codex.hpp"
#include "ai/sessions.hpp"
#include "command_harness.hpp"
#include "commands/command_table.hpp"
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

// Tests compare this text with the whole answer by equality, so a changed word, code or flag in a
// refusal fails them.
std::string ai_error(std::string_view message) {
  return command_error_text("ai", message, true);
}

// 23:00 UTC, an hour before midnight: in a zone an hour or more ahead it is already 15 March, so a
// prompt dated by local time would show there.
const auto fixed_day = std::chrono::sys_days(std::chrono::year{2026} / 3 / 14) + std::chrono::hours(23);

// Each test gets a new fixture. Members are destroyed in reverse order, so the harness goes before
// the state it points to, and the two folders outlast both.
class AiSessionsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    state.install_data_root(data.path() / "data root");
    state.store_phase(ShutdownPhase::Running);
    ai_sessions(state).now = [] { return std::chrono::system_clock::time_point(fixed_day); };
    m.env.set("KOVA_STANDIN_LOG", log_path().string());
  }
  void TearDown() override {
    // This needs the harness's runtime, so it cannot wait for the destructors. Sessions end before
    // the bridge does, because their tools may still be talking to it.
    if (auto* sessions = existing_ai_sessions(state)) harness.runtime().block_on(sessions->shutdown_all());
    // The bridge's tasks run on the harness's runtime, which goes before the state.
    if (auto bridge = running_bridge(state)) bridge->stop();
  }

  // The copy keeps the script's permissions, so it can be run. A tool that a test does not install
  // here counts as missing, which one of the refusal cases relies on.
  void install(std::string_view tool) {
    fs::copy_file(fs::path(KOVA_TEST_DIR) / "ai" / "standins" / std::string(tool), m.bin() / std::string(tool),
                  fs::copy_options::overwrite_existing);
  }
  fs::path log_path() const { return m.root.path() / "standin.log"; }

  // Sends one command through the dispatcher and blocks until it is answered, so calls in a test
  // never overlap. Slots count from zero: the answer for slot 5 is there once six have come. The
  // checks are EXPECT because ASSERT cannot be used in a function that returns a value.
  test_support::Answer call(const std::string& command, const std::string& args) {
    const auto slot = harness.reserve();
    auto c = harness.make_call(command, args, "main", slot);
    // A session keeps this sink and sends events through it long after the call has been answered,
    // from other threads; hence the lock. Each call makes its own sink, but they all fill the same
    // map, keyed by channel id.
    c.channels = std::make_shared<const shell::Channel::Sink>([this](std::uint64_t id, std::string payload) {
      std::lock_guard lock(mu);
      pages[id].push_back(std::move(payload));
    });
    EXPECT_TRUE(dispatch_command(harness.env, c)) << command;
    EXPECT_TRUE(harness.wait_answers(slot + 1));
    return harness.answer(slot);
  }
  // The request is a JSON object pasted in as it stands. Tests with several sessions give each its
  // own channel, so that their events can be told apart.
  test_support::Answer start(const std::string& request, int channel = 1) {
    return call("ai_start_session", R"({"request":)" + request + R"(,"events":{"$channel":)" + std::to_string(channel) + "}}");
  }
  // Only the text is escaped. The context is pasted as raw JSON, so a string must bring its own
  // quotes, and the widget id must need no escaping.
  test_support::Answer send(const std::string& widget, const std::string& text, const std::string& context = "null") {
    return call("ai_send_message", R"({"request":{"widgetId":")" + widget + R"(","text":)" +
                                       json::to_string(json::Value(text)) + R"(,"context":)" + context + "}}");
  }
  // Answers a copy, so the caller can walk it while more events arrive. A channel that has had no
  // event gives an empty list.
  std::vector<std::string> page(std::uint64_t id) {
    std::lock_guard lock(mu);
    return pages[id];
  }
  // Waits until the channel holds an event of the kind; answers the events so far.
  std::vector<std::string> wait_kind(std::uint64_t id, std::string_view kind, std::size_t count = 1) {
    // The count runs over everything the channel ever received: a second turn's end is waited for
    // with 2, not 1. A timeout is not reported here; the caller gets what had come by then, and
    // its own comparison fails. Quotes inside an event's strings are escaped, so message text
    // cannot pass for a kind.
    std::vector<std::string> seen;
    testkit::wait_until(
        [&] {
          seen = page(id);
          std::size_t n = 0;
          for (const auto& e : seen) n += e.find("\"kind\":\"" + std::string(kind) + "\"") != std::string::npos;
          return n >= count;
        },
        std::chrono::seconds(20));
    return seen;
  }
  // The log grows through the whole test, over all runs of the tools, so callers count entries
  // from the test's start. On a timeout fewer come back, and the caller's at() throws.
  std::vector<json::Value> log_entries(std::size_t at_least = 1) {
    std::vector<json::Value> out;
    testkit::wait_until(
        [&] {
          // Each look reads the file from its beginning. Without this, entries seen before would
          // be added again and the count reached too early.
          out.clear();
          std::ifstream in(log_path());
          // A line the stand-in is still writing is read on the next look.
          for (std::string line; std::getline(in, line);) {
            auto entry = json::parse(line);
            if (!entry) break;
            out.push_back(std::move(*entry));
          }
          return out.size() >= at_least;
        },
        std::chrono::seconds(20));
    return out;
  }
  std::string status(const std::string& widget) {
    return call("ai_session_status", R"({"widgetId":")" + widget + R"("})").json;
  }
  // Asks again and again because an event can reach its channel before the session's state has
  // followed. The whole JSON must match, not just the state.
  bool status_is(const std::string& widget, const std::string& want) {
    return testkit::wait_until([&] { return status(widget) == want; }, std::chrono::seconds(20));
  }

  Machine m;
  test_support::TempDir data;
  // Before the harness: a session's reader may still hand a page over while the runtime stops.
  std::mutex mu;
  std::map<std::uint64_t, std::vector<std::string>> pages;
  AppState state{AppConfig{}};
  test_support::CommandHarness harness{&state};
};

std::vector<std::string> texts(const json::Value& array) {
  std::vector<std::string> out;
  for (const auto& v : array.as_array()) out.push_back(v.as_string());
  return out;
}

// The widget id is given with blanks in different places, and each form must find the same
// session: " w1 " at the start, " w1" for a message, "w1 " for the interrupt.
TEST_F(AiSessionsTest, ClaudeSessionRunsItsToolWithItsFilesAndTurnsOutputIntoEvents) {
  install("claude");
  auto started = start(R"({"widgetId":" w1 ","provider":"claude"})");
  ASSERT_TRUE(started.ok) << started.json;
  // The session id and model are null because the tool itself reports them later, in the started
  // event.
  EXPECT_EQ(started.json, R"({"provider":"claude","state":"starting","sessionId":null,"model":null})");

  const auto run = log_entries(1).at(0);
  const fs::path folder = data.path() / "data root" / "ai" / "claude";
  // The whole list is compared, so an added, lost or moved option fails. The bridge's token is not
  // among the arguments; only the path of the file that holds it is.
  EXPECT_EQ(texts(*run.find("argv")),
            (std::vector<std::string>{"--print", "--verbose", "--output-format", "stream-json", "--input-format",
                                      "stream-json", "--include-partial-messages", "--tools", "", "--strict-mcp-config",
                                      "--mcp-config", (folder / "mcp.json").string(), "--allowedTools", "mcp__kova",
                                      "--permission-mode", "default", "--permission-prompts", "none",
                                      "--system-prompt-file", (folder / "system-prompt.md").string(),
                                      "--setting-sources", "user"}));
  EXPECT_EQ(run.find("cwd")->as_string(), folder.string());
  auto bridge = running_bridge(state);
  ASSERT_TRUE(bridge);
  const std::string config = run.find("config")->as_string();
  // The token differs from run to run, so it is cut out of the file: 7 characters for "Bearer ",
  // then 64. Putting it back into the full text below also proves its length, since a quote must
  // follow directly.
  const std::string token = config.substr(config.find("Bearer ") + 7, 64);
  EXPECT_EQ(config, R"({"mcpServers":{"kova":{"headers":{"Authorization":"Bearer )" + token +
                        R"("},"type":"http","url":"http://127.0.0.1:)" + std::to_string(bridge->port()) + R"(/mcp"}}})");
  EXPECT_EQ(bridge->find_registered(token), "w1");
  EXPECT_EQ(run.find("prompt")->as_string(), system_prompt(std::chrono::system_clock::time_point(fixed_day)));
  EXPECT_THAT(run.find("prompt")->as_string(), HasSubstr("Today is 2026-03-14 (UTC)."));
  // The mask leaves out bits such as set-group-ID, which a folder can inherit from its parent. The
  // folder must be 0700 and the file with the token 0600.
  EXPECT_EQ(fs::status(folder).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(fs::status(folder / "mcp.json").permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

  wait_kind(1, "started");
  ASSERT_TRUE(status_is("w1", R"({"provider":"claude","state":"idle","sessionId":"claude-session-1","model":"claude-stand-in"})"));
  // Text and context both carry blanks at their ends; the echo below shows that both were trimmed
  // before they were joined.
  auto sent = send(" w1", "  hello  ", R"("  AAPL on screen ")");
  ASSERT_TRUE(sent.ok) << sent.json;
  // The state right after the hand-over: thinking, unless the stand-in's whole answer was read
  // before the reply was taken (a loaded machine); the events below are the same either way.
  EXPECT_THAT(sent.json, ::testing::AnyOf(HasSubstr(R"("state":"thinking")"), HasSubstr(R"("state":"idle")")));
  const auto events = wait_kind(1, "turnFinished");
  // The stand-in answers its prompt in two halves.
  const std::string reply = "echo: <workspace_context>\nAAPL on screen\n</workspace_context>\n\nhello";
  // The reply has 68 bytes, so each delta holds 34: the first ends with "AAPL on " and the second
  // begins with "screen". The order of the events is part of the check.
  EXPECT_EQ(events, (std::vector<std::string>{
                        R"({"kind":"started","sessionId":"claude-session-1","model":"claude-stand-in"})",
                        serialize_event(event::TextDelta{reply.substr(0, reply.size() / 2)}),
                        serialize_event(event::TextDelta{reply.substr(reply.size() / 2)}),
                        R"({"kind":"toolCall","id":"tu-1","name":"quote","input":"{\"a\":1,\"symbol\":\"AAPL\"}"})",
                        R"({"kind":"toolResult","id":"tu-1","ok":true,"preview":"done"})",
                        R"({"kind":"usage","fiveHourUtilization":42,"fiveHourResetsAt":1700,"sevenDayUtilization":null,"sevenDayResetsAt":null})",
                        R"({"kind":"turnFinished","stopReason":"end_turn","durationMs":12,"isError":false,"error":null})"}));
  // The tool reads one JSON object per line, so the message's own line breaks must be escaped and
  // a single real one must end it. Entry 0 is the run itself, entry 1 this message.
  EXPECT_EQ(log_entries(2).at(1).find("stdin")->as_string(),
            "{\"message\":{\"content\":\"<workspace_context>\\nAAPL on screen\\n</workspace_context>\\n\\nhello\","
            "\"role\":\"user\"},\"type\":\"user\"}\n");
  EXPECT_TRUE(status_is("w1", R"({"provider":"claude","state":"idle","sessionId":"claude-session-1","model":"claude-stand-in"})"));

  // The stand-in reaches the bridge with its token and lists the catalogue.
  ASSERT_TRUE(send("w1", "tools").ok);
  // The first turn's end is still on the channel, so this one is the second. The text gathered
  // below holds both turns, hence the search for a part of it.
  const auto listed = wait_kind(1, "turnFinished", 2);
  std::string said;
  for (const auto& e : listed) {
    if (e.find("textDelta") != std::string::npos) said += json::parse(e)->find("text")->as_string();
  }
  EXPECT_THAT(said, HasSubstr("23 tools: quote,history,"));

  // An interrupt writes a numbered control request, whatever the phase.
  auto interrupted = call("ai_interrupt", R"({"widgetId":"w1 "})");
  ASSERT_TRUE(interrupted.ok) << interrupted.json;
  // Entries so far: 0 the run, 1 "hello", 2 "tools", 3 the interrupt.
  const auto control = log_entries(4).at(3).find("stdin")->as_string();
  // The pattern must match the whole line, including the line break at its end, which is why the
  // raw string closes on a new line. The request's number is left open.
  EXPECT_THAT(control, ::testing::MatchesRegex(
                           R"(\{"request":\{"subtype":"interrupt"\},"request_id":"kova-[0-9]+","type":"control_request"\}
)"));

  // Stopping twice: true, then false; the token is withdrawn and the state is gone.
  EXPECT_EQ(call("ai_stop_session", R"({"widgetId":"w1"})").json, "true");
  EXPECT_EQ(call("ai_stop_session", R"({"widgetId":"w1"})").json, "false");
  // The bridge itself still runs; only this widget's token is gone from it.
  EXPECT_EQ(bridge->find_registered(token), std::nullopt);
  EXPECT_EQ(status("w1"), "null");
  EXPECT_EQ(call("ai_interrupt", R"({"widgetId":"w1"})").json, ai_error("The conversation is not running."));
  EXPECT_EQ(send("w1", "again").json, ai_error("The conversation is not running."));
}

TEST_F(AiSessionsTest, ClaudeOptionsAndRefusals) {
  install("claude");
  auto started = start(R"({"widgetId":"w2","provider":"claude","model":" m1 ","effort":"high","resumeSessionId":" abc "})");
  ASSERT_TRUE(started.ok) << started.json;
  // The answer repeats the id and the model as they were given, blanks included, while the command
  // line below gets them trimmed.
  EXPECT_EQ(started.json, R"({"provider":"claude","state":"starting","sessionId":" abc ","model":" m1 "})");
  auto argv = texts(*log_entries(1).at(0).find("argv"));
  // The chosen options come after the fixed ones, so the last six arguments are enough to check.
  EXPECT_EQ(std::vector<std::string>(argv.end() - 6, argv.end()),
            (std::vector<std::string>{"--model", "m1", "--effort", "high", "--resume", "abc"}));

  struct Case {
    std::string request;
    std::string error;
  };
  const std::string wide(129, 'w');
  // The cases also pin down how the input is checked. An effort is not trimmed, so " low" is
  // refused. An id that starts with a dash is refused even behind a blank, since the tool could
  // take it for an option. Codex is not installed in this test, yet "-oops" is refused for its
  // name: the model is checked before the tool is looked for.
  const std::vector<Case> cases = {
      {R"({"widgetId":"  ","provider":"claude"})", "The widget id is not usable."},
      {R"({"widgetId":")" + wide + R"(","provider":"claude"})", "The widget id is not usable."},
      {R"({"widgetId":"w","provider":"claude","effort":" low"})", "That is not an effort level."},
      {R"({"widgetId":"w","provider":"claude","effort":"ultra"})", "That is not an effort level."},
      {R"({"widgetId":"w","provider":"claude","resumeSessionId":" --settings"})", "That conversation cannot be resumed."},
      {R"({"widgetId":"w","provider":"chatgpt","model":"-oops"})", "That is not a model name."},
      {R"({"widgetId":"w","provider":"chatgpt"})", "The Codex tool is not installed."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    EXPECT_EQ(start(c.request).json, ai_error(c.error));
  }
  // 128 bytes pass.
  EXPECT_TRUE(start(R"({"widgetId":")" + std::string(128, 'w') + R"(","provider":"claude","effort":""})").ok);

  // Each length is one byte over its limit. The context consists of blanks alone and is still too
  // long, so it is measured before it is trimmed.
  const std::vector<std::pair<std::string, std::string>> sends = {
      {R"({"request":{"widgetId":"w2","text":" \n ","context":null}})", "Type a message first."},
      {R"({"request":{"widgetId":"w2","text":")" + std::string(32'769, 'x') + R"(","context":null}})",
       "That message is too long to send."},
      {R"({"request":{"widgetId":"w2","text":"x","context":")" + std::string(8'193, ' ') + R"("}})",
       "The workspace context is too long to send."},
      {R"({"request":{"widgetId":"nobody","text":"x","context":null}})", "The conversation is not running."},
  };
  for (const auto& [args, error] : sends) {
    EXPECT_EQ(call("ai_send_message", args).json, ai_error(error));
  }
  // A message of exactly 32,768 bytes (two-byte characters) goes.
  std::string full;
  while (full.size() < 32'768) full += "é";
  // 16,384 two-byte characters land on the limit exactly, and 8,192 blanks are the longest context
  // that passes.
  EXPECT_TRUE(send("w2", full, "\"" + std::string(8'192, ' ') + "\"").ok);
}

// A start that fails after its token was registered (its files, its program) takes the token
// back: nothing is left that the bridge would answer for the widget.
TEST_F(AiSessionsTest, AFailedClaudeStartLeavesNoTokenWithTheBridge) {
  const fs::path folder = data.path() / "data root" / "ai" / "claude";
  struct Case {
    const char* what;
    std::function<void()> arrange;
    std::string error;
  };
  // The order matters: the second case clears away what the first one put in place.
  const std::vector<Case> cases = {
      {"a folder where the system prompt goes",
       [&] {
         // A folder under the file's name makes the write fail for every user, root included,
         // which taking away permissions would not.
         install("claude");
         fs::create_directories(folder / "system-prompt.md");
       },
       "could not write the system prompt: "},
      {"a tool that cannot be run",
       [&] {
         // Otherwise this start would fail at the prompt again and never get as far as the
         // program.
         fs::remove_all(folder / "system-prompt.md");
         // The file exists and is executable, so the tool is found; running it fails because its
         // interpreter is missing.
         write_file(m.bin() / "claude", "#!/nonexistent/interpreter\n", true);
       },
       "could not start the Claude tool: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    c.arrange();
    const auto started = start(R"({"widgetId":"w9","provider":"claude"})");
    EXPECT_FALSE(started.ok);
    // Only the beginning is fixed; the system's own error text follows it.
    EXPECT_THAT(started.json, HasSubstr(c.error));
    auto bridge = running_bridge(state);
    ASSERT_TRUE(bridge);
    // Revoking answers whether there was a token to take back, so false proves that the failed
    // start left none.
    EXPECT_FALSE(bridge->revoke("w9")) << "a token is still registered for the widget";
    EXPECT_EQ(status("w9"), "null");
  }
}

TEST_F(AiSessionsTest, AClaudeToolThatDiesIsReportedOnceWithItsLastErrorLines) {
  install("claude");
  ASSERT_TRUE(start(R"({"widgetId":"w3","provider":"claude"})", 3).ok);
  wait_kind(3, "started");
  ASSERT_TRUE(send("w3", "die").ok);
  const auto events = wait_kind(3, "died");
  std::string expected = "the Claude tool stopped: ";
  // The report holds eight lines, numbers 2 to 9, with line breaks between them and none after the
  // last.
  for (int i = 2; i < 10; ++i) expected += "last words " + std::to_string(i) + (i < 9 ? "\n" : "");
  EXPECT_EQ(events.back(), serialize_event(event::Died{expected}));
  EXPECT_EQ(status("w3"), "null");

  // A replaced session's end says nothing on its channel, and the new session stays.
  ASSERT_TRUE(start(R"({"widgetId":"w4","provider":"claude"})", 4).ok);
  wait_kind(4, "started");
  // The same widget id again: this start replaces the running session, and events now go to
  // channel 5.
  ASSERT_TRUE(start(R"({"widgetId":"w4","provider":"claude"})", 5).ok);
  wait_kind(5, "started");
  // The tool of "w3" is dead, so one process left means that the replaced tool has ended too. Only
  // then does looking for a late word on channel 4 prove anything.
  EXPECT_TRUE(testkit::wait_until([&] { return state.child_processes().size() == 1; }, std::chrono::seconds(20)));
  EXPECT_EQ(page(4).size(), 1u);
  EXPECT_THAT(status("w4"), HasSubstr(R"("provider":"claude","state":"idle")"));
}

TEST_F(AiSessionsTest, AClaudeToolThatStopsReadingRefusesTheInterruptAndStaysThinking) {
  // As the application does at its start: a write to a pipe nobody reads fails instead of
  // ending the process.
  ::signal(SIGPIPE, SIG_IGN);
  install("claude");
  ASSERT_TRUE(start(R"({"widgetId":"w6","provider":"claude"})", 6).ok);
  wait_kind(6, "started");
  ASSERT_TRUE(send("w6", "deaf").ok);
  ASSERT_TRUE(log_entries(3).at(2).find("deaf"));
  EXPECT_EQ(call("ai_interrupt", R"({"widgetId":"w6"})").json,
            ai_error("could not interrupt: Broken pipe (os error 32)"));
  EXPECT_EQ(send("w6", "more").json, ai_error("could not send the message: Broken pipe (os error 32)"));
  // Neither failed write changes the state: the turn that was running still counts as running.
  EXPECT_THAT(status("w6"), HasSubstr(R"("state":"thinking")"));
}

TEST_F(AiSessionsTest, CodexTurnsResumeTheirThreadAndReachTheBridgeWithTheirToken) {
  install("codex");
  auto started = start(R"({"widgetId":"c1","provider":"chatgpt","resumeSessionId":" abc ","model":" m1 ","effort":"minimal"})", 7);
  ASSERT_TRUE(started.ok) << started.json;
  // No program runs until the first message, so the session is idle at once. The id comes back
  // trimmed, and the model stays null although one was asked for.
  EXPECT_EQ(started.json, R"({"provider":"chatgpt","state":"idle","sessionId":"abc","model":null})");
  // Read without waiting: the event must be on the channel before the start is answered.
  EXPECT_EQ(page(7), (std::vector<std::string>{R"({"kind":"started","sessionId":"abc","model":null})"}));

  auto sent = send("c1", "hi");
  ASSERT_TRUE(sent.ok) << sent.json;
  EXPECT_THAT(sent.json, ::testing::AnyOf(::testing::Eq(R"({"provider":"chatgpt","state":"thinking","sessionId":"abc","model":null})"),
                                          ::testing::Eq(R"({"provider":"chatgpt","state":"idle","sessionId":"abc","model":null})")));
  const auto events = wait_kind(7, "turnFinished");
  // The first event comes from the start, the third from the tool when it reports its thread
  // during the turn.
  EXPECT_EQ(events, (std::vector<std::string>{
                        R"({"kind":"started","sessionId":"abc","model":null})", R"({"kind":"turnStarted"})",
                        R"({"kind":"started","sessionId":"abc","model":null})", R"({"kind":"textDelta","text":"Hel"})",
                        R"({"kind":"textDelta","text":"lo"})",
                        R"({"kind":"toolCall","id":"c1","name":"quote","input":"{\"symbol\":\"X\"}"})",
                        R"({"kind":"toolResult","id":"c1","ok":true,"preview":"42"})",
                        R"({"kind":"turnFinished","stopReason":"end_turn","durationMs":0,"isError":false,"error":null})"}));
  const auto run = log_entries(1).at(0);
  auto bridge = running_bridge(state);
  ASSERT_TRUE(bridge);
  // The thread id is trimmed but the model is passed on with its blanks. The token appears only as
  // the name of the variable that holds it. The closing dash makes the tool read its prompt from
  // standard input, which is checked below.
  EXPECT_EQ(texts(*run.find("argv")),
            (std::vector<std::string>{"exec", "resume", "abc", "--json", "--ignore-user-config", "--skip-git-repo-check",
                                      "-c", "sandbox_mode=\"read-only\"", "-c", "approval_policy=\"never\"", "-c",
                                      "mcp_servers.kova.url=\"http://127.0.0.1:" + std::to_string(bridge->port()) + "/mcp\"",
                                      "-c", "mcp_servers.kova.bearer_token_env_var=\"KOVA_AI_MCP_TOKEN\"", "-c",
                                      "mcp_servers.kova.default_tools_approval_mode=\"approve\"", "-m", " m1 ", "-c",
                                      "model_reasoning_effort=\"minimal\"", "-"}));
  EXPECT_EQ(run.find("cwd")->as_string(), (data.path() / "data root" / "ai" / "codex").string());
  EXPECT_EQ(run.find("stdin")->as_string(), "hi");
  EXPECT_EQ(run.find("agents")->as_string(), codex_instructions(std::chrono::system_clock::time_point(fixed_day)));
  EXPECT_EQ(bridge->find_registered(run.find("token")->as_string()), "c1");
  ASSERT_TRUE(status_is("c1", R"({"provider":"chatgpt","state":"idle","sessionId":"abc","model":null})"));

  // A fresh session: the first turn has no thread, the second resumes the one the first reported.
  ASSERT_TRUE(start(R"({"widgetId":"c2","provider":"chatgpt"})", 8).ok);
  // Without an id to resume there is nothing to report yet; the thread's id comes with the first
  // turn.
  EXPECT_TRUE(page(8).empty());
  ASSERT_TRUE(send("c2", "tools").ok);
  const auto first = wait_kind(8, "turnFinished");
  EXPECT_THAT(first, ::testing::Contains(R"({"kind":"textDelta","text":"23 "})"));
  // Event 0 is turnStarted, and event 1 carries the new thread's id.
  const auto thread = json::parse(first.at(1))->find("sessionId")->as_string();
  // The turn's end can be on the channel before the state is idle, and a message sent in between
  // would be refused as still being answered.
  ASSERT_TRUE(testkit::wait_until([&] { return status("c2").find("idle") != std::string::npos; }, std::chrono::seconds(20)));
  ASSERT_TRUE(send("c2", "again").ok);
  wait_kind(8, "turnFinished", 2);
  // Codex logs one entry per turn: 0 is the turn of "c1", 1 the first turn of "c2", 2 its second.
  const auto second = texts(*log_entries(3).at(2).find("argv"));
  EXPECT_EQ(std::vector<std::string>(second.begin(), second.begin() + 4),
            (std::vector<std::string>{"exec", "resume", thread, "--json"}));
  EXPECT_EQ(std::find(second.begin(), second.end(), "-m"), second.end());
}

TEST_F(AiSessionsTest, CodexInterruptEndsTheTurnOnceAndTheNextTurnRuns) {
  install("codex");
  ASSERT_TRUE(start(R"({"widgetId":"c3","provider":"chatgpt"})", 9).ok);
  ASSERT_TRUE(send("c3", "hang").ok);
  // The result is not needed; this waits until the tool is running, so that the interrupt meets a
  // live program.
  log_entries(1);
  EXPECT_EQ(send("c3", "more").json, ai_error("The last message is still being answered."));
  EXPECT_THAT(call("ai_interrupt", R"({"widgetId":"c3"})").json, HasSubstr(R"("provider":"chatgpt","state":"idle")"));
  // With no turn running, an interrupt still succeeds, and the list of ends below shows that it
  // adds no second one.
  EXPECT_TRUE(call("ai_interrupt", R"({"widgetId":"c3"})").ok);
  // The next turn starts at once, and the ended turn's reader leaves it alone.
  ASSERT_TRUE(send("c3", "next").ok);
  const auto events = wait_kind(9, "turnFinished", 2);
  std::vector<std::string> finished;
  for (const auto& e : events) {
    if (e.find("turnFinished") != std::string::npos) finished.push_back(e);
  }
  // Exactly one end for each turn: had the stopped tool's reader reported too, there would be a
  // third.
  EXPECT_EQ(finished, (std::vector<std::string>{
                          R"({"kind":"turnFinished","stopReason":"interrupted","durationMs":0,"isError":false,"error":null})",
                          R"({"kind":"turnFinished","stopReason":"end_turn","durationMs":0,"isError":false,"error":null})"}));
  EXPECT_TRUE(testkit::wait_until([&] { return status("c3").find(R"("state":"idle")") != std::string::npos; },
                                  std::chrono::seconds(20)));

  // A turn whose tool stops without an answer ends with its last error lines.
  ASSERT_TRUE(send("c3", "crash").ok);
  const auto crashed = wait_kind(9, "turnFinished", 3);
  std::string expected = "the Codex tool stopped: ";
  for (int i = 2; i < 10; ++i) expected += "trouble " + std::to_string(i) + (i < 9 ? "\n" : "");
  // Only the fields that differ from a new event's defaults are set; the comparison covers the
  // rest as well.
  event::TurnFinished failed;
  failed.is_error = true;
  failed.error = expected;
  EXPECT_EQ(crashed.back(), serialize_event(failed));
}

TEST_F(AiSessionsTest, ShutdownEndsEverySessionSilently) {
  install("claude");
  install("codex");
  ASSERT_TRUE(start(R"({"widgetId":"a","provider":"claude"})", 11).ok);
  wait_kind(11, "started");
  ASSERT_TRUE(start(R"({"widgetId":"b","provider":"chatgpt"})", 12).ok);
  ASSERT_TRUE(send("b", "hang").ok);
  // One run of each tool, so both programs are alive when the shutdown comes.
  log_entries(2);
  wait_kind(12, "started");
  // Counted once both started events have arrived, as an event still on its way would look like a
  // word said during the shutdown.
  const auto before = page(11).size() + page(12).size();
  harness.runtime().block_on(ai_sessions(state).shutdown_all());
  EXPECT_TRUE(testkit::wait_until([&] { return state.child_processes().size() == 0; }, std::chrono::seconds(20)));
  EXPECT_EQ(status("a"), "null");
  EXPECT_EQ(status("b"), "null");
  // The readers end without a word: nothing more reaches either channel.
  harness.runtime().block_on(ai_sessions(state).shutdown_all());
  // The second shutdown finds no sessions and must pass without effect; TearDown runs it once
  // more.
  EXPECT_EQ(page(11).size() + page(12).size(), before);
}

}  // namespace
}  // namespace kova::app::ai
