// The X feed reader on a manual clock against a loopback Nitter fake: it refreshes at once, then
// 180 s after a refresh while a view is active and 600 s while none is, on request at once, and
// a request stored while no reader runs is taken by the next one; a view turning active while
// 600 s are pending brings the refresh forward to 180 s. A refresh fetches the ten default
// accounts (no settings stored), so each refresh is ten requests.
#include <gtest/gtest.h>

#include "kova/async/clock.hpp"
#include "kova/async/runtime.hpp"
#include "kova/async/task.hpp"
#include "kova/storage/store.hpp"
#include "kova/testkit/fake_server.hpp"
#include "social/x_feed.hpp"
#include "test_support.hpp"
#include "timer_clock.hpp"

namespace kova::app::x_feed {
namespace {

using namespace std::chrono_literals;

// Subscribing starts the reader on the runtime it is called from.
async::Task<bool> subscribe_on_runtime(std::shared_ptr<XFeedService> service, std::string id, bool active,
                                       async::CancellationToken app) {
  auto load = [store = service->store] { return load_followed_accounts(*store); };
  const auto accounts = co_await async::run_blocking(std::move(load));
  co_return x_feed::subscribe(*service, "main", id, active, accounts, app).has_value();
}

struct ReaderTest : ::testing::Test {
  test_support::TempDir dir;
  testkit::FakeServer nitter;
  std::shared_ptr<test_support::TimerClock> clock = std::make_shared<test_support::TimerClock>();
  async::Runtime rt{{.worker_threads = 2, .clock = clock}};
  async::CancellationToken app;
  std::shared_ptr<XFeedService> service;

  void SetUp() override {
    auto built = build_service(test_support::open_test_store(dir.path()), dir.path(),
                               ServiceOptions{nitter.base_url(), "https://media.example/"});
    ASSERT_TRUE(built);
    service = *built;
  }
  void TearDown() override { app.cancel(); }

  void subscribe(const std::string& id, bool active) {
    ASSERT_TRUE(rt.block_on(subscribe_on_runtime(service, id, active, app)).value_or(false));
  }
  // The reader has finished its refresh and waits on its timer.
  void settle() { ASSERT_TRUE(clock->wait_for_sleepers(1)); }
  std::size_t refreshes() const { return nitter.request_count() / 10; }
};

TEST_F(ReaderTest, IntervalsFollowTheActivity) {
  subscribe("a", true);
  settle();
  EXPECT_EQ(refreshes(), 1u);
  clock->advance(179s);
  settle();
  EXPECT_EQ(refreshes(), 1u);
  clock->advance(1s);
  settle();
  EXPECT_EQ(refreshes(), 2u);

  // Inactive: a pending refresh is never moved later; the next one counts 600 s.
  set_activity(*service, "main", "a", false);
  settle();
  clock->advance(180s);
  settle();
  EXPECT_EQ(refreshes(), 3u);
  clock->advance(599s);
  settle();
  EXPECT_EQ(refreshes(), 3u);
  clock->advance(1s);
  settle();
  EXPECT_EQ(refreshes(), 4u);
}

TEST_F(ReaderTest, RequestsRefreshAtOnceAndAStoredRequestIsKept) {
  // A request made before any reader runs stays stored: the first reader refreshes at start and
  // then once more at once.
  service->refresh_signal->notify_one();
  subscribe("a", false);
  ASSERT_TRUE(testkit::wait_until([&] { return refreshes() == 2; }));
  settle();
  EXPECT_EQ(refreshes(), 2u);
  service->refresh_signal->notify_one();
  ASSERT_TRUE(testkit::wait_until([&] { return refreshes() == 3; }));
  settle();
  // Unsubscribing the last view stops the reader: the timer goes away, nothing more is asked.
  EXPECT_TRUE(unsubscribe(*service, "main", "a"));
  ASSERT_TRUE(testkit::wait_until([&] { return clock->sleepers() == 0; }));
  clock->advance(700s);
  EXPECT_EQ(refreshes(), 3u);
}

TEST_F(ReaderTest, TurningActiveWhile600SecondsArePendingBringsTheRefreshTo180) {
  subscribe("a", false);
  ASSERT_TRUE(testkit::wait_until([&] { return refreshes() == 1; }));
  ASSERT_TRUE(clock->wait_for_timer(600s));
  clock->advance(100s);  // 500 s left of the idle wait
  ASSERT_TRUE(set_activity(*service, "main", "a", true));
  // The reader has taken the change once its timer is due 180 s from now.
  ASSERT_TRUE(clock->wait_for_timer(180s));
  clock->advance(179s);
  settle();
  EXPECT_EQ(refreshes(), 1u);
  clock->advance(1s);
  ASSERT_TRUE(testkit::wait_until([&] { return refreshes() == 2; }));
  // Active from then on: the next one 180 s later, not 600.
  ASSERT_TRUE(clock->wait_for_timer(180s));
  clock->advance(180s);
  ASSERT_TRUE(testkit::wait_until([&] { return refreshes() == 3; }));

  // Turning idle while 180 s are pending leaves that refresh where it is.
  ASSERT_TRUE(clock->wait_for_timer(180s));
  clock->advance(60s);
  ASSERT_TRUE(set_activity(*service, "main", "a", false));
  ASSERT_TRUE(clock->wait_for_timer(120s));
  clock->advance(120s);
  ASSERT_TRUE(testkit::wait_until([&] { return refreshes() == 4; }));
  // And the one after it counts 600 s.
  EXPECT_TRUE(clock->wait_for_timer(600s));
}

}  // namespace
}  // namespace kova::app::x_feed
