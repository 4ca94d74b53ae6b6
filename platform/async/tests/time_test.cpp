// Manual clock, sleeps, time limits and the cancellation token tree.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>

#include "kova/async/cancellation.hpp"
#include "kova/async/clock.hpp"
#include "kova/async/interval.hpp"
#include "kova/async/runtime.hpp"
#include "kova/async/task.hpp"
#include "test_support.hpp"

namespace kova::async {
namespace {

using namespace std::chrono_literals;

// The test and the runtime share one manual clock, so time stands still until a test advances it
// and elapsed times can be compared exactly. The usual path is to spawn a task, wait until its
// timer is registered, advance, then join. That wait matters because a sleep counts from the
// clock's reading when it starts, so an early advance would leave it waiting for time that never
// comes. The token tests and the one real-clock test build their own runtime without this clock.
struct ManualTime : ::testing::Test {
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  Runtime rt{{.worker_threads = 2, .clock = clock}};
};

TEST_F(ManualTime, SixtySecondSleepEndsWhenTheClockIsAdvanced) {
  auto h = rt.spawn([]() -> Task<Duration> {
    auto start = now();
    co_await sleep_for(60s);
    co_return now() - start;
  }());
  ASSERT_TRUE(clock->wait_for_sleepers(1));
  // One second short of the deadline, the sleeper must still be registered and the task
  // unfinished; 59 + 1 then reaches 60 exactly.
  clock->advance(59s);
  EXPECT_FALSE(h.is_finished());
  EXPECT_EQ(clock->sleepers(), 1u);
  clock->advance(1s);
  auto r = h.join_blocking();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, 60s);
}

TEST_F(ManualTime, TimersFireInDeadlineOrderOnOneAdvance) {
  std::vector<int> order;
  std::mutex mu;
  // Capturing by reference works here because the closure is a named local that outlives both
  // tasks, which are joined before the test ends.
  auto sleeper = [&](int id, Duration d) -> Task<void> {
    co_await sleep_for(d);
    std::lock_guard lock(mu);
    order.push_back(id);
  };
  const auto start = clock->now();
  EXPECT_EQ(clock->next_deadline(), std::nullopt);
  // The longer sleep is started first, so the order 1, 3 at the end comes from the deadlines and
  // not from the order of spawning.
  auto a = rt.spawn(sleeper(3, 30s));
  ASSERT_TRUE(clock->wait_for_sleepers(1));
  auto b = rt.spawn(sleeper(1, 10s));
  ASSERT_TRUE(clock->wait_for_sleepers(2));
  EXPECT_EQ(clock->next_deadline(), start + 10s);
  clock->advance(10s);
  ASSERT_TRUE(b.join_blocking().has_value());
  EXPECT_FALSE(a.is_finished());
  EXPECT_EQ(clock->next_deadline(), start + 30s);
  // Advances add up: 10 s and 20 s reach the deadline at 30 s.
  clock->advance(20s);
  ASSERT_TRUE(a.join_blocking().has_value());
  EXPECT_EQ(order, (std::vector<int>{1, 3}));
}

TEST_F(ManualTime, WithTimeoutAnswersTimedOutAndStopsTheOperation) {
  // Nobody cancels this token, so the operation waiting on it can end only by being stopped at the
  // limit.
  CancellationToken never;
  std::atomic<bool> op_finished{false};
  auto h = rt.spawn([](CancellationToken t, std::atomic<bool>& done) -> Task<std::expected<void, TimedOut>> {
    co_return co_await with_timeout(
        [](CancellationToken t, std::atomic<bool>& done) -> Task<void> {
          co_await t.cancelled();
          done = true;
        }(t, done),
        5s);
  }(never, op_finished));
  // The operation waits on a token and not on time, so the one sleeper counted here is the limit's
  // own timer.
  ASSERT_TRUE(clock->wait_for_sleepers(1));
  clock->advance(5s);
  auto r = h.join_blocking();
  ASSERT_TRUE(r.has_value());
  ASSERT_FALSE(r->has_value());
  EXPECT_EQ(r->error().limit, 5s);
  EXPECT_EQ(TimedOut::text(), "timed out");
  // The flag is set right after the wait, so false shows the operation was dropped there and not
  // resumed.
  EXPECT_FALSE(op_finished.load());
  EXPECT_EQ(clock->sleepers(), 0u);
}

TEST_F(ManualTime, WithTimeoutPassesTheValueWhenInTime) {
  auto r = rt.block_on([]() -> Task<std::expected<int, TimedOut>> {
    // The operation finishes without suspending, so its value arrives although the clock never
    // moves.
    co_return co_await with_timeout([]() -> Task<int> { co_return 7; }(), 1s);
  }());
  ASSERT_TRUE(r.has_value());
  ASSERT_TRUE(r->has_value());
  EXPECT_EQ(**r, 7);
  // The limit's timer is gone with the operation.
  EXPECT_EQ(clock->sleepers(), 0u);
}

TEST(SystemTime, SleepAndTimeoutOnTheRealClock) {
  Runtime rt({.worker_threads = 2});
  auto r = rt.block_on([]() -> Task<std::expected<void, TimedOut>> {
    co_await sleep_for(1ms);
    // Only the outcome is checked and not the time taken, since a real clock may wake a task late.
    co_return co_await with_timeout(sleep_for(10s), 5ms);
  }());
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE(r->has_value());
}

TEST(CancellationToken, CancellingAParentStopsEveryChild) {
  Runtime rt({.worker_threads = 2});
  CancellationToken root;
  auto child = root.child_token();
  auto grandchild = child.child_token();
  auto sibling = root.child_token();
  std::vector<JoinHandle<void>> waiters;
  // The list holds copies of the tokens, yet cancelling the originals ends these waits, so copies
  // share one state. Waiters 0, 1 and 2 belong to child, grandchild and sibling.
  for (auto& t : {child, grandchild, sibling}) waiters.push_back(rt.spawn(t.cancelled()));
  // Cancelling a child leaves its parent and siblings alone.
  child.cancel();
  EXPECT_TRUE(grandchild.is_cancelled());
  EXPECT_FALSE(root.is_cancelled());
  EXPECT_FALSE(sibling.is_cancelled());
  ASSERT_TRUE(waiters[0].join_blocking().has_value());
  ASSERT_TRUE(waiters[1].join_blocking().has_value());
  EXPECT_FALSE(waiters[2].is_finished());
  root.cancel();
  EXPECT_TRUE(sibling.is_cancelled());
  ASSERT_TRUE(waiters[2].join_blocking().has_value());
  // A child made after the cancel starts cancelled; cancel is idempotent.
  EXPECT_TRUE(root.child_token().is_cancelled());
  root.cancel();
  // Waiting on a token that is already cancelled returns at once; otherwise block_on would hang
  // here.
  auto late = rt.block_on(root.child_token().cancelled());
  EXPECT_TRUE(late.has_value());
}

TEST(CancellationToken, RunUntilCancelledStopsTheOperation) {
  Runtime rt({.worker_threads = 2});
  CancellationToken token;
  auto h = rt.spawn([](CancellationToken t) -> Task<std::expected<int, Cancelled>> {
    co_return co_await t.run_until_cancelled([]() -> Task<int> {
      // A fresh token that nothing else can reach, so this operation never finishes by itself.
      co_await CancellationToken().cancelled();
      co_return 1;
    }());
  }(token));
  // No wait is needed before this: whether the task has started or not, it ends with an empty
  // result.
  token.cancel();
  auto r = h.join_blocking();
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE(r->has_value());
  auto done = rt.block_on(CancellationToken().run_until_cancelled([]() -> Task<int> { co_return 5; }()));
  ASSERT_TRUE(done.has_value());
  EXPECT_EQ(done->value(), 5);
}

}  // namespace
}  // namespace kova::async

