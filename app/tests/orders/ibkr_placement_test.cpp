// Interactive Brokers placement against the fake gateway: an acknowledged order settles the
// claim "placed" and a resubmission replays it without a second place request; silence for 12 s
// settles "unknown" with the no-acknowledgement sentence; a connection reset after the place
// request was written settles "unknown" too (it may be live), never "refused"; the order id is
// stored with the claim before the place request leaves, and a store that cannot take it sends
// nothing and answers the storage refusal; a live session
// without arming sends nothing; the what-if flag stays clear on a real order. Through the
// dispatcher: the estimate (a what-if order, its figures, silence for 12 s) and the cancel
// (confirmed at the third re-check, never confirmed, another client's order).
#include <gtest/gtest.h>

#include "brokers/ibkr_link.hpp"
#include "command_harness.hpp"
#include "core/state.hpp"
#include "kova/async/clock.hpp"
#include "kova/async/runtime.hpp"
#include "kova/async/task.hpp"
#include "kova/broker/ibkr/session.hpp"
#include "kova/broker/ibkr/testing/fake_gateway.hpp"
#include "kova/domain/values.hpp"
#include "kova/json/parse.hpp"
#include "kova/log/log.hpp"
#include "kova/storage/broker.hpp"
#include "kova/storage/orders.hpp"
#include "kova/storage/store.hpp"
#include "kova/testkit/fake_server.hpp"
#include "kova/testkit/time_limit.hpp"
#include "orders/order_service.hpp"
#include "orders/reconciler.hpp"
#include "orders/submission.hpp"
#include "orders/tickets.hpp"
#include "test_support.hpp"
#include "timer_clock.hpp"

