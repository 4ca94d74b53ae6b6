// Tasks, join handles, abort, the blocking pool and shutdown.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include "kova/async/cancellation.hpp"
#include "kova/async/clock.hpp"
#include "kova/async/runtime.hpp"
#include "kova/async/task.hpp"
#include "kova/log/log.hpp"
#include "test_support.hpp"

namespace kova::async {
namespace {

// Drives a `Runtime` from the test thread and checks what comes back through join handles. Each
// test builds its own runtime, starts coroutines with `spawn` or `block_on`, and reads a result
// that holds either the value or a `JoinError`. Failures, aborts and shutdown all surface through
// that same result. Coroutine lambdas here take shared state as parameters rather than captures:
// parameters live in the coroutine frame, while the temporary closure is gone once the spawning
// statement ends. The later tests count threads or hold them on purpose, to see when the pools
// grow.
TEST(Runtime, SpawnJoinsWithTheValue) {
  Runtime rt({.worker_threads = 2});
  auto h = rt.spawn([]() -> Task<int> { co_return 42; }());
  auto r = h.join_blocking();
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, 42);
  EXPECT_TRUE(h.is_finished());
}

// A handler that throws, on a worker or in the blocking pool, is logged; the runtime goes on
// running tasks with all its workers.
TEST(Runtime, AHandlerThatThrowsIsLoggedAndTheWorkersGoOn) {
  log::Capture capture;
  Runtime rt({.worker_threads = 2, .blocking_threads = 1});
  // Four throws against two workers: if a throw ended its worker, both would be gone before the
  // rounds below.
  for (int i = 0; i < 4; ++i) boost::asio::post(rt.io_context(), [] { throw std::runtime_error("stray"); });
  ASSERT_TRUE(test::eventually([&] { return capture.events("worker_handler_failed").size() == 4; }));
  EXPECT_EQ(capture.events("worker_handler_failed").front().line, "event=worker_handler_failed error=stray");
  // Each round needs a timer, the blocking pool and a resume on a worker, so a lost thread of
  // either kind would show here.
  for (int i = 0; i < 8; ++i) {
    auto r = rt.block_on([]() -> Task<int> {
      co_await sleep_for(std::chrono::milliseconds(1));
      co_return co_await run_blocking([] { return 42; });
    }());
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(*r, 42);
  }
}

TEST(Runtime, TaskJoinsAnotherTask) {
  Runtime rt({.worker_threads = 2});
  auto r = rt.block_on([]() -> Task<std::string> {
    auto inner = spawn([]() -> Task<std::string> { co_return "inner"; }());
    auto v = co_await inner.join();
    co_return v.value() + "+outer";
  }());
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, "inner+outer");
}

TEST(Runtime, FailureBecomesJoinErrorAndIsLogged) {
  log::Capture capture;
  Runtime rt({.worker_threads = 2});
  auto r = rt.block_on([]() -> Task<int> {
    throw std::runtime_error("boom");
    // Unreachable, but it makes the lambda a coroutine. Without it the throw would leave the call
    // itself, before `block_on` had a task to run.
    co_return 1;
  }());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().kind, JoinError::Kind::Failed);
  EXPECT_EQ(r.error().text(), "boom");
  auto events = capture.events("task_failed");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].target, "kova.async");
}

TEST(Runtime, AbortStopsAWaitingTask) {
  Runtime rt({.worker_threads = 2});
  CancellationToken never;
  std::atomic<bool> after_wait{false};
  auto h = rt.spawn([](CancellationToken t, std::atomic<bool>& after) -> Task<void> {
    // Nothing cancels this token, so the abort is the one thing that can end the wait. The abort
    // may land before or after the task gets here; `after` stays false both ways.
    co_await t.cancelled();
    after = true;
  }(never, after_wait));
  h.abort();
  auto r = h.join_blocking();
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().is_cancelled());
  EXPECT_FALSE(after_wait.load());
}

