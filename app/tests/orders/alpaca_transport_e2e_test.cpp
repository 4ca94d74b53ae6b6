// What goes on the wire to Alpaca, through the real executable: orders and cancels go on the
// connection kept alive from the request before them; an order the host reads and then resets or
// closes the connection on goes out once per submission, a cancel read and reset goes out once and is
// settled by one lookup of the order, a lookup redirected to another host is a failed lookup: the
// outcome stays open, and an order list that cannot be read is said in the orders view.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <limits>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "kova/testkit/fake_server.hpp"
#include "kova/testkit/process_state.hpp"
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

constexpr const char* kCancelOpen =
    "Kova cannot tell whether Alpaca cancelled this order; it may still be working. Refresh the orders view to see "
    "its state before cancelling it again.";

constexpr const char* kListUnread = "Kova could not read Alpaca's order list just now, so this list may be incomplete: ";

// The listed order in another status.
std::string listed_as(std::string_view status) {
  std::string order = kListedOrder;
  order.replace(order.find(R"("status":"new")"), 14, std::string(R"("status":")") + std::string(status) + "\"");
  return order;
}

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

  // The orders view's own list requests (newest first); the reconciler lists oldest first.
  std::size_t view_lists() const {
    std::size_t n = 0;
    for (const auto& r : alpaca_.requests()) {
      n += r.path == "/v2/orders" && r.method == "GET" && r.query.find("direction=desc") != std::string::npos;
    }
    return n;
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
  // The resubmission went on the connection the lookup before it had kept alive, and was still
  // read once when that connection died under it.
  std::vector<testkit::RecordedRequest> posts;
  for (const auto& r : alpaca_.requests()) {
    if (r.method == "POST") posts.push_back(r);
  }
  ASSERT_EQ(posts.size(), 2u);
  EXPECT_GT(posts[1].on_connection, 1u);
}

// Alpaca had the cancel and the connection broke: the outcome is open, one lookup of the order
// settles it, and no second cancel goes out.
TEST_F(AlpacaWire, ACancelTheHostReadsAndResetsGoesOutOnceAndOneLookupSettlesIt) {
  struct Case {
    const char* name;
    testkit::Reply looked_up;
    const char* event;
    std::string detail;
    std::size_t lookups = 1;  // copies of the lookup on the wire; 0: one or two
  };
  const Case cases[] = {
      {"shown cancelled", Reply::json(listed_as("canceled")), "canceled", "Alpaca cancelled the order."},
      {"still working", Reply::json(listed_as("new")), "cancelRequested",
       "Alpaca still shows this order as new, so it is not cancelled yet. Refresh the orders view to see whether the "
       "cancel takes."},
      {"filled meanwhile", Reply::json(listed_as("filled")), "cancelRefused",
       "Alpaca shows this order as filled, so it was not cancelled."},
      {"lookup failed", Reply::status_only(500), "cancelRequested", kCancelOpen},
      // The cancel went on the list's kept-alive connection and the reset took that down: the
      // lookup opens a new one (a reset there is its answer), or takes another kept-alive one,
      // and a GET that dies there unanswered is sent once more by the transport, as every GET is.
      // The cancel is not.
      {"lookup read and reset too", Reply::reset_connection(), "cancelRequested", kCancelOpen, 0},
  };
  alpaca_.route("GET", "/v2/orders", Reply::json(std::string("[") + kListedOrder + "]"));
  alpaca_.route("DELETE", "/v2/orders/a-7", Reply::reset_connection());
  std::size_t attempt = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ++attempt;
    const std::size_t looked_before = read("GET", "/v2/orders/a-7");
    alpaca_.route("GET", "/v2/orders/a-7", c.looked_up);
    // The cancel reads the order list first, and goes on the connection the list kept alive.
    auto cancelled = kova_.call("cancel_order", R"({"input":{"orderId":"a-7"}})");
    ASSERT_TRUE(cancelled.ok) << cancelled.line;
    const auto& audit = cancelled.result.find("audit")->as_array();
    ASSERT_GE(audit.size(), 2u) << cancelled.line;
    EXPECT_EQ(text_of(audit[0], "event"), c.event) << cancelled.line;
    EXPECT_EQ(text_of(audit[0], "detail"), c.detail) << cancelled.line;
    EXPECT_EQ(text_of(audit[1], "detail"), "Asked the paper account to cancel AAPL250117C00150000.");
    EXPECT_EQ(read("DELETE", "/v2/orders/a-7"), attempt);
    const std::size_t looked = read("GET", "/v2/orders/a-7") - looked_before;
    if (c.lookups == 0) {
      EXPECT_TRUE(looked == 1 || looked == 2) << looked;
    } else {
      EXPECT_EQ(looked, c.lookups);
    }
  }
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

