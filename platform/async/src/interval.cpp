// Periodic ticks: the schedule keeps its phase when ticks were missed.
#include "kova/async/interval.hpp"

#include "kova/async/task.hpp"

namespace kova::async {

Task<Instant> Interval::tick() {
  if (!next_) next_ = now();
  co_await sleep_until(*next_);
  Instant due = *next_;
  Instant current = now();
  Instant following = due + period_;
  if (following <= current) {
    // Skip what was missed while keeping the phase of the schedule.
    auto behind = (current - due) / period_;
    following = due + period_ * (behind + 1);
  }
  next_ = following;
  co_return due;
}

}  // namespace kova::async
