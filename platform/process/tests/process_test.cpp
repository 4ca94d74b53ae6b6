// Child processes: no shell between us and the program, a process group of its own that ends
// as a whole, reaping, pipes, and the memory figures.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <mutex>
#include <set>
#include <thread>

#include "child_testing.hpp"
#include "kova/process/process.hpp"
#include "kova/testkit/fake_server.hpp"
#include "kova/testkit/file_text.hpp"

namespace kova::process {
namespace {

using testing::first_line;
using testing::read_all;
using testing::Tracker;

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

// kova ignores a closed pipe and a write past the file size limit; what it starts gets the
// system's defaults back, as a program started from a shell would have them.
TEST(Process, SignalsKovaIgnoresAreTheDefaultsInTheChild) {
  struct sigaction ignore {}, was_pipe {}, was_fsize {};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &ignore, &was_pipe);
  ::sigaction(SIGXFSZ, &ignore, &was_fsize);
  auto child = spawn(Command{.program = "/bin/grep", .args = {"^SigIgn:", "/proc/self/status"}});
  ::sigaction(SIGPIPE, &was_pipe, nullptr);
  ::sigaction(SIGXFSZ, &was_fsize, nullptr);
  ASSERT_TRUE(child.has_value()) << child.error().text();
  auto out = child->take_stdout();
  const std::string line = read_all(out.get());
  ASSERT_TRUE(child->wait().success());
  ASSERT_GT(line.size(), 8U) << line;
  const unsigned long long ignored = std::stoull(line.substr(line.find_first_not_of(" \t", 7)), nullptr, 16);
  EXPECT_EQ(ignored & (1ULL << (SIGPIPE - 1)), 0U) << line;
  EXPECT_EQ(ignored & (1ULL << (SIGXFSZ - 1)), 0U) << line;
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

// Of several groups at once: one with a live member, one whose only member is a zombie and one
// gone, only the first lives.
TEST(Process, GroupsAliveTellsTheLiveOnesInOneWalk) {
  const auto lead_group = [](bool ends) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::setpgid(0, 0);
      if (ends) ::_exit(0);
      ::pause();
      ::_exit(0);
    }
    if (pid > 0) ::setpgid(pid, pid);  // before the child's own call, as after it
    return pid;
  };
  const pid_t live = lead_group(false);
  const pid_t zombie = lead_group(true);
  const pid_t gone = lead_group(true);
  ASSERT_GT(live, 0);
  ASSERT_GT(zombie, 0);
  ASSERT_GT(gone, 0);
  ASSERT_EQ(::waitpid(gone, nullptr, 0), gone);
  // The zombie's state shows once it has ended.
  ASSERT_TRUE(testkit::wait_until([&] { return !group_alive(zombie); }, std::chrono::seconds(20)));
  const pid_t asked[] = {zombie, live, gone};
  EXPECT_EQ(groups_alive(asked), std::vector<pid_t>{live});
  EXPECT_TRUE(group_alive(live));
  ::kill(live, SIGKILL);
  ASSERT_EQ(::waitpid(live, nullptr, 0), live);
  ASSERT_EQ(::waitpid(zombie, nullptr, 0), zombie);
  EXPECT_TRUE(groups_alive(asked).empty());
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

// A child's descendants that hide from a walk of its tree: one started with start_new_session,
// one double-forked with setsid and an empty environment, one that takes a new name, and one that
// forks and lets its parent end, over and over. Each writes the pid it has outside any namespace
// (the one /proc names it by) on a line of the report file; the hopper writes only its first.
constexpr const char* kEscapes = R"(
import os, subprocess, sys, time
report = sys.argv[1]
def tell():
    with open(report, 'a') as f:
        f.write(os.readlink('/proc/self') + '\n')
stay = "import os,sys,time\nwith open(sys.argv[1],'a') as f: f.write(os.readlink('/proc/self')+'\\n')\ntime.sleep(300)\n"
subprocess.Popen([sys.executable, '-c', stay, report], start_new_session=True)
if os.fork() == 0:
    os.setsid()
    if os.fork() == 0:
        os.execve(sys.executable, [sys.executable, '-c', stay, report], {})
    os._exit(0)
if os.fork() == 0:
    os.setsid()
    tell()
    os.environ.clear()
    with open('/proc/self/comm', 'w') as f:
        f.write('renamed')
    time.sleep(300)
    os._exit(0)
if os.fork() == 0:
    os.setsid()
    tell()
    while True:
        if os.fork() != 0:
            os._exit(0)
        time.sleep(0.0014)
while sum(1 for _ in open(report)) < 4:
    time.sleep(0.01)
sys.stdout.write('started\n')
sys.stdout.flush()
if sys.argv[2] == 'stay':
    time.sleep(300)
)";

