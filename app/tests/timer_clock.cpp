// The manual clock with its timers' deadlines in view.
#include "timer_clock.hpp"

namespace kova::app::test_support {

namespace {

// Keeps the deadline listed while its timer waits: removed when the wait ends or is cancelled.
class Listed {
 public:
  Listed(std::mutex& mu, std::condition_variable& cv, std::multiset<async::Instant>& deadlines, async::Instant at)
      : mu_(mu), deadlines_(deadlines) {
    {
      // The lock covers the insert only and is released before the notify, so a woken waiter can
      // take the mutex at once.
      std::lock_guard lock(mu_);
      it_ = deadlines_.insert(at);
    }
    cv.notify_all();
  }
  ~Listed() {
    std::lock_guard lock(mu_);
    // Erasing by iterator removes this timer's entry alone; erasing by value would also drop other
    // timers due at the same instant.
    deadlines_.erase(it_);
  }
  Listed(const Listed&) = delete;
  Listed& operator=(const Listed&) = delete;

 private:
  std::mutex& mu_;
  std::multiset<async::Instant>& deadlines_;
  std::multiset<async::Instant>::iterator it_;
};

}  // namespace

async::Task<void> TimerClock::sleep_until(async::Instant deadline) { return wait(this, deadline); }

async::Task<void> TimerClock::wait(TimerClock* self, async::Instant deadline) {
  // This lives in the coroutine's frame, so destroying the frame while it is suspended unlists the
  // deadline too.
  Listed listed(self->mu_, self->cv_, self->deadlines_, deadline);
  co_await self->inner_.sleep_until(deadline);
}

bool TimerClock::wait_for_timer(async::Duration after, const std::function<bool()>& stop,
                                std::chrono::milliseconds limit) const {
  // Real time is used because the manual clock stands still until a test moves it.
  const auto give_up = std::chrono::steady_clock::now() + limit;
  std::unique_lock lock(mu_);
  for (;;) {
    // The match is exact: a 500 ms timer is found with 400 ms once the clock has moved 100 ms.
    if (deadlines_.contains(inner_.now() + after)) return true;
    // `stop` runs with the mutex held, so it must not call back into this clock's timer functions.
    if ((stop && stop()) || std::chrono::steady_clock::now() >= give_up) return false;
    cv_.wait_for(lock, std::chrono::milliseconds(10));
  }
}

}  // namespace kova::app::test_support
