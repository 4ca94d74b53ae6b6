// Child processes: no shell between us and the program, a process group of its own that ends
// as a whole, reaping, pipes, and the memory figures.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <sstream>
#include <mutex>
#include <set>
#include <thread>

#include "kova/process/process.hpp"

namespace kova::process {
namespace {

std::string read_all(int fd) {
  std::string out;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buffer, static_cast<std::size_t>(n));
  }
  return out;
}

// A SIGKILLed member other than the reaped leader dies when it is next scheduled: wait for that
// (bounded), without asserting how long it took.
bool group_gone(pid_t pgid) {
  for (int i = 0; i < 1000; ++i) {
    if (!group_alive(pgid)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

long process_group_of(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto close = text.rfind(')');
  std::istringstream rest(text.substr(close + 1));
  char state = 0;
  long ppid = 0, pgrp = 0;
  rest >> state >> ppid >> pgrp;
  return pgrp;
}

struct Tracker : GroupTracker {
  std::mutex mu;
  std::set<pid_t> live;
  void adopt(pid_t g) override {
    std::lock_guard lock(mu);
    live.insert(g);
  }
  void forget(pid_t g) override {
    std::lock_guard lock(mu);
    live.erase(g);
  }
  std::size_t size() {
    std::lock_guard lock(mu);
    return live.size();
  }
};

TEST(Process, AMissingProgramFailsWithTheSystemsText) {
  auto child = spawn(Command{.program = "/no/such/program"});
  ASSERT_FALSE(child.has_value());
  EXPECT_EQ(child.error().text(), "No such file or directory (os error 2)");
}

TEST(Process, ArgumentsReachTheProgramAsGivenWithoutAShell) {
  Command c{.program = "/usr/bin/printf", .args = {"%s|", "a b", "$HOME", "; echo x", "*"}};
  auto child = spawn(c);
  ASSERT_TRUE(child.has_value()) << child.error().text();
  auto out = child->take_stdout();
  EXPECT_EQ(read_all(out.get()), "a b|$HOME|; echo x|*|");
  EXPECT_TRUE(child->wait().success());
}

TEST(Process, EnvironmentIsOursWithTheChangesAndAWorkingFolder) {
  ::setenv("KOVA_PROCESS_TEST_KEPT", "kept", 1);
  ::setenv("KOVA_PROCESS_TEST_GONE", "gone", 1);
  Command c{.program = "/bin/sh",
            .args = {"-c", "echo \"$KOVA_PROCESS_TEST_KEPT,$KOVA_PROCESS_TEST_GONE,$KOVA_PROCESS_TEST_SET\"; pwd"},
            .env_set = {{"KOVA_PROCESS_TEST_SET", "set"}},
            .env_remove = {"KOVA_PROCESS_TEST_GONE"},
            .working_dir = "/tmp"};
  auto child = spawn(c);
  ASSERT_TRUE(child.has_value());
  auto out = child->take_stdout();
  EXPECT_EQ(read_all(out.get()), "kept,,set\n/tmp\n");
  child->wait();
}

TEST(Process, TheChildLeadsItsOwnGroupAndKillEndsAllOfIt) {
  Tracker tracker;
  auto child = spawn(Command{.program = "/bin/sh", .args = {"-c", "sleep 100 & sleep 100"}}, &tracker);
  ASSERT_TRUE(child.has_value());
  const pid_t pid = child->pid();
  EXPECT_EQ(process_group_of(pid), pid);
  EXPECT_EQ(tracker.size(), 1u);
  EXPECT_TRUE(child->is_running());
  child->kill();
  EXPECT_TRUE(group_gone(pid));
  EXPECT_FALSE(child->is_running());
  EXPECT_EQ(child->try_wait()->signal, SIGKILL);
  EXPECT_EQ(tracker.size(), 0u);
  child->kill();  // idempotent
}

TEST(Process, ALeaderThatEndsTakesWhatItLeftBehindWithIt) {
  // The grandchild keeps the output pipe open; once the leader is found ended, it is killed
  // too, so the pipe reaches its end.
  auto child = spawn(Command{.program = "/bin/sh", .args = {"-c", "sleep 100 & echo started; exit 3"}});
  ASSERT_TRUE(child.has_value());
  const pid_t pid = child->pid();
  ASSERT_GE(child->exit_fd(), 0);
  pollfd p{child->exit_fd(), POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 20000), 1);
  auto status = child->try_wait();
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->code, 3);
  auto out = child->take_stdout();
  EXPECT_EQ(read_all(out.get()), "started\n");
  EXPECT_TRUE(group_gone(pid));
}

TEST(Process, DestroyingTheLastHandleKillsAndReaps) {
  pid_t pid = -1;
  {
    auto child = spawn(Command{.program = "/bin/sleep", .args = {"100"}});
    ASSERT_TRUE(child.has_value());
    pid = child->pid();
  }
  EXPECT_TRUE(group_gone(pid));
  EXPECT_NE(::kill(pid, 0), 0);  // reaped: no zombie left
}

TEST(Process, WritingIntoAPipeWhoseReaderIsGoneFailsWithoutTheSignal) {
  auto child = spawn(Command{.program = "/bin/true", .in = Stdio::Pipe, .out = Stdio::Null, .err = Stdio::Null});
  ASSERT_TRUE(child.has_value());
  auto in = child->take_stdin();
  child->wait();
  auto r = write_all(in.get(), "hello\n");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().code, EPIPE);
  EXPECT_EQ(r.error().text(), "Broken pipe (os error 32)");
}

