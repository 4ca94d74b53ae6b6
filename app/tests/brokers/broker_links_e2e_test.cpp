// The broker link commands through the real executable: the gateway address of the endpoint file
// (fixed ports on a loopback address of the test's own), a default Interactive Brokers connect to
// the fake gateway, a host that drops, arming that survives a restart with the same endpoint, and
// the Alpaca link against its fake, and an Alpaca account redirected to another host.
#include <gtest/gtest.h>

#include <unistd.h>

#include "kova/broker/ibkr/testing/fake_gateway.hpp"
#include "kova/testkit/fake_server.hpp"
#include "kova/testkit/tcp_fake.hpp"
#include "test_support.hpp"

namespace kova::app {
namespace {

using namespace broker::ibkr::testing_tws;
using test_support::HeadlessApp;

// A loopback address of this process's own, so that the fixed ports are free on it.
std::string own_address() {
  for (int tries = 0; tries < 200; ++tries) {
    const int n = 2 + (static_cast<int>(::getpid()) + tries * 7) % 250;
    const std::string address = "127.0.0." + std::to_string(n);
    if (testkit::can_listen(address, 7497) && testkit::can_listen(address, 7496) && testkit::can_listen(address, 4002) &&
        testkit::can_listen(address, 4001))
      return address;
  }
  return "127.0.0.1";
}

std::string text(const json::Value& v, const char* key) {
  const auto* f = v.find(key);
  return f && f->is_string() ? f->as_string() : std::string("<not text>");
}
const json::Value& link(const json::Value& state, std::size_t i) { return state.find("links")->as_array().at(i); }

// Alpaca's trade stream: authorised, then listening.
testkit::WsRoute trade_stream() {
  return testkit::WsRoute{.on_message = [](const testkit::Frame& f) {
    if (f.data.find("\"auth\"") != std::string::npos)
      return std::vector<testkit::Frame>{
          {testkit::FrameKind::Text, R"({"stream":"authorization","data":{"status":"authorized"}})"}};
    return std::vector<testkit::Frame>{
        {testkit::FrameKind::Text, R"({"stream":"listening","data":{"streams":["trade_updates"]}})"}};
  }};
}

void store_paper_keys(HeadlessApp& kova) {
  for (const auto& [field, value] : {std::pair{"apiKeyId", "id-e2e"}, std::pair{"secretKey", "secret-e2e"}}) {
    auto stored = kova.call("set_provider_credential", std::string(R"({"input":{"providerId":"alpaca","fieldId":")") +
                                                           field + R"(","value":")" + value + R"("}})");
    ASSERT_TRUE(stored.ok) << stored.line;
  }
}

TEST(BrokerLinksEndToEnd, TheProbeUsesTheFixedPortsOnTheGatewayAddress) {
  const std::string address = own_address();
  testkit::TcpFake gateway_paper(testkit::TcpHandlers{}, {.address = address, .port = 4002});
  testkit::TcpFake full(testkit::TcpHandlers{}, {.address = address, .port = 7496, .accept = false, .backlog = 0});
  full.fill_backlog();
  HeadlessApp kova({.endpoints = {{"ibkr", "tcp://" + address}}});
  ASSERT_TRUE(kova.wait_ready());
  auto probe = kova.call("probe_ibkr_gateway");
  ASSERT_TRUE(probe.ok) << probe.line;
  const auto& entries = probe.result.as_array();
  ASSERT_EQ(entries.size(), 4u);
  const bool expected[] = {false, false, true, false};
  const char* hosts[] = {"traderWorkstation", "traderWorkstation", "gateway", "gateway"};
  for (std::size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(entries[i].find("listening")->as_bool(), expected[i]);
    EXPECT_EQ(text(entries[i], "host"), hosts[i]);
  }
  // The probe only connects: nothing was sent. The fake counts the connection when its thread
  // accepts it, which may come after the probe has its answer.
  EXPECT_TRUE(testkit::wait_until([&] { return gateway_paper.accepted() >= 1; }));
  EXPECT_EQ(gateway_paper.accepted(), 1u);
}

