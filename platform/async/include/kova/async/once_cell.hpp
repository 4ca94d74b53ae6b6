// Set-once cell: holds a value stored at most once, read without a lock. The async
// initialisers are single-flight: one caller builds while the others wait; a failed build
// stores nothing, so the next caller tries again.
#pragma once

#include <atomic>
#include <expected>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

#include "kova/async/fwd.hpp"
#include "kova/async/mutex.hpp"

namespace kova::async {

template <class T>
class OnceCell {
 public:
  OnceCell() = default;
  OnceCell(const OnceCell&) = delete;
  OnceCell& operator=(const OnceCell&) = delete;

  // The stored value, or null while empty.
  const T* get() const noexcept { return ready_.load(std::memory_order_acquire) ? &*value_ : nullptr; }
  bool is_set() const noexcept { return ready_.load(std::memory_order_acquire); }

  // Stores into an empty cell; false (the value is dropped, the first kept) when set.
  bool set(T value) {
    std::lock_guard lock(store_mu_);
    if (ready_.load(std::memory_order_relaxed)) return false;
    value_.emplace(std::move(value));
    ready_.store(true, std::memory_order_release);
    return true;
  }

  // Stores unless set, then answers what the cell holds (ours or the earlier value).
  const T& offer(T value) {
    set(std::move(value));
    return *get();
  }

  // `init()` answers Task<T>. Only one caller runs it at a time.
  template <class F>
  Task<const T*> get_or_init(F init) {
    if (auto* v = get()) co_return v;
    auto guard = co_await init_lock_.lock();
    if (auto* v = get()) co_return v;
    T built = co_await init();
    co_return &offer(std::move(built));
  }

  // `init()` answers Task<std::expected<T, E>>; its error is answered and the cell stays
  // empty for the next caller.
  template <class F>
  auto get_or_try_init(F init)
      -> Task<std::expected<const T*, typename std::invoke_result_t<F&>::value_type::error_type>> {
    if (auto* v = get()) co_return v;
    auto guard = co_await init_lock_.lock();
    if (auto* v = get()) co_return v;
    auto built = co_await init();
    if (!built) co_return std::unexpected(std::move(built.error()));
    co_return &offer(std::move(*built));
  }

 private:
  std::atomic<bool> ready_{false};
  std::optional<T> value_;
  std::mutex store_mu_;
  Mutex<> init_lock_;
};

}  // namespace kova::async
