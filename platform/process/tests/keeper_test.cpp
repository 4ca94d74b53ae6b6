// Children under a keeper (kova-keeper): handled as any child (pipes, status, group, end signal),
// while what they leave behind lives on with the keeper, which ends once nothing is left. And the
// subreaper of last resort beside them: it ends only what the trees in sessions of their own
// leave, reaps whatever ends in its session, whatever its group, and costs nothing while idle.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "child_testing.hpp"
#include "kova/process/process.hpp"
#include "kova/testkit/file_text.hpp"
#include "kova/testkit/fake_server.hpp"

namespace kova::process {
namespace {

using testing::first_line;
using testing::read_all;
using testing::Tracker;

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The fields of /proc/<pid>/stat after the name: state, parent, group, session.
struct Stat {
  char state = 0;
  pid_t parent = 0, group = 0, session = 0;
};
std::optional<Stat> stat_of(pid_t pid) {
  const std::string text = testkit::file_text("/proc/" + std::to_string(pid) + "/stat");
  const auto close = text.rfind(')');
  if (close == std::string::npos || close + 2 >= text.size()) return std::nullopt;
  Stat s;
  std::istringstream rest(text.substr(close + 2));
  rest >> s.state >> s.parent >> s.group >> s.session;
  return s;
}

bool running(pid_t pid) {
  const auto s = stat_of(pid);
  return s && s->state != 'Z';
}

// Gone from the table: ended and reaped.
bool gone(pid_t pid) { return !stat_of(pid).has_value(); }

std::string command_line(pid_t pid) { return testkit::file_text("/proc/" + std::to_string(pid) + "/cmdline"); }

std::vector<pid_t> zombie_children_of(pid_t pid) {
  std::vector<pid_t> out;
  for (pid_t child : children_of(pid))
    if (const auto s = stat_of(child); s && s->state == 'Z') out.push_back(child);
  return out;
}

// A program that leaves a process behind the way a browser's launcher does, and ends: the one it
// leaves calls setsid ("setsid"), is double-forked with setsid ("double"), or stays in the
// launcher's group and session ("plain"). The one left writes its pid on a line of the report
// and lives 30 s at most, so that none outlives a failed test for long.
constexpr const char* kLauncher = R"(
import os, sys, time
report, how = sys.argv[1], sys.argv[2]
def stay():
    with open(report, 'a') as f:
        f.write('%d\n' % os.getpid())
    time.sleep(30)
    os._exit(0)
if os.fork() == 0:
    if how == 'setsid':
        os.setsid()
        stay()
    if how == 'double':
        os.setsid()
        if os.fork() == 0:
            stay()
        os._exit(0)
    stay()
while sum(1 for _ in open(report)) < 1:
    time.sleep(0.01)
print('launched', flush=True)
)";

struct Report {
  fs::path path;
  explicit Report(std::string_view name)
      : path(fs::temp_directory_path() / ("kova-keeper-" + std::string(name) + "-" + std::to_string(::getpid()))) {
    fs::remove(path);
    std::ofstream{path};
  }
  ~Report() {
    for (pid_t p : pids()) ::kill(p, SIGKILL);
    fs::remove(path);
  }
  std::vector<pid_t> pids() const {
    std::vector<pid_t> out;
    std::ifstream in(path);
    for (pid_t p = 0; in >> p;) out.push_back(p);
    return out;
  }
};

class Kept : public ::testing::Test {
 protected:
  void SetUp() override { start_children_under_keeper(KOVA_KEEPER); }
  void TearDown() override { start_children_under_keeper({}); }
};

TEST_F(Kept, TheChildIsTheProgramUnderAKeeperLeadingItsOwnGroup) {
  Tracker tracker;
  auto child = spawn(Command{.program = "/usr/bin/printf", .args = {"%s|", "a b", "$HOME", "*"}}, &tracker);
  ASSERT_TRUE(child.has_value()) << child.error().text();
  const pid_t pid = child->pid();
  auto out = child->take_stdout();
  EXPECT_EQ(read_all(out.get()), "a b|$HOME|*|");
  EXPECT_TRUE(child->wait().success());
  EXPECT_EQ(tracker.size(), 0u);
  EXPECT_TRUE(testkit::wait_until([&] { return gone(pid); }, 20s));

  auto shell = spawn(Command{.program = "/bin/sh", .args = {"-c", "echo $$; sleep 100"}}, &tracker);
  ASSERT_TRUE(shell.has_value());
  auto shell_out = shell->take_stdout();
  EXPECT_EQ(first_line(shell_out.get()), std::to_string(shell->pid()));
  const auto stat = stat_of(shell->pid());
  ASSERT_TRUE(stat);
  EXPECT_EQ(stat->group, shell->pid());
  EXPECT_EQ(stat->session, ::getsid(0));
  EXPECT_NE(command_line(stat->parent).find("kova-keeper"), std::string::npos);
  EXPECT_EQ(stat_of(stat->parent)->parent, ::getpid());
  EXPECT_EQ(tracker.size(), 1u);
  shell->kill();
  EXPECT_EQ(shell->try_wait()->signal, SIGKILL);
  EXPECT_EQ(tracker.size(), 0u);
  // With nothing left, the keeper ends and is reaped.
  EXPECT_TRUE(testkit::wait_until([&] { return gone(stat->parent); }, 20s));
}

TEST_F(Kept, AMissingProgramFailsWithTheSystemsText) {
  auto child = spawn(Command{.program = "/no/such/program"});
  ASSERT_FALSE(child.has_value());
  EXPECT_EQ(child.error().text(), "No such file or directory (os error 2)");
}

// The group's rules hold as without a keeper: what the leader left in its group ends with it
// (unless asked otherwise), an end signal comes first and is given its grace, a kill ends all.
TEST_F(Kept, TheGroupEndsAsWithoutAKeeper) {
  struct Case {
    const char* name;
    const char* script;
    bool group_ends = true;
    int end_signal = 0;
    bool kill = false;
    int code = -1;
    int signal = 0;
    bool group_left = false;
  };
  const Case cases[] = {
      {"leader exits", "sleep 100 & echo started; exit 3", true, 0, false, 3, 0, false},
      {"leader exits, group kept", "sleep 100 & echo started; exit 4", false, 0, false, 4, 0, true},
      {"killed", "sleep 100 & echo started; sleep 100", true, 0, true, -1, SIGKILL, false},
      {"asked first", "trap 'exit 7' TERM; sleep 100 & echo started; while :; do sleep 0.01; done", true, SIGTERM, true, 7, 0,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto child = spawn(Command{.program = "/bin/sh",
                               .args = {"-c", c.script},
                               .end_signal = c.end_signal,
                               .end_grace = 20s,
                               .group_ends_with_leader = c.group_ends});
    ASSERT_TRUE(child.has_value());
    const pid_t pid = child->pid();
    auto out = child->take_stdout();
    ASSERT_EQ(first_line(out.get()), "started");
    if (c.kill) {
      child->kill();
    } else {
      pollfd p{child->exit_fd(), POLLIN, 0};
      ASSERT_EQ(::poll(&p, 1, 20000), 1);
    }
    ASSERT_TRUE(testkit::wait_until([&] { return child->try_wait().has_value(); }, 20s));
    EXPECT_EQ(child->try_wait()->code, c.code);
    EXPECT_EQ(child->try_wait()->signal, c.signal);
    if (c.group_left) {
      std::this_thread::sleep_for(100ms);
      EXPECT_TRUE(group_alive(pid));
      ::kill(-pid, SIGKILL);
    }
    EXPECT_TRUE(testkit::wait_until([&] { return !group_alive(pid); }, 20s));
  }
}

// A program whose keeper is killed can no longer be held: the keeper is reaped and the program
// ended as soon as the keeper has ended, with nothing asked of the Child; it then counts as
// ended by that kill.
TEST_F(Kept, AProgramWhoseKeeperIsKilledIsEndedAtOnce) {
  Tracker tracker;
  auto child = spawn(Command{.program = "/bin/sleep", .args = {"100"}}, &tracker);
  ASSERT_TRUE(child.has_value());
  const pid_t pid = child->pid();
  const pid_t keeper = stat_of(pid)->parent;
  const auto killed = std::chrono::steady_clock::now();
  ASSERT_EQ(::kill(keeper, SIGKILL), 0);
  EXPECT_TRUE(testkit::wait_until([&] { return !running(pid) && gone(keeper); }, 20s));
  std::cout << "a killed keeper was reaped and its program ended "
            << std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - killed).count()
            << " us after the kill\n";
  EXPECT_TRUE(testkit::wait_until([&] { return tracker.size() == 0; }, 20s));
  ASSERT_TRUE(child->try_wait().has_value());
  EXPECT_EQ(child->try_wait()->signal, SIGKILL);
  child->kill();  // nothing left to end: no signal by its old process id
}

// Without its keeper nothing that would run under one starts: the start is refused with the
// application's sentence, while the contained trees start as before.
TEST_F(Kept, WithoutItsKeeperAKeptStartIsRefused) {
  refuse_children_without_keeper("nothing is started for the user without its keeper: it is missing");
  const fs::path marker = fs::temp_directory_path() / ("kova-unkept-" + std::to_string(::getpid()));
  fs::remove(marker);
  for (const bool outlives : {false, true}) {
    auto refused = spawn(Command{.program = "/usr/bin/touch", .args = {marker.string()}, .outlives_application = outlives});
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().code, ENOENT);
    EXPECT_NE(refused.error().text().find("nothing is started for the user without its keeper: it is missing"),
              std::string::npos)
        << refused.error().text();
  }
  EXPECT_FALSE(fs::exists(marker));
  auto contained = spawn(Command{.program = "/bin/true", .own_session = true});
  ASSERT_TRUE(contained.has_value()) << contained.error().text();
  EXPECT_TRUE(contained->wait().success());
  start_children_under_keeper(KOVA_KEEPER);
  auto kept = spawn(Command{.program = "/bin/true"});
  ASSERT_TRUE(kept.has_value()) << kept.error().text();
  EXPECT_TRUE(kept->wait().success());
}

