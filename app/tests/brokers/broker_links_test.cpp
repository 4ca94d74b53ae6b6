// The stored rows and the panel statuses of the broker links.
#include <gtest/gtest.h>

#include "brokers/broker_links.hpp"
#include "brokers/ibkr_link.hpp"
#include "kova/async/clock.hpp"
#include "kova/async/runtime.hpp"
#include "kova/async/task.hpp"

namespace kova::app {
namespace {

using broker_links::BrokerLinkRow;
using broker_links::IbkrLinkFacts;
using domain::BrokerLinkState;
using domain::BrokerMode;
using domain::LiveTradingState;

BrokerLinkRow row(std::string broker, std::string mode, std::string state, std::optional<std::string> message = {}) {
  BrokerLinkRow r;
  r.broker_id = std::move(broker);
  r.mode = std::move(mode);
  r.state = std::move(state);
  r.message = std::move(message);
  return r;
}

TEST(BrokerLinkStatus, AlpacaLink) {
  struct Case {
    const char* name;
    std::optional<BrokerLinkRow> stored;
    bool key;
    bool connected;
    BrokerLinkState state;
    std::optional<std::string> message;
  };
  const Case cases[] = {
      {"no key, flag set", std::nullopt, false, true, BrokerLinkState::Unconfigured, broker_links::kAlpacaNoKey},
      {"key, not connected", std::nullopt, true, false, BrokerLinkState::Unconfigured,
       broker_links::kAlpacaNotConnected},
      {"key, connected, row with message", row("alpaca", "paper", "rejected", "old"), true, true,
       BrokerLinkState::Connected, std::nullopt},
      {"key, stored rejection", row("alpaca", "paper", "rejected", "Alpaca rejected it."), true, false,
       BrokerLinkState::Rejected, "Alpaca rejected it."},
      {"no key, stored rejection keeps its sentence", row("alpaca", "paper", "rejected", "Alpaca rejected it."), false,
       false, BrokerLinkState::Unconfigured, "Alpaca rejected it."},
      {"key, stored unreachable", row("alpaca", "paper", "unreachable", "Alpaca could not be reached."), true, false,
       BrokerLinkState::Unconfigured, "Alpaca could not be reached."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = broker_links::alpaca_link_status(c.stored ? &*c.stored : nullptr, c.key, c.connected);
    EXPECT_EQ(s.state, c.state);
    EXPECT_EQ(s.message, c.message);
    EXPECT_EQ(s.live_trading, LiveTradingState::NotApplicable);
    EXPECT_FALSE(s.endpoint);
  }
}

TEST(BrokerLinkStatus, InteractiveBrokersWithoutASession) {
  auto fresh = broker_links::ibkr_link_status(BrokerMode::Live, nullptr, std::nullopt);
  EXPECT_EQ(fresh.state, BrokerLinkState::Unconfigured);
  EXPECT_EQ(fresh.message, broker_links::kIbkrNotConnected);
  EXPECT_EQ(fresh.live_trading, LiveTradingState::LockedUnarmed);
  EXPECT_EQ(broker_links::ibkr_link_status(BrokerMode::Paper, nullptr, std::nullopt).live_trading,
            LiveTradingState::NotApplicable);

  auto connected = row("ibkr", "paper", "connected");
  connected.account_id = "DU111";
  connected.observed_at = "2026-01-05T10:00:00+00:00";
  auto shown = broker_links::ibkr_link_status(BrokerMode::Paper, &connected, std::nullopt);
  EXPECT_EQ(shown.state, BrokerLinkState::Unconfigured);  // no session: not connected
  EXPECT_EQ(shown.account_id, "DU111");
  EXPECT_EQ(shown.observed_at, "2026-01-05T10:00:00+00:00");
  auto absent = row("ibkr", "live", "hostAbsent", "Nothing is listening.");
  EXPECT_EQ(broker_links::ibkr_link_status(BrokerMode::Live, &absent, std::nullopt).message, "Nothing is listening.");
  auto rejected = row("ibkr", "paper", "rejected", "Refused.");
  EXPECT_EQ(broker_links::ibkr_link_status(BrokerMode::Paper, &rejected, std::nullopt).state,
            BrokerLinkState::Rejected);
}

TEST(BrokerLinkStatus, EndpointsOfStoredRows) {
  auto r = row("ibkr", "paper", "connected");
  r.host = "gateway";
  r.address = "127.0.0.1";
  r.port = 4002;
  r.client_id = 7;
  EXPECT_EQ(broker_links::endpoint_of_row(r), (domain::BrokerEndpoint{domain::IbkrHost::Gateway, "127.0.0.1", 4002, 7}));
  for (const auto& host : {std::string("TWS"), std::string("tws "), std::string("")}) {
    auto bad = r;
    bad.host = host;
    EXPECT_FALSE(broker_links::endpoint_of_row(bad)) << host;
  }
  auto far = r;
  far.port = 70000;
  EXPECT_FALSE(broker_links::endpoint_of_row(far));
  auto big = r;
  big.client_id = 3000000000LL;
  EXPECT_FALSE(broker_links::endpoint_of_row(big));
  auto nowhere = r;
  nowhere.address.reset();
  EXPECT_FALSE(broker_links::endpoint_of_row(nowhere));
}

TEST(BrokerLinkStatus, LiveSessionVerdicts) {
  auto stored = row("ibkr", "live", "connected");
  stored.armed_account_id = " u123 ";
  stored.armed_at = "2026-01-05T10:00:00+00:00";
  IbkrLinkFacts facts;
  facts.accounts = {"U123", "U999"};
  facts.selected_account = "U123";
  facts.host_read_only = false;
  auto verdict = [&](const IbkrLinkFacts& f, const BrokerLinkRow& r) {
    return broker_links::ibkr_link_status(BrokerMode::Live, &r, f).live_trading;
  };
  EXPECT_EQ(verdict(facts, stored), LiveTradingState::Enabled);
  auto read_only = facts;
  read_only.host_read_only = true;
  EXPECT_EQ(verdict(read_only, stored), LiveTradingState::LockedByHost);
  auto other = facts;
  other.selected_account = "U999";
  EXPECT_EQ(verdict(other, stored), LiveTradingState::Disarmed);
  auto no_time = stored;
  no_time.armed_at.reset();
  EXPECT_EQ(verdict(facts, no_time), LiveTradingState::LockedUnarmed);
  auto shown = broker_links::ibkr_link_status(BrokerMode::Live, &stored, facts);
  EXPECT_EQ(shown.state, BrokerLinkState::Connected);
  EXPECT_EQ(shown.available_accounts, facts.accounts);
  EXPECT_FALSE(shown.message);
}

TEST(BrokerLinkStatus, StoredRowsOfConnectAttempts) {
  const auto t = std::chrono::sys_days(std::chrono::year(2026) / 1 / 5) + std::chrono::milliseconds(1500);
  auto r = broker_links::link_status_row(domain::BrokerId::Ibkr, BrokerMode::Live,
                                         domain::BrokerEndpoint{domain::IbkrHost::TraderWorkstation, "127.0.0.1", 7496, 3170},
                                         std::nullopt, BrokerLinkState::HostAbsent, "gone", t);
  EXPECT_EQ(r.broker_id, "ibkr");
  EXPECT_EQ(r.mode, "live");
  EXPECT_EQ(r.host, "tws");
  EXPECT_EQ(r.port, 7496);
  EXPECT_EQ(r.state, "hostAbsent");
  EXPECT_EQ(r.observed_at, "2026-01-05T00:00:01.500+00:00");
  EXPECT_FALSE(r.armed_account_id);
  auto alpaca = broker_links::link_status_row(domain::BrokerId::Alpaca, BrokerMode::Paper, std::nullopt, "PA1",
                                              BrokerLinkState::Connected, std::nullopt, std::nullopt);
  EXPECT_FALSE(alpaca.host);
  EXPECT_FALSE(alpaca.observed_at);
}

// A disconnect of one mode ends a connection being made for that mode only: the holder's
// `ended` token, which the connection runs under, is left alone by the other mode's.
TEST(IbkrLinkCell, EndingOneModeLeavesAConnectionOfTheOtherBeingMade) {
  async::Runtime rt;
  for (const auto mode : {BrokerMode::Paper, BrokerMode::Live}) {
    SCOPED_TRACE(domain::to_camel(mode));
    IbkrLinkCell cell;
    const auto mark = cell.begin_connecting(BrokerMode::Paper);
    EXPECT_FALSE(cell.end_session(std::nullopt, false));  // what a connection does first
    auto guard = rt.block_on(cell.lock_for(kLinkWait)).value().value();
    const auto ended = guard.ended();
    EXPECT_FALSE(cell.end_session(mode, true));
    EXPECT_EQ(ended.is_cancelled(), mode == BrokerMode::Paper);
    guard.unlock();
    cell.end_connecting(mark);
  }
}

// Every wait for the link is bounded by kLinkWait, whatever limit it asks for; once a holder has
// outlasted one whole wait, a wait that begins behind it answers Busy at once, and the next
// holder is waited for afresh.
TEST(IbkrLinkCell, NoWaitOutlastsTheLinkWait) {
  using namespace std::chrono_literals;
  auto clock = std::make_shared<async::ManualClock>();
  async::Runtime rt{async::RuntimeOptions{.clock = clock}};
  IbkrLinkCell cell;
  auto holder = cell.try_lock();
  ASSERT_TRUE(holder);
  EXPECT_FALSE(cell.try_lock());

  struct Case {
    const char* name;
    async::Duration asked;
    async::Duration ends_after;
  };
  const Case cases[] = {
      {"a short limit", 2s, 2s},
      {"an hour is cut to the link wait", 1h, kLinkWait},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto waiting = rt.spawn(cell.lock_for(c.asked));
    ASSERT_TRUE(clock->wait_for_sleepers(1));
    clock->advance(c.ends_after - 1ms);
    EXPECT_FALSE(waiting.is_finished());
    clock->advance(1ms);
    auto waited = waiting.join_blocking().value();
    ASSERT_FALSE(waited);
    EXPECT_EQ(waited.error(), LinkWaitEnd::Busy);
  }

  // The same holder has now outlasted a whole link wait: the next wait is not begun.
  auto again = rt.block_on(cell.lock_for(kLinkWait)).value();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), LinkWaitEnd::Busy);
  EXPECT_EQ(clock->sleepers(), 0u);

