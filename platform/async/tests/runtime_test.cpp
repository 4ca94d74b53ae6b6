// Tasks, join handles, abort, the blocking pool and shutdown.
#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include <atomic>
#include <stdexcept>
#include <thread>

#include "kova/async/cancellation.hpp"
#include "kova/async/clock.hpp"
#include "kova/async/runtime.hpp"
#include "kova/async/task.hpp"
#include "kova/log/log.hpp"
#include "test_support.hpp"

namespace kova::async {
namespace {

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
  for (int i = 0; i < 4; ++i) boost::asio::post(rt.io_context(), [] { throw std::runtime_error("stray"); });
  ASSERT_TRUE(test::eventually([&] { return capture.events("worker_handler_failed").size() == 4; }));
  EXPECT_EQ(capture.events("worker_handler_failed").front().line, "event=worker_handler_failed error=stray");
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
  EXPECT_FALSE(h.join_blocking_for(std::chrono::milliseconds(20)));
  go.cancel();
  auto r = h.join_blocking_for(std::chrono::seconds(30));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->value(), 7);
}

TEST(Runtime, RunBlockingRunsOffTheWorkersAndResumes) {
  Runtime rt({.worker_threads = 2, .blocking_threads = 2});
  auto r = rt.block_on([]() -> Task<std::pair<std::thread::id, std::thread::id>> {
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
    co_await run_blocking([&] { ++ran; });
    co_await run_blocking([]() -> int { throw std::runtime_error("disk"); });
  }(ran));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().text(), "disk");
  EXPECT_EQ(ran.load(), 1);
}

TEST(Runtime, BlockingJoinOnAWorkerIsRefusedInsteadOfHanging) {
  Runtime rt({.worker_threads = 1});
  CancellationToken never;
  auto r = rt.block_on([](CancellationToken t) -> Task<std::string> {
    auto other = spawn(t.cancelled());
    auto joined = other.join_blocking();
    other.abort();
    co_return std::string(joined.error().text());
  }(never));
  EXPECT_EQ(r.value(), "blocking join on a runtime worker");
}

TEST(Runtime, AbortRightAfterSpawnIsNotLost) {
  Runtime rt({.worker_threads = 4});
  CancellationToken never;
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

}  // namespace
}  // namespace kova::async
