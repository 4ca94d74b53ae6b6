// Broadcast channel: every receiver sees every value sent after it subscribed, through its
// own cursor over a ring of `capacity` values. A sender never waits for a slow receiver;
// a receiver that fell more than `capacity` behind is told how many values it missed
// (once, as Lagged) and then continues with the oldest value still held.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "kova/async/detail/brief_mutex.hpp"
#include "kova/async/detail/wait.hpp"
#include "kova/async/fwd.hpp"

namespace kova::async::broadcast {

// No receiver exists; the value comes back.
template <class T>
struct SendError {
  T value;
  static constexpr std::string_view text() noexcept { return "no receivers"; }
};

struct RecvError {
  enum class Kind : unsigned char {
    Closed,  // every sender is gone and this receiver has seen everything
    Lagged,  // `missed` values were overwritten before this receiver read them
  };
  Kind kind = Kind::Closed;
  std::uint64_t missed = 0;

  bool is_lagged() const noexcept { return kind == Kind::Lagged; }
  std::string_view text() const noexcept { return kind == Kind::Closed ? "channel closed" : "receiver lagged"; }
};

struct TryRecvError {
  enum class Kind : unsigned char { Empty, Closed, Lagged };
  Kind kind = Kind::Empty;
  std::uint64_t missed = 0;
};

template <class T>
class Receiver;

namespace detail {

template <class T>
struct State {
  explicit State(std::size_t capacity) : ring(capacity == 0 ? 1 : capacity) {}

  async::detail::BriefMutex mu;
  std::vector<std::optional<T>> ring;
  // Sequence number of the next value sent. Written under `mu`; a receiver reads it without
  // the lock to see whether anything is new.
  std::atomic<std::uint64_t> tail{0};
  std::size_t senders = 1;
  // Every sender is gone; set under `mu`, read without it like `tail`.
  std::atomic<bool> closed{false};
  std::size_t receivers = 0;
  async::detail::WaitList waiters;

  std::uint64_t capacity() const noexcept { return ring.size(); }
  // Both need `mu`.
  std::uint64_t end() const noexcept { return tail.load(std::memory_order_relaxed); }
  std::uint64_t oldest() const noexcept { return end() > capacity() ? end() - capacity() : 0; }
  // Without the lock: nothing was sent past `next` and a sender is left.
  bool nothing_past(std::uint64_t next) const noexcept {
    return next == tail.load(std::memory_order_acquire) && !closed.load(std::memory_order_acquire);
  }
};

// One receiver's position; its own heap object so a pending receive survives a move of
// the receiver. Values are copied out a batch at a time to keep the shared lock short.
template <class T>
struct Cursor {
  static constexpr std::size_t batch = 128;
  // Values a receiver takes without suspending before it lets the other tasks run: a receiver
  // far behind would otherwise hold its worker until it caught up, and the sender and the
  // other receivers queued behind it would wait (the sender then runs ahead into lags).
  static constexpr std::size_t budget = 512;

  Cursor(std::shared_ptr<State<T>> s, std::uint64_t n) : state(std::move(s)), next(n) {}
  ~Cursor() {
    std::lock_guard lock(state->mu);
    --state->receivers;
  }
  std::shared_ptr<State<T>> state;
  // Moved only by the receiver's own task, under state->mu; that task reads it without the lock.
  std::uint64_t next;
  // Taken from the ring but not yet handed out; only the receiver's own task touches it.
  std::vector<T> local;
  std::size_t local_pos = 0;
  std::size_t taken_since_suspend = 0;
};

enum class Step : unsigned char { Value, Lagged, Closed, Empty };

// Hands out the next local value, if any.
template <class T>
bool take_local(Cursor<T>& c, std::optional<T>& out) {
  if (c.local_pos >= c.local.size()) return false;
  out.emplace(std::move(c.local[c.local_pos++]));
  if (c.local_pos == c.local.size()) {
    c.local.clear();
    c.local_pos = 0;
  }
  return true;
}

// Needs state->mu and an empty local batch.
template <class T>
Step take(Cursor<T>& c, std::optional<T>& out, std::uint64_t& missed) {
  auto& s = *c.state;
  if (c.next < s.oldest()) {
    missed = s.oldest() - c.next;
    c.next = s.oldest();
    return Step::Lagged;
  }
  if (c.next < s.end()) {
    out.emplace(*s.ring[c.next % s.capacity()]);
    ++c.next;
    auto more = std::min<std::uint64_t>(s.end() - c.next, Cursor<T>::batch - 1);
    for (std::uint64_t i = 0; i < more; ++i) c.local.push_back(*s.ring[(c.next + i) % s.capacity()]);
    c.next += more;
    return Step::Value;
  }
  return s.senders == 0 ? Step::Closed : Step::Empty;
}

template <class T>
std::shared_ptr<Cursor<T>> subscribe(const std::shared_ptr<State<T>>& s) {
  std::lock_guard lock(s->mu);
  ++s->receivers;
  return std::make_shared<Cursor<T>>(s, s->end());
}

}  // namespace detail

template <class T>
class Sender {
 public:
  explicit Sender(std::shared_ptr<detail::State<T>> s) noexcept : state_(std::move(s)) {}
  Sender(const Sender& o) : state_(o.state_) {
    std::lock_guard lock(state_->mu);
    ++state_->senders;
  }
  Sender(Sender&&) noexcept = default;
  Sender& operator=(Sender o) noexcept {
    std::swap(state_, o.state_);
    return *this;
  }
  ~Sender() {
    if (!state_) return;
    bool last;
    {
      std::lock_guard lock(state_->mu);
      last = --state_->senders == 0;
      if (last) state_->closed.store(true, std::memory_order_release);
    }
    if (last) state_->waiters.notify_all();
  }

