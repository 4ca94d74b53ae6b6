// Waiting core: registration, suspension with per-operation cancellation, wake-ups.
#include "wait_core.hpp"

#include <algorithm>
#include <iterator>

#include "kova/async/runtime.hpp"

namespace kova::async::detail {

using boost::system::error_code;
using State = WaitNode::State;

void Completions::flush() {
  auto items = std::move(items_);
  items_.clear();
  for (auto& [h, ec] : items) {
    // Resume on the task's own executor (its strand), never inline in the waker's stack.
    auto ex = std::move(h.ex);
    asio::post(ex, [fn = std::move(h.fn), ec]() mutable { std::move(fn)(ec); });
  }
}

std::shared_ptr<WaitNode> WaitOwner::make_linked_node() {
  auto node = std::make_shared<WaitNode>(shared_from_this());
  link(*node);
  return node;
}

void WaitOwner::link(WaitNode& n) noexcept {
  n.prev = tail_;
  n.next = nullptr;
  if (tail_) {
    tail_->next = &n;
  } else {
    head_ = &n;
  }
  tail_ = &n;
  n.linked = true;
  ++count_;
}

void WaitOwner::unlink(WaitNode& n) noexcept {
  if (!n.linked) return;
  if (n.prev) {
    n.prev->next = n.next;
  } else {
    head_ = n.next;
  }
  if (n.next) {
    n.next->prev = n.prev;
  } else {
    tail_ = n.prev;
  }
  n.prev = n.next = nullptr;
  n.linked = false;
  --count_;
}

void WaitOwner::wake(WaitNode& n, Completions& out) {
  unlink(n);
  if (n.state == State::Idle) {
    n.state = State::Woken;
  } else if (n.state == State::Waiting) {
    n.state = State::Done;
    out.add(std::move(n.handler), error_code{});
  }
}

namespace {

struct CancelHandler {
  std::shared_ptr<WaitNode> node;

  void operator()(asio::cancellation_type type) {
    if ((type & (asio::cancellation_type::terminal | asio::cancellation_type::partial |
                 asio::cancellation_type::total)) == asio::cancellation_type::none) {
      return;
    }
    auto owner = node->owner;
    Completions out;
    std::lock_guard lock(owner->mu);
    if (node->state != State::Waiting) return;
    node->state = State::Cancelled;
    if (node->linked) {
      owner->unlink(*node);
      owner->on_removed(*node, out);
    }
    out.add(std::move(node->handler), asio::error::operation_aborted);
    // `out` is flushed after the lock is released (declared before it).
  }
};

struct Initiate {
  std::shared_ptr<WaitNode> node;

  template <class H>
  void operator()(H&& handler) {
    // Type erasure puts its own cancellation state in the task's slot; our handler goes
    // into the erased handler's slot, which that state forwards to. Both happen before
    // taking the owner's lock: replacing a slot's previous handler may release an old
    // node, which takes that lock. Cancellation is delivered on this same executor, so it
    // cannot run before we return.
    Handler h = make_handler(std::forward<H>(handler));
    auto slot = h.fn.get_cancellation_slot();
    if (slot.is_connected()) slot.template emplace<CancelHandler>(CancelHandler{node});
    auto owner = node->owner;
    Completions out;
    std::lock_guard lock(owner->mu);
    switch (node->state) {
      case State::Woken:
        node->state = State::Done;
        out.add(std::move(h), error_code{});
        break;
      case State::Idle:
        node->state = State::Waiting;
        node->handler = std::move(h);
        owner->on_suspended(*node);
        break;
      default:
        out.add(std::move(h), asio::error::operation_aborted);
        break;
    }
  }
};

}  // namespace

WaitTicket::WaitTicket(std::shared_ptr<WaitNode> node) noexcept : node_(std::move(node)) {}

WaitTicket& WaitTicket::operator=(WaitTicket&& other) noexcept {
  if (this != &other) {
    abandon();
    node_ = std::move(other.node_);
  }
  return *this;
}

WaitTicket::~WaitTicket() { abandon(); }

void WaitTicket::abandon() noexcept {
  if (!node_) return;
  auto node = std::move(node_);
  auto owner = node->owner;
  Completions out;
  std::lock_guard lock(owner->mu);
  switch (node->state) {
    case State::Idle:
      node->state = State::Cancelled;
      owner->unlink(*node);
      owner->on_removed(*node, out);
      break;
    case State::Woken:
      node->state = State::Cancelled;
      owner->on_woken_abandoned(*node, out);
      break;
    default:
      break;
  }
}

Task<void> WaitTicket::wait(WaitTicket ticket) {
  // A named initiation: GCC 12 may destroy a non-trivial temporary of a co_await operand
  // twice, so no such temporary may hold a reference count.
  Initiate init{ticket.node_};
  co_await asio::async_initiate<const asio::use_awaitable_t<>&, void(error_code)>(std::move(init),
                                                                                   asio::use_awaitable);
  // Resumed normally: the wake-up is ours; nothing to hand back.
  ticket.node_.reset();
}

Task<void> contained(Task<void> body, std::exception_ptr& failure) {
  try {
    co_await std::move(body);
  } catch (...) {
    failure = std::current_exception();
  }
  co_await asio::this_coro::throw_if_cancelled(false);
}

Task<void> yield_now() {
  co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
}

// Plain FIFO list: a wake-up whose task left is passed to the next waiter.
class WaitListImpl final : public WaitOwner {
 public:
  // Apart from the lock's line, which every waiter takes: senders read these for every value.
  alignas(64) std::atomic<std::size_t> waiters{0};
  // A batched wake-up job is posted and has not started.
  std::atomic<bool> wake_posted{false};

