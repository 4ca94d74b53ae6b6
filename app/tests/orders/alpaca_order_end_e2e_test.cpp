// Kova ending while orders and cancels wait for Alpaca's answer, through the real executable
// against a stand-in that books each order (and each cancel) as it reads it and answers 14 s
// later, inside the order client's 15 s: whether the input ends or SIGTERM comes, no order the
// stand-in holds is told refused; each is answered placed (or "cannot tell" after a lookup), the
// blotter records it so, and the next start on the same data shows each as the stand-in holds it.
// An order still queued behind the host's busy places when Kova ends never reaches it and stays a
// refusal, unless an earlier submission of its ticket reached Alpaca unanswered: that ticket stays
// open until the next start records it as Alpaca holds it.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "kova/domain/enum_traits.hpp"
#include "kova/json/parse.hpp"
#include "kova/json/writer.hpp"
#include "kova/provider/alpaca/order_requests.hpp"
#include "kova/storage/orders.hpp"
#include "kova/storage/store.hpp"
#include "kova/testkit/fake_server.hpp"
#include "kova/testkit/time_limit.hpp"
#include "orders/submission.hpp"
#include "test_support.hpp"

namespace kova::app::alpaca_order_end {
namespace {

using test_support::HeadlessApp;
using testkit::Reply;
using namespace std::chrono_literals;

constexpr auto kAnswerAfter = 14s;

std::string text_of(const json::Value& v, const char* key) {
  const auto* f = v.find(key);
  return f && f->is_string() ? f->as_string() : std::string("<not text>");
}

// Alpaca's trade updates: authorized, listening, then one update, which wakes the order reconciler
// for its first cycle at once.
testkit::WsRoute waking_updates() {
  return testkit::WsRoute{.on_message = [](const testkit::Frame& f) {
    using testkit::Frame;
    using testkit::FrameKind;
    if (f.data.find("\"auth\"") != std::string::npos) {
      return std::vector<Frame>{{FrameKind::Text, R"({"stream":"authorization","data":{"status":"authorized"}})"}};
    }
    return std::vector<Frame>{
        {FrameKind::Text, R"({"stream":"listening","data":{"streams":["trade_updates"]}})"},
        {FrameKind::Text, R"({"stream":"trade_updates","data":{"event":"new","order":{"id":"a-1"}}})"}};
  }};
}

// Alpaca's paper account, which keeps every order it reads, and answers it kAnswerAfter later.
class BookingAlpaca {
 public:
  BookingAlpaca() {
    server_.route("GET", "/v2/account",
                  Reply::json(R"({"account_number":"PA1","status":"ACTIVE","currency":"USD","cash":"1000"})"));
    server_.route("GET", "/v2/positions", Reply::json("[]"));
    server_.route("GET", "/v2/orders", [this](const testkit::RecordedRequest&) { return Reply::json(listing()); });
    server_.route("POST", "/v2/orders", [this](const testkit::RecordedRequest& r) {
      const auto at = r.body.find(R"("client_order_id":")");
      const auto from = at + 19;
      const std::string id = r.body.substr(from, r.body.find('"', from) - from);
      std::lock_guard lock(mu_);
      const std::string order_id = "a-" + std::to_string(book_.size() + 1);
      book_[id] = Held{order_id, "accepted"};
      ++taken_;
      changed_.notify_all();
      if (reset_orders_) return Reply::reset_connection().after(reset_after_);
      return Reply::json(order(id, book_[id])).after(kAnswerAfter);
    });
    server_.route("GET", "/v2/orders:by_client_order_id", [this](const testkit::RecordedRequest& r) {
      if (fail_lookups_) return Reply::status_only(500);
      const std::string id = r.query.substr(r.query.find('=') + 1);
      std::lock_guard lock(mu_);
      auto it = book_.find(id);
      return it == book_.end() ? Reply::status_only(404) : Reply::json(order(id, it->second));
    });
    // An order as Alpaca holds it: the lookup of a cancel whose answer did not come in time.
    server_.route("GET", "/v2/orders/*", [this](const testkit::RecordedRequest& r) {
      const std::string order_id = r.path.substr(r.path.rfind('/') + 1);
      std::lock_guard lock(mu_);
      for (const auto& [id, held] : book_) {
        if (held.order_id == order_id) return Reply::json(order(id, held));
      }
      return Reply::status_only(404);
    });
    server_.route("DELETE", "/v2/orders/*", [this](const testkit::RecordedRequest& r) {
      const std::string order_id = r.path.substr(r.path.rfind('/') + 1);
      std::lock_guard lock(mu_);
      for (auto& [id, held] : book_) {
        if (held.order_id == order_id) held.status = "canceled";
      }
      ++taken_;
      changed_.notify_all();
      return Reply::status_only(204).after(kAnswerAfter);
    });
  }

