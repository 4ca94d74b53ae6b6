// End to end through the real executable: a new subscription is priced by a REST snapshot
// first, live prices from the LSE stream fake reach its channel as batches, the hub reports
// itself, a quote far behind the stream asks Yahoo for a second opinion, and a price alert fires
// once with its event.
#include <gtest/gtest.h>

#include <string>

#include "kova/json/parse.hpp"
#include "kova/testkit/fake_server.hpp"
#include "test_support.hpp"

namespace kova::app {
namespace {

using testkit::Frame;
using testkit::FrameKind;
using testkit::Reply;

Frame text(std::string data) { return Frame{FrameKind::Text, std::move(data)}; }

// Ticks far later than the quotes below (2027), so that a quote looks old beside them.
std::string tick_frame(const char* price, long long ts) {
  return std::string(R"({"type":"tick","symbol":"AAPL","ts":)") + std::to_string(ts) + R"(,"price":")" + price + R"("})";
}

testkit::WsRoute price_server() {
  testkit::WsRoute route;
  route.greeting = {text(R"({"type":"welcome"})")};
  route.on_message = [](const Frame& frame) -> std::vector<Frame> {
    auto value = json::parse(frame.data);
    if (!value || !value->is_object() || !value->find("action")) return {};
    const auto& action = value->find("action")->as_string();
    if (action == "auth") return {text(R"({"type":"authenticated"})")};
    if (action == "subscribe") {
      const auto& symbol = value->find("symbol")->as_string();
      return {text(R"({"type":"subscribed","symbol":")" + symbol + R"(","count":1,"max":16})")};
    }
    return {};
  };
  return route;
}

const char* const kApple =
    R"({"id":"equity:XNAS:AAPL","symbol":"AAPL","displayName":"Apple Inc.","assetClass":"equity",)"
    R"("currency":"USD","exchange":"NASDAQ","contractMultiplier":"1"})";

const char* const kDailyCandles = R"([
  {"timestamp":"2024-03-06","open":170.10,"high":172.00,"low":169.50,"close":171.25,"volume":51234567},
  {"timestamp":"2024-03-05","open":169.00,"high":170.50,"low":168.00,"close":170.00,"volume":48000000}])";

// Yahoo's daily chart, its last bar later than the LSE's daily row.
const char* const kYahooChart =
    R"({"chart":{"result":[{"meta":{"currency":"USD","symbol":"AAPL","exchangeName":"NMS",)"
    R"("regularMarketPrice":172.5,"regularMarketTime":1709758800,"regularMarketVolume":95132355,)"
    R"("hasPrePostMarketData":false,"gmtoffset":-18000},"timestamp":[1709649000,1709735400],)"
    R"("indicators":{"quote":[{"open":[170.76,171.0],"high":[172.04,173.0],"low":[169.62,170.5],)"
    R"("close":[170.12,172.5],"volume":[81510100,95132355]}]}}],"error":null}})";

// Takes channel messages until one satisfies `want`; none when the channel goes quiet first.
std::optional<json::Value> take_until(test_support::HeadlessApp& kova, std::uint64_t channel,
                                      const std::function<bool(const json::Value&)>& want) {
  for (int i = 0; i < 50; ++i) {
    auto got = kova.wait_channel(channel, 1);
    if (got.empty()) return std::nullopt;
    if (want(got.front())) return got.front();
  }
  return std::nullopt;
}

