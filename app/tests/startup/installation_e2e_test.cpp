// End to end: kova finds its helpers (the page reader, the keeper, the kernels' first process) in
// its installation folder alone. Run from a working folder that holds programs of those names,
// with /proc hidden (a tmpfs over it in a mount namespace of kova's own), none of them runs: pages
// and feeds could not be read, kernels, AI tools and links are not started, each with a sentence
// that says why, and a kill -9 of kova leaves nothing it started. An installation without its
// keeper starts nothing for the user either.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "kova/json/json.hpp"
#include "kova/testkit/fake_server.hpp"
#include "news/news_read_e2e_support.hpp"
#include "python/python_fixtures.hpp"
#include "test_support.hpp"

namespace kova::app {
namespace {

namespace fs = std::filesystem;
namespace ts = test_support;
using namespace std::chrono_literals;

// A program that writes its name to the marker file when it runs, then stays a while.
void plant(const fs::path& at, const fs::path& marker) {
  std::ofstream(at) << "#!/bin/sh\necho " << at.filename().string() << " >> '" << marker.string()
                    << "'\nexec sleep 30\n";
  fs::permissions(at, fs::perms::owner_all);
}

// A machine whose working folder and PATH hold stand-ins of kova's helpers and the user's tools.
struct PlantedMachine {
  ts::TempDir dir{"kova-install-e2e"};
  fs::path work = dir.path() / "work";
  fs::path bin = dir.path() / "bin";
  fs::path home = dir.path() / "home";
  fs::path marker = dir.path() / "ran";