  void on_removed(WaitNode&, Completions&) override { sync(); }
  void on_woken_abandoned(WaitNode&, Completions& out) override {
    if (auto* n = front()) wake(*n, out);
    sync();
  }
  void sync() noexcept { waiters.store(linked_count(), std::memory_order_relaxed); }
};

WaitList::WaitList() : impl_(std::make_shared<WaitListImpl>()) {}
WaitList::~WaitList() = default;

WaitTicket WaitList::prepare() {
  std::lock_guard lock(impl_->mu);
  auto node = impl_->make_linked_node();
  impl_->sync();
  return WaitTicket(std::move(node));
}

bool WaitList::notify_one() {
  // Callers register under their own lock and notify after taking that lock, which orders
  // every registration before this check.
  if (impl_->waiters.load(std::memory_order_relaxed) == 0) return false;
  Completions out;
  std::lock_guard lock(impl_->mu);
  auto* n = impl_->front();
  if (!n) return false;
  impl_->wake(*n, out);
  impl_->sync();
  return true;
}

namespace {

// Unlinks every waiter; their completions land in `out`.
std::size_t wake_all(WaitListImpl& list, Completions& out) {
  std::lock_guard lock(list.mu);
  out.reserve(list.linked_count());
  std::size_t woken = 0;
  while (auto* n = list.front()) {
    list.wake(*n, out);
    ++woken;
  }
  list.sync();
  return woken;
}

// Resumes a share of the woken tasks one after another on the worker that runs it. Each
// resumption is a dispatch onto the task's own strand, so it runs here unless that strand
// is busy elsewhere: one job per share instead of one post per task keeps the workers from
// waking one another for every task.
class ResumeShare {
 public:
  explicit ResumeShare(Completions::Items items) noexcept : items_(std::move(items)) {}
  ResumeShare(ResumeShare&&) noexcept = default;
  ResumeShare& operator=(ResumeShare&&) = delete;

  void operator()() {
    for (auto& [h, ec] : items_) {
      auto ex = std::move(h.ex);
      asio::dispatch(ex, [fn = std::move(h.fn), ec = ec]() mutable { std::move(fn)(ec); });
    }
  }

 private:
  Completions::Items items_;
};

// Tasks resumed by one job of a batched wake-up.
constexpr std::size_t share_size = 4;

// The job of notify_all_batched, posted to the workers of the sender's runtime. Dropped unrun
// (its runtime stopping), it lets later calls post again.
class BatchedWake {
 public:
  BatchedWake(std::shared_ptr<WaitListImpl> list, asio::any_io_executor workers) noexcept
      : list_(std::move(list)), workers_(std::move(workers)) {}
  BatchedWake(BatchedWake&&) noexcept = default;
  BatchedWake& operator=(BatchedWake&&) = delete;
  ~BatchedWake() {
    if (list_) list_->wake_posted.store(false);
  }

  void operator()() {
    auto list = std::move(list_);
    // Cleared before the list is taken: a waiter that registers after this is either seen
    // below or seen by a caller that finds the flag clear and posts again.
    list->wake_posted.store(false);
    Completions out;
    wake_all(*list, out);
    auto woken = out.release();
    // Every share but the first goes to the other workers; this job resumes the first.
    for (std::size_t at = share_size; at < woken.size(); at += share_size) {
      const auto end = std::min(woken.size(), at + share_size);
      Completions::Items share(std::make_move_iterator(woken.begin() + static_cast<std::ptrdiff_t>(at)),
                               std::make_move_iterator(woken.begin() + static_cast<std::ptrdiff_t>(end)));
      asio::post(workers_, ResumeShare(std::move(share)));
    }
    woken.resize(std::min(woken.size(), share_size));
    ResumeShare(std::move(woken))();
  }

 private:
  std::shared_ptr<WaitListImpl> list_;
  asio::any_io_executor workers_;
};

}  // namespace

std::size_t WaitList::notify_all() {
  Completions out;
  return wake_all(*impl_, out);
}

void WaitList::notify_all_batched() {
  if (!has_waiters()) return;
  // Only a worker of a running runtime posts: elsewhere (the blocking pool, other threads)
  // nothing says the job would run soon.
  Runtime* rt = Runtime::current();
  if (!rt || !rt->io_context().get_executor().running_in_this_thread()) {
    notify_all();
    return;
  }
  // A plain look first: a sender calls this for every value while the job is pending.
  if (impl_->wake_posted.load(std::memory_order_relaxed) || impl_->wake_posted.exchange(true)) return;
  asio::post(rt->executor(), BatchedWake(impl_, rt->executor()));
}

bool WaitList::has_waiters() const noexcept {
  return impl_->waiters.load(std::memory_order_relaxed) != 0;
}

}  // namespace kova::async::detail
