// Order ids through the real executable against a host whose order id answers come late: the
// first ticket's answer after its 12 s limit, the later ones 6 s late, each answer naming the next
// id the host would hand out when the request reached it. No id is sent twice, each later order
// goes out under a larger id, and the host's book holds exactly the orders Kova reports placed.
#include <gtest/gtest.h>

#include <map>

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
  gateway.on(request::kPlaceOrder, [](FakeGateway::Reply& reply, const GatewayRequest& r) {
    const auto placed = placed_order_of(r);
    reply.send(host::order_status(FakeStatus{.order_id = placed.order_id, .status = "Submitted",
                                             .perm_id = 90'000 + placed.order_id}));
  });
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
  // Two tickets at once: the first waits out its order id; the second, queued behind it, is
  // refused at once while the host stays silent, and sends nothing.
  submit(9001, tokens[0]);
  submit(9002, tokens[1]);
  const auto first = answers.wait(9001, 30s);
  const auto second = answers.wait(9002, 30s);
  ASSERT_TRUE(first.find("ok")) << "no answer";
  ASSERT_TRUE(second.find("ok")) << "no answer";
  for (const auto* answer : {&first, &second}) {
    const auto* refusal = answer->find("ok")->find("refusal");
    EXPECT_TRUE(refusal && refusal->is_object()) << "placed";
  }
  // The first request's answer arrives late; the next ticket is not served by it.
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
  EXPECT_EQ(reported.size(), 2u);
  std::vector<std::int32_t> sent;
  for (const auto& r : gateway.requests_of(request::kPlaceOrder)) sent.push_back(placed_order_of(r).order_id);
  for (std::size_t i = 1; i < sent.size(); ++i) EXPECT_GT(sent[i], sent[i - 1]) << "order " << i;
  const auto book = gateway.book();
  std::map<std::int32_t, std::string> held;
  for (const auto& [id, order] : book) held[id] = order.order_ref;
  EXPECT_EQ(held, reported);
  ASSERT_EQ(book.size(), 2u);
  EXPECT_EQ(book.begin()->second.limit_price, "2.7");
  EXPECT_EQ(book.rbegin()->second.limit_price, "2.8");
  kova.close_input();
  EXPECT_EQ(kova.wait_exit(), 0);
}

}  // namespace
}  // namespace kova::app::ibkr_order_ids_e2e
