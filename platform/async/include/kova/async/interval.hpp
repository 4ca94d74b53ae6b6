// Periodic ticks on the runtime's clock. A tick that was missed (the task was busy past
// it) is skipped, never delivered in a burst: the next tick keeps the original schedule.
#pragma once

#include <optional>

#include "kova/async/clock.hpp"
#include "kova/async/fwd.hpp"

namespace kova::async {

class Interval {
 public:
  // First tick at once (when tick() is first awaited), then every `period`.
  explicit Interval(Duration period) : period_(period) {}
  // First tick at `first`, then every `period` after it.
  Interval(Instant first, Duration period) : period_(period), next_(first) {}

  // Completes at the next tick; answers the instant the tick was due.
  Task<Instant> tick();

  // The next tick one period from now.
  void reset() { next_ = now() + period_; }
  Duration period() const noexcept { return period_; }

 private:
  Duration period_;
  std::optional<Instant> next_;
};

}  // namespace kova::async
