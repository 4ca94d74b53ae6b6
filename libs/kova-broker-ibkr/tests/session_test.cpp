// Sessions against the fake gateway on a manual clock: the connection sequence and its limits,
// the mode checks, the account picture the background tasks build, the order reads, placement,
// what-if and contract details, and a host that goes away.
#include <gtest/gtest.h>

#include <algorithm>

#include "kova/async/clock.hpp"
#include "kova/async/runtime.hpp"
#include "kova/async/task.hpp"
#include "kova/broker/ibkr/activity.hpp"
#include "kova/broker/ibkr/placing.hpp"
#include "kova/broker/ibkr/options.hpp"
#include "kova/broker/ibkr/session.hpp"
#include "kova/broker/ibkr/testing/fake_gateway.hpp"
#include "kova/log/log.hpp"
#include "kova/testkit/fake_server.hpp"
#include "kova/testkit/time_limit.hpp"

namespace kova::broker::ibkr {
namespace {

using namespace std::chrono_literals;
using namespace testing_tws;
using domain::BrokerMode;

// Time stands still until a test advances the clock, so limits of many seconds strike at once and
// at a known moment. The clock is declared first because members are initialised in that order and
// the runtime's initialiser uses it. Tests declare the gateway before the rig, so the runtime is
// gone before the gateway is.
struct Rig {
  std::shared_ptr<async::ManualClock> clock = std::make_shared<async::ManualClock>();
  async::Runtime rt{async::RuntimeOptions{.clock = clock}};
};

// The port comes from the running gateway, so tests build the request after the gateway, and texts
// that quote the address are put together from the same port.
SessionRequest request_for(const FakeGateway& gateway, BrokerMode mode = BrokerMode::Paper) {
  return SessionRequest{domain::BrokerEndpoint{domain::IbkrHost::TraderWorkstation, "127.0.0.1", gateway.port(), 3170},
                        mode};
}

// Takes the request by value so that the coroutine owns it for as long as it runs. The result has
// two layers: block_on's own, for the task, and inside it the session or the link error. Hence the
// doubled value() in the tests below.
async::Task<std::expected<std::shared_ptr<IbkrSession>, IbkrLinkError>> connect(SessionRequest r) {
  co_return co_await connect_session(std::move(r));
}

TEST(IbkrSession, ConnectsAndTrimsTheAccounts) {
  // Blanks around the ids and an empty entry between two commas: two accounts must come out, not
  // three.
  FakeGateway gateway(GatewayScript{.accounts = " DU111 ,,DU222"});
  Rig rig;
  // Set up before connecting, since the events looked at below are logged during the connection.
  log::Capture capture;
  auto session = rig.rt.block_on(connect(request_for(gateway))).value();
  ASSERT_TRUE(session) << session.error().text;
  EXPECT_EQ((*session)->account_ids, (std::vector<std::string>{"DU111", "DU222"}));
  EXPECT_EQ((*session)->endpoint, "127.0.0.1:" + std::to_string(gateway.port()));
  // The DU prefix is what points to a paper account; ModeChecks has the U counterpart.
  EXPECT_EQ((*session)->evidence.account_suggests, BrokerMode::Paper);
  EXPECT_FALSE((*session)->read_only);
  EXPECT_EQ(capture.events("ibkr_config_unavailable").size(), 1u);
  ASSERT_EQ(capture.events("ibkr_host_read_only").size(), 1u);
  // Whether the host is read-only is unknown here, logged as None, and the session treats unknown
  // as not read-only.
  EXPECT_EQ(capture.events("ibkr_host_read_only")[0].line, "event=ibkr_host_read_only value=None");
  // The three tasks asked for the summary and the positions.
  EXPECT_TRUE(gateway.wait_for(request::kAccountSummary));
  EXPECT_TRUE(gateway.wait_for(request::kPositions));
  EXPECT_EQ(gateway.requests_of(request::kAccountSummary)[0].fields.at(2), "All");
  EXPECT_EQ(gateway.requests_of(request::kAccountSummary)[0].fields.at(3),
            "AccountType,NetLiquidation,TotalCashValue,GrossPositionValue,BuyingPower,PreviousEquityWithLoanValue,"
            "DayTradesRemaining,$LEDGER");
  // Spawned, not blocked on: closing sleeps on the manual clock, and this thread has to be free to
  // advance it.
  auto closing = rig.rt.spawn(close_session(*session));
  // Wait until the sleep is registered. Were the clock moved before that, the sleep would start
  // from the later time and nothing would end it.
  ASSERT_TRUE(rig.clock->wait_for_sleepers(1));
  rig.clock->advance(250ms);
  closing.join_blocking().value();
  // The gateway sees the closed socket in real time, a little after the session has finished, so
  // the count is polled.
  EXPECT_TRUE(testkit::wait_until([&] { return gateway.open_connections() == 0; }));
}

// Two kinds of failure: hosts that answer wrongly, which end the attempt without the clock moving,
// and hosts that stay silent, which end it when a limit strikes.
TEST(IbkrSession, HandshakeFailuresAndLimits) {
  struct Case {
    Handshake handshake;
    IbkrLinkErrorKind kind;
    std::string text_start;
  };
  // A refusal with code 326 is classed like a connection closed after the greeting, while a
  // version below the range has a kind of its own.
  const Case cases[] = {
      {Handshake::CloseAfterApi, IbkrLinkErrorKind::HostUnauthenticated, "127.0.0.1:"},
      {Handshake::BelowRange, IbkrLinkErrorKind::Rejected, "This host speaks version 99 and Kova needs 100"},
      {Handshake::Refuse326, IbkrLinkErrorKind::HostUnauthenticated, "127.0.0.1:"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text_start);
    FakeGateway gateway(GatewayScript{.handshake = c.handshake});
    Rig rig;
    auto session = rig.rt.block_on(connect(request_for(gateway))).value();
    ASSERT_FALSE(session);
    EXPECT_EQ(session.error().kind, c.kind);
    // Just the start is compared, because the port differs from run to run.
    EXPECT_TRUE(session.error().text.starts_with(c.text_start)) << session.error().text;
  }
  {
    FakeGateway gateway(GatewayScript{.handshake = Handshake::Silent});
    Rig rig;
    auto attempt = rig.rt.spawn(connect(request_for(gateway)));
    ASSERT_TRUE(rig.clock->wait_for_sleepers(1));
    // The handshake has 8 s. The whole error is compared, so a new limit also has to change the
    // sentence that quotes it.
    rig.clock->advance(8s);
    auto session = attempt.join_blocking().value();
    ASSERT_FALSE(session);
    EXPECT_EQ(session.error(),
              (IbkrLinkError{IbkrLinkErrorKind::HostUnauthenticated,
                             "127.0.0.1:" + std::to_string(gateway.port()) +
                                 " accepted the connection and did not answer within 8s",
                             {},
                             0}));
  }
  {
    FakeGateway gateway(GatewayScript{.answer_accounts = false});
    Rig rig;
    auto attempt = rig.rt.spawn(connect(request_for(gateway)));
    // Once the accounts request has reached the gateway the handshake is behind us, so the clock
    // is moved for the wait on the accounts, which has a limit of 20 s.
    ASSERT_TRUE(gateway.wait_for(request::kManagedAccounts));
    ASSERT_TRUE(rig.clock->wait_for_sleepers(1));
    rig.clock->advance(20s);
    auto session = attempt.join_blocking().value();
    ASSERT_FALSE(session);
    // Unlike a silent handshake this is RequestFailed: the host did speak, it just left one
    // request open.
    EXPECT_EQ(session.error(),
              (IbkrLinkError{IbkrLinkErrorKind::RequestFailed, "the host did not report its accounts", {}, 0}));
  }
}

TEST(IbkrSession, ModeChecks) {
  struct Case {
    std::string accounts;
    BrokerMode mode;
    std::optional<std::string> refusal;
  };
  // The accounts are held against the configured mode: U123 suggests live and DU111 paper, and a
  // contradiction is refused in both directions. XYZ suggests neither, so there is nothing to
  // contradict and the session stands. An empty list is refused whatever the mode.
  const Case cases[] = {
      {"U123", BrokerMode::Paper,
       "This link is configured as paper and the account it reported is live. Kova has disconnected rather than "
       "trade the wrong account."},
      {"DU111", BrokerMode::Live,
       "This link is configured as live and the account it reported is paper. Kova has disconnected rather than "
       "trade the wrong account."},
      {"XYZ", BrokerMode::Paper, std::nullopt},  // the fake's port is no default port
      {"", BrokerMode::Paper, "The session reported no accounts this application may read."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.accounts);
    FakeGateway gateway(GatewayScript{.accounts = c.accounts});
    Rig rig;
    auto session = rig.rt.block_on(connect(request_for(gateway, c.mode))).value();
    if (!c.refusal) {
      EXPECT_TRUE(session);
      continue;
    }
    ASSERT_FALSE(session);
    EXPECT_EQ(session.error().text, *c.refusal);
    // A refused session leaves no connection open.
    EXPECT_TRUE(testkit::wait_until([&] { return gateway.open_connections() == 0; }));
  }
}

// Contract ids run from 1 to n with symbols S1 to Sn, so a test can tell by id or symbol which
// rows were kept and in what order.
std::vector<FakePosition> positions(int n) {
  std::vector<FakePosition> out;
  for (int i = 1; i <= n; ++i) {
    FakePosition p;
    p.con_id = i;
    p.symbol = "S" + std::to_string(i);
    p.local_symbol = p.symbol;
    out.push_back(p);
  }
  return out;
}

TEST(IbkrSession, AccountPictureFromTheBackgroundTasks) {
  // 250 positions exceed what the cache keeps, and one summary row has blanks around its account
  // id, which must still count for DU111.
  FakeGateway gateway(GatewayScript{
      .notices = {{2104, "Market data farm connection is OK:usfarm"}},
      .summary = {{" DU111 ", "NetLiquidation", "1000", "USD"}, {"DU111", "TotalCashValue", "250", "USD"}},
      .positions = positions(250)});
  Rig rig;
  auto session = rig.rt.block_on(connect(request_for(gateway))).value().value();
  auto waiting = rig.rt.spawn(await_account_picture(session));
  // Each check that finds the picture incomplete sleeps 120 ms on the clock.
  while (!waiting.is_finished()) {
    // Waits up to 50 ms for a sleeper before moving the clock; when none turns up, the loop looks
    // again at whether the task has finished, so a picture completed meanwhile does not leave it
    // hanging.
    if (rig.clock->wait_for_sleepers(1, 50ms)) rig.clock->advance(120ms);
  }
  waiting.join_blocking().value();
  auto cache = session->account_cache->lock();
  ASSERT_TRUE(cache);
  // The list is cut at 200 rows, yet reported keeps the full 250, so a reader can tell that rows
  // are missing. The first to arrive are the ones kept: S1 is still in front.
  EXPECT_EQ((*cache)->positions.positions.size(), 200u);
  EXPECT_EQ((*cache)->positions.reported, 250u);
  EXPECT_EQ((*cache)->positions.positions.front().symbol, "S1");
  // The snapshot takes its figures from the summary rows of the account asked for: NetLiquidation
  // gives the equity of 1000, TotalCashValue the cash of 250.
  auto snap = account_snapshot(**cache, "DU111", BrokerMode::Paper, {});
  EXPECT_EQ(snap.account.equity, Decimal(1000));
  EXPECT_EQ(snap.account.cash, Decimal(250));
  EXPECT_EQ(snap.reported_positions, 250u);
  // Notices reach the session apart from the account picture, so a complete picture does not mean
  // the notice is in yet.
  EXPECT_TRUE(testkit::wait_until([&] { return last_notice(*session).has_value(); }));
  EXPECT_EQ(last_notice(*session)->code, 2104);
}

TEST(IbkrSession, PositionsChangeAfterTheFirstSnapshot) {
  FakeGateway gateway(GatewayScript{.positions = positions(3)});
  Rig rig;
  auto session = rig.rt.block_on(connect(request_for(gateway))).value().value();
  // The changes are pushed after the first snapshot is complete; sent earlier they would be part
  // of it and would not test an update.
  auto complete = [&] {
    auto c = session->account_cache->lock();
    return c && (*c)->positions_complete;
  };
  ASSERT_TRUE(testkit::wait_until(complete));
  // positions(2)[1] is the row with contract id 2. Sent again with quantity 0 it means the
  // position is closed.
  FakePosition flat = positions(2)[1];
  flat.position = "0";
  gateway.push(host::position(flat));
  FakePosition fresh;
  fresh.con_id = 99;
  fresh.symbol = "NEW";
  gateway.push(host::position(fresh));
  // There are three rows before the pushes and three after, so the size alone proves nothing; the
  // new id 99 at the back does.
  ASSERT_TRUE(testkit::wait_until([&] {
    auto c = session->account_cache->lock();
    return c && (*c)->positions.positions.size() == 3 && (*c)->positions.positions.back().contract_id == 99;
  }));
  auto c = session->account_cache->lock();
  EXPECT_EQ((*c)->positions.reported, 3u);
  // From 1, 2, 3 the flat row goes and the new one is appended: 1, 3, 99. The rows left keep their
  // order, and reported follows the list.
  EXPECT_EQ((*c)->positions.positions[1].contract_id, 3);
}

// The summary row arrives but its end marker does not. Waiting for the positions to complete and
// for the row to show gives the flag its chance to be set wrongly before it is checked.
TEST(IbkrSession, SummaryWithoutAnEndNeverCompletes) {
  FakeGateway gateway(GatewayScript{.summary = {{"DU111", "NetLiquidation", "1", "USD"}}, .summary_end = false});
  Rig rig;
  auto session = rig.rt.block_on(connect(request_for(gateway))).value().value();
  ASSERT_TRUE(testkit::wait_until([&] {
    auto c = session->account_cache->lock();
    return c && (*c)->positions_complete && !(*c)->summary.empty();
  }));
  EXPECT_FALSE((*session->account_cache->lock())->summary_complete);
}

// Passes the account with blanks around it, so the tests that use this also cover the trimming
// before orders are matched to the account.
async::Task<std::expected<OrderActivity, IbkrLinkError>> activity(std::shared_ptr<IbkrSession> s) {
  co_return co_await read_order_activity(std::move(s), " DU111 ", 500,
                                         std::chrono::year(2026) / std::chrono::month(1) / std::chrono::day(5));
}

TEST(IbkrSession, OrderActivityOfTheSelectedAccount) {
  // Three open orders: one to keep, one of another account to drop, and one of the same account
  // placed by another client, which is kept. The fill shares perm id 701 with the first order, so
  // it belongs to that order and adds no row.
  FakeOrder mine{.order_id = 1, .perm_id = 701, .order_ref = "kova-a"};
  FakeOrder other_account{.order_id = 2, .perm_id = 702, .account = "DU999"};
  FakeOrder other_client{.order_id = 3, .perm_id = 703, .client_id = 0};
  // Being a copy, it has the same perm id, 701, and must be merged with the open order instead of
  // listed twice.
  FakeOrder done = mine;  // the same order again among the completed ones
  done.status = "Filled";
  done.filled = "100";
  FakeExecution fill{.order_id = 1, .perm_id = 701, .avg_price = "150.2"};
  FakeGateway gateway(GatewayScript{.open_orders = {mine, other_account, other_client},
                                    .open_statuses = {FakeStatus{.order_id = 1, .status = "Submitted", .filled = "0",
                                                                 .perm_id = 701}},
                                    .completed_orders = {done},
                                    .executions = {fill}});
  Rig rig;
  auto session = rig.rt.block_on(connect(request_for(gateway))).value().value();
  auto read = rig.rt.block_on(activity(session)).value();
  ASSERT_TRUE(read) << read.error().text;
  // Five records come in for three perm ids: 702 falls out with its account, the open order,
  // status, completed order and execution of 701 become one row, and 703 is the other.
  ASSERT_EQ(read->orders.size(), 2u);
  EXPECT_EQ(read->reported, 2u);
  EXPECT_TRUE(read->complete);
  // Rows are named by perm id, not order id: the order id belongs to one client, and this list
  // spans several.
  EXPECT_EQ(read->orders[0].id, "701");
  // The completed record wins over the Submitted status of the same order, and brings its filled
  // quantity of 100.
  EXPECT_EQ(read->orders[0].status, "Filled");
  EXPECT_EQ(read->orders[0].filled_quantity, Decimal(100));
  EXPECT_EQ(read->orders[0].client_order_id, "kova-a");
  EXPECT_EQ(read->orders[0].currency, "USD");
  EXPECT_EQ(read->orders[1].id, "703");
}

TEST(IbkrSession, AStreamThatNeverEndsTimesOutAndTheReadGoesOn) {
  // One open order is sent and the end marker withheld, so the read of open orders can end just by
  // its limit.
  FakeGateway gateway(GatewayScript{.open_orders = {FakeOrder{.perm_id = 5}}, .open_orders_end = false});
  Rig rig;
  log::Capture capture;
  auto session = rig.rt.block_on(connect(request_for(gateway))).value().value();
  auto reading = rig.rt.spawn(activity(session));
  // The request must have gone out before the clock moves, so that the 25 s run on the open orders
  // and not on something earlier.
  ASSERT_TRUE(gateway.wait_for(request::kAllOpenOrders));
  ASSERT_TRUE(rig.clock->wait_for_sleepers(1));
  rig.clock->advance(25s);
  auto read = reading.join_blocking().value();
  // A limit that strikes is no error: the read succeeds and says through complete that rows may be
  // missing.
  ASSERT_TRUE(read);
  EXPECT_FALSE(read->complete);
  // Whatever had arrived when the limit struck is kept and counted.
  ASSERT_EQ(capture.events("ibkr_order_stream_timeout").size(), 1u);
  // The count is taken from the result because the order may or may not have been read when the
  // limit struck.
  EXPECT_EQ(capture.events("ibkr_order_stream_timeout")[0].line,
            "event=ibkr_order_stream_timeout scope=Open collected=" + std::to_string(read->orders.size()) +
                " notice=None");
  // The read went on to the completed orders after giving up on the open ones.
  EXPECT_EQ(gateway.requests_of(request::kCompletedOrders).size(), 1u);
}

TEST(IbkrSession, ReadOnlyHistoryOnlyWhenNothingCame) {
  FakeGateway gateway(GatewayScript{.notices = {{321, "Error validating request: read-only"}}});
  Rig rig;
  auto session = rig.rt.block_on(connect(request_for(gateway))).value().value();
  // The notice comes in on its own, so the read has to wait for it; started too early, the read
  // would find no reason for the empty answer.
  ASSERT_TRUE(testkit::wait_until([&] { return notice_is_read_only(*session); }));
  auto read = rig.rt.block_on(activity(session)).value();
  // No orders and a read-only notice together become an error. Without it the user would be shown
  // an empty history that merely could not be read.
  ASSERT_FALSE(read);
  EXPECT_EQ(read.error().kind, IbkrLinkErrorKind::ReadOnlyHistory);

  // The counterpart: again nothing came, but the last notice is not about read-only, so the empty
  // history is taken as a true answer.
  FakeGateway quiet(GatewayScript{.notices = {{320, "Error reading request"}}});
  auto other = rig.rt.block_on(connect(request_for(quiet))).value().value();
  ASSERT_TRUE(testkit::wait_until([&] { return last_notice(*other).has_value(); }));
  auto empty = rig.rt.block_on(activity(other)).value();
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->orders.empty());
}

// The placement in the order the session needs: build the wire order, take an id, send, then read
// until a status. It dereferences the id and the stream unchecked, so it fits gateways that answer
// both requests.
async::Task<std::pair<placing::PlacementSummary, std::optional<std::string>>> place(std::shared_ptr<IbkrSession> s,
                                                                                      bool what_if) {
  placing::PlacingRequest r;
  r.account = "DU111";
  r.order_reference = "kova-7";
  // Negative, so a sale: the gateway is to read SELL and 5.
  r.signed_quantity = Decimal(-5);
  r.limit = true;
  r.limit_price = Decimal::parse("150.25").value();
  r.contract = {265598, "AAPL", "STK", "SMART", "USD"};
  auto wire = placing::build_order(r, what_if).value();
  auto id = co_await placing::next_order_id(s);
  auto stream = co_await s->client->place_order(*id, wire.contract, wire.order);
  std::optional<std::string> last;
  auto summary = co_await placing::await_placement(**stream, last);
  co_return std::pair(summary, last);
}

TEST(IbkrSession, PlacementAsTheGatewayReadsIt) {
  FakeGateway gateway(GatewayScript{.next_order_id = 41});
  // The answers come in an awkward order on purpose: a warning, an open order with no perm id yet,
  // and last the status that carries 701. The order id is taken from the request, since that is
  // what ties the replies to this placement's stream.
  gateway.on(request::kPlaceOrder, [](FakeGateway::Reply& reply, const GatewayRequest& r) {
    auto order = placed_order_of(r);
    reply.send(host::error(order.order_id, 399, "Order Message: warning"));
    reply.send(host::open_order(FakeOrder{.order_id = order.order_id, .perm_id = 0, .status = "PreSubmitted"}));
    reply.send(host::order_status(FakeStatus{.order_id = order.order_id, .status = "Submitted", .perm_id = 701}));
  });
  Rig rig;
  auto session = rig.rt.block_on(connect(request_for(gateway))).value().value();
  auto [summary, last] = rig.rt.block_on(place(session, false)).value();
  // The id and status come from the last reply, so neither the warning nor the open order was
  // taken for the outcome.
  EXPECT_EQ(summary, (placing::PlacementSummary{701, "Submitted"}));
  EXPECT_EQ(last, "[399] Order Message: warning");
  // Checks what went over the socket, as the gateway decoded it, and not the structure the session
  // was given.
  auto placed = placed_order_of(gateway.requests_of(request::kPlaceOrder).at(0));
  EXPECT_EQ(placed.order_id, 41);
  EXPECT_EQ(placed.action, "SELL");
  EXPECT_EQ(placed.quantity, "5");
  EXPECT_EQ(placed.limit_price, "150.25");
  EXPECT_EQ(placed.account, "DU111");
  EXPECT_EQ(placed.order_ref, "kova-7");
  EXPECT_TRUE(placed.transmit);
  EXPECT_FALSE(placed.what_if);
}

async::Task<std::expected<std::int32_t, IbkrLinkError>> order_id(std::shared_ptr<IbkrSession> s) {
  co_return co_await placing::next_order_id(std::move(s));
}

// The session's own subscriptions have had their first answers: the host has nothing more to
// say unless asked.
bool settled(const std::shared_ptr<IbkrSession>& s) {
  // Both flags are needed, as the summary and the positions end independently. The wait is in real
  // time and gives false when it runs out, which is why callers assert on it.
  return testkit::wait_until([&] {
    auto guard = s->account_cache->lock();
    return guard && (*guard)->summary_complete && (*guard)->positions_complete;
  });
}

TEST(IbkrSession, AnOrderIdRequestTheHostNeverAnswersEndsAfter12Seconds) {
  FakeGateway gateway;
  // A handler that does nothing replaces the gateway's own answer, so the request is received and
  // left open.
  gateway.on(request::kIds, [](FakeGateway::Reply&, const GatewayRequest&) {});
  Rig rig;
  auto session = rig.rt.block_on(connect(request_for(gateway))).value().value();
  ASSERT_TRUE(settled(session));
  auto asking = rig.rt.spawn(order_id(session));
  ASSERT_TRUE(gateway.wait_for(request::kIds));
  ASSERT_TRUE(rig.clock->wait_for_sleepers(1));
  // The limit is approached in two steps: still waiting at 11 s, refused at 12 s. This pins it
  // from both sides.
  rig.clock->advance(11s);
  EXPECT_FALSE(asking.is_finished());
  rig.clock->advance(1s);
  auto id = asking.join_blocking().value();
  ASSERT_FALSE(id);
  EXPECT_EQ(id.error().kind, IbkrLinkErrorKind::RequestFailed);
  EXPECT_EQ(id.error().text, "Interactive Brokers did not answer the order id request within 12s.");
  // The user sees the general sentence for RequestFailed with this text appended, so the text has
  // to stand as a sentence of its own.
  EXPECT_EQ(error_user_message(id.error()),
            "Interactive Brokers did not complete the request. Interactive Brokers did not answer the order id "
            "request within 12s.");
  // Nothing from the host since: the next request is still sent and waits its own 12 s.
  auto again = rig.rt.spawn(order_id(session));
  // The gateway counts requests from the start, so 2 means that the second attempt sent one of its
  // own.
  ASSERT_TRUE(gateway.wait_for(request::kIds, 2));
  ASSERT_TRUE(rig.clock->wait_for_sleepers(1));
  rig.clock->advance(11s);
  EXPECT_FALSE(again.is_finished());
  rig.clock->advance(1s);
  auto refused = kova::testkit::block_on(rig.rt, again.join()).value().value();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text, "Interactive Brokers did not answer the order id request within 12s.");
  // The session stays: a host that answers again, with nothing of its own before, serves the
  // next request at once.
  gateway.on(request::kIds, [](FakeGateway::Reply& reply, const GatewayRequest&) {
    reply.send(host::next_valid_id(52));
  });
  // An earlier refusal leaves no trace: the id the host names is handed out as it is.
  EXPECT_EQ(kova::testkit::block_on(rig.rt, order_id(session)).value(), 52);
  // Three attempts, three requests: nothing was repeated behind the caller's back.
  EXPECT_EQ(gateway.requests_of(request::kIds).size(), 3u);
}

