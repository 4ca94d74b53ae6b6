// First-of waits: the first finisher stops the others, each keeps its own result, and the
// random order covers every index.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <vector>

#include "kova/async/clock.hpp"
#include "kova/async/mpsc.hpp"
#include "kova/async/runtime.hpp"
#include "kova/async/select.hpp"
#include "kova/async/task.hpp"

namespace kova::async {
namespace {

using namespace std::chrono_literals;

struct Outcome {
  std::optional<std::optional<int>> received;
  std::optional<bool> slept;
};

Task<Outcome> wait_first(std::shared_ptr<mpsc::Receiver<int>> rx) {
  Outcome out;
  std::vector<Task<void>> waits;
  waits.push_back(into(rx->recv(), out.received));
  waits.push_back(into(sleep_for(60s), out.slept));
  co_await first_of(std::move(waits));
  co_return out;
}

TEST(FirstOf, TheFirstToFinishStopsTheOthers) {
  auto clock = std::make_shared<ManualClock>();
  Runtime rt{{.worker_threads = 2, .clock = clock}};
  auto [tx, rx] = mpsc::channel<int>(4);
  auto shared_rx = std::make_shared<mpsc::Receiver<int>>(std::move(rx));

  // A value arrives: the sleep is stopped and leaves no timer behind.
  auto first = rt.spawn(wait_first(shared_rx));
  ASSERT_TRUE(clock->wait_for_sleepers(1));
  ASSERT_TRUE(tx.try_send(7));
  auto got = first.join_blocking().value();
  EXPECT_EQ(got.received, std::optional<std::optional<int>>(7));
  EXPECT_FALSE(got.slept);
  EXPECT_EQ(clock->sleepers(), 0u);

  // The time runs out: nothing was taken from the channel, so the next value waits there.
  auto second = rt.spawn(wait_first(shared_rx));
  ASSERT_TRUE(clock->wait_for_sleepers(1));
  clock->advance(60s);
  auto slept = second.join_blocking().value();
  EXPECT_TRUE(slept.slept);
  EXPECT_FALSE(slept.received);
  ASSERT_TRUE(tx.try_send(8));
  EXPECT_EQ(shared_rx->try_recv().value(), 8);
}

TEST(FirstOf, RandomOrderIsAPermutation) {
  for (int i = 0; i < 20; ++i) {
    auto order = random_order(5);
    std::sort(order.begin(), order.end());
    EXPECT_EQ(order, (std::vector<std::size_t>{0, 1, 2, 3, 4}));
  }
  EXPECT_TRUE(random_order(0).empty());
}

}  // namespace
}  // namespace kova::async
