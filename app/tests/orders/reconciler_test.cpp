// The Alpaca reconciler's cycles against a fake: a baseline cycle remembers the application's
// open orders and moves the cursor; an order that left the open list is followed up by its
// client order id; a failed follow-up keeps the order known so that a later cycle still books
// its fill; a cycle whose listing fails changes nothing.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "core/credential_vault.hpp"
#include "core/state.hpp"
#include "kova/async/clock.hpp"
#include "kova/async/runtime.hpp"
#include "kova/async/task.hpp"
#include "kova/log/log.hpp"
#include "kova/os_keystore/keystore.hpp"
#include "kova/secret_store/secret_bytes.hpp"
#include "kova/storage/orders.hpp"
#include "kova/storage/paper.hpp"
#include "kova/storage/store.hpp"
#include "kova/testkit/fake_server.hpp"
#include "orders/order_service.hpp"
#include "orders/reconciler.hpp"
#include "test_support.hpp"

namespace kova::app::orders {
namespace {

constexpr const char* kOpenOrder =
    R"({"id":"o1","client_order_id":"kova-20250110T150000-00000000000000aa","symbol":"AAPL","side":"buy",)"
    R"("qty":"10","filled_qty":"0","type":"market","time_in_force":"day","status":"new",)"
    R"("submitted_at":"2025-01-10T15:00:00Z"})";
constexpr const char* kFilledOrder =
    R"({"id":"o1","client_order_id":"kova-20250110T150000-00000000000000aa","symbol":"AAPL","side":"buy",)"
    R"("qty":"10","filled_qty":"10","filled_avg_price":"101","type":"market","time_in_force":"day",)"
    R"("status":"filled","submitted_at":"2025-01-10T15:00:00Z","filled_at":"2025-01-10T15:01:00Z"})";

// Without the store there is no order service: the record names the error in its diagnostic form.
TEST(ReconcilerStart, WithoutTheStoreTheRecordCarriesTheDiagnosticForm) {
  AppState state(AppConfig{});
  async::Runtime runtime(async::RuntimeOptions{1, 1, nullptr});
  log::Capture capture;
  start_reconciler(state, runtime);
  const auto records = capture.events("reconciler_unavailable");
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].line, "event=reconciler_unavailable reason=" + AppError(AppErrorKind::StorageUnavailable).diagnostic());
  EXPECT_EQ(records[0].line, "event=reconciler_unavailable reason=StorageUnavailable");
}

class AlpacaReconciler : public ::testing::Test {
 protected:
  void SetUp() override {
    AppConfig config;
    config.endpoints = *Endpoints::with_overrides(R"({"alpaca": ")" + alpaca_.base_url() + R"("})");
    state_ = std::make_unique<AppState>(config);
    store_ = test_support::open_test_store(tmp_.path());
    ASSERT_TRUE(state_->install_store(store_));
    auto keystore = os_keystore::key_file_keystore(tmp_.path() / "key");
    auto vault = *credential_vault::open(tmp_.path(), *keystore);
    state_->install_vault(vault);
    ASSERT_TRUE(credential_vault::write_secret(*vault, "alpaca.apiKeyId", secret_store::SecretBytes::copy_of("id")));
    ASSERT_TRUE(credential_vault::write_secret(*vault, "alpaca.secretKey", secret_store::SecretBytes::copy_of("s")));
    state_->alpaca_link_connected().store(true);
    service_ = order_service(*state_).value();
    alpaca_.route("GET", "/v2/orders", [this](const testkit::RecordedRequest& r) {
      if (fail_listing_) return testkit::Reply::status_only(500);
      if (r.query.find("status=open") != std::string::npos) return testkit::Reply::json("[]");
      if (r.query.find("after=2025-01-10T15%3A00%3A00Z") != std::string::npos ||
          r.query.find("after=2025-01-10T15:00:00Z") != std::string::npos)
        return testkit::Reply::json("[]");
      return testkit::Reply::json(std::string("[") + kOpenOrder + "]");
    });
    alpaca_.route("GET", "/v2/orders:by_client_order_id", [this](const testkit::RecordedRequest&) {
      if (follow_up_fails_) return testkit::Reply::status_only(500);
      return testkit::Reply::json(kFilledOrder);
    });
  }
  std::size_t cycle() { return rt_.block_on(alpaca_cycle(*state_, service_)).value(); }
  std::size_t follow_ups() {
    std::size_t n = 0;
    for (const auto& r : alpaca_.requests()) n += r.path == "/v2/orders:by_client_order_id";
    return n;
  }

