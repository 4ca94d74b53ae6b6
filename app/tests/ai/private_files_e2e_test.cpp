// End to end: the session files that hold the bridge's token are written through temporaries of
// their own. Whatever sits at the names the files were once written through (a link to a file of
// the user outside the data root, a pipe, a dangling link) is never opened.
#include <signal.h>
#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <iostream>
#include <string>
#include <vector>

#include "ai/ai_fixtures.hpp"
#include "kova/json/writer.hpp"
#include "kova/testkit/fake_server.hpp"
#include "kova/testkit/process_state.hpp"
#include "test_support.hpp"

namespace kova::app::ai {
namespace {

namespace fs = std::filesystem;
namespace ts = test_support;
using ::testing::HasSubstr;

mode_t mode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode;
}

// A home and the stand-in tools on the PATH of the executable it starts.
struct StandInMachine {
  ts::TempDir root{"kova-ai-private-files"};
  fs::path home() const { return root.path() / "home"; }
  ts::HeadlessOptions options() const {
    const fs::path bin = root.path() / "bin";
    fs::create_directories(bin);
    fs::create_directories(home());
    for (const char* tool : {"claude", "codex"}) {
      fs::copy_file(fs::path(KOVA_TEST_DIR) / "ai" / "standins" / tool, bin / tool, fs::copy_options::skip_existing);
    }
    return {.env = {{"PATH", bin.string() + ":/usr/bin:/bin"}, {"HOME", home().string()}}};
  }
};

// Stops the session of widget w1, then ends the run with the end of its input.
void stop_w1_and_end(ts::HeadlessApp& kova) {
  EXPECT_EQ(json::to_string(kova.call("ai_stop_session", R"({"widgetId":"w1"})").result), "true");
  kova.close_input();
  EXPECT_EQ(kova.wait_exit(), 0);
}

TEST(AiPrivateFilesE2E, LinksAndPipesAtTheOldTemporaryNamesAreNeverWrittenThrough) {
  StandInMachine machine;
  ts::HeadlessApp kova(machine.options());
  const fs::path user_file = machine.home() / "notes.txt";
  ai_test::write_file(user_file, "the user's own notes\n");
  ASSERT_EQ(::chmod(user_file.c_str(), 0644), 0);
  ASSERT_TRUE(kova.wait_ready());
  const fs::path claude = kova.data_root() / "ai" / "claude";
  const fs::path codex = kova.data_root() / "ai" / "codex";
  fs::create_directories(claude);
  fs::create_directories(codex);
  fs::create_symlink(user_file, claude / ".mcp.json.new");
  ASSERT_EQ(::mkfifo((claude / ".system-prompt.md.new").c_str(), 0600), 0);
  fs::create_symlink(machine.home() / "never-made", codex / ".AGENTS.md.new");

  auto started = kova.call("ai_start_session", R"({"request":{"widgetId":"w1","provider":"claude"},"events":{"$channel":21}})");
  ASSERT_TRUE(started.ok) << started.line;
  auto first = kova.wait_channel(21, 1, std::chrono::seconds(20));
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].find("kind")->as_string(), "started");
  auto codex_started = kova.call("ai_start_session", R"({"request":{"widgetId":"w2","provider":"chatgpt"},"events":{"$channel":22}})");
  ASSERT_TRUE(codex_started.ok) << codex_started.line;

  // The user's file is as it was; each obstacle is still what it was.
  EXPECT_EQ(ts::read_file(user_file), "the user's own notes\n");
  EXPECT_EQ(mode_of(user_file) & 07777, 0644u);
  EXPECT_TRUE(fs::is_symlink(fs::symlink_status(claude / ".mcp.json.new")));
  EXPECT_TRUE(S_ISFIFO(mode_of(claude / ".system-prompt.md.new")));
  EXPECT_TRUE(fs::is_symlink(fs::symlink_status(codex / ".AGENTS.md.new")));
  EXPECT_FALSE(fs::exists(fs::symlink_status(machine.home() / "never-made")));

  // The real files are written, the user's alone.
  for (const auto& [file, holds] : {std::pair{claude / "mcp.json", "mcpServers"},
                                    std::pair{claude / "system-prompt.md", ""},
                                    std::pair{codex / "AGENTS.md", ""}}) {
    SCOPED_TRACE(file.string());
    EXPECT_TRUE(S_ISREG(mode_of(file)));
    EXPECT_EQ(mode_of(file) & 07777, 0600u);
    const std::string text = ts::read_file(file);
    EXPECT_FALSE(text.empty());
    EXPECT_THAT(text, HasSubstr(holds));
  }
  EXPECT_THAT(ts::read_file(claude / "mcp.json"), HasSubstr("Bearer "));

  stop_w1_and_end(kova);
}