// Takes an id and sends a small order with it, giving back the id or the first error. It does not
// wait for a status, so success means that the order was sent, not that the gateway has read it;
// tests wait for the request before they look at the gateway's book.
async::Task<std::expected<std::int32_t, IbkrLinkError>> place_with_id(std::shared_ptr<IbkrSession> s) {
  auto id = co_await placing::next_order_id(s);
  if (!id) co_return id;
  placing::PlacingRequest r;
  r.account = "DU111";
  r.order_reference = "kova-" + std::to_string(*id);
  r.signed_quantity = Decimal(1);
  r.contract = {265598, "AAPL", "STK", "SMART", "USD"};
  auto wire = placing::build_order(r, false).value();
  auto sent = co_await s->client->place_order(*id, wire.contract, wire.order);
  // Translates the client's error into the link's, so both ways to fail reach the caller as one
  // type.
  if (!sent) co_return std::unexpected(error_from_api(sent.error()));
  co_return id;
}

TEST(IbkrSession, LateOrderIdAnswersServeWhoeverWaitsAndIdsOnlyRise) {
  // The host names 40 until it sees order 40, and the test decides when each answer comes.
  FakeGateway gateway(GatewayScript{.next_order_id = 40});
  gateway.on(request::kIds, [](FakeGateway::Reply&, const GatewayRequest&) {});
  Rig rig;
  auto session = kova::testkit::block_on(rig.rt, connect(request_for(gateway))).value().value();
  ASSERT_TRUE(settled(session));
  // The first ticket runs into its 12 s limit and is refused, so it sends no order, and id 40 is
  // still unused.
  auto first = rig.rt.spawn(place_with_id(session));
  ASSERT_TRUE(gateway.wait_for(request::kIds));
  ASSERT_TRUE(rig.clock->wait_for_sleepers(1));
  rig.clock->advance(12s);
  ASSERT_FALSE(kova::testkit::block_on(rig.rt, first.join()).value().value());

  // The second request is sent; the first's late answer, arriving now, serves it.
  auto second = rig.rt.spawn(place_with_id(session));
  ASSERT_TRUE(gateway.wait_for(request::kIds, 2));
  // Waits 200 ms of real time without moving the clock: the second ticket neither takes the
  // announced id on its own nor reaches its limit.
  EXPECT_FALSE(testkit::wait_until([&] { return second.is_finished(); }, std::chrono::milliseconds(200)));
  gateway.push(host::next_valid_id(40));
  EXPECT_EQ(kova::testkit::block_on(rig.rt, second.join()).value().value(), 40);
  // Makes sure that order 40 has arrived before the host is made to name 40 once more.
  ASSERT_TRUE(gateway.wait_for(request::kPlaceOrder, 1));

  // A host that answers 40 again (it answered before it saw order 40), and four requests at
  // once that it names 44 each: every id lies above the ones used before.
  auto third = rig.rt.spawn(place_with_id(session));
  ASSERT_TRUE(gateway.wait_for(request::kIds, 3));
  gateway.push(host::next_valid_id(40));
  // 40 is used, so the session answers with the next one above it, 41, whatever the host says.
  EXPECT_EQ(kova::testkit::block_on(rig.rt, third.join()).value().value(), 41);
  std::vector<async::JoinHandle<std::expected<std::int32_t, IbkrLinkError>>> at_once;
  for (int i = 0; i < 4; ++i) at_once.push_back(rig.rt.spawn(place_with_id(session)));
  // Three requests so far and four more make seven; the answers are not pushed before all four are
  // waiting.
  ASSERT_TRUE(gateway.wait_for(request::kIds, 7));
  for (int i = 0; i < 4; ++i) gateway.push(host::next_valid_id(44));
  std::vector<std::int32_t> ids;
  for (auto& h : at_once) ids.push_back(kova::testkit::block_on(rig.rt, h.join()).value().value().value());
  // The four tasks may finish in any order, so the ids are sorted; which task got which does not
  // matter. The host's 44 lies above 41 and is taken as the start, and the rest count up from it.
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<std::int32_t>{44, 45, 46, 47}));

  // The host's book holds one order per id sent, sent in rising order.
  ASSERT_TRUE(gateway.wait_for(request::kPlaceOrder, 6));
  std::vector<std::int32_t> sent;
  for (const auto& r : gateway.requests_of(request::kPlaceOrder)) sent.push_back(placed_order_of(r).order_id);
  // An order sent with an id already in the book would replace the one there, so equal sizes mean
  // that no id was sent twice. Here that is six: 40, 41 and 44 to 47.
  EXPECT_EQ(sent.size(), gateway.book().size());
  EXPECT_EQ(sent.front(), 40);
  EXPECT_EQ(sent.at(1), 41);
}