TEST(Runtime, ABoundedJoinAnswersNothingUntilTheTaskEnds) {
  Runtime rt({.worker_threads = 2});
  CancellationToken go;
  auto h = rt.spawn([](CancellationToken t) -> Task<int> {
    co_await t.cancelled();
    co_return 7;
  }(go));
  // The gate is still closed, so the 20 ms must run out and the answer is empty. The handle stays
  // usable for the second join.
  EXPECT_FALSE(h.join_blocking_for(std::chrono::milliseconds(20)));
  go.cancel();
  auto r = h.join_blocking_for(std::chrono::seconds(30));
  // Two layers: the outer one says whether the task ended in time, the inner one holds its value
  // or error.
  ASSERT_TRUE(r);
  EXPECT_EQ(r->value(), 7);
}

TEST(Runtime, RunBlockingRunsOffTheWorkersAndResumes) {
  Runtime rt({.worker_threads = 2, .blocking_threads = 2});
  auto r = rt.block_on([]() -> Task<std::pair<std::thread::id, std::thread::id>> {
    // Taken before the first suspension, so it names the worker that began the task.
    auto before = std::this_thread::get_id();
    auto job_thread = co_await run_blocking([] { return std::this_thread::get_id(); });
    co_return std::pair{before, job_thread};
  }());
  ASSERT_TRUE(r.has_value());
  EXPECT_NE(r->first, r->second);
}

TEST(Runtime, RunBlockingPassesExceptionsAndVoid) {
  Runtime rt({.worker_threads = 2});
  std::atomic<int> ran{0};
  auto r = rt.block_on([](std::atomic<int>& ran) -> Task<void> {
    // The job reaches `ran` through the coroutine frame, which stays alive because the task is
    // suspended until the job is done.
    co_await run_blocking([&] { ++ran; });
    // The explicit `int` matters: a lambda that only throws would deduce `void` and repeat the
    // case above. The exception comes out of the `co_await`, leaves the body and becomes the join
    // error.
    co_await run_blocking([]() -> int { throw std::runtime_error("disk"); });
  }(ran));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "disk");
  EXPECT_EQ(ran.load(), 1);
}

TEST(Runtime, BlockingJoinOnAWorkerIsRefusedInsteadOfHanging) {
  // With a single worker, a join that really blocked would hold the one thread `other` could run
  // on.
  Runtime rt({.worker_threads = 1});
  CancellationToken never;
  auto r = rt.block_on([](CancellationToken t) -> Task<std::string> {
    auto other = spawn(t.cancelled());
    auto joined = other.join_blocking();
    // Its token does not fire, so without the abort `other` would still be waiting when the test
    // ends.
    other.abort();
    co_return std::string(joined.error().text());
  }(never));
  EXPECT_EQ(r.value(), "blocking join on a runtime worker");
}

TEST(Runtime, AbortRightAfterSpawnIsNotLost) {
  Runtime rt({.worker_threads = 4});
  CancellationToken never;
  // Repeated so that the abort can meet the task at different points: not yet started, about to
  // wait, or already waiting. A lost abort would show as a join that hangs.
  for (int i = 0; i < 200; ++i) {
    auto h = rt.spawn(never.cancelled());
    h.abort();
    EXPECT_TRUE(h.join_blocking().error().is_cancelled());
  }
}

TEST(Runtime, ShutdownCancelsEveryTask) {
  auto rt = std::make_unique<Runtime>(RuntimeOptions{.worker_threads = 2});
  CancellationToken never;
  std::vector<JoinHandle<void>> handles;
  for (int i = 0; i < 50; ++i) handles.push_back(rt->spawn(never.cancelled()));
  // Waits for the full count, so that shutdown meets 50 live tasks and not a half-filled runtime.
  EXPECT_TRUE(test::eventually([&] { return rt->live_tasks() == 50; }));
  rt->shutdown();
  for (auto& h : handles) {
    auto r = h.join_blocking();
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().is_cancelled());
  }
  EXPECT_EQ(rt->live_tasks(), 0u);
  // Spawning after shutdown answers a cancelled task instead of hanging.
  auto late = rt->spawn([]() -> Task<int> { co_return 1; }());
  EXPECT_TRUE(late.join_blocking().error().is_cancelled());
}

