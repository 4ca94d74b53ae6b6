// Interactive Brokers placement against the fake gateway: an acknowledged order settles the
// claim "placed" and a resubmission replays it without a second place request; silence for 12 s
// settles "unknown" with the no-acknowledgement sentence; a connection reset after the place
// request was written settles "unknown" too (it may be live), never "refused"; a live session
// without arming sends nothing; the what-if flag stays clear on a real order.
#include <gtest/gtest.h>

#include "brokers/ibkr_link.hpp"
#include "core/state.hpp"
#include "kova/async/clock.hpp"
#include "kova/async/runtime.hpp"
#include "kova/async/task.hpp"
#include "kova/broker/ibkr/session.hpp"
#include "kova/broker/ibkr/testing/fake_gateway.hpp"
#include "kova/domain/values.hpp"
#include "kova/storage/orders.hpp"
#include "kova/storage/store.hpp"
#include "orders/order_service.hpp"
#include "orders/submission.hpp"
#include "orders/tickets.hpp"
#include "test_support.hpp"

namespace kova::app::orders {
namespace {

using namespace std::chrono_literals;
using namespace broker::ibkr::testing_tws;

// 2025-01-10T15:30:00Z
constexpr auto kPlaceNow = timetext::Instant(std::chrono::seconds(1'736'523'000));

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
    auto guard = rt_.block_on(ibkr_link(*state_)->state.lock()).value();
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
    return rt_.spawn(submit_ticket(service_, *state_, token, std::nullopt, {}, kPlaceNow));
  }
  domain::SubmitOrderResult submit(const std::string& token) { return start(token).join_blocking().value(); }
  std::optional<storage::orders::OrderSubmissionRow> claim_of(const std::string& token) {
    storage::orders::OrderSubmissionClaim probe{token.substr(4), "ibkr", "paper", "DU111", "X", "1", "MKT",
                                                "2000-01-01T00:00:00+00:00"};
    return storage::orders::claim_submission(*store_, probe).value();
  }
  std::size_t placements() const { return gateway_.requests_of(request::kPlaceOrder).size(); }

  test_support::TempDir tmp_{"kova-ibkr-placement"};
  FakeGateway gateway_{GatewayScript{.next_order_id = 17, .contracts = {FakeContract{}}}};
  std::shared_ptr<async::ManualClock> clock_ = std::make_shared<async::ManualClock>();
  async::Runtime rt_{async::RuntimeOptions{.clock = clock_}};
  std::shared_ptr<storage::Store> store_;
  std::unique_ptr<AppState> state_;
  std::shared_ptr<OrderService> service_;
  std::shared_ptr<broker::ibkr::IbkrSession> session_;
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
}

TEST_F(IbkrPlacement, LiveSessionWithoutArmingSendsNothing) {
  {
    auto guard = rt_.block_on(ibkr_link(*state_)->state.lock()).value();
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

}  // namespace
}  // namespace kova::app::orders