// What an earlier run left of the session files' temporaries (its writer gone, or a run that had
// this run's process id) goes at the next start; a file of any other name, and a link at a
// leftover's name, stay as they are.
TEST(AiPrivateFilesE2E, TheNextStartRemovesWhatAnEndedRunLeftOfItsTemporaries) {
  StandInMachine machine;
  ts::HeadlessApp kova(machine.options());
  ASSERT_TRUE(kova.wait_ready());
  const fs::path claude = kova.data_root() / "ai" / "claude";
  const fs::path codex = kova.data_root() / "ai" / "codex";
  fs::create_directories(claude);
  fs::create_directories(codex);
  const std::string gone = std::to_string(testkit::ended_process_id());
  const std::string own = std::to_string(kova.pid());
  const fs::path user_file = machine.home() / "notes.txt";
  ai_test::write_file(user_file, "the user's own notes\n");
  const std::vector<std::pair<fs::path, std::string>> leftovers{
      {claude, ".mcp.json." + gone + ".8812.tmp"},
      {claude, ".mcp.json." + own + ".77.tmp"},
      {claude, ".system-prompt.md." + gone + ".3.tmp"},
      {codex, ".AGENTS.md." + gone + ".90.tmp"},
  };
  const std::vector<std::pair<fs::path, std::string>> others{
      {claude, ".mcp.json.tmp"},           {claude, ".mcp.json.123.tmp"},      {claude, ".mcp.json." + gone + ".1.bak"},
      {claude, "notes." + gone + ".1.tmp"}, {codex, ".AGENTS.md." + gone + ".x.tmp"}, {codex, "AGENTS.md.old"},
  };
  for (const auto& [folder, name] : leftovers) ai_test::write_file(folder / name, R"({"headers":"Bearer left"})");
  for (const auto& [folder, name] : others) ai_test::write_file(folder / name, "kept\n");
  fs::create_symlink(user_file, claude / (".mcp.json." + gone + ".5.tmp"));

  auto started = kova.call("ai_start_session", R"({"request":{"widgetId":"w1","provider":"claude"},"events":{"$channel":21}})");
  ASSERT_TRUE(started.ok) << started.line;
  auto codex_started = kova.call("ai_start_session", R"({"request":{"widgetId":"w2","provider":"chatgpt"},"events":{"$channel":22}})");
  ASSERT_TRUE(codex_started.ok) << codex_started.line;

  for (const auto& [folder, name] : leftovers) EXPECT_FALSE(fs::exists(fs::symlink_status(folder / name))) << name;
  for (const auto& [folder, name] : others) EXPECT_EQ(ts::read_file(folder / name), "kept\n") << name;
  EXPECT_TRUE(fs::is_symlink(fs::symlink_status(claude / (".mcp.json." + gone + ".5.tmp"))));
  EXPECT_EQ(ts::read_file(user_file), "the user's own notes\n");
  EXPECT_THAT(ts::read_file(claude / "mcp.json"), HasSubstr("Bearer "));

  stop_w1_and_end(kova);
}

