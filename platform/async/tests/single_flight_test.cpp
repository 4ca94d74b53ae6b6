// Single-flight loads: one load per key for every concurrent caller, callers that give up,
// failures that are not kept, and loads stopped when nobody waits any more.
#include <gtest/gtest.h>

#include <atomic>
#include <expected>
#include <stdexcept>
#include <string>
#include <vector>

#include "kova/async/cancellation.hpp"
#include "kova/async/runtime.hpp"
#include "kova/async/single_flight.hpp"
#include "kova/async/task.hpp"
#include "test_support.hpp"

namespace kova::async {
namespace {

using Answer = std::expected<int, std::string>;
using Flights = KeyedSingleFlight<std::string, Answer>;
using Outcome = std::expected<Answer, Cancelled>;

// A load that waits for the gate, counts itself and answers what the test set.
struct Loader {
  // Atomic because loads count on the workers while the test thread reads.
  std::atomic<int> started{0};
  std::atomic<int> stopped{0};
  // Shared by all loads of this loader. Once cancelled it stays open, so later loads pass straight
  // through.
  CancellationToken gate;
  // Not atomic: a test may change it only while no load is running, as between two `block_on`
  // calls.
  Answer answer = 42;

  auto load() {
    return [this](CancellationToken stop) -> Task<Answer> {
      ++started;
      // Empty when `stop` fires before the gate opens, which is how the load learns that it is no
      // longer wanted.
      auto opened = co_await stop.run_until_cancelled(gate.cancelled());
      if (!opened) {
        ++stopped;
        co_return std::unexpected(std::string("stopped"));
      }
      co_return answer;
    };
  }
};

// The result has two layers: the outer error means this caller gave up, the inner one is the
// load's own answer or failure. `flights` and `loader` are references and must outlive the task.
Task<Outcome> ask(const Flights& flights, std::string key, CancellationToken token, Loader& loader) {
  co_return co_await flights.run(std::move(key), std::move(token), loader.load());
}

struct SingleFlight : ::testing::Test {
  // Declared first and so destroyed last, after `loader` and `flights`; a test therefore joins its
  // callers before it returns.
  Runtime rt{{.worker_threads = 4}};
  Flights flights;
  Loader loader;
};

TEST_F(SingleFlight, HundredConcurrentCallersShareOneLoad) {
  std::vector<JoinHandle<Outcome>> callers;
  for (int i = 0; i < 100; ++i) callers.push_back(rt.spawn(ask(flights, "AAPL", CancellationToken(), loader)));
  // The gate may open only after all 100 have joined. Opened earlier, the load could finish while
  // some callers were still to come, and one of them would start a second load.
  ASSERT_TRUE(test::eventually([&] { return flights.waiters("AAPL") == 100; }));
  EXPECT_EQ(flights.in_flight(), 1u);
  loader.gate.cancel();
  for (auto& c : callers) {
    auto got = c.join_blocking();
    // `got` is the join result, `*got` the caller's outcome and `**got` the load's answer.
    ASSERT_TRUE(got && *got);
    EXPECT_EQ(**got, Answer(42));
  }
  EXPECT_EQ(loader.started.load(), 1);
  EXPECT_EQ(flights.in_flight(), 0u);
}

TEST_F(SingleFlight, ACallerThatGivesUpLeavesTheLoadToTheOthers) {
  CancellationToken impatient;
  auto quitter = rt.spawn(ask(flights, "AAPL", impatient, loader));
  auto stayer = rt.spawn(ask(flights, "AAPL", CancellationToken(), loader));
  ASSERT_TRUE(test::eventually([&] { return flights.waiters("AAPL") == 2; }));
  impatient.cancel();
  auto quit = quitter.join_blocking();
  // Giving up is a normal return of the task, so the join succeeds and the cancellation sits one
  // layer further in.
  ASSERT_TRUE(quit);
  EXPECT_FALSE(*quit);  // Cancelled
  EXPECT_EQ(flights.waiters("AAPL"), 1u);
  EXPECT_EQ(loader.stopped.load(), 0);
  loader.gate.cancel();
  auto stayed = stayer.join_blocking();
  ASSERT_TRUE(stayed && *stayed);
  EXPECT_EQ(**stayed, Answer(42));
  EXPECT_EQ(loader.started.load(), 1);
}

TEST_F(SingleFlight, WhenEveryCallerLeftTheLoadIsStoppedAndForgotten) {
  CancellationToken a, b;
  auto first = rt.spawn(ask(flights, "AAPL", a, loader));
  auto second = rt.spawn(ask(flights, "AAPL", b, loader));
  ASSERT_TRUE(test::eventually([&] { return flights.waiters("AAPL") == 2; }));
  a.cancel();
  b.cancel();
  ASSERT_TRUE(first.join_blocking());
  ASSERT_TRUE(second.join_blocking());
  // Polled, because the callers may return before the load has noticed its stop and counted
  // itself.
  ASSERT_TRUE(test::eventually([&] { return loader.stopped.load() == 1; }));
  EXPECT_EQ(flights.in_flight(), 0u);
  // The next caller starts a load of its own.
  loader.gate.cancel();
  auto next = rt.block_on(ask(flights, "AAPL", CancellationToken(), loader));
  ASSERT_TRUE(next && *next);
  EXPECT_EQ(**next, Answer(42));
  // One load that was stopped plus one that ran to its end.
  EXPECT_EQ(loader.started.load(), 2);
}

TEST_F(SingleFlight, AFailureIsNotKeptAndKeysLoadApart) {
  loader.gate.cancel();
  loader.answer = std::unexpected(std::string("unavailable"));
  auto failed = rt.block_on(ask(flights, "AAPL", CancellationToken(), loader));
  ASSERT_TRUE(failed && *failed);
  EXPECT_EQ(**failed, Answer(std::unexpected(std::string("unavailable"))));
  loader.answer = 7;
  auto again = rt.block_on(ask(flights, "AAPL", CancellationToken(), loader));
  ASSERT_TRUE(again && *again);
  EXPECT_EQ(**again, Answer(7));
  auto other = rt.block_on(ask(flights, "MSFT", CancellationToken(), loader));
  ASSERT_TRUE(other && *other);
  // The failure, the retry under the same key and the other key make three loads; a kept failure
  // would have left the count at two.
  EXPECT_EQ(loader.started.load(), 3);
  // A caller whose token already fired starts nothing.
  CancellationToken fired;
  fired.cancel();
  auto none = rt.block_on(ask(flights, "AAPL", fired, loader));
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  // The gate is open, so a load started by the last call would have raised the count to four.
  EXPECT_EQ(loader.started.load(), 3);
}

TEST_F(SingleFlight, AnExceptionOfTheLoadReachesEveryCaller) {
  auto throwing = [](CancellationToken) -> Task<Answer> {
    throw std::runtime_error("load broke");
    // Makes this a coroutine, so the exception is thrown when the load runs and not when it is
    // called.
    co_return 0;
  };
  auto got = rt.block_on([](const Flights& flights, auto load) -> Task<std::string> {
    // Caught inside the task, where the original type is still visible; outside, it would have
    // arrived as a `JoinError`.
    try {
      (void)co_await flights.run("AAPL", CancellationToken(), load);
    } catch (const std::runtime_error& e) {
      co_return std::string(e.what());
    }
    co_return std::string("no exception");
  }(flights, throwing));
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, "load broke");
  // A load that threw must leave no entry behind, or the next caller for the key would join a dead
  // flight.
  EXPECT_EQ(flights.in_flight(), 0u);
}

}  // namespace
}  // namespace kova::async
