// Finding the AI tools and reading their status, with stand-in tools in temporary folders.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <map>

#include "ai/cli.hpp"
#include "ai/status.hpp"
#include "command_harness.hpp"
#include "core/state.hpp"
#include "kova/async/runtime.hpp"
#include "kova/async/task.hpp"
#include "kova/json/read.hpp"
#include "test_support.hpp"
#include "ai/ai_fixtures.hpp"

namespace kova::app::ai {
namespace {

using test_support::TempDir;
using ai_test::EnvGuard;
using ai_test::Machine;
using ai_test::write_file;

// Encodes without padding, which is how auth_json needs a token's payload. Bytes are shifted into
// bits and taken out six at a time from the top, and a short last group is filled with zero bits.
// The byte for "M", 01001101, gives 010011 (19, T), then the left-over 01 becomes 010000 (16, Q),
// so the result is "TQ".
std::string base64url(std::string_view bytes) {
  static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  std::uint32_t bits = 0;
  int held = 0;
  for (unsigned char c : bytes) {
    // bits is not cleared between bytes. Old bits drop off the top of the unsigned 32-bit value,
    // and the mask with 63 below keeps only the six wanted, so input of any length works.
    bits = (bits << 8) | c;
    held += 8;
    while (held >= 6) {
      held -= 6;
      out.push_back(alphabet[(bits >> held) & 63]);
    }
  }
  // Here held is 0, 2 or 4. At 0 the input was a multiple of three bytes and nothing may be added,
  // or the text would decode to more than was put in.
  if (held > 0) out.push_back(alphabet[(bits << (6 - held)) & 63]);
  return out;
}

// An empty result and no result are different answers: empty text decodes to empty bytes, while a
// character outside the alphabets gives nullopt. Both the plain and the URL alphabet are read. The
// first "=" ends the reading, so "TWE=bm90" yields only "Ma" although valid characters follow.
// Spaces and line ends are refused, not skipped.
TEST(AiCli, DecodesBase64Leniently) {
  struct Case {
    std::string_view text;
    std::optional<std::string> bytes;
  };
  const Case cases[] = {
      {"", ""},
      {"TWFu", "Man"},
      {"TWE", "Ma"},
      {"TQ==", "M"},
      {"TWE=bm90", "Ma"},
      {"-_-_", "\xfb\xff\xbf"},
      {"+/+/", "\xfb\xff\xbf"},
      {"TW Fu", std::nullopt},
      {"TWFu\n", std::nullopt},
      {"TW*u", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(decode_base64(c.text), c.bytes);
  }
}

// Each stream loses its trailing white space, but leading spaces stay: "  warn \n" becomes "
// warn". The line break between the two goes in only when both have something left, so one blank
// stream adds nothing to the other.
TEST(AiCli, JoinsProbeOutput) {
  EXPECT_EQ(join_probe_output("codex 1.0\n\n", ""), "codex 1.0");
  EXPECT_EQ(join_probe_output("out  \n", "  warn \n"), "out\n  warn");
  EXPECT_EQ(join_probe_output("", "Logged in using ChatGPT\n"), "Logged in using ChatGPT");
  EXPECT_EQ(join_probe_output(" \n", " \t\n"), "");
}

// Matching ignores case. "Not logged in" contains "logged in", so the negative wording has to be
// recognised before the positive one. A detail is set only when neither wording is found; a plain
// "Not logged in" is a proper answer and leaves it empty.
TEST(AiCli, ReadsTheCodexSignInText) {
  struct Case {
    std::string_view text;
    bool logged_in;
    std::optional<std::string> method;
    std::optional<std::string> subscription;
    std::optional<std::string> detail;
  };
  const Case cases[] = {
      {"Logged in using ChatGPT", true, "chatgpt", "ChatGPT", std::nullopt},
      {"LOGGED IN USING API KEY sk-...", true, "api-key", std::nullopt, std::nullopt},
      {"logged in with API key", true, "api-key", std::nullopt, std::nullopt},
      {"Not logged in", false, std::nullopt, std::nullopt, std::nullopt},
      {"Logged in", true, std::nullopt, std::nullopt, std::nullopt},
      {"it did not answer in time", false, std::nullopt, std::nullopt, "The Codex tool gave no sign-in state."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // The functions under test write into the status they are given, so each case starts from a
    // fresh one. A shared status would carry the method or detail of one case into the next.
    AiCliStatus status;
    apply_login_status_text(status, c.text);
    EXPECT_EQ(status.logged_in, c.logged_in);
    EXPECT_EQ(status.auth_method, c.method);
    EXPECT_EQ(status.subscription, c.subscription);
    EXPECT_EQ(status.detail, c.detail);
  }
}

// Lines before the JSON object are passed over, but text after it makes the answer unreadable.
// Types are strict without being fatal: "true" as text does not count as signed in, and a number
// as the email is dropped, both with no detail.
TEST(AiCli, ReadsTheClaudeSignInAnswer) {
  struct Case {
    std::string_view text;
    bool logged_in;
    std::optional<std::string> email;
    std::optional<std::string> detail;
  };
  const Case cases[] = {
      {R"(noise line
{"loggedIn": true, "email": "a@b.c", "orgName": "", "authMethod": "claude.ai"})",
       true, "a@b.c", std::nullopt},
      {R"({"loggedIn": "true", "email": 5})", false, std::nullopt, std::nullopt},
      {"nothing here", false, std::nullopt, "The Claude tool gave no sign-in state."},
      {R"({"loggedIn": true} and more)", false, std::nullopt, "The Claude tool's sign-in state was unreadable."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    AiCliStatus status;
    apply_auth_status_json(status, c.text);
    EXPECT_EQ(status.logged_in, c.logged_in);
    EXPECT_EQ(status.email, c.email);
    EXPECT_EQ(status.detail, c.detail);
    // This matters for the first case, where orgName is present but empty: an empty name has to
    // read as absent.
    EXPECT_EQ(status.organization, std::nullopt);
  }
}

// Builds the sign-in file around a token of three parts split by dots, with the encoded claims in
// the middle. The suffix lands right after the encoded claims and before the second dot, so a case
// can put padding or a foreign character at the end of the payload.
std::string auth_json(std::string_view claims_json, std::string_view suffix = "") {
  return R"({"tokens":{"id_token":"e30.)" + base64url(claims_json) + std::string(suffix) + R"(.sig"}})";
}

TEST(AiCli, ReadsTheCodexTokenClaims) {
  TempDir home;
  // The name of the claim that holds the plan and the organisations. It sits at the top level of
  // the claims beside the email.
  const std::string key = "https://api.openai.com/auth";
  struct Case {
    std::string name;
    std::string file;
    std::optional<CodexAuthClaims> claims;
  };
  // The organisation marked as default wins ("B" over "A"); with no mark the first one is taken,
  // and an empty list gives none. Claims that were read but hold nothing of use compare equal to
  // CodexAuthClaims{}, while a file, token or payload that cannot be read gives nullopt. A
  // repeated email or a default mark written as text refuses the claims as a whole, not just that
  // member.
  const std::vector<Case> cases = {
      {"default organisation",
       auth_json(R"({"email":"me@x.io","exp":1,")" + key +
                 R"(":{"chatgpt_plan_type":"pro","organizations":[{"title":"A","is_default":false},{"title":"B","is_default":true}]}})"),
       CodexAuthClaims{"me@x.io", "pro", "B"}},
      {"first organisation", auth_json(R"({")" + key + R"(":{"organizations":[{"title":"A"},{"title":"B"}]}})"),
       CodexAuthClaims{std::nullopt, std::nullopt, "A"}},
      {"no organisations", auth_json(R"({"email":"","x":{}, ")" + key + R"(":{"organizations":[]}})"), CodexAuthClaims{}},
      {"padding ends the payload", auth_json(R"({"email":"me@x.io"})", "=AAAA"), CodexAuthClaims{"me@x.io", {}, {}}},
      {"outside both alphabets", auth_json(R"({"email":"me@x.io"})", "*"), std::nullopt},
      {"email twice", auth_json(R"({"email":"a","email":"b"})"), std::nullopt},
      {"text for true", auth_json(R"({")" + key + R"(":{"organizations":[{"title":"A","is_default":"true"}]}})"),
       std::nullopt},
      {"no dot", R"({"tokens":{"id_token":"abc"}})", std::nullopt},
      {"no tokens", R"({"OPENAI_API_KEY":"x"})", std::nullopt},
      {"not JSON", "{", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(home.path() / "auth.json", c.file);
    EXPECT_EQ(read_auth_claims(home.path()), c.claims);
  }
  // The last case left its broken file behind, so it has to go before the missing file can be
  // tested. Both give the same nullopt.
  fs::remove(home.path() / "auth.json");
  EXPECT_EQ(read_auth_claims(home.path()), std::nullopt);
}

// Five entries come down to three: the hidden one and the one with an empty slug are left out. The
// rest are ordered by rising priority, so "one" (1) comes before "five" (5), and "none", which has
// no priority, comes last. An empty or absent display name falls back to the slug, and an empty
// effort is dropped from its list.
TEST(AiCli, ReadsTheModelsCache) {
  TempDir home;
  write_file(home.path() / "models_cache.json", R"({"fetched_at":"x","models":[
    {"slug":"five","display_name":"Five","visibility":"list","priority":5,"default_reasoning_level":"medium",
     "supported_reasoning_levels":[{"effort":"low","description":"d"},{"effort":""},{"effort":"high"}]},
    {"slug":"none","display_name":"","visibility":"list"},
    {"slug":"hidden","visibility":"hide","priority":0},
    {"slug":"","visibility":"list","priority":0},
    {"slug":"one","visibility":"list","priority":1}]})");
  const auto models = read_models_cache(home.path());
  // The checks below index the list directly, so a wrong size has to stop the test here.
  ASSERT_EQ(models.size(), 3u);
  EXPECT_EQ(models[0], (AiModelOption{"one", "one", {}, std::nullopt}));
  EXPECT_EQ(models[1], (AiModelOption{"five", "Five", {"low", "high"}, "medium"}));
  EXPECT_EQ(models[2], (AiModelOption{"none", "none", {}, std::nullopt}));