// Runs killed while many starts write their files, then one more run's start: none of the
// session files' temporaries is left, and a file of another name in those folders is untouched.
TEST(AiPrivateFilesE2E, RunsKilledDuringStartsLeaveNoTemporaryPastTheNextStart) {
  StandInMachine machine;
  const fs::path folder = machine.root.path() / "runs";
  fs::create_directories(folder);
  auto options = machine.options();
  options.folder = folder;
  const fs::path claude = folder / "data root" / "ai" / "claude";
  constexpr int kRuns = 4;
  constexpr int kStarts = 20;
  const auto temporaries = [&] {
    std::vector<std::string> found;
    std::error_code ec;
    for (fs::directory_iterator it(claude, ec), end; !ec && it != end; it.increment(ec)) {
      const std::string name = it->path().filename().string();
      if (name.ends_with(".tmp")) found.push_back(name);
    }
    return found;
  };
  std::vector<std::size_t> left;
  for (int run = 0; run < kRuns; ++run) {
    ts::HeadlessApp kova(options);
    ASSERT_TRUE(kova.wait_ready());
    if (run == 0) {
      fs::create_directories(claude);
      ai_test::write_file(claude / "planted.tmp", "the user's\n");
    }
    std::string lines;
    for (int i = 0; i < kStarts; ++i) {
      lines += (i == 0 ? "" : "\n") + std::string(R"({"id":)") + std::to_string(100 + i) +
               R"(,"window":"main","cmd":"ai_start_session","args":{"request":{"widgetId":"k)" + std::to_string(i) +
               R"(","provider":"claude"},"events":{"$channel":)" + std::to_string(30 + i) + "}}}";
    }
    kova.send(lines);
    // Killed once a start of this run has a temporary there (or, failing that, after a while).
    const std::string mine = "." + std::to_string(kova.pid()) + ".";
    (void)testkit::wait_until(
        [&] {
          const auto now = temporaries();
          return std::any_of(now.begin(), now.end(), [&](const std::string& name) { return name.find(mine) != std::string::npos; });
        },
        std::chrono::seconds(5));
    ASSERT_EQ(::kill(kova.pid(), SIGKILL), 0);
    (void)kova.wait_exit();
    left.push_back(temporaries().size() - 1);
  }
  ts::HeadlessApp kova(options);
  ASSERT_TRUE(kova.wait_ready());
  auto started = kova.call("ai_start_session", R"({"request":{"widgetId":"w1","provider":"claude"},"events":{"$channel":21}})");
  ASSERT_TRUE(started.ok) << started.line;
  EXPECT_EQ(temporaries(), std::vector<std::string>{"planted.tmp"});
  EXPECT_EQ(ts::read_file(claude / "planted.tmp"), "the user's\n");
  std::cout << kRuns << " runs killed during " << kStarts << " starts each; temporaries there after each kill:";
  for (const auto n : left) std::cout << " " << n;
  std::cout << "; after the next start: " << temporaries().size() - 1 << "\n";
  stop_w1_and_end(kova);
}

// A link in the session folder's place is refused: neither the token nor the narrowing of the
// folder's mode reaches the folder of the user it leads to.
TEST(AiPrivateFilesE2E, ALinkInTheSessionFoldersPlaceIsRefused) {
  StandInMachine machine;
  ts::HeadlessApp kova(machine.options());
  const fs::path user_folder = machine.home() / "projects";
  fs::create_directories(user_folder);
  ASSERT_EQ(::chmod(user_folder.c_str(), 0755), 0);
  ASSERT_TRUE(kova.wait_ready());
  fs::create_directories(kova.data_root() / "ai");
  fs::create_symlink(user_folder, kova.data_root() / "ai" / "claude");

  auto started = kova.call("ai_start_session", R"({"request":{"widgetId":"w1","provider":"claude"},"events":{"$channel":21}})");
  EXPECT_FALSE(started.ok);
  EXPECT_THAT(started.result.find("message")->as_string(), HasSubstr("could not create "));
  EXPECT_EQ(mode_of(user_folder) & 07777, 0755u);
  EXPECT_TRUE(fs::is_empty(user_folder));
  kova.close_input();
  EXPECT_EQ(kova.wait_exit(), 0);
}

}  // namespace
}  // namespace kova::app::ai
