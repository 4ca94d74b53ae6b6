// End to end: the executable's log is a regular file of its own whatever stands at its path or in
// its kept file's place, a cell that swaps a named pipe in during a rotation blocks nothing, and a
// file size limit costs records, never the run: each run answers, ends at the end of its input and
// keeps its start-up records in the log or the file kept before it.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "kova/testkit/immutable_file.hpp"
#include "python/python_fixtures.hpp"

namespace kova::app::log_file_e2e {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace python_test;
using Clock = std::chrono::steady_clock;

constexpr std::uint64_t log_cap = 5'000'000;
constexpr std::string_view outside_text = "the user's own notes\n";

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// Entries "kova-desktop.set-aside-*" of the log folder.
std::vector<fs::path> set_aside_in(const fs::path& logs) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(logs, ec)) {
    if (entry.path().filename().string().starts_with("kova-desktop.set-aside-")) out.push_back(entry.path());
  }
  return out;
}

// The run answers, and ends with 0 at the end of its input; how long each took is printed (from
// the run's start too, when given).
void expect_answers_and_ends(test_support::HeadlessApp& kova, std::string_view what,
                             std::optional<Clock::time_point> started = {}) {
  const auto asked = Clock::now();
  const auto health = kova.call("get_health");
  EXPECT_TRUE(health.ok) << health.line;
  std::cout << what << ": get_health answered in " << seconds_since(asked) << " s";
  if (started) std::cout << ", " << seconds_since(*started) << " s after the start";
  kova.close_input();
  const auto closed = Clock::now();
  EXPECT_EQ(kova.wait_exit(), 0);
  std::cout << "; the run ended " << seconds_since(closed) << " s after the end of its input\n";
}

// A cell writing `bytes` of lines to its standard error, which the log takes at debug level, and
// a last line "flood-end"; `before` runs first.
std::string flood_cell(std::uint64_t bytes, std::string_view before = "") {
  return "import os\n" + std::string(before) +
         "line = b'x' * 3999 + b'\\n'\n"
         "for i in range(" + std::to_string(bytes / 4000 + 1) + "):\n"
         "    os.write(2, line)\n"
         "os.write(2, b'flood-end\\n')\n"
         "print('flooded')\n";
}

// The next cell of the same kernel still runs.
void expect_next_run(KernelApp& app) {
  EXPECT_EQ(printed_text(app.run("w1", "next", "print('next run')")), "next run\n");
}

struct Obstacle {
  std::string name;
  std::string kind;  // as standard error names it
  bool reader;       // a named pipe with a reader held open
};

// Something at logs/kova-desktop before the start: it is set aside, the link's target stays as
// it was, and the log is a new file with the start-up records.
TEST(LogFileEndToEnd, WhatStandsAtTheLogsPathIsSetAside) {
  const Obstacle cases[] = {
      {"a link to a file outside the data root", "a symbolic link", false},
      {"a named pipe", "a named pipe", false},
      {"a named pipe with a reader", "a named pipe", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test_support::TempDir tmp;
    const fs::path logs = tmp.path() / "data root" / "logs";
    const fs::path outside = tmp.path() / "notes.txt";
    fs::create_directories(logs);
    std::ofstream(outside) << outside_text;
    int reader = -1;
    if (c.kind == "a symbolic link") {
      fs::create_symlink(outside, logs / "kova-desktop");
    } else {
      ASSERT_EQ(::mkfifo((logs / "kova-desktop").c_str(), 0600), 0);
      if (c.reader) reader = ::open((logs / "kova-desktop").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    }
    const auto started = Clock::now();
    {
      test_support::HeadlessApp kova({.folder = tmp.path()});
      expect_answers_and_ends(kova, c.name, started);
      const auto aside = set_aside_in(logs);
      ASSERT_EQ(aside.size(), 1u);
      EXPECT_NE(kova.err().find("log file " + (logs / "kova-desktop").string() + " was " + c.kind +
                                ", not a file of kova's own: it is set aside as " + aside[0].string()),
                std::string::npos)
          << kova.err().substr(0, 2000);
      EXPECT_EQ(c.kind == "a symbolic link" ? fs::read_symlink(aside[0]) : fs::path(),
                c.kind == "a symbolic link" ? outside : fs::path());
    }
    if (reader >= 0) ::close(reader);
    EXPECT_EQ(test_support::read_file(outside), outside_text);
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(logs / "kova-desktop")));
    EXPECT_NE(test_support::read_file(logs / "kova-desktop").find("event=application_ready"), std::string::npos);
  }
}

