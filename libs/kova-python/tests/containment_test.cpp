// Whatever a kernel starts ends with it, on both roads: processes that leave its session, empty
// their environment, take a new name or hop from parent to parent, after a shutdown, a kill, the
// kernel's own exit and the application's end; orphans are reaped as they end, and a process
// outside the kernel's tree is never touched.
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iomanip>
#include <string>
#include <thread>
#include <vector>

#include "kova/async/runtime.hpp"
#include "kova/async/task.hpp"
#include "kova/process/process.hpp"
#include "kova/testkit/file_text.hpp"
#include "kova/testkit/process_state.hpp"
#include "kova/python/supervisor.hpp"
#include "kova/testkit/fake_server.hpp"
#include "kova/testkit/time_limit.hpp"

namespace kova::python::supervisor {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using testkit::file_text;

constexpr auto state_of = &testkit::process_state;
// Running: in the table and not a zombie.
constexpr auto running = &testkit::process_running;

// Live processes whose command line holds the text.
std::vector<pid_t> processes_with(std::string_view text) {
  std::vector<pid_t> out;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = std::stoi(name);
    if (file_text(entry.path() / "cmdline").find(text) != std::string::npos && running(pid)) out.push_back(pid);
  }
  return out;
}

// None runs that carries `text`, by scans over 100 ms that all come up empty: a process that
// forks and lets its parent end can be missed by one scan of the process table, as its pid is
// read after it has gone and its child is listed after the scan has passed it.
bool none_runs_with(std::string_view text) {
  for (int scan = 0; scan < 25; ++scan) {
    if (!processes_with(text).empty()) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(4));
  }
  return true;
}


std::vector<pid_t> zombie_children(pid_t pid) {
  std::vector<pid_t> out;
  for (pid_t child : process::children_of(pid))
    if (state_of(child) == 'Z') out.push_back(child);
  return out;
}

std::vector<KernelRoad> roads() {
  std::vector<KernelRoad> out{KernelRoad::Subreaper};
  if (kernel_road(false) == KernelRoad::Namespace) out.push_back(KernelRoad::Namespace);
  return out;
}

