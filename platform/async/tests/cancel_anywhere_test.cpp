// Cancellation at any point of a wait never ends the process: races, time limits and tasks
// aborted before they start, while they wait, as their wait completes and after they ended, on
// runtimes of few and of many workers. Run it under ThreadSanitizer (-DKOVA_SANITIZE=thread)
// too.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <random>
#include <thread>
#include <vector>

#include "kova/async/clock.hpp"
#include "kova/async/detail/wait.hpp"
#include "kova/async/notify.hpp"
#include "kova/async/runtime.hpp"
#include "kova/async/select.hpp"
#include "kova/async/task.hpp"
#include "test_support.hpp"

namespace kova::async {
namespace {

using namespace std::chrono_literals;

constexpr int kRounds = 1000;

class CancelAnywhere : public ::testing::TestWithParam<unsigned> {};

// A race between a wake-up and a short sleep, the way request handlers wait for an answer or
// their limit; the wake-up comes from another task at about the same time.
Task<void> race_and_deadline(std::shared_ptr<Notify> wake, Duration limit) {
  std::optional<bool> woken;
  std::optional<bool> slept;
  std::vector<Task<void>> waits;
  waits.push_back(into(wake->notified(), woken));
  waits.push_back(into(sleep_for(limit), slept));
  co_await first_of(std::move(waits));
  (void)co_await with_timeout(wake->notified(), limit);
}

// Each round aborts one waiting task at a point of its own (before it ran, while it waits, as
// its wait ends, after it ended) from a thread outside the runtime, while a task of the
// runtime wakes it.
TEST_P(CancelAnywhere, AbortedWaitsEndAsCancelledOrDone) {
  Runtime rt{{.worker_threads = GetParam(), .blocking_threads = 1}};
  std::minstd_rand random(7);
  int cancelled = 0;
  for (int round = 0; round < kRounds; ++round) {
    auto wake = std::make_shared<Notify>();
    const auto limit = Duration(std::chrono::microseconds(random() % 200));
    auto waiter = rt.spawn(race_and_deadline(wake, limit));
    auto waker = rt.spawn([](std::shared_ptr<Notify> wake, int spins) -> Task<void> {
      for (int i = 0; i < spins; ++i) co_await detail::yield_now();
      wake->notify_waiters();
      wake->notify_one();
    }(wake, static_cast<int>(random() % 4)));
    switch (round % 4) {
      case 0: break;  // at once: before it ran, or as it starts
      case 1: std::this_thread::yield(); break;
      case 2: ASSERT_TRUE(test::eventually([&] { return waker.is_finished(); })); break;
      default: ASSERT_TRUE(test::eventually([&] { return waiter.is_finished(); })); break;
    }
    waiter.abort();
    auto ended = waiter.join_blocking();
    if (!ended) {
      EXPECT_TRUE(ended.error().is_cancelled()) << ended.error().text();
      ++cancelled;
    }
    (void)waker.join_blocking();
  }
  EXPECT_GT(cancelled, 0);
}

// A task of the runtime spawns waiting children as fast as it can while the runtime shuts
// down from another thread: an abort that meets a task as it is being started reaches it only
// once it runs.
TEST_P(CancelAnywhere, ShutdownWhileTasksAreBeingSpawned) {
  for (int round = 0; round < kRounds / 10; ++round) {
    Runtime rt{{.worker_threads = GetParam(), .blocking_threads = 1}};
    auto wake = std::make_shared<Notify>();
    std::atomic<int> spawned{0};
    rt.spawn([](std::shared_ptr<Notify> wake, std::atomic<int>& spawned) -> Task<void> {
      for (;;) {
        spawn(race_and_deadline(wake, Duration(std::chrono::microseconds(50))));
        spawn(wake->notified());
        wake->notify_one();
        spawned.fetch_add(1, std::memory_order_relaxed);
        if (spawned.load(std::memory_order_relaxed) % 8 == 0) co_await detail::yield_now();
      }
    }(wake, spawned));
    ASSERT_TRUE(test::eventually([&] { return spawned.load() > round % 50; }));
    rt.shutdown();
  }
}

INSTANTIATE_TEST_SUITE_P(Workers, CancelAnywhere, ::testing::Values(2u, 15u),
                         [](const auto& info) { return std::to_string(info.param) + "_workers"; });

}  // namespace
}  // namespace kova::async
