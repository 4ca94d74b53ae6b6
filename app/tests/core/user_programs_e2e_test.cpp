// End to end: what the application starts for the user lives as long as the user wants it, on
// both kernel roads. A link opened through an xdg-open stand-in that starts a browser the way
// launchers do (setsid, a double fork with setsid, or a plain child) and ends, and the daemon an
// AI tool's stand-in leaves when its session starts, all run on after the kernel's shutdown, the
// application's exit and 60 s; the same application still ends what a kernel's cells leave. And
// on the subreaper road, 2,000 processes a launcher leaves cost the application nothing, and
// what ends in its own process group is reaped.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "kova/process/process.hpp"
#include "kova/python/supervisor.hpp"
#include "kova/testkit/fake_server.hpp"
#include "kova/testkit/file_text.hpp"
#include "kova/testkit/process_state.hpp"
#include "python/python_fixtures.hpp"

namespace kova::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace python_test;
using testkit::file_text;

// What the stand-ins leave writes "<kind> <pid>" on a line of KOVA_KEPT_REPORT and lives while the
// test holds its lock on KOVA_KEPT_LOCK (90 s at most): it ends as soon as the test has ended,
// however that came.
constexpr const char* kStay = R"(
import fcntl, os, time
def stay(kind):
    with open(os.environ['KOVA_KEPT_REPORT'], 'a') as f:
        f.write('%s %d\n' % (kind, os.getpid()))
    fd = os.open(os.environ['KOVA_KEPT_LOCK'], os.O_RDONLY)
    end = time.monotonic() + 90
    while time.monotonic() < end:
        try:
            fcntl.flock(fd, fcntl.LOCK_SH | fcntl.LOCK_NB)
            break
        except BlockingIOError:
            time.sleep(0.2)
    os._exit(0)
)";

// xdg-open: the URL's last path segment says how the browser is left, then the launcher ends.
// "many" leaves 2,000 processes in the session, each living while the test holds its lock (at most
// 10 minutes): two busy cores can take longer over the forks than any fixed life of the first
// ones; "group" leaves 200 that join the application's own process group and end after half a
// second.
constexpr const char* kOpener = R"(
import os, sys, time
how = sys.argv[1].rstrip('/').rsplit('/', 1)[-1]
if how == 'many':
    for _ in range(2000):
        if os.fork() == 0:
            os.execv('/usr/bin/flock', ['flock', '--shared', '--timeout', '600', os.environ['KOVA_KEPT_LOCK'], 'true'])
    sys.exit(0)
if how == 'group':
    # The application is the parent of this launcher's parent.
    parent = open('/proc/%d/stat' % os.getppid()).read().rsplit(')', 1)[1].split()[1]
    group = os.getpgid(int(parent))
    for _ in range(200):
        if os.fork() == 0:
            os.setpgid(0, group)
            time.sleep(0.5)
            os._exit(0)
    sys.exit(0)
if os.fork() == 0:
    if how == 'setsid':
        os.setsid()
        stay(how)
    if how == 'double':
        os.setsid()
        if os.fork() == 0:
            stay(how)
        os._exit(0)
    stay(how)
while not any(line.startswith(how + ' ') for line in open(os.environ['KOVA_KEPT_REPORT'])):
    time.sleep(0.01)
)";

// The Claude tool: a double-forked daemon with setsid when the session starts, then the tool
// waits for its input's end.
constexpr const char* kTool = R"(
import os, sys
if '--print' not in sys.argv:
    sys.exit(0)
if os.fork() == 0:
    os.setsid()
    if os.fork() == 0:
        stay('daemon')
    os._exit(0)
sys.stdin.read()
)";

using testkit::process_running;

// How many children of the process are zombies.
std::size_t zombies_below(pid_t pid) {
  const auto children = process::children_of(pid);
  return static_cast<std::size_t>(
      std::count_if(children.begin(), children.end(), [](pid_t child) { return testkit::process_state(child) == 'Z'; }));
}

