// Orders and the host's bound, through the real executable: an order goes out at once however
// many slow reads of the orders view hold the host, and never on a connection whose host has said
// (Keep-Alive max) that it takes no more.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "kova/testkit/fake_server.hpp"
#include "test_support.hpp"

namespace kova::app::alpaca_bound_e2e {
namespace {

using test_support::HeadlessApp;
using testkit::RecordedRequest;
using testkit::Reply;

constexpr const char* kPlaced =
    R"({"id":"a-7","client_order_id":"kova-x","symbol":"AAPL250117C00150000","asset_class":"us_option",)"
    R"("side":"buy","qty":"1","filled_qty":"0","type":"limit","limit_price":"2.5","time_in_force":"day",)"
    R"("status":"new","submitted_at":"2025-01-10T15:30:00Z"})";

std::string text_of(const json::Value& v, const char* key) {
  const auto* f = v.find(key);
  return f && f->is_string() ? f->as_string() : std::string("<not text>");
}

// Alpaca booking the order as it reads it: the answer is the order under the id it was sent.
Reply placed_as_asked(const RecordedRequest& r) {
  const auto at = r.body.find(R"("client_order_id":")") + 19;
  std::string order = kPlaced;
  order.replace(order.find("kova-x"), 6, r.body.substr(at, r.body.find('"', at) - at));
  return Reply::json(std::move(order));
}

bool connect(HeadlessApp& kova) {
  return kova.wait_ready() && test_support::connect_alpaca_paper(kova).empty();
}

// submit_order's arguments for a fresh ticket to buy one AAPL option.
std::string ticket(HeadlessApp& kova) {
  auto preview = kova.call("preview_order", R"({"intent":{"symbol":"AAPL250117C00150000","quantity":"1",)"
                                            R"("orderType":"limit","timeInForce":"day","limitPrice":"2.50"}})");
  EXPECT_TRUE(preview.ok) << preview.line;
  return R"({"input":{"token":")" + text_of(preview.result, "token") + R"("}})";
}

std::vector<RecordedRequest> read_as(const testkit::FakeServer& fake, std::string_view method, std::string_view path) {
  std::vector<RecordedRequest> out;
  for (auto& r : fake.requests()) {
    if (r.method == method && r.path == path) out.push_back(std::move(r));
  }
  return out;
}

// The orders view's own lists (newest first); the reconciler lists oldest first.
bool view_list(const RecordedRequest& r) {
  return r.method == "GET" && r.path == "/v2/orders" && r.query.find("direction=desc") != std::string::npos;
}

// Six orders views whose lists Alpaca answers only after 20 s (past the order client's own 15 s)
// hold the host's places for reads; an order then goes out at once, once, and is answered placed
// while every view still waits.
TEST(AlpacaHostBound, AnOrderGoesOutAheadOfSlowOrderViews) {
  testkit::FakeServer alpaca;
  alpaca.route("GET", "/v2/account",
               Reply::json(R"({"account_number":"PA1","status":"ACTIVE","currency":"USD","cash":"1000"})"));
  alpaca.route("GET", "/v2/positions", Reply::json("[]"));
  alpaca.route("GET", "/v2/orders", [](const RecordedRequest& r) {
    return view_list(r) ? Reply::json("[]").after(std::chrono::seconds(20)) : Reply::json("[]");
  });
  alpaca.route("POST", "/v2/orders", placed_as_asked);
  HeadlessApp kova({.endpoints = {{"alpaca", alpaca.base_url()}}});
  ASSERT_TRUE(connect(kova));
  const std::string submit = ticket(kova);

  std::string views;
  for (int i = 0; i < 6; ++i) {
    if (!views.empty()) views += '\n';
    views += R"({"id":)" + std::to_string(700000 + i) + R"(,"window":"main","cmd":"get_orders","args":{"request":{"limit":10}}})";
  }
  kova.send(views);
  auto lists = [&] {
    std::size_t n = 0;
    for (const auto& r : alpaca.requests()) n += view_list(r);
    return n;
  };
  // Five hold their places; the sixth waits for one, as the place left for orders is not a read's.
  ASSERT_TRUE(testkit::wait_until([&] { return lists() >= 5; }, std::chrono::seconds(10))) << lists();

  const auto called = std::chrono::steady_clock::now();
  auto placed = kova.call("submit_order", submit);
  ASSERT_TRUE(placed.ok) << placed.line;
  EXPECT_EQ(text_of(*placed.result.find("order"), "id"), "a-7") << placed.line;
  const auto posts = read_as(alpaca, "POST", "/v2/orders");
  ASSERT_EQ(posts.size(), 1u);
  // No view has its answer yet: each waits for its list, which is not in for seconds yet.
  EXPECT_EQ(kova.rest().find(R"("id":7000)"), std::string::npos);
  std::printf("an order behind six slow order views: read by Alpaca %.1f ms after its call (%zu lists held)\n",
              std::chrono::duration<double, std::milli>(posts[0].read_at - called).count(), lists());
}

// Six orders views whose lists Alpaca holds 20 s (past the order client's own 15 s) or never
// answers hold the host's places for reads; a cancel then reads the order list it finds its order
// in, sends its DELETE and reads its answer's view ahead of them, each once, and is answered with
// its outcome while every view still waits.
TEST(AlpacaHostBound, ACancelGoesOutAheadOfSlowOrderViews) {
  const struct {
    const char* name;
    Reply held;
  } cases[] = {{"held 20 s", Reply::json("[]").after(std::chrono::seconds(20))},
               {"never answered", Reply{.never = true}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testkit::FakeServer alpaca;
    std::atomic<bool> cancelled{false};
    alpaca.route("GET", "/v2/account",
                 Reply::json(R"({"account_number":"PA1","status":"ACTIVE","currency":"USD","cash":"1000"})"));
    alpaca.route("GET", "/v2/positions", Reply::json("[]"));
    // The views ask for 10 orders; the cancel and its answer for 200.
    alpaca.route("GET", "/v2/orders", [&](const RecordedRequest& r) {
      if (r.query.find("limit=10&") != std::string::npos) return c.held;
      std::string order = kPlaced;
      if (cancelled) order.replace(order.find(R"("status":"new")"), 14, R"("status":"canceled")");
      return Reply::json("[" + order + "]");
    });
    alpaca.route("DELETE", "/v2/orders/a-7", [&](const RecordedRequest&) {
      cancelled = true;
      return Reply::status_only(204);
    });
    HeadlessApp kova({.endpoints = {{"alpaca", alpaca.base_url()}}});
    ASSERT_TRUE(connect(kova));

    std::string views;
    for (int i = 0; i < 6; ++i) {
      if (!views.empty()) views += '\n';
      views += R"({"id":)" + std::to_string(700000 + i) +
               R"(,"window":"main","cmd":"get_orders","args":{"request":{"limit":10}}})";
    }
    kova.send(views);
    auto view_lists = [&] {
      std::size_t n = 0;
      for (const auto& r : alpaca.requests()) n += view_list(r) && r.query.find("limit=10&") != std::string::npos;
      return n;
    };
    ASSERT_TRUE(testkit::wait_until([&] { return view_lists() >= 5; }, std::chrono::seconds(10))) << view_lists();

    const auto called = std::chrono::steady_clock::now();
    auto cancel = kova.call("cancel_order", R"({"input":{"orderId":"a-7"}})");
    ASSERT_TRUE(cancel.ok) << cancel.line;
    // No view has its answer yet.
    EXPECT_EQ(kova.rest().find(R"("id":7000)"), std::string::npos);
    std::vector<std::string> events;
    for (const auto& row : cancel.result.find("audit")->as_array()) {
      if (text_of(row, "brokerOrderId") == "a-7") events.push_back(text_of(row, "event"));  // newest first
    }
    EXPECT_EQ(events, (std::vector<std::string>{"canceled", "cancelRequested"})) << cancel.line;
    const auto& orders = cancel.result.find("orders")->as_array();
    ASSERT_EQ(orders.size(), 1u) << cancel.line;
    EXPECT_EQ(text_of(orders[0], "status"), "canceled");

    std::vector<RecordedRequest> own;  // the cancel's requests, in the order the host read them
    for (auto& r : alpaca.requests()) {
      if (r.method == "DELETE" || (r.path == "/v2/orders" && r.query.find("limit=200&") != std::string::npos)) {
        own.push_back(std::move(r));
      }
    }
    ASSERT_EQ(own.size(), 3u);  // its list, its DELETE, its answer's list: once each
    EXPECT_EQ(own[0].method, "GET");
    EXPECT_EQ(own[1].method, "DELETE");
    EXPECT_EQ(own[2].method, "GET");
    for (const auto& r : own) {
      std::printf("%s: the cancel's %s %s read by Alpaca %.1f ms after its call (%zu lists held)\n", c.name,
                  r.method.c_str(), r.path.c_str(), std::chrono::duration<double, std::milli>(r.read_at - called).count(),
                  view_lists());
    }
  }
}

// Alpaca's answers all say how many requests a connection takes (Keep-Alive max, the same on every
// answer, with the timeout or on a Keep-Alive line of its own), and it closes a connection that
// brings one more, having read it. Ten orders one after another: each placed and written once,
// none left open ("cannot tell") and none on a connection past what its host takes.
TEST(AlpacaHostBound, OrdersGoOnlyOnConnectionsTheHostStillTakes) {
  struct Case {
    std::size_t takes;
    bool own_line;
  };
  for (const Case c : {Case{1, false}, Case{2, false}, Case{100, false}, Case{1, true}}) {
    const std::size_t takes = c.takes;
    SCOPED_TRACE("max=" + std::to_string(takes) + (c.own_line ? " on a line of its own" : ""));
    testkit::FakeServer alpaca;
    auto taking = [c](std::function<Reply(const RecordedRequest&)> answer) {
      return [c, answer = std::move(answer)](const RecordedRequest& r) {
        if (r.on_connection > c.takes) return Reply::close_connection();
        const std::string max = "max=" + std::to_string(c.takes);
        if (c.own_line) return answer(r).with_header("Keep-Alive", "timeout=30").with_header("Keep-Alive", max);
        return answer(r).with_header("Keep-Alive", "timeout=5, " + max);
      };
    };
    alpaca.route("GET", "/v2/account", taking([](const RecordedRequest&) {
                   return Reply::json(R"({"account_number":"PA1","status":"ACTIVE","currency":"USD","cash":"1000"})");
                 }));
    alpaca.route("GET", "/v2/positions", taking([](const RecordedRequest&) { return Reply::json("[]"); }));
    alpaca.route("GET", "/v2/orders", taking([](const RecordedRequest&) { return Reply::json("[]"); }));
    alpaca.route("POST", "/v2/orders", taking(placed_as_asked));
    HeadlessApp kova({.endpoints = {{"alpaca", alpaca.base_url()}}});
    ASSERT_TRUE(connect(kova));
    for (int i = 0; i < 10; ++i) {
      auto placed = kova.call("submit_order", ticket(kova));
      ASSERT_TRUE(placed.ok) << placed.line;
      EXPECT_EQ(text_of(*placed.result.find("order"), "id"), "a-7") << i << ": " << placed.line;
      EXPECT_TRUE(placed.result.find("unknown") == nullptr || placed.result.find("unknown")->is_null())
          << placed.line;
    }
    const auto posts = read_as(alpaca, "POST", "/v2/orders");
    ASSERT_EQ(posts.size(), 10u);
    std::set<std::string> ids;
    for (const auto& r : posts) {
      EXPECT_LE(r.on_connection, takes);
      ids.insert(r.body.substr(r.body.find("client_order_id")));
    }
    EXPECT_EQ(ids.size(), 10u);  // each order once
    EXPECT_TRUE(read_as(alpaca, "GET", "/v2/orders:by_client_order_id").empty());
  }
}

}  // namespace
}  // namespace kova::app::alpaca_bound_e2e