  // While set, an order is booked as it is read and its connection reset unanswered, `after` later.
  void reset_orders(bool on, std::chrono::milliseconds after = {}) {
    std::lock_guard lock(mu_);
    reset_orders_ = on;
    reset_after_ = after;
  }
  // While set, every lookup by client order id fails (500).
  void fail_lookups(bool on) { fail_lookups_ = on; }
  // The trade updates from now on (waking_updates).
  void stream_updates() { server_.websocket("/stream", waking_updates()); }

  // Orders booked at once, as if placed earlier: their client order ids.
  std::vector<std::string> book(std::size_t n) {
    std::vector<std::string> ids;
    std::lock_guard lock(mu_);
    for (std::size_t i = 0; i < n; ++i) {
      const std::string id = "kova-20250110T153000-" + std::string(15, '0') + std::to_string(i);
      book_[id] = Held{"a-" + std::to_string(book_.size() + 1), "new"};
      ids.push_back(id);
    }
    return ids;
  }
  // Until n orders or cancels were read, at most `limit`.
  bool wait_taken(std::size_t n, std::chrono::milliseconds limit) const {
    std::unique_lock lock(mu_);
    return changed_.wait_for(lock, limit, [&] { return taken_ >= n; });
  }
  std::map<std::string, std::string> statuses() const {
    std::lock_guard lock(mu_);
    std::map<std::string, std::string> out;
    for (const auto& [id, held] : book_) out[id] = held.status;
    return out;
  }
  std::string order_id_of(const std::string& client_order_id) const {
    std::lock_guard lock(mu_);
    return book_.at(client_order_id).order_id;
  }
  std::size_t read(std::string_view method, std::string_view path_start) const {
    std::size_t n = 0;
    for (const auto& r : server_.requests()) n += r.method == method && r.path.starts_with(path_start);
    return n;
  }
  const testkit::FakeServer& server() const { return server_; }
  std::string base_url() const { return server_.base_url(); }

 private:
  struct Held {
    std::string order_id;
    std::string status;
  };
  static std::string order(const std::string& id, const Held& held) {
    return R"({"id":")" + held.order_id + R"(","client_order_id":")" + id +
           R"(","symbol":"AAPL250117C00150000","asset_class":"us_option","side":"buy","qty":"1","filled_qty":"0",)"
           R"("type":"limit","limit_price":"2.5","time_in_force":"day","status":")" +
           held.status + R"(","submitted_at":"2025-01-10T15:30:00Z"})";
  }
  std::string listing() const {
    std::lock_guard lock(mu_);
    std::string out = "[";
    for (const auto& [id, held] : book_) {
      if (out.size() > 1) out += ",";
      out += order(id, held);
    }
    return out + "]";
  }

  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  std::map<std::string, Held> book_;
  std::size_t taken_ = 0;
  bool reset_orders_ = false;
  std::chrono::milliseconds reset_after_{};
  std::atomic<bool> fail_lookups_{false};
  testkit::FakeServer server_;  // last: its handlers end before what they use
};


std::string previewed_token(HeadlessApp& kova) {
  auto preview = kova.call("preview_order", R"({"intent":{"symbol":"AAPL250117C00150000","quantity":"1",)"
                                            R"("orderType":"limit","timeInForce":"day","limitPrice":"2.50"}})");
  EXPECT_TRUE(preview.ok) << preview.line;
  return text_of(preview.result, "token");
}

