// Live option quotes end to end: the real executable on the headless front end, Alpaca
// credentials stored through the credential command, and the loopback MessagePack stream
// answering the handshake and sending quotes that reach the page's channel as batches.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "../../libs/kova-provider-alpaca/tests/alpaca_server.hpp"
#include "kova/app/test_support/headless_app.hpp"
#include "kova/json/writer.hpp"
#include "kova/testkit/fake_server.hpp"
#include "kova/testkit/process_state.hpp"
#include "large_frames.hpp"

namespace kova::app {
namespace {

namespace fake = provider::alpaca::test;
using namespace std::chrono_literals;

constexpr const char* kCall = "SPY270115C00500000";
constexpr const char* kPut = "SPY270115P00500000";
constexpr std::uint64_t kChannel = 21;

void store(test_support::HeadlessApp& kova, const char* field, const char* value) {
  auto stored = kova.call("set_provider_credential", std::string(R"({"input":{"providerId":"alpaca","fieldId":")") +
                                                         field + R"(","value":")" + value + R"("}})");
  ASSERT_TRUE(stored.ok) << stored.line;
}

// Takes channel messages until one satisfies `done`; answers it, or null when none came.
json::Value wait_batch(test_support::HeadlessApp& kova, const std::function<bool(const json::Value&)>& done,
                       std::string& seen, std::chrono::seconds limit = 20s) {
  for (const auto until = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < until;) {
    auto batches = kova.wait_channel(kChannel, 1, 100ms);
    if (batches.empty()) continue;
    seen += json::to_string(batches[0]) + "\n";
    if (done(batches[0])) return batches[0];
  }
  return {};
}

// A price as the batch carries it, whether written as a JSON number or a string.
std::string decimal_text(const json::Value* v) {
  if (!v) return "<missing>";
  if (v->is_string()) return v->as_string();
  return json::to_string(*v);
}

struct StreamApp {
  testkit::FakeServer alpaca;
  std::optional<test_support::HeadlessApp> kova;

  explicit StreamApp(fake::AlpacaServerOptions options) {
    alpaca.websocket("/v1beta1/indicative", fake::alpaca_server(std::move(options)));
    kova.emplace(test_support::HeadlessOptions{.endpoints = {{"alpaca.stream", alpaca.ws_url()}}});
  }

  test_support::CallAnswer subscribe() {
    return kova->call("subscribe_option_quotes",
                      std::string(R"({"input":{"subscriptionId":"live-1","symbols":[")") + kCall + R"(",")" + kPut +
                          R"("]},"onEvent":{"$channel":)" + std::to_string(kChannel) + "}}");
  }
};

TEST(OptionQuoteStreamEndToEnd, QuotesFromTheStreamReachTheChannelUntilUnsubscribed) {
  StreamApp app({.quote_on_subscribe = false});
  auto& kova = *app.kova;
  ASSERT_TRUE(kova.wait_ready());
  store(kova, "apiKeyId", "stream-id-e2e");
  store(kova, "secretKey", "stream-secret-e2e");

  auto acked = app.subscribe();
  ASSERT_TRUE(acked.ok) << acked.line;
  EXPECT_EQ(acked.result.find("symbolCount")->number_text(), "2");

  // The feed authenticates with the stored pair and asks for both contracts in one frame.
  ASSERT_TRUE(testkit::wait_until([&] { return fake::client_frames(app.alpaca).size() >= 2; }, 15s)) << kova.err();
  auto frames = fake::client_frames(app.alpaca);
  EXPECT_EQ(frames[0].action, "auth");
  EXPECT_EQ(frames[0].key, "stream-id-e2e");
  EXPECT_EQ(frames[0].secret, "stream-secret-e2e");
  EXPECT_EQ(frames[1], fake::contracts_frame("subscribe", {kCall, kPut}));

  app.alpaca.ws_send_all(fake::binary(fake::quote_frame(kCall, 4.2, 4.35)));
  app.alpaca.ws_send_all(fake::binary(fake::quote_frame(kPut, 1.1, 1.25)));
  // A contract nobody asked for never shows up.
  app.alpaca.ws_send_all(fake::binary(fake::quote_frame("QQQ270115C00400000", 9.0, 9.5)));

  // The two quotes come in one batch, or in two when the batch's interval ends between them (a
  // busy machine): each batch carries what changed, so what matters is every batch's own.
  std::string seen;
  std::map<std::string, json::Value> quotes;
  bool others = false;
  auto batch = wait_batch(
      kova,
      [&](const json::Value& b) {
        if (b.find("state")->as_string() != "connected") return false;
        EXPECT_EQ(b.find("subscriptionId")->as_string(), "live-1");
        EXPECT_TRUE(b.find("warnings")->as_array().empty()) << json::to_string(b);
        for (const auto& q : b.find("quotes")->as_array()) {
          const std::string symbol = q.find("occSymbol")->as_string();
          if (symbol != kCall && symbol != kPut) others = true;
          quotes[symbol] = q;
        }
        return quotes.contains(kCall) && quotes.contains(kPut);
      },
      seen);
  ASSERT_FALSE(batch.is_null()) << seen << kova.err();
  EXPECT_FALSE(others) << seen;
  const auto* call = &quotes[kCall];
  const auto* put = &quotes[kPut];
  EXPECT_EQ(decimal_text(call->find("bid")), "4.2");
  EXPECT_EQ(decimal_text(call->find("ask")), "4.35");
  EXPECT_EQ(decimal_text(put->find("bid")), "1.1");
  EXPECT_EQ(decimal_text(put->find("ask")), "1.25");
  EXPECT_EQ(call->find("provider")->as_string(), "alpaca");
  EXPECT_TRUE(call->find("indicative")->as_bool());

  // Once the last subscription goes, the feed gives both contracts back to the stream.
  auto dropped = kova.call("unsubscribe_option_quotes", R"({"input":{"subscriptionId":"live-1"}})");
  ASSERT_TRUE(dropped.ok) << dropped.line;
  EXPECT_TRUE(dropped.result.as_bool());
  ASSERT_TRUE(testkit::wait_until(
      [&] {
        auto f = fake::client_frames(app.alpaca);
        return f.size() >= 3 && f.back().action == "unsubscribe";
      },
      15s))
      << kova.err();
  auto last = fake::client_frames(app.alpaca).back();
  EXPECT_EQ(last, fake::contracts_frame("unsubscribe", {kCall, kPut}));

  EXPECT_EQ(kova.err().find("stream-secret-e2e"), std::string::npos);
}