// A keeper's report names the program it started; a report naming anything but its own child
// leading a group of its own is refused, the keeper is ended, and the process it named is left
// alone.
TEST_F(Kept, AKeepersReportNamingAnotherProcessIsRefused) {
  start_children_under_keeper({});
  auto bystander = spawn(Command{.program = "/bin/sleep", .args = {"100"}});
  ASSERT_TRUE(bystander.has_value());
  const fs::path folder = fs::temp_directory_path() / ("kova-forged-keeper-" + std::to_string(::getpid()));
  fs::create_directories(folder);
  const fs::path forged = folder / "kova-keeper";
  const fs::path forked = folder / "forked";
  const fs::path self = folder / "self";
  // Reports what FORGED_REPORT says on descriptor 3, as the keeper does, then waits there.
  std::ofstream(forged) << R"(#!/usr/bin/python3
import os, socket, struct, sys, time
mode = os.environ['FORGED_REPORT']
with open(os.environ['FORGED_SELF'], 'w') as f:
    f.write('%d\n' % os.getpid())
def fork(own_group, then=None):
    r, w = os.pipe()
    pid = os.fork()
    if pid == 0:
        if own_group:
            os.setpgid(0, 0)
        inner = then() if then else os.getpid()
        os.write(w, b'%d\n' % inner)
        time.sleep(30)
        os._exit(0)
    named = int(os.read(r, 32).split()[0])
    with open(os.environ['FORGED_FORKED'], 'a') as f:
        f.write('%d %d\n' % (pid, named))
    return named
if mode == 'own child':
    named = fork(True)
elif mode == 'child in the keeper group':
    named = fork(False)
elif mode == 'grandchild':
    named = fork(True, lambda: fork(True))
elif mode == 'pid 1':
    named = 1
elif mode == 'the application':
    named = os.getppid()
elif mode == 'the keeper':
    named = os.getpid()
else:
    named = int(mode)
ctl = socket.socket(fileno=3)
ctl.send(struct.pack('iii', 1, named, 0))
ctl.recv(1)
)";
  fs::permissions(forged, fs::perms::owner_all);
  start_children_under_keeper(forged);
  struct Case {
    std::string mode;
    bool taken = false;
  };
  const Case cases[] = {{"own child", true},       {"pid 1"},        {"the application"}, {"the keeper"},
                        {"child in the keeper group"}, {"grandchild"}, {std::to_string(bystander->pid())}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    fs::remove(forked);
    fs::remove(self);
    auto child = spawn(Command{.program = "/bin/sleep",
                               .args = {"100"},
                               .env_set = {{"FORGED_REPORT", c.mode},
                                           {"FORGED_FORKED", forked.string()},
                                           {"FORGED_SELF", self.string()}}});
    if (c.taken) {
      ASSERT_TRUE(child.has_value()) << child.error().text();
      EXPECT_EQ(stat_of(child->pid())->group, child->pid());
      child->kill();
      EXPECT_TRUE(child->try_wait().has_value());
    } else {
      ASSERT_FALSE(child.has_value());
      EXPECT_EQ(child.error().text(), "Protocol error (os error 71)");
    }
    // No keeper is left behind, and whatever the keeper named runs on untouched.
    pid_t keeper = 0;
    std::ifstream(self) >> keeper;
    ASSERT_GT(keeper, 0);
    EXPECT_TRUE(testkit::wait_until([&] { return gone(keeper); }, 20s));
    EXPECT_TRUE(bystander->is_running());
    EXPECT_TRUE(running(::getpid()));
    // Every line is looked at before any is ended: a grandchild is named on two lines.
    std::vector<std::pair<pid_t, pid_t>> lines;
    std::ifstream in(forked);
    for (pid_t p = 0, named = 0; in >> p >> named;) lines.emplace_back(p, named);
    for (const auto& [p, named] : lines) {
      if (!c.taken) {
        EXPECT_TRUE(running(named)) << named;
      }
    }
    for (const auto& [p, named] : lines) {
      ::kill(named, SIGKILL);
      ::kill(p, SIGKILL);
    }
  }
  start_children_under_keeper(KOVA_KEEPER);
  bystander->kill();
  fs::remove_all(folder);
}

