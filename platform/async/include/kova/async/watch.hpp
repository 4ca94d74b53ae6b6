// Watch channel: one current value with a version. Receivers read the latest value and
// wait for the next change; a replacement that changes nothing wakes nobody.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string_view>
#include <utility>

#include "kova/async/detail/wait.hpp"
#include "kova/async/fwd.hpp"

namespace kova::async::watch {

// The sender is gone (for receivers) or every receiver is gone (for send).
struct Closed {
  static constexpr std::string_view text() noexcept { return "channel closed"; }
};

template <class T>
struct SendError {
  T value;
  static constexpr std::string_view text() noexcept { return "no receivers"; }
};

template <class T>
class Receiver;

namespace detail {

template <class T>
struct State {
  explicit State(T initial) : value(std::move(initial)) {}
  mutable std::shared_mutex mu;
  T value;
  std::uint64_t version = 0;
  bool sender_gone = false;
  std::size_t receivers = 0;
  async::detail::WaitList waiters;
};

template <class T>
struct Seen {
  Seen(std::shared_ptr<State<T>> s, std::uint64_t v) : state(std::move(s)), version(v) {
    std::unique_lock lock(state->mu);
    ++state->receivers;
  }
  ~Seen() {
    std::unique_lock lock(state->mu);
    --state->receivers;
  }
  std::shared_ptr<State<T>> state;
  // Only this receiver writes it; compared with the state's version under its lock.
  std::atomic<std::uint64_t> version;
};

}  // namespace detail

// Read access to the current value. Holds a read lock: drop it before the next wait.
template <class T>
class Ref {
 public:
  Ref(std::shared_lock<std::shared_mutex> lock, const T* value, bool changed) noexcept
      : lock_(std::move(lock)), value_(value), changed_(changed) {}
  const T& operator*() const noexcept { return *value_; }
  const T* operator->() const noexcept { return value_; }
  // Whether the value was new to the receiver when borrowed.
  bool has_changed() const noexcept { return changed_; }

 private:
  std::shared_lock<std::shared_mutex> lock_;
  const T* value_;
  bool changed_;
};

template <class T>
class Sender {
 public:
  explicit Sender(std::shared_ptr<detail::State<T>> s) noexcept : state_(std::move(s)) {}
  Sender(Sender&&) noexcept = default;
  Sender& operator=(Sender&& o) noexcept {
    if (this != &o) {
      close();
      state_ = std::move(o.state_);
    }
    return *this;
  }
  Sender(const Sender&) = delete;
  Sender& operator=(const Sender&) = delete;
  ~Sender() { close(); }

  // Stores and announces the value; with no receiver left it fails and stores nothing.
  std::expected<void, SendError<T>> send(T value) const {
    {
      std::unique_lock lock(state_->mu);
      if (state_->receivers == 0) return std::unexpected(SendError<T>{std::move(value)});
      state_->value = std::move(value);
      ++state_->version;
    }
    state_->waiters.notify_all();
    return {};
  }

  // Stores the value whether or not anyone listens; answers the previous one.
  T send_replace(T value) const {
    {
      std::unique_lock lock(state_->mu);
      std::swap(state_->value, value);
      ++state_->version;
    }
    state_->waiters.notify_all();
    return value;
  }

  // `modify(T&)` answers whether it changed the value; only then are receivers woken.
  template <class F>
  bool send_if_modified(F&& modify) const {
    {
      std::unique_lock lock(state_->mu);
      if (!modify(state_->value)) return false;
      ++state_->version;
    }
    state_->waiters.notify_all();
    return true;
  }

  Ref<T> borrow() const {
    std::shared_lock lock(state_->mu);
    return Ref<T>(std::move(lock), &state_->value, false);
  }

  // A receiver that has seen the current value.
  Receiver<T> subscribe() const;

  std::size_t receiver_count() const {
    std::shared_lock lock(state_->mu);
    return state_->receivers;
  }

 private:
  void close() noexcept {
    if (!state_) return;
    {
      std::unique_lock lock(state_->mu);
      state_->sender_gone = true;
    }
    state_->waiters.notify_all();
  }
  std::shared_ptr<detail::State<T>> state_;
};

template <class T>
class Receiver {
 public:
  explicit Receiver(std::shared_ptr<detail::Seen<T>> s) noexcept : seen_(std::move(s)) {}
  // A copy starts from what this receiver has seen.
  Receiver(const Receiver& o) : seen_(std::make_shared<detail::Seen<T>>(o.seen_->state, o.seen_version())) {}
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&&) noexcept = default;
  Receiver& operator=(const Receiver& o) {
    if (this != &o) *this = Receiver(o);
    return *this;
  }

  // The latest value, without marking it seen.
  Ref<T> borrow() const {
    std::shared_lock lock(seen_->state->mu);
    bool changed = seen_->state->version != seen_->version.load(std::memory_order_relaxed);
    return Ref<T>(std::move(lock), &seen_->state->value, changed);
  }

  // The latest value, marked seen.
  Ref<T> borrow_and_update() {
    std::shared_lock lock(seen_->state->mu);
    auto current = seen_->state->version;
    bool changed = current != seen_->version.exchange(current, std::memory_order_relaxed);
    return Ref<T>(std::move(lock), &seen_->state->value, changed);
  }

  bool has_changed() const {
    std::shared_lock lock(seen_->state->mu);
    return seen_->state->version != seen_->version.load(std::memory_order_relaxed);
  }

  // Completes when a value newer than the last one seen is stored, and marks it seen;
  // fails with Closed once the sender is gone and nothing new is left.
  async::detail::DependentTask<std::expected<void, Closed>, T> changed() { return changed_impl(seen_); }

 private:
  std::uint64_t seen_version() const { return seen_->version.load(std::memory_order_relaxed); }

  static async::detail::DependentTask<std::expected<void, Closed>, T> changed_impl(
      std::shared_ptr<detail::Seen<T>> seen) {
    for (;;) {
      async::detail::WaitTicket ticket;
      {
        std::shared_lock lock(seen->state->mu);
        auto current = seen->state->version;
        if (current != seen->version.load(std::memory_order_relaxed)) {
          seen->version.store(current, std::memory_order_relaxed);
          co_return std::expected<void, Closed>{};
        }
        if (seen->state->sender_gone) co_return std::unexpected(Closed{});
        ticket = seen->state->waiters.prepare();
      }
      co_await async::detail::WaitTicket::wait(std::move(ticket));
    }
  }

  std::shared_ptr<detail::Seen<T>> seen_;
};

template <class T>
Receiver<T> Sender<T>::subscribe() const {
  std::uint64_t version;
  {
    std::shared_lock lock(state_->mu);
    version = state_->version;
  }
  return Receiver<T>(std::make_shared<detail::Seen<T>>(state_, version));
}

template <class T>
std::pair<Sender<T>, Receiver<T>> channel(T initial) {
  auto state = std::make_shared<detail::State<T>>(std::move(initial));
  auto seen = std::make_shared<detail::Seen<T>>(state, 0);
  return {Sender<T>(std::move(state)), Receiver<T>(std::move(seen))};
}

}  // namespace kova::async::watch
