// The shipped kernel script under its supervisor, with no application around it: an interrupt
// request ends a run that never ends by itself, and the kernel stays for the next run. The wait
// is long here; the command's own half second is the end-to-end tests' business.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "kova/async/runtime.hpp"
#include "kova/python/protocol.hpp"
#include "kova/python/supervisor.hpp"
#include "python/kernel_commands.hpp"

namespace kova::app::python {
namespace {

namespace ev = kova::python::event;
using kova::python::Event;
using kova::python::KernelState;
using kova::python::supervisor::KernelEventReceiver;
using kova::python::supervisor::KernelSupervisor;
namespace request = kova::python::request;
using namespace std::chrono_literals;

// Events until one of the cell's own errors or ends arrives; false when the kernel's output ended.
bool take_until(KernelEventReceiver& events, const std::function<bool(const Event&)>& done, std::vector<Event>& seen) {
  while (auto e = events.recv_blocking()) {
    seen.push_back(std::move(*e));
    if (done(seen.back())) return true;
  }
  return false;
}

bool status_is(const Event& e, KernelState state) {
  const auto* status = e.get<ev::Status>();
  return status && status->state == state;
}

// The shipped kernel beside the executable, started and idle.
std::optional<KernelSupervisor::Started> start_shipped_kernel() {
  const auto resources = std::filesystem::path(KOVA_EXECUTABLE).parent_path();
  auto script = kernel_script_path(resources);
  if (!script) return std::nullopt;
  auto started = KernelSupervisor::start({"/usr/bin/python3", *script, nullptr});
  EXPECT_TRUE(started.has_value()) << started.error().text();
  if (!started) return std::nullopt;
  std::vector<Event> seen;
  if (!take_until(started->events, [](const Event& e) { return status_is(e, KernelState::Idle); }, seen)) return std::nullopt;
  return std::move(*started);
}

// The kernel's process group stopped for `stop` at a time, left to run `run` between, from the
// sending until `until` has passed or the kernel has read `ahead` (as its interpreter's count of
// bytes read tells): its reading goes on in steps, each pause shorter than a grace longer than
// `stop`, and what follows the reading is paused at most once.
struct Pauses {
  std::chrono::milliseconds stop{0};
  std::chrono::milliseconds run{0};
  std::chrono::milliseconds until{0};
};

// The interpreter in the kernel's process group.
std::optional<pid_t> interpreter_in(pid_t group) {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    std::getline(stat, line);
    const auto open = line.find('('), close = line.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 2));
    char state = 0;
    long parent = 0, pgrp = 0;
    rest >> state >> parent >> pgrp;
    if (pgrp == group && line.substr(open + 1, close - open - 1).starts_with("python")) {
      return static_cast<pid_t>(std::stol(name));
    }
  }
  return std::nullopt;
}

// The bytes a process has read so far, or none where that cannot be read.
std::optional<long long> bytes_read(pid_t pid) {
  std::ifstream io("/proc/" + std::to_string(pid) + "/io");
  for (std::string line; std::getline(io, line);) {
    if (line.starts_with("rchar:")) return std::stoll(line.substr(6));
  }
  return std::nullopt;
}

// Runs `code`, sends `ahead` (when given) and then an interrupt as soon as the run says it is
// busy: the interrupt must end the run with its KeyboardInterrupt and leave the kernel idle and
// running.
// `took`, when given, is set to the time from the sending of `ahead` to the interrupt's answer,
// and `read_took` to the time until the interpreter had read `ahead` (none when that was not
// seen before the answer); `limit` bounds the whole wait from the interrupt's sending; `pauses`
// are made from the sending.
void interrupt_run(KernelSupervisor::Started& kernel, async::Runtime& runtime, const std::string& code,
                   std::chrono::milliseconds grace, const std::optional<std::string>& ahead = std::nullopt,
                   std::chrono::milliseconds* took = nullptr,
                   std::chrono::milliseconds limit = kova::python::supervisor::kInterruptLimit, Pauses pauses = {},
                   std::optional<std::chrono::milliseconds>* read_took = nullptr) {
  std::vector<Event> seen;
  ASSERT_TRUE(kernel.supervisor->send(request::Execute{"loop", code, {}}));
  ASSERT_TRUE(take_until(kernel.events, [](const Event& e) { return status_is(e, KernelState::Busy); }, seen));
  const pid_t group = kernel.supervisor->pid();
  const auto interpreter = ahead ? interpreter_in(group) : std::nullopt;
  const auto read_before = interpreter ? bytes_read(*interpreter) : std::nullopt;
  const auto sent = std::chrono::steady_clock::now();
  if (ahead) {
    ASSERT_TRUE(kernel.supervisor->send_line(*ahead));
  }
  const long long ahead_bytes = ahead ? static_cast<long long>(ahead->size()) : 0;
  std::atomic<bool> answered{false};
  std::optional<std::chrono::milliseconds> read_done;
  std::thread pausing([&] {
    const auto has_read = [&] {
      const auto read = interpreter ? bytes_read(*interpreter) : std::nullopt;
      if (!read || !read_before || *read - *read_before < ahead_bytes) return false;
      read_done = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - sent);
      return true;
    };
    while (std::chrono::steady_clock::now() - sent < pauses.until) {
      if (has_read()) return;
      ::killpg(group, SIGSTOP);
      std::this_thread::sleep_for(pauses.stop);
      ::killpg(group, SIGCONT);
      std::this_thread::sleep_for(pauses.run);
    }
    // Past the pauses only watched: when the kernel had the whole request, against its answer.
    while (interpreter && !answered.load() && !has_read()) std::this_thread::sleep_for(10ms);
  });
  const bool interrupted = *runtime.block_on(kernel.supervisor->interrupt(grace, limit));
  answered.store(true);
  pausing.join();
  if (read_took) *read_took = read_done;
  EXPECT_TRUE(interrupted) << "the request read "
                           << (read_done ? std::to_string(read_done->count()) + " ms after its sending"
                                         : std::string("not wholly before the answer"));
  if (took) *took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - sent);
  seen.clear();
  ASSERT_TRUE(take_until(kernel.events, [](const Event& e) { return status_is(e, KernelState::Idle); }, seen));
  const ev::Error* error = nullptr;
  for (const auto& e : seen) {
    if (const auto* found = e.get<ev::Error>()) error = found;
  }
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(error->ename, "KeyboardInterrupt");
  EXPECT_TRUE(kernel.supervisor->is_running());
}