// A host that announces an id of zero or below, or one an earlier session of the account used:
// the session starts at 1, or above the ids used before.
TEST(IbkrSession, AnAnnouncedIdOfZeroOrBelowOrOneUsedBeforeIsNotSent) {
  struct Case {
    std::int32_t announced;
    std::optional<std::int64_t> used_before;
    std::vector<std::int32_t> expected;
  };
  // The first id is the larger of what the host names and one above the highest used, and at least
  // 1: -5 with nothing used gives 1, and -5 or 40 with 41 used gives 42. The two ids after it show
  // that counting goes on from there.
  const Case cases[] = {
      {-5, std::nullopt, {1, 2, 3}},
      {0, std::nullopt, {1, 2, 3}},
      {-5, 41, {42, 43, 44}},
      {40, 41, {42, 43, 44}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.announced);
    FakeGateway gateway(GatewayScript{.next_order_id = c.announced});
    Rig rig;
    auto session = kova::testkit::block_on(rig.rt, connect(request_for(gateway))).value().value();
    // Told to the client before the first id is asked for; later it could not keep that id from
    // being sent again.
    if (c.used_before) session->client->order_ids_used_before(*c.used_before);
    std::vector<std::int32_t> ids;
    for (std::size_t i = 0; i < c.expected.size(); ++i)
      ids.push_back(kova::testkit::block_on(rig.rt, place_with_id(session)).value().value());
    EXPECT_EQ(ids, c.expected);
    // The last order may still be on its way when the placement returns, so the book is counted
    // after all have come in.
    ASSERT_TRUE(gateway.wait_for(request::kPlaceOrder, c.expected.size()));
    EXPECT_EQ(gateway.book().size(), c.expected.size());
  }
}