  // In turn: no slug at all, a reasoning level without its effort, a priority given as text, and
  // text after the value. The caller gets an empty list for these, the same as for a cache with no
  // models in it.
  for (const char* broken : {R"({"models":[{"visibility":"list"}]})",
                             R"({"models":[{"slug":"a","supported_reasoning_levels":[{"description":"x"}]}]})",
                             R"({"models":[{"slug":"a","priority":"1"}]})", "[]x"}) {
    SCOPED_TRACE(broken);
    write_file(home.path() / "models_cache.json", broken);
    EXPECT_TRUE(read_models_cache(home.path()).empty());
  }
  write_file(home.path() / "models_cache.json", "{}");
  EXPECT_TRUE(read_models_cache(home.path()).empty());
}

// The steps build on one another: each adds a file or changes a variable and then looks again, so
// moving a step changes what the later ones find. The first three checks need a machine with
// neither tool on it.
TEST(AiCli, FindsTheToolsInTheirPlacesInOrder) {
  Machine m;
  EXPECT_EQ(find_codex(), std::nullopt);
  EXPECT_EQ(find_claude(), std::nullopt);
  EXPECT_EQ(codex_home(), m.home() / ".codex");

  // A folder named like the tool is passed over; a file that is not executable too.
  fs::create_directories(m.bin() / "codex");
  write_file(m.root.path() / "later" / "codex", "#!/bin/sh\n", true);
  // The order of the folders is the point. The bin folder comes first and holds only a directory
  // called codex, so the search has to go on to the second folder.
  m.env.set("PATH", m.bin().string() + ":" + (m.root.path() / "later").string());
  EXPECT_EQ(find_codex(), m.root.path() / "later" / "codex");
  // npm's own place comes first (a link to the executable counts).
  write_file(m.home() / ".local" / "lib" / "node_modules" / "@openai" / "codex" / "bin" / "codex.js", "#!/bin/sh\n", true);
  fs::create_directories(m.home() / ".local" / "bin");
  fs::create_symlink(m.home() / ".local" / "lib" / "node_modules" / "@openai" / "codex" / "bin" / "codex.js",
                     m.home() / ".local" / "bin" / "codex");
  // The path handed back is the link itself, not the script it points to.
  EXPECT_EQ(find_codex(), m.home() / ".local" / "bin" / "codex");
  // Setting the prefix moves npm's place to a folder that has no codex. The link in the home
  // folder then no longer counts for codex, and the search falls back to PATH.
  m.env.set("npm_config_prefix", (m.root.path() / "prefix").string());
  EXPECT_EQ(find_codex(), m.root.path() / "later" / "codex");

  // Claude: the npm script needs node on PATH.
  write_file(m.root.path() / "prefix" / "lib" / "node_modules" / "@anthropic-ai" / "claude-code" / "cli.js", "x");
  EXPECT_EQ(find_claude(), std::nullopt);
  write_file(m.bin() / "node", "#!/bin/sh\n", true);
  // With node found, the launch is a program plus a script to pass to it. An executable claude, as
  // in the next step, is preferred to this and carries no script.
  EXPECT_EQ(find_claude(), (ClaudeLaunch{m.bin() / "node",
                                         m.root.path() / "prefix" / "lib" / "node_modules" / "@anthropic-ai" /
                                             "claude-code" / "cli.js"}));
  write_file(m.bin() / "claude", "#!/bin/sh\n", true);
  EXPECT_EQ(find_claude(), (ClaudeLaunch{m.bin() / "claude", std::nullopt}));
  // The native installer's place wins over PATH (the codex link above sits in the same folder).
  write_file(m.home() / ".local" / "bin" / "claude", "#!/bin/sh\n", true);
  EXPECT_EQ(find_claude(), (ClaudeLaunch{m.home() / ".local" / "bin" / "claude", std::nullopt}));

  // The variable is taken as it stands, even though that folder does not exist.
  m.env.set("CODEX_HOME", (m.root.path() / "nowhere").string());
  EXPECT_EQ(codex_home(), m.root.path() / "nowhere");
  m.env.set("HOME", std::nullopt);
  m.env.set("CODEX_HOME", std::nullopt);
  EXPECT_EQ(codex_home(), std::nullopt);
  m.env.set("PATH", std::nullopt);
  EXPECT_EQ(find_on_path("node", nullptr), std::nullopt);
}

class AiStatusTest : public ::testing::Test {
 protected:
  // Stops the runtime's threads before any member is destroyed. The runtime is also declared after
  // the machine, so it is destroyed first, while the folders its probes use are still there.
  void TearDown() override { runtime.shutdown(); }
  Machine m;
  async::Runtime runtime{async::RuntimeOptions{.worker_threads = 2, .blocking_threads = 2}};
};

// The sign-in text is written to stderr, so that stream has to be read as well. The version loses
// its leading name. The subscription is "plus" from the token's claims and not the "ChatGPT" that
// the sign-in text alone would give, so the claims take precedence.
TEST_F(AiStatusTest, CodexStatusFromItsProbesAndFiles) {
  write_file(m.bin() / "codex", R"(#!/bin/sh
case "$1" in
  --version) echo "codex-cli 0.46.0" ;;
  login) echo "Logged in using ChatGPT" >&2 ;;
esac
)",
             true);
  const std::string key = "https://api.openai.com/auth";
  write_file(m.home() / ".codex" / "auth.json",
             auth_json(R"({"email":"me@x.io",")" + key + R"(":{"chatgpt_plan_type":"plus","organizations":[{"title":"Org"}]}})"));
  write_file(m.home() / ".codex" / "models_cache.json",
             R"({"models":[{"slug":"gpt-x","display_name":"X","visibility":"list","supported_reasoning_levels":[{"effort":"low"}]}]})");
  auto status = runtime.block_on(codex_cli_status(nullptr));
  ASSERT_TRUE(status);
  EXPECT_EQ(json::to_json(*status),
            R"({"provider":"chatgpt","supported":true,"installed":true,"version":"0.46.0","loggedIn":true,"email":"me@x.io",)"
            R"("organization":"Org","subscription":"plus","authMethod":"chatgpt","installCommand":"npm install -g @openai/codex",)"
            R"("detail":null,"models":[{"id":"gpt-x","name":"X","efforts":["low"],"defaultEffort":null}]})");
}