// Ending at once kills the whole group and waits for no one, a keeper that cannot report (it is
// stopped) included: the Child counts as killed, its tracker forgets it, and its group ends.
TEST_F(Kept, EndingAtOnceKillsTheGroupAndWaitsForNoOne) {
  for (const bool kept : {true, false}) {
    for (const bool stop_keeper : {false, true}) {
      if (!kept && stop_keeper) continue;
      SCOPED_TRACE(kept ? (stop_keeper ? "under a stopped keeper" : "under a keeper") : "bare");
      start_children_under_keeper(kept ? fs::path(KOVA_KEEPER) : fs::path());
      Tracker tracker;
      auto child = spawn(Command{.program = "/bin/sh", .args = {"-c", "sleep 100 & echo started; sleep 100"}}, &tracker);
      ASSERT_TRUE(child.has_value());
      const pid_t pid = child->pid();
      auto out = child->take_stdout();
      ASSERT_EQ(first_line(out.get()), "started");
      const pid_t keeper = stat_of(pid)->parent;
      if (stop_keeper) {
        ASSERT_EQ(::kill(keeper, SIGSTOP), 0);
      }
      child->end_now();
      ASSERT_TRUE(child->try_wait().has_value());
      EXPECT_EQ(child->try_wait()->signal, SIGKILL);
      EXPECT_EQ(tracker.size(), 0u);
      EXPECT_TRUE(testkit::wait_until([&] { return !group_alive(pid); }, 20s));
      child->kill();  // nothing left to end
      if (stop_keeper) ::kill(keeper, SIGCONT);
      if (kept) {
        EXPECT_TRUE(testkit::wait_until([&] { return !running(keeper); }, 20s));
      }
    }
  }
  start_children_under_keeper(KOVA_KEEPER);
}