TEST(BrokerLinksEndToEnd, DefaultConnectThenTheHostDropsThenArmingSurvivesARestart) {
  const std::string address = own_address();
  test_support::TempDir folder("kova-brokers-e2e");
  {
    FakeGateway gateway(GatewayScript{.accounts = "DU111"}, {.address = address, .port = 7497});
    HeadlessApp kova({.endpoints = {{"ibkr", "tcp://" + address}}, .folder = folder.path()});
    ASSERT_TRUE(kova.wait_ready());
    auto fresh = kova.call("get_broker_links");
    ASSERT_TRUE(fresh.ok) << fresh.line;
    EXPECT_EQ(text(link(fresh.result, 0), "state"), "unconfigured");

    auto connected = kova.call("connect_broker", R"({"input":{"broker":"ibkr","mode":"paper"}})");
    ASSERT_TRUE(connected.ok) << connected.line;
    EXPECT_EQ(text(link(connected.result, 0), "state"), "connected");
    EXPECT_EQ(text(link(connected.result, 0), "accountId"), "DU111");
    EXPECT_EQ(text(*link(connected.result, 0).find("endpoint"), "address"), address);
    ASSERT_TRUE(gateway.wait_for(request::kStartApi));
    EXPECT_EQ(gateway.requests_of(request::kStartApi)[0].fields.at(1), "3170");

    gateway.drop();
    bool gone = false;
    for (int i = 0; i < 200 && !gone; ++i) {
      auto now = kova.call("get_broker_links");
      gone = now.ok && text(link(now.result, 0), "message").find("closed the connection") != std::string::npos;
      if (!gone) testkit::wait_until([] { return false; }, std::chrono::milliseconds(20));
    }
    EXPECT_TRUE(gone);
    kova.close_input();
    EXPECT_EQ(kova.wait_exit(), 0);
  }
  const auto live_endpoint = R"({"input":{"broker":"ibkr","mode":"live"}})";
  const auto arm = R"({"input":{"broker":"ibkr","accountId":"U123","confirmation":"u123"}})";
  {
    FakeGateway gateway(GatewayScript{.accounts = "U123"}, {.address = address, .port = 7496});
    HeadlessApp kova({.endpoints = {{"ibkr", "tcp://" + address}}, .folder = folder.path()});
    ASSERT_TRUE(kova.wait_ready());
    ASSERT_TRUE(kova.call("connect_broker", live_endpoint).ok);
    auto armed = kova.call("arm_live_trading", arm);
    ASSERT_TRUE(armed.ok) << armed.line;
    EXPECT_EQ(text(link(armed.result, 1), "liveTrading"), "enabled");
    kova.close_input();
    EXPECT_EQ(kova.wait_exit(), 0);
  }
  {
    FakeGateway gateway(GatewayScript{.accounts = "U123"}, {.address = address, .port = 7496});
    HeadlessApp kova({.endpoints = {{"ibkr", "tcp://" + address}}, .folder = folder.path()});
    ASSERT_TRUE(kova.wait_ready());
    auto again = kova.call("connect_broker", live_endpoint);
    ASSERT_TRUE(again.ok) << again.line;
    EXPECT_EQ(text(link(again.result, 1), "liveTrading"), "enabled");  // same endpoint: the arming holds
    auto other = kova.call("connect_broker", std::string(R"({"input":{"broker":"ibkr","mode":"live","endpoint":)") +
                                                 R"({"host":"traderWorkstation","address":")" + address +
                                                 R"(","port":7496,"clientId":12}}})");
    ASSERT_TRUE(other.ok) << other.line;
    EXPECT_EQ(text(link(other.result, 1), "liveTrading"), "lockedUnarmed");
    auto disconnected = kova.call("disconnect_broker", R"({"input":{"broker":"ibkr","mode":"live"}})");
    ASSERT_TRUE(disconnected.ok);
    EXPECT_TRUE(testkit::wait_until([&] { return gateway.open_connections() == 0; }));
  }
}

TEST(BrokerLinksEndToEnd, TheAlpacaLinkRefusedThenConnected) {
  testkit::FakeServer alpaca;
  alpaca.route("GET", "/v2/account", testkit::Reply::status_only(403));
  alpaca.route("GET", "/v2/positions", testkit::Reply::json("[]"));
  alpaca.websocket("/stream", trade_stream());
  HeadlessApp kova({.endpoints = {{"alpaca", alpaca.base_url()}}});
  ASSERT_TRUE(kova.wait_ready());
  ASSERT_NO_FATAL_FAILURE(store_paper_keys(kova));
  auto rejected = kova.call("connect_broker", R"({"input":{"broker":"alpaca","mode":"paper"}})");
  ASSERT_TRUE(rejected.ok) << rejected.line;
  EXPECT_EQ(text(link(rejected.result, 2), "state"), "rejected");

  alpaca.route("GET", "/v2/account",
               testkit::Reply::json(R"({"account_number":"PA1","status":"ACTIVE","currency":"USD","cash":"1000"})"));
  auto connected = kova.call("connect_broker", R"({"input":{"broker":"alpaca","mode":"paper"}})");
  ASSERT_TRUE(connected.ok) << connected.line;
  EXPECT_EQ(text(link(connected.result, 2), "state"), "connected");
  EXPECT_EQ(text(*connected.result.find("selected"), "broker"), "alpaca");
  EXPECT_TRUE(testkit::wait_until([&] { return alpaca.ws_received().size() >= 2; }));
  EXPECT_EQ(kova.err().find("secret-e2e"), std::string::npos);  // the secret never reaches the log
}

