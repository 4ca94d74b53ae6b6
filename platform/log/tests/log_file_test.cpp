// The log file on its own: what stands at its path is set aside and never written through or
// waited on, a rotation that fails keeps the file, and a write the system refuses costs records.
#include "log_file.hpp"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kova/log/log.hpp"
#include "kova/testkit/file_text.hpp"
#include "kova/testkit/immutable_file.hpp"

namespace kova::log::detail {
namespace {

namespace fs = std::filesystem;

struct Folder {
  fs::path path;
  Folder() {
    std::string pattern = (fs::temp_directory_path() / "kova-log-file-XXXXXX").string();
    path = ::mkdtemp(pattern.data());
  }
  ~Folder() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

void write_text(const fs::path& path, const std::string& text) { std::ofstream(path) << text; }

// Lines said on standard error.
struct Said {
  std::vector<std::string> lines;
  Say say() {
    return [this](std::string_view line) { lines.emplace_back(line); };
  }
  std::size_t count(std::string_view part) const {
    std::size_t n = 0;
    for (const auto& l : lines) n += l.find(part) != std::string::npos;
    return n;
  }
};

std::vector<fs::path> set_aside_in(const fs::path& folder) {
  std::vector<fs::path> out;
  for (const auto& entry : fs::directory_iterator(folder)) {
    if (entry.path().filename().string().starts_with("kova-desktop.set-aside-")) out.push_back(entry.path());
  }
  return out;
}

std::string record(int n) {
  return "[kova.test] event=flood n=" + std::to_string(n) + " " + std::string(60, 'f') + "\n";
}

// What may stand at the log's path before it opens, or between a rotation's rename and its open.
struct Obstacle {
  std::string name;
  std::string kind;  // as the set-aside line names it
  // Puts it at `at`; `outside` is a file of the user outside the log's folder.
  void (*make)(const fs::path& at, const fs::path& outside);
};

void PrintTo(const Obstacle& o, std::ostream* os) { *os << o.name; }

// A named pipe's reader, held for the test's length, so that an open for writing would succeed.
int held_reader = -1;

const Obstacle obstacles[] = {
    {"a link to a file outside", "a symbolic link",
     [](const fs::path& at, const fs::path& outside) { fs::create_symlink(outside, at); }},
    {"a dangling link", "a symbolic link",
     [](const fs::path& at, const fs::path& outside) { fs::create_symlink(outside.parent_path() / "nowhere", at); }},
    {"a named pipe", "a named pipe",
     [](const fs::path& at, const fs::path&) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); }},
    {"a named pipe with a reader", "a named pipe",
     [](const fs::path& at, const fs::path&) {
       ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0);
       held_reader = ::open(at.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
       ASSERT_GE(held_reader, 0);
     }},
    {"a folder", "a folder",
     [](const fs::path& at, const fs::path&) {
       fs::create_directory(at);
       write_text(at / "inside", "kept");
     }},
    {"a second name of a file outside", "a file with other links to it",
     [](const fs::path& at, const fs::path& outside) { fs::create_hard_link(outside, at); }},
};

class ObstacleCase : public testing::TestWithParam<Obstacle> {
 protected:
  void TearDown() override {
    if (held_reader >= 0) ::close(held_reader);
    held_reader = -1;
  }
};

constexpr std::string_view outside_text = "the user's own notes\n";

// Set aside, said on standard error, and the log a new regular file beside it: nothing outside
// the folder is written or waited for.
void expect_set_aside(const Obstacle& o, const fs::path& logs, const fs::path& outside, const Said& said) {
  EXPECT_EQ(testkit::file_text(outside), outside_text);
  EXPECT_FALSE(fs::exists(outside.parent_path() / "nowhere"));
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(logs / "kova-desktop")));
  const auto aside = set_aside_in(logs);
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_EQ(said.count("was " + o.kind + ", not a file of kova's own: it is set aside as " + aside[0].string()), 1u)
      << testing::PrintToString(said.lines);
}

TEST_P(ObstacleCase, AtThePathBeforeTheOpenItIsSetAside) {
  const Obstacle& o = GetParam();
  Folder folder;
  const fs::path logs = folder.path / "logs";
  const fs::path outside = folder.path / "notes.txt";
  fs::create_directory(logs);
  write_text(outside, std::string(outside_text));
  o.make(logs / "kova-desktop", outside);
  Said said;
  {
    auto file = LogFile::open({.path = logs / "kova-desktop", .max_bytes = 4096, .say = said.say()});
    ASSERT_TRUE(file) << file.error();
    (*file)->write(record(0));
  }
  EXPECT_EQ(testkit::file_text(logs / "kova-desktop"), record(0));
  expect_set_aside(o, logs, outside, said);
}