// An order list that cannot be read is not an empty book: the orders view keeps the account and
// Kova's own records and says why the broker's rows are missing; the next list that reads clears it.
TEST_F(AlpacaWire, AnOrderListThatDoesNotReadIsSaidInTheView) {
  testkit::FakeServer elsewhere;  // where a redirect points: it would show the order
  elsewhere.route("GET", "/v2/orders", Reply::json(std::string("[") + kListedOrder + "]"));
  alpaca_.route("POST", "/v2/orders", [](const testkit::RecordedRequest& r) {
    const auto at = r.body.find(R"("client_order_id":")") + 19;
    std::string order = kListedOrder;
    order.replace(order.find("kova-20250110T153000-00000000000000a7"), 37, r.body.substr(at, r.body.find('"', at) - at));
    return Reply::json(std::move(order));
  });
  auto placed = kova_.call("submit_order", ticket());
  ASSERT_TRUE(placed.ok) << placed.line;
  ASSERT_EQ(text_of(*placed.result.find("order"), "id"), "a-7") << placed.line;

  testkit::Reply refused = Reply::json(R"({"message":"service unavailable"})");
  refused.status = 503;
  // Judged at its head: none of the body is read.
  testkit::Reply endless = Reply::redirect(307, elsewhere.base_url() + "/v2/orders");
  endless.stream_bytes = std::numeric_limits<std::size_t>::max();
  struct Case {
    const char* name;
    testkit::Reply listed;
    std::string message;
  };
  const Case cases[] = {
      {"307 to another host", Reply::redirect(307, elsewhere.base_url() + "/v2/orders"),
       std::string(kListUnread) + "Alpaca answered with a redirect (307), which Kova does not follow. Try again in a "
                                  "moment."},
      {"307 to another host with an endless body", endless,
       std::string(kListUnread) + "Alpaca answered with a redirect (307), which Kova does not follow. Try again in a "
                                  "moment."},
      {"500", Reply::status_only(500), std::string(kListUnread) + "Alpaca answered 500. Try again in a moment."},
      {"503 in Alpaca's words", refused,
       std::string(kListUnread) + "Alpaca answered 503 (\"service unavailable\"). Try again in a moment."},
      {"unreadable JSON", Reply::json(R"([{"id":"a-7","client_order_id":)"),
       std::string(kListUnread) + "Alpaca's answer could not be read. Try again in a moment."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    alpaca_.route("GET", "/v2/orders", c.listed);
    const std::size_t asked = view_lists();
    auto view = kova_.call("get_orders", R"({"request":{"limit":10}})");
    ASSERT_TRUE(view.ok) << view.line;
    EXPECT_EQ(view_lists(), asked + 1);  // one list per view, never asked again on its own
    const auto& broker = *view.result.find("broker");
    EXPECT_EQ(text_of(broker, "message"), c.message) << view.line;
    EXPECT_EQ(text_of(broker, "state"), "connected") << view.line;
    EXPECT_EQ(text_of(*broker.find("account"), "accountNumber"), "PA1") << view.line;
    EXPECT_TRUE(view.result.find("orders")->as_array().empty()) << view.line;
    EXPECT_EQ(text_of(view.result.find("audit")->as_array().at(0), "event"), "accepted") << view.line;
  }
  EXPECT_TRUE(elsewhere.requests().empty());

  alpaca_.route("GET", "/v2/orders", Reply::json(std::string("[") + kListedOrder + "]"));
  auto read_whole = kova_.call("get_orders", R"({"request":{"limit":10}})");
  ASSERT_TRUE(read_whole.ok) << read_whole.line;
  EXPECT_TRUE(read_whole.result.find("broker")->find("message")->is_null()) << read_whole.line;
  EXPECT_EQ(read_whole.result.find("orders")->as_array().size(), 1u) << read_whole.line;
}

// A 307 whose short body (1,000 bytes announced) comes a byte a second: the list is said to be
// a redirect as soon as its head is in, not after the order client's own time limit.
TEST_F(AlpacaWire, AnOrderListRedirectWhoseBodyTricklesIsSaidAtOnce) {
  testkit::FakeServer elsewhere;
  elsewhere.route("GET", "/v2/orders", Reply::json(std::string("[") + kListedOrder + "]"));
  alpaca_.route("GET", "/v2/orders",
                Reply::redirect(307, elsewhere.base_url() + "/v2/orders").trickled(1000, std::chrono::seconds(1)));
  const auto started = std::chrono::steady_clock::now();
  auto view = kova_.call("get_orders", R"({"request":{"limit":10}})");
  const auto took = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  ASSERT_TRUE(view.ok) << view.line;
  std::printf("get_orders with a trickled 307 answered after %.2f s\n", took);
  EXPECT_EQ(text_of(*view.result.find("broker"), "message"),
            std::string(kListUnread) + "Alpaca answered with a redirect (307), which Kova does not follow. Try again in a "
                                       "moment.")
      << view.line;
  EXPECT_TRUE(elsewhere.requests().empty());
}

// The trade updates stream's upgrade answered with a 307 whose chunked body never ends: each
// upgrade ends at the answer's head, named in the log, and the retries hold no more than before.
// What a first dial sets up (the libraries, threads and pools the stream and the account reads
// use) is in place before the measure: it counts the redirects' reading alone.
TEST(AlpacaTradeUpdates, AnUpgradeAnsweredWithAnEndlessRedirectIsNotReadOn) {
  testkit::FakeServer alpaca;
  testkit::FakeServer elsewhere;
  alpaca.route("GET", "/v2/account",
               Reply::json(R"({"account_number":"PA1","status":"ACTIVE","currency":"USD","cash":"1000"})"));
  alpaca.route("GET", "/v2/positions", Reply::json("[]"));
  alpaca.route("GET", "/v2/orders", Reply::json("[]"));
  Reply endless = Reply::redirect(307, elsewhere.ws_url() + "/stream");
  endless.stream_bytes = std::numeric_limits<std::size_t>::max();
  alpaca.route("GET", "/stream", endless);
  HeadlessApp kova({.endpoints = {{"alpaca", alpaca.base_url()}}});
  ASSERT_TRUE(kova.wait_ready());
  for (const auto& [field, value] : {std::pair{"apiKeyId", "id-e2e"}, std::pair{"secretKey", "secret-e2e"}}) {
    auto stored = kova.call("set_provider_credential", std::string(R"({"input":{"providerId":"alpaca","fieldId":")") +
                                                           field + R"(","value":")" + value + R"("}})");
    ASSERT_TRUE(stored.ok) << stored.line;
  }
  auto upgrades = [&] {
    std::size_t n = 0;
    for (const auto& r : alpaca.requests()) n += r.path == "/stream";
    return n;
  };
  auto redirected = [&] {
    const std::string err = kova.err();
    std::size_t n = 0;
    for (auto at = err.find("event=trade_updates_redirected"); at != std::string::npos;
         at = err.find("event=trade_updates_redirected", at + 1)) {
      ++n;
    }
    return n;
  };
  auto connected = kova.call("connect_broker", R"({"input":{"broker":"alpaca","mode":"paper"}})");
  ASSERT_TRUE(connected.ok) << connected.line;
  ASSERT_TRUE(testkit::wait_until([&] { return redirected() >= 1; }, std::chrono::seconds(30))) << kova.err();
  const long long before = testkit::peak_resident_bytes(kova.pid());
  // Two retries, one and two seconds apart, each ended at its answer's head.
  ASSERT_TRUE(testkit::wait_until([&] { return redirected() >= 3; }, std::chrono::seconds(30))) << kova.err();
  const long long after = testkit::peak_resident_bytes(kova.pid());
  std::printf("%zu trade-update upgrades answered with an endless 307; VmHWM %lld -> %lld KiB over the retries\n",
              upgrades(), before >> 10, after >> 10);
  EXPECT_GE(upgrades(), 3u);
  EXPECT_GT(before, 0);
  EXPECT_LE(after - before, 8LL << 20);
  EXPECT_EQ(elsewhere.accepted_connections(), 0u);
  kova.close_input();
  EXPECT_EQ(kova.wait_exit(), 0);
  EXPECT_EQ(kova.err().find("secret-e2e"), std::string::npos);
}

