// An Interactive Brokers order across a crash, through the real executable: the process is killed
// while the placement waits for its acknowledgement, leaving the claim "claimed"; on the same data,
// once the claim is 180 s old, the orders view settles it by matching the host's order by its
// reference, books the order's fill once, and a second view books nothing more.
#include <gtest/gtest.h>

#include <chrono>

#include "brokers/tws_stand_in.hpp"
#include "kova/broker/ibkr/testing/fake_gateway.hpp"
#include "kova/storage/orders.hpp"
#include "kova/storage/paper.hpp"
#include "kova/storage/store.hpp"
#include "kova/timetext/timetext.hpp"
#include "test_support.hpp"

namespace kova::app::orders_restart {
namespace {

using namespace broker::ibkr::testing_tws;
using namespace test_support::tws;
using test_support::HeadlessApp;

// Two runs share one data folder, and between them the test opens the database itself to check and
// age the claim. The order reference, read from the first gateway's place request, links every
// stage: the stored claim, the scripted order and execution, and the final probe. So the first run
// must have placed its order before the second gateway can be scripted.
constexpr std::int64_t kPermId = 900'000'123;

// Opens the same database file the runs use. Both calls come while no HeadlessApp is alive, so the
// test reads what a run left on disk.
storage::Store open_data(const std::filesystem::path& folder) {
  return storage::open(folder / "data root" / std::string(storage::database_file_name)).value();
}

TEST(OrdersRestartEndToEnd, AClaimLeftByAKilledRunSettlesByMatchingAndItsFillIsBookedOnce) {
  test_support::TempDir folder("kova-orders-restart");
  std::string reference;
  {
    FakeGateway gateway(GatewayScript{.next_order_id = 40, .contracts = {option_contract()}});
    gateway.on(request::kPlaceOrder, [](FakeGateway::Reply&, const GatewayRequest&) {});  // never acknowledged
    HeadlessApp kova({.folder = folder.path()});
    ASSERT_TRUE(kova.wait_ready());
    connect_paper(kova, gateway);
    auto preview = preview_option(kova, "2.50");
    ASSERT_TRUE(preview.ok) << preview.line;
    ASSERT_EQ(preview.result.find("broker")->as_string(), "ibkr") << preview.line;
    const std::string token = preview.result.find("token")->as_string();
    send_submit(kova, 9001, token);
    // Waits for the order to reach the gateway, not for a reply to the submit, which stays pending
    // without an acknowledgement. Leaving the block earlier could kill the run before there was an
    // order to match.
    ASSERT_TRUE(gateway.wait_for(request::kPlaceOrder));
    reference = placed_order_of(gateway.requests_of(request::kPlaceOrder).at(0)).order_ref;
    ASSERT_EQ("tok-" + reference, token);
  }  // the executable is killed while the placement waits

  test_support::HeadlessOptions second_run{.folder = folder.path()};
  {
    auto store = open_data(folder.path());
    auto open = storage::orders::open_submissions(store, "ibkr", "DU111").value();
    ASSERT_EQ(open.size(), 1u);
    EXPECT_EQ(open[0].state, "claimed");
    EXPECT_EQ(open[0].client_ref, reference);
    // Moves the claim into the past instead of waiting out its 180 s.
    const auto earlier = timetext::format_rfc3339(
        timetext::Instant(std::chrono::system_clock::now().time_since_epoch()) - std::chrono::seconds(180),
        timetext::Offset::PlusZero);
    auto moved = store.with_connection([&](storage::Connection& db) {
      return db.execute("UPDATE order_submissions SET submitted_at = ?1 WHERE client_ref = ?2", {earlier, reference});
    });
    // Exactly one row must move; with none, the second run would meet a claim only moments old.
    ASSERT_EQ(moved.value(), 1);
  }

  // Order id 40 is the one the first gateway handed out, and the reference ties the order to the
  // claim. The limit is 2.5 but the execution is at 2.45, so the price checked at the end can only
  // come from the execution.
  FakeOrder filled;
  filled.order_id = 40;
  filled.perm_id = kPermId;
  filled.con_id = 700'001;
  filled.symbol = "AAPL";
  filled.sec_type = "OPT";
  filled.local_symbol = "AAPL  300118C00150000";
  filled.quantity = "1";
  filled.filled = "1";
  filled.limit_price = "2.5";
  filled.order_ref = reference;
  filled.status = "Filled";
  FakeExecution execution;
  execution.order_id = 40;
  execution.perm_id = kPermId;
  execution.shares = "1";
  execution.price = "2.45";
  execution.cum_qty = "1";
  execution.avg_price = "2.45";
  execution.order_ref = reference;
  FakeGateway gateway(GatewayScript{.next_order_id = 41,
                                    .completed_orders = {filled},
                                    .executions = {execution},
                                    .contracts = {option_contract()}});
  {
    HeadlessApp kova(second_run);
    ASSERT_TRUE(kova.wait_ready());
    connect_paper(kova, gateway);
    for (int view = 0; view < 2; ++view) {
      SCOPED_TRACE(view);
      auto orders = kova.call("get_orders", R"({"request":{"limit":50}})");
      ASSERT_TRUE(orders.ok) << orders.line;
      EXPECT_EQ(orders.result.find("orders")->as_array().size(), 1u) << orders.line;
      // An empty "unknown" on the first pass means that the call listing the orders has already
      // settled the claim.
      EXPECT_TRUE(orders.result.find("unknown")->as_array().empty()) << orders.line;
    }
    // This run ends in order, so the reads below see its finished work.
    kova.close_input();
    EXPECT_EQ(kova.wait_exit(), 0);
  }

  auto store = open_data(folder.path());
  EXPECT_TRUE(storage::orders::open_submissions(store, "ibkr", "DU111").value().empty());
  // Claiming the same reference again returns the stored row. The probe carries neither a state
  // nor a perm id, so the values checked next come from the database.
  storage::orders::OrderSubmissionClaim probe{reference, "ibkr", "paper", "DU111", "X", "1", "LMT",
                                              "2000-01-01T00:00:00+00:00"};
  auto settled = storage::orders::claim_submission(store, probe).value();
  ASSERT_TRUE(settled);
  EXPECT_EQ(settled->state, "placed");
  EXPECT_EQ(settled->perm_id, kPermId);
  auto fills = storage::paper::list_fills(store).value();
  // One fill after two views: the second found the execution already booked.
  ASSERT_EQ(fills.size(), 1u);
  EXPECT_EQ(fills[0].quantity.to_string(), "1");
  EXPECT_EQ(fills[0].price.to_string(), "2.45");
}

}  // namespace
}  // namespace kova::app::orders_restart
