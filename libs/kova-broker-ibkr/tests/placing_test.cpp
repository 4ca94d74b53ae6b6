// Orders for the wire, contract queries, what-if estimates and the placement, cancel and
// what-if reads.
#include <gtest/gtest.h>

#include "kova/async/runtime.hpp"
#include "kova/async/task.hpp"
#include "kova/broker/ibkr/placing.hpp"
#include "vector_stream.hpp"

namespace kova::broker::ibkr::placing {
namespace {

using testing_streams::VectorStream;

// Throws on text that is no number, so a mistyped literal fails the test at once.
Decimal dec(const char* t) { return Decimal::parse(t).value(); }

// A limit order that builds as it stands; the tests change one thing at a time. The sign of the
// quantity carries the side, and the blanks around the account are there to be trimmed.
PlacingRequest request(const char* quantity) {
  PlacingRequest r;
  r.account = " DU111 ";
  r.order_reference = "kova-1";
  r.signed_quantity = dec(quantity);
  r.limit = true;
  r.limit_price = dec("150.25");
  r.contract = {265598, "AAPL", "STK", "SMART", "USD"};
  return r;
}

TEST(IbkrPlacing, OrdersAreBuiltOnlyWhenTheWireIsExact) {
  // -3 splits into the action SELL and the unsigned total 3, as the wire has no negative quantity.
  auto sell = build_order(request("-3"), false).value();
  EXPECT_EQ(sell.order.action, "SELL");
  EXPECT_EQ(sell.order.total_quantity, Decimal(3));
  EXPECT_EQ(sell.order.account, "DU111");
  // 150.25 has an exact binary form, so comparing doubles for equality holds here.
  EXPECT_EQ(sell.order.limit_price, 150.25);
  EXPECT_FALSE(sell.order.what_if);
  EXPECT_EQ(sell.contract.con_id, 265598);
  EXPECT_TRUE(build_order(request("0.0000001"), false));
  // Trailing zeros go: 2.50 is sent as 2.5, the same amount.
  EXPECT_EQ(build_order(request("2.50"), false)->order.total_quantity->to_string(), "2.5");
  // Twenty significant digits do not survive the trip to the wire, and the order is refused with a
  // message instead of being rounded to a quantity nobody asked for.
  auto inexact = build_order(request("1.2345678901234567891"), false);
  ASSERT_FALSE(inexact);
  EXPECT_EQ(inexact.error().text, kNotExpressible);
  EXPECT_EQ(inexact.error().kind, IbkrLinkErrorKind::Message);
  // A limit order without a price is refused rather than turned into a market order.
  auto no_limit = request("1");
  no_limit.limit_price.reset();
  EXPECT_FALSE(build_order(no_limit, false));
  // The request still holds 150.25 as its limit price; a market order leaves it off the wire.
  auto market = request("1");
  market.limit = false;
  auto m = build_order(market, true).value();
  EXPECT_EQ(m.order.order_type, "MKT");
  EXPECT_FALSE(m.order.limit_price);
  EXPECT_TRUE(m.order.what_if);
}

TEST(IbkrPlacing, ContractQueries) {
  // With no option reading the symbol is taken as a stock, routed to SMART.
  auto stock = contract_query("AAPL", std::nullopt, "USD").value();
  EXPECT_EQ(stock.sec_type, "STK");
  EXPECT_EQ(stock.exchange, "SMART");
  domain::OptionReading r;
  r.underlying_symbol = "SPY";
  r.side = domain::OptionContractSide::Put;
  r.strike = dec("600.5");
  r.expiration_date = "2026-01-16";
  // The fields come from the reading, not from the OCC text: the underlying becomes the symbol,
  // 2026-01-16 loses its dashes, and the side Put becomes P.
  auto option = contract_query("SPY260116P00600500", r, "USD").value();
  EXPECT_EQ(option.symbol, "SPY");
  EXPECT_EQ(option.last_trade_date_or_contract_month, "20260116");
  EXPECT_EQ(option.strike, 600.5);
  EXPECT_EQ(option.right, "P");
}

TEST(IbkrPlacing, WhatIfFiguresAndBlanks) {
  tws::OrderState s;
  s.commission = 1.05;
  // A blank currency counts as none given.
  s.commission_currency = " ";
  s.init_margin_after = 1500.5;
  auto e = estimate_from_order_state(s);
  // 1.05 has no exact binary form, so the text shows that the double is turned into its short
  // decimal and not into its long binary expansion.
  EXPECT_EQ(e.commission->to_string(), "1.05");
  EXPECT_FALSE(e.commission_currency);
  EXPECT_EQ(e.initial_margin_after->to_string(), "1500.5");
  EXPECT_FALSE(e.warning);
}

// An open-order message with just the two fields the reads look at. A perm id of 0 stands for one
// the host has not assigned.
tws::OpenOrderMsg open(std::int64_t perm, const char* status) {
  tws::OpenOrderMsg m;
  m.order.perm_id = perm;
  m.state.status = status;
  return m;
}
tws::OrderStatusMsg status(std::int64_t perm, const char* name) {
  tws::OrderStatusMsg m;
  m.perm_id = perm;
  m.status = name;
  return m;
}

TEST(IbkrPlacing, PlacementReadStopsAtTheFirstStatus) {
  async::Runtime rt;
  std::deque<StreamItem<OrderItem>> items;
  items.emplace_back(Notice{399, "held"});
  // Neither the notice nor the open order ends the read: the notice is kept as the last message,
  // and the status after them supplies the summary.
  items.emplace_back(OrderItem(open(0, "PreSubmitted")));
  items.emplace_back(OrderItem(status(701, "Submitted")));
  items.emplace_back(OrderItem(status(702, "Filled")));
  VectorStream<OrderItem> stream(std::move(items));
  std::optional<std::string> last;
  auto summary = rt.block_on(await_placement(stream, last)).value();
  EXPECT_EQ(summary, (PlacementSummary{701, "Submitted"}));
  EXPECT_EQ(last, "[399] held");
  // The Filled status is still in the stream, which shows the read stopped at Submitted and did
  // not drain it.
  EXPECT_EQ(stream.remaining(), 1u);

  std::deque<StreamItem<OrderItem>> inactive;
  // Perm id 0 is reported as absent, so a caller cannot mistake it for a real id.
  inactive.emplace_back(OrderItem(status(0, "Inactive")));
  VectorStream<OrderItem> s2(std::move(inactive));
  EXPECT_EQ(rt.block_on(await_placement(s2, last)).value(), (PlacementSummary{std::nullopt, "Inactive"}));

  std::deque<StreamItem<OrderItem>> errors;
  TwsApiError e1, e2;
  e1.text = "first";
  e2.text = "second";
  errors.emplace_back(e1);
  errors.emplace_back(e2);
  VectorStream<OrderItem> s3(std::move(errors));
  // Errors do not fail the read. The stream runs out without a status, the summary stays empty,
  // and the later text, second, replaces the earlier one.
  EXPECT_EQ(rt.block_on(await_placement(s3, last)).value(), PlacementSummary{});
  EXPECT_EQ(last, "second");
}

TEST(IbkrPlacing, CancelAndWhatIfReads) {
  async::Runtime rt;
  std::deque<StreamItem<OrderItem>> items;
  items.emplace_back(OrderItem(status(1, "PendingCancel")));
  items.emplace_back(OrderItem(status(1, "Cancelled")));
  // Placed after Cancelled to show that the read ends there: Filled must not turn up in the
  // record.
  items.emplace_back(OrderItem(status(1, "Filled")));
  VectorStream<OrderItem> stream(std::move(items));
  CancelRecord record;
  rt.block_on(await_cancel(stream, record)).value();
  EXPECT_EQ(record.statuses, (std::vector<std::string>{"PendingCancel", "Cancelled"}));

  std::deque<StreamItem<OrderItem>> error;
  TwsApiError e;
  e.text = "gone";
  error.emplace_back(e);
  VectorStream<OrderItem> s2(std::move(error));
  CancelRecord r2;
  // An error from the host is recorded as a message and the call still succeeds, so the caller has
  // to look at the record to learn how the cancel went.
  rt.block_on(await_cancel(s2, r2)).value();
  EXPECT_EQ(r2.messages, (std::vector<std::string>{"gone"}));
  EXPECT_TRUE(r2.statuses.empty());

  std::deque<StreamItem<OrderItem>> what_if;
  // A status carries no estimate and is passed over; the open order behind it, with its
  // commission, is the answer.
  what_if.emplace_back(OrderItem(status(0, "PreSubmitted")));
  auto answer = open(0, "PreSubmitted");
  answer.state.commission = 2.0;
  what_if.emplace_back(OrderItem(answer));
  VectorStream<OrderItem> s3(std::move(what_if));
  std::optional<std::string> last;
  auto estimate = rt.block_on(await_what_if(s3, last)).value();
  ASSERT_TRUE(estimate);
  EXPECT_EQ(estimate->commission, Decimal(2));
  std::deque<StreamItem<OrderItem>> only_statuses;
  only_statuses.emplace_back(OrderItem(status(0, "PreSubmitted")));
  VectorStream<OrderItem> s4(std::move(only_statuses));
  // The stream ended with no open order: the read succeeds and holds no estimate.
  EXPECT_FALSE(rt.block_on(await_what_if(s4, last)).value());
}

}  // namespace
}  // namespace kova::broker::ibkr::placing
