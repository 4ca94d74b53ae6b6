// subscribe_option_quotes and unsubscribe_option_quotes through the dispatcher: the checks, the
// one batch of an unavailable source, live batches from a scripted Interactive Brokers session,
// and the hub's reset by a credential change.
#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "command_harness.hpp"
#include "brokers/ibkr_link.hpp"
#include "core/credential_vault.hpp"
#include "commands/dispatcher.hpp"
#include "core/state.hpp"
#include "kova/app/test_support/headless_app.hpp"
#include "kova/async/task.hpp"
#include "kova/broker/ibkr/testing/scripted_tws.hpp"
#include "kova/json/parse.hpp"
#include "kova/os_keystore/keystore.hpp"
#include "kova/shell/invoke.hpp"
#include "kova/testkit/fake_server.hpp"
#include "options/option_quote_feed.hpp"
#include "startup/change_followers.hpp"
#include "test_support.hpp"

namespace kova::app {
namespace {

using test_support::Answer;

constexpr const char* kCall = "SPY270115C00100000";
constexpr const char* kNoSource =
    "Add Alpaca paper credentials in KEYS, or connect Interactive Brokers in BROK, to enrich bid/ask with quotes.";

class OptionQuoteCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    subscribe_change_followers(state_.notices());
    auto keystore = os_keystore::key_file_keystore(tmp_.path() / "key");
    vault_ = *credential_vault::open(tmp_.path(), *keystore);
    state_.install_vault(vault_);
  }

  // The call's answer; every payload of its channel lands in `pages_[channel]`.
  Answer call(const std::string& command, const std::string& args, const std::string& window = "main") {
    const auto slot = harness_.reserve();
    auto c = harness_.make_call(command, args, window, slot);
    c.channels = std::make_shared<const shell::Channel::Sink>([this](std::uint64_t id, std::string payload) {
      std::lock_guard lock(mu_);
      pages_[id].push_back(std::move(payload));
    });
    if (!dispatch_command(harness_.env, c)) return Answer{};
    EXPECT_TRUE(harness_.wait_answers(slot + 1));
    return harness_.answer(slot);
  }
  Answer subscribe(const std::string& input, int channel, const std::string& window = "main") {
    return call("subscribe_option_quotes",
                R"({"input":)" + input + R"(,"onEvent":{"$channel":)" + std::to_string(channel) + "}}", window);
  }
  std::vector<json::Value> page(std::uint64_t id) {
    std::lock_guard lock(mu_);
    std::vector<json::Value> out;
    for (const auto& p : pages_[id]) out.push_back(json::parse(p).value());
    return out;
  }
  // Waits for a batch on the channel that satisfies `want`.
  bool page_shows(std::uint64_t id, const std::function<bool(const json::Value&)>& want) {
    return testkit::wait_until([&] {
      for (const auto& batch : page(id))
        if (want(batch)) return true;
      return false;
    });
  }
  std::shared_ptr<broker::ibkr::testing_tws::ScriptedTws> connect_ibkr() {
    auto tws = std::make_shared<broker::ibkr::testing_tws::ScriptedTws>();
    auto guard = harness_.runtime().block_on(ibkr_link(state_)->state.lock_for(kova::app::kLinkWait)).value().value();
    guard->session = broker::ibkr::testing_tws::scripted_session(tws);
    return tws;
  }

  test_support::TempDir tmp_{"kova-option-quotes"};
  std::shared_ptr<CredentialVault> vault_;
  AppState state_{AppConfig{}};
  test_support::CommandHarness harness_{&state_};
  std::mutex mu_;
  std::map<std::uint64_t, std::vector<std::string>> pages_;
};

TEST_F(OptionQuoteCommands, InputChecksLookAtTheTrimmedIdAndTheSymbolsAsSent) {
  const std::string long_symbol = "  " + std::string(31, 'A');  // 33 bytes as sent, 31 trimmed
  auto symbols = [](int n) {
    std::string list = "[";
    for (int i = 0; i < n; ++i) list += std::string(i ? "," : "") + "\"" + kCall + "\"";
    return list + "]";
  };
  struct Case {
    std::string input;
    bool accepted;
  } cases[] = {
      {R"({"subscriptionId":"  abc-1  ","symbols":[]})", true},
      {R"({"subscriptionId":")" + std::string(128, 'a') + R"(","symbols":[]})", true},
      {R"({"subscriptionId":")" + std::string(129, 'a') + R"(","symbols":[]})", false},
      {R"({"subscriptionId":"a.b","symbols":[]})", false},
      {R"({"subscriptionId":"caf\u00e9","symbols":[]})", false},
      {R"({"subscriptionId":"","symbols":[]})", false},
      {R"({"subscriptionId":"   ","symbols":[]})", false},
      {R"({"subscriptionId":"q","symbols":)" + symbols(200) + "}", true},
      {R"({"subscriptionId":"q","symbols":)" + symbols(201) + "}", false},
      {R"({"subscriptionId":"q","symbols":[")" + long_symbol + R"("]})", false},
      {R"({"subscriptionId":"q","symbols":["   "]})", false},
  };
  int channel = 10;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input.substr(0, 80));
    auto answer = subscribe(c.input, ++channel);
    EXPECT_EQ(answer.ok, c.accepted) << answer.json;
    if (!c.accepted) {
      EXPECT_NE(answer.json.find(R"("code":"market_request_invalid")"), std::string::npos) << answer.json;
      EXPECT_TRUE(page(channel).empty());
    }
  }
}