// A list the host never answers ends at the order client's own 15 s limit, well before the host
// would have answered, and says so.
TEST_F(AlpacaWire, AnOrderListThatNeverAnswersEndsAtItsOwnTimeLimit) {
  alpaca_.route("GET", "/v2/orders", Reply{.never = true});
  const auto started = std::chrono::steady_clock::now();
  auto view = kova_.call("get_orders", R"({"request":{"limit":10}})", "main", std::chrono::seconds(35));
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
  ASSERT_TRUE(view.ok) << view.line;
  std::printf("get_orders with an unanswered order list answered after %.2f s\n",
              static_cast<double>(took.count()) / 1000.0);
  EXPECT_EQ(text_of(*view.result.find("broker"), "message"),
            std::string(kListUnread) + "Alpaca did not answer in time. Try again in a moment.")
      << view.line;
  EXPECT_TRUE(view.result.find("orders")->as_array().empty()) << view.line;
}

// Alpaca's placement answer: the listed order under the client order id the request carried.
Reply placed_as_asked(const testkit::RecordedRequest& r) {
  const auto at = r.body.find(R"("client_order_id":")") + 19;
  std::string order = kListedOrder;
  order.replace(order.find("kova-20250110T153000-00000000000000a7"), 37, r.body.substr(at, r.body.find('"', at) - at));
  return Reply::json(std::move(order));
}