TEST(Process, WholeBuffersCrossAPipeInPieces) {
  auto child = spawn(Command{.program = "/usr/bin/wc", .args = {"-c"}, .in = Stdio::Pipe});
  ASSERT_TRUE(child.has_value());
  auto in = child->take_stdin();
  auto out = child->take_stdout();
  std::thread writer([&] {
    std::string big(3 * 1024 * 1024, 'x');
    EXPECT_TRUE(write_all(in.get(), big).has_value());
    in.reset();
  });
  EXPECT_EQ(read_all(out.get()), "3145728\n");
  writer.join();
  child->wait();
}

TEST(Process, MemoryFigures) {
  auto self = resident_bytes(::getpid());
  auto total = total_physical_bytes();
  ASSERT_TRUE(self.has_value());
  ASSERT_TRUE(total.has_value());
  EXPECT_GT(*self, 0u);
  EXPECT_GT(*total, *self);
  EXPECT_FALSE(resident_bytes(0x7ffffff0).has_value());
}

TEST(Process, TheOpenFileLimitRisesToTheHardLimit) {
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit low = saved;
  low.rlim_cur = std::min<rlim_t>(saved.rlim_max, 256);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  auto raised = raise_open_file_limit();
  rlimit now{};
  ::getrlimit(RLIMIT_NOFILE, &now);
  ::setrlimit(RLIMIT_NOFILE, &saved);
  ASSERT_TRUE(raised.has_value());
  EXPECT_EQ(*raised, static_cast<std::uint64_t>(saved.rlim_max));
  EXPECT_EQ(now.rlim_cur, saved.rlim_max);
}

// A child's descendants that leave its group for a session of their own: one started with
// start_new_session, one double-forked with setsid (as servers do). Pids on the first line.
constexpr const char* kEscapes = R"(
import os, subprocess, sys, time
a = subprocess.Popen(['sleep', '300'], start_new_session=True)
r, w = os.pipe()
pid = os.fork()
if pid == 0:
    os.setsid()
    if os.fork() == 0:
        os.write(w, b'%d' % os.getpid())
        os.execvp('sleep', ['sleep', '300'])
    os._exit(0)
os.waitpid(pid, 0)
os.close(w)
b = int(os.read(r, 64))
sys.stdout.write('%d %d\n' % (a.pid, b))
sys.stdout.flush()
if sys.argv[1] == 'stay':
    time.sleep(300)
)";

// The first line of the descriptor, read byte by byte (what is left keeps the pipe open).
std::string first_line(int fd) {
  std::string out;
  char c = 0;
  while (::read(fd, &c, 1) == 1 && c != '\n') out.push_back(c);
  return out;
}

// Ended: gone from the table, or a zombie that is not running any more (bounded wait).
bool ended(pid_t pid) {
  for (int i = 0; i < 1000; ++i) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const auto close = text.rfind(')');
    if (close == std::string::npos || text.substr(close + 2, 1) == "Z") return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

TEST(Process, WhatAMarkedChildStartedInSessionsOfItsOwnEndsWithIt) {
  ASSERT_TRUE(become_child_subreaper());
  // A process of ours in a session of its own that no marked child started: never touched.
  // (setsid waits for its sleep, in a session of its own; it ends if the sleep is killed.)
  auto unrelated = spawn(Command{.program = "/usr/bin/setsid", .args = {"--wait", "sleep", "300"}, .out = Stdio::Null});
  ASSERT_TRUE(unrelated.has_value());
  for (const char* mode : {"stay", "exit"}) {
    SCOPED_TRACE(mode);
    auto child = spawn(Command{.program = "/usr/bin/python3", .args = {"-c", kEscapes, mode}, .mark_descendants = true});
    ASSERT_TRUE(child.has_value());
    auto out = child->take_stdout();
    std::istringstream pids(first_line(out.get()));
    pid_t session = 0, daemon = 0;
    pids >> session >> daemon;
    ASSERT_GT(session, 0);
    ASSERT_GT(daemon, 0);
    EXPECT_NE(process_group_of(session), child->pid());
    EXPECT_NE(process_group_of(daemon), child->pid());
    if (std::string_view(mode) == "stay") {
      child->kill();
    } else {
      // It ended by itself: what it left was given to us, and goes when it is found ended.
      pollfd p{child->exit_fd(), POLLIN, 0};
      ASSERT_EQ(::poll(&p, 1, 20000), 1);
      ASSERT_TRUE(child->try_wait().has_value());
    }
    EXPECT_TRUE(ended(session));
    EXPECT_TRUE(ended(daemon));
  }
  EXPECT_TRUE(unrelated->is_running());
  unrelated->kill();
  // A mark of this process's own environment is never passed on as a child's.
  ::setenv("KOVA_PROCESS_MARK", "inherited", 1);
  auto plain = spawn(Command{.program = "/bin/sh", .args = {"-c", "echo \"[$KOVA_PROCESS_MARK]\""}});
  ::unsetenv("KOVA_PROCESS_MARK");
  ASSERT_TRUE(plain.has_value());
  auto printed = plain->take_stdout();
  EXPECT_EQ(read_all(printed.get()), "[]\n");
}

}  // namespace
}  // namespace kova::process
