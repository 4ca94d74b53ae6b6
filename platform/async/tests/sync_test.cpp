// Semaphore, async mutex and read-write lock, notify, set-once cell, lock with failure mark.
#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <vector>

#include "kova/async/cancellation.hpp"
#include "kova/async/clock.hpp"
#include "kova/async/marked_lock.hpp"
#include "kova/async/mutex.hpp"
#include "kova/async/notify.hpp"
#include "kova/async/once_cell.hpp"
#include "kova/async/runtime.hpp"
#include "kova/async/semaphore.hpp"
#include "kova/async/task.hpp"
#include "test_support.hpp"

namespace kova::async {
namespace {

using namespace std::chrono_literals;

// Each primitive is driven from the test thread and, where waiting matters, from coroutines
// spawned on a runtime, and the two sides are then compared. A spawned task may start at any
// moment, so tests poll waiting() or a counter before the step that releases, closes or aborts;
// otherwise that step could come before the wait it is meant to end. Primitives sit on the test's
// stack and reach the tasks by reference, so the tasks are joined before the stack unwinds.
// Primitives that never suspend are tested without a runtime.
struct Sync : ::testing::Test {
  Runtime rt{{.worker_threads = 3}};
};

TEST_F(Sync, SemaphorePermitsTryAcquireAndRelease) {
  Semaphore sem(3);
  EXPECT_EQ(sem.available_permits(), 3u);
  auto two = sem.try_acquire(2);
  ASSERT_TRUE(two.has_value());
  EXPECT_EQ(sem.available_permits(), 1u);
  // A request is granted whole or not at all: with one permit free, asking for two takes nothing,
  // so the release below brings the count to 1 + 2 = 3.
  EXPECT_FALSE(sem.try_acquire(2).has_value());
  two->release();
  EXPECT_EQ(sem.available_permits(), 3u);
  auto one = sem.try_acquire();
  // Forgetting drops the permit without giving it back, so the total shrinks from 3 to 2 until
  // add_permits makes up for it.
  one->forget();
  EXPECT_EQ(sem.available_permits(), 2u);
  sem.add_permits(1);
  EXPECT_EQ(sem.available_permits(), 3u);
}

TEST_F(Sync, SemaphoreServesWaitersInArrivalOrder) {
  Semaphore sem(0);
  std::vector<int> order;
  std::mutex mu;
  // Copies the list under the mutex, because workers may be appending while the test polls.
  auto got = [&] {
    std::lock_guard lock(mu);
    return order;
  };
  std::vector<JoinHandle<void>> hs;
  for (int i = 0; i < 5; ++i) {
    // State goes in as parameters, not captures: the closure is a temporary that dies after this
    // statement, while parameters live in the coroutine frame.
    hs.push_back(rt.spawn([](Semaphore& sem, std::vector<int>& order, std::mutex& mu, int id) -> Task<void> {
      auto p = co_await sem.acquire(id == 2 ? 2 : 1);
      // Without this the permit would return when the task ends and serve the next waiter, and the
      // step-by-step lists below would not hold still.
      p->forget();
      std::lock_guard lock(mu);
      order.push_back(id);
    }(sem, order, mu, i)));
    // Arrival order is what the test is about: wait until each one is in line.
    ASSERT_TRUE(test::eventually([&] { return sem.waiting() == static_cast<std::size_t>(i + 1); }));
  }
  sem.add_permits(1);
  ASSERT_TRUE(test::eventually([&] { return got() == std::vector<int>{0}; }));
  sem.add_permits(1);
  ASSERT_TRUE(test::eventually([&] { return got() == std::vector<int>{0, 1}; }));
  // One permit free, but the waiter asking for two is first: nobody behind it overtakes.
  sem.add_permits(1);
  EXPECT_EQ(sem.waiting(), 3u);
  EXPECT_EQ(sem.available_permits(), 1u);
  sem.add_permits(1);
  ASSERT_TRUE(test::eventually([&] { return got() == std::vector<int>{0, 1, 2}; }));
  // The requests add up to 1 + 1 + 2 + 1 + 1 = 6 and so do the permits added, which is why none is
  // left at the end.
  sem.add_permits(2);
  for (auto& h : hs) ASSERT_TRUE(h.join_blocking().has_value());
  auto all = got();
  // Only the size is checked: the last two waiters are served together and may append in either
  // order on different workers.
  EXPECT_EQ(all.size(), 5u);
  EXPECT_EQ(sem.available_permits(), 0u);
}

TEST_F(Sync, SemaphoreCloseFailsWaiters) {
  Semaphore sem(0);
  auto h = rt.spawn([](Semaphore& s) -> Task<bool> { co_return (co_await s.acquire()).has_value(); }(sem));
  EXPECT_TRUE(test::eventually([&] { return sem.waiting() == 1; }));
  sem.close();
  // Closing resumes the waiter with an empty result instead of leaving it suspended, so the task
  // itself ends normally and returns false.
  EXPECT_FALSE(h.join_blocking().value());
  EXPECT_TRUE(sem.is_closed());
  EXPECT_FALSE(sem.try_acquire().has_value());
}

TEST_F(Sync, CancelledWaiterGivesItsTurnBack) {
  Semaphore sem(1);
  auto held = sem.try_acquire();
  auto h = rt.spawn([](Semaphore& s) -> Task<void> { auto p = co_await s.acquire(); }(sem));
  EXPECT_TRUE(test::eventually([&] { return sem.waiting() == 1; }));
  h.abort();
  // Joining first makes sure the waiter is gone before the permit is released.
  EXPECT_TRUE(h.join_blocking().error().is_cancelled());
  held->release();
  // The aborted waiter neither kept the permit nor blocks the line.
  EXPECT_EQ(sem.available_permits(), 1u);
  EXPECT_TRUE(sem.try_acquire().has_value());
}

TEST_F(Sync, MutexIsExclusiveAcrossTasks) {
  Mutex<long> counter(0);
  std::vector<JoinHandle<void>> hs;
  for (int t = 0; t < 8; ++t) {
    hs.push_back(rt.spawn([](Mutex<long>& m) -> Task<void> {
      for (int i = 0; i < 500; ++i) {
        auto g = co_await m.lock();
        // Read and write are split, with a suspension between them in some rounds, so a second
        // holder would overwrite an increment and the sum would fall short of 8 * 500 = 4000.
        long v = *g;
        if (i % 50 == 0) co_await sleep_for(0ms);  // hold it across a wait now and then
        *g = v + 1;
      }
    }(counter)));
  }
  for (auto& h : hs) ASSERT_TRUE(h.join_blocking().has_value());
  EXPECT_EQ(**counter.try_lock(), 4000);
}

TEST_F(Sync, RwLockReadersShareWritersExclude) {
  RwLock<int> lock(1);
  auto r1 = lock.try_read();
  auto r2 = lock.try_read();
  ASSERT_TRUE(r1 && r2);
  EXPECT_FALSE(lock.try_write().has_value());
  auto writer = rt.spawn([](RwLock<int>& l) -> Task<void> {
    auto w = co_await l.write();
    *w = 2;
  }(lock));
  EXPECT_TRUE(test::eventually([&] { return lock.waiting() == 1; }));
  // A waiting writer holds back new readers.
  EXPECT_FALSE(lock.try_read().has_value());
  // The writer gets in only when the last reader leaves, so both guards must go before the join.
  r1.reset();
  r2.reset();
  ASSERT_TRUE(writer.join_blocking().has_value());
  EXPECT_EQ(**lock.try_read(), 2);
}

TEST(Notify, StoresOneWakeUpAndNotifyWaitersStoresNone) {
  auto clock = std::make_shared<ManualClock>();
  Runtime rt({.worker_threads = 2, .clock = clock});
  Notify n;
  n.notify_one();
  n.notify_one();  // at most one is stored
  ASSERT_TRUE(rt.block_on(n.notified()).has_value());
  // Nothing is left stored, and notify_waiters with nobody waiting stores nothing.
  n.notify_waiters();
  auto waited = rt.spawn(with_timeout(n.notified(), 1s));
  // The timer must be registered before the clock moves; a limit started after the advance would
  // count from the later time and never run out.
  ASSERT_TRUE(clock->wait_for_sleepers(1));
  clock->advance(1s);
  EXPECT_FALSE(waited.join_blocking().value().has_value());
  // A waiting task is woken by notify_waiters.
  auto h = rt.spawn(n.notified());
  // A single call could come before the task waits and be lost, since nothing is stored, so it is
  // repeated until the task ends.
  while (!h.is_finished()) {
    n.notify_waiters();
    std::this_thread::yield();
  }
  EXPECT_TRUE(h.join_blocking().has_value());
}

TEST(OnceCell, SetOnceKeepsTheFirstValue) {
  OnceCell<std::string> cell;
  EXPECT_EQ(cell.get(), nullptr);
  EXPECT_TRUE(cell.set("first"));
  EXPECT_FALSE(cell.set("second"));
  EXPECT_EQ(*cell.get(), "first");
  EXPECT_EQ(cell.offer("third"), "first");
}

TEST_F(Sync, OnceCellInitRunsOnceWhileOthersWait) {
  OnceCell<std::shared_ptr<int>> cell;
  std::atomic<int> builds{0};
  Notify release;
  auto getter = [](OnceCell<std::shared_ptr<int>>& cell, std::atomic<int>& builds, Notify& release) -> Task<int> {
    // This closure may capture by reference: it is a temporary of the co_await expression and
    // lives until the awaited call finishes.
    auto* v = co_await cell.get_or_init([&]() -> Task<std::shared_ptr<int>> {
      ++builds;
      co_await release.notified();
      co_return std::make_shared<int>(7);
    });
    co_return **v;
  };
  std::vector<JoinHandle<int>> hs;
  for (int i = 0; i < 10; ++i) hs.push_back(rt.spawn(getter(cell, builds, release)));
  EXPECT_TRUE(test::eventually([&] { return builds.load() == 1; }));
  // The counter rises before the initializer waits, so this call may come first; the stored
  // wake-up then lets it through all the same.
  release.notify_one();
  for (auto& h : hs) EXPECT_EQ(h.join_blocking().value(), 7);
  EXPECT_EQ(builds.load(), 1);
}

TEST_F(Sync, OnceCellFailedInitLeavesItEmptyForTheNextCall) {
  OnceCell<int> cell;
  int attempts = 0;
  auto get = [&]() {
    // Results are nested: the outer one tells whether the task ran to its end, the inner one
    // carries the initializer's answer.
    return rt.block_on([](OnceCell<int>& cell, int& attempts) -> Task<std::expected<int, std::string>> {
      auto r = co_await cell.get_or_try_init([&]() -> Task<std::expected<int, std::string>> {
        // The first call fails and the second stores 42; the third finds the value and runs
        // nothing, so attempts stops at 2.
        if (++attempts == 1) co_return std::unexpected(std::string("unavailable"));
        co_return 42;
      });
      if (!r) co_return std::unexpected(r.error());
      co_return **r;
    }(cell, attempts));
  };
  auto first = get().value();
  ASSERT_FALSE(first.has_value());
  EXPECT_EQ(first.error(), "unavailable");
  EXPECT_FALSE(cell.is_set());
  EXPECT_EQ(get().value().value(), 42);
  EXPECT_EQ(get().value().value(), 42);
  EXPECT_EQ(attempts, 2);
}

TEST(MarkedLock, FailedHolderBreaksTheLockForGood) {
  struct Case {
    const char* name;
    // A plain function pointer is enough because the lambdas in the table capture nothing.
    void (*fail)(MarkedLock<int>&);
  };
  const Case cases[] = {
      {"exception through a guard",
       [](MarkedLock<int>& l) {
         try {
           auto g = l.lock();
           **g = 1;
           // Unwinding destroys the guard before the catch block runs, and that is when the lock
           // is marked, even though the exception is swallowed here.
           throw std::runtime_error("holder failed");
         } catch (const std::runtime_error&) {
         }
       }},
      {"explicit mark", [](MarkedLock<int>& l) { l.lock()->mark_failed(); }},
      {"exception out of with()",
       [](MarkedLock<int>& l) {
         // The exception does not leave with(); it comes back as an empty result, and the lock is
         // broken just the same.
         auto r = l.with([](int&) -> int { throw std::runtime_error("x"); });
         EXPECT_FALSE(r.has_value());
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MarkedLock<int> lock(0);
    // Shows that the lock works before the failure, so the refusals below can come only from the
    // failing step.
    EXPECT_EQ(lock.with([](int& v) { return ++v; }).value(), 1);
    c.fail(lock);
    EXPECT_TRUE(lock.is_broken());
    EXPECT_FALSE(lock.lock().has_value());
    EXPECT_FALSE(lock.with([](int& v) { return v; }).has_value());
    EXPECT_EQ(LockBroken::text(), "lock broken");
  }
}

TEST(MarkedLock, NormalUseNeverBreaks) {
  MarkedLock<std::vector<int>> lock;
  for (int i = 0; i < 3; ++i) {
    // The guard goes at the end of each round; kept longer, it would still hold the lock when the
    // next round asks for it.
    auto g = lock.lock();
    ASSERT_TRUE(g.has_value());
    (*g)->push_back(i);
  }
  EXPECT_FALSE(lock.is_broken());
  EXPECT_EQ(lock.with([](auto& v) { return v.size(); }).value(), 3u);
}

}  // namespace
}  // namespace kova::async