TEST_F(AiStatusTest, ProbeFailuresBecomeTheDetail) {
  struct Case {
    std::string name;
    std::string script;
    std::optional<std::string> detail;
    std::optional<std::string> version;
    // Only the probe that must run out of time gets a short limit: a shell's start on two busy
    // cores can outlast 300 ms.
    std::chrono::milliseconds limit = std::chrono::seconds(20);
  };
  // The detail takes the first line that is not blank, from stdout or stderr: "  " is skipped,
  // "boom: bad" is used and "second" is ignored. A sign-in probe that exits non-zero still counts
  // when its text can be read, so that case has no detail. A version probe that succeeds silently
  // leaves only the version empty. With exec, the sleep takes the shell's place, so the slow probe
  // has no child process.
  const std::vector<Case> cases = {
      {"silent failure", "#!/bin/sh\nexit 3\n", "The Codex tool did not answer: it exited without a word", std::nullopt},
      {"error line", "#!/bin/sh\necho '  '\necho 'boom: bad'\necho second\nexit 1\n",
       "The Codex tool did not answer: boom: bad", std::nullopt},
      {"stderr line", "#!/bin/sh\necho 'broken' >&2\nexit 1\n", "The Codex tool did not answer: broken", std::nullopt},
      {"too slow", "#!/bin/sh\nexec sleep 30\n", "The Codex tool did not answer: it did not answer in time", std::nullopt,
       std::chrono::milliseconds(300)},
      {"sign-in exits non-zero", "#!/bin/sh\n[ \"$1\" = --version ] && { echo 1.2; exit 0; }\necho 'NOT LOGGED IN'\nexit 1\n",
       std::nullopt, "1.2"},
      {"empty version", "#!/bin/sh\n[ \"$1\" = --version ] && exit 0\necho 'Not logged in'\n", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(m.bin() / "codex", c.script, true);
    auto status = runtime.block_on(codex_cli_status(nullptr, CliLimits{c.limit}));
    ASSERT_TRUE(status);
    // A failing probe does not make the tool count as missing: the file was found, so only the
    // detail tells of the failure.
    EXPECT_TRUE(status->installed);
    EXPECT_FALSE(status->logged_in);
    EXPECT_EQ(status->detail, c.detail);
    EXPECT_EQ(status->version, c.version);
    EXPECT_TRUE(status->models.empty());
  }
}

TEST_F(AiStatusTest, ClaudeStatusRunsTheScriptThroughNode) {
  const fs::path log = m.root.path() / "argv.log";
  write_file(m.bin() / "node", "#!/bin/sh\necho \"$@\" >> '" + log.string() + R"SH('
case "$2" in
  --version) echo "2.0.14 (Claude Code)" ;;
  auth) echo "checking..."; echo '{"loggedIn":true,"email":"c@d.e","subscriptionType":"max","authMethod":"claude.ai"}' ;;
esac
)SH",
             true);
  const fs::path script = m.home() / ".local" / "lib" / "node_modules" / "@anthropic-ai" / "claude-code" / "cli.js";
  // The content is never run, because node is the shell script above. The file only has to exist
  // in npm's place.
  write_file(script, "//");
  auto status = runtime.block_on(claude_cli_status(nullptr));
  ASSERT_TRUE(status);
  EXPECT_EQ(json::to_json(*status),
            R"({"provider":"claude","supported":true,"installed":true,"version":"2.0.14","loggedIn":true,"email":"c@d.e",)"
            R"("organization":null,"subscription":"max","authMethod":"claude.ai",)"
            R"("installCommand":"npm install -g @anthropic-ai/claude-code","detail":null,"models":[]})");
  std::ifstream in(log);
  std::string first, second;
  std::getline(in, first);
  std::getline(in, second);
  // The log is appended to, so its two lines also show the order of the probes: the version first,
  // then the sign-in state.
  EXPECT_EQ(first, script.string() + " --version");
  EXPECT_EQ(second, script.string() + " auth status --json");

  // Now the version probe succeeds and only the sign-in probe fails, which gives the detail a
  // different opening from that of a tool that does not answer at all.
  write_file(m.bin() / "node", "#!/bin/sh\n[ \"$2\" = --version ] && { echo 2.0; exit 0; }\necho 'no session' >&2\nexit 1\n", true);
  auto failed = runtime.block_on(claude_cli_status(nullptr));
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->detail, "Could not read the sign-in state: no session");
}