// A keeper that reaps its program without a word and keeps its socket open (a replaced one):
// once the program has ended, its process id is free for anyone. A newcomer given that id in a
// group of its own is never signalled, however the Child is ended or waited for.
TEST_F(Kept, AProgramReapedWithoutAWordIsNeverSignalledByItsId) {
  const fs::path last_pid = "/proc/sys/kernel/ns_last_pid";
  if (::access(last_pid.c_str(), W_OK) != 0) GTEST_SKIP() << "process ids cannot be chosen here";
  const fs::path folder = fs::temp_directory_path() / ("kova-reaping-keeper-" + std::to_string(::getpid()));
  fs::create_directories(folder);
  const fs::path replaced = folder / "kova-keeper";
  std::ofstream(replaced) << R"(#!/usr/bin/python3
import os, socket, struct, sys
pid = os.fork()
if pid == 0:
    os.setpgid(0, 0)
    os.execv(sys.argv[2], sys.argv[2:])
try:
    os.setpgid(pid, pid)
except PermissionError:
    pass  # it has set its own and gone on
ctl = socket.socket(fileno=3)
ctl.send(struct.pack('iii', 1, pid, 0))
os.waitpid(pid, 0)
ctl.recv(1)
)";
  fs::permissions(replaced, fs::perms::owner_all);
  for (const bool waited : {false, true}) {
    SCOPED_TRACE(waited ? "waited for" : "killed");
    start_children_under_keeper(replaced);
    auto child = spawn(Command{.program = "/bin/sleep", .args = {"0.3"}});
    ASSERT_TRUE(child.has_value()) << child.error().text();
    const pid_t pid = child->pid();
    ASSERT_TRUE(testkit::wait_until([&] { return gone(pid); }, 20s));
    // The id goes to a newcomer leading a group of its own (tried until no other start took it).
    start_children_under_keeper({});
    std::optional<Child> newcomer;
    for (int attempt = 0; attempt < 200 && !newcomer; ++attempt) {
      std::ofstream(last_pid) << pid - 1;
      auto started = spawn(Command{.program = "/bin/sleep", .args = {"100"}});
      ASSERT_TRUE(started.has_value());
      if (started->pid() == pid) newcomer = std::move(*started);
    }
    if (!newcomer) GTEST_SKIP() << "the id was always taken by another start";
    ASSERT_EQ(stat_of(pid)->group, pid);
    if (waited) {
      EXPECT_TRUE(child->try_wait().has_value());
    } else {
      child->kill();
    }
    EXPECT_TRUE(child->try_wait().has_value());
    std::this_thread::sleep_for(100ms);
    EXPECT_TRUE(running(pid)) << "the newcomer was signalled";
    newcomer->kill();
    start_children_under_keeper(KOVA_KEEPER);
  }
  fs::remove_all(folder);
}

// An application of the keeper's own (a Python process holding the other end of its socket):
// it starts the keeper, with the mode, on the program, writes "keeper program" once the keeper
// has told the program's pid (program 0 when the keeper ended without a word), and waits to be
// killed.
constexpr const char* kApplication = R"(
import os, socket, struct, sys, time
keeper, mode, report = sys.argv[1], sys.argv[2], sys.argv[3]
ours, theirs = socket.socketpair(socket.AF_UNIX, socket.SOCK_SEQPACKET)
pid = os.fork()
if pid == 0:
    os.setpgid(0, 0)
    os.dup2(theirs.fileno(), 3)
    os.execv(keeper, [keeper, mode] + sys.argv[4:])
theirs.close()
program = 0
if not os.environ.get('TELL_KEEPER'):
    got = ours.recv(12)
    program = struct.unpack('iii', got)[1] if len(got) == 12 else 0
with open(report + '.part', 'w') as f:
    f.write('%d %d\n' % (pid, program))
os.rename(report + '.part', report)
time.sleep(60)
)";