TEST_F(OptionQuoteCommands, UnavailableSourceSendsOneUnconfiguredBatchAndRegistersNothing) {
  auto answer = subscribe(R"({"subscriptionId":"  abc-1  ","symbols":[")" + std::string(kCall) + R"(",")" + kCall +
                              R"("]})",
                          7);
  ASSERT_TRUE(answer.ok) << answer.json;
  EXPECT_EQ(answer.json, R"({"subscriptionId":"  abc-1  ","symbolCount":0})");
  auto batches = page(7);
  ASSERT_EQ(batches.size(), 1u);
  EXPECT_EQ(batches[0].find("subscriptionId")->as_string(), "  abc-1  ");
  EXPECT_EQ(batches[0].find("batchSequence")->number_text(), "0");
  EXPECT_EQ(batches[0].find("state")->as_string(), "unconfigured");
  EXPECT_TRUE(batches[0].find("quotes")->as_array().empty());
  ASSERT_EQ(batches[0].find("warnings")->as_array().size(), 1u);
  EXPECT_EQ(batches[0].find("warnings")->as_array()[0].as_string(), kNoSource);
  EXPECT_EQ(call("unsubscribe_option_quotes", R"({"input":{"subscriptionId":"  abc-1  "}})").json, "false");
  EXPECT_EQ(page(7).size(), 1u);
}

TEST_F(OptionQuoteCommands, InteractiveBrokersSubscriptionStreamsBatchesUntilUnsubscribed) {
  auto tws = connect_ibkr();
  auto answer = subscribe(R"({"subscriptionId":"chain-1","symbols":[" spy270115c00100000 ",")" + std::string(kCall) +
                              R"("]})",
                          3);
  ASSERT_TRUE(answer.ok) << answer.json;
  EXPECT_EQ(answer.json, R"({"subscriptionId":"chain-1","symbolCount":2})");
  const auto key = broker::ibkr::testing_tws::key_of(*broker::ibkr::options::parse_occ_symbol(kCall));
  ASSERT_TRUE(testkit::wait_until([&] { return tws->requested(key); }));
  ASSERT_TRUE(page_shows(3, [](const json::Value& b) { return b.find("state")->as_string() == "connected"; }));

  tws->push(key, broker::ibkr::TickPrice{1, 1.5, std::nullopt});
  tws->push(key, broker::ibkr::TickPrice{2, 1.75, std::nullopt});
  ASSERT_TRUE(page_shows(3, [](const json::Value& b) {
    const auto& quotes = b.find("quotes")->as_array();
    return !quotes.empty() && quotes[0].find("ask")->is_string() && quotes[0].find("ask")->as_string() == "1.75";
  }));
  auto batches = page(3);
  for (const auto& b : batches) EXPECT_EQ(b.find("subscriptionId")->as_string(), "chain-1");
  const auto& last_quote = batches.back().find("quotes")->as_array()[0];
  EXPECT_EQ(last_quote.find("occSymbol")->as_string(), kCall);
  EXPECT_EQ(last_quote.find("bid")->as_string(), "1.5");
  EXPECT_EQ(last_quote.find("provider")->as_string(), "interactiveBrokers");

  // Another window's id is its own subscription; unsubscribing reaches only the caller's.
  ASSERT_TRUE(subscribe(R"({"subscriptionId":"chain-1","symbols":[]})", 4, "widget-side").ok);
  EXPECT_EQ(call("unsubscribe_option_quotes", R"({"input":{"subscriptionId":"chain-1"}})").json, "true");
  EXPECT_EQ(call("unsubscribe_option_quotes", R"({"input":{"subscriptionId":"chain-1"}})").json, "false");
  EXPECT_EQ(call("unsubscribe_option_quotes", R"({"input":{"subscriptionId":"chain-1"}})", "widget-side").json, "true");
}

