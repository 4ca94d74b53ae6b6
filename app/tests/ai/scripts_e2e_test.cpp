// End to end: the real executable, headless, with a test runtime and the stand-in Claude tool.
// Script runs name their artifacts within the run, runtime errors answer their display texts over
// the bridge and through ai_run_script, and a token is refused once its session is replaced or
// gone while the new one answers.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <iostream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "../market/lse_vault_fake.hpp"
#include "ai/ai_fixtures.hpp"
#include "kova/json/parse.hpp"
#include "kova/json/writer.hpp"
#include "kova/python/runtime.hpp"
#include "kova/testkit/fake_server.hpp"
#include "test_support.hpp"

namespace kova::app::ai::scripts_e2e {
namespace {

namespace fs = std::filesystem;
namespace ts = test_support;
using ::testing::HasSubstr;

// The texts of a turn's deltas, once its end has come.
std::string turn_text(ts::HeadlessApp& kova, std::uint64_t channel) {
  std::string text;
  for (int n = 0; n < 64; ++n) {
    auto events = kova.wait_channel(channel, 1, std::chrono::seconds(20));
    if (events.empty()) break;
    const std::string kind = events.front().find("kind")->as_string();
    if (kind == "textDelta") text += events.front().find("text")->as_string();
    if (kind == "turnFinished" || kind == "died") break;
  }
  return text;
}

struct Machine {
  ts::TempDir folder{"kova-ai-scripts-e2e"};
  fs::path bin = folder.path() / "bin";
  fs::path log = folder.path() / "standin.log";
  fs::path data_root = folder.path() / "data root";
  fs::path pip_dir = kova::python::runtime::runtime_dir(data_root) / "python";
  std::optional<ts::HeadlessApp> kova;

  Machine() {
    fs::create_directories(bin);
    fs::create_directories(folder.path() / "home");
    fs::copy_file(fs::path(KOVA_TEST_DIR) / "ai" / "standins" / "claude", bin / "claude");
    ts::install_test_runtime(data_root, ts::read_file(fs::path(KOVA_PYTHON_FIXTURES) / "fake_pip.py"));
    kova.emplace(ts::HeadlessOptions{.env = {{"PATH", bin.string() + ":/usr/bin:/bin"},
                                             {"HOME", (folder.path() / "home").string()},
                                             {"KOVA_STANDIN_LOG", log.string()}},
                                     .folder = folder.path()});
  }

  // The bridge tokens of the stand-in's starts, in order.
  std::vector<std::string> tokens() const {
    std::vector<std::string> out;
    std::istringstream lines(ts::read_file(log));
    for (std::string line; std::getline(lines, line);) {
      auto entry = json::parse(line);
      if (!entry || entry->find("config") == nullptr) continue;
      const auto config = json::parse(entry->find("config")->as_string()).value();
      out.push_back(config.find("mcpServers")->find("kova")->find("headers")->find("Authorization")->as_string());
    }
    return out;
  }

  // A tools/call on the bridge with that authorisation: "<status> <body>".
  std::string call_tool(const std::string& authorization) const {
    std::string url;
    std::istringstream lines(ts::read_file(log));
    for (std::string line; std::getline(lines, line);) {
      auto entry = json::parse(line);
      if (entry && entry->find("config") != nullptr) {
        url = json::parse(entry->find("config")->as_string())->find("mcpServers")->find("kova")->find("url")->as_string();
      }
    }
    const auto outcome = ts::run_to_exit(
        {"/usr/bin/python3", "-c",
         "import sys, urllib.request, urllib.error\n"
         "body = b'{\"jsonrpc\":\"2.0\",\"id\":1,\"method\":\"tools/call\",\"params\":{\"name\":\"search\","
         "\"arguments\":{\"query\":\"x\"}}}'\n"
         "r = urllib.request.Request(sys.argv[1], data=body, method='POST',"
         " headers={'Authorization': sys.argv[2], 'Content-Type': 'application/json'})\n"
         "try:\n  a = urllib.request.urlopen(r, timeout=20)\n  print(a.status, a.read().decode()[:40])\n"
         "except urllib.error.HTTPError as e:\n  print(e.code, e.read().decode())\n",
         url, authorization},
        {}, folder.path());
    return outcome.out;
  }