TEST(RealtimeEndToEnd, PricesStreamQuotesGetASecondOpinionAndAlertsFireOnce) {
  testkit::FakeServer fake;
  fake.websocket("/", price_server());
  fake.route("GET", "/vault/candles", [](const testkit::RecordedRequest& r) {
    if (r.query.find("timeframe=1m") != std::string::npos) return Reply::json("[]");
    return Reply::json(kDailyCandles);
  });
  fake.route("GET", "/v8/finance/chart/AAPL", Reply::json(kYahooChart));
  test_support::HeadlessApp kova({.endpoints = {{"lse.rest", fake.base_url() + "/vault"},
                                                {"lse.stream", fake.ws_url()},
                                                {"yahoo", fake.base_url()}}});
  ASSERT_TRUE(kova.wait_ready()) << kova.err();
  auto none = kova.call("get_stream_hub_health");
  ASSERT_TRUE(none.ok) << none.line;
  EXPECT_TRUE(none.result.is_null());
  ASSERT_TRUE(kova.call("set_provider_credential",
                        R"({"input":{"providerId":"londonStrategicEdge","fieldId":"apiKey","value":"lse-key"}})")
                  .ok);

  // Live prices reach the channel as batches.
  auto ack = kova.call("subscribe_prices", std::string(R"({"input":{"subscriptionId":"s1","instruments":[)") +
                                               R"({"instrument":)" + kApple + R"(,"providerSymbol":"aapl"}]},)" +
                                               R"("onEvent":{"$channel":7}})");
  ASSERT_TRUE(ack.ok) << ack.line;
  EXPECT_EQ(ack.result.find("subscriptionId")->as_string(), "s1");
  EXPECT_EQ(ack.result.find("instrumentCount")->number_text(), "1");
  // Before the stream sends anything, the REST snapshot prices the new symbol: the newest daily
  // close (the LSE quote has no minute row), not stale since the minute request succeeded.
  auto snapshot = take_until(kova, 7, [](const json::Value& batch) { return !batch.find("quotes")->as_array().empty(); });
  ASSERT_TRUE(snapshot) << kova.err();
  EXPECT_EQ(snapshot->find("quotes")->as_array().front().find("last")->find("value")->as_string(), "171.25");
  EXPECT_FALSE(snapshot->find("quotes")->as_array().front().find("stale")->as_bool());
  auto reconciled = kova.call("get_stream_hub_health");
  ASSERT_TRUE(reconciled.ok) << reconciled.line;
  EXPECT_EQ(reconciled.result.find("snapshotReconciliations")->number_text(), "1");
  EXPECT_EQ(reconciled.result.find("snapshotFailures")->number_text(), "0");

  // Once the price server has the subscription, its tick reaches the channel.
  ASSERT_TRUE(testkit::wait_until([&] {
    for (const auto& frame : fake.ws_received()) {
      if (frame.data.find("\"subscribe\"") != std::string::npos) return true;
    }
    return false;
  }));
  fake.ws_send_all(text(tick_frame("99.50", 1'800'000'000)));
  auto priced = take_until(kova, 7, [](const json::Value& batch) { return !batch.find("quotes")->as_array().empty(); });
  ASSERT_TRUE(priced) << kova.err();
  const auto& quote = priced->find("quotes")->as_array().front();
  EXPECT_EQ(quote.find("last")->find("value")->as_string(), "99.50");
  EXPECT_EQ(quote.find("instrument")->find("symbol")->as_string(), "AAPL");
  EXPECT_TRUE(quote.find("volume")->is_null());
  EXPECT_EQ(priced->find("subscriptionId")->as_string(), "s1");

  auto health = kova.call("get_stream_hub_health");
  ASSERT_TRUE(health.ok) << health.line;
  EXPECT_EQ(health.result.find("provider")->as_string(), "londonStrategicEdge");
  EXPECT_EQ(health.result.find("activeConsumers")->number_text(), "1");
  EXPECT_EQ(health.result.find("ingressCapacity")->number_text(), "1024");

  // The LSE quote is years behind the stream: Yahoo's later quote replaces it.
  auto second = kova.call("get_quote", std::string(R"({"request":{"instrument":)") + kApple +
                                           R"(,"providerSymbol":"AAPL"}})");
  ASSERT_TRUE(second.ok) << second.line;
  EXPECT_EQ(second.result.find("provider")->as_string(), "yFinance");
  EXPECT_TRUE(kova.wait_err("event=quote_second_opinion_requested symbol=AAPL"));

  // A price alert fires once, and its event reaches the alerts channel.
  auto subscribed = kova.call("subscribe_price_alerts", R"({"input":{"subscriptionId":"a"},"onEvent":{"$channel":8}})");
  ASSERT_TRUE(subscribed.ok) << subscribed.line;
  EXPECT_TRUE(subscribed.result.find("alerts")->as_array().empty());
  auto saved = kova.call("save_price_alert", std::string(R"({"input":{"id":"above-100","instrument":)") + kApple +
                                                 R"(,"providerSymbol":"AAPL","parameter":"price","operator":"above",)"
                                                 R"("threshold":"100.00","enabled":true}})");
  ASSERT_TRUE(saved.ok) << saved.line;
  EXPECT_EQ(saved.result.find("alerts")->as_array().size(), 1u);
  // The engine follows AAPL once it has subscribed: then a tick above the threshold fires it.
  auto evaluating = take_until(kova, 8, [](const json::Value& s) { return s.find("evaluating")->as_bool(); });
  ASSERT_TRUE(evaluating) << kova.err();
  fake.ws_send_all(text(tick_frame("101.00", 1'800'000'010)));
  auto fired = take_until(kova, 8, [](const json::Value& s) { return s.find("events")->as_array().size() == 1; });
  ASSERT_TRUE(fired) << kova.err();
  // The firing is announced once recorded: its value in the store's form (normalised), the
  // log line and the reading in the tick's.
  EXPECT_EQ(fired->find("events")->as_array()[0].find("value")->as_string(), "101");
  EXPECT_EQ(fired->find("readings")->as_array()[0].find("value")->as_string(), "101.00");
  EXPECT_TRUE(kova.wait_err("event=alert_fired id=above-100 symbol=AAPL parameter=Price value=101.00"));

  // A higher tick does not fire it again.
  fake.ws_send_all(text(tick_frame("105.00", 1'800'000'020)));
  auto later = take_until(kova, 8, [](const json::Value& s) {
    const auto& readings = s.find("readings")->as_array();
    return !readings.empty() && readings[0].find("value")->is_string() &&
           readings[0].find("value")->as_string() == "105.00";
  });
  ASSERT_TRUE(later) << kova.err();
  EXPECT_EQ(later->find("events")->as_array().size(), 1u);
  EXPECT_EQ(later->find("readings")->as_array()[0].find("state")->as_string(), "fired");
  EXPECT_FALSE(later->find("alerts")->as_array()[0].find("armed")->as_bool());

  auto unsubscribed = kova.call("unsubscribe_prices", R"({"input":{"subscriptionId":"s1"}})");
  ASSERT_TRUE(unsubscribed.ok) << unsubscribed.line;
  EXPECT_TRUE(unsubscribed.result.as_bool());
  kova.close_input();
  EXPECT_EQ(kova.wait_exit(), 0);
}

}  // namespace
}  // namespace kova::app
