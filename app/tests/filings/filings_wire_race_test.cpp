// The filings wire's races: a subscription meeting a poller that is ending, and subscriptions of
// one id arriving at once. Part of the application tests, and built alone for ThreadSanitizer
// (scripts/race-tests).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "filings/filings_wire.hpp"
#include "filings/filings_wire_fixture.hpp"
#include "kova/async/runtime.hpp"
#include "kova/async/task.hpp"

namespace kova::app {
namespace {

using namespace std::chrono_literals;
using namespace filings_test;

TEST(FilingsWire, AResubscribedIdLeavesItsEarlierHubAndRegistration) {
  WireFixture f;
  auto first = f.subscribe("same", "8-K");
  auto second = f.subscribe("same", "4");
  EXPECT_TRUE(first.ended.is_cancelled());
  EXPECT_FALSE(second.ended.is_cancelled());
  EXPECT_FALSE(feed_has_subscribers(*f.wire->hub("8-K")));
  EXPECT_TRUE(feed_has_subscribers(*f.wire->hub("4")));
  // The earlier registration's late removal does not touch the new one.
  EXPECT_FALSE(f.wire->remove_feed_subscription("same", first.serial));
  EXPECT_TRUE(f.wire->remove_feed_subscription("same", second.serial));
  EXPECT_TRUE(second.ended.is_cancelled());
}

// A subscription arriving while the poller ends either finds it still running or starts a new
// one: never a registered subscriber without a poller.
TEST(FilingsWire, ASubscriptionMeetingAnEndingPollerHasAPoller) {
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    WireFixture f;
    auto sub = f.subscribe("s", "8-K");
    ASSERT_TRUE(f.wire->remove_feed_subscription("s"));
    ASSERT_TRUE(f.clock->wait_for_sleepers(1));
    f.clock->advance(5s);
    for (int i = 0; i < 30; ++i) {
      ASSERT_TRUE(f.clock->wait_for_sleepers(1));
      if (i < 29) f.clock->advance(20s);
    }
    // The poller is in its last wait: the next cycle is its 31st idle one.
    auto joining = f.runtime.spawn([](FilingsWire& w, std::shared_ptr<FilingsSource> s,
                                      async::CancellationToken t) -> async::Task<bool> {
      auto again = w.subscribe_feed("late", "8-K", std::move(s), t);
      co_return again.has_value();
    }(*f.wire, f.feed, f.app_token));
    f.clock->advance(20s);
    ASSERT_TRUE(*joining.join_blocking());
    ASSERT_TRUE(feed_has_subscribers(*f.wire->hub("8-K")));
    EXPECT_TRUE(f.poller_running("8-K"));
  }
}

// Subscriptions of one id to three forms at once, on two workers: the one registration left is
// the only hub holding the id, and its removal leaves none.
TEST(FilingsWire, SubscriptionsOfOneIdAtOnceLeaveItOnOneHub) {
  WireFixture f;
  const std::vector<std::string> forms{"8-K", "4", "10-K"};
  for (int round = 0; round < 30; ++round) {
    SCOPED_TRACE(round);
    std::vector<async::JoinHandle<std::expected<FilingsFeedSubscription, AppError>>> joins;
    for (const auto& form : forms) {
      joins.push_back(f.runtime.spawn([](FilingsWire& w, std::string i, std::string fm, std::shared_ptr<FilingsSource> s,
                                         async::CancellationToken t)
                                          -> async::Task<std::expected<FilingsFeedSubscription, AppError>> {
        co_return w.subscribe_feed(std::move(i), std::move(fm), std::move(s), t);
      }(*f.wire, "same", form, f.feed, f.app_token)));
    }
    std::vector<FilingsFeedSubscription> subs;
    for (auto& j : joins) {
      auto joined = j.join_blocking();
      ASSERT_TRUE(joined && *joined);
      subs.push_back(std::move(**joined));
    }
    int live = 0;
    for (const auto& sub : subs) {
      const bool holds = feed_has_subscribers(*f.wire->hub(sub.form));
      if (!sub.ended.is_cancelled()) {
        ++live;
        EXPECT_TRUE(holds) << sub.form;
      } else {
        EXPECT_FALSE(holds) << sub.form;
      }
    }
    EXPECT_EQ(live, 1);
    ASSERT_TRUE(f.wire->remove_feed_subscription("same"));
    for (const auto& form : forms) EXPECT_FALSE(feed_has_subscribers(*f.wire->hub(form))) << form;
  }
}

}  // namespace
}  // namespace kova::app
