// The shipped kernel script under its supervisor, with no application around it: an interrupt
// request ends a run that never ends by itself, and the kernel stays for the next run. The wait
// is long here; the command's own half second is the end-to-end tests' business.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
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

// The kernel's reading of `ahead` held to the test's pace: the cell of gated_spin passes the
// kernel's input on to its reader only as far as the test grants it bytes (a share of `ahead` for
// the time since the sending, all of it but the last quarter by `until`), and freely from `until`
// on. The reading then ends after `until` however fast or slow the machine runs either side: a
// test thread kept from its processor grants less, never more, and the kernel reads on as soon as
// it has bytes granted, so it never stands still for long.
struct Pacing {
  std::chrono::milliseconds until{0};
  std::chrono::milliseconds step{10};
  std::filesystem::path gate;  // the cell's gate: the bytes granted, then the bytes passed on
};

// A run that never ends by itself, with the kernel's input gated at `gate` (a file of two 64-bit
// counts): its reader now reads a pipe that a thread of the cell fills from the kernel's input,
// at most as far as the first count grants, the second saying how far it has. The cell waits
// until the reader is in its read of the input, which goes on on the input itself, and ends that
// read by a blank line of its own. Says "gated" once it holds.
std::string gated_spin(const std::filesystem::path& gate) {
  return "import fcntl, mmap, os, struct, termios, threading, time\n"
         "fd = kova.call.__globals__['_proto_in'].fileno()\n"
         "def reading():\n"
         "    for task in os.listdir('/proc/self/task'):\n"
         "        try:\n"
         "            with open('/proc/self/task/%s/syscall' % task) as f:\n"
         "                if f.read().startswith('0 0x%x ' % fd):\n"
         "                    return True\n"
         "        except OSError:\n"
         "            pass\n"
         "    return False\n"
         "while not reading():\n"
         "    time.sleep(0.001)\n"
         "real = os.dup(fd)\n"
         "r, w = os.pipe()\n"
         "os.dup2(r, fd)\n"
         "os.close(r)\n"
         "with open('/proc/self/fd/%d' % real, 'wb', buffering=0) as poke:\n"
         "    poke.write(b'\\n')\n"
         "while struct.unpack('i', fcntl.ioctl(real, termios.FIONREAD, b'\\0' * 4))[0] > 0:\n"
         "    time.sleep(0.001)\n"
         "gate = mmap.mmap(os.open('" + gate.string() + "', os.O_RDWR), 16)\n"
         "def relay():\n"
         "    passed = 0\n"
         "    while True:\n"
         "        granted = struct.unpack_from('Q', gate, 0)[0]\n"
         "        if passed >= granted:\n"
         "            time.sleep(0.002)\n"
         "            continue\n"
         "        data = os.read(real, min(1 << 16, granted - passed))\n"
         "        if not data:\n"
         "            os.close(w)\n"
         "            return\n"
         "        view = memoryview(data)\n"
         "        while view:\n"
         "            view = view[os.write(w, view):]\n"
         "        passed += len(data)\n"
         "        struct.pack_into('Q', gate, 8, passed)\n"
         "threading.Thread(target=relay, daemon=True).start()\n"
         "print('gated', flush=True)\n"
         "while True:\n"
         "    pass";
}