// Large frames on the market-data stream (10 MB, just under 16 MiB, ten of 1 MB), each larger
// than any message of the stream: named once each, kova holding no more than it held idle
// (within 64 MiB), and the quote after them reaching the channel from the same connection.
TEST(OptionQuoteStreamEndToEnd, LargeFramesCostTheirBytesAndTheNextQuoteArrives) {
  StreamApp app({.quote_on_subscribe = false});
  auto& kova = *app.kova;
  ASSERT_TRUE(kova.wait_ready());
  store(kova, "apiKeyId", "stream-id-e2e");
  store(kova, "secretKey", "stream-secret-e2e");
  ASSERT_TRUE(app.subscribe().ok);
  ASSERT_TRUE(testkit::wait_until([&] { return fake::client_frames(app.alpaca).size() >= 2; }, 15s)) << kova.err();
  const long long idle = testkit::peak_resident_bytes(kova.pid());
  for (auto& frame : large_frames::issue_frames()) app.alpaca.ws_send_all(fake::binary(std::move(frame)));
  app.alpaca.ws_send_all(fake::binary(fake::quote_frame(kCall, 4.2, 4.35)));
  std::string seen;
  // Some 36 MB go through the loopback socket and kova's reading of them first: on two busy cores,
  // tens of seconds.
  auto batch = wait_batch(
      kova,
      [&](const json::Value& b) {
        for (const auto& q : b.find("quotes")->as_array()) {
          if (q.find("occSymbol")->as_string() == kCall) return true;
        }
        return false;
      },
      seen, 120s);
  ASSERT_FALSE(batch.is_null()) << seen << kova.err().substr(0, 4000);
  const long long peak = testkit::peak_resident_bytes(kova.pid());
  std::printf("[ figures  ] market-data stream: twelve large frames, then a quote; VmHWM %lld -> %lld MiB\n",
              idle >> 20, peak >> 20);
  EXPECT_GT(idle, 0);
  EXPECT_LE(peak - idle, 64LL << 20);
  const std::string err = kova.err();
  std::size_t refused = 0;
  for (auto at = err.find("event=alpaca_message_refused"); at != std::string::npos;
       at = err.find("event=alpaca_message_refused", at + 1)) {
    ++refused;
  }
  EXPECT_EQ(refused, 12u);
  EXPECT_EQ(err.find("event=alpaca_session_failed"), std::string::npos);
}