TEST(AiProviderStatus, AnswersThroughTheCommand) {
  Machine m;
  AppState state{AppConfig{}};
  // Commands are answered only in a suitable phase, so the state is set to running first. The last
  // check moves it to finishing, and a request for a known provider then gets the shutdown error.
  state.store_phase(ShutdownPhase::Running);
  test_support::CommandHarness harness{&state};
  auto answer = harness.call("ai_provider_status", R"({"provider":"chatgpt"})");
  // A tool that is not installed is still a successful answer, with null fields and no detail.
  // Only an unknown provider is refused.
  ASSERT_TRUE(answer.ok) << answer.json;
  EXPECT_EQ(answer.json,
            R"({"provider":"chatgpt","supported":true,"installed":false,"version":null,"loggedIn":false,"email":null,)"
            R"("organization":null,"subscription":null,"authMethod":null,"installCommand":"npm install -g @openai/codex",)"
            R"("detail":null,"models":[]})");
  auto refused = harness.call("ai_provider_status", R"({"provider":"gemini"})");
  EXPECT_FALSE(refused.ok);
  state.store_phase(ShutdownPhase::Finishing);
  EXPECT_EQ(harness.call("ai_provider_status", R"({"provider":"claude"})").json, test_support::shutting_down_error);
}

}  // namespace
}  // namespace kova::app::ai