// Clock ticks a process has run, in user and system mode.
long long cpu_ticks(pid_t pid) {
  const std::string text = file_text("/proc/" + std::to_string(pid) + "/stat");
  std::istringstream rest(text.substr(text.rfind(')') + 2));
  std::string field;
  long long utime = 0, stime = 0;
  for (int n = 3; rest >> field; ++n) {
    if (n == 14) utime = std::stoll(field);
    if (n == 15) {
      stime = std::stoll(field);
      break;
    }
  }
  return utime + stime;
}

// A machine for the application: the stand-ins on its PATH, the report and the lock.
struct Machine {
  test_support::TempDir dir{"kova-kept-e2e"};
  fs::path bin = dir.path() / "bin";
  fs::path report = dir.path() / "kept";
  fs::path lock = dir.path() / "lock";
  int lock_fd = -1;

  Machine() {
    fs::create_directories(bin);
    fs::create_directories(dir.path() / "home");
    std::ofstream{report};
    std::ofstream{lock};
    lock_fd = ::open(lock.c_str(), O_RDONLY | O_CLOEXEC);
    ::flock(lock_fd, LOCK_EX);
    for (const auto& [name, body] : {std::pair{"xdg-open", kOpener}, std::pair{"claude", kTool}}) {
      std::ofstream(bin / name) << "#!/usr/bin/python3\n" << kStay << body;
      fs::permissions(bin / name, fs::perms::owner_all);
    }
  }
  ~Machine() {
    for (const auto& [kind, pid] : left()) ::kill(pid, SIGKILL);
    ::close(lock_fd);
  }
  std::map<std::string, std::string> env(bool subreaper) const {
    std::map<std::string, std::string> e{{"PATH", bin.string() + ":/usr/bin:/bin"},
                                         {"HOME", (dir.path() / "home").string()},
                                         {"KOVA_KEPT_REPORT", report.string()},
                                         {"KOVA_KEPT_LOCK", lock.string()}};
    if (subreaper) e["KOVA_KERNEL_CONTAINMENT"] = "subreaper";
    return e;
  }
  std::vector<std::pair<std::string, pid_t>> left() const {
    std::vector<std::pair<std::string, pid_t>> out;
    std::ifstream in(report);
    std::string kind;
    for (pid_t pid = 0; in >> kind >> pid;) out.emplace_back(kind, pid);
    return out;
  }
};

// The lines of `text` that hold any of `marks`.
std::string lines_with(const std::string& text, std::initializer_list<std::string_view> marks) {
  std::string out;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    for (const auto mark : marks) {
      if (line.find(mark) != std::string::npos) {
        out += line + "\n";
        break;
      }
    }
  }
  return out;
}