// The answers of the calls sent with ids from `first` on, by id, read until they are all in.
std::map<int, json::Value> answers(HeadlessApp& kova, int first, int count) {
  std::map<int, json::Value> out;
  while (static_cast<int>(out.size()) < count) {
    const std::string line = kova.next_line(60s);
    if (line.empty()) break;
    auto doc = json::parse(line);
    if (!doc || !doc->is_object()) continue;
    const auto* id = doc->find("id");
    if (!id || !id->is_number()) continue;
    const int n = std::stoi(id->number_text());
    if (n < first || n >= first + count) continue;
    out.emplace(n, *doc);
  }
  return out;
}

// Each client order id's blotter events, oldest first.
std::map<std::string, std::vector<std::string>> blotter(const std::filesystem::path& folder) {
  auto store = storage::open(folder / "data root" / std::string(storage::database_file_name)).value();
  auto rows = storage::orders::recent_broker_orders(store, 8000).value();
  std::map<std::string, std::vector<std::string>> out;
  for (auto it = rows.rbegin(); it != rows.rend(); ++it) {
    out[it->client_order_id].push_back(std::string(domain::to_camel(it->event)));
  }
  return out;
}

// The next start on the same data, Alpaca connected, until its first order reconciliation logs
// `logged`; then its end.
void start_again_until(const std::string& alpaca, const std::filesystem::path& folder, std::string_view logged) {
  HeadlessApp again({.endpoints = {{"alpaca", alpaca}}, .folder = folder});
  ASSERT_TRUE(again.wait_ready());
  ASSERT_EQ(test_support::connect_alpaca_paper(again), "");
  ASSERT_TRUE(again.wait_err(logged, 30s)) << again.err();
  again.close_input();
  EXPECT_EQ(again.wait_exit(60s), 0);
}

enum class End { Input, Signal };

void end(HeadlessApp& kova, End how) {
  if (how == End::Input) {
    kova.close_input();
  } else {
    ASSERT_EQ(::kill(kova.pid(), SIGTERM), 0);
  }
}

class AlpacaOrderEnd : public ::testing::TestWithParam<End> {};

