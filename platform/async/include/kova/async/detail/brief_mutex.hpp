// A mutex for critical sections of a few hundred nanoseconds that many workers take at
// once (a channel's ring, a wait list). A contended lock spins briefly before it parks the
// thread: parking and waking cost microseconds in the kernel, far longer than the section.
#pragma once

#include <atomic>
#include <cstdint>

namespace kova::async::detail {

class BriefMutex {
 public:
  BriefMutex() = default;
  BriefMutex(const BriefMutex&) = delete;
  BriefMutex& operator=(const BriefMutex&) = delete;

  void lock() noexcept {
    std::uint32_t free = 0;
    if (!state_.compare_exchange_strong(free, locked, std::memory_order_acquire, std::memory_order_relaxed)) {
      lock_contended();
    }
  }
  bool try_lock() noexcept {
    std::uint32_t free = 0;
    return state_.compare_exchange_strong(free, locked, std::memory_order_acquire, std::memory_order_relaxed);
  }
  void unlock() noexcept {
    if (state_.exchange(0, std::memory_order_release) == parked) wake_one();
  }

 private:
  static constexpr std::uint32_t locked = 1;
  static constexpr std::uint32_t parked = 2;  // locked, and a thread may sleep on it

  void lock_contended() noexcept;
  void wake_one() noexcept;

  std::atomic<std::uint32_t> state_{0};
};

}  // namespace kova::async::detail