  // Answers how many receivers will see the value; with none the value is not kept.
  std::expected<std::size_t, SendError<T>> send(T value) const {
    std::size_t receivers;
    {
      std::lock_guard lock(state_->mu);
      receivers = state_->receivers;
      if (receivers == 0) return std::unexpected(SendError<T>{std::move(value)});
      const auto at = state_->end();
      state_->ring[at % state_->capacity()].emplace(std::move(value));
      state_->tail.store(at + 1, std::memory_order_release);
    }
    // Pairs with the fence of a receiver that registers and then looks at `tail` again:
    // either it sees this value or this sees it waiting.
    std::atomic_thread_fence(std::memory_order_seq_cst);
    state_->waiters.notify_all_batched();
    return receivers;
  }

  // A receiver that sees values sent from now on.
  Receiver<T> subscribe() const { return Receiver<T>(detail::subscribe(state_)); }

  std::size_t receiver_count() const {
    std::lock_guard lock(state_->mu);
    return state_->receivers;
  }

 private:
  std::shared_ptr<detail::State<T>> state_;
};

template <class T>
class Receiver {
 public:
  explicit Receiver(std::shared_ptr<detail::Cursor<T>> c) noexcept : cursor_(std::move(c)) {}
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&&) noexcept = default;
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;

  // The next value; Lagged once after falling behind, Closed at the end.
  Task<std::expected<T, RecvError>> recv() const { return recv_impl(cursor_); }

  std::expected<T, TryRecvError> try_recv() const {
    std::optional<T> out;
    if (detail::take_local(*cursor_, out)) return std::move(*out);
    std::uint64_t missed = 0;
    detail::Step step;
    {
      std::lock_guard lock(cursor_->state->mu);
      step = detail::take(*cursor_, out, missed);
    }
    switch (step) {
      case detail::Step::Value:
        return std::move(*out);
      case detail::Step::Lagged:
        return std::unexpected(TryRecvError{TryRecvError::Kind::Lagged, missed});
      case detail::Step::Closed:
        return std::unexpected(TryRecvError{TryRecvError::Kind::Closed, 0});
      case detail::Step::Empty:
        break;
    }
    return std::unexpected(TryRecvError{TryRecvError::Kind::Empty, 0});
  }

  // A new receiver of the same channel that starts at the newest position.
  Receiver resubscribe() const { return Receiver(detail::subscribe(cursor_->state)); }

 private:
  static Task<std::expected<T, RecvError>> recv_impl(std::shared_ptr<detail::Cursor<T>> cursor) {
    for (;;) {
      std::optional<T> out;
      if (detail::take_local(*cursor, out)) co_return std::move(*out);
      if (cursor->taken_since_suspend >= detail::Cursor<T>::budget) {
        cursor->taken_since_suspend = 0;
        co_await async::detail::yield_now();
      }
      auto& state = *cursor->state;
      // Nothing new: wait without taking the channel's lock, which the sender needs for
      // every value. Only this task moves `next`.
      if (state.nothing_past(cursor->next)) {
        auto ticket = state.waiters.prepare();
        std::atomic_thread_fence(std::memory_order_seq_cst);
        if (state.nothing_past(cursor->next)) {
          cursor->taken_since_suspend = 0;
          co_await async::detail::WaitTicket::wait(std::move(ticket));
        }
        continue;
      }
      std::uint64_t missed = 0;
      detail::Step step;
      {
        std::lock_guard lock(state.mu);
        step = detail::take(*cursor, out, missed);
      }
      switch (step) {
        case detail::Step::Value:
          cursor->taken_since_suspend += 1 + cursor->local.size();
          co_return std::move(*out);
        case detail::Step::Lagged:
          co_return std::unexpected(RecvError{RecvError::Kind::Lagged, missed});
        case detail::Step::Closed:
          co_return std::unexpected(RecvError{RecvError::Kind::Closed, 0});
        case detail::Step::Empty:
          break;
      }
    }
  }

  std::shared_ptr<detail::Cursor<T>> cursor_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> channel(std::size_t capacity) {
  auto state = std::make_shared<detail::State<T>>(capacity);
  auto cursor = detail::subscribe(state);
  return {Sender<T>(std::move(state)), Receiver<T>(std::move(cursor))};
}

}  // namespace kova::async::broadcast