TEST(IbkrSession, TheGatewayAnswersOrderIdsLateAndInOrder) {
  FakeGateway gateway(GatewayScript{.next_order_id = 40, .ids_follow_orders = true,
                                    .id_delays = {std::chrono::milliseconds(300), std::chrono::milliseconds(0)}});
  Rig rig;
  auto session = kova::testkit::block_on(rig.rt, connect(request_for(gateway))).value().value();
  auto a = rig.rt.spawn(order_id(session));
  // With the first request at the gateway before the second task starts, it is certain who asked
  // first and so who gets 40. The delays run in real time; the manual clock is not touched.
  ASSERT_TRUE(gateway.wait_for(request::kIds, 1));
  auto b = rig.rt.spawn(order_id(session));
  // The second answer waits behind the late first one; both name 40, the session hands out 40, 41.
  EXPECT_EQ(kova::testkit::block_on(rig.rt, a.join()).value().value(), 40);
  EXPECT_EQ(kova::testkit::block_on(rig.rt, b.join()).value().value(), 41);
}

TEST(IbkrSession, WhatIfAnswers) {
  FakeGateway gateway;
  // Four figures, two of them usable: NaN and the largest double both stand for no value, and the
  // estimate must leave them empty instead of showing a margin of that size.
  gateway.on(request::kPlaceOrder, [](FakeGateway::Reply& reply, const GatewayRequest& r) {
    auto order = placed_order_of(r);
    reply.send(host::open_order(FakeOrder{.order_id = order.order_id, .status = "PreSubmitted", .what_if = true,
                                          .init_margin_after = "1500.5", .maint_margin_after = "NaN",
                                          .equity_with_loan_after = "1.7976931348623157E308", .commission = "1.05",
                                          .commission_currency = "USD"}));
  });
  Rig rig;
  auto session = rig.rt.block_on(connect(request_for(gateway))).value().value();
  // The lambda captures nothing and takes the session as a parameter, so the coroutine's own frame
  // holds it and does not depend on the lambda object.
  auto estimate = rig.rt.block_on([](std::shared_ptr<IbkrSession> s) -> async::Task<std::optional<placing::WhatIfEstimate>> {
    placing::PlacingRequest r;
    r.account = "DU111";
    r.signed_quantity = Decimal(1);
    r.contract = {265598, "AAPL", "STK", "SMART", "USD"};
    auto wire = placing::build_order(r, true).value();
    // The id is a plain 9: this test is about the answer, and no order id is requested for it.
    auto stream = co_await s->client->place_order(9, wire.contract, wire.order);
    std::optional<std::string> last;
    co_return co_await placing::await_what_if(**stream, last);
  }(session)).value();
  ASSERT_TRUE(estimate);
  EXPECT_EQ(estimate->commission->to_string(), "1.05");
  EXPECT_EQ(estimate->initial_margin_after->to_string(), "1500.5");
  EXPECT_FALSE(estimate->maintenance_margin_after);
  EXPECT_FALSE(estimate->equity_with_loan_after);
  // The flag has to reach the wire; without it the host would take this for a real order.
  EXPECT_TRUE(placed_order_of(gateway.requests_of(request::kPlaceOrder).at(0)).what_if);
}