// A message's frames bounded too: a quote in one-byte frames reaches the channel; 10 MiB of
// one-byte frames are refused with one line, costing kova no more than a processor-second, and
// the quote after them reaches the channel from the same connection.
TEST(OptionQuoteStreamEndToEnd, AMessageOfManyFragmentsCostsItsBytesAndTheNextQuoteArrives) {
  StreamApp app({.quote_on_subscribe = false});
  auto& kova = *app.kova;
  ASSERT_TRUE(kova.wait_ready());
  store(kova, "apiKeyId", "stream-id-e2e");
  store(kova, "secretKey", "stream-secret-e2e");
  ASSERT_TRUE(app.subscribe().ok);
  ASSERT_TRUE(testkit::wait_until([&] { return fake::client_frames(app.alpaca).size() >= 2; }, 15s)) << kova.err();
  // Both quotes, in one batch or in two.
  bool put_seen = false;
  bool call_seen = false;
  auto both_quoted = [&](const json::Value& b) {
    for (const auto& q : b.find("quotes")->as_array()) {
      put_seen = put_seen || q.find("occSymbol")->as_string() == kPut;
      call_seen = call_seen || q.find("occSymbol")->as_string() == kCall;
    }
    return put_seen && call_seen;
  };
  const double before = testkit::processor_seconds(kova.pid());
  const auto sent = std::chrono::steady_clock::now();
  app.alpaca.ws_send_all(testkit::Frame{testkit::FrameKind::Binary, fake::quote_frame(kPut, 1.5, 1.75), 1});
  app.alpaca.ws_send_all(
      testkit::Frame{testkit::FrameKind::Binary, std::string(large_frames::kOneByteFlood, '\x91'), 1});
  app.alpaca.ws_send_all(fake::binary(fake::quote_frame(kCall, 4.5, 4.75)));
  std::string seen;
  ASSERT_FALSE(wait_batch(kova, both_quoted, seen, 60s).is_null()) << seen << kova.err().substr(0, 4000);
  const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - sent).count();
  const double cost = testkit::processor_seconds(kova.pid()) - before;
  std::printf("[ figures  ] market-data stream: 10 MiB of one-byte frames between two quotes: %.2f s, %.2f processor-s\n",
              took, cost);
  EXPECT_LE(cost, 1.0);
  const std::string err = kova.err();
  std::size_t refused = 0;
  for (auto at = err.find("event=alpaca_message_refused"); at != std::string::npos;
       at = err.find("event=alpaca_message_refused", at + 1)) {
    ++refused;
  }
  EXPECT_EQ(refused, 1u);
  EXPECT_EQ(err.find("event=alpaca_session_failed"), std::string::npos);
  EXPECT_EQ(app.alpaca.ws_sessions(), 1u);
}

// The hub runs on the settings and keys it started with: another provider's key, or a settings
// save that changes the document, closes its stream; the next subscription opens a new one.
TEST(OptionQuoteStreamEndToEnd, ChangedSettingsOrKeysDropTheHub) {
  StreamApp app({.quote_on_subscribe = false});
  auto& kova = *app.kova;
  ASSERT_TRUE(kova.wait_ready());
  store(kova, "apiKeyId", "stream-id-e2e");
  store(kova, "secretKey", "stream-secret-e2e");
  const auto auths = [&] {
    std::size_t n = 0;
    for (const auto& f : fake::client_frames(app.alpaca)) n += f.action == "auth" ? 1 : 0;
    return n;
  };
  const auto open_stream = [&](std::size_t expected_auths) {
    ASSERT_TRUE(app.subscribe().ok);
    ASSERT_TRUE(testkit::wait_until([&] { return app.alpaca.ws_sessions() == 1 && auths() == expected_auths; }, 15s))
        << kova.err();
  };

  open_stream(1);
  auto finnhub = kova.call("set_provider_credential",
                           R"({"input":{"providerId":"finnhub","fieldId":"apiKey","value":"finnhub-key"}})");
  ASSERT_TRUE(finnhub.ok) << finnhub.line;
  EXPECT_TRUE(testkit::wait_until([&] { return app.alpaca.ws_sessions() == 0; }, 15s)) << kova.err();

  open_stream(2);
  auto saved = kova.call("save_application_settings", R"({"input":{"settings":{"defaultTicker":"QQQ"}}})");
  ASSERT_TRUE(saved.ok) << saved.line;
  EXPECT_TRUE(testkit::wait_until([&] { return app.alpaca.ws_sessions() == 0; }, 15s)) << kova.err();

  open_stream(3);
}

TEST(OptionQuoteStreamEndToEnd, RefusedCredentialsStopTheFeedWithTheirWarning) {
  StreamApp app({.auth_error = 402});
  auto& kova = *app.kova;
  ASSERT_TRUE(kova.wait_ready());
  store(kova, "apiKeyId", "stream-id-e2e");
  store(kova, "secretKey", "wrong-secret");

  ASSERT_TRUE(app.subscribe().ok);
  std::string seen;
  auto batch = wait_batch(
      kova, [](const json::Value& b) { return b.find("state")->as_string() == "unauthorized"; }, seen);
  ASSERT_FALSE(batch.is_null()) << seen << kova.err();
  ASSERT_EQ(batch.find("warnings")->as_array().size(), 1u) << json::to_string(batch);
  EXPECT_EQ(batch.find("warnings")->as_array()[0].as_string(),
            "Alpaca rejected the stored credentials; bid/ask are not live.");
  EXPECT_TRUE(batch.find("quotes")->as_array().empty());
  // A refusal is final: the session is closed and no second login is tried.
  EXPECT_TRUE(testkit::wait_until([&] { return app.alpaca.ws_sessions() == 0; }));
  EXPECT_EQ(fake::client_frames(app.alpaca), (std::vector<fake::ClientFrame>{
                                                 {.action = "auth", .key = "stream-id-e2e", .secret = "wrong-secret"}}));
}

}  // namespace
}  // namespace kova::app
