// End to end: what a kernel's cells do stays within bounds the application sets. Their raw output
// stays out of the log at the default level, a flood of data requests against a provider that
// never answers keeps the application's memory in bounds, and the processes they start end with
// the kernel.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "../market/lse_vault_fake.hpp"
#include "kova/process/process.hpp"
#include "kova/python/supervisor.hpp"
#include "kova/testkit/file_text.hpp"
#include "kova/testkit/process_state.hpp"
#include "kova/testkit/fake_server.hpp"
#include "python/kernel_pump.hpp"
#include "python_fixtures.hpp"

namespace kova::app {
namespace {

using namespace python_test;
using namespace std::chrono_literals;

using testkit::file_text;

// The resident size of a process, in bytes.
std::optional<long long> resident_bytes(pid_t pid) {
  std::istringstream status(file_text("/proc/" + std::to_string(pid) + "/status"));
  for (std::string field; std::getline(status, field);) {
    if (field.starts_with("VmRSS:")) return std::stoll(field.substr(6)) * 1024;  // kB
  }
  return std::nullopt;
}

// The channel's messages until the cell's "finished", waiting at most `limit` in all.
bool finished(test_support::HeadlessApp& kova, std::string_view cell, std::chrono::seconds limit,
              std::uint64_t channel = kEvents) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    for (const auto& m : kova.wait_channel(channel, 1, 200ms)) {
      if (kind_is(m, "finished") && text_of(m, "cellId") == cell) return true;
    }
  }
  return false;
}

TEST(PythonKernelLimitsE2E, WhatACellWritesPastTheProtocolStaysOutOfTheLog) {
  KernelApp app({}, {}, {{"KOVA_LOG_LEVEL", ""}});
  ASSERT_TRUE(app.kova->wait_ready());
  app.start("w1");
  auto run = app.run("w1", "c1",
                     "import os\n"
                     "os.write(1, b'password=hunter2\\n')\n"
                     "os.write(2, b'token=swordfish\\n')\n"
                     "print('shown')");
  EXPECT_EQ(printed_text(run), "shown\n");
  ASSERT_TRUE(app.call("python_shutdown_kernel", R"({"widgetId":"w1"})").ok);
  app.kova->close_input();
  EXPECT_EQ(app.kova->wait_exit(), 0);

  const std::string log = test_support::read_file(app.kova->data_root() / "logs" / "kova-desktop");
  ASSERT_NE(log.find("event=application_ready"), std::string::npos);
  for (const std::string& text : {log, app.kova->err()}) {
    EXPECT_EQ(text.find("hunter2"), std::string::npos);
    EXPECT_EQ(text.find("swordfish"), std::string::npos);
  }
  // What is left is how much was written.
  EXPECT_NE(log.find("a cell run wrote "), std::string::npos) << log;
}

// Every request waits on a stand-in that never answers: those past the bound are refused at once
// instead of being kept, so 6,000 requests of 50 KB leave the application's size far below the
// 300 MB their payloads come to.
TEST(PythonKernelLimitsE2E, AFloodOfWaitingDataRequestsIsBounded) {
  testkit::FakeServer silent;
  testkit::Reply never;
  never.never = true;
  silent.route("*", "/*", never);
  KernelApp app(lse_vault_fake::endpoints(silent));
  ASSERT_TRUE(app.kova->wait_ready());
  ASSERT_TRUE(app.call("set_provider_credential", lse_vault_fake::kStoreKey).ok);
  app.start("w1");
  const auto before = resident_bytes(app.kova->pid());
  ASSERT_TRUE(before);

  app.execute("w1", "flood",
              "emit = kova.call.__globals__['_emit']\n"
              "pad = 'x' * 50000\n"
              "for i in range(6000):\n"
              "    emit({'type': 'host_call', 'id': 'flood-%d' % i, 'command': 'history',"
              " 'payload': {'symbol': 'AAPL', 'pad': pad}})\n"
              "print('sent')");
  // The run's end comes after every request on the same stream: all of them were taken.
  ASSERT_TRUE(finished(*app.kova, "flood", 180s));
  const auto after = resident_bytes(app.kova->pid());
  ASSERT_TRUE(after);
  EXPECT_LT(*after - *before, 200ll << 20) << "grew from " << *before << " to " << *after;
  EXPECT_GT(silent.request_count(), 0u);

  // The kernel still answers, and the application too.
  EXPECT_EQ(printed_text(app.run("w1", "after", "print('alive')")), "alive\n");
  ASSERT_TRUE(app.call("python_shutdown_kernel", R"({"widgetId":"w1"})").ok);
  EXPECT_TRUE(app.kova->call("get_health").ok);
}