// However its application ends (kill -9 here), a keeper starts nothing once it has gone and ends
// the program it keeps for the application, while the program it keeps for the user runs on.
TEST(KeeperOfAGoneApplication, EndsTheApplicationsProgramAndLeavesTheUsers) {
  const fs::path folder = fs::temp_directory_path() / ("kova-gone-application-" + std::to_string(::getpid()));
  fs::create_directories(folder);
  const fs::path app = folder / "application";
  std::ofstream(app) << kApplication;
  // A keeper slow to come: the application has gone before it looks.
  const fs::path slow = folder / "slow-keeper";
  std::ofstream(slow) << "#!/bin/sh\nsleep 1\nexec '" << KOVA_KEEPER << "' \"$@\"\n";
  fs::permissions(slow, fs::perms::owner_all);
  const fs::path marker = folder / "started";
  struct Case {
    const char* name;
    const char* mode;
    bool slow = false;
    bool program_lives = false;
  };
  const Case cases[] = {
      {"the application's program", "ends"},
      {"the user's program", "stays", false, true},
      {"a start the application no longer waits for", "ends", true},
      {"a start for the user the application no longer waits for", "stays", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path report = folder / "report";
    fs::remove(report);
    fs::remove(marker);
    auto application = spawn(Command{.program = "/usr/bin/python3",
                                     .args = {app.string(), c.slow ? slow.string() : std::string(KOVA_KEEPER), c.mode,
                                              report.string(), "/bin/sh", "-c",
                                              ": > '" + marker.string() + "'; exec sleep 100"},
                                     .env_set = {{"TELL_KEEPER", c.slow ? "1" : ""}},
                                     .out = Stdio::Null});
    ASSERT_TRUE(application.has_value());
    pid_t keeper = 0, program = 0;
    ASSERT_TRUE(testkit::wait_until([&] { return fs::exists(report); }, 20s));
    std::ifstream(report) >> keeper >> program;
    ASSERT_GT(keeper, 0);
    if (!c.slow) {
      ASSERT_GT(program, 0);
      ASSERT_TRUE(testkit::wait_until([&] { return fs::exists(marker); }, 20s));
    }
    application->kill();
    if (c.slow) {
      // It has looked, found no one, and gone without starting anything.
      EXPECT_TRUE(testkit::wait_until([&] { return !running(keeper); }, 20s));
      std::this_thread::sleep_for(200ms);
      EXPECT_FALSE(fs::exists(marker));
    } else if (c.program_lives) {
      std::this_thread::sleep_for(500ms);
      EXPECT_TRUE(running(program));
      EXPECT_TRUE(running(keeper));
      ::kill(-program, SIGKILL);
      EXPECT_TRUE(testkit::wait_until([&] { return !running(keeper); }, 20s));
    } else {
      EXPECT_TRUE(testkit::wait_until([&] { return !running(program) && !running(keeper); }, 20s));
    }
  }
  fs::remove_all(folder);
}

// What the program leaves behind when it ends goes to its keeper and lives on, however it was
// left; the keeper ends once the last of it has ended.
TEST_F(Kept, WhatTheChildLeavesLivesOnWithItsKeeper) {
  for (const char* how : {"setsid", "double", "plain"}) {
    SCOPED_TRACE(how);
    Report report(how);
    auto launcher = spawn(Command{.program = "/usr/bin/python3",
                                  .args = {"-c", kLauncher, report.path.string(), how},
                                  .group_ends_with_leader = std::string_view(how) != "plain"});
    ASSERT_TRUE(launcher.has_value());
    auto out = launcher->take_stdout();
    ASSERT_EQ(first_line(out.get()), "launched");
    const pid_t keeper = stat_of(launcher->pid())->parent;
    ASSERT_TRUE(testkit::wait_until([&] { return launcher->try_wait().has_value(); }, 20s));
    ASSERT_EQ(report.pids().size(), 1u);
    const pid_t browser = report.pids()[0];
    EXPECT_TRUE(testkit::wait_until([&] { return stat_of(browser) && stat_of(browser)->parent == keeper; }, 20s));
    std::this_thread::sleep_for(200ms);
    EXPECT_TRUE(running(browser));
    EXPECT_TRUE(running(keeper));
    ::kill(browser, SIGKILL);
    EXPECT_TRUE(testkit::wait_until([&] { return gone(browser) && gone(keeper); }, 20s));
  }
}

// ---- beside the subreaper of last resort (each in a process of its own: it lasts for the life
// of the process) ----

void run_alone(void (*body)()) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        // Its failures are printed on standard output, which the death test does not show: they
        // go where the death test's report of the child's output looks.
        ::dup2(2, 1);
        body();
        std::exit(::testing::Test::HasFailure() ? 1 : 0);
      },
      ::testing::ExitedWithCode(0), "");
}

// Runs the launcher under a keeper, leaving what it started `how` ("setsid", "double" or
// "plain"), with a new report named `name` at the back of `reports`, once the launcher has ended.
void launch_kept(const std::string& name, const char* how, std::vector<std::unique_ptr<Report>>& reports) {
  reports.push_back(std::make_unique<Report>(name));
  auto launcher = spawn(Command{.program = "/usr/bin/python3",
                                .args = {"-c", kLauncher, reports.back()->path.string(), how},
                                .group_ends_with_leader = false});
  ASSERT_TRUE(launcher.has_value());
  auto out = launcher->take_stdout();
  ASSERT_EQ(first_line(out.get()), "launched");
  ASSERT_TRUE(testkit::wait_until([&] { return launcher->try_wait().has_value(); }, 20s));
}

// The browsers a kept launcher leaves live on beside the last resort, and what a tree in a
// session of its own leaves when its top is killed is still ended.
void kept_launches_live_beside_the_last_resort() {
  ASSERT_TRUE(become_subreaper_of_last_resort());
  start_children_under_keeper(KOVA_KEEPER);
  std::vector<std::unique_ptr<Report>> reports;
  std::vector<pid_t> browsers;
  for (const char* how : {"setsid", "double", "plain"}) {
    ASSERT_NO_FATAL_FAILURE(launch_kept(std::string("resort-") + how, how, reports));
    browsers.push_back(reports.back()->pids().at(0));
  }
  // A tree in a session of its own, whose top is killed: its escape comes to us and is ended.
  std::ofstream{reports[0]->path.string() + ".top"};
  auto top = spawn(Command{.program = "/usr/bin/python3",
                           .args = {"-c", kLauncher, reports[0]->path.string() + ".top", "setsid"},
                           .own_session = true});
  ASSERT_TRUE(top.has_value());
  auto top_out = top->take_stdout();
  ASSERT_EQ(first_line(top_out.get()), "launched");
  std::ifstream escape_in(reports[0]->path.string() + ".top");
  pid_t escape = 0;
  escape_in >> escape;
  ASSERT_GT(escape, 0);
  top->kill();
  EXPECT_TRUE(testkit::wait_until([&] { return gone(escape); }, 20s));
  EXPECT_TRUE(end_orphans(20s));
  std::this_thread::sleep_for(500ms);
  for (pid_t b : browsers) EXPECT_TRUE(running(b)) << b;
  fs::remove(reports[0]->path.string() + ".top");
}

TEST(KeptBesideTheLastResort, WhatAKeptLauncherLeavesLivesOnWhileEscapesAreEnded) {
  run_alone(kept_launches_live_beside_the_last_resort);
}

