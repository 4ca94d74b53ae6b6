// Contract resolution against the fake gateway on a manual clock: normalised keys and the cache,
// its seven-day edge and ids beyond 32 bits, options and their refusal, several listings, error
// answers, a silent host, a blank symbol and a closed database.
#include <gtest/gtest.h>

#include "kova/async/clock.hpp"
#include "kova/async/runtime.hpp"
#include "kova/async/task.hpp"
#include "kova/broker/ibkr/session.hpp"
#include "kova/broker/ibkr/testing/fake_gateway.hpp"
#include "kova/log/log.hpp"
#include "kova/storage/broker.hpp"
#include "kova/storage/store.hpp"
#include "kova/testkit/time_limit.hpp"
#include "kova/timetext/timetext.hpp"
#include "orders/ibkr_orders.hpp"
#include "test_support.hpp"

namespace kova::app::ibkr_orders {
namespace {

using namespace std::chrono_literals;
using namespace broker::ibkr::testing_tws;
using broker::ibkr::IbkrLinkErrorKind;
using broker::ibkr::placing::ResolvedContract;

// 2025-01-10T15:30:00Z
constexpr auto kNow = timetext::Instant(std::chrono::seconds(1'736'523'000));

// Tests steer the host through `listings_` and tell a cached answer from a fresh one by
// `lookups()`. Two notions of time are kept apart: the age of a cache row is measured from the
// `now` handed to `resolve`, while `clock_` drives only waits and limits.
class ContractResolution : public ::testing::Test {
 protected:
  void SetUp() override {
    store_ = test_support::open_test_store(tmp_.path());
    // Field 1 is the request id, which each reply must repeat, and field 3 is the symbol.
    // `listings_` is read when a request arrives, so a test can swap it between two resolutions.
    gateway_.on(request::kContractDetails, [this](FakeGateway::Reply& reply, const GatewayRequest& r) {
      const auto id = std::stoi(r.fields.at(1));
      const std::string symbol = r.fields.at(3);
      // Leaving without a reply keeps the lookup pending until its time limit runs out.
      if (symbol == "SILENT") return;
      if (symbol == "NONE") {
        reply.send(host::error(id, 200, "No security definition has been found for the request"));
        return;
      }
      // With `listings_` empty only the end marker goes out: a complete answer that names no
      // contract.
      for (const auto& c : listings_) reply.send(host::contract_details(id, c));
      reply.send(host::contract_details_end(id));
    });
    auto connected = rt_.block_on(connect()).value();
    ASSERT_TRUE(connected) << connected.error().text;
    session_ = *connected;
  }
  void TearDown() override {
    // GoogleTest runs TearDown even after a fatal failure in SetUp, so there may be no session to
    // close.
    if (!session_) return;
    // Closing sleeps 250 ms on the manual clock, so blocking on it directly would hang. It is
    // spawned, and the clock moves only once the sleep is registered; moved earlier, the sleep
    // would start from the later time and not end.
    auto closing = rt_.spawn(broker::ibkr::close_session(session_));
    ASSERT_TRUE(clock_->wait_for_sleepers(1));
    clock_->advance(250ms);
    closing.join_blocking().value();
  }
  async::Task<std::expected<std::shared_ptr<broker::ibkr::IbkrSession>, broker::ibkr::IbkrLinkError>> connect() {
    // Named before the await: GCC 12 destroys a braced temporary argument of an awaited call twice.
    broker::ibkr::SessionRequest request{
        domain::BrokerEndpoint{domain::IbkrHost::TraderWorkstation, "127.0.0.1", gateway_.port(), 3170},
        domain::BrokerMode::Paper};
    co_return co_await broker::ibkr::connect_session(std::move(request));
  }
  std::expected<ResolvedContract, broker::ibkr::IbkrLinkError> resolve(std::string symbol, std::string currency = "USD",
                                                                        timetext::Instant now = kNow,
                                                                        std::shared_ptr<storage::Store> store = {}) {
    // An empty pointer stands for the fixture's own store; the closed-database test passes
    // another.
    if (!store) store = store_;
    // The trailing `value()` unwraps only the outcome of running the task. The lookup's own
    // success or error is returned for the test to check.
    return kova::testkit::block_on(rt_,
        resolve_contract(store, session_->client, std::move(symbol), std::move(currency), now))
        .value();
  }
  std::size_t lookups() const { return gateway_.requests_of(request::kContractDetails).size(); }
  void cache(std::int64_t id, std::string symbol, std::string resolved_at) {
    storage::ibkr_contracts::IbkrContractRow row{id, std::move(symbol), "AAPL", "STK", "SMART", "USD", "",
                                                 std::move(resolved_at)};
    // A failed ASSERT returns from this helper only; the calling test carries on.
    ASSERT_TRUE(storage::ibkr_contracts::save_contract(*store_, row));
  }

  test_support::TempDir tmp_{"kova-orders"};
  std::shared_ptr<storage::Store> store_;
  std::vector<FakeContract> listings_{FakeContract{}};
  FakeGateway gateway_;
  std::shared_ptr<async::ManualClock> clock_ = std::make_shared<async::ManualClock>();
  // The runtime is built with `clock_`, so `clock_` has to be declared before it.
  async::Runtime rt_{async::RuntimeOptions{.clock = clock_}};
  std::shared_ptr<broker::ibkr::IbkrSession> session_;
};

TEST_F(ContractResolution, NormalisedLookedUpCachedAndReadBack) {
  auto resolved = resolve("aapl ", "usd");
  ASSERT_TRUE(resolved) << resolved.error().text;
  EXPECT_EQ(*resolved, (ResolvedContract{265598, "AAPL", "STK", "SMART", "USD", ""}));
  ASSERT_EQ(lookups(), 1u);
  const auto fields = gateway_.requests_of(request::kContractDetails)[0].fields;
  EXPECT_EQ(fields.at(3), "AAPL");
  EXPECT_EQ(fields.at(4), "STK");
  // The last argument is the oldest `resolved_at` accepted; a row stamped 10 January passes a
  // cut-off of 1 January.
  auto row = storage::ibkr_contracts::find_contract(*store_, "AAPL", "STK", "USD", "2025-01-01T00:00:00+00:00");
  ASSERT_TRUE(row && *row);
  EXPECT_EQ((*row)->contract_id, 265598);
  EXPECT_EQ((*row)->resolved_at, "2025-01-10T15:30:00+00:00");
  // The cache answers the next resolution without asking the host.
  EXPECT_EQ(resolve("AAPL").value(), *resolved);
  EXPECT_EQ(lookups(), 1u);
}

TEST_F(ContractResolution, TheCacheIsTrustedForSevenDays) {
  // The host offers id 7 while the cached row holds id 1, so the id returned shows which of them
  // answered.
  listings_ = {FakeContract{.con_id = 7}};
  cache(1, "AAPL", "2025-01-03T16:30:00+00:00");  // six days and 23 hours ago
  EXPECT_EQ(resolve("AAPL")->contract_id, 1);
  EXPECT_EQ(lookups(), 0u);
  // Seven days before 2025-01-10T15:30:00 is 2025-01-03T15:30:00, so this row is one second too
  // old and the host is asked again.
  storage::ibkr_contracts::IbkrContractRow stale{1, "AAPL", "AAPL", "STK", "SMART", "USD", "",
                                                 "2025-01-03T15:29:59+00:00"};  // seven days and a second
  ASSERT_TRUE(storage::ibkr_contracts::save_contract(*store_, stale));
  EXPECT_EQ(resolve("AAPL")->contract_id, 7);
  EXPECT_EQ(lookups(), 1u);
  // An id beyond 32 bits is never answered from the cache.
  cache(3'000'000'000, "MSFT", "2025-01-10T15:00:00+00:00");
  // The MSFT row is only 30 minutes old, so its id, above the 32-bit maximum of 2,147,483,647, is
  // what rules it out. The symbol is set here as well because a listing under another symbol does
  // not count as a match.
  listings_ = {FakeContract{.con_id = 8, .symbol = "MSFT", .local_symbol = "MSFT"}};
  EXPECT_EQ(resolve("MSFT")->contract_id, 8);
  EXPECT_EQ(lookups(), 2u);
}

TEST_F(ContractResolution, OptionsAndTheirRefusal) {
  listings_ = {FakeContract{.con_id = 99, .sec_type = "OPT", .expiry = "20250117", .strike = "150", .right = "C",
                            .local_symbol = "AAPL  250117C00150000", .multiplier = "100"}};
  // The symbol splits into root AAPL, expiry 250117, right C and a strike in thousandths: 00150000
  // is 150. The request carries these as separate fields, with the expiry widened to 20250117.
  auto resolved = resolve("AAPL250117C00150000");
  ASSERT_TRUE(resolved) << resolved.error().text;
  EXPECT_EQ(*resolved, (ResolvedContract{99, "AAPL", "OPT", "SMART", "USD", "100"}));
  const auto fields = gateway_.requests_of(request::kContractDetails)[0].fields;
  EXPECT_EQ(fields.at(4), "OPT");
  EXPECT_EQ(fields.at(5), "20250117");
  EXPECT_EQ(fields.at(6), "150");
  EXPECT_EQ(fields.at(7), "C");

  listings_ = {};
  auto refused = resolve("AAPL250117P00150000");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, IbkrLinkErrorKind::Message);
  EXPECT_EQ(refused.error().text,
            "Interactive Brokers has no AAPL 150 put expiring 17 Jan 2025 in USD. Check the strike and the expiry.");
}

TEST_F(ContractResolution, RefusalsAndFailures) {
  listings_ = {FakeContract{.con_id = 1}, FakeContract{.con_id = 2}};
  auto two = resolve("AAPL");
  ASSERT_FALSE(two);
  EXPECT_EQ(two.error().text, "AAPL matches 2 Interactive Brokers listings in USD. Kova will not choose one for you.");
  // The cut-off in 2000 keeps age from hiding a row, so an empty result means the ambiguous answer
  // was not cached.
  EXPECT_FALSE(*storage::ibkr_contracts::find_contract(*store_, "AAPL", "STK", "USD", "2000-01-01T00:00:00+00:00"));

  // The host does answer, but with AAPX, and that is reported as no listing at all.
  listings_ = {FakeContract{.symbol = "AAPX"}};
  EXPECT_EQ(resolve("AAPL", "EUR").error().text,
            "Interactive Brokers has no AAPL listing in EUR that Kova can trade.");

  auto unknown = resolve("NONE");
  ASSERT_FALSE(unknown);
  // An error sent by the host is `RequestFailed` and keeps the host's words; the refused option
  // above was a `Message`.
  EXPECT_EQ(unknown.error().kind, IbkrLinkErrorKind::RequestFailed);
  EXPECT_NE(unknown.error().text.find("No security definition"), std::string::npos) << unknown.error().text;

  // Earlier cases have already made lookups, so the count is compared with this one rather than
  // with zero.
  const auto before = lookups();
  EXPECT_EQ(resolve("  ").error().text, kNoSymbol);
  EXPECT_EQ(lookups(), before);
}

TEST_F(ContractResolution, ASilentHostEndsTheLookupAfterFifteenSeconds) {
  // Spawned instead of going through `resolve`, which would block the very thread that has to move
  // the clock.
  auto resolving = rt_.spawn(resolve_contract(store_, session_->client, "SILENT", "USD", kNow));
  ASSERT_TRUE(gateway_.wait_for(request::kContractDetails));
  ASSERT_TRUE(clock_->wait_for_sleepers(1));
  clock_->advance(15s);
  auto silent = resolving.join_blocking().value();
  ASSERT_FALSE(silent);
  EXPECT_EQ(silent.error().kind, IbkrLinkErrorKind::RequestFailed);
  EXPECT_EQ(silent.error().text, kLookupSilent);
}

TEST_F(ContractResolution, AClosedDatabaseStillResolvesAndWarnsEachTime) {
  std::filesystem::create_directories(tmp_.path() / "closed");
  // A second store in its own directory is closed, leaving the fixture's store open.
  auto closed = test_support::open_test_store(tmp_.path() / "closed");
  ASSERT_TRUE(storage::close(*closed));
  log::Capture capture;
  EXPECT_EQ(resolve("AAPL", "USD", kNow, closed)->contract_id, 265598);
  // Nothing could be saved the first time, so this resolution goes to the host again and logs a
  // second warning.
  EXPECT_EQ(resolve("AAPL", "USD", kNow, closed)->contract_id, 265598);
  auto warnings = capture.events("ibkr_contract_cache_failed");
  ASSERT_EQ(warnings.size(), 2u);
  EXPECT_EQ(warnings[0].target, "kova.orders.ibkr");
  EXPECT_NE(warnings[0].line.find("symbol=AAPL"), std::string::npos) << warnings[0].line;
}

}  // namespace
}  // namespace kova::app::ibkr_orders