// The race a cell can win: the full file is renamed, something is made at the path, then the
// open. The records go on into a new regular file and the full one is kept.
TEST_P(ObstacleCase, AtThePathBetweenTheRotationsRenameAndOpenItIsSetAside) {
  const Obstacle& o = GetParam();
  Folder folder;
  const fs::path logs = folder.path / "logs";
  const fs::path outside = folder.path / "notes.txt";
  write_text(outside, std::string(outside_text));
  Said said;
  int rotations = 0;
  {
    auto file = LogFile::open({.path = logs / "kova-desktop",
                               .max_bytes = 1000,
                               .say = said.say(),
                               .between_rename_and_open = [&] {
                                 if (rotations++ == 0) o.make(logs / "kova-desktop", outside);
                               }});
    ASSERT_TRUE(file) << file.error();
    for (int n = 0; n < 15; ++n) (*file)->write(record(n));
  }
  EXPECT_EQ(rotations, 1);
  const std::string kept = testkit::file_text(logs / "kova-desktop.1");
  const std::string current = testkit::file_text(logs / "kova-desktop");
  EXPECT_TRUE(kept.starts_with(record(0))) << kept;
  EXPECT_LE(kept.size(), 1000u);
  EXPECT_TRUE(current.ends_with(record(14))) << current;
  EXPECT_EQ(kept + current, [] {
    std::string all;
    for (int n = 0; n < 15; ++n) all += record(n);
    return all;
  }());
  expect_set_aside(o, logs, outside, said);
}

INSTANTIATE_TEST_SUITE_P(LogFile, ObstacleCase, testing::ValuesIn(obstacles), [](const auto& info) {
  std::string name;
  for (char c : info.param.name) name += std::isalnum(static_cast<unsigned char>(c)) ? c : '_';
  return name;
});

// The file the log left last time is written on, and nothing is said.
TEST(LogFile, ItsOwnFileIsAppendedTo) {
  Folder folder;
  write_text(folder.path / "kova-desktop", record(0));
  Said said;
  {
    auto file = LogFile::open({.path = folder.path / "kova-desktop", .max_bytes = 4096, .say = said.say()});
    ASSERT_TRUE(file) << file.error();
    (*file)->write(record(1));
  }
  EXPECT_EQ(testkit::file_text(folder.path / "kova-desktop"), record(0) + record(1));
  EXPECT_TRUE(said.lines.empty()) << testing::PrintToString(said.lines);
  EXPECT_TRUE(set_aside_in(folder.path).empty());
}

// The first records (the start-up's, up to end_head()) begin every file a rotation begins, as
// many of them whole as the head holds (at most a quarter of the cap), so that no flood after
// them pushes them out of both files; records after the head's end, or past its room, never join
// it, and without a head a new file begins empty.
TEST(LogFile, EachNewFileBeginsWithTheFirstRecords) {
  const std::string a = "[kova.startup] event=data_root_overridden\n", b = "[kova.startup] event=application_ready\n";
  const std::string long_one = "[kova.startup] event=long " + std::string(2000, 'l') + "\n";
  struct Case {
    std::string name;
    std::uint64_t head_bytes;
    std::vector<std::string> first;  // written before the head ends
    std::string head;                // what each new file begins with
  };
  const std::vector<Case> cases = {
      {"the start-up's records", 64 * 1024, {a, b}, a + b},
      {"a record past the head's room ends it", 64 * 1024, {a, long_one, b}, a},
      {"no head", 0, {a, b}, ""},
  };
  constexpr std::uint64_t cap = 8192;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Folder folder;
    const auto path = folder.path / "kova-desktop";
    auto file = LogFile::open({.path = path, .max_bytes = cap, .head_bytes = c.head_bytes});
    ASSERT_TRUE(file) << file.error();
    for (const auto& r : c.first) (*file)->write(r);
    (*file)->end_head();
    (*file)->write(b);  // after the head's end: not part of it
    for (int n = 0; n < 2000; ++n) (*file)->write(record(n));
    for (const auto& name : {path, fs::path(path.string() + ".1")}) {
      const std::string text = testkit::file_text(name);
      EXPECT_LE(text.size(), cap) << name;
      ASSERT_TRUE(text.starts_with(c.head)) << name << ": " << text.substr(0, 200);
      // Flood records follow at once.
      EXPECT_TRUE(text.substr(c.head.size()).starts_with("[kova.test] event=flood n=")) << name << ": " << text.substr(0, 200);
    }
  }
}