// The end of the starts: a keeper still on its way to its program (a wrapper that waits before
// it starts the real keeper) is ended with what it started, before it starts anything, and is
// reaped; its start answers ECANCELED, and so does every later start.
void closed_starts_end_the_keepers_on_their_way() {
  const fs::path folder = fs::temp_directory_path() / ("kova-closed-starts-" + std::to_string(::getpid()));
  fs::create_directories(folder);
  const fs::path wrapper = folder / "kova-keeper";
  const fs::path started = folder / "started";
  std::ofstream(wrapper) << "#!/bin/sh\necho $$ > '" << (folder / "pid").string() << "'\nsleep 5\necho \"$*\" >> '"
                         << started.string() << "'\nexec '" << KOVA_KEEPER << "' \"$@\"\n";
  fs::permissions(wrapper, fs::perms::owner_all);
  start_children_under_keeper(wrapper);
  std::optional<std::expected<Child, OsError>> answer;
  std::thread starting([&] { answer = spawn(Command{.program = "/bin/sleep", .args = {"100"}}); });
  pid_t keeper = 0;
  ASSERT_TRUE(testkit::wait_until(
      [&] {
        std::ifstream(folder / "pid") >> keeper;
        return keeper > 0;
      },
      20s));
  EXPECT_TRUE(close_starts(20s));
  starting.join();
  ASSERT_TRUE(answer.has_value());
  ASSERT_FALSE(answer->has_value());
  EXPECT_EQ(answer->error().code, ECANCELED);
  EXPECT_TRUE(gone(keeper));
  EXPECT_FALSE(group_alive(keeper));
  EXPECT_FALSE(fs::exists(started));
  // Nothing starts any more, under a keeper or not.
  auto later = spawn(Command{.program = "/bin/true"});
  ASSERT_FALSE(later.has_value());
  EXPECT_EQ(later.error().code, ECANCELED);
  start_children_under_keeper({});
  auto bare = spawn(Command{.program = "/bin/true"});
  ASSERT_FALSE(bare.has_value());
  EXPECT_EQ(bare.error().code, ECANCELED);
  // The keeper's own child, killed with its group, may outlive it by a moment and come to this
  // process (the subreaper) to be reaped: no child stays.
  EXPECT_TRUE(testkit::wait_until([] { return children_of(::getpid()).empty(); }, 20s));
  fs::remove_all(folder);
}

TEST(ClosedStarts, KeepersOnTheirWayAreEndedAndNothingStartsAfter) { run_alone(closed_starts_end_the_keepers_on_their_way); }

// The hard limit of file locks, as /proc/<pid>/limits shows it.
std::string hard_locks(pid_t pid) {
  std::istringstream lines(testkit::file_text("/proc/" + std::to_string(pid) + "/limits"));
  for (std::string line; std::getline(lines, line);) {
    if (!line.starts_with("Max file locks")) continue;
    std::istringstream fields(line.substr(std::string_view("Max file locks").size()));
    std::string soft, hard;
    fields >> soft >> hard;
    return hard;
  }
  return {};
}

// A tool that runs on after it has left a daemon (double-forked, in a session of its own).
constexpr const char* kTool = R"(
import os, sys, time
report = sys.argv[1]
if os.fork() == 0:
    os.setsid()
    if os.fork() == 0:
        with open(report, 'a') as f:
            f.write('%d\n' % os.getpid())
        time.sleep(30)
    os._exit(0)
while sum(1 for _ in open(report)) < 1:
    time.sleep(0.01)
print('launched', flush=True)
time.sleep(30)
)";

// Keepers killed while they hold what the programs left (a browser in a session of its own,
// double-forked, or plain; a tool's daemon): all of it comes to us and lives on beside the last
// resort, which still ends a contained tree's escapes; the tool whose keeper was killed is ended
// as its keeper ends, and the killed keepers are reaped at once. The contained tree carries its
// mark down to its escapes; what is kept for the user does not.
void what_killed_keepers_held_lives_on() {
  ASSERT_TRUE(become_subreaper_of_last_resort());
  start_children_under_keeper(KOVA_KEEPER);
  std::vector<std::unique_ptr<Report>> reports;
  std::vector<pid_t> left, keepers;
  auto keeper_of = [](pid_t pid) {
    const auto s = stat_of(pid);
    return s && command_line(s->parent).find("kova-keeper") != std::string::npos ? s->parent : 0;
  };
  for (const char* how : {"setsid", "double", "plain"}) {
    ASSERT_NO_FATAL_FAILURE(launch_kept(std::string("killed-") + how, how, reports));
    left.push_back(reports.back()->pids().at(0));
    ASSERT_TRUE(testkit::wait_until([&] { return keeper_of(left.back()) != 0; }, 20s));
    keepers.push_back(keeper_of(left.back()));
  }
  reports.push_back(std::make_unique<Report>("killed-tool"));
  auto tool = spawn(Command{.program = "/usr/bin/python3", .args = {"-c", kTool, reports.back()->path.string()}});
  ASSERT_TRUE(tool.has_value());
  auto tool_out = tool->take_stdout();
  ASSERT_EQ(first_line(tool_out.get()), "launched");
  const pid_t daemon = reports.back()->pids().at(0);
  left.push_back(daemon);
  ASSERT_TRUE(testkit::wait_until([&] { return keeper_of(daemon) != 0; }, 20s));
  keepers.push_back(keeper_of(daemon));
  EXPECT_EQ(keeper_of(tool->pid()), keepers.back());

  const auto killed = std::chrono::steady_clock::now();
  for (pid_t k : keepers) ASSERT_EQ(::kill(k, SIGKILL), 0);
  EXPECT_TRUE(testkit::wait_until([&] {
    for (pid_t k : keepers)
      if (!gone(k)) return false;
    return !running(tool->pid());
  }, 20s));
  std::cout << "four killed keepers were reaped and the held tool ended "
            << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - killed).count()
            << " ms after the kills\n";
  // The last resort ended what came to it within 0.5 s (the browsers) and 1 s (the daemon).
  std::this_thread::sleep_for(1500ms);
  for (pid_t p : left) {
    EXPECT_TRUE(running(p)) << p;
    EXPECT_EQ(stat_of(p) ? stat_of(p)->parent : 0, ::getpid()) << p;
  }
  ASSERT_TRUE(tool->try_wait().has_value());
  EXPECT_EQ(tool->try_wait()->signal, SIGKILL);

  // A contained tree beside them: its escape carries the mark, and is ended when its top is
  // killed; what was kept for the user carries this process's own limit.
  Report escapes("killed-escape");
  auto top = spawn(Command{.program = "/usr/bin/python3", .args = {"-c", kLauncher, escapes.path.string(), "setsid"}, .own_session = true});
  ASSERT_TRUE(top.has_value());
  auto top_out = top->take_stdout();
  ASSERT_EQ(first_line(top_out.get()), "launched");
  const pid_t escape = escapes.pids().at(0);
  const std::string own = hard_locks(::getpid());
  ASSERT_FALSE(own.empty());
  EXPECT_NE(hard_locks(escape), own);
  EXPECT_NE(hard_locks(top->pid()), own);
  for (pid_t p : left) EXPECT_EQ(hard_locks(p), own) << p;
  top->kill();
  EXPECT_TRUE(testkit::wait_until([&] { return gone(escape); }, 20s));
  EXPECT_TRUE(end_orphans(20s));
  for (pid_t p : left) EXPECT_TRUE(running(p)) << p;
  for (pid_t p : left) ::kill(p, SIGKILL);
  EXPECT_TRUE(testkit::wait_until([&] {
    for (pid_t p : left)
      if (!gone(p)) return false;
    return true;
  }, 20s));
}

