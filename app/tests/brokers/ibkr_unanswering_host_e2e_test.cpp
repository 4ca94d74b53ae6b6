// An Interactive Brokers host that stops answering, through the real executable: one silent on
// the order id request refuses the submission after 12 s while the brokerage panel answers
// meanwhile, and one stalled in the middle of a message ends its session and says so.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <string_view>

#include "brokers/tws_stand_in.hpp"
#include "kova/broker/ibkr/testing/fake_gateway.hpp"
#include "kova/json/parse.hpp"
#include "kova/testkit/fake_server.hpp"
#include "test_support.hpp"

namespace kova::app {
namespace {

using namespace broker::ibkr::testing_tws;
using namespace test_support::tws;
using test_support::HeadlessApp;

TEST(IbkrUnansweringHostEndToEnd, ASilentOrderIdRequestRefusesTheOrderAndTheLinksStillAnswer) {
  FakeGateway gateway(GatewayScript{.contracts = {option_contract()}});
  gateway.on(request::kIds, [](FakeGateway::Reply&, const GatewayRequest&) {});
  HeadlessApp kova;
  ASSERT_TRUE(kova.wait_ready());
  connect_paper(kova, gateway);
  auto preview = preview_option(kova, "2.50");
  ASSERT_TRUE(preview.ok) << preview.line;
  const std::string token = preview.result.find("token")->as_string();
  send_submit(kova, 9001, token);
  ASSERT_TRUE(gateway.wait_for(request::kIds));

  // The placement holds the link for its order id; the panel answers before it ends.
  auto links = kova.call("get_broker_links");
  ASSERT_TRUE(links.ok) << links.line;
  EXPECT_EQ(text(link(links.result, 0), "state"), "connected") << links.line;
  EXPECT_EQ(kova.rest().find(R"("id":9001)"), std::string::npos);

  std::string submitted;
  for (int i = 0; i < 40 && submitted.empty(); ++i) {
    auto line = kova.next_line(std::chrono::seconds(1));
    if (line.find(R"("id":9001)") != std::string::npos) submitted = line;
  }
  ASSERT_FALSE(submitted.empty());
  const auto answer = json::parse(submitted).value();
  const auto* refusal = answer.find("ok")->find("refusal");
  ASSERT_TRUE(refusal && refusal->is_object()) << submitted;
  EXPECT_EQ(text(*refusal, "field"), "broker");
  EXPECT_EQ(text(*refusal, "message"),
            "Interactive Brokers did not complete the request. Interactive Brokers did not answer the order id "
            "request within 12s.");
  EXPECT_TRUE(gateway.requests_of(request::kPlaceOrder).empty());
  auto disconnected = kova.call("disconnect_broker", R"({"input":{"broker":"ibkr","mode":"paper"}})");
  EXPECT_TRUE(disconnected.ok) << disconnected.line;
  kova.close_input();
  EXPECT_EQ(kova.wait_exit(), 0);
}

TEST(IbkrUnansweringHostEndToEnd, AHostStalledMidMessageEndsItsSession) {
  FakeGateway gateway;
  // A frame header announcing 5,000 bytes, then two of them, then nothing more.
  gateway.on(request::kAllOpenOrders, [](FakeGateway::Reply& reply, const GatewayRequest&) {
    reply.send(std::string("\x00\x00\x13\x88", 4) + "ab");
  });
  HeadlessApp kova;
  ASSERT_TRUE(kova.wait_ready());
  connect_paper(kova, gateway);
  auto orders = kova.call("get_orders", R"({"request":{"limit":50}})");
  ASSERT_TRUE(orders.ok) << orders.line;
  EXPECT_TRUE(orders.result.find("orders")->as_array().empty());
  EXPECT_EQ(text(*orders.result.find("broker"), "message"),
            "The connection to Trader Workstation or IB Gateway ended (the host stopped in the middle of a "
            "message). Connect the link again in Brokerage.")
      << orders.line;

  // The link stops showing the session at once and says why once its row is saved: on busy cores
  // a look can fall between the two, so the looks go on until the row tells, or a while has passed.
  constexpr std::string_view kStalled = "stopped answering in the middle of a message, so Kova closed the link.";
  bool closed = false;
  std::string last;
  for (const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
       std::chrono::steady_clock::now() < until && !(closed && last.find(kStalled) != std::string::npos);) {
    auto now = kova.call("get_broker_links");
    last = now.line;
    closed = now.ok && text(link(now.result, 0), "state") != "connected";
    testkit::wait_until([] { return false; }, std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(closed) << last;
  EXPECT_NE(last.find(kStalled), std::string::npos) << last;
  kova.close_input();
  EXPECT_EQ(kova.wait_exit(), 0);
}

}  // namespace
}  // namespace kova::app