  testkit::FakeServer alpaca_;
  test_support::TempDir tmp_{"kova-reconciler"};
  std::unique_ptr<AppState> state_;
  std::shared_ptr<storage::Store> store_;
  std::shared_ptr<OrderService> service_;
  async::Runtime rt_;
  std::atomic<bool> fail_listing_{false};
  std::atomic<bool> follow_up_fails_{true};
};

TEST_F(AlpacaReconciler, AFailedFollowUpKeepsTheOrderUntilItsFillIsBooked) {
  EXPECT_EQ(cycle(), 0u);  // baseline: the open order is remembered
  auto state = service_->watcher_state();
  EXPECT_EQ(state.cursor, "2025-01-10T15:00:00Z");
  ASSERT_EQ(state.known.size(), 1u);

  fail_listing_ = true;
  EXPECT_EQ(cycle(), 0u);  // a failed listing changes nothing
  EXPECT_EQ(service_->watcher_state().known.size(), 1u);
  EXPECT_EQ(follow_ups(), 0u);
  fail_listing_ = false;

  EXPECT_EQ(cycle(), 0u);  // the order left the open list; its follow-up fails
  EXPECT_EQ(follow_ups(), 1u);
  EXPECT_EQ(service_->watcher_state().known.count("o1"), 1u);

  follow_up_fails_ = false;
  EXPECT_EQ(cycle(), 1u);  // followed up again: the fill is booked once
  EXPECT_EQ(follow_ups(), 2u);
  EXPECT_TRUE(service_->watcher_state().known.empty());
  auto fills = storage::paper::list_fills(*store_).value();
  ASSERT_EQ(fills.size(), 1u);
  EXPECT_EQ(fills[0].quantity, Decimal(10));
}

