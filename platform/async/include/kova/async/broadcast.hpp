// Broadcast channel: every receiver sees every value sent after it subscribed, through its
// own cursor over a ring of `capacity` values. A sender never waits for a slow receiver;
// a receiver that fell more than `capacity` behind is told how many values it missed
// (once, as Lagged) and then continues with the oldest value still held.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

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

  std::mutex mu;
  std::vector<std::optional<T>> ring;
  std::uint64_t tail = 0;  // sequence number of the next value sent
  std::size_t senders = 1;
  std::size_t receivers = 0;
  async::detail::WaitList waiters;

  std::uint64_t capacity() const noexcept { return ring.size(); }
  std::uint64_t oldest() const noexcept { return tail > capacity() ? tail - capacity() : 0; }
};

// One receiver's position; its own heap object so a pending receive survives a move of
// the receiver. Values are copied out a batch at a time to keep the shared lock short.
template <class T>
struct Cursor {
  static constexpr std::size_t batch = 32;

  Cursor(std::shared_ptr<State<T>> s, std::uint64_t n) : state(std::move(s)), next(n) {}
  ~Cursor() {
    std::lock_guard lock(state->mu);
    --state->receivers;
  }
  std::shared_ptr<State<T>> state;
  std::uint64_t next;  // guarded by state->mu
  // Taken from the ring but not yet handed out; only the receiver's own task touches it.
  std::vector<T> local;
  std::size_t local_pos = 0;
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
  if (c.next < s.tail) {
    out.emplace(*s.ring[c.next % s.capacity()]);
    ++c.next;
    auto more = std::min<std::uint64_t>(s.tail - c.next, Cursor<T>::batch - 1);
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
  return std::make_shared<Cursor<T>>(s, s->tail);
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
      state_->ring[state_->tail % state_->capacity()].emplace(std::move(value));
      ++state_->tail;
    }
    if (state_->waiters.has_waiters()) state_->waiters.notify_all();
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
      std::uint64_t missed = 0;
      detail::Step step;
      async::detail::WaitTicket ticket;
      {
        std::lock_guard lock(cursor->state->mu);
        step = detail::take(*cursor, out, missed);
        if (step == detail::Step::Empty) ticket = cursor->state->waiters.prepare();
      }
      switch (step) {
        case detail::Step::Value:
          co_return std::move(*out);
        case detail::Step::Lagged:
          co_return std::unexpected(RecvError{RecvError::Kind::Lagged, missed});
        case detail::Step::Closed:
          co_return std::unexpected(RecvError{RecvError::Kind::Closed, 0});
        case detail::Step::Empty:
          break;
      }
      co_await async::detail::WaitTicket::wait(std::move(ticket));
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