namespace kova::app::orders {
namespace {

using namespace std::chrono_literals;
using namespace broker::ibkr::testing_tws;

// 2025-01-10T15:30:00Z
constexpr auto kPlaceNow = timetext::Instant(std::chrono::seconds(1'736'523'000));

// The host acknowledges the order of a place request (Submitted, permanent id 555).
void acknowledge(FakeGateway::Reply& reply, const GatewayRequest& r) {
  reply.send(host::order_status({.order_id = placed_order_of(r).order_id, .status = "Submitted", .perm_id = 555}));
}

class IbkrPlacement : public ::testing::Test {
 protected:
  void SetUp() override {
    store_ = test_support::open_test_store(tmp_.path());
    state_ = std::make_unique<AppState>(AppConfig{});
    ASSERT_TRUE(state_->install_store(store_));
    service_ = order_service(*state_).value();
    auto connected = rt_.block_on(connect()).value();
    ASSERT_TRUE(connected) << connected.error().text;
    session_ = *connected;
    auto guard = rt_.block_on(ibkr_link(*state_)->state.lock_for(kova::app::kLinkWait)).value().value();
    guard->session = session_;
    guard->mode = domain::BrokerMode::Paper;
    guard->selected_account = "DU111";
  }
  void TearDown() override {
    auto closing = rt_.spawn(broker::ibkr::close_session(session_));
    ASSERT_TRUE(clock_->wait_for_sleepers(1));
    clock_->advance(250ms);
    closing.join_blocking().value();
  }
  async::Task<std::expected<std::shared_ptr<broker::ibkr::IbkrSession>, broker::ibkr::IbkrLinkError>> connect() {
    broker::ibkr::SessionRequest request{
        domain::BrokerEndpoint{domain::IbkrHost::TraderWorkstation, "127.0.0.1", gateway_.port(), 3170},
        domain::BrokerMode::Paper};
    co_return co_await broker::ibkr::connect_session(std::move(request));
  }
  std::string ticket() {
    domain::OrderIntent in;
    in.symbol = "AAPL";
    in.quantity = domain::parse_decimal("10").value();
    in.order_type = domain::OrderKind::Limit;
    in.limit_price = domain::parse_decimal("150.25").value();
    domain::Instrument aapl;
    aapl.id = "alpaca:AAPL";
    aapl.symbol = "AAPL";
    aapl.display_name = "Apple";
    aapl.currency = "USD";
    return *prepare_ticket(*service_, in, domain::BrokerId::Ibkr, aapl, std::nullopt, kPlaceNow, ++random_).token;
  }
  async::JoinHandle<domain::SubmitOrderResult> start(const std::string& token) {
    return rt_.spawn(submit_ticket(service_, *state_, token, std::nullopt, kPlaceNow));
  }
  domain::SubmitOrderResult submit(const std::string& token) { return start(token).join_blocking().value(); }
  std::optional<storage::orders::OrderSubmissionRow> claim_of(const std::string& token) {
    storage::orders::OrderSubmissionClaim probe{token.substr(4), "ibkr", "paper", "DU111", "X", "1", "MKT",
                                                "2000-01-01T00:00:00+00:00"};
    return storage::orders::claim_submission(*store_, probe).value();
  }
  std::size_t placements() const { return gateway_.requests_of(request::kPlaceOrder).size(); }
  // The dispatcher on this fixture's runtime (and so its manual clock), with the paper link chosen.
  test_support::CommandHarness& commands() {
    if (!harness_) {
      EXPECT_TRUE(storage::broker::save_selection(*store_, "ibkr", "paper", "2025-01-10T15:00:00+00:00"));
      harness_ = std::make_unique<test_support::CommandHarness>(state_.get());
      harness_->env.runtime = &rt_;
    }
    return *harness_;
  }
  // Each time a timer of `step` is set, moves the clock by exactly that, until `done` holds (the
  // limits of the requests in flight meanwhile are never reached).
  bool advance_until(const std::function<bool()>& done, std::chrono::milliseconds step) {
    for (int i = 0; i < 50 && !done(); ++i) {
      if (clock_->wait_for_timer(step, done)) clock_->advance(step);
    }
    return done();
  }

  test_support::TempDir tmp_{"kova-ibkr-placement"};
  FakeGateway gateway_{GatewayScript{.next_order_id = 17, .contracts = {FakeContract{}}}};
  std::shared_ptr<test_support::TimerClock> clock_ =
      std::make_shared<test_support::TimerClock>(async::WallTime(kPlaceNow.time_since_epoch()));
  async::Runtime rt_{async::RuntimeOptions{.clock = clock_}};
  std::shared_ptr<storage::Store> store_;
  std::unique_ptr<AppState> state_;
  std::shared_ptr<OrderService> service_;
  std::shared_ptr<broker::ibkr::IbkrSession> session_;
  std::unique_ptr<test_support::CommandHarness> harness_;
  std::uint64_t random_ = 0;
};

TEST_F(IbkrPlacement, AcknowledgedOrderIsPlacedOnceAndReplayed) {
  gateway_.on(request::kPlaceOrder, [](FakeGateway::Reply& reply, const GatewayRequest& r) {
    FakeStatus status;
    status.order_id = placed_order_of(r).order_id;
    status.perm_id = 1234567890;
    reply.send(host::order_status(status));
  });
  const auto token = ticket();
  auto first = submit(token);
  ASSERT_TRUE(first.order) << (first.refusal ? first.refusal->message : first.unknown.value_or(""));
  EXPECT_EQ(first.order->id, "1234567890");
  EXPECT_EQ(first.order->status, "Submitted");
  EXPECT_TRUE(first.order->open);
  const auto placed = placed_order_of(gateway_.requests_of(request::kPlaceOrder).at(0));
  EXPECT_FALSE(placed.what_if);
  EXPECT_TRUE(placed.transmit);
  EXPECT_EQ(placed.order_ref, token.substr(4));
  auto claim = claim_of(token);
  ASSERT_TRUE(claim);
  EXPECT_EQ(claim->state, "placed");
  EXPECT_EQ(claim->perm_id, 1234567890);

  auto again = submit(token);
  EXPECT_TRUE(again.replayed);
  ASSERT_TRUE(again.order);
  EXPECT_EQ(placements(), 1u);
}

TEST_F(IbkrPlacement, SilenceSettlesUnknownAndResubmissionSendsNothing) {
  const auto token = ticket();
  auto waiting = start(token);
  ASSERT_TRUE(gateway_.wait_for(request::kPlaceOrder));
  ASSERT_TRUE(clock_->wait_for_sleepers(1));
  clock_->advance(12s);
  auto answer = waiting.join_blocking().value();
  ASSERT_TRUE(answer.unknown);
  EXPECT_TRUE(answer.unknown->starts_with("Kova sent order 17 to Interactive Brokers and received no acknowledgement."));
  EXPECT_FALSE(answer.refusal);
  auto claim = claim_of(token);
  EXPECT_EQ(claim->state, "unknown");
  EXPECT_EQ(claim->api_order_id, 17);
  EXPECT_FALSE(claim->perm_id);
  auto events = storage::orders::recent_broker_orders(*store_, 10).value();
  EXPECT_EQ(events.front().event, domain::BlotterEventKind::Unknown);
  EXPECT_TRUE(events.front().detail.starts_with("Outcome unknown. Kova sent order 17"));

  auto again = submit(token);
  EXPECT_TRUE(again.replayed);
  EXPECT_EQ(again.unknown, claim->message);
  EXPECT_EQ(placements(), 1u);
}

TEST_F(IbkrPlacement, ResetAfterThePlaceRequestIsUnknownNotRefused) {
  gateway_.on(request::kPlaceOrder, [](FakeGateway::Reply& reply, const GatewayRequest&) { reply.reset(); });
  const auto token = ticket();
  auto answer = submit(token);
  EXPECT_FALSE(answer.refusal);
  ASSERT_TRUE(answer.unknown);
  EXPECT_EQ(claim_of(token)->state, "unknown");
  // The blotter keeps it open too: the order may be working.
  EXPECT_EQ(storage::orders::recent_broker_orders(*store_, 1).value().front().event, domain::BlotterEventKind::Unknown);
}

TEST_F(IbkrPlacement, TheOrderIdIsStoredWithTheClaimBeforeThePlaceRequestLeaves) {
  // What the claim held when the host read the place request, before any answer of its own.
  auto seen = std::make_shared<std::optional<storage::orders::OrderSubmissionRow>>();
  gateway_.on(request::kPlaceOrder, [this, seen](FakeGateway::Reply& reply, const GatewayRequest& r) {
    auto open = storage::orders::open_submissions(*store_, "ibkr", "DU111");
    if (open && open->size() == 1) *seen = open->front();
    acknowledge(reply, r);
  });
  const auto token = ticket();
  auto answer = submit(token);
  ASSERT_TRUE(answer.order) << (answer.refusal ? answer.refusal->message : answer.unknown.value_or(""));
  ASSERT_TRUE(*seen);
  EXPECT_EQ((*seen)->client_ref, token.substr(4));
  EXPECT_EQ((*seen)->state, "claimed");
  EXPECT_EQ((*seen)->api_order_id, 17);
  EXPECT_EQ((*seen)->client_id, 3170);
  EXPECT_EQ(storage::orders::highest_api_order_id(*store_, "ibkr", "DU111", 3170).value(), 17);
}

TEST_F(IbkrPlacement, AnOrderIdTheStoreCannotTakeSendsNothing) {
  // The claim is written; storing its order id fails.
  auto refusing = store_->with_connection([](storage::Connection& db) {
    return db.execute(
        "CREATE TRIGGER refuse_order_ids BEFORE UPDATE OF api_order_id ON order_submissions "
        "WHEN NEW.api_order_id IS NOT NULL BEGIN SELECT RAISE(ABORT, 'disk full'); END");
  });
  ASSERT_TRUE(refusing) << refusing.error().chain_text();
  gateway_.on(request::kPlaceOrder, acknowledge);
  log::Capture capture;
  const auto token = ticket();
  auto answer = submit(token);
  ASSERT_TRUE(answer.refusal) << answer.unknown.value_or("");
  EXPECT_EQ(answer.refusal->field, domain::RefusalField::Broker);
  EXPECT_EQ(answer.refusal->message,
            "Kova could not record this order before sending it, so it did not send it. Nothing was placed.");
  EXPECT_FALSE(answer.unknown);
  EXPECT_EQ(gateway_.requests_of(request::kIds).size(), 1u);
  EXPECT_EQ(placements(), 0u);
  ASSERT_EQ(capture.events("ibkr_claim_failed").size(), 1u);
  const auto claim = claim_of(token);
  ASSERT_TRUE(claim);
  EXPECT_EQ(claim->state, "refused");
  EXPECT_EQ(claim->message, answer.refusal->message);
  EXPECT_FALSE(claim->api_order_id);
  // A resubmission replays the refusal and sends nothing either.
  auto again = submit(token);
  EXPECT_TRUE(again.replayed);
  ASSERT_TRUE(again.refusal);
  EXPECT_EQ(again.refusal->message, answer.refusal->message);
  EXPECT_EQ(placements(), 0u);
}

TEST_F(IbkrPlacement, LiveSessionWithoutArmingSendsNothing) {
  {
    auto guard = rt_.block_on(ibkr_link(*state_)->state.lock_for(kova::app::kLinkWait)).value().value();
    session_->mode = domain::BrokerMode::Live;
    guard->selected_account = "U123";
  }
  auto answer = submit(ticket());
  ASSERT_TRUE(answer.refusal);
  EXPECT_EQ(answer.refusal->field, domain::RefusalField::Broker);
  EXPECT_EQ(answer.refusal->message,
            "Live trading is not armed. Arm it in Brokerage, which asks you to type the account id, before placing "
            "a live order.");
  EXPECT_EQ(placements(), 0u);
  EXPECT_TRUE(gateway_.requests_of(request::kContractDetails).empty());
}

TEST_F(IbkrPlacement, EstimateAsksForAWhatIfOrderAndReadsItsFigures) {
  gateway_.on(request::kPlaceOrder, [](FakeGateway::Reply& reply, const GatewayRequest& r) {
    FakeOrder preview;
    preview.order_id = placed_order_of(r).order_id;
    preview.what_if = true;
    preview.status = "PreSubmitted";
    preview.init_margin_after = "1502.5";
    preview.maint_margin_after = "1366.25";
    preview.equity_with_loan_after = "98500";
    preview.commission = "1.02";
    preview.commission_currency = "USD";
    preview.warning = "Margin is close";
    reply.send(host::open_order(preview));
  });
  const auto token = ticket();
  auto answer = commands().call("estimate_order", R"({"input":{"token":")" + token + R"("}})");
  ASSERT_TRUE(answer.ok) << answer.json;
  const auto estimate = json::parse(answer.json).value();
  EXPECT_EQ(estimate.find("broker")->as_string(), "ibkr") << answer.json;
  EXPECT_TRUE(estimate.find("unavailable")->is_null()) << answer.json;
  EXPECT_EQ(estimate.find("initialMarginAfter")->as_string(), "1502.5") << answer.json;
  EXPECT_EQ(estimate.find("maintenanceMarginAfter")->as_string(), "1366.25");
  EXPECT_EQ(estimate.find("equityWithLoanAfter")->as_string(), "98500");
  EXPECT_EQ(estimate.find("commission")->as_string(), "1.02");
  EXPECT_EQ(estimate.find("commissionCurrency")->as_string(), "USD");
  EXPECT_EQ(estimate.find("warning")->as_string(), "Margin is close");

  ASSERT_EQ(placements(), 1u);
  const auto placed = placed_order_of(gateway_.requests_of(request::kPlaceOrder).at(0));
  EXPECT_TRUE(placed.what_if);
  EXPECT_EQ(placed.account, "DU111");
  EXPECT_EQ(placed.limit_price, "150.25");
  // A preview writes nothing and the ticket stays valid for the order itself.
  EXPECT_TRUE(storage::orders::recent_broker_orders(*store_, 10).value().empty());
}

TEST_F(IbkrPlacement, EstimateWithoutAnAnswerIn12SecondsSaysSo) {
  auto& harness = commands();
  harness.send("estimate_order", R"({"input":{"token":")" + ticket() + R"("}})");
  ASSERT_TRUE(gateway_.wait_for(request::kPlaceOrder));
  ASSERT_TRUE(clock_->wait_for_timer(12s));
  clock_->advance(12s);
  ASSERT_TRUE(harness.wait_answers(1));
  const auto answer = harness.answer(0);
  ASSERT_TRUE(answer.ok) << answer.json;
  const auto estimate = json::parse(answer.json).value();
  EXPECT_EQ(estimate.find("broker")->as_string(), "ibkr");
  EXPECT_NE(estimate.find("unavailable")->as_string().find("Interactive Brokers did not price the order within 12s."),
            std::string::npos)
      << answer.json;
  EXPECT_TRUE(estimate.find("commission")->is_null());
  EXPECT_TRUE(placed_order_of(gateway_.requests_of(request::kPlaceOrder).at(0)).what_if);
}

TEST_F(IbkrPlacement, AnOrderIdRequestTheHostNeverAnswersRefusesAfter12SecondsWhileStatusReadsAnswer) {
  gateway_.on(request::kIds, [](FakeGateway::Reply&, const GatewayRequest&) {});
  auto& harness = commands();
  const auto token = ticket();
  auto waiting = start(token);
  ASSERT_TRUE(gateway_.wait_for(request::kIds));
  ASSERT_TRUE(clock_->wait_for_timer(12s));
  // The placement holds the link's lock meanwhile; the short reads answer without it.
  const auto links = harness.call("get_broker_links");
  ASSERT_TRUE(links.ok) << links.json;
  EXPECT_NE(links.json.find(R"("state":"connected")"), std::string::npos) << links.json;
  const auto preview = harness.call(
      "preview_order", R"({"intent":{"symbol":"AAPL300118C00150000","quantity":"1","orderType":"market",)"
                       R"("timeInForce":"day"}})");
  EXPECT_TRUE(preview.ok) << preview.json;
  ASSERT_TRUE(storage::broker::save_selection(*store_, "ibkr", "live", "2025-01-10T15:00:00+00:00"));
  const auto orders = harness.call("get_orders", R"({"request":{"limit":50}})");
  ASSERT_TRUE(orders.ok) << orders.json;
  EXPECT_NE(orders.json.find("Interactive Brokers is selected and not connected."), std::string::npos)
      << orders.json;
  EXPECT_FALSE(waiting.is_finished());

  clock_->advance(12s);
  auto answer = waiting.join_blocking().value();
  ASSERT_TRUE(answer.refusal);
  EXPECT_EQ(answer.refusal->field, domain::RefusalField::Broker);
  EXPECT_EQ(answer.refusal->message,
            "Interactive Brokers did not complete the request. Interactive Brokers did not answer the order id "
            "request within 12s.");
  EXPECT_EQ(claim_of(token)->state, "refused");
  EXPECT_EQ(placements(), 0u);
}

TEST_F(IbkrPlacement, EstimateWithoutAnOrderIdIn12SecondsSaysSo) {
  gateway_.on(request::kIds, [](FakeGateway::Reply&, const GatewayRequest&) {});
  auto& harness = commands();
  harness.send("estimate_order", R"({"input":{"token":")" + ticket() + R"("}})");
  ASSERT_TRUE(gateway_.wait_for(request::kIds));
  ASSERT_TRUE(clock_->wait_for_timer(12s));
  clock_->advance(12s);
  ASSERT_TRUE(harness.wait_answers(1));
  const auto answer = harness.answer(0);
  ASSERT_TRUE(answer.ok) << answer.json;
  const auto estimate = json::parse(answer.json).value();
  EXPECT_EQ(estimate.find("unavailable")->as_string(),
            "Interactive Brokers did not complete the request. Interactive Brokers did not answer the order id "
            "request within 12s.");
  EXPECT_EQ(placements(), 0u);
}

TEST_F(IbkrPlacement, APlacementAndAnEstimateWaitAtMost15SecondsForTheLink) {
  auto& harness = commands();
  // Another conversation holds the link throughout.
  auto held = rt_.block_on(ibkr_link(*state_)->state.lock_for(kova::app::kLinkWait)).value().value();
  const auto token = ticket();
  auto waiting = start(token);
  harness.send("estimate_order", R"({"input":{"token":")" + ticket() + R"("}})");
  ASSERT_TRUE(clock_->wait_for_sleepers(2));
  clock_->advance(14s);
  EXPECT_FALSE(waiting.is_finished());
  clock_->advance(1s);
  auto answer = kova::testkit::block_on(rt_, waiting.join()).value().value();
  ASSERT_TRUE(answer.refusal);
  EXPECT_EQ(answer.refusal->message, "Interactive Brokers is busy with another request; try again in a moment.");
  ASSERT_TRUE(harness.wait_answers(1));
  EXPECT_EQ(json::parse(harness.answer(0).json).value().find("unavailable")->as_string(),
            "Interactive Brokers is busy with another request; try again in a moment.");
  // Nothing was claimed, asked or sent.
  EXPECT_FALSE(claim_of(token));
  EXPECT_TRUE(gateway_.requests_of(request::kIds).empty());
  EXPECT_EQ(placements(), 0u);
  held.unlock();
}

TEST_F(IbkrPlacement, TheOrdersViewAndTheReconcilerWaitAtMost15SecondsForTheLink) {
  auto& harness = commands();
  // Another conversation holds the link throughout.
  auto held = rt_.block_on(ibkr_link(*state_)->state.lock_for(kova::app::kLinkWait)).value().value();
  harness.send("get_orders", R"({"request":{"limit":50}})");
  auto cycle = rt_.spawn(ibkr_cycle(*state_, service_));
  ASSERT_TRUE(clock_->wait_for_sleepers(2));
  clock_->advance(14s);
  EXPECT_FALSE(cycle.is_finished());
  EXPECT_FALSE(harness.answer(0).received);
  clock_->advance(1s);
  // The reconciler skips this pass; the view answers that the link was busy (nothing was asked).
  EXPECT_EQ(kova::testkit::block_on(rt_, cycle.join()).value().value(), 0u);
  ASSERT_TRUE(harness.wait_answers(1));
  const auto answer = harness.answer(0);
  ASSERT_TRUE(answer.ok) << answer.json;
  const auto view = json::parse(answer.json).value();
  EXPECT_EQ(view.find("broker")->find("message")->as_string(),
            "The link to Interactive Brokers was busy with another request, so its orders were not listed this time; "
            "refresh in a moment.");
  EXPECT_TRUE(view.find("orders")->as_array().empty());
  EXPECT_TRUE(gateway_.requests_of(request::kAllOpenOrders).empty());
  held.unlock();
}

// The commands that read through the link besides the order desk: each waits at most 15 s for
// it and then answers what it has with the busy sentence; a change to the paper book does not
// wait at all, nor does the option quote stream's look at the session; and once a wait has run
// out behind this holder, the next reader is told at once.
TEST_F(IbkrPlacement, EveryOtherTakerWaitsAtMost15SecondsForTheLink) {
  auto& harness = commands();
  auto held = rt_.block_on(ibkr_link(*state_)->state.lock_for(kova::app::kLinkWait)).value().value();
  constexpr std::string_view kFill =
      R"({"input":{"instrument":{"id":"alpaca:AAPL","symbol":"AAPL","displayName":"Apple","assetClass":"equity",)"
      R"("currency":"USD","exchange":null,"contractMultiplier":"1"},"providerSymbol":"AAPL","providerDataset":null,)"
      R"("quantity":"10","price":"100","fees":"0","filledAt":"2025-01-10T15:30:00Z","note":""}})";
  harness.send("record_paper_fill", std::string(kFill));
  ASSERT_TRUE(harness.wait_answers(1));
  const auto filled = harness.answer(0);
  ASSERT_TRUE(filled.ok) << filled.json;
  EXPECT_EQ(json::parse(filled.json).value().find("broker")->find("message")->as_string(),
            "The Interactive Brokers account was not read for this change; refresh the portfolio to see it.");
  EXPECT_TRUE(rt_.block_on(ibkr::connected_client(ibkr_link(*state_))).value());

  harness.send("get_portfolio", R"({"request":{"liveMarks":[],"refreshMarks":false}})");
  harness.send("get_journal", R"({"request":{"window":"oneMonth","scope":{"kind":"local"}}})");
  harness.send("select_broker_account", R"({"input":{"broker":"ibkr","mode":"paper","accountId":"DU111"}})");
  std::vector<broker::ibkr::options::OccContract> contracts{broker::ibkr::options::parse_occ_symbol("AAPL300118C00150000").value()};
  auto chain = rt_.spawn(ibkr::option_chain_snapshot(ibkr_link(*state_), contracts, async::now() + 40s));
  ASSERT_TRUE(clock_->wait_for_sleepers(4));
  clock_->advance(14s);
  EXPECT_FALSE(harness.wait_answers(2, 200ms));
  EXPECT_FALSE(chain.is_finished());
  clock_->advance(1s);
  ASSERT_TRUE(harness.wait_answers(4));
  constexpr std::string_view kPortfolioBusy =
      "The link to Interactive Brokers was busy with another request, so the account and its positions are not shown "
      "this time; refresh in a moment.";
  // The portfolio, and the journal built on it, answer the paper book without the account.
  for (std::size_t i = 1; i <= 2; ++i) {
    const auto answer = harness.answer(i);
    ASSERT_TRUE(answer.ok) << answer.json;
  }
  const auto portfolio = json::parse(harness.answer(1).json).value();
  EXPECT_EQ(portfolio.find("broker")->find("message")->as_string(), kPortfolioBusy);
  EXPECT_EQ(portfolio.find("broker")->find("state")->as_string(), "connected");
  EXPECT_TRUE(portfolio.find("broker")->find("account")->is_null());
  EXPECT_EQ(portfolio.find("fills")->as_array().size(), 1u);
  const auto selected = harness.answer(3);
  EXPECT_FALSE(selected.ok);
  EXPECT_NE(selected.json.find("Interactive Brokers is busy with another request; try again in a moment."),
            std::string::npos)
      << selected.json;
  auto priced = kova::testkit::block_on(rt_, chain.join()).value().value();
  ASSERT_TRUE(priced);
  EXPECT_TRUE(priced->link_busy);
  EXPECT_EQ(priced->unpriced, 1u);
  EXPECT_EQ(ibkr::unpriced_sentence(*priced),
            "The link to Interactive Brokers was busy with another request, so these contracts were not priced; try "
            "again in a moment.");

  // Behind the same holder, the next portfolio read is not made to wait again.
  harness.send("get_portfolio", R"({"request":{"liveMarks":[],"refreshMarks":false}})");
  ASSERT_TRUE(harness.wait_answers(5));
  EXPECT_EQ(json::parse(harness.answer(4).json).value().find("broker")->find("message")->as_string(), kPortfolioBusy);
  EXPECT_TRUE(gateway_.requests_of(request::kMarketData).empty());
  held.unlock();
}

TEST_F(IbkrPlacement, EndingTheSessionReleasesEveryPlacementAtOnce) {
  // The first ticket's order goes out and is never acknowledged; the next ones wait for the link.
  gateway_.on(request::kPlaceOrder, [](FakeGateway::Reply&, const GatewayRequest&) {});
  auto link = ibkr_link(*state_);
  const auto sent = ticket();
  auto first = start(sent);
  ASSERT_TRUE(gateway_.wait_for(request::kPlaceOrder));
  std::vector<std::string> tokens;
  std::vector<async::JoinHandle<domain::SubmitOrderResult>> queued;
  for (int i = 0; i < 3; ++i) {
    tokens.push_back(ticket());
    queued.push_back(start(tokens.back()));
  }
  // The acknowledgement wait and three link waits are on the clock.
  ASSERT_TRUE(clock_->wait_for_sleepers(4));

  auto ended = link->state.end_session(domain::BrokerMode::Paper, true);
  ASSERT_EQ(ended, session_);
  // The links stop showing the session before anyone lets go of the link.
  EXPECT_FALSE(link->state.status().connected);
  EXPECT_FALSE(link->state.status().selected_account);
  for (std::size_t i = 0; i < queued.size(); ++i) {
    auto answer = kova::testkit::block_on(rt_, queued[i].join()).value().value();
    ASSERT_TRUE(answer.refusal) << i;
    EXPECT_EQ(answer.refusal->message,
              "Kova is not connected to Trader Workstation or IB Gateway. Connect the link in              "
              "Brokerage first.");
  }
  // Its socket closed, the order already sent is of unknown fate.
  auto closing = rt_.spawn(broker::ibkr::close_session(ended));
  ASSERT_TRUE(clock_->wait_for_timer(250ms));
  clock_->advance(250ms);
  kova::testkit::block_on(rt_, closing.join()).value();
  auto answer = kova::testkit::block_on(rt_, first.join()).value().value();
  ASSERT_TRUE(answer.unknown);
  EXPECT_NE(answer.unknown->find(" **It may be live.** Check Trader Workstation before placing it again"),
            std::string::npos)
      << *answer.unknown;
  EXPECT_EQ(claim_of(sent)->state, "unknown");
  EXPECT_EQ(placements(), 1u);
  // The record let the session go with its holder.
  auto guard = kova::testkit::block_on(rt_, link->state.lock_for(kova::app::kLinkWait)).value().value();
  EXPECT_FALSE(guard->session);
  EXPECT_FALSE(guard->selected_account);
}

class IbkrCancel : public IbkrPlacement {
 protected:
  static constexpr std::int64_t kPermId = 555000111;
  // The working order; open at the host for the first `open_for` open-order reads (every read
  // when negative).
  void serve_open_order(int open_for, std::int32_t client_id = 3170) {
    gateway_.on(request::kAllOpenOrders, [this, open_for, client_id](FakeGateway::Reply& reply, const GatewayRequest&) {
      const int read = ++open_reads_;
      if (open_for < 0 || read <= open_for) {
        FakeOrder order;
        order.order_id = 21;
        order.perm_id = kPermId;
        order.client_id = client_id;
        order.order_ref = "20250110T150000-00000000000000aa";
        reply.send(host::open_order(order));
      }
      reply.send(host::open_order_end());
    });
  }
  // The cancel; once it was sent, its 6 s wait for an acknowledgement, then each 500 ms pause
  // before a re-check, run out on the clock.
  test_support::Answer cancel() {
    auto& harness = commands();
    const auto slot = harness.sent();
    harness.send("cancel_order", R"({"input":{"orderId":")" + std::to_string(kPermId) + R"("}})");
    const auto answered = [&] { return harness.answer(slot).received; };
    const auto sent = [&] { return answered() || !gateway_.requests_of(request::kCancelOrder).empty(); };
    EXPECT_TRUE(testkit::wait_until(sent));
    if (!answered() && clock_->wait_for_timer(6s, answered)) clock_->advance(6s);
    advance_until(answered, 500ms);
    EXPECT_TRUE(harness.wait_answers(slot + 1));
    return harness.answer(slot);
  }
  std::vector<storage::orders::BlotterEventRow> events() { return storage::orders::recent_broker_orders(*store_, 20).value(); }

  // What the n-th open-orders read (from 1) gets: the working order or not, its end marker or
  // not, or the connection closed on it.
  struct Read {
    bool order = true;
    bool end = true;
    bool close = false;
  };
  void serve_reads(std::function<Read(int)> plan) {
    gateway_.on(request::kAllOpenOrders, [this, plan](FakeGateway::Reply& reply, const GatewayRequest&) {
      const Read read = plan(++open_reads_);
      if (!read.end && !read.close) {
        // What kova must have heard once it has this answer: what the host said before (each
        // earlier answer was read to its end, as a list's is, before this request) and the row.
        answer_heard_ = session_->client->messages_heard() + (read.order ? 1 : 0);
        ++silent_reads_;
      }
      if (read.close) {
        reply.close();
        return;
      }
      if (read.order) {
        FakeOrder order;
        order.order_id = 21;
        order.perm_id = kPermId;
        order.order_ref = "20250110T150000-00000000000000aa";
        reply.send(host::open_order(order));
      }
      if (read.end) reply.send(host::open_order_end());
    });
  }
  // Whether kova has taken in the rows of the last read left without its end.
  bool answer_taken_in() const { return session_->client->messages_heard() >= answer_heard_; }
  // Runs out each limit as it is set until `done`: the re-check pauses and the cancel's wait
  // always, a lookup's or an order stream's only for a read the host left without its end (one
  // it answers whole ends by itself, however late its answer comes in real time).
  // `silent_before` is the count of such reads before the work began.
  void run_until(const std::function<bool()>& done, int silent_before) {
    int long_limits = 0;
    for (int i = 0; i < 400 && !done(); ++i) {
      for (std::chrono::milliseconds step : {500ms, 6000ms, 20000ms, 25000ms}) {
        const bool long_limit = step >= 20000ms;
        if (long_limit && silent_reads_ - silent_before <= long_limits) continue;
        if (clock_->wait_for_timer(step, done, 5ms)) {
          // The manual clock must not overtake the socket: a row sent before the limit ran out is
          // one kova received in time.
          if (long_limit) {
            EXPECT_TRUE(testkit::wait_until([&] { return answer_taken_in(); }, 20s));
          }
          clock_->advance(step);
          if (long_limit) ++long_limits;
          break;
        }
      }
    }
  }
  // Sends the call and runs its limits out until the answer came.
  test_support::Answer run_out(const std::string& command, const std::string& args) {
    auto& harness = commands();
    const auto slot = harness.sent();
    const int silent_before = silent_reads_;
    harness.send(command, args);
    run_until([&] { return harness.answer(slot).received; }, silent_before);
    EXPECT_TRUE(harness.wait_answers(slot + 1));
    return harness.answer(slot);
  }
  test_support::Answer cancel_running_out() {
    return run_out("cancel_order", R"({"input":{"orderId":")" + std::to_string(kPermId) + R"("}})");
  }

  std::atomic<int> open_reads_{0};
  std::atomic<int> silent_reads_{0};  // reads served without their end
  std::atomic<std::uint64_t> answer_heard_{0};  // kova's count of messages heard once it has the last of them
};

constexpr std::string_view kBookUnread =
    "Kova could not read Interactive Brokers' order book just now, so nothing was cancelled. Check the order in "
    "Trader Workstation, then try again.";

TEST_F(IbkrCancel, AnOrderListThatDoesNotEndKeepsItsRowsAndSaysItMayBeIncomplete) {
  serve_reads([](int) { return Read{.order = true, .end = false}; });
  const auto answer = run_out("get_orders", R"({"request":{"limit":50}})");
  ASSERT_TRUE(answer.ok) << answer.json;
  const auto view = json::parse(answer.json).value();
  ASSERT_EQ(view.find("orders")->as_array().size(), 1u) << answer.json;
  EXPECT_EQ(view.find("broker")->find("message")->as_string(),
            "Interactive Brokers did not finish listing its orders within 25s, so this list may be incomplete.");
}

TEST_F(IbkrCancel, AnOrderMissingFromABookNotReadWholeIsNeverCalledGone) {
  struct Case {
    std::string name;
    Read first;
  };
  const Case cases[] = {
      {"timed out", Read{.order = false, .end = false}},
      {"failed", Read{.close = true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    open_reads_ = 0;
    const Read first = c.first;
    serve_reads([first](int n) { return n == 1 ? first : Read{}; });
    const auto answer = cancel_running_out();
    ASSERT_FALSE(answer.ok) << answer.json;
    const auto error = json::parse(answer.json).value();
    EXPECT_EQ(error.find("code")->as_string(), "broker_action_refused");
    EXPECT_EQ(error.find("message")->as_string(), kBookUnread);
    EXPECT_TRUE(gateway_.requests_of(request::kCancelOrder).empty());
    EXPECT_TRUE(events().empty());
    if (first.close) return;  // the session is gone after this case
  }
}

TEST_F(IbkrCancel, ALookupOutOfTimeRefusesAndSendsNoCancel) {
  // The order list reads whole; the lookup before the cancel never ends.
  serve_reads([](int n) { return n == 1 ? Read{} : Read{.order = false, .end = false}; });
  const auto answer = cancel_running_out();
  ASSERT_FALSE(answer.ok) << answer.json;
  EXPECT_EQ(json::parse(answer.json).value().find("message")->as_string(), kBookUnread);
  EXPECT_TRUE(gateway_.requests_of(request::kCancelOrder).empty());
  const auto rows = events();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].event, domain::BlotterEventKind::CancelRefused);
  EXPECT_EQ(rows[0].detail, kBookUnread);
}

TEST_F(IbkrCancel, RechecksOutOfTimeNeverConfirmTheCancel) {
  // The list and the lookup find the order; every re-check after the cancel runs out of time.
  serve_reads([](int n) { return n <= 2 ? Read{} : Read{.order = false, .end = false}; });
  const auto answer = cancel_running_out();
  ASSERT_TRUE(answer.ok) << answer.json;
  EXPECT_EQ(gateway_.requests_of(request::kCancelOrder).size(), 1u);
  const auto rows = events();
  ASSERT_GE(rows.size(), 2u);
  EXPECT_EQ(rows[0].event, domain::BlotterEventKind::CancelRequested);
  EXPECT_EQ(rows[0].detail, "Interactive Brokers has not confirmed the cancel yet.");
  for (const auto& row : rows) EXPECT_NE(row.event, domain::BlotterEventKind::Canceled);
}

TEST_F(IbkrCancel, TheReconcilerSettlesClaimsOnlyAgainstABookReadWhole) {
  struct Case {
    const char* name;
    Read read;
    std::string state;
  };
  const Case cases[] = {
      {"read whole, without the claim's order", Read{}, "unknown"},
      {"open orders out of time", Read{.order = true, .end = false}, "claimed"},
  };
  int claim = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A claim 600 s old that the host's book does not carry.
    storage::orders::OrderSubmissionClaim old{"20250110T152000-0000000000000" + std::to_string(100 + ++claim),
                                              "ibkr", "paper", "DU111", "AAPL", "10", "LMT",
                                              "2025-01-10T15:20:00+00:00", "150.25"};
    ASSERT_FALSE(storage::orders::claim_submission(*store_, old).value());
    const Read read = c.read;
    serve_reads([read](int) { return read; });
    const int silent_before = silent_reads_;
    auto running = rt_.spawn(ibkr_cycle(*state_, service_));
    run_until([&] { return running.is_finished(); }, silent_before);
    running.join_blocking().value();
    EXPECT_EQ(storage::orders::claim_submission(*store_, old).value()->state, c.state);
  }
}

TEST_F(IbkrCancel, AClaimStaysClaimedWhenTheBookCouldNotBeRead) {
  storage::orders::OrderSubmissionClaim old{"20250110T152000-00000000000000bb", "ibkr", "paper", "DU111", "AAPL",
                                            "10", "LMT", "2025-01-10T15:20:00+00:00", "150.25"};
  ASSERT_FALSE(storage::orders::claim_submission(*store_, old).value());
  const auto state_of_claim = [&] { return storage::orders::claim_submission(*store_, old).value()->state; };
  // An order list that does not end, then one that fails: neither settles the claim.
  serve_reads([](int n) { return n == 1 ? Read{.order = true, .end = false} : Read{.close = true}; });
  auto incomplete = run_out("get_orders", R"({"request":{"limit":50}})");
  ASSERT_TRUE(incomplete.ok) << incomplete.json;
  EXPECT_EQ(state_of_claim(), "claimed");
  auto failed = run_out("get_orders", R"({"request":{"limit":50}})");
  ASSERT_TRUE(failed.ok) << failed.json;
  EXPECT_EQ(json::parse(failed.json).value().find("broker")->find("message")->as_string(),
            "The connection to Trader Workstation or IB Gateway ended (the session closed while reading). Connect "
            "the link again in Brokerage.");
  EXPECT_EQ(state_of_claim(), "claimed");
}

TEST_F(IbkrCancel, ConfirmedAtTheThirdRecheckIsRecordedAndAlertedOnce) {
  // Reads: the order list, the lookup before the cancel, then re-checks; gone at the third.
  serve_open_order(4);
  auto alerts = service_->subscribe_alerts();
  const auto answer = cancel();
  ASSERT_TRUE(answer.ok) << answer.json;
  ASSERT_EQ(gateway_.requests_of(request::kCancelOrder).size(), 1u);
  EXPECT_EQ(gateway_.requests_of(request::kCancelOrder)[0].fields.at(1), "21");
  const auto rows = events();
  ASSERT_GE(rows.size(), 2u);
  EXPECT_EQ(rows[0].event, domain::BlotterEventKind::Canceled);
  EXPECT_EQ(rows[0].detail, "Interactive Brokers cancelled the order.");
  EXPECT_EQ(rows[1].event, domain::BlotterEventKind::CancelRequested);
  EXPECT_EQ(rows[1].detail, "Asked Interactive Brokers to cancel AAPL.");
  std::vector<domain::OrderAlert> raised;
  while (auto a = alerts.try_recv()) raised.push_back(*a);
  ASSERT_EQ(raised.size(), 1u);
  EXPECT_EQ(raised[0].id, "cancel:" + std::to_string(kPermId));
  EXPECT_EQ(raised[0].kind, domain::OrderAlertKind::Canceled);
  const auto view = json::parse(answer.json).value();
  EXPECT_EQ(view.find("broker")->find("broker")->as_string(), "ibkr");
}

TEST_F(IbkrCancel, NeverConfirmedSaysSoAfterTheRechecks) {
  serve_open_order(-1);
  const auto answer = cancel();
  ASSERT_TRUE(answer.ok) << answer.json;
  EXPECT_EQ(gateway_.requests_of(request::kCancelOrder).size(), 1u);
  const auto rows = events();
  ASSERT_GE(rows.size(), 2u);
  EXPECT_EQ(rows[0].event, domain::BlotterEventKind::CancelRequested);
  EXPECT_EQ(rows[0].detail, "Interactive Brokers has not confirmed the cancel yet.");
  for (const auto& row : rows) EXPECT_NE(row.event, domain::BlotterEventKind::Canceled);
  // The order list, the lookup, five re-checks, then the orders view after the cancel.
  EXPECT_GE(open_reads_.load(), 8);
}

TEST_F(IbkrCancel, AnotherClientsOrderIsRefusedWithoutACancelRequest) {
  serve_open_order(-1, 77);
  const auto answer = cancel();
  ASSERT_FALSE(answer.ok) << answer.json;
  const auto error = json::parse(answer.json).value();
  EXPECT_EQ(error.find("code")->as_string(), "broker_action_refused");
  const std::string sentence =
      "Kova did not place this AAPL order, so Interactive Brokers will not let it cancel it. Cancel it in Trader "
      "Workstation.";
  EXPECT_EQ(error.find("message")->as_string(), sentence);
  EXPECT_TRUE(gateway_.requests_of(request::kCancelOrder).empty());
  const auto rows = events();
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].event, domain::BlotterEventKind::CancelRefused);
  EXPECT_EQ(rows[0].detail, sentence);
}

TEST_F(IbkrCancel, AnOrderNotInTheBookIsRefusedAndNothingIsWritten) {
  serve_open_order(0);
  const auto answer = cancel();
  ASSERT_FALSE(answer.ok) << answer.json;
  EXPECT_NE(answer.json.find("That order is no longer in the broker's book, so there was nothing to cancel."),
            std::string::npos)
      << answer.json;
  EXPECT_TRUE(gateway_.requests_of(request::kCancelOrder).empty());
  EXPECT_TRUE(events().empty());
}

}  // namespace
}  // namespace kova::app::orders
