// The reconnect schedule: doubling to the cap with jitter, and a count that starts over only after
// a connection stayed up long enough.
#include <gtest/gtest.h>

#include <chrono>
#include <limits>

#include "kova/async/backoff.hpp"

namespace kova::async {
namespace {

using namespace std::chrono_literals;

TEST(Backoff, WaitsDoubleToTheCapWithJitter) {
  const BackoffSchedule schedule;
  struct Case {
    std::uint32_t drops;
    Duration base;
  };
  const Case cases[] = {{0, 500ms}, {1, 1s}, {2, 2s}, {3, 4s}, {5, 16s}, {6, 30s}, {40, 30s},
                        {std::numeric_limits<std::uint32_t>::max(), 30s}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.drops);
    EXPECT_EQ(schedule.base(c.drops), c.base);
    for (int i = 0; i < 50; ++i) {
      const auto d = schedule.wait(c.drops);
      EXPECT_GE(d, c.base);
      EXPECT_LT(d, c.base + 250ms);
    }
  }
}

// A peer that takes the connection and drops it at once, and one that serves a while before it
// drops, read off the same counter.
TEST(Backoff, StartsOverOnlyAfterAConnectionStayedUp) {
  const BackoffSchedule schedule{.first = 1s, .cap = 30s, .steady = 30s, .jitter = Duration::zero()};
  Backoff backoff(schedule);
  Instant t{};
  struct Step {
    Duration up_for;  // how long the connection stayed up before this drop; negative: never up
    Duration wait;
  };
  const Step steps[] = {
      {-1s, 1s}, {0s, 2s}, {1s, 4s}, {-1s, 8s}, {29s, 16s}, {0s, 30s}, {0s, 30s},
      {30s, 1s},  // up the steady time: a first drop again
      {0s, 2s},   {35s, 1s}, {-1s, 2s},
  };
  for (std::size_t i = 0; i < std::size(steps); ++i) {
    SCOPED_TRACE(i);
    if (steps[i].up_for >= 0s) {
      backoff.up(t);
      backoff.up(t + steps[i].up_for / 2);  // only the first notice of a connection counts
      t += steps[i].up_for;
    }
    EXPECT_EQ(backoff.dropped(t), steps[i].wait);
    t += steps[i].wait;
  }
  EXPECT_EQ(backoff.drops(), 2u);
}

}  // namespace
}  // namespace kova::async
