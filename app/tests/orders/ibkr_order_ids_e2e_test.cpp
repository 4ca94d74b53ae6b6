// Order ids through the real executable against hosts whose order id answers come late, never,
// or repeat ids handed out before: the first ticket's answer after its 12 s limit, the later ones
// 6 s late, each answer naming the next id the host would hand out when the request reached it;
// one answer lost and every later one prompt; a reconnect to a host that announces the ids of
// its working orders again; a process killed while the host holds an order it has not answered
// yet, then started again on the same data against a host that announces that order's id. No id
// is sent twice, each later order goes out under a larger id, and the host's book holds exactly
// the orders Kova reports placed.
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <limits>
#include <map>
#include <memory>
#include <optional>

#include "brokers/tws_stand_in.hpp"
#include "kova/broker/ibkr/testing/fake_gateway.hpp"
#include "kova/json/parse.hpp"
#include "kova/testkit/fake_server.hpp"
#include "test_support.hpp"

namespace kova::app::ibkr_order_ids_e2e {
namespace {

using namespace std::chrono_literals;
using namespace broker::ibkr::testing_tws;
using namespace test_support::tws;
using test_support::HeadlessApp;

// The answers of the submissions, by request id, as they come.
class Answers {
 public:
  explicit Answers(HeadlessApp& kova) : kova_(kova) {}
  json::Value wait(int id, std::chrono::seconds limit) {
    const std::string key = "\"id\":" + std::to_string(id) + ",";
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!seen_.contains(id) && std::chrono::steady_clock::now() < until) {
      auto line = kova_.next_line(1s);
      for (const auto& [n, k] : pending_) {
        if (line.find(k) != std::string::npos) seen_[n] = json::parse(line).value();
      }
      if (line.find(key) != std::string::npos) seen_[id] = json::parse(line).value();
    }
    if (!seen_.contains(id)) return json::Value();
    return seen_[id];
  }
  void expect(int id) { pending_[id] = "\"id\":" + std::to_string(id) + ","; }

