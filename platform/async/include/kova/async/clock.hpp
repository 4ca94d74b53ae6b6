// Time on the runtime: a replaceable clock, sleeps and time limits. Every timer goes
// through the clock, so a test with a ManualClock runs a 60 s rule in microseconds.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string_view>
#include <type_traits>
#include <utility>

#include "kova/async/fwd.hpp"

namespace kova::async {

class Clock {
 public:
  virtual ~Clock() = default;
  virtual Instant now() const noexcept = 0;
  virtual WallTime wall_now() const noexcept = 0;
  // Completes at `deadline` (at once when it has passed); cancellable like any wait.
  virtual Task<void> sleep_until(Instant deadline) = 0;
};

// The steady clock and the system wall clock; timers are Asio steady timers.
std::shared_ptr<Clock> make_system_clock();

// A clock that only moves when told to. advance() fires every timer that falls due, in
// deadline order; the woken tasks then run on the runtime as usual.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(WallTime wall_start = WallTime{});
  ~ManualClock() override;

  Instant now() const noexcept override;
  WallTime wall_now() const noexcept override;
  Task<void> sleep_until(Instant deadline) override;

  void advance(Duration by);
  // Timers registered and not yet fired.
  std::size_t sleepers() const;
  // The earliest deadline among them: lets a test see that a task has taken up a new wait.
  std::optional<Instant> next_deadline() const;
  // Blocks the calling (test) thread until at least `count` timers are registered, or
  // `limit` of real time passed; answers whether the count was reached.
  bool wait_for_sleepers(std::size_t count,
                         std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

  class Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

// The clock of the current runtime (the system clock outside a runtime).
Clock& current_clock() noexcept;
inline Instant now() noexcept { return current_clock().now(); }
inline WallTime wall_now() noexcept { return current_clock().wall_now(); }

// Both read the clock when the returned task starts, on the runtime it runs on.
Task<void> sleep_for(Duration d);
Task<void> sleep_until(Instant deadline);

// The error of an operation that ran past its time limit.
struct TimedOut {
  Duration limit{};
  static constexpr std::string_view text() noexcept { return "timed out"; }
};

namespace detail {

// Runs both until the first finishes, then cancels the other and waits for it. An
// exception of the first to finish is rethrown.
Task<void> race(Task<void> a, Task<void> b);

template <class T>
DependentTask<void, T> store_into(Task<T> op, std::optional<std::conditional_t<std::is_void_v<T>, bool, T>>& out) {
  if constexpr (std::is_void_v<T>) {
    co_await std::move(op);
    out.emplace(true);
  } else {
    out.emplace(co_await std::move(op));
  }
}

}  // namespace detail

// Runs `op` under a deadline on the current clock. A result that arrives together with
// the deadline is kept, never dropped.
template <class T>
Task<std::expected<T, TimedOut>> with_deadline(Task<T> op, Instant deadline, Duration limit = {}) {
  std::optional<std::conditional_t<std::is_void_v<T>, bool, T>> out;
  co_await detail::race(detail::store_into(std::move(op), out), sleep_until(deadline));
  if (!out) co_return std::unexpected(TimedOut{limit});
  if constexpr (std::is_void_v<T>) {
    co_return std::expected<void, TimedOut>{};
  } else {
    co_return std::move(*out);
  }
}

// The limit starts when the returned task starts, on the clock of the runtime it runs on.
template <class T>
Task<std::expected<T, TimedOut>> with_timeout(Task<T> op, Duration limit) {
  co_return co_await with_deadline(std::move(op), now() + limit, limit);
}

}  // namespace kova::async