TEST(IbkrSession, ContractDetailsAndTheirErrors) {
  FakeGateway gateway(GatewayScript{.contracts = {FakeContract{}, FakeContract{.con_id = 2, .local_symbol = "AAPL2"}}});
  // Field 1 is the request id, which the replies must repeat to reach the right stream, and field
  // 3 is the symbol. NONE gets an error and no end marker; other symbols get two rows and the end.
  gateway.on(request::kContractDetails, [](FakeGateway::Reply& reply, const GatewayRequest& r) {
    const auto id = std::stoi(r.fields.at(1));
    if (r.fields.at(3) == "NONE") {
      reply.send(host::error(id, 200, "No security definition has been found for the request"));
      return;
    }
    reply.send(host::contract_details(id, FakeContract{}));
    reply.send(host::contract_details(id, FakeContract{.con_id = 2}));
    reply.send(host::contract_details_end(id));
  });
  Rig rig;
  auto session = rig.rt.block_on(connect(request_for(gateway))).value().value();
  auto lookup = [&](std::string symbol) {
    return kova::testkit::block_on(rig.rt, [](std::shared_ptr<IbkrSession> s, std::string sym) -> async::Task<std::vector<StreamItem<tws::ContractDetails>>> {
      tws::Contract q;
      q.symbol = sym;
      q.sec_type = "STK";
      auto stream = co_await s->client->contract_details(q);
      std::vector<StreamItem<tws::ContractDetails>> out;
      // Collects until the stream reports its end, which the client signals with an empty item.
      for (;;) {
        auto next = co_await (*stream)->next();
        if (!next) break;
        out.push_back(std::move(*next));
        if (std::holds_alternative<Notice>(out.back())) break;  // no end follows an error
      }
      co_return out;
    }(session, std::move(symbol))).value();
  };
  auto two = lookup("AAPL");
  ASSERT_EQ(two.size(), 2u);
  EXPECT_EQ(std::get<tws::ContractDetails>(two[1]).contract.con_id, 2);
  auto none = lookup("NONE");
  // The error arrives as an item of the stream, a Notice with code 200, not as a failure of the
  // request. A caller that looks just for rows would take it for no answer.
  ASSERT_EQ(none.size(), 1u);
  EXPECT_EQ(std::get<Notice>(none[0]).code, 200);
}

