// The shipped kernel script under its supervisor, with no application around it: an interrupt
// request ends a run that never ends by itself, and the kernel stays for the next run. The wait
// is long here; the command's own half second is the end-to-end tests' business.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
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
void interrupt_run(KernelSupervisor::Started& kernel, async::Runtime& runtime, const std::string& code,
                   std::chrono::milliseconds grace, const std::optional<std::string>& ahead = std::nullopt) {
  std::vector<Event> seen;
  ASSERT_TRUE(kernel.supervisor->send(request::Execute{"loop", code, {}}));
  ASSERT_TRUE(take_until(kernel.events, [](const Event& e) { return status_is(e, KernelState::Busy); }, seen));
  if (ahead) {
    ASSERT_TRUE(kernel.supervisor->send_line(*ahead));
  }
  EXPECT_TRUE(*runtime.block_on(kernel.supervisor->interrupt(grace)));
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

// A 16 MiB request sent just before the interrupt: the kernel reads it in blocks and the
// interrupt's half second starts once the kernel has read the interrupt, so the run is
// interrupted and the kernel stays.
TEST(ShippedKernel, AnInterruptBehindALargeRequestInterruptsTheRun) {
  auto started = start_shipped_kernel();
  ASSERT_TRUE(started.has_value());
  async::Runtime runtime(async::RuntimeOptions{2, 2, nullptr});
  interrupt_run(*started, runtime, "while True:\n    pass", 500ms,
                R"({"type":"host_reply","id":"nobody","ok":true,"data":")" + std::string(16u << 20, 'x') + "\"}");
  started->supervisor->kill();
}

}  // namespace
}  // namespace kova::app::python