  void script(const std::string& conversation, const std::string& name, const std::string& code) const {
    ai_test::write_file(data_root / "quant" / "projects" / ("AI-" + conversation) / name, code);
  }
};

std::string message_of(const ts::CallAnswer& a) {
  const auto* m = a.result.find("message");
  return m != nullptr && m->is_string() ? m->as_string() : a.line;
}

TEST(AiScriptsE2E, ArtifactNamesRuntimeErrorTextsAndWithdrawnTokens) {
  Machine m;
  ASSERT_TRUE(m.kova->wait_ready());
  auto& kova = *m.kova;
  m.script("conv-s", "plot.py",
           "for i in range(2):\n"
           "    kova.chart('line', [{'name': 's', 'points': [{'time': '2024-01-02', 'value': i}]}])\n");
  m.script("conv-s", "clash.py",
           "for name in ['a', 'b', 'a']:\n"
           "    kova.chart('line', [{'name': 's', 'points': [{'time': '2024-01-02', 'value': 1}]}], name=name)\n");

  // plotly cannot be installed: the run fails with the runtime error's display text.
  ai_test::write_file(m.pip_dir / "fail_install.txt", "plotly\nCollecting plotly\nERROR: offline\n");
  EXPECT_EQ(message_of(kova.call("ai_run_script", R"({"conversation":"conv-s","name":"plot"})", "main",
                                 std::chrono::seconds(60))),
            "plotly could not be installed: the runtime archive could not be unpacked: ERROR: offline");
  fs::remove(m.pip_dir / "fail_install.txt");

  // Two runs of each script: every artifact stands in the folder once, under its run's name.
  for (const char* name : {"plot", "clash", "plot", "clash"}) {
    auto ran = kova.call("ai_run_script", std::string(R"({"conversation":"conv-s","name":")") + name + "\"}", "main",
                         std::chrono::seconds(60));
    ASSERT_TRUE(ran.ok) << ran.line;
    EXPECT_TRUE(ran.result.find("ok")->as_bool()) << ran.line;
  }
  auto listed = kova.call("ai_list_scripts", R"({"conversation":"conv-s"})");
  ASSERT_TRUE(listed.ok) << listed.line;
  std::vector<std::string> files;
  for (const auto& a : listed.result.find("artifacts")->as_array()) files.push_back(a.find("file")->as_string());
  std::sort(files.begin(), files.end());
  EXPECT_EQ(files, (std::vector<std::string>{"a-3.chart.json", "a.chart.json", "b.chart.json", "plot-1.chart.json",
                                             "plot-2.chart.json"}));

  // Over the bridge: the package tool fails with the display text.
  auto started = kova.call("ai_start_session",
                           R"({"request":{"widgetId":"w1","provider":"claude","conversationId":"conv-s"},"events":{"$channel":41}})");
  ASSERT_TRUE(started.ok) << started.line;
  ASSERT_EQ(kova.wait_channel(41, 1, std::chrono::seconds(20)).size(), 1u);
  ai_test::write_file(m.pip_dir / "fail_install.txt", "x\nERROR: No matching distribution found for x\n");
  ASSERT_TRUE(kova.call("ai_send_message", R"({"request":{"widgetId":"w1","text":"install","context":null}})").ok);
  const std::string installed = turn_text(kova, 41);
  EXPECT_THAT(installed, HasSubstr("200 "));
  EXPECT_THAT(installed, HasSubstr("the runtime archive could not be unpacked: ERROR: No matching distribution found for x"));
  EXPECT_THAT(installed, HasSubstr(R"("isError": true)"));

  // A new session of the widget withdraws the old token; the new one answers.
  auto again = kova.call("ai_start_session",
                         R"({"request":{"widgetId":"w1","provider":"claude","conversationId":"conv-s"},"events":{"$channel":42}})");
  ASSERT_TRUE(again.ok) << again.line;
  ASSERT_EQ(kova.wait_channel(42, 1, std::chrono::seconds(20)).size(), 1u);
  const auto tokens = m.tokens();
  ASSERT_EQ(tokens.size(), 2u);
  EXPECT_NE(tokens[0], tokens[1]);
  EXPECT_EQ(m.call_tool(tokens[0]), "401 unauthorised\n");
  EXPECT_THAT(m.call_tool(tokens[1]), ::testing::StartsWith("200 "));
  ASSERT_TRUE(kova.call("ai_send_message", R"({"request":{"widgetId":"w1","text":"tools","context":null}})").ok);
  EXPECT_THAT(turn_text(kova, 42), HasSubstr("23 tools: quote,"));

  // Once its session is gone, a tool call with its token is refused.
  EXPECT_EQ(json::to_string(kova.call("ai_stop_session", R"({"widgetId":"w1"})").result), "true");
  EXPECT_EQ(m.call_tool(tokens[1]), "401 unauthorised\n");
  EXPECT_EQ(m.call_tool(tokens[0]), "401 unauthorised\n");
}

// 6,000 data requests of 50 KB from an AI script against a provider that never answers: the
// kernel's bound refuses those past 256 waiting at once, as for a widget's kernel, and those
// taken end with the run (their connections to the provider close).
TEST(AiScriptsE2E, AStormOfDataRequestsIsBoundedAndEndsWithTheRun) {
  testkit::FakeServer silent;
  testkit::Reply never;
  never.never = true;
  silent.route("*", "/*", never);
  ts::TempDir folder{"kova-ai-storm-e2e"};
  const fs::path data_root = folder.path() / "data root";
  ts::install_test_runtime(data_root, ts::read_file(fs::path(KOVA_PYTHON_FIXTURES) / "fake_pip.py"));
  ai_test::write_file(data_root / "quant" / "projects" / "AI-storm" / "storm.py", ai_test::host_call_storm(6000) + R"(
end = time.time() + 120
while time.time() < end and sum(1 for w in waiters if w['reply'] is None) > 256:
    time.sleep(0.05)
print('bounded', any(refused(w) for w in waiters) and sum(1 for w in waiters if w['reply'] is None) <= 256)
)");
  ts::HeadlessApp kova(ts::HeadlessOptions{.endpoints = lse_vault_fake::endpoints(silent), .folder = folder.path()});
  ASSERT_TRUE(kova.wait_ready());
  ASSERT_TRUE(kova.call("set_provider_credential", lse_vault_fake::kStoreKey).ok);
  auto ran = kova.call("ai_run_script", R"({"conversation":"storm","name":"storm"})", "main", std::chrono::seconds(200));
  ASSERT_TRUE(ran.ok) << ran.line;
  EXPECT_EQ(ran.result.find("stdout")->as_string(), "bounded True\n") << ran.line;
  EXPECT_GT(silent.request_count(), 0u);
  EXPECT_TRUE(testkit::wait_until([&] { return silent.open_connections() == 0; }, std::chrono::seconds(30)))
      << silent.open_connections();
  EXPECT_TRUE(kova.call("get_health").ok);
}

// A script's answer says each line of its output that was dropped, where it was, as a cell's
// output does; a data request whose line was dropped fails at once, not when the request's own
// wait runs out.
TEST(AiScriptsE2E, DroppedLinesAreSaidInTheirPlacesAndADroppedDataRequestFailsAtOnce) {
  ts::TempDir folder{"kova-ai-dropped-e2e"};
  const fs::path data_root = folder.path() / "data root";
  ts::install_test_runtime(data_root, ts::read_file(fs::path(KOVA_PYTHON_FIXTURES) / "fake_pip.py"));
  ai_test::write_file(data_root / "quant" / "projects" / "AI-dropped" / "dropped.py", R"(
import time
print('R9BEFORE')
print('\udcff')
print('R9AFTER')
asked = time.monotonic()
try:
    kova.call('history', symbol='\udcff')
    print('answered')
except kova.HostError as e:
    print('refused:', e)
print('waited', 'briefly' if time.monotonic() - asked < 30 else 'long')
)");
  ts::HeadlessApp kova(ts::HeadlessOptions{.folder = folder.path()});
  ASSERT_TRUE(kova.wait_ready());
  auto ran = kova.call("ai_run_script", R"({"conversation":"dropped","name":"dropped"})", "main", std::chrono::seconds(120));
  ASSERT_TRUE(ran.ok) << ran.line;
  const std::string said = ran.result.find("stdout")->as_string();
  const std::regex expected(
      "R9BEFORE\n"
      "A line of output of [0-9]+ bytes was dropped: it is not valid UTF-8[.]\n"
      "R9AFTER\n"
      "A line of output of [0-9]+ bytes was dropped: it is not valid UTF-8[.]\n"
      "refused: the application could not read this data request: it is not valid UTF-8\n"
      "waited briefly\n");
  EXPECT_TRUE(std::regex_match(said, expected)) << said;
  EXPECT_TRUE(ran.result.find("ok")->as_bool()) << ran.line;
  std::cout << "the script with a dropped data request ran for " << ran.result.find("durationMs")->number_text() << " ms\n";
}

}  // namespace
}  // namespace kova::app::ai::scripts_e2e