TEST(IbkrSession, AHostThatGoesAwayEndsTheStreams) {
  // Both ends are withheld, so the reads are still open when the connection drops.
  FakeGateway gateway(GatewayScript{.positions_end = false, .open_orders_end = false});
  Rig rig;
  auto session = rig.rt.block_on(connect(request_for(gateway))).value().value();
  ASSERT_TRUE(gateway.wait_for(request::kPositions));
  auto reading = rig.rt.spawn(activity(session));
  ASSERT_TRUE(gateway.wait_for(request::kAllOpenOrders));
  // The clock is never advanced here, so it is the lost connection that ends the read and not its
  // 25 s limit.
  gateway.drop();
  auto read = reading.join_blocking().value();
  // The open-orders stream ended with the connection; the next request cannot be sent.
  ASSERT_FALSE(read);
  // A lost host fails the read, whereas a limit that strikes gives a partial result: with no
  // connection there is nothing left to go on with.
  EXPECT_EQ(read.error().kind, IbkrLinkErrorKind::HostUnauthenticated);
}

// Option snapshots over the socket: the request as the gateway reads it, delayed ticks read into
// the row, and a contract the host does not know answered with its error.
async::Task<std::expected<options::IbkrOptionSnapshot, TwsApiError>> snapshot_of(std::shared_ptr<TwsSession> client,
                                                                                   std::string symbol) {
  // An unreadable symbol throws here, so tests pass well-formed ones. The shared pointer in the
  // frame keeps the client alive during the wait.
  co_return co_await client->option_snapshot(options::parse_occ_symbol(symbol).value());
}

