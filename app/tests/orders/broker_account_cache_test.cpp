// The Alpaca account read behind the orders and portfolio views: reused for 60 s on the
// application's clock, read again after that or when a refresh is asked for, and a read cut short
// by the shutdown is answered but never kept (the next view must not show "cancelled" for a minute).
#include <gtest/gtest.h>

#include "core/state.hpp"
#include "kova/async/clock.hpp"
#include "kova/async/runtime.hpp"
#include "kova/async/task.hpp"
#include "kova/provider/alpaca/trading.hpp"
#include "kova/secret_store/secret_bytes.hpp"
#include "kova/testkit/fake_server.hpp"
#include "kova/testkit/time_limit.hpp"
#include "options/option_quote_source.hpp"
#include "orders/broker_account_cache.hpp"
#include "orders/orders_view.hpp"

namespace kova::app::orders {
namespace {

using namespace std::chrono_literals;

// Runs the account read on a runtime whose clock moves only when a test advances it, so the 60 s
// limit is checked without waiting. Every test gets its own server, state and runtime, so request
// counts start at zero.
class AlpacaAccountCache : public ::testing::Test {
 protected:
  void SetUp() override {
    alpaca_.route("GET", "/v2/account",
                  testkit::Reply::json(R"({"account_number":"PA1","status":"ACTIVE","currency":"USD","cash":"1000"})"));
    alpaca_.route("GET", "/v2/positions", testkit::Reply::json("[]"));
    AppConfig config;
    // The endpoint has to be in the config before the state is built from it; this is what sends
    // the reads to the fake server.
    config.endpoints = *Endpoints::with_overrides(R"({"alpaca": ")" + alpaca_.base_url() + R"("})");
    state_ = std::make_unique<AppState>(config);
  }
  static AlpacaCredentials keys() {
    return AlpacaCredentials{
        std::make_shared<const secret_store::SecretBytes>(secret_store::SecretBytes::copy_of("key-1")),
        std::make_shared<const secret_store::SecretBytes>(secret_store::SecretBytes::copy_of("s3cr3t"))};
  }
  CachedBrokerAccount read(bool refresh = false) {
    return kova::testkit::block_on(rt_, alpaca_account(*state_, keys(), refresh)).value();
  }
  // Looks in the cache itself and sends no request, which lets a test tell an answer that was kept
  // from one that was only returned.
  std::optional<CachedBrokerAccount> kept_entry() {
    return broker_account_cache(*state_)->get(domain::BrokerId::Alpaca, 60s, clock_->now());
  }
  // Counts account requests alone; the positions route does not add to the number.
  std::size_t account_reads() const {
    std::size_t n = 0;
    for (const auto& r : alpaca_.requests()) n += r.path == "/v2/account";
    return n;
  }

  testkit::FakeServer alpaca_;
  std::unique_ptr<AppState> state_;
  std::shared_ptr<async::ManualClock> clock_ = std::make_shared<async::ManualClock>();
  // Must stay declared after clock_: members are initialized in order, and the runtime takes the
  // clock here.
  async::Runtime rt_{async::RuntimeOptions{.clock = clock_}};
};

TEST_F(AlpacaAccountCache, ReusedFor60SecondsThenReadAgain) {
  auto first = read();
  ASSERT_TRUE(first.snapshot) << first.view.message.value_or("");
  EXPECT_EQ(first.snapshot->account.currency, "USD");
  EXPECT_EQ(account_reads(), 1u);
  // An entry exactly 60 s old is still reused; one second more, at 61 s, brings the second
  // request.
  clock_->advance(60s);
  EXPECT_TRUE(read().snapshot);
  EXPECT_EQ(account_reads(), 1u);
  clock_->advance(1s);
  EXPECT_TRUE(read().snapshot);
  EXPECT_EQ(account_reads(), 2u);
  EXPECT_TRUE(read(true).snapshot);  // a refresh never takes the cache
  EXPECT_EQ(account_reads(), 3u);
}

TEST_F(AlpacaAccountCache, AReadCancelledByTheShutdownIsNotKept) {
  state_->cancel_shutdown_token();
  auto cancelled = read();
  EXPECT_FALSE(cancelled.snapshot);
  EXPECT_EQ(cancelled.view.message, std::string(provider::alpaca::trading::kCancelled));
  EXPECT_FALSE(kept_entry());
}

TEST_F(AlpacaAccountCache, ACancelledRefreshLeavesTheEarlierReadInPlace) {
  ASSERT_TRUE(read().snapshot);
  state_->cancel_shutdown_token();
  // The clock has not moved, so a plain read could be answered from the cache; the refresh forces
  // a read that meets the cancelled token.
  auto cancelled = read(true);
  EXPECT_EQ(cancelled.view.message, std::string(provider::alpaca::trading::kCancelled));
  auto kept = kept_entry();
  ASSERT_TRUE(kept);
  EXPECT_TRUE(kept->snapshot);
  // The cancelled read carries a message, so its absence shows this entry is the earlier one.
  EXPECT_FALSE(kept->view.message);
}

}  // namespace
}  // namespace kova::app::orders
