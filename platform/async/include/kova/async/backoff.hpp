// The waits of a stream that reconnects. Each drop in a row waits twice as long as the one before,
// from `first` up to `cap`, plus a random jitter so that many clients dropped together do not all
// dial again together; the count starts over only once a connection has stayed up `steady`, so a
// peer that accepts and drops at once is not dialled every second, and a stream that served for a
// while is dialled again soon after it drops.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

#include "kova/async/clock.hpp"
#include "kova/async/fwd.hpp"

namespace kova::async {

struct BackoffSchedule {
  Duration first = std::chrono::seconds(1);  // after the first drop of a row
  Duration cap = std::chrono::seconds(30);
  Duration steady = std::chrono::seconds(30);        // up this long: the next drop is a first one
  Duration jitter = std::chrono::milliseconds(250);  // under this much more, at random

  // The wait before jitter after the nth drop in a row: first * 2^(n-1) up to the cap (n = 0
  // gives half of first).
  Duration base(std::uint32_t n) const noexcept;
  // base(n) plus a jitter from 0 to just under `jitter`.
  Duration wait(std::uint32_t n) const;
};

class Backoff {
 public:
  explicit Backoff(BackoffSchedule schedule = {}) noexcept : schedule_(schedule) {}

  // A connection is up and serving (listening, subscribed) from `at`.
  void up(Instant at = now()) noexcept;
  // The connection dropped or could not be made at `at`: counts the drop and answers the wait
  // before the next dial.
  Duration dropped(Instant at = now());
  // Drops in a row so far (0 before the first, and again after a steady connection until it drops).
  std::uint32_t drops() const noexcept { return drops_; }
  const BackoffSchedule& schedule() const noexcept { return schedule_; }

 private:
  BackoffSchedule schedule_;
  std::uint32_t drops_ = 0;
  std::optional<Instant> up_since_;
};

}  // namespace kova::async