// Six orders the stand-in books and answers 14 s later, and a seventh still queued behind them
// (the host takes six at once), then the end at once.
TEST_P(AlpacaOrderEnd, OrdersWrittenBeforeTheEndAreAnsweredAsAlpacaHoldsThem) {
  testkit::extend_test_limit(std::chrono::seconds(240));
  test_support::TempDir folder("kova-order-end");
  BookingAlpaca alpaca;
  std::vector<std::string> tokens;
  {
    HeadlessApp kova({.endpoints = {{"alpaca", alpaca.base_url()}}, .folder = folder.path()});
    ASSERT_TRUE(kova.wait_ready());
    ASSERT_EQ(test_support::connect_alpaca_paper(kova), "");
    for (int i = 0; i < 7; ++i) tokens.push_back(previewed_token(kova));
    constexpr int kFirst = 9001;
    for (int i = 0; i < 6; ++i) {
      kova.send(R"({"id":)" + std::to_string(kFirst + i) + R"(,"cmd":"submit_order","args":{"input":{"token":")" +
                tokens[i] + R"("}}})");
    }
    // The six are on the wire before the seventh and the end.
    ASSERT_TRUE(alpaca.wait_taken(6, 20s));
    kova.send(R"({"id":)" + std::to_string(kFirst + 6) + R"(,"cmd":"submit_order","args":{"input":{"token":")" +
              tokens[6] + R"("}}})");
    end(kova, GetParam());
    auto got = answers(kova, kFirst, 7);
    ASSERT_EQ(got.size(), 7u) << kova.rest();
    for (int i = 0; i < 6; ++i) {
      SCOPED_TRACE(i);
      const json::Value& answer = got.at(kFirst + i);
      const json::Value* result = answer.find("ok");
      ASSERT_TRUE(result) << json::to_string(answer);
      EXPECT_TRUE(result->find("refusal")->is_null()) << json::to_string(answer);
      const bool placed = !result->find("order")->is_null();
      EXPECT_TRUE(placed || !result->find("unknown")->is_null()) << json::to_string(answer);
    }
    const json::Value* queued = got.at(kFirst + 6).find("ok");
    ASSERT_TRUE(queued);
    ASSERT_FALSE(queued->find("refusal")->is_null()) << json::to_string(got.at(kFirst + 6));
    EXPECT_EQ(text_of(*queued->find("refusal"), "message"), "The request was cancelled.");
    EXPECT_EQ(kova.wait_exit(60s), 0);
  }
  // The stand-in holds six orders, the queued one never reached it.
  const auto held = alpaca.statuses();
  EXPECT_EQ(held.size(), 6u);
  EXPECT_EQ(alpaca.read("POST", "/v2/orders"), 6u);
  const auto events = blotter(folder.path());
  for (const auto& [id, status] : held) {
    SCOPED_TRACE(id);
    ASSERT_TRUE(events.contains(id));
    const auto& kinds = events.at(id);
    EXPECT_EQ(kinds.front(), "intent");
    EXPECT_TRUE(std::find(kinds.begin(), kinds.end(), "refused") == kinds.end());
    EXPECT_TRUE(kinds.back() == "accepted" || kinds.back() == "unknown") << kinds.back();
  }

  // The next start shows each order as the stand-in holds it.
  HeadlessApp again({.endpoints = {{"alpaca", alpaca.base_url()}}, .folder = folder.path()});
  ASSERT_TRUE(again.wait_ready());
  ASSERT_EQ(test_support::connect_alpaca_paper(again), "");
  auto view = again.call("get_orders", R"({"request":{"limit":50}})");
  ASSERT_TRUE(view.ok) << view.line;
  std::set<std::string> shown;
  for (const auto& o : view.result.find("orders")->as_array()) {
    shown.insert(text_of(o, "clientOrderId"));
    EXPECT_EQ(text_of(o, "status"), "accepted");
  }
  for (const auto& [id, status] : held) EXPECT_TRUE(shown.contains(id)) << id;
  again.close_input();
  EXPECT_EQ(again.wait_exit(), 0);
}