// A cell floods the debug log past its cap while kova-desktop.1 cannot be replaced: every
// rotation fails, the log is kept (its start-up records with it) and written on, the kept file's
// place is left as it was.
TEST(LogFileEndToEnd, AKeptFileThatCannotBeReplacedKeepsTheLog) {
  for (const bool immutable : {false, true}) {
    const std::string name = immutable ? "an immutable kova-desktop.1" : "a folder at kova-desktop.1";
    SCOPED_TRACE(name);
    KernelApp app;
    ASSERT_TRUE(app.kova->wait_ready());
    const fs::path logs = app.kova->data_root() / "logs";
    const fs::path kept = logs / "kova-desktop.1";
    std::optional<testkit::ImmutableFile> guard;
    if (!immutable) {
      fs::create_directory(kept);
    } else if (!guard.emplace(kept, "not the log's\n").is_set()) {
      std::cout << "the immutable case is left out: the attribute cannot be set here\n";
      continue;
    }
    app.start("w1");
    EXPECT_EQ(printed_text(app.run("w1", "flood", flood_cell(log_cap + log_cap / 5))), "flooded\n");
    ASSERT_TRUE(app.kova->wait_err("kernel stderr: flood-end", 60s));
    expect_next_run(app);
    const std::string err = app.kova->err();
    EXPECT_NE(err.find("log file " + (logs / "kova-desktop").string() + " could not be rotated ("), std::string::npos);
    expect_answers_and_ends(*app.kova, name);
    const std::string log = test_support::read_file(logs / "kova-desktop");
    EXPECT_NE(log.find("event=application_ready"), std::string::npos);
    EXPECT_NE(log.find("kernel stderr: flood-end"), std::string::npos);
    EXPECT_GT(log.size(), log_cap);
    EXPECT_LE(log.size(), 2 * log_cap);
    if (immutable) {
      EXPECT_EQ(test_support::read_file(kept), "not the log's\n");
    } else {
      EXPECT_TRUE(fs::is_directory(kept));
    }
  }
}

// The race a cell can win at debug level, made certain: the cell itself keeps the log as
// kova-desktop.1 and makes a named pipe at its path, then floods the log past its cap. The
// rotation's open finds the pipe: it is set aside and a new log begins; nothing waits for a reader.
TEST(LogFileEndToEnd, ANamedPipeSwappedInDuringARotationBlocksNothing) {
  KernelApp app;
  ASSERT_TRUE(app.kova->wait_ready());
  const fs::path logs = app.kova->data_root() / "logs";
  app.start("w1");
  const std::string log = (logs / "kova-desktop").string();
  const std::string swap = "os.rename('" + log + "', '" + log + ".1')\nos.mkfifo('" + log + "')\n";
  EXPECT_EQ(printed_text(app.run("w1", "flood", flood_cell(log_cap + log_cap / 5, swap))), "flooded\n");
  ASSERT_TRUE(app.kova->wait_err("kernel stderr: flood-end", 60s));
  expect_next_run(app);
  const auto aside = set_aside_in(logs);
  ASSERT_EQ(aside.size(), 1u);
  EXPECT_TRUE(fs::is_fifo(fs::symlink_status(aside[0])));
  EXPECT_NE(app.kova->err().find("was a named pipe, not a file of kova's own: it is set aside as " + aside[0].string()),
            std::string::npos);
  expect_answers_and_ends(*app.kova, "a named pipe swapped in during a rotation");
  EXPECT_NE(test_support::read_file(logs / "kova-desktop.1").find("event=application_ready"), std::string::npos);
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(logs / "kova-desktop")));
  EXPECT_NE(test_support::read_file(logs / "kova-desktop").find("kernel stderr: flood-end"), std::string::npos);
}

// Lowers this process's file size limit while a child is started, which inherits it.
struct FileSizeLimit {
  rlimit before{};
  explicit FileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &before);
    rlimit lower = before;
    lower.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &lower);
  }
  ~FileSizeLimit() { ::setrlimit(RLIMIT_FSIZE, &before); }
};

// Under a 3 MB file size limit a cell floods the debug log past it: the writes past it are
// refused (the log and standard error stop near the limit, whole records only) and kova runs on.
TEST(LogFileEndToEnd, AFileSizeLimitCostsRecordsNotTheRun) {
  constexpr rlim_t limit = 3'000'000;
  std::optional<KernelApp> app;
  {
    FileSizeLimit lowered(limit);
    app.emplace();
  }
  ASSERT_TRUE(app->kova->wait_ready());
  const fs::path log_file = app->kova->data_root() / "logs" / "kova-desktop";
  app->start("w1");
  EXPECT_EQ(printed_text(app->run("w1", "flood", flood_cell(limit + limit / 3))), "flooded\n");
  // The log reaches the limit: the records after it are refused.
  const auto deadline = Clock::now() + 60s;
  while (fs::file_size(log_file) < limit - 64 * 1024 && Clock::now() < deadline) std::this_thread::sleep_for(50ms);
  expect_next_run(*app);
  expect_answers_and_ends(*app->kova, "a 3 MB file size limit");
  const std::string log = test_support::read_file(log_file);
  EXPECT_GT(log.size(), limit - 64 * 1024);
  EXPECT_LE(log.size(), limit);
  EXPECT_TRUE(log.ends_with("\n"));
  EXPECT_NE(log.find("event=application_ready"), std::string::npos);
  EXPECT_FALSE(fs::exists(log_file.string() + ".1"));
}

}  // namespace
}  // namespace kova::app::log_file_e2e
