// Lock with failure mark: a short blocking lock (never held across a wait) that records
// whether a holder failed while holding it. A marked lock is broken and refuses every
// later use, so no one works on data a failed holder may have left half changed.
#pragma once

#include <exception>
#include <expected>
#include <mutex>
#include <string_view>
#include <type_traits>
#include <utility>

namespace kova::async {

struct LockBroken {
  static constexpr std::string_view text() noexcept { return "lock broken"; }
};

template <class T>
class MarkedLock {
 public:
  class Guard {
   public:
    Guard(Guard&& o) noexcept
        : owner_(std::exchange(o.owner_, nullptr)), lock_(std::move(o.lock_)), exceptions_(o.exceptions_) {}
    Guard& operator=(Guard&&) = delete;
    Guard(const Guard&) = delete;
    ~Guard() {
      // An exception unwinding through the holder is a failure while holding the lock.
      if (owner_ && std::uncaught_exceptions() > exceptions_) owner_->broken_ = true;
    }

    T& operator*() const noexcept { return owner_->value_; }
    T* operator->() const noexcept { return &owner_->value_; }
    // The holder failed: the lock is broken from now on.
    void mark_failed() noexcept { owner_->broken_ = true; }

   private:
    friend class MarkedLock;
    explicit Guard(MarkedLock* owner) : owner_(owner), lock_(owner->mu_), exceptions_(std::uncaught_exceptions()) {}
    MarkedLock* owner_;
    std::unique_lock<std::mutex> lock_;
    int exceptions_;
  };

  template <class... Args>
  explicit MarkedLock(Args&&... args) : value_(std::forward<Args>(args)...) {}
  MarkedLock(const MarkedLock&) = delete;
  MarkedLock& operator=(const MarkedLock&) = delete;

  std::expected<Guard, LockBroken> lock() {
    Guard g(this);
    if (broken_) return std::unexpected(LockBroken{});
    return std::expected<Guard, LockBroken>(std::move(g));
  }

  // Runs `f(T&)` under the lock. An exception escaping `f` breaks the lock and is answered
  // as LockBroken.
  template <class F>
  auto with(F&& f) -> std::expected<std::invoke_result_t<F&, T&>, LockBroken> {
    using R = std::invoke_result_t<F&, T&>;
    std::unique_lock lock(mu_);
    if (broken_) return std::unexpected(LockBroken{});
    try {
      if constexpr (std::is_void_v<R>) {
        f(value_);
        return {};
      } else {
        return f(value_);
      }
    } catch (...) {
      broken_ = true;
      return std::unexpected(LockBroken{});
    }
  }

  bool is_broken() const {
    std::lock_guard lock(mu_);
    return broken_;
  }

 private:
  mutable std::mutex mu_;
  bool broken_ = false;  // guarded by mu_
  T value_;
};

}  // namespace kova::async