TEST(KeptBesideTheLastResort, WhatKilledKeepersHeldLivesOn) { run_alone(what_killed_keepers_held_lives_on); }

// 200 processes that came to us, joined our own process group and ended are all reaped.
void zombies_in_our_group_are_reaped() {
  ASSERT_TRUE(become_subreaper_of_last_resort());
  constexpr const char* kJoiners = R"(
import os, sys, time
group = int(sys.argv[1])
for _ in range(200):
    if os.fork() == 0:
        os.setpgid(0, group)
        time.sleep(0.5)
        os._exit(0)
)";
  auto parent = spawn(Command{.program = "/usr/bin/python3", .args = {"-c", kJoiners, std::to_string(::getpgrp())}});
  ASSERT_TRUE(parent.has_value());
  EXPECT_EQ(parent->wait().code, 0);
  EXPECT_TRUE(testkit::wait_until([] { return children_of(::getpid()).size() >= 200 || !zombie_children_of(::getpid()).empty(); }, 20s));
  EXPECT_TRUE(testkit::wait_until([] { return !zombie_children_of(::getpid()).empty(); }, 20s));
  const auto first_zombie = std::chrono::steady_clock::now();
  // Each reaped once it has ended and its grace has passed.
  EXPECT_TRUE(testkit::wait_until([] { return children_of(::getpid()).empty(); }, 20s))
      << children_of(::getpid()).size() << " children, " << zombie_children_of(::getpid()).size() << " zombies";
  std::cout << "the last of 200 zombies in our group was reaped "
            << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - first_zombie).count()
            << " ms after the first was seen\n";
}

TEST(KeptBesideTheLastResort, WhatEndsInOurOwnGroupIsReaped) { run_alone(zombies_in_our_group_are_reaped); }

// 2,000 processes of our session came to us and live on: while nothing ends the reaper costs
// nothing, and an escape is still ended.
void many_orphans_cost_nothing() {
  ASSERT_TRUE(become_subreaper_of_last_resort());
  auto launcher = spawn(Command{.program = "/bin/sh",
                                .args = {"-c", "i=0; while [ $i -lt 2000 ]; do sleep 50 & i=$((i+1)); done"},
                                .out = Stdio::Null,
                                .group_ends_with_leader = false});
  ASSERT_TRUE(launcher.has_value());
  EXPECT_EQ(launcher->wait().code, 0);
  ASSERT_TRUE(testkit::wait_until([] { return children_of(::getpid()).size() >= 2000; }, 45s)) << children_of(::getpid()).size();
  auto cpu = [] {
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    return std::chrono::seconds(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           std::chrono::microseconds(u.ru_utime.tv_usec + u.ru_stime.tv_usec);
  };
  std::this_thread::sleep_for(200ms);
  EXPECT_GE(children_of(::getpid()).size(), 2000u);  // all of them live on
  const auto before = cpu();
  std::this_thread::sleep_for(3s);
  const auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(cpu() - before);
  // A reaper that looked every 20 ms spent more than half of this.
  EXPECT_LT(spent.count(), 300) << spent.count() << " ms of CPU in 3 s";

  Report report("many-escape");
  auto top = spawn(Command{.program = "/usr/bin/python3", .args = {"-c", kLauncher, report.path.string(), "setsid"}, .own_session = true});
  ASSERT_TRUE(top.has_value());
  auto top_out = top->take_stdout();
  ASSERT_EQ(first_line(top_out.get()), "launched");
  const pid_t escape = report.pids().at(0);
  const auto killed = std::chrono::steady_clock::now();
  top->kill();
  EXPECT_TRUE(testkit::wait_until([&] { return gone(escape); }, 20s));
  std::cout << "CPU over 3 s beside 2,000 orphans: " << spent.count() << " ms; the escape was gone "
            << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - killed).count()
            << " ms after the kill of its top began\n";
  for (pid_t child : children_of(::getpid())) ::kill(child, SIGKILL);
  EXPECT_TRUE(testkit::wait_until([] { return children_of(::getpid()).empty(); }, 20s));
}

