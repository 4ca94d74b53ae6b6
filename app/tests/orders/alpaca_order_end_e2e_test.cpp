// Kova ending while orders and cancels wait for Alpaca's answer, through the real executable
// against a stand-in that books each order (and each cancel) as it reads it and answers 14 s
// later, inside the order client's 15 s: whether the input ends or SIGTERM comes, no order the
// stand-in holds is told refused; each is answered placed (or "cannot tell" after a lookup), the
// blotter records it so, and the next start on the same data shows each as the stand-in holds it.
// An order still queued behind the host's busy places when Kova ends never reaches it and stays a
// refusal.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "kova/domain/enum_traits.hpp"
#include "kova/json/parse.hpp"
#include "kova/json/writer.hpp"
#include "kova/storage/orders.hpp"
#include "kova/storage/store.hpp"
#include "kova/testkit/fake_server.hpp"
#include "kova/testkit/time_limit.hpp"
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
      return Reply::json(order(id, book_[id])).after(kAnswerAfter);
    });
    server_.route("GET", "/v2/orders:by_client_order_id", [this](const testkit::RecordedRequest& r) {
      const std::string id = r.query.substr(r.query.find('=') + 1);
      std::lock_guard lock(mu_);
      auto it = book_.find(id);
      return it == book_.end() ? Reply::status_only(404) : Reply::json(order(id, it->second));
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

INSTANTIATE_TEST_SUITE_P(Ends, AlpacaOrderEnd, ::testing::Values(End::Input, End::Signal),
                         [](const auto& info) { return info.param == End::Input ? "InputEnds" : "Sigterm"; });

}  // namespace
}  // namespace kova::app::alpaca_order_end
