// A manual clock whose pending timers can be seen by their length: a test waits until the timer
// it means is set (a 500 ms pause, say, while a 20 s limit on a request is also pending) and
// then moves the clock by exactly that much, never past a limit it did not mean to reach.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <set>

#include "kova/async/clock.hpp"
#include "kova/async/task.hpp"

namespace kova::app::test_support {

class TimerClock final : public async::Clock {
 public:
  explicit TimerClock(async::WallTime wall_start = async::WallTime{}) : inner_(wall_start) {}

  async::Instant now() const noexcept override { return inner_.now(); }
  async::WallTime wall_now() const noexcept override { return inner_.wall_now(); }
  async::Task<void> sleep_until(async::Instant deadline) override;

  void advance(async::Duration by) { inner_.advance(by); }
  std::size_t sleepers() const { return inner_.sleepers(); }
  bool wait_for_sleepers(std::size_t count, std::chrono::milliseconds limit = std::chrono::seconds(10)) const {
    return inner_.wait_for_sleepers(count, limit);
  }
  // Waits until a timer due `after` from now is set; gives up when `stop` holds (checked every
  // 10 ms) or after `limit` of real time. Answers whether the timer is set.
  bool wait_for_timer(async::Duration after, const std::function<bool()>& stop = {},
                      std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

 private:
  static async::Task<void> wait(TimerClock* self, async::Instant deadline);

  async::ManualClock inner_;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::multiset<async::Instant> deadlines_;  // of the timers set and neither fired nor cancelled
};

}  // namespace kova::app::test_support
