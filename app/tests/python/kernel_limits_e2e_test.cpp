// End to end: what a kernel's cells do stays within bounds the application sets. Their raw output
// stays out of the log at the default level, a flood of data requests against a provider that
// never answers keeps the application's memory in bounds, and the processes they start end with
// the kernel.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "../market/lse_vault_fake.hpp"
#include "kova/testkit/fake_server.hpp"
#include "python_fixtures.hpp"

namespace kova::app {
namespace {

using namespace python_test;
using namespace std::chrono_literals;

// The resident size of a process, in bytes.
std::optional<long long> resident_bytes(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string field; std::getline(status, field);) {
    if (field.starts_with("VmRSS:")) return std::stoll(field.substr(6)) * 1024;  // kB
  }
  return std::nullopt;
}

// The channel's messages until the cell's "finished", waiting at most `limit` in all.
bool finished(test_support::HeadlessApp& kova, std::string_view cell, std::chrono::seconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    for (const auto& m : kova.wait_channel(kEvents, 1, 200ms)) {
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

// A cell's processes that leave the kernel's group for a session of their own (a server started
// with start_new_session, a double fork with setsid) end with the kernel, and with the
// application.
constexpr std::string_view kEscapes =
    "import os, subprocess, time\n"
    "a = subprocess.Popen(['sleep', '300'], start_new_session=True)\n"
    "r, w = os.pipe()\n"
    "pid = os.fork()\n"
    "if pid == 0:\n"
    "    os.setsid()\n"
    "    if os.fork() == 0:\n"
    "        os.write(w, b'%d' % os.getpid())\n"
    "        os.execvp('sleep', ['sleep', '300'])\n"
    "    os._exit(0)\n"
    "os.waitpid(pid, 0)\n"
    "os.close(w)\n"
    "print(a.pid, int(os.read(r, 64)))";

// Running: in the table and not a zombie.
bool running(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto close = text.rfind(')');
  return close != std::string::npos && text.substr(close + 2, 1) != "Z";
}

std::vector<pid_t> escapes_of(KernelApp& app, const std::string& widget, std::uint64_t channel) {
  const std::string text = printed_text(app.run(widget, "escape", std::string(kEscapes), "{}", channel));
  std::istringstream words(text);
  pid_t a = 0, b = 0;
  words >> a >> b;
  EXPECT_GT(a, 0) << text;
  EXPECT_GT(b, 0) << text;
  return {a, b};
}

TEST(PythonKernelLimitsE2E, WhatACellStartsInASessionOfItsOwnEndsWithItsKernel) {
  KernelApp app;
  ASSERT_TRUE(app.kova->wait_ready());
  app.start("w1");
  const auto first = escapes_of(app, "w1", kEvents);
  for (pid_t pid : first) EXPECT_TRUE(running(pid)) << pid;
  ASSERT_TRUE(app.call("python_shutdown_kernel", R"({"widgetId":"w1"})").ok);
  for (pid_t pid : first) {
    EXPECT_TRUE(testkit::wait_until([&] { return !running(pid); }, 3s)) << pid;
  }

  // At the application's exit.
  app.start("w2", 2);
  const auto second = escapes_of(app, "w2", 2);
  for (pid_t pid : second) EXPECT_TRUE(running(pid)) << pid;
  app.kova->close_input();
  EXPECT_EQ(app.kova->wait_exit(), 0);
  for (pid_t pid : second) {
    EXPECT_TRUE(testkit::wait_until([&] { return !running(pid); }, 3s)) << pid;
  }
}

}  // namespace
}  // namespace kova::app
