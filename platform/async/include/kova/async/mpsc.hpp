// Multi-producer, single-consumer channel, bounded (senders wait for room, served in
// order) or unbounded. The receiver sees the end once every sender is gone and the
// buffer is drained.
#pragma once

#include <cstddef>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>

#include "kova/async/detail/wait.hpp"
#include "kova/async/fwd.hpp"
#include "kova/async/semaphore.hpp"

namespace kova::async::mpsc {

// The receiver is gone or closed; the value comes back.
template <class T>
struct SendError {
  T value;
  static constexpr std::string_view text() noexcept { return "channel closed"; }
};

enum class TrySendErrorKind : unsigned char { Full, Closed };

template <class T>
struct TrySendError {
  TrySendErrorKind kind;
  T value;
};

enum class TryRecvError : unsigned char {
  Empty,         // nothing buffered now
  Disconnected,  // nothing buffered and no sender left (or closed)
};

namespace detail {

template <class T>
struct State {
  std::mutex mu;
  std::deque<T> queue;
  std::size_t senders = 1;
  bool rx_closed = false;
  async::detail::WaitList rx_waiters;
  std::shared_ptr<async::detail::SemaphoreCore> slots;  // null when unbounded

  void add_sender() {
    std::lock_guard lock(mu);
    ++senders;
  }
  void drop_sender() {
    bool last;
    {
      std::lock_guard lock(mu);
      last = --senders == 0;
    }
    if (last) rx_waiters.notify_all();
  }
  // Closes the receiving side: waiting and later sends fail, buffered values stay.
  void close_rx() {
    {
      std::lock_guard lock(mu);
      if (rx_closed) return;
      rx_closed = true;
    }
    if (slots) async::detail::semaphore_close(*slots);
    rx_waiters.notify_all();
  }
  bool push(T& value) {
    {
      std::lock_guard lock(mu);
      if (rx_closed) return false;
      queue.push_back(std::move(value));
    }
    rx_waiters.notify_one();
    return true;
  }
};

template <class T>
class SenderBase {
 public:
  explicit SenderBase(std::shared_ptr<State<T>> s) noexcept : state_(std::move(s)) {}
  SenderBase(const SenderBase& o) : state_(o.state_) {
    if (state_) state_->add_sender();
  }
  SenderBase(SenderBase&& o) noexcept = default;
  SenderBase& operator=(SenderBase o) noexcept {
    std::swap(state_, o.state_);
    return *this;
  }
  ~SenderBase() {
    if (state_) state_->drop_sender();
  }

  // The receiver is closed or gone.
  bool is_closed() const {
    std::lock_guard lock(state_->mu);
    return state_->rx_closed;
  }

 protected:
  std::shared_ptr<State<T>> state_;
};

}  // namespace detail

template <class T>
class Sender : public detail::SenderBase<T> {
 public:
  using detail::SenderBase<T>::SenderBase;

  // Waits for room; fails (giving the value back) when the receiver is closed or gone.
  Task<std::expected<void, SendError<T>>> send(T value) const { return send_impl(this->state_, std::move(value)); }

  std::expected<void, TrySendError<T>> try_send(T value) const {
    auto permit = async::detail::semaphore_try_acquire(this->state_->slots, 1);
    if (!permit) {
      auto kind = this->is_closed() ? TrySendErrorKind::Closed : TrySendErrorKind::Full;
      return std::unexpected(TrySendError<T>{kind, std::move(value)});
    }
    if (!this->state_->push(value)) return std::unexpected(TrySendError<T>{TrySendErrorKind::Closed, std::move(value)});
    permit->forget();
    return {};
  }

 private:
  static Task<std::expected<void, SendError<T>>> send_impl(std::shared_ptr<detail::State<T>> state, T value) {
    auto permit = co_await async::detail::semaphore_acquire(state->slots, 1);
    if (!permit || !state->push(value)) co_return std::unexpected(SendError<T>{std::move(value)});
    permit->forget();
    co_return std::expected<void, SendError<T>>{};
  }
};

template <class T>
class UnboundedSender : public detail::SenderBase<T> {
 public:
  using detail::SenderBase<T>::SenderBase;

  // Never waits; fails (giving the value back) when the receiver is closed or gone.
  std::expected<void, SendError<T>> send(T value) const {
    if (!this->state_->push(value)) return std::unexpected(SendError<T>{std::move(value)});
    return {};
  }
};

template <class T>
class Receiver {
 public:
  explicit Receiver(std::shared_ptr<detail::State<T>> s) noexcept : state_(std::move(s)) {}
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver&& o) noexcept {
    if (this != &o) {
      drop();
      state_ = std::move(o.state_);
    }
    return *this;
  }
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver() { drop(); }

  // The next value in order; none once every sender is gone (or the channel was closed)
  // and the buffer is empty.
  Task<std::optional<T>> recv() const { return recv_impl(state_); }

  std::expected<T, TryRecvError> try_recv() const {
    std::optional<T> out;
    {
      std::lock_guard lock(state_->mu);
      if (state_->queue.empty()) {
        return std::unexpected(state_->senders == 0 || state_->rx_closed ? TryRecvError::Disconnected
                                                                        : TryRecvError::Empty);
      }
      out.emplace(std::move(state_->queue.front()));
      state_->queue.pop_front();
    }
    if (state_->slots) async::detail::semaphore_release(*state_->slots, 1);
    return std::move(*out);
  }

  // Refuses further sends, wakes waiting senders; what is buffered can still be received.
  void close() const { state_->close_rx(); }

  std::size_t size() const {
    std::lock_guard lock(state_->mu);
    return state_->queue.size();
  }

 private:
  void drop() noexcept {
    if (!state_) return;
    state_->close_rx();
    std::deque<T> dropped;
    std::lock_guard lock(state_->mu);
    dropped.swap(state_->queue);
  }

  static Task<std::optional<T>> recv_impl(std::shared_ptr<detail::State<T>> state) {
    for (;;) {
      std::optional<T> out;
      async::detail::WaitTicket ticket;
      {
        std::lock_guard lock(state->mu);
        if (!state->queue.empty()) {
          out.emplace(std::move(state->queue.front()));
          state->queue.pop_front();
        } else if (state->senders == 0 || state->rx_closed) {
          co_return std::nullopt;
        } else {
          ticket = state->rx_waiters.prepare();
        }
      }
      if (out) {
        if (state->slots) async::detail::semaphore_release(*state->slots, 1);
        co_return out;
      }
      co_await async::detail::WaitTicket::wait(std::move(ticket));
    }
  }

  std::shared_ptr<detail::State<T>> state_;
};

// Capacity is at least one value.
template <class T>
std::pair<Sender<T>, Receiver<T>> channel(std::size_t capacity) {
  auto state = std::make_shared<detail::State<T>>();
  state->slots = async::detail::make_semaphore_core(capacity == 0 ? 1 : capacity);
  return {Sender<T>(state), Receiver<T>(state)};
}

template <class T>
std::pair<UnboundedSender<T>, Receiver<T>> unbounded_channel() {
  auto state = std::make_shared<detail::State<T>>();
  return {UnboundedSender<T>(state), Receiver<T>(state)};
}

}  // namespace kova::async::mpsc
