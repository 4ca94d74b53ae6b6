// Replacing a file through a temporary of its own: whatever sits at a name the temporary might
// take is left alone, the result has its mode from the start, and a failure leaves nothing behind.
#include "kova/atomic_file/replace_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "kova/testkit/process_state.hpp"
#include "temporary.hpp"

namespace kova::atomic_file {
namespace {

namespace fs = std::filesystem;

class Folder {
 public:
  Folder() {
    std::string pattern = (fs::temp_directory_path() / "kova-files-XXXXXX").string();
    if (::mkdtemp(pattern.data()) != nullptr) path_ = pattern;
  }
  ~Folder() {
    std::error_code ignored;
    fs::remove_all(path_, ignored);
  }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

std::string read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void write(const fs::path& path, std::string_view text) { std::ofstream(path, std::ios::binary) << text; }

std::vector<std::string> names_in(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

mode_t mode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode;
}

// Tokens that name the obstacle first, then fresh ones.
std::function<std::string()> obstacle_first(std::string first) {
  return [first = std::move(first), used = false]() mutable {
    if (!used) {
      used = true;
      return first;
    }
    return detail::random_token();
  };
}

TEST(ReplaceFile, WhatSitsAtTheTemporarysNameIsNeverOpened) {
  struct Case {
    const char* what;
    std::function<void(const fs::path& at, const fs::path& outside)> place;
    std::function<void(const fs::path& at, const fs::path& outside)> unchanged;
  };
  const std::vector<Case> cases = {
      {"a link to a file of the user",
       [](const fs::path& at, const fs::path& outside) { fs::create_symlink(outside, at); },
       [](const fs::path& at, const fs::path& outside) {
         EXPECT_TRUE(fs::is_symlink(fs::symlink_status(at)));
         EXPECT_EQ(read(outside), "the user's own\n");
         EXPECT_EQ(mode_of(outside) & 07777, 0644u);
       }},
      {"a FIFO",
       [](const fs::path& at, const fs::path&) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); },
       [](const fs::path& at, const fs::path&) { EXPECT_TRUE(S_ISFIFO(mode_of(at))); }},
      {"a folder",
       [](const fs::path& at, const fs::path&) { fs::create_directory(at); },
       [](const fs::path& at, const fs::path&) { EXPECT_TRUE(S_ISDIR(mode_of(at))); }},
      {"a dangling link",
       [](const fs::path& at, const fs::path& outside) { fs::create_symlink(outside.string() + ".missing", at); },
       [](const fs::path& at, const fs::path& outside) {
         EXPECT_TRUE(fs::is_symlink(fs::symlink_status(at)));
         EXPECT_FALSE(fs::exists(fs::symlink_status(outside.string() + ".missing")));
       }},
      {"another writer's temporary",
       [](const fs::path& at, const fs::path&) { write(at, "half"); },
       [](const fs::path& at, const fs::path&) { EXPECT_EQ(read(at), "half"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Folder data, user;
    const fs::path outside = user.path() / "notes.txt";
    write(outside, "the user's own\n");
    ASSERT_EQ(::chmod(outside.c_str(), 0644), 0);
    const fs::path destination = data.path() / "mcp.json";
    const fs::path taken = data.path() / ".mcp.json.1234.tmp";
    c.place(taken, outside);

    auto file = detail::ReplacementAccess::begin(destination, {}, obstacle_first("1234"));
    ASSERT_TRUE(file.has_value()) << file.error().message();
    EXPECT_NE(file->temporary_path(), taken);
    ASSERT_TRUE(file->write("{\"token\":\"secret\"}"));
    ASSERT_TRUE(file->commit());

    c.unchanged(taken, outside);
    EXPECT_EQ(read(destination), "{\"token\":\"secret\"}");
    EXPECT_TRUE(S_ISREG(mode_of(destination)));
    EXPECT_EQ(mode_of(destination) & 07777, 0600u);
    EXPECT_EQ(names_in(data.path()), (std::vector<std::string>{".mcp.json.1234.tmp", "mcp.json"}));
  }
}

TEST(ReplaceFile, ALinkAtTheDestinationIsReplacedNotWrittenThrough) {
  Folder data, user;
  const fs::path outside = user.path() / "notes.txt";
  write(outside, "the user's own\n");
  const fs::path destination = data.path() / "system-prompt.md";
  fs::create_symlink(outside, destination);
  ASSERT_TRUE(replace_file(destination, "prompt"));
  EXPECT_EQ(read(outside), "the user's own\n");
  EXPECT_TRUE(S_ISREG(mode_of(destination)));
  EXPECT_EQ(read(destination), "prompt");
}

TEST(ReplaceFile, TheResultHasItsModeFromTheStart) {
  struct Case {
    mode_t mode;
    bool exact;
    mode_t umask;
    mode_t expected;
  };
  const Case cases[] = {
      {0600, false, 022, 0600},  // a private file
      {0600, false, 0, 0600},
      {0666, false, 022, 0644},  // what a plain create gives
      {0666, false, 077, 0600},
      {0640, true, 077, 0640},   // the mode of a file it replaces
      {0666, true, 022, 0666},
  };
  Folder data;
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << std::oct << c.mode << " exact " << c.exact << " umask " << c.umask);
    const fs::path destination = data.path() / "out.csv";
    const mode_t saved = ::umask(c.umask);
    auto written = replace_file(destination, "a,b\n", {.mode = c.mode, .exact_mode = c.exact});
    ::umask(saved);
    ASSERT_TRUE(written) << written.error().message();
    EXPECT_EQ(mode_of(destination) & 07777, c.expected);
  }
}

TEST(ReplaceFile, AFailureLeavesNoTemporary) {
  Folder data;
  // A folder with something in it cannot be renamed over.
  const fs::path blocked = data.path() / "workspace.json";
  fs::create_directory(blocked);
  write(blocked / "inside", "x");
  auto written = replace_file(blocked, "{}");
  ASSERT_FALSE(written);
  EXPECT_EQ(names_in(data.path()), std::vector<std::string>{"workspace.json"});
  EXPECT_EQ(read(blocked / "inside"), "x");

  // One given up on, or dropped half written.
  {
    auto file = FileReplacement::begin(data.path() / "a.json");
    ASSERT_TRUE(file);
    ASSERT_TRUE(file->write("half"));
  }
  {
    auto file = FileReplacement::begin(data.path() / "b.json");
    ASSERT_TRUE(file);
    file->abandon();
    EXPECT_FALSE(file->commit());
  }
  EXPECT_EQ(names_in(data.path()), std::vector<std::string>{"workspace.json"});

  // Every name drawn is taken: refused, nothing written through, nothing left.
  const fs::path taken = data.path() / ".c.json.7.tmp";
  ASSERT_EQ(::mkfifo(taken.c_str(), 0600), 0);
  auto crowded = detail::ReplacementAccess::begin(data.path() / "c.json", {}, [] { return std::string("7"); });
  ASSERT_FALSE(crowded);
  EXPECT_EQ(crowded.error(), std::make_error_code(std::errc::file_exists));
  EXPECT_EQ(names_in(data.path()), (std::vector<std::string>{".c.json.7.tmp", "workspace.json"}));

  // A missing folder, a name with no file in it.
  EXPECT_FALSE(replace_file(data.path() / "missing" / "d.json", "{}"));
  EXPECT_FALSE(replace_file(data.path() / "..", "{}"));
}

TEST(ReplaceFile, TemporariesAreNamedAsTheirSweepsExpect) {
  Folder data;
  auto file = FileReplacement::begin(data.path() / "credentials.hold", {.prefix = "credentials.hold.tmp-", .suffix = ""});
  ASSERT_TRUE(file);
  const std::string name = file->temporary_path().filename().string();
  ASSERT_TRUE(name.starts_with("credentials.hold.tmp-")) << name;
  const std::string token = name.substr(std::string_view("credentials.hold.tmp-").size());
  EXPECT_FALSE(token.empty());
  EXPECT_TRUE(std::all_of(token.begin(), token.end(), [](char c) { return c >= '0' && c <= '9'; })) << name;
  EXPECT_EQ(file->temporary_path().parent_path(), data.path());

  auto other = FileReplacement::begin(data.path() / "credentials.hold", {.prefix = "credentials.hold.tmp-", .suffix = ""});
  ASSERT_TRUE(other);
  EXPECT_NE(other->temporary_path(), file->temporary_path());
}

TEST(CreateNewFile, EachCallMakesAFileOfItsOwn) {
  Folder data;
  const mode_t saved = ::umask(022);
  auto first = create_new_file(data.path(), "adding-1-", ".partial", 0666);
  auto second = create_new_file(data.path(), "adding-1-", ".partial", 0666);
  ::umask(saved);
  ASSERT_TRUE(first && second);
  EXPECT_NE(first->path, second->path);
  for (const auto& made : {*first, *second}) {
    const std::string name = made.path.filename().string();
    EXPECT_TRUE(name.starts_with("adding-1-") && name.ends_with(".partial")) << name;
    EXPECT_EQ(made.path.parent_path(), data.path());
    EXPECT_EQ(mode_of(made.path) & 07777, 0644u);
    EXPECT_EQ(::write(made.fd, "x", 1), 1);
    ::close(made.fd);
  }
  EXPECT_FALSE(create_new_file(data.path() / "missing", "adding-1-", ".partial", 0666));
}

TEST(ReplaceFile, ConcurrentWritersOfOneFileEachUseTheirOwnTemporary) {
  Folder data;
  const fs::path destination = data.path() / "settings.json";
  std::vector<std::thread> writers;
  std::atomic<int> failures{0};
  for (int i = 0; i < 8; ++i) {
    writers.emplace_back([&, i] {
      const std::string text(4096, static_cast<char>('a' + i));
      for (int n = 0; n < 20; ++n) {
        if (!replace_file(destination, text, {.sync = false})) ++failures;
      }
    });
  }
  for (auto& w : writers) w.join();
  EXPECT_EQ(failures.load(), 0);
  const std::string last = read(destination);
  ASSERT_EQ(last.size(), 4096u);
  EXPECT_EQ(std::count(last.begin(), last.end(), last[0]), 4096);
  EXPECT_EQ(names_in(data.path()), std::vector<std::string>{"settings.json"});
}

TEST(LeftoverTemporaries, WhatAnEndedWriterLeftGoesAndNothingElse) {
  Folder data;
  const fs::path destination = data.path() / "mcp.json";
  const ReplaceOptions options{.owner_marked = true};
  const std::string gone = std::to_string(testkit::ended_process_id());
  const std::string own = std::to_string(::getpid());
  const std::string alive = std::to_string(::getppid());
  struct Planted {
    std::string name;
    bool leftover;
  };
  const std::vector<Planted> planted{
      {".mcp.json." + gone + ".123.tmp", true},     // its writer has ended
      {".mcp.json." + own + ".456.tmp", true},      // this id, but no write of this process
      {".mcp.json." + alive + ".789.tmp", false},   // a writer that still runs
      {".mcp.json.123.tmp", false},                 // not of the marked form
      {".mcp.json." + gone + ".12x.tmp", false},
      {".mcp.json." + gone + ".tmp", false},
      {".mcp.json." + gone + ".1.tmp.keep", false},
      {".other.json." + gone + ".1.tmp", false},    // another destination's
      {"mcp.json." + gone + ".1.tmp", false},
      {"notes.txt", false},
  };
  for (const auto& p : planted) write(data.path() / p.name, "left\n");
  // A link and a folder at leftover names are never taken, nor what the link leads to.
  write(data.path() / "target.txt", "the user's\n");
  fs::create_symlink(data.path() / "target.txt", data.path() / (".mcp.json." + gone + ".5.tmp"));
  fs::create_directory(data.path() / (".mcp.json." + gone + ".6.tmp"));

  // A write of this process under way is never a leftover.
  auto writing = FileReplacement::begin(destination, options);
  ASSERT_TRUE(writing);
  const std::string under_way = writing->temporary_path().filename().string();
  EXPECT_TRUE(under_way.starts_with(".mcp.json." + own + ".")) << under_way;

  EXPECT_EQ(remove_leftover_temporaries(destination, options), 2u);
  std::vector<std::string> expected{"target.txt", under_way, ".mcp.json." + gone + ".5.tmp", ".mcp.json." + gone + ".6.tmp"};
  for (const auto& p : planted) {
    if (!p.leftover) expected.push_back(p.name);
  }
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(names_in(data.path()), expected);
  EXPECT_EQ(read(data.path() / "target.txt"), "the user's\n");

  ASSERT_TRUE(writing->write("{}"));
  ASSERT_TRUE(writing->commit());
  EXPECT_EQ(read(destination), "{}");
  EXPECT_EQ(remove_leftover_temporaries(destination, options), 0u);
}

TEST(LeftoverTemporaries, AWriterOfAnotherPrefixSweepsItsOwnNamesOnly) {
  Folder data;
  const fs::path destination = data.path() / "AGENTS.md";
  const ReplaceOptions options{.prefix = "agents-", .suffix = ".part", .owner_marked = true};
  const std::string gone = std::to_string(testkit::ended_process_id());
  for (const std::string& name : {"agents-" + gone + ".1.part", ".AGENTS.md." + gone + ".1.tmp", "agents-" + gone + ".1.tmp"}) {
    write(data.path() / name, "x");
  }
  EXPECT_EQ(remove_leftover_temporaries(destination, options), 1u);
  EXPECT_EQ(names_in(data.path()),
            (std::vector<std::string>{".AGENTS.md." + gone + ".1.tmp", "agents-" + gone + ".1.tmp"}));
  // A marked write leaves nothing of its own once it is done, and a failed one neither.
  EXPECT_TRUE(replace_file(destination, "text", options));
  EXPECT_FALSE(replace_file(data.path() / "missing" / "AGENTS.md", "text", options));
  EXPECT_EQ(names_in(data.path()),
            (std::vector<std::string>{".AGENTS.md." + gone + ".1.tmp", "AGENTS.md", "agents-" + gone + ".1.tmp"}));
  EXPECT_EQ(remove_leftover_temporaries(data.path() / "missing" / "AGENTS.md", options), 0u);
}

}  // namespace
}  // namespace kova::atomic_file
