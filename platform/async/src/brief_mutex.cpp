// The slow paths of BriefMutex: a short spin, then a futex.
#include "kova/async/detail/brief_mutex.hpp"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace kova::async::detail {

namespace {

// About a microsecond of waiting: longer than the sections this lock guards, far shorter
// than a park and a wake.
constexpr int spin_rounds = 100;

inline void relax() noexcept {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

void futex_wait(std::atomic<std::uint32_t>& word, std::uint32_t expected) noexcept {
  // Returns at once when the word no longer holds `expected`; a spurious return only costs
  // another look.
  syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAIT_PRIVATE, expected, nullptr, nullptr, 0);
}

void futex_wake_one(std::atomic<std::uint32_t>& word) noexcept {
  syscall(SYS_futex, reinterpret_cast<std::uint32_t*>(&word), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}

}  // namespace

void BriefMutex::lock_contended() noexcept {
  for (int i = 0; i < spin_rounds; ++i) {
    relax();
    std::uint32_t seen = state_.load(std::memory_order_relaxed);
    if (seen == 0 &&
        state_.compare_exchange_weak(seen, locked, std::memory_order_acquire, std::memory_order_relaxed)) {
      return;
    }
  }
  // Marked parked before sleeping, so the holder's unlock wakes a sleeper; whoever takes the
  // lock from here keeps the mark, since more sleepers may remain.
  while (state_.exchange(parked, std::memory_order_acquire) != 0) futex_wait(state_, parked);
}

void BriefMutex::wake_one() noexcept { futex_wake_one(state_); }

}  // namespace kova::async::detail