// Alpaca's account redirected to another host: that host never saw the keys, so its answer (an
// account "PA1" with 1000 in cash) is not Alpaca's. It receives nothing, and the link, the orders
// view and the portfolio show no account, saying Alpaca answered with a redirect elsewhere.
TEST(BrokerLinksEndToEnd, AnAlpacaAccountRedirectedElsewhereIsNotShown) {
  constexpr const char* kRedirected =
      "Alpaca answered with a redirect to another address. Kova sends the paper keys only to Alpaca, so no account "
      "is shown from it.";
  testkit::FakeServer alpaca;
  testkit::FakeServer elsewhere;
  elsewhere.route("GET", "/v2/account",
                  testkit::Reply::json(R"({"account_number":"PA1","status":"ACTIVE","currency":"USD","cash":"1000"})"));
  elsewhere.route("GET", "/v2/positions", testkit::Reply::json("[]"));
  alpaca.route("GET", "/v2/account",
               testkit::Reply::json(R"({"account_number":"PA7","status":"ACTIVE","currency":"USD","cash":"7"})"));
  alpaca.route("GET", "/v2/positions", testkit::Reply::json("[]"));
  alpaca.route("GET", "/v2/orders", testkit::Reply::json("[]"));
  alpaca.websocket("/stream", trade_stream());
  HeadlessApp kova({.endpoints = {{"alpaca", alpaca.base_url()}}});
  ASSERT_TRUE(kova.wait_ready());
  ASSERT_NO_FATAL_FAILURE(store_paper_keys(kova));
  // Connected to Alpaca itself first, so the views read the account afresh below.
  auto connected = kova.call("connect_broker", R"({"input":{"broker":"alpaca","mode":"paper"}})");
  ASSERT_TRUE(connected.ok) << connected.line;
  ASSERT_EQ(text(link(connected.result, 2), "state"), "connected") << connected.line;

  for (const int status : {307, 302}) {
    SCOPED_TRACE(status);
    alpaca.route("GET", "/v2/account", testkit::Reply::redirect(status, elsewhere.base_url() + "/v2/account"));
    auto orders = kova.call("get_orders", R"({"request":{"limit":10}})");
    ASSERT_TRUE(orders.ok) << orders.line;
    const auto& view = *orders.result.find("broker");
    EXPECT_TRUE(view.find("account")->is_null()) << orders.line;
    EXPECT_EQ(text(view, "message"), kRedirected) << orders.line;
    EXPECT_EQ(text(view, "state"), "unreachable") << orders.line;
    auto portfolio = kova.call("get_portfolio", R"({"request":{"liveMarks":[],"refreshMarks":true}})");
    ASSERT_TRUE(portfolio.ok) << portfolio.line;
    EXPECT_TRUE(portfolio.result.find("broker")->find("account")->is_null()) << portfolio.line;
    EXPECT_EQ(text(*portfolio.result.find("broker"), "message"), kRedirected) << portfolio.line;
    auto again = kova.call("connect_broker", R"({"input":{"broker":"alpaca","mode":"paper"}})");
    ASSERT_TRUE(again.ok) << again.line;
    // Not connected: the link keeps the sentence of its last read, and no account.
    EXPECT_NE(text(link(again.result, 2), "state"), "connected") << again.line;
    EXPECT_TRUE(link(again.result, 2).find("accountId")->is_null()) << again.line;
    EXPECT_EQ(text(link(again.result, 2), "message"), kRedirected) << again.line;
    auto links = kova.call("get_broker_links");
    ASSERT_TRUE(links.ok) << links.line;
    EXPECT_EQ(text(link(links.result, 2), "message"), kRedirected) << links.line;
    for (const auto* line : {&orders.line, &portfolio.line, &again.line, &links.line}) {
      EXPECT_EQ(line->find("PA1"), std::string::npos) << *line;
    }
    // Connected again for the next round.
    alpaca.route("GET", "/v2/account",
                 testkit::Reply::json(R"({"account_number":"PA7","status":"ACTIVE","currency":"USD","cash":"7"})"));
    auto back = kova.call("connect_broker", R"({"input":{"broker":"alpaca","mode":"paper"}})");
    ASSERT_TRUE(back.ok) << back.line;
  }
  EXPECT_EQ(elsewhere.request_count(), 0u);
}

}  // namespace
}  // namespace kova::app