 private:
  HeadlessApp& kova_;
  std::map<int, std::string> pending_;
  std::map<int, json::Value> seen_;
};

TEST(IbkrOrderIdsEndToEnd, LateOrderIdAnswersNeverSendAnIdTwice) {
  FakeGateway gateway(GatewayScript{.next_order_id = 40,
                                    .contracts = {option_contract()},
                                    .ids_follow_orders = true,
                                    .id_delays = {13s, 6s, 6s, 6s, 6s}});
  acknowledge_orders(gateway);
  HeadlessApp kova;
  ASSERT_TRUE(kova.wait_ready());
  ASSERT_NO_FATAL_FAILURE(connect_paper(kova, gateway));

  const char* prices[] = {"2.5", "2.6", "2.7", "2.8"};
  std::vector<std::string> tokens, references;
  for (const char* price : prices) {
    auto preview = preview_option(kova, price);
    ASSERT_TRUE(preview.ok) << preview.line;
    tokens.push_back(preview.result.find("token")->as_string());
  }
  Answers answers(kova);
  const auto submit = [&](int id, const std::string& token) {
    answers.expect(id);
    send_submit(kova, id, token);
  };
  // Two tickets at once: the one that gets the link first waits out its order id and is
  // refused; the other, queued behind it, asks again and is served by whichever answer comes
  // first (the first's, late).
  submit(9001, tokens[0]);
  submit(9002, tokens[1]);
  const auto first = answers.wait(9001, 40s);
  const auto second = answers.wait(9002, 40s);
  ASSERT_TRUE(first.find("ok")) << "no answer";
  ASSERT_TRUE(second.find("ok")) << "no answer";
  int refused = 0;
  for (const auto* answer : {&first, &second}) {
    const auto* refusal = answer->find("ok")->find("refusal");
    refused += refusal && refusal->is_object() ? 1 : 0;
  }
  EXPECT_EQ(refused, 1);
  ASSERT_TRUE(testkit::wait_until([&] { return gateway.id_answers_sent() >= 1; }, 10s));
  submit(9003, tokens[2]);
  const auto third = answers.wait(9003, 30s);
  submit(9004, tokens[3]);
  const auto fourth = answers.wait(9004, 30s);

  std::map<std::int32_t, std::string> reported;  // order id -> client order id
  for (const auto* answer : {&first, &second, &third, &fourth}) {
    const auto* ok = answer->find("ok");
    ASSERT_TRUE(ok) << "no answer";
    const auto* order = ok->find("order");
    if (!order || !order->is_object()) continue;
    const std::int32_t id = std::stoi(order->find("id")->as_string()) - 90'000;
    reported[id] = order->find("clientOrderId")->as_string();
  }
  EXPECT_EQ(reported.size(), 3u);
  const auto sent = placed_ids(gateway);
  for (std::size_t i = 1; i < sent.size(); ++i) EXPECT_GT(sent[i], sent[i - 1]) << "order " << i;
  const auto book = gateway.book();
  std::map<std::int32_t, std::string> held;
  std::vector<std::string> prices_held;
  for (const auto& [id, order] : book) {
    held[id] = order.order_ref;
    prices_held.push_back(order.limit_price);
  }
  EXPECT_EQ(held, reported);
  ASSERT_EQ(prices_held.size(), 3u);
  EXPECT_EQ(prices_held[1], "2.7");
  EXPECT_EQ(prices_held[2], "2.8");
  kova.close_input();
  EXPECT_EQ(kova.wait_exit(), 0);
}

// The order id placed, or none when the answer is not a placed order.
std::optional<std::int32_t> placed_id(const test_support::CallAnswer& answer) {
  if (!answer.ok) return std::nullopt;
  const auto* order = answer.result.find("order");
  if (!order || !order->is_object()) return std::nullopt;
  return std::stoi(order->find("id")->as_string()) - 90'000;
}

TEST(IbkrOrderIdsEndToEnd, OneLostOrderIdAnswerRefusesOnlyItsOwnTicket) {
  // The host never answers the first order id request, then answers each at once, and says
  // nothing of its own in between.
  FakeGateway gateway(GatewayScript{.next_order_id = 40, .contracts = {option_contract()}});
  auto asked = std::make_shared<std::atomic<int>>(0);
  gateway.on(request::kIds, [asked](FakeGateway::Reply& reply, const GatewayRequest&) {
    const int n = asked->fetch_add(1);
    if (n > 0) reply.send(host::next_valid_id(39 + n));
  });
  acknowledge_orders(gateway);
  HeadlessApp kova;
  ASSERT_TRUE(kova.wait_ready());
  ASSERT_NO_FATAL_FAILURE(connect_paper(kova, gateway));

  const auto lost = place_option(kova, "2.5");
  ASSERT_TRUE(lost.answered) << "no answer";
  ASSERT_TRUE(lost.ok) << lost.line;
  const auto* refusal = lost.result.find("refusal");
  ASSERT_TRUE(refusal && refusal->is_object()) << lost.line;
  EXPECT_EQ(text(*refusal, "message"),
            "Interactive Brokers did not complete the request. Interactive Brokers did not answer the order id "
            "request within 12s.");
  // Every later ticket asks again and is placed.
  std::vector<std::int32_t> ids;
  for (const char* price : {"2.6", "2.7", "2.8", "2.9", "3"}) {
    SCOPED_TRACE(price);
    const auto placed = place_option(kova, price);
    ASSERT_TRUE(placed.answered) << "no answer";
    const auto id = placed_id(placed);
    ASSERT_TRUE(id) << placed.line;
    ids.push_back(*id);
  }
  EXPECT_EQ(ids, (std::vector<std::int32_t>{40, 41, 42, 43, 44}));
  EXPECT_EQ(gateway.requests_of(request::kIds).size(), 6u);
  EXPECT_EQ(placed_ids(gateway), ids);
  EXPECT_EQ(gateway.book().size(), 5u);
  kova.close_input();
  EXPECT_EQ(kova.wait_exit(), 0);
}

TEST(IbkrOrderIdsEndToEnd, AReconnectedSessionStartsAboveTheIdsStoredWithItsClaims) {
  // A host that forgot what it handed out: every connection announces 40, and each order id
  // request names the next id counting from there.
  FakeGateway gateway(GatewayScript{.next_order_id = 40, .contracts = {option_contract()}});
  acknowledge_orders(gateway);
  HeadlessApp kova;
  ASSERT_TRUE(kova.wait_ready());
  std::vector<std::int32_t> reported;
  for (int session = 0; session < 2; ++session) {
    SCOPED_TRACE(session);
    gateway.edit([](GatewayScript& s) { s.next_order_id = 40; });
    ASSERT_NO_FATAL_FAILURE(connect_paper(kova, gateway));
    for (const char* price : {"2.5", "2.6"}) {
      const auto placed = place_option(kova, price);
      ASSERT_TRUE(placed.answered) << "no answer";
      const auto id = placed_id(placed);
      ASSERT_TRUE(id) << placed.line;
      reported.push_back(*id);
    }
  }
  EXPECT_EQ(gateway.connections(), 2u);
  EXPECT_EQ(reported, (std::vector<std::int32_t>{40, 41, 42, 43}));
  EXPECT_EQ(placed_ids(gateway), reported);
  // Four working orders under four ids: none replaced another.
  EXPECT_EQ(gateway.book().size(), 4u);
  kova.close_input();
  EXPECT_EQ(kova.wait_exit(), 0);
}

TEST(IbkrOrderIdsEndToEnd, AnIdSentJustBeforeTheProcessWasKilledIsNeverSentAgain) {
  test_support::TempDir folder("kova-ibkr-killed-ids");
  // The host takes the first order and has not answered it when the process dies.
  FakeGateway gateway(GatewayScript{.next_order_id = 40, .contracts = {option_contract()}});
  gateway.on(request::kPlaceOrder, [](FakeGateway::Reply&, const GatewayRequest&) {});
  std::int32_t first = 0;
  {
    HeadlessApp kova({.folder = folder.path()});
    ASSERT_TRUE(kova.wait_ready());
    ASSERT_NO_FATAL_FAILURE(connect_paper(kova, gateway));
    auto preview = preview_option(kova, "2.5");
    ASSERT_TRUE(preview.ok) << preview.line;
    send_submit(kova, 9001, preview.result.find("token")->as_string());
    ASSERT_TRUE(gateway.wait_for(request::kPlaceOrder));
    first = placed_order_of(gateway.requests_of(request::kPlaceOrder).at(0)).order_id;
    ASSERT_EQ(::kill(kova.pid(), SIGKILL), 0);
    EXPECT_EQ(kova.wait_exit(), 128 + SIGKILL);
  }
  ASSERT_TRUE(testkit::wait_until([&] { return gateway.open_connections() == 0; }, 10s));

  // A host that forgot: the new connection announces the same id again.
  gateway.edit([first](GatewayScript& s) { s.next_order_id = first; });
  acknowledge_orders(gateway);
  HeadlessApp kova({.folder = folder.path()});
  ASSERT_TRUE(kova.wait_ready());
  ASSERT_NO_FATAL_FAILURE(connect_paper(kova, gateway));
  const auto placed = place_option(kova, "2.6");
  ASSERT_TRUE(placed.answered) << "no answer";
  const auto id = placed_id(placed);
  ASSERT_TRUE(id) << placed.line;
  EXPECT_GT(*id, first);
  const auto sent = placed_ids(gateway);
  EXPECT_EQ(sent, (std::vector<std::int32_t>{first, *id}));
  // The unanswered order is still the one under its id: the second went in beside it.
  const auto book = gateway.book();
  ASSERT_EQ(book.size(), 2u);
  EXPECT_EQ(book.at(first).limit_price, "2.5");
  EXPECT_EQ(book.at(*id).limit_price, "2.6");
  kova.close_input();
  EXPECT_EQ(kova.wait_exit(), 0);
}

TEST(IbkrOrderIdsEndToEnd, UsedUpOrderIdsAskForAnotherClientId) {
  // A host that keeps naming the wire's last id; each order is acknowledged.
  constexpr std::int32_t kLast = std::numeric_limits<std::int32_t>::max();
  auto answer_id = std::make_shared<std::atomic<std::int32_t>>(kLast);
  FakeGateway gateway(GatewayScript{.next_order_id = kLast, .contracts = {option_contract()}});
  gateway.on(request::kIds, [answer_id](FakeGateway::Reply& reply, const GatewayRequest&) {
    reply.send(host::next_valid_id(answer_id->load()));
  });
  gateway.on(request::kPlaceOrder, [](FakeGateway::Reply& reply, const GatewayRequest& r) {
    reply.send(host::order_status({.order_id = placed_order_of(r).order_id, .status = "Submitted", .perm_id = 777}));
  });
  HeadlessApp kova;
  ASSERT_TRUE(kova.wait_ready());
  ASSERT_NO_FATAL_FAILURE(connect_paper(kova, gateway));
  ASSERT_TRUE(place_option(kova, "2.5").ok);
  ASSERT_EQ(placed_ids(gateway), (std::vector<std::int32_t>{kLast}));

  constexpr std::string_view kUsedUp =
      "Every order id of this client id has been used, so Kova cannot place another order with it; choose another "
      "client id in the connection settings and connect again.";
  // Neither this session nor a new one of the same client id has an id left.
  for (const bool reconnect : {false, true}) {
    SCOPED_TRACE(reconnect ? "connected again" : "same session");
    if (reconnect) {
      ASSERT_NO_FATAL_FAILURE(connect_paper(kova, gateway));
    }
    const auto refused = place_option(kova, "2.6");
    ASSERT_TRUE(refused.answered) << "no answer";
    const auto* refusal = refused.result.find("refusal");
    ASSERT_TRUE(refusal && refusal->is_object()) << refused.line;
    EXPECT_EQ(refusal->find("message")->as_string(), kUsedUp) << refused.line;
  }
  EXPECT_EQ(placed_ids(gateway).size(), 1u);

  // Another client id, as the sentence says, places again.
  answer_id->store(1);
  gateway.edit([](GatewayScript& s) { s.next_order_id = 1; });
  std::string other = connect_args(gateway);
  other.replace(other.find("3170"), 4, "3171");
  ASSERT_TRUE(kova.call("connect_broker", other).ok);
  ASSERT_TRUE(place_option(kova, "2.7").ok);
  EXPECT_EQ(placed_ids(gateway), (std::vector<std::int32_t>{kLast, 1}));
  kova.close_input();
  EXPECT_EQ(kova.wait_exit(), 0);
}

}  // namespace
}  // namespace kova::app::ibkr_order_ids_e2e