TEST_F(OptionQuoteCommands, CredentialChangeClosesTheRunningHub) {
  connect_ibkr();
  ASSERT_TRUE(subscribe(R"({"subscriptionId":"s","symbols":[")" + std::string(kCall) + R"("]})", 5).ok);
  ASSERT_TRUE(page_shows(5, [](const json::Value& b) { return b.find("state")->as_string() == "connected"; }));
  auto set = call("set_provider_credential", R"({"input":{"providerId":"alpaca","fieldId":"apiKeyId","value":"id"}})");
  ASSERT_TRUE(set.ok) << set.json;
  ASSERT_TRUE(page_shows(5, [](const json::Value& b) { return b.find("state")->as_string() == "closed"; }));
  bool running = true;
  ASSERT_TRUE(option_quote_feed(state_)->with_cancel([&](auto& slot) { running = static_cast<bool>(slot); }));
  EXPECT_FALSE(running);
  EXPECT_EQ(call("unsubscribe_option_quotes", R"({"input":{"subscriptionId":"s"}})").json, "false");
  // The closed batch is the last one: the feed behind it is gone.
  const auto count = page(5).size();
  EXPECT_EQ(page(5).back().find("state")->as_string(), "closed");
  EXPECT_EQ(page(5).size(), count);
}

// The hub is dropped when any provider's credentials change, not only Alpaca's.
TEST_F(OptionQuoteCommands, OtherProvidersKeysCloseTheHubToo) {
  connect_ibkr();
  std::uint64_t channel = 6;
  for (const char* input : {R"({"input":{"providerId":"finnhub","fieldId":"apiKey","value":"f"}})",
                            R"({"input":{"providerId":"fred","fieldId":"apiKey","value":"f"}})",
                            R"({"input":{"providerId":"secEdgar","fieldId":"requestIdentity","value":"a@b.example"}})"}) {
    SCOPED_TRACE(input);
    ASSERT_TRUE(subscribe(R"({"subscriptionId":"s","symbols":[")" + std::string(kCall) + R"("]})", channel).ok);
    ASSERT_TRUE(page_shows(channel, [](const json::Value& b) { return b.find("state")->as_string() == "connected"; }));
    auto set = call("set_provider_credential", input);
    ASSERT_TRUE(set.ok) << set.json;
    ASSERT_TRUE(page_shows(channel, [](const json::Value& b) { return b.find("state")->as_string() == "closed"; }));
    bool running = true;
    ASSERT_TRUE(option_quote_feed(state_)->with_cancel([&](auto& slot) { running = static_cast<bool>(slot); }));
    EXPECT_FALSE(running);
    EXPECT_EQ(call("unsubscribe_option_quotes", R"({"input":{"subscriptionId":"s"}})").json, "false");
    ++channel;
  }
}

TEST_F(OptionQuoteCommands, HubRefusesANewIdBeyondItsCapacity) {
  connect_ibkr();
  for (int i = 0; i < 32; ++i)
    ASSERT_TRUE(subscribe(R"({"subscriptionId":"s)" + std::to_string(i) + R"(","symbols":[]})", 100 + i).ok);
  auto refused = subscribe(R"({"subscriptionId":"s32","symbols":[]})", 200);
  EXPECT_FALSE(refused.ok);
  EXPECT_NE(refused.json.find(R"("code":"realtime_capacity_reached")"), std::string::npos) << refused.json;
  EXPECT_TRUE(subscribe(R"({"subscriptionId":"s0","symbols":[")" + std::string(kCall) + R"("]})", 201).ok);
}

// The real executable without any quote source: the one batch reaches the page's channel.
TEST(OptionQuoteHeadless, UnconfiguredSubscriptionSendsItsBatchOverTheChannel) {
  test_support::HeadlessApp kova;
  ASSERT_TRUE(kova.wait_ready());
  auto acked = kova.call("subscribe_option_quotes",
                         R"({"input":{"subscriptionId":"q1","symbols":["SPY270115C00100000"]},"onEvent":{"$channel":9}})");
  ASSERT_TRUE(acked.ok) << acked.line;
  EXPECT_EQ(acked.result.find("symbolCount")->number_text(), "0");
  auto batches = kova.wait_channel(9, 1);
  ASSERT_EQ(batches.size(), 1u);
  EXPECT_EQ(batches[0].find("subscriptionId")->as_string(), "q1");
  EXPECT_EQ(batches[0].find("state")->as_string(), "unconfigured");
  EXPECT_EQ(batches[0].find("warnings")->as_array().at(0).as_string(), kNoSource);
}

}  // namespace
}  // namespace kova::app
