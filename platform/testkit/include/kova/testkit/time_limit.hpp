// Real-time limits for tests: a test that waits on a task, or a test as a whole, fails within a
// bounded time and says what it was waiting for, instead of hanging the run. Test programs only.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <expected>
#include <source_location>
#include <string>
#include <string_view>
#include <utility>

#include "kova/async/runtime.hpp"

namespace kova::testkit {

// Far beyond what any task a test waits for takes, even on a loaded machine; far below the
// per-test limit, so that the failure names the wait rather than only the test.
inline constexpr std::chrono::seconds kTaskLimit{60};
// The limit of one test unless KOVA_TEST_LIMIT (seconds, 0 for none) says otherwise.
inline constexpr std::chrono::seconds kTestLimit{180};

// Writes the stack of every thread of this process to stderr (through gdb when it is
// installed), headed by `why`.
void print_all_stacks(std::string_view why);

// Arms a watchdog for every test of the program: a test still running after the limit has
// every thread's stack printed and ends the program with a failure naming the test.
void install_test_time_limit();
// Gives the running test `total` from its start instead, for a test that waits out long limits
// of its own.
void extend_test_limit(std::chrono::seconds total);
// Makes std::terminate (an exception that left a thread or a handler, say) print the running
// test, the exception's type, text and throw site, and every thread's stack before the abort,
// and any other abort (a failed assertion of the C library's) print the running test and every
// thread's stack, so that a rare abort names its place.
void install_terminate_printer();

namespace detail {
std::string describe(std::source_location where);
std::string describe(std::chrono::nanoseconds limit);
[[noreturn]] void task_never_ended(const std::string& what);
}  // namespace detail

// Runs the task on the runtime and waits for its end, at most `limit` of real time. A task still
// running then fails the test, naming the call that waited (`where`) and showing every thread's
// stack; the task is aborted and its cancellation is the result.
template <class T>
std::expected<T, async::JoinError> block_on(async::Runtime& rt, async::Task<T> task,
                                            std::source_location where = std::source_location::current(),
                                            std::chrono::nanoseconds limit = kTaskLimit) {
  auto handle = rt.spawn(std::move(task));
  if (auto done = handle.join_blocking_for(limit)) return std::move(*done);
  const std::string what = detail::describe(where);
  ADD_FAILURE_AT(where.file_name(), static_cast<int>(where.line()))
      << "the task waited for at " << what << " did not end within " << detail::describe(limit);
  print_all_stacks("the task waited for at " + what + " did not end in time");
  handle.abort();
  // A task that does not unwind may still use what the test owns: the program cannot go on.
  if (auto done = handle.join_blocking_for(std::chrono::seconds(10))) return std::move(*done);
  detail::task_never_ended(what);
}

}  // namespace kova::testkit