std::string stat_of(pid_t pid) { return testkit::file_text("/proc/" + std::to_string(pid) + "/stat"); }

// Ended: gone from the table, or a zombie that is not running any more (bounded wait).
bool ended(pid_t pid) {
  for (int i = 0; i < 300; ++i) {
    const std::string text = stat_of(pid);
    const auto close = text.rfind(')');
    if (close == std::string::npos || text.substr(close + 2, 1) == "Z") return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// Every process whose command line holds the text (the hopper's generations, whatever their pid).
std::vector<pid_t> processes_with(std::string_view text) {
  std::vector<pid_t> out;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string line = testkit::file_text(entry.path() / "cmdline");
    const std::string state = stat_of(std::stoi(name));
    const auto close = state.rfind(')');
    if (close == std::string::npos || state.substr(close + 2, 1) == "Z") continue;
    if (line.find(text) != std::string::npos) out.push_back(std::stoi(name));
  }
  return out;
}

struct Escapes {
  std::filesystem::path report;
  explicit Escapes(std::string_view name)
      : report(std::filesystem::temp_directory_path() /
               ("kova-escapes-" + std::string(name) + "-" + std::to_string(::getpid()))) {
    std::filesystem::remove(report);
    std::ofstream{report};
  }
  ~Escapes() { std::filesystem::remove(report); }
  std::vector<pid_t> pids() const {
    std::vector<pid_t> out;
    std::ifstream in(report);
    for (pid_t p = 0; in >> p;) out.push_back(p);
    return out;
  }
  // Nothing of them left running within a bounded wait, the hopper's later generations included.
  void expect_ended() const {
    const auto found = pids();
    EXPECT_EQ(found.size(), 4u);
    for (pid_t p : found) EXPECT_TRUE(ended(p)) << p;
    bool none = false;
    for (int i = 0; i < 300 && !none; ++i) {
      none = processes_with(report.string()).empty();
      if (!none) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(none);
  }
};

TEST(Process, WhatAChildInANamespaceOfItsOwnStartedEndsWithIt) {
  if (!own_pid_namespaces_work()) GTEST_SKIP() << "this system offers no unprivileged PID namespaces";
  for (const char* mode : {"stay", "exit"}) {
    SCOPED_TRACE(mode);
    Escapes escapes(mode);
    auto child = spawn(Command{.program = "/usr/bin/python3",
                               .args = {"-c", kEscapes, escapes.report.string(), mode},
                               .own_pid_namespace = true});
    ASSERT_TRUE(child.has_value()) << child.error().text();
    auto out = child->take_stdout();
    ASSERT_EQ(first_line(out.get()), "started");
    if (std::string_view(mode) == "stay") {
      child->kill();
    } else {
      pollfd p{child->exit_fd(), POLLIN, 0};
      ASSERT_EQ(::poll(&p, 1, 20000), 1);
      ASSERT_TRUE(child->try_wait().has_value());
    }
    escapes.expect_ended();
  }
}

TEST(Process, AChildInANamespaceOfItsOwnKeepsOurUserAndIsItsFirstProcess) {
  if (!own_pid_namespaces_work()) GTEST_SKIP() << "this system offers no unprivileged PID namespaces";
  auto child = spawn(Command{.program = "/bin/sh",
                             .args = {"-c", "echo $$ $(id -u) $(id -g); pwd"},
                             .working_dir = "/tmp",
                             .own_pid_namespace = true});
  ASSERT_TRUE(child.has_value()) << child.error().text();
  auto out = child->take_stdout();
  EXPECT_EQ(read_all(out.get()), "1 " + std::to_string(::geteuid()) + " " + std::to_string(::getegid()) + "\n/tmp\n");
  EXPECT_TRUE(child->wait().success());
  auto missing = spawn(Command{.program = "/no/such/program", .own_pid_namespace = true});
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().text(), "No such file or directory (os error 2)");
}

// A subreaper ends its whole tree by its children alone: each killed child's own children come
// to it and go the same way, the hopper's newest generation included.
TEST(Process, ASubreaperEndsEveryChildUntilNoneIsLeft) {
  ASSERT_TRUE(become_child_subreaper());
  Escapes escapes("subreaper");
  auto child = spawn(Command{.program = "/usr/bin/python3", .args = {"-c", kEscapes, escapes.report.string(), "exit"}});
  ASSERT_TRUE(child.has_value());
  auto out = child->take_stdout();
  ASSERT_EQ(first_line(out.get()), "started");
  EXPECT_TRUE(end_all_children(std::chrono::seconds(20)));
  escapes.expect_ended();
  EXPECT_TRUE(children_of(::getpid()).empty());
  ::prctl(PR_SET_CHILD_SUBREAPER, 0, 0, 0, 0);
}

// A child that is asked to end first is given its time; one that does not end is killed.
TEST(Process, AnEndSignalComesBeforeTheGroupIsKilled) {
  auto polite = spawn(Command{.program = "/bin/sh",
                              .args = {"-c", "trap 'echo asked; exit 7' TERM; echo ready; while :; do sleep 0.01; done"},
                              .end_signal = SIGTERM,
                              .end_grace = std::chrono::seconds(20)});
  ASSERT_TRUE(polite.has_value());
  auto out = polite->take_stdout();
  ASSERT_EQ(first_line(out.get()), "ready");
  polite->kill();
  EXPECT_EQ(polite->try_wait()->code, 7);
  EXPECT_EQ(read_all(out.get()), "asked\n");
  auto deaf = spawn(Command{.program = "/bin/sh",
                            .args = {"-c", "trap '' TERM; echo ready; while :; do sleep 0.01; done"},
                            .end_signal = SIGTERM,
                            .end_grace = std::chrono::milliseconds(200)});
  ASSERT_TRUE(deaf.has_value());
  auto deaf_out = deaf->take_stdout();
  ASSERT_EQ(first_line(deaf_out.get()), "ready");
  deaf->kill();
  EXPECT_EQ(deaf->try_wait()->signal, SIGKILL);
}


// A leader stopped by a process of its own tree that traces it and never waits: its exit goes to
// the tracer first, so it cannot be reaped while the tracer lives. Killing it still returns
// within its bound, it counts as ended, and the reaper thread reaps it once the tracer is gone.
TEST(Process, ALeaderATracerHoldsIsNotWaitedForPastTheBound) {
  Escapes report("traced");
  constexpr const char* kTraced = R"(
import ctypes, os, sys, time
leader = os.getpid()
if os.fork() == 0:
    os.setsid()
    libc = ctypes.CDLL(None, use_errno=True)
    held = libc.ptrace(0x4206, leader, 0, 0) == 0 and libc.ptrace(0x4207, leader, 0, 0) == 0
    with open(sys.argv[1], 'a') as f:
        f.write(os.readlink('/proc/self') + (' held' if held else ' refused %d' % ctypes.get_errno()) + '\n')
    time.sleep(300)
time.sleep(300)
)";
  auto child = spawn(Command{.program = "/usr/bin/python3", .args = {"-c", kTraced, report.report.string()}, .out = Stdio::Null});
  ASSERT_TRUE(child.has_value());
  std::string line;
  ASSERT_TRUE(testkit::wait_until([&] { return !(line = testkit::file_text(report.report)).empty() && line.back() == '\n'; }, std::chrono::seconds(20)));
  const pid_t tracer = std::stoi(line);
  ASSERT_NE(line.find(" held"), std::string::npos) << line;
  const pid_t leader = child->pid();
  std::atomic<bool> killed = false;
  std::thread killer([&] {
    child->kill();
    killed = true;
  });
  EXPECT_TRUE(testkit::wait_until([&] { return killed.load(); }, std::chrono::seconds(20)));
  ::kill(tracer, SIGKILL);  // lets a kill that waits without bound go on, so the test can end
  killer.join();
  EXPECT_TRUE(child->try_wait().has_value());
  EXPECT_FALSE(child->is_running());
  EXPECT_TRUE(testkit::wait_until([&] { return stat_of(leader).empty(); }, std::chrono::seconds(20)));
}

