// System and manual clocks, sleeps, and the race under time limits and cancellation.
#include "kova/async/clock.hpp"

#include <algorithm>
#include <condition_variable>
#include <vector>

#include "kova/async/runtime.hpp"
#include "wait_core.hpp"

namespace kova::async {

namespace asio = boost::asio;

namespace {

class SystemClock final : public Clock {
 public:
  Instant now() const noexcept override { return std::chrono::steady_clock::now(); }
  WallTime wall_now() const noexcept override {
    return std::chrono::time_point_cast<Duration>(std::chrono::system_clock::now());
  }
  Task<void> sleep_until(Instant deadline) override {
    asio::steady_timer timer(co_await asio::this_coro::executor, deadline);
    co_await timer.async_wait(asio::use_awaitable);
  }
};

}  // namespace

std::shared_ptr<Clock> make_system_clock() { return std::make_shared<SystemClock>(); }

Clock& current_clock() noexcept {
  if (auto* rt = Runtime::current()) return rt->clock();
  // Shared by callers on threads with no current runtime.
  static SystemClock fallback;
  return fallback;
}

Task<void> sleep_for(Duration d) {
  // The same clock gives the current time and does the waiting, so the deadline is measured on the
  // clock that must reach it.
  auto& clock = current_clock();
  co_await clock.sleep_until(clock.now() + d);
}

Task<void> sleep_until(Instant deadline) { co_await current_clock().sleep_until(deadline); }

// Held through a shared_ptr so that a sleeping coroutine can keep the lock and the list of
// sleepers alive by itself.
class ManualClock::Impl final : public detail::WaitOwner {
 public:
  Instant now{};
  WallTime wall{};
  std::condition_variable_any registered;  // waits on `mu`
};

ManualClock::ManualClock(WallTime wall_start) : impl_(std::make_shared<Impl>()) {
  impl_->wall = wall_start;
}
ManualClock::~ManualClock() = default;

Instant ManualClock::now() const noexcept {
  std::lock_guard lock(impl_->mu);
  return impl_->now;
}

WallTime ManualClock::wall_now() const noexcept {
  std::lock_guard lock(impl_->mu);
  return impl_->wall;
}

Task<void> ManualClock::sleep_until(Instant deadline) {
  // The lambda captures nothing and takes impl as a parameter: parameters are copied into the
  // coroutine frame, while captures would die with the temporary lambda.
  return [](std::shared_ptr<Impl> impl, Instant deadline) -> Task<void> {
    detail::WaitTicket ticket;
    {
      std::lock_guard lock(impl->mu);
      // A deadline equal to the current time counts as reached, matching the comparison in
      // advance.
      if (deadline <= impl->now) co_return;
      auto node = impl->make_linked_node();
      node->deadline = deadline;
      ticket = detail::WaitTicket(std::move(node));
    }
    // Tells wait_for_sleepers that the count has grown; the lock is already released, so the
    // thread it wakes can take it.
    impl->registered.notify_all();
    co_await detail::WaitTicket::wait(std::move(ticket));
  }(impl_, deadline);
}

void ManualClock::advance(Duration by) {
  // Declared before the lock, so it is destroyed only after the mutex has been released.
  detail::Completions out;
  std::lock_guard lock(impl_->mu);
  impl_->now += by;
  impl_->wall += by;
  // Collected first, because waking a node takes it off the list this loop walks.
  std::vector<detail::WaitNode*> due;
  for (auto* n = impl_->front(); n; n = n->next) {
    if (n->deadline <= impl_->now) due.push_back(n);
  }
  // Sleepers wake in deadline order, and equal deadlines keep their list order. Advancing from 0
  // by 10 with deadlines 7, 3 and 12 wakes 3, then 7, and leaves 12 asleep; the clock already
  // reads 10 for both.
  std::stable_sort(due.begin(), due.end(),
                   [](const detail::WaitNode* a, const detail::WaitNode* b) { return a->deadline < b->deadline; });
  for (auto* n : due) impl_->wake(*n, out);
}

std::size_t ManualClock::sleepers() const {
  std::lock_guard lock(impl_->mu);
  return impl_->linked_count();
}

std::optional<Instant> ManualClock::next_deadline() const {
  std::lock_guard lock(impl_->mu);
  std::optional<Instant> earliest;
  for (auto* n = impl_->front(); n; n = n->next) {
    if (!earliest || n->deadline < *earliest) earliest = n->deadline;
  }
  return earliest;
}

bool ManualClock::wait_for_sleepers(std::size_t count, std::chrono::milliseconds limit) const {
  std::unique_lock lock(impl_->mu);
  // Returns at once if enough sleepers are linked already, and false if the limit passes first.
  return impl_->registered.wait_for(lock, limit, [&] { return impl_->linked_count() >= count; });
}

namespace detail {

Task<void> race(Task<void> a, Task<void> b) {
  auto ex = co_await asio::this_coro::executor;
  // The loser is cancelled as the winner ends, at whatever point it has reached: each side
  // keeps what it throws as a value, so no cancellation leaves its spawned thread.
  std::exception_ptr fa;
  std::exception_ptr fb;
  // The group finishes only when both sides have ended, so fa and fb outlive the coroutines that
  // write to them.
  auto [order, ea, eb] = co_await asio::experimental::make_parallel_group(
                             asio::co_spawn(ex, contained(std::move(a), fa), asio::deferred),
                             asio::co_spawn(ex, contained(std::move(b), fb), asio::deferred))
                             .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  // Only the side that finished first decides the outcome: order[0] is its index, and whatever the
  // loser threw, its cancellation included, is dropped.
  auto first = order[0] == 0 ? (ea ? ea : fa) : (eb ? eb : fb);
  if (first) std::rethrow_exception(first);
}

}  // namespace detail

}  // namespace kova::async