void open_link(KernelApp& app, const std::string& how) {
  auto opened = app.call("open_external_url", R"({"url":"https://example.com/)" + how + R"("})");
  ASSERT_TRUE(opened.ok) << opened.line;
}

void what_is_started_for_the_user_lives_on(bool subreaper) {
  SCOPED_TRACE(subreaper ? "subreaper road" : "namespace road");
  Machine machine;
  KernelApp app({}, {}, machine.env(subreaper));
  ASSERT_TRUE(app.kova->wait_ready());
  app.start("w1");
  const auto started = std::chrono::steady_clock::now();
  for (const char* how : {"setsid", "double", "plain"}) open_link(app, how);
  auto session = app.call("ai_start_session",
                          R"({"request":{"widgetId":"a1","provider":"claude","conversationId":"kept"},"events":{"$channel":21}})");
  ASSERT_TRUE(session.ok) << session.line;
  ASSERT_TRUE(testkit::wait_until([&] { return machine.left().size() == 4u; }, 20s)) << machine.left().size();
  auto all_alive = [&](const char* when) {
    for (const auto& [kind, pid] : machine.left()) EXPECT_TRUE(process_running(pid)) << kind << " " << pid << " " << when;
  };
  // The last resort, when it took them, ended them within 0.5 s (the browsers) and 3 s (the daemon).
  std::this_thread::sleep_for(3500ms);
  all_alive("after 3.5 s");
  ASSERT_TRUE(app.call("python_shutdown_kernel", R"({"widgetId":"w1"})").ok);
  std::this_thread::sleep_for(500ms);
  all_alive("after the kernel's shutdown");
  app.kova->close_input();
  EXPECT_EQ(app.kova->wait_exit(), 0);
  std::this_thread::sleep_for(500ms);
  all_alive("after the application's exit");
  std::this_thread::sleep_until(started + 60s);
  all_alive("at 60 s");
}

TEST(UserProgramsE2E, WhatIsStartedForTheUserLivesOnOnTheSubreaperRoad) { what_is_started_for_the_user_lives_on(true); }

TEST(UserProgramsE2E, WhatIsStartedForTheUserLivesOnOnTheNamespaceRoad) {
  if (kova::python::supervisor::kernel_road(false) != kova::python::supervisor::KernelRoad::Namespace) {
    GTEST_SKIP() << "this system offers no unprivileged PID namespaces";
  }
  what_is_started_for_the_user_lives_on(false);
}

// The keepers' programs running beside the application.
std::vector<pid_t> keepers_of(pid_t kova) {
  std::vector<pid_t> out;
  for (pid_t child : process::children_of(kova))
    if (file_text("/proc/" + std::to_string(child) + "/cmdline").find("kova-keeper") != std::string::npos) out.push_back(child);
  return out;
}

// With a kernel running, the keepers of the browsers and of the AI tool are killed (as a task
// manager or the out-of-memory killer would). What they held lives on through the application's
// exit: on the subreaper road it comes to the application, beside the last resort; on the other,
// to the system. The killed keepers are reaped at once, and the tool they held is ended as its
// keeper ends.
void what_killed_keepers_held_lives_on(bool subreaper) {
  SCOPED_TRACE(subreaper ? "subreaper road" : "namespace road");
  Machine machine;
  KernelApp app({}, {}, machine.env(subreaper));
  ASSERT_TRUE(app.kova->wait_ready());
  app.start("w1");
  const pid_t kova = app.kova->pid();
  for (const char* how : {"setsid", "double", "plain"}) open_link(app, how);
  auto session = app.call("ai_start_session",
                          R"({"request":{"widgetId":"a1","provider":"claude","conversationId":"killed"},"events":{"$channel":21}})");
  ASSERT_TRUE(session.ok) << session.line;
  ASSERT_TRUE(testkit::wait_until([&] { return machine.left().size() == 4u; }, 20s)) << machine.left().size();
  // Each is held by a keeper by now (a launcher's end hands the browser to it).
  pid_t tool = 0;
  ASSERT_TRUE(testkit::wait_until([&] {
    const auto keepers = keepers_of(kova);
    std::size_t held = 0;
    for (pid_t k : keepers) {
      for (pid_t c : process::children_of(k)) {
        ++held;
        const std::string line = file_text("/proc/" + std::to_string(c) + "/cmdline");
        // The daemon was forked from the tool: the one of the two that is not the daemon.
        const bool daemon = std::ranges::any_of(machine.left(), [&](const auto& left) { return left.second == c; });
        if (!daemon && line.find("claude") != std::string::npos && line.find("--print") != std::string::npos) tool = c;
      }
    }
    return held == 5u && tool != 0;  // the three browsers, the daemon, the tool
  }, 20s));
  const auto keepers = keepers_of(kova);
  const auto killed = std::chrono::steady_clock::now();
  for (pid_t k : keepers) ASSERT_EQ(::kill(k, SIGKILL), 0);
  EXPECT_TRUE(testkit::wait_until([&] {
    for (pid_t k : keepers)
      if (testkit::process_state(k) != 0) return false;
    return !process_running(tool);
  }, 20s)) << [&] {
    std::string states = "tool " + std::to_string(tool) + ":" + std::string(1, testkit::process_state(tool)) + " keepers";
    for (pid_t k : keepers) states += " " + std::to_string(k) + ":" + std::string(1, testkit::process_state(k));
    return states;
  }();
  std::cout << keepers.size() << " killed keepers reaped and the held tool ended within "
            << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - killed).count()
            << " ms of the kills\n";
  // The last resort, when it took them, ended them within 0.5 s (the browsers) and 1 s (the daemon).
  std::this_thread::sleep_for(2s);
  for (const auto& [kind, pid] : machine.left()) {
    EXPECT_TRUE(process_running(pid)) << kind << " " << pid;
    const auto below = process::children_of(kova);
    if (subreaper) {
      EXPECT_NE(std::ranges::find(below, pid), below.end()) << kind << " came to the application";
    }
  }
  EXPECT_EQ(zombies_below(kova), 0u);
  ASSERT_TRUE(app.call("python_shutdown_kernel", R"({"widgetId":"w1"})").ok);
  app.kova->close_input();
  EXPECT_EQ(app.kova->wait_exit(), 0);
  std::this_thread::sleep_for(500ms);
  for (const auto& [kind, pid] : machine.left()) EXPECT_TRUE(process_running(pid)) << kind << " " << pid << " after the exit";
}