TEST(IbkrSession, ASnapshotTheHostDoesNotEndIsCancelledThereAndAnEndedOneIsNot) {
  FakeGateway gateway;
  gateway.on(request::kMarketData, [](FakeGateway::Reply& reply, const GatewayRequest& r) {
    const std::int32_t id = std::stoi(r.fields.at(1));
    reply.send(host::tick_price(id, 66, "2.45", "10"));
    // The strike decides how the request ends: 600 gets its end marker, and 700 is left open after
    // one tick.
    if (r.fields.at(6) == "600") reply.send(host::snapshot_end(id));
  });
  Rig rig;
  auto session = rig.rt.block_on(connect(request_for(gateway))).value().value();
  ASSERT_TRUE(rig.rt.block_on(snapshot_of(session->client, "SPY261218C00600000")).value());
  // Silent after its first tick: given up after 6 s, and cancelled with the host.
  auto waiting = rig.rt.spawn(snapshot_of(session->client, "SPY261218C00700000"));
  ASSERT_TRUE(gateway.wait_for(request::kMarketData, 2));
  ASSERT_TRUE(rig.clock->wait_for_sleepers(1));
  rig.clock->advance(6s);
  // Giving up still yields a snapshot with what had arrived, here the one price, and no error.
  ASSERT_TRUE(waiting.join_blocking().value());
  ASSERT_TRUE(gateway.wait_for(request::kCancelMarketData));
  const auto cancels = gateway.requests_of(request::kCancelMarketData);
  // Two snapshots, one cancel: the one the host ended needs none, and the id shows that the open
  // one was meant.
  ASSERT_EQ(cancels.size(), 1u);
  EXPECT_EQ(cancels[0].fields.at(1), gateway.requests_of(request::kMarketData).at(1).fields.at(1));
}