double median_ms(std::vector<std::chrono::steady_clock::duration> times) {
  std::sort(times.begin(), times.end());
  return std::chrono::duration<double, std::milli>(times[times.size() / 2]).count();
}

// The paper account over TLS, trusted through KOVA_EXTRA_CA_FILE, as the installed application
// reaches Alpaca: a fake and an app of its own (the fixture's are plain HTTP).
struct TlsAlpaca {
  TlsAlpaca() {
    fake.route("GET", "/v2/account",
               Reply::json(R"({"account_number":"PA1","status":"ACTIVE","currency":"USD","cash":"1000"})"));
    fake.route("GET", "/v2/positions", Reply::json("[]"));
    fake.route("GET", "/v2/orders", Reply::json(std::string("[") + kListedOrder + "]"));
    fake.route("POST", "/v2/orders", placed_as_asked);
  }

  bool connect() {
    if (!kova.wait_ready()) return false;
    for (const auto& [field, value] : {std::pair{"apiKeyId", "id-e2e"}, std::pair{"secretKey", "secret-e2e"}}) {
      auto stored = kova.call("set_provider_credential", std::string(R"({"input":{"providerId":"alpaca","fieldId":")") +
                                                             field + R"(","value":")" + value + R"("}})");
      if (!stored.ok) return false;
    }
    return kova.call("connect_broker", R"({"input":{"broker":"alpaca","mode":"paper"}})").ok;
  }

  std::string ticket() {
    auto preview = kova.call("preview_order", R"({"intent":{"symbol":"AAPL250117C00150000","quantity":"1",)"
                                              R"("orderType":"limit","timeInForce":"day","limitPrice":"2.50"}})");
    EXPECT_TRUE(preview.ok) << preview.line;
    return R"({"input":{"token":")" + text_of(preview.result, "token") + R"("}})";
  }

  std::vector<testkit::RecordedRequest> read_as(std::string_view method, std::string_view path) const {
    std::vector<testkit::RecordedRequest> out;
    for (auto& r : fake.requests()) {
      if (r.method == method && r.path == path) out.push_back(std::move(r));
    }
    return out;
  }

  testkit::FakeServer fake{{.tls = true}};
  HeadlessApp kova{{.endpoints = {{"alpaca", fake.base_url()}}, .extra_ca_pem = fake.ca_pem()}};
};