// The gate's counts: the bytes granted, and those passed on.
void grant(const std::filesystem::path& gate, std::uint64_t bytes) {
  std::fstream file(gate, std::ios::in | std::ios::out | std::ios::binary);
  file.write(reinterpret_cast<const char*>(&bytes), sizeof bytes);
}
std::uint64_t passed_on(const std::filesystem::path& gate) {
  std::ifstream file(gate, std::ios::binary);
  std::uint64_t counts[2] = {0, 0};
  file.read(reinterpret_cast<char*>(counts), sizeof counts);
  return counts[1];
}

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
// seen before the answer); `limit` bounds the whole wait from the interrupt's sending; `pacing`
// holds the reading from the sending.
void interrupt_run(KernelSupervisor::Started& kernel, async::Runtime& runtime, const std::string& code,
                   std::chrono::milliseconds grace, const std::optional<std::string>& ahead = std::nullopt,
                   std::chrono::milliseconds* took = nullptr,
                   std::chrono::milliseconds limit = kova::python::supervisor::kInterruptLimit, Pacing pacing = {},
                   std::optional<std::chrono::milliseconds>* read_took = nullptr) {
  std::vector<Event> seen;
  const bool gated = !pacing.gate.empty();
  ASSERT_TRUE(kernel.supervisor->send(request::Execute{"loop", code, {}}));
  ASSERT_TRUE(take_until(
      kernel.events,
      [&](const Event& e) {
        if (!gated) return status_is(e, KernelState::Busy);
        const auto* text = e.get<ev::Stream>();
        return text && text->text == "gated\n";
      },
      seen));
  const pid_t group = kernel.supervisor->pid();
  const auto interpreter = ahead && !gated ? interpreter_in(group) : std::nullopt;
  const auto read_before = interpreter ? bytes_read(*interpreter) : std::nullopt;
  const auto sent = std::chrono::steady_clock::now();
  if (ahead) {
    ASSERT_TRUE(kernel.supervisor->send_line(*ahead));
  }
  const long long ahead_bytes = ahead ? static_cast<long long>(ahead->size()) : 0;
  std::atomic<bool> answered{false};
  std::optional<std::chrono::milliseconds> read_done;
  std::thread pacing_thread([&] {
    const auto read_so_far = [&]() -> long long {
      if (gated) return static_cast<long long>(passed_on(pacing.gate));
      return bytes_read(*interpreter).value_or(*read_before) - *read_before;
    };
    if (!gated && (!interpreter || !read_before)) return;
    const auto has_read = [&] {
      if (read_so_far() < ahead_bytes) return false;
      read_done = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - sent);
      return true;
    };
    if (gated) {
      for (auto elapsed = std::chrono::steady_clock::now() - sent; elapsed < pacing.until;
           elapsed = std::chrono::steady_clock::now() - sent) {
        const double share = 0.75 * std::chrono::duration<double>(elapsed) / std::chrono::duration<double>(pacing.until);
        grant(pacing.gate, static_cast<std::uint64_t>(share * static_cast<double>(ahead_bytes)));
        std::this_thread::sleep_for(pacing.step);
      }
      grant(pacing.gate, std::numeric_limits<std::uint64_t>::max());
    }
    // From here only watched: when the kernel had the whole request, against its answer.
    while (!answered.load() && !read_done && !has_read()) std::this_thread::sleep_for(10ms);
    if (!read_done) has_read();
  });
  const bool interrupted = *runtime.block_on(kernel.supervisor->interrupt(grace, limit));
  answered.store(true);
  pacing_thread.join();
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
// the kernel stays. First with the kernel reading at its own pace under a long grace; then with
// its reading held by the test to last one and a half graces (the kernel is never held still for
// long): the run must still be interrupted, which a grace counted from the sending would have
// killed. How fast this machine lets either side run changes nothing of that: the test grants the
// kernel its input, so the reading cannot end before the test lets it.
TEST(ShippedKernel, AnInterruptBehindALargeRequestInterruptsTheRun) {
  auto started = start_shipped_kernel();
  ASSERT_TRUE(started.has_value());
  async::Runtime runtime(async::RuntimeOptions{2, 2, nullptr});
  const std::string spin = "while True:\n    pass";
  constexpr std::size_t kMiB = 1u << 20;
  // Well within what a kernel's input may hold, so the interrupt behind it is still taken.
  const std::string request = R"({"type":"host_reply","id":"nobody","ok":true,"data":")" + std::string(16 * kMiB, 'x') + "\"}";
  std::chrono::milliseconds took{};
  interrupt_run(*started, runtime, spin, 60s, request, &took);
  std::cout << "16 MiB read and interrupted in " << took.count() << " ms under a long grace\n";
  if (::testing::Test::HasFatalFailure()) return;

  constexpr auto kGrace = 6000ms;
  const std::filesystem::path gate =
      std::filesystem::temp_directory_path() / ("kova-gate-" + std::to_string(::getpid()));
  std::ofstream(gate, std::ios::binary) << std::string(16, '\0');
  const Pacing pacing{.until = kGrace * 3 / 2, .gate = gate};
  std::optional<std::chrono::milliseconds> read_took;
  interrupt_run(*started, runtime, gated_spin(gate), kGrace, request, &took, 60s, pacing, &read_took);
  std::filesystem::remove(gate);
  std::cout << "16 MiB read at the test's pace in "
            << (read_took ? std::to_string(read_took->count()) + " ms" : std::string("(not seen)"))
            << " and interrupted in " << took.count() << " ms under a grace of " << kGrace.count() << " ms\n";
  if (::testing::Test::HasFatalFailure()) return;
  ASSERT_TRUE(read_took.has_value()) << "the kernel's reading was not seen";
  EXPECT_GE(*read_took, pacing.until);
  EXPECT_GE(took, pacing.until);
  started->supervisor->kill();
}

}  // namespace
}  // namespace kova::app::python