TEST(UserProgramsE2E, WhatIsStartedForTheUserOutlivesItsKilledKeeperOnTheSubreaperRoad) {
  what_killed_keepers_held_lives_on(true);
}

TEST(UserProgramsE2E, WhatIsStartedForTheUserOutlivesItsKilledKeeperOnTheNamespaceRoad) {
  if (kova::python::supervisor::kernel_road(false) != kova::python::supervisor::KernelRoad::Namespace) {
    GTEST_SKIP() << "this system offers no unprivileged PID namespaces";
  }
  what_killed_keepers_held_lives_on(false);
}

// A link whose handler never gets going (its keeper never says the handler started) holds only
// its own call: health answers at once meanwhile, and the link's call answers that the browser
// could not be opened once the start's limit has passed.
TEST(UserProgramsE2E, OpeningALinkWhoseStartHangsHoldsNoOtherCommand) {
  Machine machine;
  // The application's own programs beside a link to it: a keeper that never reports.
  const fs::path exe_dir = machine.dir.path() / "installed";
  fs::create_directories(exe_dir);
  std::error_code linked;
  fs::create_hard_link(test_support::kova_executable(), exe_dir / "kova", linked);
  if (linked) fs::copy_file(test_support::kova_executable(), exe_dir / "kova");
  const fs::path started = machine.dir.path() / "keeper-started";
  std::ofstream(exe_dir / "kova-keeper") << "#!/bin/sh\n: > '" << started.string() << "'\nexec sleep 60\n";
  fs::permissions(exe_dir / "kova-keeper", fs::perms::owner_all);
  test_support::HeadlessApp kova({.env = machine.env(false), .executable = exe_dir / "kova"});
  ASSERT_TRUE(kova.wait_ready());
  const auto sent = std::chrono::steady_clock::now();
  kova.send(R"({"id":9000,"window":"main","cmd":"open_external_url","args":{"url":"https://example.com/hangs"}})");
  ASSERT_TRUE(testkit::wait_until([&] { return fs::exists(started); }, 20s));
  std::vector<long long> waits;
  for (int i = 0; i < 20; ++i) {
    const auto before = std::chrono::steady_clock::now();
    auto health = kova.call("get_health");
    waits.push_back(std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - before).count());
    ASSERT_TRUE(health.ok) << health.line;
  }
  std::sort(waits.begin(), waits.end());
  std::cout << "get_health while a link's start hangs: median " << waits[waits.size() / 2] << " us, slowest " << waits.back()
            << " us\n";
  // 100 ms on a quiet machine; a loaded one is given more.
  EXPECT_LT(waits.back(), 2'000'000);
  std::string line;
  for (auto end = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < end && !line.starts_with(R"({"id":9000,)");)
    line = kova.next_line(1s);
  std::cout << "the hung link's call answered after "
            << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - sent).count() << " ms\n";
  EXPECT_NE(line.find("The browser could not be opened."), std::string::npos) << line;
}