// Twenty orders one after another after a first request go on the connections kept alive for the
// order client (two at most), with no handshake of their own. The time from each call to the
// host's reading of its request is printed beside a list read's (measured, not asserted).
TEST(AlpacaTlsWire, SequentialOrdersGoOnTheKeptConnections) {
  TlsAlpaca alpaca;
  ASSERT_TRUE(alpaca.connect());
  auto first = alpaca.kova.call("get_orders", R"({"request":{"limit":10}})");
  ASSERT_TRUE(first.ok) << first.line;
  constexpr std::size_t kOrders = 20;
  std::vector<std::chrono::steady_clock::duration> order_times, list_times;
  for (std::size_t i = 0; i < kOrders; ++i) {
    const std::string submit = alpaca.ticket();
    const auto started = std::chrono::steady_clock::now();
    auto placed = alpaca.kova.call("submit_order", submit);
    ASSERT_TRUE(placed.ok) << placed.line;
    ASSERT_EQ(text_of(*placed.result.find("order"), "id"), "a-7") << placed.line;
    const auto posts = alpaca.read_as("POST", "/v2/orders");
    ASSERT_EQ(posts.size(), i + 1);
    order_times.push_back(posts.back().read_at - started);
  }
  for (std::size_t i = 0; i < kOrders; ++i) {
    const std::size_t before = alpaca.read_as("GET", "/v2/orders").size();
    const auto started = std::chrono::steady_clock::now();
    auto view = alpaca.kova.call("get_orders", R"({"request":{"limit":10}})");
    ASSERT_TRUE(view.ok) << view.line;
    const auto lists = alpaca.read_as("GET", "/v2/orders");
    ASSERT_GT(lists.size(), before);
    list_times.push_back(lists[before].read_at - started);
  }
  const auto posts = alpaca.read_as("POST", "/v2/orders");
  ASSERT_EQ(posts.size(), kOrders);  // each read once
  std::set<std::size_t> connections;
  for (const auto& r : posts) connections.insert(r.connection);
  EXPECT_LE(connections.size(), 2u);
  std::printf("20 orders over TLS on %zu connection(s); call to request read, median: order %.2f ms, list %.2f ms\n",
              connections.size(), median_ms(order_times), median_ms(list_times));
}