TEST(IbkrSession, OptionSnapshotsOverTheSocket) {
  FakeGateway gateway;
  gateway.on(request::kMarketData, [](FakeGateway::Reply& reply, const GatewayRequest& r) {
    const std::int32_t id = std::stoi(r.fields.at(1));
    // Strike 999 plays the contract the host does not know.
    if (r.fields.at(6) == "999") {
      reply.send(host::error(id, 200, "No security definition has been found for the request"));
      return;
    }
    // Ticks 66 and 67 are the delayed bid and ask, each with its size, 74 the delayed volume and
    // 83 the delayed model figures.
    reply.send(host::tick_price(id, 66, "2.45", "10"));
    reply.send(host::tick_price(id, 67, "2.55", "12"));
    reply.send(host::tick_size(id, 74, "1234"));
    reply.send(host::tick_option_computation(id, 83, "0.25", "0.5", "601.5"));
    reply.send(host::snapshot_end(id));
  });
  Rig rig;
  auto session = rig.rt.block_on(connect(request_for(gateway))).value().value();
  auto client = session->client;
  const auto read = [&](const char* symbol) {
    auto contract = options::parse_occ_symbol(symbol).value();
    return kova::testkit::block_on(rig.rt, client->option_snapshot(std::move(contract))).value();
  };
  auto row = read("SPY261218C00600000");
  ASSERT_TRUE(row) << row.error().text;
  EXPECT_EQ(row->symbol, "SPY261218C00600000");
  EXPECT_EQ(row->bid, Decimal::parse("2.45").value());
  EXPECT_EQ(row->ask, Decimal::parse("2.55").value());
  // The sizes come along with the price ticks; no separate size tick is sent for them.
  EXPECT_EQ(row->bid_size, Decimal::parse("10").value());
  EXPECT_EQ(row->ask_size, Decimal::parse("12").value());
  EXPECT_EQ(row->volume, Decimal::parse("1234").value());
  ASSERT_TRUE(row->model);
  EXPECT_EQ(row->model->delta, 0.5);
  EXPECT_EQ(row->model->underlying_price, 601.5);
  // Nothing else marks the row as delayed; it follows from the kinds of tick that filled it.
  EXPECT_TRUE(row->delayed);
  // The symbol taken apart again on the wire: root, type, date with its century, strike and right.
  // 00600000 in thousandths is sent as 600, without padding or decimals.
  const auto asked = gateway.requests_of(request::kMarketData).at(0).fields;
  EXPECT_EQ(asked.at(3), "SPY");
  EXPECT_EQ(asked.at(4), "OPT");
  EXPECT_EQ(asked.at(5), "20261218");
  EXPECT_EQ(asked.at(6), "600");
  EXPECT_EQ(asked.at(7), "C");
  EXPECT_EQ(asked.at(9), "SMART");
  EXPECT_EQ(asked.at(11), "USD");
  EXPECT_EQ(asked.at(16), "1");  // a snapshot
  auto unknown = read("SPY261218P00999000");
  ASSERT_FALSE(unknown);
  // The host's code must survive in the text, as it tells an unknown contract from other failures.
  EXPECT_NE(unknown.error().text.find("200"), std::string::npos) << unknown.error().text;
}

}  // namespace
}  // namespace kova::broker::ibkr