// An earlier run that ended before it recorded an order's answer (or recorded it unknown) left the
// blotter open on it: the first cycle of this run records it as Alpaca holds it, from the listing
// or by one lookup of its client order id, also when later submissions of the ticket were refused
// after its unknown outcome. An order of Interactive Brokers, one settled already (by an answer,
// by a refusal of its only submission, or by an earlier settlement), one of this run, one whose
// lookup fails and one whose lookup answers another order are left as they are.
TEST_F(AlpacaReconciler, TheFirstCycleRecordsWhatAnEarlierRunLeftOpenAsAlpacaHoldsIt) {
  const std::string listed = "kova-20250110T150000-00000000000000aa";  // kOpenOrder's
  auto event = [&](const std::string& id, domain::BlotterEventKind kind, std::string detail,
                   std::string at = "2025-01-10T14:59:00Z") {
    storage::orders::BlotterEventDraft row;
    row.client_order_id = id;
    row.event = kind;
    row.symbol = "AAPL";
    row.quantity = Decimal(10);
    row.detail = std::move(detail);
    row.recorded_at = std::move(at);
    auto recorded = storage::orders::record_broker_order_event(*store_, row);
    ASSERT_TRUE(recorded) << id << ": " << recorded.error().chain_text();
  };
  using Kind = domain::BlotterEventKind;
  event(listed, Kind::Intent, "Prepared AAPL for Alpaca.");
  event(listed, Kind::Unknown, "Outcome unknown. Kova cannot tell whether Alpaca placed this order.");
  event("kova-held", Kind::Intent, "Prepared AAPL for Alpaca.");
  event("kova-never", Kind::Intent, "Prepared AAPL for Alpaca.");
  event("kova-ibkr", Kind::Intent, "Prepared AAPL for Interactive Brokers.");
  event("kova-settled", Kind::Intent, "Prepared AAPL for Alpaca.");
  event("kova-settled", Kind::Accepted, "The paper account answered accepted \u2014 this is not an execution.");
  event("kova-this-run", Kind::Intent, "Prepared AAPL for Alpaca.",
        timetext::format_rfc3339(async::wall_now() + std::chrono::seconds(1), timetext::Offset::PlusZero));
  event("kova-unanswered", Kind::Intent, "Prepared AAPL for Alpaca.");
  // Sent, left unknown; sent again and refused unwritten (Alpaca disconnected, the end of Kova).
  for (const std::string refusal : {"Alpaca is not connected.", "The request was cancelled."}) {
    const std::string id = refusal.starts_with("Alpaca") ? "kova-repeat-disconnected" : "kova-repeat-ended";
    event(id, Kind::Intent, "Prepared AAPL for Alpaca.");
    event(id, Kind::Unknown, "Outcome unknown. Kova cannot tell whether Alpaca placed this order.");
    event(id, Kind::Intent, "Prepared AAPL for Alpaca.");
    event(id, Kind::Refused, refusal);
  }
  event("kova-refused", Kind::Intent, "Prepared AAPL for Alpaca.");
  event("kova-refused", Kind::Refused, "insufficient buying power.");
  event("kova-not-placed", Kind::Intent, "Prepared AAPL for Alpaca.");
  event("kova-not-placed", Kind::Unknown, "Outcome unknown. Kova cannot tell whether Alpaca placed this order.");
  event("kova-not-placed", Kind::Refused, "Alpaca holds no order under this id, so it was not placed.");
  event("kova-answered-another", Kind::Intent, "Prepared AAPL for Alpaca.");
  alpaca_.route("GET", "/v2/orders:by_client_order_id", [](const testkit::RecordedRequest& r) {
    const std::string id = r.query.substr(r.query.find('=') + 1);
    auto order_under = [](std::string client_order_id, std::string order_id) {
      std::string order = kOpenOrder;
      order.replace(order.find("kova-20250110T150000-00000000000000aa"), 37, client_order_id);
      order.replace(order.find(R"("id":"o1")"), 9, R"("id":")" + order_id + R"(")");
      return testkit::Reply::json(std::move(order));
    };
    if (id == "kova-held") return order_under(id, "o2");
    if (id.starts_with("kova-repeat-")) return order_under(id, "o-" + id.substr(12));
    // The same symbol, side and quantity, under another client order id.
    if (id == "kova-answered-another") return order_under("kova-someone-else", "o9");
    if (id == "kova-unanswered") return testkit::Reply::status_only(500);
    return testkit::Reply::status_only(404);
  });

  EXPECT_EQ(cycle(), 0u);
  std::map<std::string, std::vector<storage::orders::BlotterEventRow>> by_order;
  auto recorded = storage::orders::recent_broker_orders(*store_, 100).value();
  for (auto& row : recorded) {
    const std::string id = row.client_order_id;
    by_order[id].push_back(std::move(row));  // newest first
  }
  struct Expected {
    std::string id;
    std::size_t events;
    Kind last;
    std::string detail;
    std::optional<std::string> broker_order_id;
  };
  const Expected expected[] = {
      {listed, 3, Kind::Accepted, "Alpaca holds this order as new; Kova had not recorded its answer.", "o1"},
      {"kova-held", 2, Kind::Accepted, "Alpaca holds this order as new; Kova had not recorded its answer.", "o2"},
      {"kova-never", 2, Kind::Refused, "Alpaca holds no order under this id, so it was not placed.", std::nullopt},
      {"kova-ibkr", 1, Kind::Intent, "Prepared AAPL for Interactive Brokers.", std::nullopt},
      {"kova-settled", 2, Kind::Accepted, "The paper account answered accepted \u2014 this is not an execution.",
       std::nullopt},
      {"kova-this-run", 1, Kind::Intent, "Prepared AAPL for Alpaca.", std::nullopt},
      {"kova-unanswered", 1, Kind::Intent, "Prepared AAPL for Alpaca.", std::nullopt},
      {"kova-repeat-disconnected", 5, Kind::Accepted,
       "Alpaca holds this order as new; Kova had not recorded its answer.", "o-disconnected"},
      {"kova-repeat-ended", 5, Kind::Accepted, "Alpaca holds this order as new; Kova had not recorded its answer.",
       "o-ended"},
      {"kova-refused", 2, Kind::Refused, "insufficient buying power.", std::nullopt},
      {"kova-not-placed", 3, Kind::Refused, "Alpaca holds no order under this id, so it was not placed.", std::nullopt},
      {"kova-answered-another", 1, Kind::Intent, "Prepared AAPL for Alpaca.", std::nullopt},
  };
  for (const auto& e : expected) {
    SCOPED_TRACE(e.id);
    const auto& rows = by_order[e.id];
    ASSERT_EQ(rows.size(), e.events);
    EXPECT_EQ(rows.front().event, e.last);
    EXPECT_EQ(rows.front().detail, e.detail);
    EXPECT_EQ(rows.front().broker_order_id, e.broker_order_id);
    EXPECT_EQ(rows.front().symbol, "AAPL");
    EXPECT_EQ(rows.front().quantity, Decimal(10));
  }
  std::multiset<std::string> looked_up;
  for (const auto& r : alpaca_.requests()) {
    if (r.path == "/v2/orders:by_client_order_id") looked_up.insert(r.query.substr(r.query.find('=') + 1));
  }
  EXPECT_EQ(looked_up, (std::multiset<std::string>{"kova-held", "kova-never", "kova-unanswered", "kova-repeat-disconnected",
                                                   "kova-repeat-ended", "kova-answered-another"}));
}

TEST_F(AlpacaReconciler, SkippedWithoutTheConnectedLink) {
  state_->alpaca_link_connected().store(false);
  EXPECT_EQ(cycle(), 0u);
  EXPECT_TRUE(alpaca_.requests().empty());
}

}  // namespace
}  // namespace kova::app::orders