// A kernel that starts the escapes and 300 orphans on an execute request (staying busy), leaves
// on a shutdown request, ignores interrupts and exits by itself on comm_sync.
struct EscapingKernel {
  fs::path dir;
  fs::path report;
  explicit EscapingKernel(std::string_view name) {
    dir = fs::temp_directory_path() / ("kova-containment-" + std::string(name) + "-" + std::to_string(::getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    report = dir / "report";
    std::ofstream{report};
    std::ofstream(dir / "kernel.py") << "import sys, json, os\n"
                                        "sys.path.insert(0, " << std::quoted(std::string(KOVA_TEST_DIR) + "/fixtures")
                                     << ")\n"
                                        "sys.dont_write_bytecode = True\n"
                                        "import escapes, init_attacks\n"
                                        "def emit(o):\n"
                                        "    sys.stdout.write(json.dumps(o) + '\\n'); sys.stdout.flush()\n"
                                        "emit({'type':'status','state':'idle'})\n"
                                        "for line in sys.stdin:\n"
                                        "    r = json.loads(line)\n"
                                        "    if r['type'] == 'execute_request':\n"
                                        "        emit({'type':'status','state':'busy'})\n"
                                        "        report, _, attack = r['code'].partition('\\n')\n"
                                        "        escapes.start(report)\n"
                                        "        escapes.zombies(300)\n"
                                        "        emit({'type':'stream','name':'o','text':'started'})\n"
                                        "        if attack: init_attacks.turn(attack, report + '.attack')\n"
                                        "    if r['type'] == 'shutdown_request': sys.exit(0)\n"
                                        "    if r['type'] == 'comm_sync': os._exit(3)\n"
                                        "import time\n"
                                        "time.sleep(300)\n";
  }
  ~EscapingKernel() {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  std::vector<pid_t> pids() const {
    std::vector<pid_t> out;
    std::ifstream in(report);
    for (pid_t p = 0; in >> p;) out.push_back(p);
    return out;
  }
  void expect_all_ended() const {
    const auto found = pids();
    EXPECT_EQ(found.size(), 4u);
    for (pid_t p : found) EXPECT_TRUE(testkit::wait_until([&] { return !running(p); }, 3s)) << p;
    EXPECT_TRUE(testkit::wait_until([&] { return none_runs_with(report.string()); }, 3s));
  }
};

enum class Ending { Shutdown, InterruptKill, KernelExit };

TEST(KernelContainment, EveryProcessACellStartsEndsWithItsKernel) {
  async::Runtime runtime(async::RuntimeOptions{2, 2, nullptr});
  for (KernelRoad road : roads()) {
    for (Ending ending : {Ending::Shutdown, Ending::InterruptKill, Ending::KernelExit}) {
      SCOPED_TRACE(std::string(road_name(road)) + " " + std::to_string(static_cast<int>(ending)));
      EscapingKernel k(road_name(road));
      auto started = KernelSupervisor::start({KOVA_PYTHON3, k.dir / "kernel.py", nullptr, KOVA_KERNEL_INIT,
                                              road == KernelRoad::Subreaper});
      ASSERT_TRUE(started.has_value()) << started.error().text();
      auto& s = *started->supervisor;
      EXPECT_EQ(s.road(), road);
      ASSERT_TRUE(started->events.recv_blocking());
      ASSERT_TRUE(s.send(request::Execute{"c", k.report.string(), {}}));
      ASSERT_EQ(started->events.recv_blocking()->get<event::Status>()->state, KernelState::Busy);
      ASSERT_EQ(started->events.recv_blocking()->get<event::Stream>()->text, "started");
      ASSERT_EQ(k.pids().size(), 4u);
      // The hopper's first generation has gone on already; the others, and the hopper, run.
      const auto reported = k.pids();
      EXPECT_EQ(std::count_if(reported.begin(), reported.end(), running), 3);
      EXPECT_FALSE(processes_with(k.report.string()).empty());
      // Every orphan is reaped as it ends, by the init and never by us.
      EXPECT_TRUE(testkit::wait_until([&] { return zombie_children(s.pid()).empty(); }, 3s))
          << zombie_children(s.pid()).size() << " zombies";
      EXPECT_TRUE(zombie_children(::getpid()).empty());
      // A process outside the tree with the kernel's whole environment is not touched.
      process::Command probe{.program = "/bin/sleep", .args = {"300"}, .out = process::Stdio::Null};
      const std::string environ = file_text("/proc/" + std::to_string(s.pid()) + "/environ");
      for (std::size_t at = 0; at < environ.size();) {
        const std::size_t end = environ.find('\0', at);
        const std::string entry = environ.substr(at, end - at);
        if (const auto eq = entry.find('='); eq != std::string::npos) {
          probe.env_set.emplace_back(entry.substr(0, eq), entry.substr(eq + 1));
        }
        at = end == std::string::npos ? environ.size() : end + 1;
      }
      auto outside = process::spawn(probe);
      ASSERT_TRUE(outside.has_value());

      switch (ending) {
        case Ending::Shutdown: runtime.block_on(s.shutdown()); break;
        case Ending::InterruptKill: EXPECT_FALSE(*runtime.block_on(s.interrupt(200ms))); break;
        case Ending::KernelExit: ASSERT_TRUE(s.send(request::CommSync{})); break;
      }
      EXPECT_TRUE(testkit::wait_until([&] { return !s.is_running(); }, 3s));
      k.expect_all_ended();
      EXPECT_TRUE(outside->is_running());
      outside->kill();
    }
  }
}

// The application's end as the init sees it when the application is killed: the writer of the
// kernel's input is gone.
TEST(KernelContainment, TheTreeEndsWhenTheApplicationIsGone) {
  for (KernelRoad road : roads()) {
    SCOPED_TRACE(road_name(road));
    EscapingKernel k(std::string(road_name(road)) + "-gone");
    process::Command command{.program = KOVA_KERNEL_INIT,
                             .args = {std::string(road_name(road)), KOVA_PYTHON3, "-u", (k.dir / "kernel.py").string()},
                             .in = process::Stdio::Pipe,
                             .own_pid_namespace = road == KernelRoad::Namespace};
    auto init = process::spawn(command);
    ASSERT_TRUE(init.has_value()) << init.error().text();
    auto in = init->take_stdin();
    std::string request;
    encode_kernel_request(request::Execute{"c", k.report.string(), {}}, request);
    ASSERT_TRUE(process::write_all(in.get(), request + "\n"));
    ASSERT_TRUE(testkit::wait_until([&] { return k.pids().size() == 4u; }, 20s));
    in.reset();
    EXPECT_TRUE(testkit::wait_until([&] { return !init->is_running(); }, 3s));
    k.expect_all_ended();
  }
}


// A cell that turns on its init (libs/kova-python/tests/fixtures/init_attacks.py): traces it and
// never lets it go, stops it (SIGSTOP, or SIGTSTP with its group kept from being orphaned), or
// kills it. On both roads the shutdown still answers within its bound, and 3 s after it nothing
// of the tree is left: not the escapes, not the process that turned on the init, not the init.
TEST(KernelContainment, ACellThatTurnsOnItsInitStillEndsWithIt) {
  async::Runtime runtime(async::RuntimeOptions{2, 2, nullptr});
  for (KernelRoad road : roads()) {
    for (const std::string attack : {"trace", "stop", "group-stop", "kill"}) {
      SCOPED_TRACE(std::string(road_name(road)) + " " + attack);
      EscapingKernel k(std::string(road_name(road)) + "-" + attack);
      auto started = KernelSupervisor::start({KOVA_PYTHON3, k.dir / "kernel.py", nullptr, KOVA_KERNEL_INIT,
                                              road == KernelRoad::Subreaper});
      ASSERT_TRUE(started.has_value()) << started.error().text();
      auto& s = *started->supervisor;
      const pid_t init = s.pid();
      ASSERT_TRUE(started->events.recv_blocking());
      ASSERT_TRUE(s.send(request::Execute{"c", k.report.string() + "\n" + attack, {}}));
      ASSERT_EQ(started->events.recv_blocking()->get<event::Status>()->state, KernelState::Busy);
      ASSERT_EQ(started->events.recv_blocking()->get<event::Stream>()->text, "started");
      // What the attacker did (a killed init may take the attacker with it before it can tell).
      const fs::path told = k.report.string() + ".attack";
      ASSERT_TRUE(testkit::wait_until([&] {
        const std::string line = file_text(told);
        return (!line.empty() && line.back() == '\n') || !running(init);
      }, 20s));
      const std::string line = file_text(told);
      // Not dumpable: only a process privileged over the init's user namespace may trace it.
      if (attack == "trace" && ::geteuid() != 0) {
        EXPECT_NE(line.find(" refused"), std::string::npos) << line;
      }

      EXPECT_TRUE(testkit::block_on(runtime, s.shutdown()).has_value());
      EXPECT_TRUE(testkit::wait_until([&] { return !s.is_running(); }, 3s));
      k.expect_all_ended();
      if (!line.empty()) {
        const pid_t attacker = std::stoi(line);
        EXPECT_TRUE(testkit::wait_until([&] { return !running(attacker); }, 3s)) << line;
      }
      EXPECT_TRUE(testkit::wait_until([&] { return !running(init); }, 3s));
    }
  }
}

}  // namespace
}  // namespace kova::python::supervisor