// Twenty-four kernels each keep 256 requests waiting on a stand-in that never answers, 160 of them
// of 120 KiB: within their own bounds they would hold 450 MiB between them; the application's one
// bound on all of them keeps it under 300 MB, and a request past it is refused at once.
// A waiting request ends at its client's time limit and gives its room back, so each kernel's
// first 96 requests are small ones: they take the kernel's turns (16 at a time) for six rounds of
// that limit while the large ones wait behind them, keeping the bound full for longer than the
// check takes on a slow machine.
TEST(PythonKernelLimitsE2E, AllKernelsTogetherKeepToTheApplicationsBound) {
  testkit::FakeServer silent;
  testkit::Reply never;
  never.never = true;
  silent.route("*", "/*", never);
  KernelApp app(lse_vault_fake::endpoints(silent));
  ASSERT_TRUE(app.kova->wait_ready());
  ASSERT_TRUE(app.call("set_provider_credential", lse_vault_fake::kStoreKey).ok);
  constexpr int kKernels = 24;
  for (int k = 0; k < kKernels; ++k) app.start("w" + std::to_string(k), static_cast<std::uint64_t>(k + 1));
  // Started before the flood, so that its start takes nothing from the time the bound stays full.
  app.start("fresh", kKernels + 1);
  for (int k = 0; k < kKernels; ++k) {
    app.execute("w" + std::to_string(k), "flood",
                "emit = kova.call.__globals__['_emit']\n"
                "for i in range(96):\n"
                "    emit({'type': 'host_call', 'id': 'ahead-%d' % i, 'command': 'history',"
                " 'payload': {'symbol': 'AAPL'}})\n"
                "pad = 'x' * (120 * 1024)\n"
                "for i in range(300):\n"
                "    emit({'type': 'host_call', 'id': 'flood-%d' % i, 'command': 'history',"
                " 'payload': {'symbol': 'AAPL', 'pad': pad}})\n"
                "print('sent')");
  }
  // Each run's end comes after every request on its stream: all of them were taken.
  for (int k = 0; k < kKernels; ++k) {
    EXPECT_TRUE(finished(*app.kova, "flood", 150s, static_cast<std::uint64_t>(k + 1))) << k;
  }
  const auto size = resident_bytes(app.kova->pid());
  ASSERT_TRUE(size);
  EXPECT_LT(*size, 300ll << 20) << *size;
  // A request from a kernel far within its own bound is refused for all of them. It is larger than
  // all the small requests together and the room a large one would leave, so that the rounds of
  // small ones that end while it is asked do not make room for it.
  auto refused = app.run("fresh", "one more",
                         "try:\n    kova.call('history', symbol='AAPL', pad='x' * (512 * 1024))\nexcept kova.HostError as e:\n    print(e)",
                         "{}", kKernels + 1);
  EXPECT_EQ(printed_text(refused), std::string(python::kHostCallsRefusedInAll) + "\n");
  EXPECT_TRUE(app.kova->call("get_health").ok);
}

// Processes a cell starts to outlive its kernel (libs/kova-python/tests/fixtures/escapes.py): one
// in a session of its own with an empty environment, a double fork with setsid and an empty
// execve, one that clears its environment and takes a new name, and a hopper that forks and lets
// its parent end 700 times a second; with 300 orphans that end at once. Each ending, on both
// roads, leaves none of them running soon after, no zombie under the application or the init,
// and a process outside the application's tree that carries the kernel's environment untouched.

// How long the tree may take to be gone once its ending is asked: the init's grace of 2 s and its
// reaping, with room for two busy cores. A process that escaped the tree never ends, so a longer
// wait misses none.
constexpr auto kTreeGoneWithin = 30s;

constexpr auto state_of = &testkit::process_state;
// Running: in the table and not a zombie.
constexpr auto running = &testkit::process_running;

std::vector<pid_t> zombie_children(pid_t pid) {
  std::vector<pid_t> out;
  for (pid_t child : process::children_of(pid))
    if (state_of(child) == 'Z') out.push_back(child);
  return out;
}