// Six cancels the stand-in carries out as it reads them and answers 14 s later, then the end: each
// is answered with the orders view it read before Kova closed.
TEST_P(AlpacaOrderEnd, CancelsWrittenBeforeTheEndAreRecordedAsAlpacaCarriedThemOut) {
  testkit::extend_test_limit(std::chrono::seconds(240));
  test_support::TempDir folder("kova-cancel-end");
  BookingAlpaca alpaca;
  const auto ids = alpaca.book(6);
  {
    HeadlessApp kova({.endpoints = {{"alpaca", alpaca.base_url()}}, .folder = folder.path()});
    ASSERT_TRUE(kova.wait_ready());
    ASSERT_EQ(test_support::connect_alpaca_paper(kova), "");
    constexpr int kFirst = 9101;
    for (int i = 0; i < 6; ++i) {
      kova.send(R"({"id":)" + std::to_string(kFirst + i) + R"(,"cmd":"cancel_order","args":{"input":{"orderId":")" +
                alpaca.order_id_of(ids[i]) + R"("}}})");
    }
    ASSERT_TRUE(alpaca.wait_taken(6, 20s));
    end(kova, GetParam());
    auto got = answers(kova, kFirst, 6);
    ASSERT_EQ(got.size(), 6u) << kova.rest();
    // Each answer is the orders view its cancel read before Kova closed: the order, and its rows
    // up to the canceled one.
    for (int i = 0; i < 6; ++i) {
      SCOPED_TRACE(i);
      const std::string order_id = alpaca.order_id_of(ids[i]);
      const json::Value* view = got.at(kFirst + i).find("ok");
      ASSERT_TRUE(view) << json::to_string(got.at(kFirst + i));
      EXPECT_EQ(text_of(*view->find("broker"), "broker"), "alpaca") << json::to_string(*view);
      bool listed = false;
      for (const auto& o : view->find("orders")->as_array()) listed = listed || text_of(o, "id") == order_id;
      EXPECT_TRUE(listed) << json::to_string(*view);
      std::vector<std::string> rows;
      for (const auto& row : view->find("audit")->as_array()) {
        if (text_of(row, "brokerOrderId") == order_id) rows.push_back(text_of(row, "event"));
      }
      EXPECT_EQ(rows, (std::vector<std::string>{"canceled", "cancelRequested"})) << json::to_string(*view);
    }
    EXPECT_EQ(kova.wait_exit(60s), 0);
  }
  EXPECT_EQ(alpaca.read("DELETE", "/v2/orders/"), 6u);
  const auto events = blotter(folder.path());
  for (const auto& id : ids) {
    SCOPED_TRACE(id);
    ASSERT_TRUE(events.contains(id));
    const auto& kinds = events.at(id);
    EXPECT_EQ(kinds.front(), "cancelRequested");
    EXPECT_TRUE(std::find(kinds.begin(), kinds.end(), "cancelRefused") == kinds.end());
    EXPECT_EQ(kinds.back(), "canceled");
  }
  HeadlessApp again({.endpoints = {{"alpaca", alpaca.base_url()}}, .folder = folder.path()});
  ASSERT_TRUE(again.wait_ready());
  ASSERT_EQ(test_support::connect_alpaca_paper(again), "");
  auto view = again.call("get_orders", R"({"request":{"limit":50}})");
  ASSERT_TRUE(view.ok) << view.line;
  ASSERT_EQ(view.result.find("orders")->as_array().size(), 6u) << view.line;
  for (const auto& o : view.result.find("orders")->as_array()) EXPECT_EQ(text_of(o, "status"), "canceled");
  again.close_input();
  EXPECT_EQ(again.wait_exit(), 0);
}

// What stops the repeat of a ticket before it is written.
enum class Stop { End, Disconnect };

class AlpacaOpenTicket : public ::testing::TestWithParam<Stop> {};

// Ticket T's order is booked by Alpaca, its connection reset, its lookup failing: "cannot tell".
// T is submitted again and stopped before it is written, by the end of Kova (waiting for a place
// behind six orders) or by a disconnect of Alpaca: its answer says the earlier order may be live,
// and the blotter keeps T unknown. The next start, Alpaca answering, records T as Alpaca holds it.
TEST_P(AlpacaOpenTicket, ARepeatStoppedUnwrittenLeavesTheTicketOpenUntilAlpacaSettlesIt) {
  testkit::extend_test_limit(std::chrono::seconds(240));
  test_support::TempDir folder("kova-open-ticket");
  BookingAlpaca alpaca;
  std::string ticket;
  {
    HeadlessApp kova({.endpoints = {{"alpaca", alpaca.base_url()}}, .folder = folder.path()});
    ASSERT_TRUE(kova.wait_ready());
    ASSERT_EQ(test_support::connect_alpaca_paper(kova), "");
    const std::string token = previewed_token(kova);
    ticket = token.substr(4);
    const std::string submit = R"({"input":{"token":")" + token + R"("}})";
    alpaca.reset_orders(true);
    alpaca.fail_lookups(true);
    auto first = kova.call("submit_order", submit, "main", 40s);
    ASSERT_TRUE(first.ok) << first.line;
    ASSERT_EQ(text_of(first.result, "unknown"), std::string(provider::alpaca::trading::kOrderFateOpen)) << first.line;
    alpaca.reset_orders(false);

    std::string refusal;
    if (GetParam() == Stop::Disconnect) {
      auto off = kova.call("disconnect_broker", R"({"input":{"broker":"alpaca","mode":"paper"}})");
      ASSERT_TRUE(off.ok) << off.line;
      auto again = kova.call("submit_order", submit);
      ASSERT_TRUE(again.ok) << again.line;
      refusal = std::string(orders::kAlpacaNotConnectedRefusal);
      EXPECT_EQ(text_of(*again.result.find("refusal"), "message"),
                refusal + " " + std::string(orders::kEarlierSubmissionOpen));
      kova.close_input();
    } else {
      std::vector<std::string> others;
      for (int i = 0; i < 6; ++i) others.push_back(previewed_token(kova));
      for (int i = 0; i < 6; ++i) {
        kova.send(R"({"id":)" + std::to_string(9201 + i) + R"(,"cmd":"submit_order","args":{"input":{"token":")" +
                  others[i] + R"("}}})");
      }
      ASSERT_TRUE(alpaca.wait_taken(7, 20s));
      kova.send(R"({"id":9301,"cmd":"submit_order","args":)" + submit + "}");
      kova.close_input();
      auto got = answers(kova, 9301, 1);
      ASSERT_EQ(got.size(), 1u) << kova.rest();
      const json::Value* again = got.at(9301).find("ok");
      ASSERT_TRUE(again && !again->find("refusal")->is_null()) << json::to_string(got.at(9301));
      EXPECT_EQ(text_of(*again->find("refusal"), "message"),
                "The request was cancelled. " + std::string(orders::kEarlierSubmissionOpen));
    }
    EXPECT_EQ(kova.wait_exit(60s), 0);
  }
  EXPECT_EQ(alpaca.statuses().count(ticket), 1u);  // Alpaca holds T
  EXPECT_EQ(blotter(folder.path()).at(ticket),
            (std::vector<std::string>{"intent", "unknown", "intent", "unknown"}));

  alpaca.fail_lookups(false);
  alpaca.stream_updates();
  start_again_until(alpaca.base_url(), folder.path(), "event=alpaca_open_outcomes_settled");
  const auto kinds = blotter(folder.path()).at(ticket);
  EXPECT_EQ(kinds.back(), "accepted");
  EXPECT_TRUE(std::find(kinds.begin(), kinds.end(), "refused") == kinds.end());
}

