// The per-test watchdog and the stack dump it prints when a test runs past its limit.
#include "kova/testkit/time_limit.hpp"

#include <cxxabi.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <atomic>
#include <exception>
#include <typeinfo>
#include <charconv>
#include <csignal>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <boost/exception/diagnostic_information.hpp>

extern char** environ;

namespace kova::testkit {

namespace {

void write_err(std::string_view text) {
  while (!text.empty()) {
    const auto n = ::write(STDERR_FILENO, text.data(), text.size());
    if (n <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

std::optional<std::string> find_gdb() {
  const char* path = std::getenv("PATH");
  std::string_view rest = path != nullptr ? path : "/usr/bin:/bin";
  while (!rest.empty()) {
    const auto colon = rest.find(':');
    const std::string_view dir = rest.substr(0, colon);
    rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
    if (dir.empty()) continue;
    const std::string candidate = std::string(dir) + "/gdb";
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return std::nullopt;
}

std::chrono::seconds test_limit() {
  const char* text = std::getenv("KOVA_TEST_LIMIT");
  if (text == nullptr || *text == '\0') return kTestLimit;
  long seconds = 0;
  const std::string_view view(text);
  const auto [end, ec] = std::from_chars(view.data(), view.data() + view.size(), seconds);
  if (ec != std::errc() || end != view.data() + view.size() || seconds < 0) return kTestLimit;
  return std::chrono::seconds(seconds);
}

// The watchdog's state outlives the listener gtest deletes at exit: its thread may still look.
struct WatchState {
  std::chrono::seconds limit{};
  std::mutex mu;
  std::condition_variable cv;
  std::optional<std::chrono::steady_clock::time_point> deadline;
  std::chrono::steady_clock::time_point started{};
  std::string name;

  void watch() {
    std::unique_lock lock(mu);
    for (;;) {
      if (!deadline) {
        cv.wait(lock);
        continue;
      }
      if (std::chrono::steady_clock::now() < *deadline) {
        cv.wait_until(lock, *deadline);
        continue;
      }
      const auto ran = std::chrono::duration_cast<std::chrono::seconds>(*deadline - started);
      const std::string why = name + " ran past its limit of " + std::to_string(ran.count()) + " s";
      lock.unlock();
      write_err("\n[  LIMIT   ] " + why + "\n");
      print_all_stacks(why);
      write_err("[  FAILED  ] " + why + "\n");
      // Destructors could wait on the very threads that hang.
      std::_Exit(1);
    }
  }
};

WatchState* watch_state = nullptr;  // set once, before the tests run

class Watchdog final : public ::testing::EmptyTestEventListener {
 public:
  explicit Watchdog(WatchState* state) : state_(state) {}
  void OnTestStart(const ::testing::TestInfo& test) override {
    std::lock_guard lock(state_->mu);
    state_->name = std::string(test.test_suite_name()) + "." + test.name();
    state_->started = std::chrono::steady_clock::now();
    state_->deadline = state_->started + state_->limit;
    state_->cv.notify_all();
  }
  void OnTestEnd(const ::testing::TestInfo&) override {
    std::lock_guard lock(state_->mu);
    state_->deadline.reset();
    state_->cv.notify_all();
  }

 private:
  WatchState* state_;
};

}  // namespace

void print_all_stacks(std::string_view why) {
  static std::mutex one_at_a_time;
  std::lock_guard lock(one_at_a_time);
  write_err("---- stacks of every thread: " + std::string(why) + " ----\n");
  const auto gdb = find_gdb();
  if (!gdb) {
    write_err("(gdb is not installed: no stacks)\n");
    return;
  }
  // Where only a process's ancestors may trace it, the debugger is let in explicitly.
  (void)::prctl(PR_SET_PTRACER, PR_SET_PTRACER_ANY, 0, 0, 0);
  const std::string pid = std::to_string(::getpid());
  std::vector<std::string> args = {*gdb,     "--batch", "-nx", "-p", pid, "-ex", "set pagination off",
                                   "-ex",    "thread apply all bt"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, STDERR_FILENO, STDOUT_FILENO);
  pid_t child = 0;
  const int spawned = ::posix_spawn(&child, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) {
    write_err("(gdb could not be started)\n");
    return;
  }
  // The dump is bounded as well: a debugger that cannot attach is given up on.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  for (;;) {
    int status = 0;
    const pid_t done = ::waitpid(child, &status, WNOHANG);
    if (done == child || (done < 0 && errno != EINTR)) break;
    if (std::chrono::steady_clock::now() >= give_up) {
      ::kill(child, SIGKILL);
      ::waitpid(child, &status, 0);
      write_err("(gdb did not finish within 120 s)\n");
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  write_err("---- end of stacks ----\n");
}

void install_test_time_limit() {
  const auto limit = test_limit();
  if (limit.count() == 0) return;
  auto* state = new WatchState;  // never freed: the thread watches until the program ends
  state->limit = limit;
  watch_state = state;
  std::thread([state] { state->watch(); }).detach();
  ::testing::UnitTest::GetInstance()->listeners().Append(new Watchdog(state));
}

void extend_test_limit(std::chrono::seconds total) {
  if (watch_state == nullptr) return;
  std::lock_guard lock(watch_state->mu);
  if (!watch_state->deadline) return;
  watch_state->deadline = std::max(*watch_state->deadline, watch_state->started + total);
  watch_state->cv.notify_all();
}

namespace {

std::string exception_type_name() {
  const std::type_info* type = abi::__cxa_current_exception_type();
  if (type == nullptr) return "no exception";
  int status = 0;
  char* readable = abi::__cxa_demangle(type->name(), nullptr, nullptr, &status);
  std::string name = status == 0 && readable != nullptr ? readable : type->name();
  std::free(readable);
  return name;
}

// The exception's text, and for Boost's exceptions (Asio throws those) where it was thrown.
std::string exception_text() {
  try {
    throw;
  } catch (const boost::exception& e) {
    return boost::diagnostic_information(e);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "(not a std::exception)";
  }
}

// Set once the end of the program has been told, so that the abort that follows the terminate
// printer is not told again.
std::atomic<bool> end_told{false};
// The test program's own process: a child it forks (one that reads a document meant to stop the
// parser, say) inherits the handler, and its abort is the test's expected result, not an end to
// tell.
pid_t told_process = 0;

std::string running_test() {
  if (const auto* test = ::testing::UnitTest::GetInstance()->current_test_info()) {
    return std::string(" in ") + test->test_suite_name() + "." + test->name();
  }
  return {};
}

// An abort that did not come through std::terminate (a failed assertion of the C library's, say):
// the running test and every thread's stack, then the abort goes on. Not safe for a signal
// handler, but the program is ending, and the time limit's watchdog still ends one that hangs here.
void on_abort(int) {
  if (::getpid() == told_process && !end_told.exchange(true)) {
    const std::string why = "SIGABRT" + running_test();
    write_err("\n[ABORT] " + why + "\n");
    print_all_stacks(why);
  }
  ::signal(SIGABRT, SIG_DFL);
  ::raise(SIGABRT);
}

[[noreturn]] void print_and_abort() {
  end_told = true;
  const std::string why = "std::terminate" + running_test();
  std::string text = "\n[TERMINATE] " + why + "\n";
  if (std::current_exception()) {
    text += "exception: " + exception_type_name() + "\n" + exception_text() + "\n";
  } else {
    text += "no exception is being handled\n";
  }
  write_err(text);
  print_all_stacks(why);
  std::abort();
}

}  // namespace

void install_terminate_printer() {
  std::set_terminate(print_and_abort);
  told_process = ::getpid();
  struct sigaction told {};
  told.sa_handler = on_abort;
  sigemptyset(&told.sa_mask);
  ::sigaction(SIGABRT, &told, nullptr);
}

namespace detail {

std::string describe(std::source_location where) {
  return std::filesystem::path(where.file_name()).filename().string() + ":" + std::to_string(where.line());
}

std::string describe(std::chrono::nanoseconds limit) {
  if (limit % std::chrono::seconds(1) == std::chrono::nanoseconds(0))
    return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(limit).count()) + " s";
  return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(limit).count()) + " ms";
}

void task_never_ended(const std::string& what) {
  write_err("[  FAILED  ] the task waited for at " + what + " did not end after being aborted\n");
  std::_Exit(1);
}

}  // namespace detail

}  // namespace kova::testkit
