// The overall limit of network-bound commands: a body that never ends is stopped at its row's
// limit and answered with the unavailable kind of its catalogue; rows without a limit wait.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

#include "command_harness.hpp"
#include "commands/adapter.hpp"
#include "commands/command_limits.hpp"
#include "core/credential_vault.hpp"
#include "core/state.hpp"
#include "kova/async/clock.hpp"
#include "kova/json/parse.hpp"
#include "kova/log/log.hpp"
#include "kova/os_keystore/keystore.hpp"
#include "kova/shell/invoke.hpp"
#include "kova/testkit/fake_server.hpp"
#include "test_support.hpp"

namespace kova::app {
namespace {

using namespace std::chrono_literals;
using commands::adapt;
using commands::Null;
using commands::Result;
using test_support::Answer;
using test_support::CommandHarness;
using ::testing::StartsWith;

std::atomic<int> stopped_bodies{0};

// A call to a service that never answers.
async::Task<Result<Null>> waits_forever(commands::Context&) {
  struct Count {
    ~Count() { ++stopped_bodies; }
  } count;
  co_await async::sleep_for(24h);
  co_return Null{};
}

// Rows of the test's own, under the names whose limits they take.
constexpr CommandSpec kRows[] = {
    {"get_option_chain", kContextState, {}, Runs::Task, Pool::NoPool, false, true, adapt<&waits_forever>()},
    {"get_earnings_call_detail", kContextState, {}, Runs::Task, Pool::NoPool, false, true, adapt<&waits_forever>()},
    {"get_earnings_call_transcript", kContextState, {}, Runs::Task, Pool::NoPool, false, true,
     adapt<&waits_forever>()},
    {"load_workspace", kContextState, {}, Runs::Task, Pool::NoPool, false, true, adapt<&waits_forever>()},
};

std::size_t start(CommandHarness& harness, const CommandSpec& row) {
  const std::size_t slot = harness.reserve();
  shell::Invocation call = harness.make_call(std::string(row.name), "{}", "main", slot);
  row.handler.entry(row, harness.env, call);
  return slot;
}

TEST(CommandLimits, ABodyThatNeverEndsIsAnsweredAtItsRowsLimit) {
  auto clock = std::make_shared<async::ManualClock>();
  AppState state(AppConfig{});
  CommandHarness harness(&state, {2, 2, clock});
  stopped_bodies = 0;
  std::size_t slots[4];
  for (int i = 0; i < 4; ++i) slots[i] = start(harness, kRows[i]);
  // Each body sleeps; the three limited rows also wait on their limit.
  ASSERT_TRUE(clock->wait_for_sleepers(7));

  ASSERT_EQ(commands::network_limit("get_option_chain"), 45s);
  clock->advance(30s);  // the earnings-call detail's limit
  ASSERT_TRUE(harness.wait_answers(1));
  EXPECT_THAT(harness.answer(slots[1]).json,
              StartsWith(R"({"code":"earnings_call_unavailable","message":"the earnings-call listing could not be reached")"));
  clock->advance(15s);
  ASSERT_TRUE(harness.wait_answers(3));
  EXPECT_THAT(harness.answer(slots[0]).json, StartsWith(R"({"code":"provider_unavailable",)"));
  EXPECT_THAT(harness.answer(slots[2]).json, StartsWith(R"({"code":"earnings_call_unavailable","message":"that file)"));
  // The stopped bodies are gone; the row without a limit still waits.
  EXPECT_TRUE(testkit::wait_until([&] { return stopped_bodies.load() == 3; }));
  EXPECT_FALSE(harness.answer(slots[3]).received);
  EXPECT_FALSE(commands::network_limit("load_workspace"));
}

// The chart and peer loads run under the wrapper's own 30 s deadline: with the LSE stand-in
// silent, that deadline answers and logs, not the command's limit behind it.
TEST(CommandLimits, TheWrappersDeadlineAnswersBeforeTheCommandsLimit) {
  const std::string instrument =
      R"({"id":"equity:AAPL","symbol":"AAPL","displayName":"Apple","assetClass":"equity",)"
      R"("currency":"USD","exchange":null,"contractMultiplier":"1"})";
  const std::pair<std::string, std::string> calls[] = {
      {"get_chart_history",
       R"({"request":{"instrument":)" + instrument + R"(,"providerSymbol":"AAPL","providerDataset":"stocks",)"
       R"("interval":"oneDay","window":{"kind":"daily","range":"ytd"},"includeHeikinAshi":false}})"},
      {"get_company_peers", R"({"request":{"ticker":"AAPL"}})"},
  };
  for (const auto& [command, args] : calls) {
    SCOPED_TRACE(command);
    test_support::TempDir tmp{"kova-limits"};
    auto keystore = os_keystore::key_file_keystore(tmp.path() / "key");
    auto vault = *credential_vault::open(tmp.path(), *keystore);
    ASSERT_TRUE(credential_vault::write_secret(*vault, "lse.apiKey", secret_store::SecretBytes::copy_of("lse-key")));
    testkit::FakeServer silent;
    testkit::Reply never;
    never.never = true;
    silent.route("*", "/*", never);
    AppConfig config;
    config.endpoints = *Endpoints::with_overrides(R"({"yahoo":")" + silent.base_url() + R"(","lse.rest":")" +
                                                  silent.base_url() + R"(/vault","lse.stream":")" + silent.ws_url() +
                                                  R"("})");
    AppState state(std::move(config));
    state.install_vault(vault);
    auto clock = std::make_shared<async::ManualClock>(
        async::WallTime{std::chrono::system_clock::now().time_since_epoch()});
    CommandHarness harness(&state, {2, 2, clock});
    log::Capture capture;
    ASSERT_TRUE(harness.send(command, args));
    ASSERT_TRUE(testkit::wait_until([&] { return silent.request_count() > 0; }));
    ASSERT_TRUE(clock->wait_for_sleepers(2));  // the command's limit and the wrapper's deadline
    clock->advance(30s);
    ASSERT_TRUE(harness.wait_answers(1));
    const auto answer = json::parse(harness.answer(0).json).value();
    ASSERT_NE(answer.find("code"), nullptr) << harness.answer(0).json;
    EXPECT_EQ(answer.find("code")->as_string(), "provider_unavailable");
    const auto timed_out = capture.events("provider_operation_timed_out");
    ASSERT_EQ(timed_out.size(), 1u);
    const std::string operation = command == "get_chart_history" ? "chart_history" : "company_peers";
    EXPECT_EQ(timed_out[0].line, "event=provider_operation_timed_out operation=" + operation + " elapsed_ms=30000");
    EXPECT_TRUE(capture.events("command_time_limit_passed").empty());
  }
  EXPECT_GT(*commands::network_limit("get_chart_history"), 30s);
  EXPECT_GT(*commands::network_limit("get_company_peers"), 30s);
}

}  // namespace
}  // namespace kova::app