// Many submissions of a few tickets in one write, each order booked by Alpaca and its connection
// reset 12 s later, its lookup failing, then the end of input. No answer comes for the end's 10 s,
// so it goes on: the submissions written are waited for, and the repeats behind them are stopped
// unwritten. No ticket Alpaca holds is left refused, then or after the next start, which records
// each as Alpaca holds it.
TEST(AlpacaOpenTickets, ManyRepeatsAndTheEndLeaveNoTicketAlpacaHoldsRefused) {
  testkit::extend_test_limit(std::chrono::seconds(240));
  constexpr int kTickets = 10;
  constexpr int kCalls = 66;  // submissions, the tickets in turn, with an orders view every tenth call
  test_support::TempDir folder("kova-open-tickets");
  BookingAlpaca alpaca;
  {
    HeadlessApp kova({.endpoints = {{"alpaca", alpaca.base_url()}}, .folder = folder.path()});
    ASSERT_TRUE(kova.wait_ready());
    ASSERT_EQ(test_support::connect_alpaca_paper(kova), "");
    std::vector<std::string> tokens;
    for (int i = 0; i < kTickets; ++i) tokens.push_back(previewed_token(kova));
    alpaca.reset_orders(true, 12s);
    alpaca.fail_lookups(true);
    constexpr int kFirst = 20001;
    std::string write;
    for (int i = 0, submits = 0; i < kCalls; ++i) {
      const std::string id = std::to_string(kFirst + i);
      write += i % 10 == 9 ? R"({"id":)" + id + R"(,"cmd":"get_orders","args":{"request":{"limit":50}}})"
                           : R"({"id":)" + id + R"(,"cmd":"submit_order","args":{"input":{"token":")" +
                                 tokens[submits++ % kTickets] + R"("}}})";
      write += '\n';
    }
    write.pop_back();
    kova.send(write);
    ASSERT_TRUE(alpaca.wait_taken(6, 30s));
    kova.close_input();
    auto got = answers(kova, kFirst, kCalls);
    EXPECT_EQ(got.size(), static_cast<std::size_t>(kCalls)) << kova.rest();
    EXPECT_EQ(kova.wait_exit(60s), 0);
  }
  const auto held = alpaca.statuses();
  ASSERT_FALSE(held.empty());
  auto events = blotter(folder.path());
  for (const auto& [id, status] : held) {
    SCOPED_TRACE(id);
    ASSERT_TRUE(events.contains(id));
    EXPECT_EQ(events.at(id).back(), "unknown");
  }

  alpaca.fail_lookups(false);
  alpaca.stream_updates();
  start_again_until(alpaca.base_url(), folder.path(), "event=alpaca_open_outcomes_settled");
  events = blotter(folder.path());
  for (const auto& [id, status] : held) {
    SCOPED_TRACE(id);
    EXPECT_EQ(events.at(id).back(), "accepted");
  }
  std::printf("%d calls in one write, then the end: %zu tickets held by Alpaca\n", kCalls, held.size());
}