namespace kova::async {
namespace {

TEST_F(ManualTime, IntervalTicksOnScheduleAndSkipsMissedTicks) {
  auto h = rt.spawn([](ManualClock& clock) -> Task<std::vector<Duration>> {
    auto start = clock.now();
    Interval every(start + 10s, 10s);
    std::vector<Duration> due;
    // A tick answers the time it was due, not the time it woke, so the third entry is 30 s
    // although the clock then reads 55 s.
    for (int i = 0; i < 4; ++i) due.push_back(co_await every.tick() - start);
    co_return due;
  }(*clock));
  // Before each advance the task must be asleep on its next tick, or two advances could merge and
  // a tick be skipped that the test expects.
  ASSERT_TRUE(clock->wait_for_sleepers(1));
  clock->advance(10s);  // tick at 10 s
  ASSERT_TRUE(clock->wait_for_sleepers(1));
  clock->advance(10s);  // tick at 20 s
  ASSERT_TRUE(clock->wait_for_sleepers(1));
  clock->advance(35s);  // now 55 s: the 30 s tick fires late, 40 s and 50 s are skipped
  ASSERT_TRUE(clock->wait_for_sleepers(1));
  clock->advance(5s);  // 60 s
  auto due = h.join_blocking().value();
  EXPECT_EQ(due, (std::vector<Duration>{10s, 20s, 30s, 60s}));
}

}  // namespace
}  // namespace kova::async