// On the subreaper road, with a kernel running: a launcher leaves 2,000 processes and 200 that
// join the application's process group and end. Over 10 s the application's CPU stays under 1 %
// of one core, no zombie is left below it or below a keeper, and what a cell leaves when it kills
// its init is still ended.
TEST(UserProgramsE2E, WhatLaunchersLeaveCostsTheApplicationNothing) {
  Machine machine;
  KernelApp app({}, {}, machine.env(true));
  ASSERT_TRUE(app.kova->wait_ready());
  app.start("w1");
  const pid_t kova = app.kova->pid();
  open_link(app, "many");
  open_link(app, "group");
  // Every keeper is a child of the application; the 2,000 are below one of them.
  auto below_keepers = [&] {
    std::size_t n = 0;
    for (pid_t child : process::children_of(kova)) n += process::children_of(child).size();
    return n;
  };
  // Two thousand forks by a launcher: a minute or more on two busy cores.
  std::size_t most_seen = 0;
  const bool all_there = testkit::wait_until([&] {
    most_seen = std::max(most_seen, below_keepers());
    return most_seen >= 2000;
  }, 180s);
  ASSERT_TRUE(all_there) << "at most " << most_seen << " below the keepers at once, " << below_keepers()
                         << " now; what the launchers left on standard error and the handlers' ends:\n"
                         << lines_with(app.kova->err(), {"Traceback", "Error", "open_url"});
  std::this_thread::sleep_for(1s);
  const long long before = cpu_ticks(kova);
  std::this_thread::sleep_for(10s);
  const long long spent = cpu_ticks(kova) - before;
  std::cout << "application CPU over 10 s with 2,000 left processes: " << spent << " ticks\n";
  EXPECT_LE(spent, 10 * ::sysconf(_SC_CLK_TCK) / 100) << spent;
  // What ends while the launchers are still at work is reaped as it ends: no zombie stays.
  EXPECT_TRUE(testkit::wait_until([&] { return zombies_below(kova) == 0; }, 20s)) << zombies_below(kova);
  for (pid_t child : process::children_of(kova)) {
    EXPECT_TRUE(testkit::wait_until([&] { return zombies_below(child) == 0; }, 20s)) << child;
  }

  // A cell that kills its init: its escapes come to the application and are ended.
  pid_t init = 0;
  for (pid_t child : process::children_of(kova))
    if (file_text("/proc/" + std::to_string(child) + "/cmdline").find("kova-kernel-init") != std::string::npos) init = child;
  ASSERT_GT(init, 0);
  const auto report = app.folder.path() / "escapes";
  std::ofstream{report};
  app.execute("w1", "turn", escapes_then_attack_cell(report, "kill", app.folder.path() / "attack"));
  std::vector<pid_t> pids;
  ASSERT_TRUE(testkit::wait_until([&] { return (pids = pids_in(report)).size() == 4u; }, 60s));
  // The init is killed once the escapes are there; from its end on, they end.
  EXPECT_TRUE(testkit::wait_until([&] { return !process_running(init); }, 60s));
  const auto told = std::chrono::steady_clock::now();
  EXPECT_TRUE(testkit::wait_until([&] {
    for (pid_t pid : pids)
      if (process_running(pid)) return false;
    return true;
  }, 3s));
  std::cout << "the escapes of a killed init ended within "
            << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - told).count()
            << " ms of its end\n";
  for (pid_t child : process::children_of(kova)) {
    for (pid_t left : process::children_of(child)) ::kill(left, SIGKILL);
  }
}

}  // namespace
}  // namespace kova::app
