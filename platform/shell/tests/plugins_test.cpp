// The URL opener hands the URL to the desktop's handler as one argument, never through a shell.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "kova/log/log.hpp"
#include "kova/shell/shell.hpp"

namespace kova::shell {
namespace {

namespace fs = std::filesystem;

class FakeOpener : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("kova-opener-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    old_path_ = std::getenv("PATH") ? std::getenv("PATH") : "";
    ::setenv("PATH", (dir_.string() + ":/usr/bin:/bin").c_str(), 1);
  }
  void TearDown() override {
    ::setenv("PATH", old_path_.c_str(), 1);
    fs::remove_all(dir_);
  }
  // A handler that writes to its standard output, waits for the file "go" when asked to, writes
  // its arguments and ends with the exit code.
  void install(int exit_code, bool wait_for_go = false) {
    fs::path p = dir_ / "xdg-open";
    std::ofstream out(p);
    out << "#!/bin/sh\necho leaked-to-stdout\n";
    if (wait_for_go) out << "while [ ! -e '" << (dir_ / "go").string() << "' ]; do sleep 0.01; done\n";
    out << "printf '%s\\n' \"$#\" \"$1\" > '" << (dir_ / "args.tmp").string() << "'\n";
    out << "mv '" << (dir_ / "args.tmp").string() << "' '" << (dir_ / "args").string() << "'\nexit " << exit_code
        << "\n";
    out.close();
    fs::permissions(p, fs::perms::owner_all);
  }
  // The handler runs on its own: wait (by polling) until it has written its arguments.
  std::string args() {
    for (int i = 0; i < 100000 && !fs::exists(dir_ / "args"); ++i) std::this_thread::yield();
    std::ifstream in(dir_ / "args");
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  fs::path dir_;
  std::string old_path_;
};

TEST_F(FakeOpener, UrlIsOneArgument) {
  install(0);
  const std::string url = "https://example.com/a b;$(touch x)&c=\"d\"";
  ASSERT_TRUE(open_url(url));
  EXPECT_EQ(args(), "1\n" + url + "\n");
  EXPECT_FALSE(fs::exists(dir_ / "x"));
}

// The caller is not held while the handler runs, and the handler's output never reaches the
// process's standard output (the protocol stream in headless mode).
TEST_F(FakeOpener, HandlerRunsOnItsOwnWithoutStandardOutput) {
  install(0, true);
  int pipe_fds[2];
  ASSERT_EQ(::pipe2(pipe_fds, O_CLOEXEC | O_NONBLOCK), 0);
  std::fflush(stdout);
  const int saved = ::dup(1);
  ::dup2(pipe_fds[1], 1);
  auto r = open_url("https://example.com/");
  std::fflush(stdout);
  ::dup2(saved, 1);
  ::close(saved);
  ::close(pipe_fds[1]);
  ASSERT_TRUE(r);
  EXPECT_FALSE(fs::exists(dir_ / "args"));  // still waiting for "go"
  std::ofstream(dir_ / "go") << "";
  EXPECT_EQ(args(), "1\nhttps://example.com/\n");
  char buf[256];
  const ssize_t n = ::read(pipe_fds[0], buf, sizeof buf);
  ::close(pipe_fds[0]);
  EXPECT_LE(n, 0) << std::string(buf, n > 0 ? static_cast<std::size_t>(n) : 0);
}

TEST_F(FakeOpener, HandlerFailureIsLogged) {
  log::Capture capture;
  install(4);
  ASSERT_TRUE(open_url("https://example.com"));
  for (int i = 0; i < 100000 && capture.events("open_url_failed").empty(); ++i) std::this_thread::yield();
  auto failed = capture.events("open_url_failed");
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].line, "event=open_url_failed status=4");
}

}  // namespace
}  // namespace kova::shell
