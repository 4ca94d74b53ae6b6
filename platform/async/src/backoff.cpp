/*
 * Computes retry delays that double up to a cap, plus random jitter, and restarts the count when
 * an up period lasted at least the steady time.
 */
#include "kova/async/backoff.hpp"

#include <algorithm>
#include <limits>
#include <random>

namespace kova::async {

Duration BackoffSchedule::base(std::uint32_t n) const noexcept {
  if (n == 0) return std::min(first / 2, cap);
  Duration d = first;
  // With first = 1 s and cap = 5 s, n = 4 doubles to 8 s and the final min trims it to 5 s.
  for (std::uint32_t i = 1; i < n && d < cap; ++i) d *= 2;
  return std::min(d, cap);
}

Duration BackoffSchedule::wait(std::uint32_t n) const {
  Duration d = base(n);
  if (jitter > Duration::zero()) {
    thread_local std::mt19937_64 generator{std::random_device{}()};
    std::uniform_int_distribution<Duration::rep> spread(0, jitter.count() - 1);
    d += Duration(spread(generator));
  }
  return d;
}

void Backoff::up(Instant at) noexcept {
  if (!up_since_) up_since_ = at;
}

Duration Backoff::dropped(Instant at) {
  if (up_since_ && at - *up_since_ >= schedule_.steady) drops_ = 0;
  up_since_.reset();
  if (drops_ < std::numeric_limits<std::uint32_t>::max()) ++drops_;
  return schedule_.wait(drops_);
}

}  // namespace kova::async
