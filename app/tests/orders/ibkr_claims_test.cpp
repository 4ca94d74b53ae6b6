// Interactive Brokers claims and live checks on a real database: the session-and-account check,
// the live placement checks in their order (a withdrawn arming included), and claim matching at
// the 180 s edge, by reference or permanent id, unknown once, then placed.
#include <gtest/gtest.h>

#include "brokers/ibkr_link.hpp"
#include "kova/broker/ibkr/session.hpp"
#include "kova/log/log.hpp"
#include "kova/storage/broker.hpp"
#include "kova/storage/orders.hpp"
#include "kova/storage/store.hpp"
#include "orders/ibkr_orders.hpp"
#include "test_support.hpp"

namespace kova::app::ibkr_orders {
namespace {

using namespace std::chrono_literals;

// 2025-01-10T15:30:00Z
constexpr auto kClaimNow = timetext::Instant(std::chrono::seconds(1'736'523'000));

class IbkrClaims : public ::testing::Test {
 protected:
  void SetUp() override { store_ = test_support::open_test_store(tmp_.path()); }
  void live_link(std::optional<std::string> armed) {
    storage::broker::BrokerLinkRow row{"ibkr", "live", "tws", "127.0.0.1", 7496, 3170, "U123", "connected"};
    ASSERT_TRUE(storage::broker::save_link(*store_, row));
    if (armed) {
      ASSERT_TRUE(storage::broker::arm_link(*store_, "ibkr", "live", *armed, "2025-01-10T15:00:00+00:00"));
    }
  }
  std::optional<std::string> armed_account() {
    // Named: a range-for over `*temporary` would walk a vector destroyed before the loop.
    auto links = storage::broker::list_links(*store_);
    if (!links) return std::nullopt;
    for (const auto& row : *links)
      if (row.broker_id == "ibkr" && row.mode == "live") return row.armed_account_id;
    return std::nullopt;
  }
  void claim(std::string ref, std::string submitted_at, std::string symbol = "AAPL") {
    storage::orders::OrderSubmissionClaim c{std::move(ref), "ibkr", "paper", "DU111", std::move(symbol), "10", "LMT",
                                            std::move(submitted_at), "150"};
    ASSERT_TRUE(storage::orders::claim_submission(*store_, c));
  }
  storage::orders::OrderSubmissionRow stored(const std::string& ref) {
    storage::orders::OrderSubmissionClaim c{ref, "ibkr", "paper", "DU111", "X", "1", "MKT", "2025-01-01T00:00:00+00:00"};
    return storage::orders::claim_submission(*store_, c).value().value();
  }
  static domain::BrokerOrder order(std::string id, std::optional<std::string> client, std::string status = "Submitted") {
    domain::BrokerOrder o;
    o.id = std::move(id);
    o.client_order_id = std::move(client);
    o.status = std::move(status);
    return o;
  }

  test_support::TempDir tmp_{"kova-claims"};
  std::shared_ptr<storage::Store> store_;
};

TEST_F(IbkrClaims, SessionAndAccount) {
  IbkrLinkState link;
  EXPECT_EQ(require_session_account(link).error(),
            "Kova is not connected to Trader Workstation or IB Gateway. Connect the link in              Brokerage "
            "first.");
  link.session = std::make_shared<broker::ibkr::IbkrSession>();
  EXPECT_EQ(require_session_account(link).error(), kNoAccountForOrders);
  link.selected_account = "DU111";
  auto taken = require_session_account(link).value();
  EXPECT_EQ(taken.first, link.session);
  EXPECT_EQ(taken.second, "DU111");
}

TEST_F(IbkrClaims, LiveChecksInTheirOrder) {
  broker::ibkr::IbkrSession paper;
  EXPECT_FALSE(check_live_placement(store_.get(), paper, "DU111"));
  EXPECT_EQ(check_live_placement(store_.get(), paper, "F123"),
            "Account F123 is not an Interactive Brokers paper account \u2014 those begin DU or DF \u2014 so Kova did not "
            "place this order.");
  EXPECT_TRUE(check_live_placement(store_.get(), paper, ""));

  broker::ibkr::IbkrSession live;
  live.mode = domain::BrokerMode::Live;
  const std::string not_armed =
      "Live trading is not armed. Arm it in Brokerage, which asks you to type the account id, before placing a live "
      "order.";
  EXPECT_EQ(check_live_placement(store_.get(), live, "U123"), not_armed);  // no stored live link
  EXPECT_EQ(check_live_placement(nullptr, live, "U123"), not_armed);
  live_link(" u123 ");
  EXPECT_FALSE(check_live_placement(store_.get(), live, "U123"));
  live.read_only = true;
  EXPECT_NE(check_live_placement(store_.get(), live, "U123")->find("Read-Only API"), std::string::npos);
  live.read_only = false;

  log::Capture capture;
  EXPECT_EQ(check_live_placement(store_.get(), live, "U999"),
            "Live trading was armed for a different account than U999, so this order was refused and the arming has "
            "been withdrawn. Arm it again in Brokerage for the account you mean to trade.");
  EXPECT_FALSE(armed_account());
  ASSERT_EQ(capture.events("ibkr_disarmed_at_submit").size(), 1u);
  EXPECT_EQ(check_live_placement(store_.get(), live, "U123"), not_armed);
}

TEST_F(IbkrClaims, MatchingAtTheEdgeByReferenceOrPermanentId) {
  claim("kova-young", "2025-01-10T15:27:01+00:00");  // 179 s
  claim("kova-old", "2025-01-10T15:27:00+00:00");    // 180 s
  claim("kova-garbled", "yesterday");
  claim("kova-perm", "2025-01-10T15:00:00+00:00");
  storage::orders::OrderSubmissionSettlement unknown{"unknown", 555, 9, 3170, 265598, "lost", "2025-01-10T15:01:00+00:00"};
  ASSERT_TRUE(storage::orders::settle_submission(*store_, "kova-perm", unknown));

  log::Capture capture;
  std::vector<domain::BrokerOrder> book{order("555", std::nullopt, "Filled"), order("api-7", "kova-young")};
  EXPECT_EQ(match_claims(store_.get(), "DU111", book, kClaimNow), 2u);
  EXPECT_EQ(stored("kova-young").state, "claimed");
  EXPECT_EQ(stored("kova-garbled").state, "claimed");
  EXPECT_EQ(stored("kova-perm").state, "placed");
  EXPECT_EQ(stored("kova-perm").perm_id, 555);
  EXPECT_EQ(stored("kova-perm").message, "Filled");
  const auto old = stored("kova-old");
  EXPECT_EQ(old.state, "unknown");
  EXPECT_EQ(old.message,
            "Kova claimed this order and never recorded what became of it, and Interactive Brokers' order book does not "
            "carry it. Check Trader Workstation before placing AAPL again \u2014 Kova will not retry it.");
  ASSERT_EQ(capture.events("ibkr_claim_unresolved").size(), 1u);

  // Unknown once: the next run leaves it alone until the order shows up.
  EXPECT_EQ(match_claims(store_.get(), "DU111", book, kClaimNow + 60s), 1u);  // kova-young is judged now: matched
  EXPECT_EQ(capture.events("ibkr_claim_unresolved").size(), 1u);
  EXPECT_EQ(stored("kova-young").state, "placed");
  EXPECT_FALSE(stored("kova-young").perm_id);  // "api-7" is no permanent id
  book.push_back(order("777", "kova-old"));
  EXPECT_EQ(match_claims(store_.get(), "DU111", book, kClaimNow + 120s), 1u);
  EXPECT_EQ(stored("kova-old").state, "placed");
  EXPECT_EQ(stored("kova-old").perm_id, 777);
  auto matched = capture.events("ibkr_claim_matched");
  ASSERT_EQ(matched.size(), 3u);
  EXPECT_NE(matched[2].line.find("reference=kova-old order=777 was=unknown"), std::string::npos) << matched[2].line;
  EXPECT_EQ(stored("kova-garbled").state, "claimed");  // never judged
}

}  // namespace
}  // namespace kova::app::ibkr_orders
