// The shipped kernel script under its supervisor, with no application around it: an interrupt
// request ends a run that never ends by itself, and the kernel stays for the next run. The wait
// is long here; the command's own half second is the end-to-end tests' business.
#include <gtest/gtest.h>

#include <filesystem>
#include <algorithm>
#include <chrono>
#include <functional>
#include <iostream>
#include <optional>
#include <string>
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

// Runs `code`, sends `ahead` (when given) and then an interrupt as soon as the run says it is
// busy: the interrupt must end the run with its KeyboardInterrupt and leave the kernel idle and
// running.
// `took`, when given, is set to the time from the sending of `ahead` to the interrupt's answer;
// `limit` bounds the whole wait from the interrupt's sending.
void interrupt_run(KernelSupervisor::Started& kernel, async::Runtime& runtime, const std::string& code,
                   std::chrono::milliseconds grace, const std::optional<std::string>& ahead = std::nullopt,
                   std::chrono::milliseconds* took = nullptr, std::chrono::milliseconds limit = kova::python::supervisor::kInterruptLimit) {
  std::vector<Event> seen;
  ASSERT_TRUE(kernel.supervisor->send(request::Execute{"loop", code, {}}));
  ASSERT_TRUE(take_until(kernel.events, [](const Event& e) { return status_is(e, KernelState::Busy); }, seen));
  const auto sent = std::chrono::steady_clock::now();
  if (ahead) {
    ASSERT_TRUE(kernel.supervisor->send_line(*ahead));
  }
  EXPECT_TRUE(*runtime.block_on(kernel.supervisor->interrupt(grace, limit)));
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
// the kernel stays. How long the reading takes is this machine's: the request is sized in the
// same run, under a long grace, so that the run takes a second or two to interrupt; then the
// grace is set to three quarters of that (what follows the reading, the parse of the request
// among it, must fit in the grace), until one run that took a fifth more than its grace was
// interrupted, which a grace counted from the sending would have killed. The whole wait is
// given a long limit: what is timed here is the grace, not the 3 s from the sending.
TEST(ShippedKernel, AnInterruptBehindALargeRequestInterruptsTheRun) {
  auto started = start_shipped_kernel();
  ASSERT_TRUE(started.has_value());
  async::Runtime runtime(async::RuntimeOptions{2, 2, nullptr});
  const std::string spin = "while True:\n    pass";
  const auto request = [](std::size_t bytes) {
    return R"({"type":"host_reply","id":"nobody","ok":true,"data":")" + std::string(bytes, 'x') + "\"}";
  };
  constexpr std::size_t kMiB = 1u << 20;
  std::size_t bytes = 16 * kMiB;
  std::chrono::milliseconds took{};
  for (int round = 0; round < 4; ++round) {
    interrupt_run(*started, runtime, spin, 60s, request(bytes), &took);
    std::cout << (bytes / kMiB) << " MiB read and interrupted in " << took.count() << " ms under a long grace\n";
    if (::testing::Test::HasFatalFailure()) return;
    if (took >= 1000ms && took <= 2500ms) break;
    const auto scaled = static_cast<double>(bytes) * 1500.0 / static_cast<double>(std::max<long long>(took.count(), 1));
    // Well within what a kernel's input may hold, so the interrupt behind it is still taken.
    const std::size_t next = std::clamp(static_cast<std::size_t>(scaled) / kMiB, std::size_t{1}, std::size_t{48}) * kMiB;
    if (next == bytes) break;
    bytes = next;
  }
  bool held = false;
  for (int round = 0; round < 6 && !held; ++round) {
    // Reading nothing at all for a grace ends in a kill all the same, so the grace is no shorter
    // than a pause a busy machine may make.
    const auto grace = std::max(took * 3 / 4, 300ms);
    interrupt_run(*started, runtime, spin, grace, request(bytes), &took, 60s);
    std::cout << (bytes / kMiB) << " MiB read and interrupted in " << took.count() << " ms under a grace of "
              << grace.count() << " ms\n";
    if (::testing::Test::HasFatalFailure()) return;
    held = took >= grace * 6 / 5;
  }
  EXPECT_TRUE(held) << "no run took the kernel a fifth more than its grace to read and answer";
  started->supervisor->kill();
}

}  // namespace
}  // namespace kova::app::python