// Kova killed while Alpaca holds an order unanswered; at the next start the lookup by its client
// order id answers an order under another client order id (same symbol, side and quantity): it is
// never recorded as this order's state, which stays open.
TEST(AlpacaOpenTickets, ALookupAnsweringAnotherOrderIsNeverRecordedAsTheTickets) {
  test_support::TempDir folder("kova-other-order");
  testkit::FakeServer alpaca;
  alpaca.route("GET", "/v2/account",
               Reply::json(R"({"account_number":"PA1","status":"ACTIVE","currency":"USD","cash":"1000"})"));
  alpaca.route("GET", "/v2/positions", Reply::json("[]"));
  alpaca.route("GET", "/v2/orders", Reply::json("[]"));
  alpaca.route("POST", "/v2/orders", Reply{.never = true});
  std::string ticket;
  {
    HeadlessApp kova({.endpoints = {{"alpaca", alpaca.base_url()}}, .folder = folder.path()});
    ASSERT_TRUE(kova.wait_ready());
    ASSERT_EQ(test_support::connect_alpaca_paper(kova), "");
    const std::string token = previewed_token(kova);
    ticket = token.substr(4);
    kova.send(R"({"id":9401,"cmd":"submit_order","args":{"input":{"token":")" + token + R"("}}})");
    ASSERT_TRUE(testkit::wait_until([&] {
      for (const auto& r : alpaca.requests()) {
        if (r.method == "POST") return true;
      }
      return false;
    }));
    ASSERT_EQ(::kill(kova.pid(), SIGKILL), 0);
    EXPECT_EQ(kova.wait_exit(), 128 + SIGKILL);
  }
  ASSERT_EQ(blotter(folder.path()).at(ticket), (std::vector<std::string>{"intent"}));

  alpaca.route("GET", "/v2/orders:by_client_order_id", [](const testkit::RecordedRequest&) {
    return Reply::json(R"({"id":"a-other","client_order_id":"kova-20250110T153000-00000000000000ff",)"
                       R"("symbol":"AAPL250117C00150000","asset_class":"us_option","side":"buy","qty":"1",)"
                       R"("filled_qty":"0","type":"limit","limit_price":"2.5","time_in_force":"day",)"
                       R"("status":"accepted","submitted_at":"2025-01-10T15:30:00Z"})");
  });
  alpaca.websocket("/stream", waking_updates());
  start_again_until(alpaca.base_url(), folder.path(), "event=alpaca_open_outcome_unsettled");
  EXPECT_EQ(blotter(folder.path()).at(ticket), (std::vector<std::string>{"intent"}));
}

INSTANTIATE_TEST_SUITE_P(Stops, AlpacaOpenTicket, ::testing::Values(Stop::End, Stop::Disconnect),
                         [](const auto& info) { return info.param == Stop::End ? "ByTheEnd" : "ByADisconnect"; });

INSTANTIATE_TEST_SUITE_P(Ends, AlpacaOrderEnd, ::testing::Values(End::Input, End::Signal),
                         [](const auto& info) { return info.param == End::Input ? "InputEnds" : "Sigterm"; });

}  // namespace
}  // namespace kova::app::alpaca_order_end
