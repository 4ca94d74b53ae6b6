// What goes on the wire to Alpaca, through the real executable: an order the host reads and then
// resets the connection on goes out once per submission (the resubmission too, though the
// lookup's kept-alive connection is there to reuse), a cancel read and reset goes out once, and a
// lookup redirected to another host is a failed lookup: the outcome stays open.
#include <gtest/gtest.h>

#include "kova/testkit/fake_server.hpp"
#include "test_support.hpp"

namespace kova::app::alpaca_transport_e2e {
namespace {

using test_support::HeadlessApp;
using testkit::Reply;

constexpr const char* kOpenOutcome =
    "Kova cannot tell whether Alpaca placed this order. It may be live. Check Alpaca before placing it again "
    "\u2014 submitting this ticket again is safe, because it carries the same order id.";

constexpr const char* kListedOrder =
    R"({"id":"a-7","client_order_id":"kova-20250110T153000-00000000000000a7","symbol":"AAPL250117C00150000",)"
    R"("asset_class":"us_option","side":"buy","qty":"1","filled_qty":"0","type":"limit","limit_price":"2.5",)"
    R"("time_in_force":"day","status":"new","submitted_at":"2025-01-10T15:30:00Z"})";

std::string text_of(const json::Value& v, const char* key) {
  const auto* f = v.find(key);
  return f && f->is_string() ? f->as_string() : std::string("<not text>");
}

// Alpaca's paper account with the keys stored and the link connected.
class AlpacaWire : public ::testing::Test {
 protected:
  void SetUp() override {
    alpaca_.route("GET", "/v2/account",
                  Reply::json(R"({"account_number":"PA1","status":"ACTIVE","currency":"USD","cash":"1000"})"));
    alpaca_.route("GET", "/v2/positions", Reply::json("[]"));
    alpaca_.route("GET", "/v2/orders", Reply::json("[]"));
    ASSERT_TRUE(kova_.wait_ready());
    for (const auto& [field, value] : {std::pair{"apiKeyId", "id-e2e"}, std::pair{"secretKey", "secret-e2e"}}) {
      auto stored = kova_.call("set_provider_credential", std::string(R"({"input":{"providerId":"alpaca","fieldId":")") +
                                                              field + R"(","value":")" + value + R"("}})");
      ASSERT_TRUE(stored.ok) << stored.line;
    }
    auto connected = kova_.call("connect_broker", R"({"input":{"broker":"alpaca","mode":"paper"}})");
    ASSERT_TRUE(connected.ok) << connected.line;
  }

  // submit_order's arguments for a fresh ticket to buy one AAPL option.
  std::string ticket() {
    auto preview = kova_.call("preview_order", R"({"intent":{"symbol":"AAPL250117C00150000","quantity":"1",)"
                                               R"("orderType":"limit","timeInForce":"day","limitPrice":"2.50"}})");
    EXPECT_TRUE(preview.ok) << preview.line;
    return R"({"input":{"token":")" + text_of(preview.result, "token") + R"("}})";
  }

  std::size_t read(std::string_view method, std::string_view path) const {
    std::size_t n = 0;
    for (const auto& r : alpaca_.requests()) n += r.method == method && r.path == path;
    return n;
  }

  testkit::FakeServer alpaca_;
  HeadlessApp kova_{{.endpoints = {{"alpaca", alpaca_.base_url()}}}};
};

TEST_F(AlpacaWire, AnOrderTheHostReadsAndResetsGoesOutOncePerSubmission) {
  alpaca_.route("POST", "/v2/orders", Reply::reset_connection());
  alpaca_.route("GET", "/v2/orders:by_client_order_id", Reply::status_only(404));
  const std::string submit = ticket();
  for (std::size_t submission = 1; submission <= 2; ++submission) {
    SCOPED_TRACE(submission);
    auto open = kova_.call("submit_order", submit);
    ASSERT_TRUE(open.ok) << open.line;
    EXPECT_TRUE(open.result.find("order")->is_null()) << open.line;
    EXPECT_TRUE(open.result.find("refusal")->is_null()) << open.line;
    EXPECT_EQ(text_of(open.result, "unknown"), kOpenOutcome) << open.line;
    EXPECT_EQ(read("POST", "/v2/orders"), submission);
    EXPECT_EQ(read("GET", "/v2/orders:by_client_order_id"), submission);
  }
  // Each copy opened its own connection: none went on the lookup's, kept alive before it.
  for (const auto& r : alpaca_.requests()) {
    if (r.method == "POST") {
      EXPECT_EQ(r.on_connection, 1u);
    }
  }
}

TEST_F(AlpacaWire, ACancelTheHostReadsAndResetsGoesOutOnce) {
  alpaca_.route("GET", "/v2/orders", Reply::json(std::string("[") + kListedOrder + "]"));
  alpaca_.route("DELETE", "/v2/orders/a-7", Reply::reset_connection());
  // The cancel reads the order list first: its connection is kept alive beside the cancel.
  auto cancelled = kova_.call("cancel_order", R"({"input":{"orderId":"a-7"}})");
  ASSERT_TRUE(cancelled.ok) << cancelled.line;
  const auto& audit = cancelled.result.find("audit")->as_array();
  ASSERT_FALSE(audit.empty()) << cancelled.line;
  EXPECT_EQ(text_of(audit[0], "event"), "cancelRefused") << cancelled.line;
  EXPECT_EQ(text_of(audit[0], "detail"), "Alpaca could not be reached.") << cancelled.line;
  EXPECT_EQ(read("DELETE", "/v2/orders/a-7"), 1u);
}

TEST_F(AlpacaWire, ALookupRedirectedElsewhereLeavesTheOutcomeOpen) {
  // The other host would show the order as placed.
  testkit::FakeServer elsewhere;
  elsewhere.route("GET", "/v2/orders:by_client_order_id", [](const testkit::RecordedRequest& r) {
    std::string order = kListedOrder;
    order.replace(order.find("kova-20250110T153000-00000000000000a7"), 37, r.query.substr(r.query.find('=') + 1));
    return Reply::json(std::move(order));
  });
  alpaca_.route("POST", "/v2/orders", Reply::reset_connection());
  alpaca_.route("GET", "/v2/orders:by_client_order_id", [&](const testkit::RecordedRequest& r) {
    return Reply::redirect(307, elsewhere.base_url() + r.target);
  });
  auto open = kova_.call("submit_order", ticket());
  ASSERT_TRUE(open.ok) << open.line;
  EXPECT_TRUE(open.result.find("order")->is_null()) << open.line;
  EXPECT_EQ(text_of(open.result, "unknown"), kOpenOutcome) << open.line;
  EXPECT_EQ(read("GET", "/v2/orders:by_client_order_id"), 1u);
  EXPECT_TRUE(elsewhere.requests().empty());
  auto view = kova_.call("get_orders", R"({"request":{"limit":10}})");
  ASSERT_TRUE(view.ok) << view.line;
  EXPECT_EQ(text_of(view.result.find("audit")->as_array().at(0), "event"), "unknown") << view.line;
}

}  // namespace
}  // namespace kova::app::alpaca_transport_e2e