  PlantedMachine() {
    for (const auto& d : {work, bin, home}) fs::create_directories(d);
    for (const char* name : {"kova-page-reader", "kova-keeper", "kova-kernel-init"}) plant(work / name, marker);
    for (const char* name : {"claude", "codex", "xdg-open"}) plant(bin / name, marker);
  }
  std::map<std::string, std::string> env() const {
    return {{"PATH", bin.string() + ":/usr/bin:/bin"}, {"HOME", home.string()}};
  }
  std::string ran() const { return ts::read_file(marker); }
};

// Runs the executable (its last argument) in a user and mount namespace of its own with a tmpfs
// over /proc, from the working folder (its first). The script is fixed; the paths are arguments.
std::vector<std::string> hidden_proc_launcher(const fs::path& work) {
  return {"/usr/bin/unshare", "-r", "-m", "--propagation", "private", "/bin/sh", "-c",
          "mount -t tmpfs none /proc || exit 77; cd \"$0\" || exit 77; exec \"$1\"", work.string()};
}

bool proc_can_be_hidden(const fs::path& scratch) {
  const auto outcome = ts::run_to_exit({"/usr/bin/unshare", "-r", "-m", "--propagation", "private", "/bin/sh", "-c",
                                        "mount -t tmpfs none /proc && ! test -e /proc/self/exe"},
                                       {{"PATH", "/usr/bin:/bin"}}, scratch);
  return outcome.exit_code == 0;
}

std::string message_of(const ts::CallAnswer& answer) {
  const json::Value* m = answer.ok ? nullptr : answer.result.find("message");
  return m && m->is_string() ? m->as_string() : answer.line;
}

// A link is refused with the catalogue's answer; the log says why.
void expect_link_refused(ts::HeadlessApp& kova, const std::string& why) {
  const auto link = kova.call("open_external_url", R"({"url":"https://example.com/"})");
  ASSERT_FALSE(link.ok) << link.line;
  EXPECT_EQ(json::to_string(*link.result.find("code")), R"("external_link_refused")") << link.line;
  EXPECT_TRUE(kova.wait_err("cannot start xdg-open: " + why)) << kova.err();
}

constexpr std::string_view kUnknown =
    "kova's installation folder cannot be found (/proc/self/exe cannot be read: No such file or directory)";

TEST(InstallationE2E, WithProcHiddenNothingInTheWorkingFolderRunsAndEachRefusalSaysWhy) {
  PlantedMachine machine;
  if (!proc_can_be_hidden(machine.dir.path())) GTEST_SKIP() << "this system makes no mount namespace here";
  testkit::FakeServer host;
  // Later routes win over earlier ones: every feed is one small RSS answer.
  host.route("GET", "/*", testkit::Reply::text(R"(<?xml version="1.0"?><rss version="2.0"><channel><title>T</title>
<item><title>An item</title><link>https://www.bloomberg.com/news/x</link></item></channel></rss>)",
                                               "application/rss+xml"));
  host.route("GET", "/files/company_tickers.json", testkit::Reply::json("{}"));
  host.route("GET", "/story", testkit::Reply::text("<html><head><title>Story</title></head><body><article><p>"
                                                   "The committee explained at length what it decided.</p>"
                                                   "</article></body></html>",
                                                   "text/html; charset=utf-8"));
  ts::TempDir folder{"kova-install-e2e-app"};
  ts::install_test_runtime(folder.path() / "data root", python_test::fixture("fake_pip.py"));
  ts::HeadlessApp kova({.endpoints = {{"news", host.base_url()}, {"sec", host.base_url()}},
                        .env = machine.env(),
                        .folder = folder.path(),
                        .launcher = hidden_proc_launcher(machine.work)});
  ASSERT_TRUE(kova.wait_ready()) << kova.err();
  EXPECT_NE(kova.err().find("event=keeper_missing"), std::string::npos);

  const auto page = kova.call("get_news_article", R"({"request":{"url":")" + host.base_url() + R"(/story"}})", "main", 60s);
  ASSERT_FALSE(page.ok) << page.line;
  EXPECT_EQ(message_of(page), "that page could not be read: no page reader is started, since " + std::string(kUnknown));

  auto acked = kova.call("subscribe_news", R"({"input":{"subscriptionId":"w1","active":true},"onEvent":{"$channel":3}})");
  ASSERT_TRUE(acked.ok) << acked.line;
  auto events = kova.wait_channel(3, 2, 60s);
  ASSERT_EQ(events.size(), 2u) << kova.rest();
  const auto& sources = events[1].find("sources")->as_array();
  ASSERT_FALSE(sources.empty());
  for (const auto& s : sources) {
    SCOPED_TRACE(s.find("url")->as_string());
    ASSERT_TRUE(s.find("error")->is_string());
    EXPECT_EQ(s.find("error")->as_string(), "that feed could not be read: no page reader is started, since " + std::string(kUnknown));
  }

  const auto kernel = kova.call("python_start_kernel", R"({"widgetId":"w1","events":{"$channel":5}})");
  ASSERT_FALSE(kernel.ok) << kernel.line;
  EXPECT_EQ(message_of(kernel), "no kernel is started: " + std::string(kUnknown));

  const std::string unkept = "nothing is started for the user without its keeper: " + std::string(kUnknown);
  expect_link_refused(kova, unkept);
  const auto session = kova.call("ai_start_session",
                                 R"({"request":{"widgetId":"a1","provider":"claude","conversationId":"c"},"events":{"$channel":21}})");
  ASSERT_FALSE(session.ok) << session.line;
  EXPECT_NE(message_of(session).find(unkept), std::string::npos) << session.line;
  const auto login = kova.call("ai_begin_login", R"({"provider":"chatgpt","events":{"$channel":22}})", "main", 30s);
  ASSERT_FALSE(login.ok) << login.line;
  EXPECT_NE(message_of(login).find(unkept), std::string::npos) << login.line;

  // Nothing was started that a kill -9 could leave behind.
  ASSERT_EQ(::kill(kova.pid(), SIGKILL), 0);
  EXPECT_EQ(kova.wait_exit(), 128 + SIGKILL);
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(machine.ran(), "");
}

// Found installation, no keeper in it (the executable beside a page reader alone): the user's
// programs are refused.
TEST(InstallationE2E, WithoutItsKeeperAnInstallationStartsNothingForTheUser) {
  PlantedMachine machine;
  const news_read_e2e::StandInInstall installed;
  ts::HeadlessApp kova({.env = machine.env(), .executable = installed.exe});
  ASSERT_TRUE(kova.wait_ready()) << kova.err();
  const std::string unkept = "nothing is started for the user without its keeper: kova-keeper is missing from " +
                             installed.dir.path().string();
  expect_link_refused(kova, unkept);
  const auto session = kova.call("ai_start_session",
                                 R"({"request":{"widgetId":"a1","provider":"claude","conversationId":"c"},"events":{"$channel":21}})");
  ASSERT_FALSE(session.ok) << session.line;
  EXPECT_NE(message_of(session).find(unkept), std::string::npos) << session.line;
  kova.close_input();
  EXPECT_EQ(kova.wait_exit(), 0);
  EXPECT_EQ(machine.ran(), "");
}

}  // namespace
}  // namespace kova::app
