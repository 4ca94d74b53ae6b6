// Fair (first come, first served) counting semaphore. A waiter asking for several permits
// holds back the ones behind it, so no one is starved by smaller requests.
#pragma once

#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include "kova/async/fwd.hpp"

namespace kova::async {

namespace detail {
class SemaphoreCore;
}

struct SemaphoreClosed {
  static constexpr std::string_view text() noexcept { return "semaphore closed"; }
};

// Permits held; given back when dropped (unless forgotten).
class SemaphorePermit {
 public:
  SemaphorePermit() noexcept = default;
  SemaphorePermit(std::shared_ptr<detail::SemaphoreCore> core, std::size_t count) noexcept
      : core_(std::move(core)), count_(count) {}
  SemaphorePermit(SemaphorePermit&& other) noexcept
      : core_(std::move(other.core_)), count_(std::exchange(other.count_, 0)) {}
  SemaphorePermit& operator=(SemaphorePermit&& other) noexcept;
  SemaphorePermit(const SemaphorePermit&) = delete;
  SemaphorePermit& operator=(const SemaphorePermit&) = delete;
  ~SemaphorePermit() { release(); }

  std::size_t count() const noexcept { return count_; }
  // Keeps the permits out of the semaphore for good.
  void forget() noexcept {
    core_.reset();
    count_ = 0;
  }
  // Gives the permits back now.
  void release() noexcept;

 private:
  std::shared_ptr<detail::SemaphoreCore> core_;
  std::size_t count_ = 0;
};

class Semaphore {
 public:
  explicit Semaphore(std::size_t permits);
  ~Semaphore();
  Semaphore(const Semaphore&) = delete;
  Semaphore& operator=(const Semaphore&) = delete;

  // Waits in line for `n` permits; fails only when the semaphore is closed.
  Task<std::expected<SemaphorePermit, SemaphoreClosed>> acquire(std::size_t n = 1) const;
  // Takes `n` permits only if they are free now and nobody is waiting in line.
  std::optional<SemaphorePermit> try_acquire(std::size_t n = 1) const;
  std::size_t available_permits() const noexcept;
  // Tasks waiting in line.
  std::size_t waiting() const;
  void add_permits(std::size_t n) const;
  // Fails every waiting and later acquire; permits held stay valid.
  void close() const;
  bool is_closed() const noexcept;

 private:
  std::shared_ptr<detail::SemaphoreCore> core_;
};

namespace detail {
// For primitives built on the semaphore (mutex, read-write lock, bounded channel).
std::shared_ptr<SemaphoreCore> make_semaphore_core(std::size_t permits);
Task<std::expected<SemaphorePermit, SemaphoreClosed>> semaphore_acquire(std::shared_ptr<SemaphoreCore> core,
                                                                        std::size_t n);
std::optional<SemaphorePermit> semaphore_try_acquire(const std::shared_ptr<SemaphoreCore>& core, std::size_t n);
void semaphore_release(SemaphoreCore& core, std::size_t n) noexcept;
void semaphore_close(SemaphoreCore& core);
std::size_t semaphore_available(const SemaphoreCore& core) noexcept;
std::size_t semaphore_waiting(SemaphoreCore& core);
}  // namespace detail

}  // namespace kova::async