// The host closes the kept connection right after reading an order or a cancel, without an
// answer: the request is read once and the call answers as the lookup says. The host closes the
// kept connection while it is idle: the next order or cancel goes out once, on a new connection.
TEST(AlpacaTlsWire, AnOrderOrCancelIsReadOnceWhenItsKeptConnectionDies) {
  TlsAlpaca alpaca;
  ASSERT_TRUE(alpaca.connect());
  auto& fake = alpaca.fake;
  auto& kova = alpaca.kova;
  auto first = kova.call("get_orders", R"({"request":{"limit":10}})");
  ASSERT_TRUE(first.ok) << first.line;

  struct Case {
    const char* name;
    Reply looked_up;  // the lookup by the client order id
    bool placed;      // the call answers the order, else the open outcome
  };
  std::vector<Case> cases;
  cases.push_back({"looked up", Reply::json(kListedOrder), true});
  cases.push_back({"unknown and looked up", Reply::status_only(404), false});
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake.route("POST", "/v2/orders", Reply::close_connection());
    fake.route("GET", "/v2/orders:by_client_order_id", [&c](const testkit::RecordedRequest& r) {
      if (c.looked_up.status != 200) return c.looked_up;
      std::string order = kListedOrder;
      order.replace(order.find("kova-20250110T153000-00000000000000a7"), 37, r.query.substr(r.query.find('=') + 1));
      return Reply::json(std::move(order));
    });
    const std::size_t posts = alpaca.read_as("POST", "/v2/orders").size();
    const std::size_t lookups = alpaca.read_as("GET", "/v2/orders:by_client_order_id").size();
    auto answer = kova.call("submit_order", alpaca.ticket());
    ASSERT_TRUE(answer.ok) << answer.line;
    if (c.placed) {
      EXPECT_EQ(text_of(*answer.result.find("order"), "id"), "a-7") << answer.line;
    } else {
      EXPECT_TRUE(answer.result.find("order")->is_null()) << answer.line;
      EXPECT_EQ(text_of(answer.result, "unknown"), kOpenOutcome) << answer.line;
    }
    const auto read = alpaca.read_as("POST", "/v2/orders");
    ASSERT_EQ(read.size(), posts + 1);  // never a second copy
    EXPECT_GT(read.back().on_connection, 1u);  // on the connection kept from the request before
    EXPECT_EQ(alpaca.read_as("GET", "/v2/orders:by_client_order_id").size(), lookups + 1);
  }

  fake.route("DELETE", "/v2/orders/a-7", Reply::close_connection());
  fake.route("GET", "/v2/orders/a-7", Reply::json(listed_as("canceled")));
  auto cancelled = kova.call("cancel_order", R"({"input":{"orderId":"a-7"}})");
  ASSERT_TRUE(cancelled.ok) << cancelled.line;
  EXPECT_EQ(text_of(cancelled.result.find("audit")->as_array().at(0), "event"), "canceled") << cancelled.line;
  ASSERT_EQ(alpaca.read_as("DELETE", "/v2/orders/a-7").size(), 1u);
  // The cancel reads the order list first, on the connection it then goes on.
  EXPECT_GT(alpaca.read_as("DELETE", "/v2/orders/a-7").back().on_connection, 1u);

  // Closed by the host while idle: seen before it is used.
  fake.route("POST", "/v2/orders", placed_as_asked);
  fake.route("DELETE", "/v2/orders/a-7", Reply::status_only(204));
  for (const bool order : {true, false}) {
    SCOPED_TRACE(order ? "order" : "cancel");
    const char* method = order ? "POST" : "DELETE";
    const char* path = order ? "/v2/orders" : "/v2/orders/a-7";
    const std::string submit = order ? alpaca.ticket() : std::string();
    fake.close_idle_connections();
    const std::size_t opened = fake.accepted_connections();
    const std::size_t sent = alpaca.read_as(method, path).size();
    auto answer = order ? kova.call("submit_order", submit) : kova.call("cancel_order", R"({"input":{"orderId":"a-7"}})");
    ASSERT_TRUE(answer.ok) << answer.line;
    if (order) {
      EXPECT_EQ(text_of(*answer.result.find("order"), "id"), "a-7") << answer.line;
    }
    const auto read = alpaca.read_as(method, path);
    ASSERT_EQ(read.size(), sent + 1);
    EXPECT_GT(read.back().connection, opened);  // on a connection opened after the close
  }
  EXPECT_EQ(kova.err().find("secret-e2e"), std::string::npos);
}

