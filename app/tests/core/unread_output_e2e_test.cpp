// End to end: a client that stops reading kova's output never keeps kova from ending. Its output
// goes to a pipe (a named one the test holds open and never reads), its calls pile up answers
// behind it, and then its input ends or an end signal comes: kova exits, and the next start on
// the same data root runs. An end signal once the end has begun ends the process at once.
#include <fcntl.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "kova/testkit/fake_server.hpp"
#include "test_support.hpp"

namespace kova::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// kova with its standard output on a named pipe the test opens and never reads.
struct UnreadKova {
  test_support::TempDir folder{"kova-unread"};
  fs::path fifo = folder.path() / "output";
  int unread = -1;
  std::optional<test_support::HeadlessApp> kova;

  explicit UnreadKova(std::map<std::string, std::string> endpoints = {}) {
    EXPECT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    kova.emplace(test_support::HeadlessOptions{
        .endpoints = std::move(endpoints),
        .folder = folder.path(),
        .launcher = {"/bin/sh", "-c", "exec \"$0\" > '" + fifo.string() + "'"}});
    // Opened for reading, the pipe lets the shell's open for writing through.
    unread = ::open(fifo.c_str(), O_RDONLY);
    EXPECT_GE(unread, 0);
  }
  ~UnreadKova() {
    if (unread >= 0) ::close(unread);
  }

  // What waits in the pipe, unread.
  int waiting() const {
    int n = 0;
    return ::ioctl(unread, FIONREAD, &n) == 0 ? n : -1;
  }
  // Calls whose answers fill the pipe, and more of them wait behind it.
  void pile_up_answers() {
    for (int i = 0; i < 20000; ++i) kova->send(R"({"id":)" + std::to_string(i + 1) + R"(,"cmd":"get_health"})");
    // Their answers come to more than the pipe and what kova holds for it: half a pipe unread
    // says the client's reading has stopped with kova's writing under way.
    const int pipe_bytes = ::fcntl(unread, F_GETPIPE_SZ);
    ASSERT_GT(pipe_bytes, 0);
    ASSERT_TRUE(testkit::wait_until([&] { return waiting() >= pipe_bytes / 2; }, 60s)) << waiting();
  }
};

enum class End { Input, Signal };

class UnreadOutputEnd : public ::testing::TestWithParam<End> {};

// The answers wait on a reader that does not read; the end drops them and kova exits, the log
// saying what was left unread; the data root is free for the next start.
TEST_P(UnreadOutputEnd, KovaExitsAndTheNextStartRuns) {
  UnreadKova run;
  ASSERT_TRUE(run.kova->wait_ready());
  run.pile_up_answers();
  if (GetParam() == End::Input) {
    run.kova->close_input();
  } else {
    ASSERT_EQ(::kill(run.kova->pid(), SIGTERM), 0);
  }
  EXPECT_EQ(run.kova->wait_exit(30s), 0);
  EXPECT_NE(run.kova->err().find("event=output_unread_at_exit"), std::string::npos);

  test_support::HeadlessApp next({.folder = run.folder.path()});
  ASSERT_TRUE(next.wait_ready());
  EXPECT_TRUE(next.call("get_health").ok);
  next.close_input();
  EXPECT_EQ(next.wait_exit(), 0);
}

INSTANTIATE_TEST_SUITE_P(InputOrSignal, UnreadOutputEnd, ::testing::Values(End::Input, End::Signal),
                         [](const auto& info) { return info.param == End::Input ? "EndOfInput" : "EndSignal"; });

// The end of input waits for a call on its way (to a provider that never answers): an end
// signal then ends the process at once, as a second one does after a first.
TEST(UnreadOutputEnd, AnEndSignalOnceTheInputHasEndedEndsTheProcessAtOnce) {
  testkit::FakeServer silent;
  testkit::Reply never;
  never.never = true;
  silent.route("*", "/*", never);
  test_support::HeadlessApp kova({.endpoints = {{"finnhub", silent.base_url()}}});
  ASSERT_TRUE(kova.wait_ready());
  ASSERT_TRUE(kova.call("set_provider_credential",
                        R"({"input":{"providerId":"finnhub","fieldId":"apiKey","value":"k"}})")
                  .ok);
  kova.send(R"({"id":900,"cmd":"test_provider","args":{"input":{"providerId":"finnhub"}}})");
  ASSERT_TRUE(testkit::wait_until([&] { return silent.request_count() > 0; }, 20s));
  kova.close_input();
  ASSERT_TRUE(kova.wait_err("event=end_of_input"));
  ASSERT_EQ(::kill(kova.pid(), SIGTERM), 0);
  EXPECT_EQ(kova.wait_exit(), 128 + SIGTERM);
}

}  // namespace
}  // namespace kova::app