std::vector<pid_t> processes_with(std::string_view text) {
  std::vector<pid_t> out;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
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

enum class Ending { Shutdown, InterruptKill, Exit, KillNine };

void escapes_end_with(Ending ending, bool subreaper) {
  SCOPED_TRACE(std::string(subreaper ? "subreaper " : "namespace ") + std::to_string(static_cast<int>(ending)));
  std::map<std::string, std::string> env;
  if (subreaper) env["KOVA_KERNEL_CONTAINMENT"] = "subreaper";
  KernelApp app({}, {}, env);
  ASSERT_TRUE(app.kova->wait_ready());
  app.start("w1");
  const auto report = app.folder.path() / "escapes";
  std::ofstream{report};
  const std::string cell = "import sys\n"
                           "sys.dont_write_bytecode = True\n"
                           "sys.path.insert(0, '" + python_test::fixtures().string() + "')\n"
                           "import escapes\n"
                           "escapes.start('" + report.string() + "')\n"
                           "escapes.zombies(300)\n"
                           "print('started')";
  EXPECT_EQ(printed_text(app.run("w1", "escape", cell)), "started\n");
  std::vector<pid_t> pids;
  {
    std::ifstream in(report);
    for (pid_t p = 0; in >> p;) pids.push_back(p);
  }
  ASSERT_EQ(pids.size(), 4u);
  EXPECT_FALSE(processes_with(report.string()).empty());  // the hopper, whatever its pid now
  const auto inits = process::children_of(app.kova->pid());
  ASSERT_EQ(inits.size(), 1u);
  // No orphan is left a zombie, under the application or under the init.
  EXPECT_TRUE(testkit::wait_until([&] { return zombie_children(inits[0]).empty(); }, kTreeGoneWithin));
  EXPECT_TRUE(zombie_children(app.kova->pid()).empty());
  // A process outside the application's tree with the kernel's whole environment.
  process::Command probe{.program = "/bin/sleep", .args = {"300"}, .out = process::Stdio::Null};
  const std::string environ = file_text("/proc/" + std::to_string(inits[0]) + "/environ");
  for (std::size_t at = 0; at < environ.size();) {
    const std::size_t end = environ.find('\0', at);
    const std::string entry = environ.substr(at, end - at);
    if (const auto eq = entry.find('='); eq != std::string::npos) probe.env_set.emplace_back(entry.substr(0, eq), entry.substr(eq + 1));
    at = end == std::string::npos ? environ.size() : end + 1;
  }
  auto outside = process::spawn(probe);
  ASSERT_TRUE(outside.has_value());

  switch (ending) {
    case Ending::Shutdown: ASSERT_TRUE(app.call("python_shutdown_kernel", R"({"widgetId":"w1"})").ok); break;
    case Ending::InterruptKill: {
      // A run that holds the interrupt off: only the kill ends it.
      // The interrupt waits for the mask to be in place: one that lands before it ends the run
      // as asked, which is not what this case is about.
      app.execute("w1", "deaf",
                  "import signal, time\nsignal.pthread_sigmask(signal.SIG_BLOCK, [signal.SIGINT])\n"
                  "print('deaf', flush=True)\ntime.sleep(120)");
      ASSERT_TRUE(until(*app.kova, kEvents, [](const json::Value& v) {
        return kind_is(v, "stream") && text_of(v, "text").find("deaf") != std::string::npos;
      }));
      auto interrupted = app.call("python_interrupt", R"({"widgetId":"w1"})");
      ASSERT_TRUE(interrupted.ok) << interrupted.line;
      EXPECT_EQ(interrupted.result.as_string(), "killed");
      break;
    }
    case Ending::Exit:
      app.kova->close_input();
      EXPECT_EQ(app.kova->wait_exit(), 0);
      break;
    case Ending::KillNine:
      ASSERT_EQ(::kill(app.kova->pid(), SIGKILL), 0);
      (void)app.kova->wait_exit();
      break;
  }
  for (pid_t pid : pids) EXPECT_TRUE(testkit::wait_until([&] { return !running(pid); }, kTreeGoneWithin)) << pid;
  EXPECT_TRUE(testkit::wait_until([&] { return none_runs_with(report.string()); }, kTreeGoneWithin));
  EXPECT_TRUE(testkit::wait_until([&] { return !running(inits[0]); }, kTreeGoneWithin));
  EXPECT_TRUE(outside->is_running());
  outside->kill();
}

TEST(PythonKernelLimitsE2E, WhatACellStartsEndsWithItsKernelOnTheNamespaceRoad) {
  if (kova::python::supervisor::kernel_road(false) != kova::python::supervisor::KernelRoad::Namespace) {
    GTEST_SKIP() << "this system offers no unprivileged PID namespaces";
  }
  for (Ending ending : {Ending::Shutdown, Ending::InterruptKill, Ending::Exit, Ending::KillNine}) escapes_end_with(ending, false);
}

TEST(PythonKernelLimitsE2E, WhatACellStartsEndsWithItsKernelOnTheSubreaperRoad) {
  for (Ending ending : {Ending::Shutdown, Ending::InterruptKill, Ending::Exit, Ending::KillNine}) escapes_end_with(ending, true);
}


// A cell that turns on its init (libs/kova-python/tests/fixtures/init_attacks.py) after starting
// its escapes: traces it and never lets it go, stops it (SIGSTOP, or SIGTSTP with its group kept
// from being orphaned), or kills it. python_shutdown_kernel still answers and the application
// still exits at the end of its input, and soon after nothing of the tree runs: not the escapes,
// not the process that turned on the init, not the init. On the namespace road the same holds
// after kill -9 of the application.
void init_turned_on(const std::string& attack, Ending ending, bool subreaper) {
  SCOPED_TRACE(std::string(subreaper ? "subreaper " : "namespace ") + attack + " " + std::to_string(static_cast<int>(ending)));
  std::map<std::string, std::string> env;
  if (subreaper) env["KOVA_KERNEL_CONTAINMENT"] = "subreaper";
  KernelApp app({}, {}, env);
  ASSERT_TRUE(app.kova->wait_ready());
  app.start("w1");
  const auto inits = process::children_of(app.kova->pid());
  ASSERT_EQ(inits.size(), 1u);
  const auto report = app.folder.path() / "escapes";
  const auto told = app.folder.path() / "attack";
  std::ofstream{report};
  app.execute("w1", "turn", escapes_then_attack_cell(report, attack, told));
  std::vector<pid_t> pids;
  ASSERT_TRUE(testkit::wait_until([&] {
    pids.clear();
    std::ifstream in(report);
    for (pid_t p = 0; in >> p;) pids.push_back(p);
    return pids.size() == 4u;
  }, 60s));
  // A killed init may take the process that killed it along before it can tell.
  ASSERT_TRUE(testkit::wait_until([&] {
    const std::string line = file_text(told);
    return (!line.empty() && line.back() == '\n') || !running(inits[0]);
  }, 60s));
  const std::string line = file_text(told);

  switch (ending) {
    case Ending::Shutdown: {
      auto shut = app.call("python_shutdown_kernel", R"({"widgetId":"w1"})");
      EXPECT_TRUE(shut.ok) << shut.line;
      break;
    }
    case Ending::Exit: {
      app.kova->close_input();
      EXPECT_EQ(app.kova->wait_exit(), 0);
      // The log names the road the kernel took, and only that one.
      const std::string log = test_support::read_file(app.kova->data_root() / "logs" / "kova-desktop");
      EXPECT_NE(log.find(subreaper ? "kernels run under a child subreaper" : "kernels run in user and PID namespaces"),
                std::string::npos) << log;
      EXPECT_EQ(log.find(subreaper ? "user and PID namespaces" : "child subreaper"), std::string::npos) << log;
      break;
    }
    case Ending::KillNine:
      ASSERT_EQ(::kill(app.kova->pid(), SIGKILL), 0);
      (void)app.kova->wait_exit();
      break;
    case Ending::InterruptKill: break;
  }
  for (pid_t pid : pids) EXPECT_TRUE(testkit::wait_until([&] { return !running(pid); }, kTreeGoneWithin)) << pid;
  EXPECT_TRUE(testkit::wait_until([&] { return none_runs_with(report.string()); }, kTreeGoneWithin));
  if (!line.empty()) {
    const pid_t attacker = std::stoi(line);
    EXPECT_TRUE(testkit::wait_until([&] { return !running(attacker); }, kTreeGoneWithin)) << line;
  }
  EXPECT_TRUE(testkit::wait_until([&] { return !running(inits[0]); }, kTreeGoneWithin));
  if (ending == Ending::Shutdown) {
    EXPECT_TRUE(app.kova->call("get_health").ok);
  }
}

TEST(PythonKernelLimitsE2E, ACellThatTurnsOnItsInitEndsWithItOnTheNamespaceRoad) {
  if (kova::python::supervisor::kernel_road(false) != kova::python::supervisor::KernelRoad::Namespace) {
    GTEST_SKIP() << "this system offers no unprivileged PID namespaces";
  }
  for (const char* attack : {"trace", "stop", "group-stop", "kill"}) {
    for (Ending ending : {Ending::Shutdown, Ending::Exit}) init_turned_on(attack, ending, false);
  }
  // The parent-death signal of a stopped init is not lost: the namespace ends with the application.
  for (const char* attack : {"trace", "stop"}) init_turned_on(attack, Ending::KillNine, false);
}

TEST(PythonKernelLimitsE2E, ACellThatTurnsOnItsInitEndsWithItOnTheSubreaperRoad) {
  for (const char* attack : {"trace", "stop", "group-stop", "kill"}) {
    for (Ending ending : {Ending::Shutdown, Ending::Exit}) init_turned_on(attack, ending, true);
  }
}

}  // namespace
}  // namespace kova::app