TEST(KeptBesideTheLastResort, ManyOrphansThatLiveOnCostNothing) { run_alone(many_orphans_cost_nothing); }

// In a pid namespace entered without a /proc of its own (unshare -pf), /proc is the outer
// namespace's and names every process by the outer ids: a program under a keeper starts all the
// same, is signalled and reaped as anywhere. Run as this program's own test, started as the first
// process of such a namespace.
constexpr const char* kInsideForeignProc = "KOVA_KEEPER_TEST_INSIDE_FOREIGN_PROC";

TEST(KeptInAForeignProc, ProgramsStartAndEndAsAnywhere) {
  if (std::getenv(kInsideForeignProc) == nullptr) GTEST_SKIP() << "run inside the namespace only";
  char link[32] = {};
  ASSERT_GT(::readlink("/proc/self", link, sizeof link - 1), 0);
  ASSERT_NE(std::string(link), std::to_string(::getpid())) << "this namespace's /proc is its own";
  start_children_under_keeper(KOVA_KEEPER);
  auto child = spawn(Command{.program = "/usr/bin/printf", .args = {"%s|", "a b", "*"}});
  ASSERT_TRUE(child.has_value()) << child.error().text();
  auto out = child->take_stdout();
  EXPECT_EQ(read_all(out.get()), "a b|*|");
  EXPECT_TRUE(child->wait().success());

  auto shell = spawn(Command{.program = "/bin/sh",
                             .args = {"-c", "trap 'exit 7' TERM; echo $$; while :; do sleep 0.01; done"},
                             .end_signal = SIGTERM,
                             .end_grace = 20s});
  ASSERT_TRUE(shell.has_value()) << shell.error().text();
  auto shell_out = shell->take_stdout();
  EXPECT_EQ(first_line(shell_out.get()), std::to_string(shell->pid()));
  shell->kill();
  ASSERT_TRUE(shell->try_wait().has_value());
  EXPECT_EQ(shell->try_wait()->code, 7);

  // What a program leaves comes to its keeper, which reaps it once it ends, while the program
  // runs on.
  auto launcher = spawn(Command{.program = "/bin/sh", .args = {"-c", "(sh -c 'echo $$; exec sleep 0.05' &); sleep 100"}});
  ASSERT_TRUE(launcher.has_value()) << launcher.error().text();
  auto launcher_out = launcher->take_stdout();
  const std::string line = first_line(launcher_out.get());
  pid_t left = 0;
  std::from_chars(line.data(), line.data() + line.size(), left);
  ASSERT_GT(left, 1) << line;
  EXPECT_TRUE(testkit::wait_until([&] { return ::kill(left, 0) != 0 && errno == ESRCH; }, 20s))
      << "what the program left was not reaped";
  EXPECT_FALSE(launcher->try_wait().has_value());
  launcher->kill();

  // A process's resident bytes are its own, not those of whatever the outer ids name.
  auto holder = spawn(Command{.program = "/usr/bin/python3",
                              .args = {"-c", "b = bytearray(96 << 20); print('held', flush=True); import time; time.sleep(100)"}});
  ASSERT_TRUE(holder.has_value()) << holder.error().text();
  auto holder_out = holder->take_stdout();
  ASSERT_EQ(first_line(holder_out.get()), "held");
  const auto resident = resident_bytes(holder->pid());
  ASSERT_TRUE(resident.has_value());
  EXPECT_GE(*resident, 96u << 20);
  EXPECT_LT(*resident, 192u << 20);
  holder->kill();
  start_children_under_keeper({});

  // Our children and their groups, by the ids of this namespace.
  auto own = spawn(Command{.program = "/bin/sleep", .args = {"100"}});
  ASSERT_TRUE(own.has_value()) << own.error().text();
  const auto children = children_of(::getpid());
  EXPECT_NE(std::find(children.begin(), children.end(), own->pid()), children.end());
  EXPECT_TRUE(start_time_of(own->pid()).has_value());
  EXPECT_TRUE(group_alive(own->pid()));
  own->kill();
  EXPECT_EQ(own->try_wait()->signal, SIGKILL);
}

TEST(KeptInAForeignProc, RunInsideSuchANamespace) {
  if (std::getenv(kInsideForeignProc) != nullptr) GTEST_SKIP() << "the run inside";
  if (!own_pid_namespaces_work()) GTEST_SKIP() << "this system offers no unprivileged PID namespaces";
  std::error_code ec;
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  ASSERT_FALSE(ec) << ec.message();
  auto inside = spawn(Command{.program = self,
                              .args = {"--gtest_filter=KeptInAForeignProc.ProgramsStartAndEndAsAnywhere"},
                              .env_set = {{kInsideForeignProc, "1"}},
                              .err = Stdio::Null,
                              .own_pid_namespace = true});
  ASSERT_TRUE(inside.has_value()) << inside.error().text();
  auto out = inside->take_stdout();
  const std::string report = read_all(out.get());
  EXPECT_TRUE(inside->wait().success()) << report;
  EXPECT_NE(report.find("[  PASSED  ] 1 test"), std::string::npos) << report;
  EXPECT_EQ(report.find("SKIPPED"), std::string::npos) << report;
}

}  // namespace
}  // namespace kova::process