TEST(ShippedKernel, AnInterruptEndsTheRunAndTheKernelStays) {
  auto started = start_shipped_kernel();
  ASSERT_TRUE(started.has_value());
  async::Runtime runtime(async::RuntimeOptions{2, 2, nullptr});
  // A spinning run, then runs that sleep, interrupted as soon as they say they are busy: the
  // interrupt then lands while the kernel is still writing that status, and must still end the
  // run with its error and an idle kernel.
  std::vector<std::string> codes = {"while True:\n    pass"};
  for (int i = 0; i < 20; ++i) codes.emplace_back("import time\nwhile True:\n    time.sleep(0.001)");
  for (const auto& code : codes) {
    SCOPED_TRACE(code);
    interrupt_run(*started, runtime, code, 60s);
  }
  // Still the same kernel: a run after the interrupts prints.
  std::vector<Event> seen;
  ASSERT_TRUE(started->supervisor->send(request::Execute{"after", "print('still here')", {}}));
  ASSERT_TRUE(take_until(started->events, [](const Event& e) { return e.get<ev::Stream>() != nullptr; }, seen));
  EXPECT_EQ(seen.back().get<ev::Stream>()->text, "still here\n");
  started->supervisor->kill();
}

// A large request sent just before the interrupt: the kernel reads it in blocks and the
// interrupt's grace starts once the kernel has read the interrupt, so the run is interrupted and
// the kernel stays. The request is sized in the same run, under a long grace, so that its reading
// takes this machine a second or two. Then the kernel is stopped for a quarter of the grace at a
// time, with a tenth of a second to read between, for one and a half graces or until it has read
// the request: no pause comes near the grace (a busy machine's own come on top of them), the
// reading outlasts it, and the run must be interrupted, which a grace counted from the sending
// would have killed. A reading done too soon for that is
// tried again with a larger request.
TEST(ShippedKernel, AnInterruptBehindALargeRequestInterruptsTheRun) {
  auto started = start_shipped_kernel();
  ASSERT_TRUE(started.has_value());
  async::Runtime runtime(async::RuntimeOptions{2, 2, nullptr});
  const std::string spin = "while True:\n    pass";
  const auto request = [](std::size_t bytes) {
    return R"({"type":"host_reply","id":"nobody","ok":true,"data":")" + std::string(bytes, 'x') + "\"}";
  };
  constexpr std::size_t kMiB = 1u << 20;
  // Well within what a kernel's input may hold, so the interrupt behind it is still taken.
  constexpr std::size_t kMostBytes = 48 * kMiB;
  std::size_t bytes = 16 * kMiB;
  std::chrono::milliseconds took{};
  for (int round = 0; round < 4; ++round) {
    interrupt_run(*started, runtime, spin, 60s, request(bytes), &took);
    std::cout << (bytes / kMiB) << " MiB read and interrupted in " << took.count() << " ms under a long grace\n";
    if (::testing::Test::HasFatalFailure()) return;
    if (took >= 1000ms && took <= 2500ms) break;
    const auto scaled = static_cast<double>(bytes) * 1500.0 / static_cast<double>(std::max<long long>(took.count(), 1));
    const std::size_t next = std::clamp(static_cast<std::size_t>(scaled) / kMiB, std::size_t{1}, kMostBytes / kMiB) * kMiB;
    if (next == bytes) break;
    bytes = next;
  }
  constexpr auto kGrace = 6000ms;
  const Pauses pauses{.stop = kGrace / 4, .run = 100ms, .until = kGrace * 3 / 2};
  bool outlasted = false;
  for (int round = 0; round < 3 && !outlasted; ++round) {
    std::optional<std::chrono::milliseconds> read_took;
    interrupt_run(*started, runtime, spin, kGrace, request(bytes), &took, 60s, pauses, &read_took);
    std::cout << (bytes / kMiB) << " MiB read through pauses of " << pauses.stop.count() << " ms in "
              << (read_took ? std::to_string(read_took->count()) + " ms" : std::string("(not seen)"))
              << " and interrupted in " << took.count() << " ms under a grace of " << kGrace.count() << " ms\n";
    if (::testing::Test::HasFatalFailure()) return;
    outlasted = took >= kGrace * 6 / 5;
    bytes = std::min(bytes * 2, kMostBytes);
  }
  EXPECT_TRUE(outlasted) << "no reading outlasted the grace";
  started->supervisor->kill();
}

}  // namespace
}  // namespace kova::app::python