// Where "<file>.1" cannot be replaced, the full file stays and is written on (its first records
// kept), up to what the two files would hold; once the way is clear, the next rotation keeps it.
TEST(LogFile, AFailedRotationKeepsTheFileAndWritesOn) {
  struct Case {
    std::string name;
    bool immutable;
  };
  for (const Case& c : {Case{"a folder", false}, Case{"an immutable file", true}}) {
    SCOPED_TRACE(c.name);
    Folder folder;
    const fs::path kept = folder.path / "kova-desktop.1";
    std::optional<testkit::ImmutableFile> guard;
    if (!c.immutable) {
      fs::create_directory(kept);
    } else if (!guard.emplace(kept, "not the log's\n").is_set()) {
      std::cout << "the immutable case is left out: the attribute cannot be set here\n";
      continue;
    }
    Said said;
    auto file = LogFile::open({.path = folder.path / "kova-desktop", .max_bytes = 1000, .say = said.say()});
    ASSERT_TRUE(file) << file.error();
    std::string all;
    for (int n = 0; n < 40; ++n) {
      (*file)->write(record(n));
      all += record(n);
    }
    const std::string current = testkit::file_text(folder.path / "kova-desktop");
    EXPECT_TRUE(current.starts_with(record(0)));
    EXPECT_GT(current.size(), 1000u);
    EXPECT_LE(current.size(), 2000u);
    EXPECT_EQ(current, all.substr(0, current.size()));
    EXPECT_EQ(said.count("could not be rotated ("), 1u) << testing::PrintToString(said.lines);
    EXPECT_EQ(said.count("could not be rotated: records are dropped until it is"), 1u);
    EXPECT_EQ(c.immutable ? testkit::file_text(kept) : std::string(), c.immutable ? "not the log's\n" : "");

    guard.reset();
    fs::remove_all(kept);
    for (int n = 40; n < 50; ++n) (*file)->write(record(n));
    file->reset();
    EXPECT_EQ(testkit::file_text(kept), current);
    EXPECT_TRUE(testkit::file_text(folder.path / "kova-desktop").ends_with(record(49)));
  }
}

// Past the file size limit the write fails (SIGXFSZ ignored, as the application does): the file
// keeps whole records up to the limit, it is said once, and the process lives on.
TEST(LogFile, AWriteTheSystemRefusesCostsRecordsNotTheProcess) {
  Folder folder;
  const fs::path path = folder.path / "kova-desktop";
  constexpr rlim_t limit = 3000;
  EXPECT_EXIT(
      {
        std::signal(SIGXFSZ, SIG_IGN);
        struct rlimit r {};
        ::getrlimit(RLIMIT_FSIZE, &r);
        r.rlim_cur = limit;
        if (::setrlimit(RLIMIT_FSIZE, &r) != 0) std::_Exit(3);
        Said said;
        auto file = LogFile::open({.path = path, .max_bytes = 100'000, .say = said.say()});
        if (!file) std::_Exit(4);
        for (int n = 0; n < 100; ++n) (*file)->write(record(n));
        const std::string text = testkit::file_text(path);
        const bool whole = text.size() <= limit && text.size() > limit - 2 * record(0).size() &&
                           text.starts_with(record(0)) && text.ends_with("\n");
        std::_Exit(!whole ? 5 : said.count("refused a write (File too large)") != 1 ? 6 : 0);
      },
      testing::ExitedWithCode(0), "");
}

// A log file that cannot be had leaves the other targets working, and says why on standard error.
TEST(LogFile, NoFileToBeHadIsSaidAndLoggingGoesOn) {
  Folder folder;
  write_text(folder.path / "logs", "a file where the folder should be");
  testing::internal::CaptureStderr();
  configure({.level = Level::Info, .file = folder.path / "logs" / "kova-desktop", .console = Console::None});
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("log file " + (folder.path / "logs" / "kova-desktop").string() + " could not be opened ("),
            std::string::npos)
      << err;
  EXPECT_NE(err.find("): records go to no file"), std::string::npos) << err;
  Capture capture;
  info("kova.test", "still_kept");
  EXPECT_EQ(capture.lines(), std::vector<std::string>{"event=still_kept"});
  configure({.level = Level::Info, .console = Console::None});
}

}  // namespace
}  // namespace kova::log::detail