// Answers that announce a keep-alive of two seconds: an order placed 3.5 s after the last request
// goes out once, on a new connection, not on the one the host is about to close.
TEST(AlpacaTlsWire, AnOrderAfterTheAnnouncedKeepAliveTakesANewConnection) {
  TlsAlpaca alpaca;
  alpaca.fake.route("GET", "/v2/orders",
                    Reply::json(std::string("[") + kListedOrder + "]").with_header("Keep-Alive", "timeout=2"));
  ASSERT_TRUE(alpaca.connect());
  const std::string submit = alpaca.ticket();
  auto listed = alpaca.kova.call("get_orders", R"({"request":{"limit":10}})");
  ASSERT_TRUE(listed.ok) << listed.line;
  const std::size_t opened = alpaca.fake.accepted_connections();
  std::this_thread::sleep_for(std::chrono::milliseconds(3500));
  auto placed = alpaca.kova.call("submit_order", submit);
  ASSERT_TRUE(placed.ok) << placed.line;
  ASSERT_EQ(text_of(*placed.result.find("order"), "id"), "a-7") << placed.line;
  const auto posts = alpaca.read_as("POST", "/v2/orders");
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_GT(posts[0].connection, opened);
  EXPECT_EQ(posts[0].on_connection, 1u);
}

// 64 orders written at once: each placed once, never more than six connections open at the host
// for requests at once (beside the trade-updates stream's own), and afterwards no more than two
// kept.
TEST(AlpacaTlsWire, OrdersWrittenAtOnceShareTheHostsBound) {
  TlsAlpaca alpaca;
  alpaca.fake.route("POST", "/v2/orders", [](const testkit::RecordedRequest& r) {
    return placed_as_asked(r).after(std::chrono::milliseconds(20));
  });
  testkit::WsRoute stream;
  stream.on_message = [](const testkit::Frame& f) -> std::vector<testkit::Frame> {
    if (f.data.find(R"("auth")") != std::string::npos) {
      return {{testkit::FrameKind::Text, R"({"stream":"authorization","data":{"status":"authorized"}})"}};
    }
    return {{testkit::FrameKind::Text, R"({"stream":"listening","data":{"streams":["trade_updates"]}})"}};
  };
  alpaca.fake.websocket("/stream", std::move(stream));
  ASSERT_TRUE(alpaca.connect());
  ASSERT_TRUE(testkit::wait_until([&] { return alpaca.fake.ws_sessions() == 1; }, std::chrono::seconds(20)));
  constexpr std::size_t kOrders = 64;
  std::string lines;
  for (std::size_t i = 0; i < kOrders; ++i) {
    if (!lines.empty()) lines += '\n';
    lines += R"({"id":)" + std::to_string(900000 + i) + R"(,"window":"main","cmd":"submit_order","args":)" +
             alpaca.ticket() + "}";
  }
  std::atomic<bool> watching{true};
  std::atomic<std::size_t> most{0};
  std::thread watch([&] {
    while (watching) {
      most = std::max(most.load(), alpaca.fake.open_connections());
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  });
  alpaca.kova.send(lines);
  std::size_t answered = 0;
  for (int waited = 0; answered < kOrders && waited < 600; ++waited) {
    const std::string line = alpaca.kova.next_line(std::chrono::seconds(1));
    if (line.find(R"("id":9)") != std::string::npos && line.find(R"("cmd")") == std::string::npos) ++answered;
  }
  watching = false;
  watch.join();
  EXPECT_EQ(answered, kOrders);
  const auto posts = alpaca.read_as("POST", "/v2/orders");
  std::set<std::string> ids;
  for (const auto& r : posts) ids.insert(r.body.substr(r.body.find("client_order_id")));
  EXPECT_EQ(posts.size(), kOrders);  // none twice
  EXPECT_EQ(ids.size(), kOrders);
  const std::size_t streams = alpaca.fake.ws_sessions();
  EXPECT_EQ(streams, 1u);
  EXPECT_LE(most.load(), 6u + streams);
  EXPECT_TRUE(testkit::wait_until([&] { return alpaca.fake.open_connections() <= 2 + streams; }));
  std::printf("64 orders in one write: at most %zu connections open at the host at once for requests, %zu accepted\n",
              most.load() - streams, alpaca.fake.accepted_connections() - streams);
}

}  // namespace
}  // namespace kova::app::alpaca_transport_e2e