// The subreaper of last resort: a tree started in a session of its own whose top is killed
// leaves its escapes to us, and they are ended and reaped; what a child left in our own session
// is not ended, only reaped once it has ended.
// Run in a process of its own: being the subreaper of last resort lasts for the life of the
// process, and the other tests' escapes must not be ended as they start.
void last_resort_ends_what_comes_to_it() {
  ASSERT_TRUE(become_subreaper_of_last_resort());
  // An orphan that stays in our session, in a group of its own (the group of its parent ends
  // with its parent).
  auto ours = spawn(Command{.program = "/usr/bin/python3",
                            .args = {"-c", "import os, time\nif os.fork() == 0:\n    os.setpgid(0, 0)\n"
                                           "    print(os.getpid(), flush=True)\n    time.sleep(300)\n"}});
  ASSERT_TRUE(ours.has_value());
  auto ours_out = ours->take_stdout();
  const pid_t kept = std::stoi(first_line(ours_out.get()));
  EXPECT_TRUE(testkit::wait_until([&] { return !ours->is_running(); }, std::chrono::seconds(20)));

  // The top of the tree is a subreaper of it (as the kernel's init is): while it lives, nothing
  // of its tree comes to us.
  Escapes escapes("last-resort");
  const std::string subreaper_top = std::string("import ctypes\nctypes.CDLL(None).prctl(36, 1, 0, 0, 0)\n") + kEscapes;
  auto top = spawn(Command{.program = "/usr/bin/python3",
                           .args = {"-c", subreaper_top, escapes.report.string(), "stay"},
                           .own_session = true});
  ASSERT_TRUE(top.has_value());
  auto out = top->take_stdout();
  ASSERT_EQ(first_line(out.get()), "started");
  top->kill();
  escapes.expect_ended();
  // None of them is left a zombie under us.
  EXPECT_TRUE(testkit::wait_until([&] {
    for (pid_t child : children_of(::getpid()))
      if (child != kept) return false;
    return true;
  }, std::chrono::seconds(20)));
  EXPECT_TRUE(end_orphans(std::chrono::seconds(20)));
  // The orphan in our session came to us too, and runs on.
  EXPECT_EQ(children_of(::getpid()), std::vector<pid_t>{kept});
  const std::string kept_stat = stat_of(kept);
  EXPECT_TRUE(!kept_stat.empty() && kept_stat.substr(kept_stat.rfind(')') + 2, 1) != "Z") << kept_stat;
  // Once it has ended, it is reaped: no zombie of it stays under us.
  ::kill(kept, SIGKILL);
  EXPECT_TRUE(testkit::wait_until([&] { return stat_of(kept).empty(); }, std::chrono::seconds(20)));
}

TEST(Process, WhatATreeInASessionOfItsOwnLeavesEndsWithTheSubreaperOfLastResort) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        last_resort_ends_what_comes_to_it();
        std::exit(::testing::Test::HasFailure() ? 1 : 0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace kova::process