  // A new holder is waited for again, and so is one whose session was ended (its conversation
  // ends with it); a wait that the holder ends in time gets the link.
  const auto retake = [&] {
    holder.reset();
    if (auto next = cell.try_lock()) holder.emplace(std::move(*next));
  };
  for (const bool new_holder : {true, false}) {
    SCOPED_TRACE(new_holder ? "a new holder" : "the session ended");
    if (new_holder) {
      retake();
      ASSERT_TRUE(holder);
    } else {
      auto waited = rt.spawn(cell.lock_for(kLinkWait));
      ASSERT_TRUE(clock->wait_for_sleepers(1));
      clock->advance(kLinkWait);
      ASSERT_FALSE(waited.join_blocking().value());
      (void)cell.end_session(std::nullopt, false);
    }
    auto waiting = rt.spawn(cell.lock_for(kLinkWait));
    ASSERT_TRUE(clock->wait_for_sleepers(1));
    clock->advance(kLinkWait - 1s);
    holder->unlock();
    auto got = waiting.join_blocking().value();
    ASSERT_TRUE(got);
    got->unlock();
    retake();
    ASSERT_TRUE(holder);
  }
  holder.reset();
}

// A session ended while a wait is queued ends that wait at once, whatever its limit.
TEST(IbkrLinkCell, AnEndedSessionEndsTheWaitsForIt) {
  auto clock = std::make_shared<async::ManualClock>();
  async::Runtime rt{async::RuntimeOptions{.clock = clock}};
  IbkrLinkCell cell;
  auto holder = cell.try_lock();
  ASSERT_TRUE(holder);
  auto waiting = rt.spawn(cell.lock_for(kLinkWait));
  ASSERT_TRUE(clock->wait_for_sleepers(1));
  (void)cell.end_session(std::nullopt, false);
  auto waited = waiting.join_blocking().value();
  ASSERT_FALSE(waited);
  EXPECT_EQ(waited.error(), LinkWaitEnd::SessionEnded);
  holder->unlock();
}

}  // namespace
}  // namespace kova::app
