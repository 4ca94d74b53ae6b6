// The order event pass on a real database: fills booked once per (order, cumulative quantity)
// with the new fill's price to 10 places, the first pass silent, the 300 s alert window, orders
// placed by hand left alone, cancellations alerted once, a fill against the order's side and an
// Interactive Brokers order without a permanent id not booked, Interactive Brokers fills in the
// contract's currency under their own prefix.
#include <gtest/gtest.h>

#include "kova/domain/values.hpp"
#include "kova/storage/orders.hpp"
#include "kova/storage/paper.hpp"
#include "kova/storage/store.hpp"
#include "orders/event_pass.hpp"
#include "orders/order_service.hpp"
#include "test_support.hpp"

namespace kova::app::orders {
namespace {

using namespace std::chrono_literals;

// 2025-01-10T15:30:00Z
constexpr auto kPassNow = timetext::Instant(std::chrono::seconds(1'736'523'000));

Decimal num(std::string_view text) { return domain::parse_decimal(text).value(); }

std::string at(std::chrono::seconds offset) {
  return timetext::format_rfc3339(kPassNow + offset, timetext::Offset::PlusZero);
}

domain::BrokerOrder filled(std::string id, std::string qty, std::string filled_qty, std::string avg,
                           std::optional<std::string> filled_at = std::nullopt) {
  domain::BrokerOrder o;
  o.id = std::move(id);
  o.client_order_id = "kova-20250110T150000-00000000000000aa";
  o.symbol = "AAPL";
  o.quantity = num(qty);
  o.filled_quantity = num(filled_qty);
  o.filled_average_price = num(avg);
  o.order_type = "limit";
  o.time_in_force = "day";
  o.status = "partially_filled";
  o.open = true;
  o.filled_at = std::move(filled_at);
  return o;
}

class EventPass : public ::testing::Test {
 protected:
  void SetUp() override {
    store_ = test_support::open_test_store(tmp_.path());
    service_ = std::make_shared<OrderService>(store_);
  }
  std::size_t pass(std::vector<domain::BrokerOrder> orders, domain::BrokerId broker = domain::BrokerId::Alpaca,
                   timetext::Instant when = kPassNow) {
    return order_event_pass(*service_, broker, std::nullopt, domain::BrokerMode::Paper, orders, when);
  }
  std::vector<storage::paper::PaperFillRow> fills() { return storage::paper::list_fills(*store_).value(); }
  std::vector<storage::orders::BlotterEventRow> blotter() {
    return storage::orders::recent_broker_orders(*store_, 100).value();
  }
  std::vector<domain::OrderAlert> drain(async::broadcast::Receiver<domain::OrderAlert>& alerts) {
    std::vector<domain::OrderAlert> out;
    while (auto a = alerts.try_recv()) out.push_back(*a);
    return out;
  }

  test_support::TempDir tmp_{"kova-event-pass"};
  std::shared_ptr<storage::Store> store_;
  std::shared_ptr<OrderService> service_;
};

TEST_F(EventPass, FillsBookedOnceWithTheNewFillsPrice) {
  auto alerts = service_->subscribe_alerts();
  // First pass: silent, but the fill of 3 at 100 is booked.
  EXPECT_EQ(pass({filled("o1", "10", "3", "100", at(-120s))}), 1u);
  EXPECT_TRUE(drain(alerts).empty());
  // Then 10 at an average of 101: 7 at (1010 - 300) / 7.
  auto done = filled("o1", "10", "10", "101", at(-60s));
  done.status = "filled";
  done.open = false;
  EXPECT_EQ(pass({done}), 1u);
  EXPECT_EQ(pass({done}), 0u);  // a second pass books nothing

  auto rows = fills();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[1].quantity, num("7"));
  EXPECT_EQ(rows[1].price.to_string(), "101.4285714286");
  EXPECT_EQ(rows[1].instrument.id, "alpaca:AAPL");
  EXPECT_EQ(rows[1].note, "Paper order kova-20250110T150000-00000000000000aa");
  auto events = blotter();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].event, domain::BlotterEventKind::Filled);
  EXPECT_EQ(events[0].detail, "Recorded in the blotter as an order fill of 7.");
  EXPECT_EQ(events[1].event, domain::BlotterEventKind::PartiallyFilled);
  auto raised = drain(alerts);
  ASSERT_EQ(raised.size(), 1u);
  EXPECT_EQ(raised[0].id, "fill:o1:10");
  EXPECT_EQ(raised[0].kind, domain::OrderAlertKind::Filled);
  EXPECT_EQ(raised[0].quantity, num("7"));
}

TEST_F(EventPass, SellsHandOrdersAndTheAlertWindow) {
  auto alerts = service_->subscribe_alerts();
  pass({});  // primes the broker
  auto sell = filled("s1", "-5", "-5", "20", at(-299s));
  auto stale = filled("s2", "1", "1", "20", at(-301s));
  auto by_hand = filled("h1", "1", "1", "20");
  by_hand.client_order_id = "manual-1";
  EXPECT_EQ(pass({sell, stale, by_hand}), 2u);
  auto rows = fills();
  ASSERT_EQ(rows.size(), 2u);  // by fill time: the older s2 first
  EXPECT_EQ(rows[1].quantity, num("-5"));
  EXPECT_EQ(rows[1].price, num("20"));
  auto raised = drain(alerts);
  ASSERT_EQ(raised.size(), 1u);  // the fill 301 s old is booked but not alerted
  EXPECT_EQ(raised[0].id, "fill:s1:-5");
}

TEST_F(EventPass, CancellationsAlertedOnceWhenFresh) {
  auto alerts = service_->subscribe_alerts();
  pass({});
  auto recent = filled("c1", "4", "0", "0");
  recent.filled_average_price.reset();
  recent.status = "canceled";
  recent.canceled_at = at(-120s);
  auto old = recent;
  old.id = "c2";
  old.canceled_at = at(-360s);
  pass({recent, old});
  pass({recent, old});
  auto raised = drain(alerts);
  ASSERT_EQ(raised.size(), 1u);
  EXPECT_EQ(raised[0].id, "cancel:c1");
  EXPECT_EQ(raised[0].kind, domain::OrderAlertKind::Canceled);
  EXPECT_EQ(raised[0].quantity, num("4"));
}

TEST_F(EventPass, ReversingFillsAndUnsettledInteractiveBrokersIdsAreNotBooked) {
  EXPECT_EQ(pass({filled("r1", "10", "6", "100")}), 1u);
  // The broker now reports less than was booked: no phantom sale.
  EXPECT_EQ(pass({filled("r1", "10", "4", "100")}), 0u);
  EXPECT_EQ(fills().size(), 1u);

  auto ib = filled("api-17", "10", "10", "50");
  ib.currency = "EUR";
  EXPECT_EQ(pass({ib}, domain::BrokerId::Ibkr), 0u);
  ib.id = "1234567890";
  EXPECT_EQ(pass({ib}, domain::BrokerId::Ibkr), 1u);
  auto rows = fills();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[1].instrument.id, "ibkr:AAPL");
  EXPECT_EQ(rows[1].instrument.currency, "EUR");
  EXPECT_EQ(rows[1].note, "Interactive Brokers order kova-20250110T150000-00000000000000aa");
}

TEST_F(EventPass, OptionsAndUnreadableSymbols) {
  auto option = filled("p1", "1", "1", "2.5");
  option.symbol = "AAPL250117C00150000";
  option.asset_class = domain::AssetClass::Option;
  auto odd = filled("p2", "1", "1", "2.5");
  odd.symbol = "BRK B";
  pass({option, odd});
  auto rows = fills();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].instrument.id, "alpaca:AAPL250117C00150000");
  EXPECT_EQ(rows[0].instrument.contract_multiplier, Decimal(100));
  EXPECT_EQ(rows[1].instrument.id, "alpaca:unknown");
}

}  // namespace
}  // namespace kova::app::orders
