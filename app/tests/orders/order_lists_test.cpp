// The order side's choice of broker and its Alpaca order lists: the chosen Interactive Brokers
// link's mode, and the lists read through the application's order client against a fake.
#include <gtest/gtest.h>

#include "brokers/ibkr_link.hpp"
#include "core/state.hpp"
#include "kova/async/runtime.hpp"
#include "kova/async/task.hpp"
#include "kova/broker/ibkr/testing/scripted_tws.hpp"
#include "kova/provider/alpaca/order_requests.hpp"
#include "kova/secret_store/secret_bytes.hpp"
#include "kova/testkit/fake_server.hpp"
#include "kova/testkit/time_limit.hpp"
#include "options/option_quote_source.hpp"
#include "orders/alpaca_orders.hpp"
#include "orders/broker_orders.hpp"
#include "orders/orders_view.hpp"

namespace kova::app::orders {
namespace {

using domain::BrokerId;
using domain::BrokerMode;
using domain::BrokerSelection;

// Walks one link through no session, a running paper session and choices that do not match it. A
// mode comes back only when the choice names Interactive Brokers and the mode equals that of the
// running session.
TEST(OrderBrokerChoice, TheChosenLinksModeOnlyWhenItsSessionRunsInIt) {
  async::Runtime rt;
  AppState state{AppConfig{}};
  // Runs the coroutine to its end on the test's runtime and unwraps the outer result, so the
  // checks below compare plain optionals.
  const auto mode_for = [&](broker_choice::BrokerChoice choice) {
    return kova::testkit::block_on(rt, ibkr_mode_if_selected(state, std::move(choice))).value();
  };
  const BrokerSelection ibkr_paper{BrokerId::Ibkr, BrokerMode::Paper};
  EXPECT_EQ(mode_for(ibkr_paper), std::nullopt);  // no session
  {
    // The inner block matters: the guard is given back at its closing brace, before mode_for asks
    // about the same link again. Session and mode are set under one lock, so no reader finds one
    // without the other.
    auto guard = rt.block_on(ibkr_link(state)->state.lock_for(kova::app::kLinkWait)).value().value();
    guard->session = broker::ibkr::testing_tws::scripted_session(std::make_shared<broker::ibkr::testing_tws::ScriptedTws>());
    guard->mode = BrokerMode::Paper;
  }
  EXPECT_EQ(mode_for(ibkr_paper), BrokerMode::Paper);
  // The session runs in paper, so a live choice gets nothing; the paper mode is not handed out in
  // its place.
  EXPECT_EQ(mode_for(BrokerSelection{BrokerId::Ibkr, BrokerMode::Live}), std::nullopt);
  EXPECT_EQ(mode_for(BrokerSelection{BrokerId::Alpaca, BrokerMode::Paper}), std::nullopt);
  // A choice may also be a text instead of a selection, here the one for no broker; it yields no
  // mode even while a session runs.
  EXPECT_EQ(mode_for(std::string(broker_choice::kNoneSelected)), std::nullopt);
}

// Wraps both texts as shared secret bytes, the form in which AlpacaCredentials holds the id and
// the secret.
AlpacaCredentials pair(std::string_view id, std::string_view secret) {
  return AlpacaCredentials{
      std::make_shared<const secret_store::SecretBytes>(secret_store::SecretBytes::copy_of(id)),
      std::make_shared<const secret_store::SecretBytes>(secret_store::SecretBytes::copy_of(secret))};
}

// Reads the list in both ways against one fake, then checks the parsed rows and the recorded
// requests in the order they were sent.
TEST(AlpacaOrderLists, ThroughTheOrderClientOfTheStoredPair) {
  testkit::FakeServer alpaca;
  // The rows are chosen for what parsing changes: a lower-case symbol, and a sell whose quantity
  // Alpaca gives without a sign.
  alpaca.route("GET", "/v2/orders", testkit::Reply::json(
                                        R"([{"id":"o2","symbol":"msft","side":"buy","qty":"1","submitted_at":"t2"},)"
                                        R"({"id":"o1","symbol":"AAPL","side":"sell","qty":"3","submitted_at":"t1"}])"));
  AppConfig config;
  // The pieces join to {"alpaca": "<address of the fake>"}. The override has to be in the config
  // before AppState is built from it.
  config.endpoints = *Endpoints::with_overrides(R"({"alpaca": ")" + alpaca.base_url() + R"("})");
  AppState state{config};
  async::Runtime rt;
  auto recent = rt.block_on(alpaca_orders::list_orders(state, pair("key-1", "s3cr3t"), 200, {})).value();
  ASSERT_TRUE(recent) << recent.error().sentence;
  ASSERT_EQ(recent->size(), 2u);
  EXPECT_EQ((*recent)[0].symbol, "MSFT");
  // Side and quantity become one signed number: sell 3 reads as -3.
  EXPECT_EQ((*recent)[1].quantity, Decimal::parse("-3").value());
  auto since = rt.block_on(alpaca_orders::list_orders_since(state, pair("key-1", "s3cr3t"), "t0", false, {})).value();
  ASSERT_TRUE(since) << since.error().sentence;
  EXPECT_EQ(since->size(), 2u);
  const auto requests = alpaca.requests();
  ASSERT_EQ(requests.size(), 2u);
  // The plain list asks for all orders, newest first, with the caller's 200 as limit. The list
  // since a time asks oldest first from "t0" with 500, and the false passed above shows up as
  // status=open.
  EXPECT_EQ(requests[0].query, "status=all&limit=200&direction=desc&nested=false");
  EXPECT_EQ(requests[1].query, "status=open&limit=500&direction=asc&nested=false&after=t0");
  for (const auto& r : requests) EXPECT_EQ(r.header("APCA-API-KEY-ID"), "key-1");

  // A pair the endpoint cannot carry is refused before anything is sent.
  auto refused = rt.block_on(alpaca_orders::list_orders(state, pair("key\n2", "s"), 200, {})).value();
  ASSERT_FALSE(refused);
  // A line break cannot stand in an HTTP header value, so the key id "key\n2" fails with the same
  // kind as a pair that Alpaca itself turned down.
  EXPECT_EQ(refused.error().kind, provider::alpaca::trading::AlpacaOrderError::Kind::CredentialsRejected);
  EXPECT_EQ(alpaca.requests().size(), 2u);
}

// Every way an order list fails has its own words in the view, after the same lead.
TEST(AlpacaOrderLists, AListThatFailedSaysWhy) {
  namespace trading = provider::alpaca::trading;
  using Kind = trading::AlpacaOrderError::Kind;
  // Shared by all cases; it ends in a colon, so each case supplies only the rest of the sentence.
  const std::string lead = "Kova could not read Alpaca's order list just now, so this list may be incomplete: ";
  struct Case {
    trading::AlpacaOrderError error;
    std::string said;
  };
  // Alpaca's own message is quoted only when the body carries one: the 429 shows "too many
  // requests", while the 502 with an HTML body shows the status alone. A 3xx gets words of its
  // own.
  const Case cases[] = {
      {trading::refusal_error(308, ""), "Alpaca answered with a redirect (308), which Kova does not follow. Try again "
                                        "in a moment."},
      {trading::refusal_error(429, R"({"message":"too many requests"})"),
       "Alpaca answered 429 (\"too many requests\"). Try again in a moment."},
      {trading::refusal_error(502, "<html>"), "Alpaca answered 502. Try again in a moment."},
      {{Kind::CredentialsRejected, {}},
       "Alpaca rejected the stored paper credentials. Check the key and secret in Provider Settings."},
      {{Kind::Failed, std::string(trading::kOrderTimedOut)}, "Alpaca did not answer in time. Try again in a moment."},
      {{Kind::Failed, std::string(trading::kOrderUnreachable)}, "Alpaca could not be reached. Try again in a moment."},
      {{Kind::Failed, std::string(trading::kOrderUnreadable)},
       "Alpaca's answer could not be read. Try again in a moment."},
      {{Kind::Failed, std::string(trading::kNoConnection)},
       "Kova could not open a connection to Alpaca. Try again in a moment."},
      {{Kind::Failed, std::string(trading::kRequestCancelled)}, "the request was cancelled. Try again in a moment."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error.sentence);
    EXPECT_EQ(list_unread_sentence(c.error), lead + c.said);
  }
}

// Checks the mapping from a broker order to a blotter row twice: first with an order that has no
// client order id, then with one that has it but lacks a quantity.
TEST(AlpacaOrderEvents, BlotterRowsOfBrokerOrders) {
  domain::BrokerOrder order;
  order.id = "abc123";
  order.symbol = "AAPL";
  order.quantity = Decimal::parse("-5").value();
  order.order_type = "stop_limit";
  order.time_in_force = "gtc";
  order.limit_price = Decimal::parse("101.5").value();
  // These seconds since the epoch are 2025-01-10 15:30:00 UTC, the text expected in recorded_at
  // below.
  const auto at = timetext::Instant(std::chrono::seconds(1'736'523'000));
  auto row = alpaca_orders::order_event_row(order, domain::BlotterEventKind::Canceled, "Canceled in Kova.", at);
  // An order without a client order id still needs a key in the blotter, so it gets "broker:" and
  // the broker's id.
  EXPECT_EQ(row.client_order_id, "broker:abc123");
  EXPECT_EQ(row.broker_order_id, "abc123");
  EXPECT_EQ(row.event, domain::BlotterEventKind::Canceled);
  EXPECT_EQ(row.quantity, Decimal::parse("-5").value());
  EXPECT_EQ(row.order_type, domain::OrderKind::Market);  // only "limit" is a limit
  EXPECT_EQ(row.time_in_force, domain::OrderTif::Gtc);
  EXPECT_EQ(row.limit_price, Decimal::parse("101.5").value());
  EXPECT_FALSE(row.fill_quantity);
  EXPECT_EQ(row.detail, "Canceled in Kova.");
  EXPECT_EQ(row.recorded_at, "2025-01-10T15:30:00+00:00");

  order.client_order_id = "kova-1";
  // A row needs a quantity, so a missing one is written as zero.
  order.quantity.reset();
  order.order_type = "limit";
  order.time_in_force = "GTC";
  row = alpaca_orders::order_event_row(order, domain::BlotterEventKind::CancelRequested, "", at);
  EXPECT_EQ(row.client_order_id, "kova-1");
  EXPECT_EQ(row.quantity, Decimal::zero());
  EXPECT_EQ(row.order_type, domain::OrderKind::Limit);
  // The time in force is matched by exact case: "gtc" gave Gtc above, while "GTC" falls back to
  // Day.
  EXPECT_EQ(row.time_in_force, domain::OrderTif::Day);
}

// The state is carried from one batch of rows to the next: the cursor keeps the latest submission
// time seen, while the known orders are rebuilt from each batch.
TEST(AlpacaWatcher, TheCursorNeverMovesBackAndOnlyOurWorkingOrdersAreKnown) {
  const auto row = [](std::string id, std::optional<std::string> client, bool open, std::optional<std::string> at) {
    domain::BrokerOrder o;
    o.id = std::move(id);
    o.client_order_id = std::move(client);
    o.open = open;
    o.submitted_at = std::move(at);
    return o;
  };
  AlpacaWatcherState state;
  // An entry from an earlier batch that the new rows do not contain, so it has to disappear.
  state.known["gone"] = "kova-0";
  // One row for each way to pass or fail: "a" is ours and open, "b" is ours but closed, "c" is
  // open with a foreign client id, "d" has neither a client id nor a time.
  std::vector<domain::BrokerOrder> rows{row("a", "kova-1", true, "2025-01-10T15:00:00Z"),
                                        row("b", "kova-2", false, "2025-01-10T16:00:00+02:00"),
                                        row("c", "manual-3", true, "2025-01-10T14:59:59Z"),
                                        row("d", std::nullopt, true, std::nullopt)};
  advance_alpaca_state(state, rows);
  EXPECT_EQ(state.cursor, "2025-01-10T15:00:00Z");  // 16:00+02:00 is 14:00Z: earlier as a time
  EXPECT_EQ(state.known, (std::map<std::string, std::string>{{"a", "kova-1"}}));
  // An older batch leaves the cursor where it is but still replaces the known orders: "a" goes and
  // "e" comes in.
  advance_alpaca_state(state, std::vector<domain::BrokerOrder>{row("e", "kova-5", true, "2025-01-09T00:00:00Z")});
  EXPECT_EQ(state.cursor, "2025-01-10T15:00:00Z");
  EXPECT_EQ(state.known, (std::map<std::string, std::string>{{"e", "kova-5"}}));
  // Texts that do not read as times compare as texts; a longer text wins over its prefix.
  state.cursor = "t1";
  // The row is closed and has no client id, yet its time still moves the cursor: which orders are
  // known and how far the cursor goes are decided separately.
  advance_alpaca_state(state, std::vector<domain::BrokerOrder>{row("f", std::nullopt, false, "t10")});
  EXPECT_EQ(state.cursor, "t10");
}

}  // namespace
}  // namespace kova::app::orders
