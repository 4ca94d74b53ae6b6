// The real-time limits: a task that does not end fails its wait by name, and a test that runs
// past its limit, or an exception that ends its program, ends it with every thread's stack.
#include <elf.h>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "kova/async/cancellation.hpp"
#include "kova/async/runtime.hpp"
#include "kova/async/task.hpp"
#include "kova/testkit/time_limit.hpp"

extern char** environ;

namespace kova::testkit {
namespace {

TEST(TimeLimit, ATaskThatDoesNotEndFailsItsWaitByNameAndIsAborted) {
  async::Runtime rt({.worker_threads = 2});
  async::CancellationToken never;
  EXPECT_EQ(block_on(rt, []() -> async::Task<int> { co_return 3; }()).value(), 3);
  std::expected<void, async::JoinError> waited;
  const auto here = std::source_location::current();
  EXPECT_NONFATAL_FAILURE(waited = block_on(rt, never.cancelled(), here, std::chrono::milliseconds(50)),
                          "time_limit_test.cpp:" + std::to_string(here.line()) + " did not end within 50 ms");
  ASSERT_FALSE(waited);
  EXPECT_TRUE(waited.error().is_cancelled());
}

// Whether this program was built with line tables, which the debugger needs to name a frame's
// file and line: a section ".debug_line" in its own file.
bool carries_line_tables() {
  const int fd = ::open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool found = false;
  Elf64_Ehdr header{};
  if (::pread(fd, &header, sizeof header, 0) == static_cast<ssize_t>(sizeof header) &&
      header.e_ident[EI_CLASS] == ELFCLASS64 && header.e_shentsize == sizeof(Elf64_Shdr) &&
      header.e_shstrndx < header.e_shnum) {
    std::vector<Elf64_Shdr> sections(header.e_shnum);
    const auto bytes = static_cast<ssize_t>(sections.size() * sizeof(Elf64_Shdr));
    if (::pread(fd, sections.data(), static_cast<std::size_t>(bytes), static_cast<off_t>(header.e_shoff)) == bytes) {
      const Elf64_Shdr& names = sections[header.e_shstrndx];
      std::string table(names.sh_size, '\0');
      if (::pread(fd, table.data(), table.size(), static_cast<off_t>(names.sh_offset)) ==
          static_cast<ssize_t>(table.size())) {
        for (const auto& section : sections) {
          if (section.sh_name < table.size() && std::string_view(table.c_str() + section.sh_name) == ".debug_line") {
            found = true;
          }
        }
      }
    }
  }
  ::close(fd);
  return found;
}

// Run only as the program the next test starts.
TEST(TimeLimit, Overrun) {
  if (std::getenv("KOVA_TIME_LIMIT_OVERRUN") == nullptr) GTEST_SKIP() << "started by the test below";
  std::this_thread::sleep_for(std::chrono::seconds(60));
}

// This program run again on one test, with the environment it is given in place of the limit's
// own: what it wrote, and how it ended.
struct Ran {
  std::string output;
  int status = 0;
};

Ran run_alone(const std::string& test, std::vector<std::string> env) {
  Ran ran;
  int out[2];
  EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, out[1], STDERR_FILENO);
  std::vector<std::string> args = {"/proc/self/exe", "--gtest_filter=" + test};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string_view entry(*e);
    if (!entry.starts_with("KOVA_TEST_LIMIT=") && !entry.starts_with("GTEST_")) env.emplace_back(entry);
  }
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  pid_t child = 0;
  const int spawned = ::posix_spawn(&child, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  EXPECT_EQ(spawned, 0);
  std::string& output = ran.output;
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(50);
  for (;;) {
    pollfd p{out[0], POLLIN, 0};
    if (::poll(&p, 1, 100) > 0) {
      char buf[4096];
      const auto n = ::read(out[0], buf, sizeof buf);
      if (n <= 0) break;
      output.append(buf, static_cast<std::size_t>(n));
    }
    if (std::chrono::steady_clock::now() >= give_up) {
      ::kill(child, SIGKILL);
      break;
    }
  }
  ::close(out[0]);
  EXPECT_EQ(::waitpid(child, &ran.status, 0), child);
  return ran;
}

TEST(TimeLimit, ATestPastItsLimitPrintsEveryStackAndFailsTheProgram) {
  auto [output, status] = run_alone("TimeLimit.Overrun", {"KOVA_TEST_LIMIT=1", "KOVA_TIME_LIMIT_OVERRUN=1"});
  ASSERT_TRUE(WIFEXITED(status)) << output;
  EXPECT_EQ(WEXITSTATUS(status), 1);
  EXPECT_NE(output.find("TimeLimit.Overrun ran past its limit of 1 s"), std::string::npos) << output;
  EXPECT_NE(output.find("stacks of every thread"), std::string::npos) << output;
  // With a debugger on the machine, the stacks themselves: the test's own thread sleeps in its
  // body. Every build names the functions (how fully depends on its debug information); only a
  // build with line tables names the file and line.
  if (output.find("gdb is not installed") == std::string::npos) {
    const std::size_t body = output.find("TestBody");
    ASSERT_NE(body, std::string::npos) << output;
    const std::size_t thread_start = output.rfind("\nThread ", body);
    ASSERT_NE(thread_start, std::string::npos) << output;
    const std::string stack = output.substr(thread_start, output.find("\nThread ", body) - thread_start);
    EXPECT_NE(stack.find("nanosleep"), std::string::npos) << stack;
    if (carries_line_tables()) {
      EXPECT_NE(stack.find("time_limit_test.cpp:"), std::string::npos) << stack;
    }
  }
}

// Run only as the program the next test starts.
TEST(TimeLimit, EscapedException) {
  if (std::getenv("KOVA_TERMINATE_NOW") == nullptr) GTEST_SKIP() << "started by the test below";
  std::thread([] { throw std::runtime_error("left its thread"); }).join();
}

TEST(TimeLimit, AnExceptionThatEndsTheProgramIsNamedWithEveryStack) {
  auto [output, status] = run_alone("TimeLimit.EscapedException", {"KOVA_TERMINATE_NOW=1"});
  ASSERT_TRUE(WIFSIGNALED(status)) << output;
  EXPECT_EQ(WTERMSIG(status), SIGABRT);
  EXPECT_NE(output.find("[TERMINATE] std::terminate in TimeLimit.EscapedException"), std::string::npos) << output;
  EXPECT_NE(output.find("exception: std::runtime_error\nleft its thread\n"), std::string::npos) << output;
  EXPECT_NE(output.find("stacks of every thread"), std::string::npos) << output;
}

// Run only as the program the next test starts: an abort of the C library's own, from a thread,
// after a child the test forked has aborted as it was meant to.
TEST(TimeLimit, AbortedInAThread) {
  if (std::getenv("KOVA_ABORT_NOW") == nullptr) GTEST_SKIP() << "started by the test below";
  const pid_t child = ::fork();
  if (child == 0) std::abort();
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGABRT);
  std::thread([] { std::abort(); }).join();
}

TEST(TimeLimit, AnAbortIsNamedWithEveryStack) {
  auto [output, status] = run_alone("TimeLimit.AbortedInAThread", {"KOVA_ABORT_NOW=1"});
  ASSERT_TRUE(WIFSIGNALED(status)) << output;
  EXPECT_EQ(WTERMSIG(status), SIGABRT);
  EXPECT_NE(output.find("[ABORT] SIGABRT in TimeLimit.AbortedInAThread"), std::string::npos) << output;
  EXPECT_NE(output.find("stacks of every thread"), std::string::npos) << output;
  // Told once, by the program alone: neither the child's abort nor the terminate printer's own.
  EXPECT_EQ(output.find("[ABORT]"), output.rfind("[ABORT]")) << output;
  EXPECT_EQ(output.find("stacks of every thread"), output.rfind("stacks of every thread")) << output;
}

}  // namespace
}  // namespace kova::testkit
