// Installing and signing out of the tools through the dispatcher, with a stand-in npm that drops
// a stand-in tool under the prefix it is given (or fails in the ways an installer fails).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "ai/ai_fixtures.hpp"
#include "kova/async/task.hpp"
#include "kova/json/writer.hpp"
#include "ai/provider_commands.hpp"
#include "ai/sessions.hpp"
#include "command_harness.hpp"
#include "core/state.hpp"
#include "kova/testkit/fake_server.hpp"
#include "test_support.hpp"

namespace kova::app::ai {
namespace {

namespace fs = std::filesystem;

using ai_test::Machine;
using ai_test::write_file;
using test_support::command_error_text;

class AiProviderCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    state.store_phase(ShutdownPhase::Running);
    ai_sessions(state).limits.probe = std::chrono::seconds(20);
  }
  // npm logs its arguments and prefix, then does what the case says.
  void npm(std::string_view body) {
    write_file(m.bin() / "npm",
               "#!/bin/sh\necho \"$@|$npm_config_prefix\" >> \"" + (m.root.path() / "npm.log").string() + "\"\n" +
                   std::string(body),
               true);
  }
  std::string call(const std::string& command, const std::string& provider) {
    return harness.call(command, R"({"provider":")" + provider + R"("})").json;
  }
  Machine m;
  AppState state{AppConfig{}};
  test_support::CommandHarness harness{&state};
};

TEST_F(AiProviderCommands, InstallOutcomes) {
  const auto failed = [](std::string_view text) { return command_error_text("ai", text, true); };
  // No npm anywhere on PATH (this machine's own is never run by the tests).
  m.env.set("PATH", m.bin().string());
  EXPECT_EQ(call("ai_install_provider", "chatgpt"),
            failed("could not start npm: No such file or directory (os error 2). Node.js has to be installed first."));
  m.env.set("PATH", m.bin().string() + ":/usr/bin:/bin");
  struct Case {
    std::string name;
    std::string body;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"silent", "exit 1\n", "The installer failed: it exited without a word"},
      {"stderr reason", "echo '   '\necho ''\necho 'E404 not found ' >&2\nexit 1\n", "The installer failed: E404 not found "},
      {"stdout first", "echo ' npm ERR! code 1'\necho 'later' >&2\nexit 1\n", "The installer failed:  npm ERR! code 1"},
      {"nothing installed", "exit 0\n",
       "The installer finished but the tool was not found afterwards. Try the command yourself in a terminal."},
      {"too slow", "exec sleep 30\n", "the installer did not finish in ten minutes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    npm(c.body);
    // Only the slow case meets its limit, however loaded the machine is.
    ai_sessions(state).limits.install = c.name == "too slow" ? std::chrono::milliseconds(300) : std::chrono::seconds(120);
    EXPECT_EQ(call("ai_install_provider", "chatgpt"), failed(c.error));
  }
  // The slow installer was ended with its group.
  EXPECT_TRUE(testkit::wait_until([&] { return state.child_processes().size() == 0; }));

  ai_sessions(state).limits.install = std::chrono::seconds(120);
  // A working install puts the tool where discovery looks first and answers the fresh status.
  npm("mkdir -p \"$npm_config_prefix/bin\"\ncp \"" + (fs::path(KOVA_TEST_DIR) / "ai" / "standins" / "codex").string() +
      "\" \"$npm_config_prefix/bin/codex\"\n");
  const std::string status = call("ai_install_provider", "chatgpt");
  EXPECT_EQ(status,
            R"({"provider":"chatgpt","supported":true,"installed":true,"version":"0.50.0","loggedIn":false,"email":null,)"
            R"("organization":null,"subscription":null,"authMethod":null,"installCommand":"npm install -g @openai/codex",)"
            R"("detail":null,"models":[]})");
  std::ifstream log(m.root.path() / "npm.log");
  std::string line, last;
  while (std::getline(log, line)) last = line;
  EXPECT_EQ(last, "install -g @openai/codex|" + (m.home() / ".local").string());
  EXPECT_EQ(install_arguments(domain::AiProvider::Claude),
            (std::vector<std::string>{"npm", "install", "-g", "@anthropic-ai/claude-code"}));
}

TEST_F(AiProviderCommands, SignOutRunsTheToolsOwnSignOut) {
  const auto failed = [](std::string_view text) { return command_error_text("ai", text, true); };
  EXPECT_EQ(call("ai_logout", "chatgpt"), failed("The Codex tool is not installed."));
  EXPECT_EQ(call("ai_logout", "claude"), failed("The Claude tool is not installed."));
  for (const char* tool : {"claude", "codex"}) {
    fs::copy_file(fs::path(KOVA_TEST_DIR) / "ai" / "standins" / tool, m.bin() / tool);
  }
  EXPECT_THAT(call("ai_logout", "chatgpt"), ::testing::HasSubstr(R"("installed":true,"version":"0.50.0","loggedIn":false)"));
  EXPECT_THAT(call("ai_logout", "claude"), ::testing::HasSubstr(R"("installed":true,"version":"2.1.7","loggedIn":false)"));
  write_file(m.bin() / "codex", "#!/bin/sh\necho 'not signed in anywhere' >&2\nexit 1\n", true);
  EXPECT_EQ(call("ai_logout", "chatgpt"), failed("not signed in anywhere"));
}

}  // namespace
}  // namespace kova::app::ai
