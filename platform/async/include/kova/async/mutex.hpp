// Asynchronous locks: a task waits for them without blocking a worker thread. Both are
// fair: the lock goes to waiters in the order they arrived.
#pragma once

#include <cstddef>
#include <limits>
#include <memory>
#include <optional>
#include <utility>

#include "kova/async/fwd.hpp"
#include "kova/async/semaphore.hpp"

namespace kova::async {

// Access to the guarded value while the lock is held; unlocks when dropped.
template <class T>
class MutexGuard {
 public:
  // The permit keeps only the semaphore core alive; `value` points into the Mutex or RwLock
  // itself, so that object must outlive the guard.
  MutexGuard(SemaphorePermit permit, T* value) noexcept : permit_(std::move(permit)), value_(value) {}
  T& operator*() const noexcept { return *value_; }
  T* operator->() const noexcept { return value_; }
  // Gives the permit back early but leaves `value_` set, so the guard must not be dereferenced
  // afterwards.
  void unlock() noexcept { permit_.release(); }

 private:
  SemaphorePermit permit_;
  T* value_;
};

// With no value to point at, this guard is just the permit; `T&` and a `T` member cannot be formed
// for void.
template <>
class MutexGuard<void> {
 public:
  explicit MutexGuard(SemaphorePermit permit) noexcept : permit_(std::move(permit)) {}
  void unlock() noexcept { permit_.release(); }

 private:
  SemaphorePermit permit_;
};

// Mutex<T> guards a value; Mutex<> is a plain lock.
template <class T = void>
class Mutex {
 public:
  template <class... Args>
  explicit Mutex(Args&&... args) : core_(detail::make_semaphore_core(1)), value_(std::forward<Args>(args)...) {}
  // Deleting the copies also rules out moves, which keeps `value_` at the fixed address that
  // guards and pending lock() tasks point to.
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  // The static coroutine receives its own copy of `core_` rather than `this`, so the core lives as
  // long as the wait does.
  Task<MutexGuard<T>> lock() { return lock_impl(core_, &value_); }
  // Tasks waiting for the lock.
  std::size_t waiting() const { return detail::semaphore_waiting(*core_); }
  std::optional<MutexGuard<T>> try_lock() {
    auto p = detail::semaphore_try_acquire(core_, 1);
    // Also empty when the permit is free but others are already in line, so this call cannot
    // overtake them.
    if (!p) return std::nullopt;
    return MutexGuard<T>(std::move(*p), &value_);
  }

 private:
  static Task<MutexGuard<T>> lock_impl(std::shared_ptr<detail::SemaphoreCore> core, T* value) {
    auto p = co_await detail::semaphore_acquire(core, 1);
    // `p` is dereferenced unchecked because an acquire fails only on a closed semaphore, and this
    // class never closes its core.
    co_return MutexGuard<T>(std::move(*p), value);
  }
  std::shared_ptr<detail::SemaphoreCore> core_;
  T value_;
};

template <>
class Mutex<void> {
 public:
  Mutex() : core_(detail::make_semaphore_core(1)) {}
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  Task<MutexGuard<void>> lock();
  std::size_t waiting() const { return detail::semaphore_waiting(*core_); }
  std::optional<MutexGuard<void>> try_lock() {
    auto p = detail::semaphore_try_acquire(core_, 1);
    if (!p) return std::nullopt;
    return MutexGuard<void>(std::move(*p));
  }

 private:
  static Task<MutexGuard<void>> lock_impl(std::shared_ptr<detail::SemaphoreCore> core);
  std::shared_ptr<detail::SemaphoreCore> core_;
};

template <class T>
class ReadGuard {
 public:
  ReadGuard(SemaphorePermit permit, const T* value) noexcept : permit_(std::move(permit)), value_(value) {}
  const T& operator*() const noexcept { return *value_; }
  const T* operator->() const noexcept { return value_; }

 private:
  SemaphorePermit permit_;
  const T* value_;
};

// Many readers or one writer. A waiting writer holds back readers that come after it.
template <class T>
class RwLock {
 public:
  // A reader takes one permit and a writer takes all of them. With three readers in, 2^30 - 3
  // permits are free, so a writer waits until all three have left.
  static constexpr std::size_t max_readers = std::size_t{1} << 30;

  template <class... Args>
  explicit RwLock(Args&&... args)
      : core_(detail::make_semaphore_core(max_readers)), value_(std::forward<Args>(args)...) {}
  RwLock(const RwLock&) = delete;
  RwLock& operator=(const RwLock&) = delete;

  Task<ReadGuard<T>> read() { return read_impl(core_, &value_); }
  // The MutexGuard here carries `max_readers` permits and returns them together. A task still
  // holding a ReadGuard of this lock must not await this: its own permit would never come back.
  Task<MutexGuard<T>> write() { return write_impl(core_, &value_); }
  std::size_t waiting() const { return detail::semaphore_waiting(*core_); }
  // Fails while a writer is merely waiting, even though permits may be free.
  std::optional<ReadGuard<T>> try_read() {
    auto p = detail::semaphore_try_acquire(core_, 1);
    if (!p) return std::nullopt;
    return ReadGuard<T>(std::move(*p), &value_);
  }
  // Succeeds only with no reader, no writer and an empty line.
  std::optional<MutexGuard<T>> try_write() {
    auto p = detail::semaphore_try_acquire(core_, max_readers);
    if (!p) return std::nullopt;
    return MutexGuard<T>(std::move(*p), &value_);
  }

 private:
  static Task<ReadGuard<T>> read_impl(std::shared_ptr<detail::SemaphoreCore> core, const T* value) {
    auto p = co_await detail::semaphore_acquire(std::move(core), 1);
    co_return ReadGuard<T>(std::move(*p), value);
  }
  static Task<MutexGuard<T>> write_impl(std::shared_ptr<detail::SemaphoreCore> core, T* value) {
    auto p = co_await detail::semaphore_acquire(std::move(core), max_readers);
    co_return MutexGuard<T>(std::move(*p), value);
  }
  std::shared_ptr<detail::SemaphoreCore> core_;
  T value_;
};

}  // namespace kova::async
