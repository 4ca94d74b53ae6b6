// End to end: what a kernel's cells do stays within bounds the application sets. Their raw output
// stays out of the log at the default level, and a flood of data requests against a provider
// that never answers keeps the application's memory in bounds.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <string>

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

}  // namespace
}  // namespace kova::app