// The threads of this process, as the kernel lists them.
std::size_t process_threads() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// Holds each arrival until `expected` have come, for at most 20 s: whether all came.
class Rendezvous {
 public:
  explicit Rendezvous(int expected) : expected_(expected) {}
  bool arrive_and_wait() {
    std::unique_lock lock(mu_);
    // The count changes under the lock, so a wake-up cannot fall between a waiter's check and its
    // sleep. With 6 expected, the first five sleep and the sixth wakes them; its own wait returns
    // at once because the condition already holds.
    if (++arrived_ == expected_) cv_.notify_all();
    return cv_.wait_for(lock, std::chrono::seconds(20), [&] { return arrived_ >= expected_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int arrived_ = 0;
  const int expected_;
};

// A runtime starts one worker and no blocking thread; the pools grow to their limits as soon as
// that much work must run at once: here every job holds its thread until all of them run.
TEST(Runtime, PoolsStartSmallAndGrowToTheirLimitsWhenWorkNeedsThem) {
  constexpr int workers = 6, blocking = 4;
  // A baseline taken before the runtime exists, so threads the process already had do not count
  // against it.
  const std::size_t before = process_threads();
  Runtime rt({.worker_threads = workers, .blocking_threads = blocking});
  EXPECT_LE(process_threads(), before + 1);

  Rendezvous on_workers(workers);
  std::vector<JoinHandle<bool>> held;
  for (int i = 0; i < workers; ++i) {
    // This blocks the thread without suspending the coroutine, so six tasks can meet only if six
    // workers run at once.
    held.push_back(rt.spawn([](Rendezvous& r) -> Task<bool> { co_return r.arrive_and_wait(); }(on_workers)));
  }
  for (auto& h : held) EXPECT_TRUE(h.join_blocking().value()) << "the workers never ran all at once";

  Rendezvous in_pool(blocking);
  std::vector<JoinHandle<bool>> jobs;
  for (int i = 0; i < blocking; ++i) {
    jobs.push_back(rt.spawn([](Rendezvous& r) -> Task<bool> {
      // Here the task suspends and frees its worker; the pool thread is what stays held, so four
      // jobs need four pool threads.
      co_return co_await run_blocking([&r] { return r.arrive_and_wait(); });
    }(in_pool)));
  }
  for (auto& h : jobs) EXPECT_TRUE(h.join_blocking().value()) << "the blocking jobs never ran all at once";
  EXPECT_LE(process_threads(), before + workers + blocking);
}

// A task that holds its worker does not hold the runtime's timers and other tasks: another
// worker starts to serve them.
TEST(Runtime, ATaskHoldingItsWorkerLeavesTheOthersServed) {
  Runtime rt({.worker_threads = 4});
  std::atomic<bool> release{false};
  auto holder = rt.spawn([](std::atomic<bool>& release) -> Task<void> {
    while (!release.load()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    co_return;
  }(release));
  auto r = rt.spawn([]() -> Task<int> {
    co_await sleep_for(std::chrono::milliseconds(1));
    co_return 5;
  }()).join_blocking_for(std::chrono::seconds(20));
  // Must come before the assertion: a failed `ASSERT_TRUE` returns from the test, and the holder
  // would go on looping on a flag that no longer exists.
  release.store(true);
  ASSERT_TRUE(r.has_value()) << "the timer was never served";
  EXPECT_EQ(r->value(), 5);
  EXPECT_TRUE(holder.join_blocking().has_value());
}

}  // namespace
}  // namespace kova::async
