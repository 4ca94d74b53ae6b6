// Internals of the waiting core: nodes, their owners and how completions are delivered.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "asio.hpp"
#include "kova/async/detail/brief_mutex.hpp"
#include "kova/async/detail/wait.hpp"

namespace kova::async::detail {

namespace asio = boost::asio;
using ErasedHandler = asio::any_completion_handler<void(boost::system::error_code)>;

// A suspended task's completion and the executor it resumes on (its strand).
// Move-only on purpose: a copyable-looking handler would be wrapped again on each copy.
struct Handler {
  ErasedHandler fn;
  asio::any_io_executor ex;

  Handler() = default;
  Handler(ErasedHandler f, asio::any_io_executor e) noexcept : fn(std::move(f)), ex(std::move(e)) {}
  Handler(Handler&& o) noexcept : fn(std::move(o.fn)), ex(std::move(o.ex)) {}
  Handler& operator=(Handler&& o) noexcept {
    // Boost 1.81's move assignment of any_completion_handler recurses; swap instead.
    ErasedHandler taken(std::move(o.fn));
    fn.swap(taken);
    ex = std::move(o.ex);
    return *this;
  }
  Handler(const Handler&) = delete;
  Handler& operator=(const Handler&) = delete;
};

template <class H>
Handler make_handler(H&& h) {
  auto ex = asio::get_associated_executor(h);
  return Handler{ErasedHandler(std::forward<H>(h)), asio::any_io_executor(std::move(ex))};
}

class WaitOwner;

struct WaitNode {
  enum class State : unsigned char {
    Idle,       // registered, the task has not suspended yet
    Waiting,    // suspended; the handler is stored
    Woken,      // woken before it suspended; the wait completes at once
    Done,       // woken and resumed (or being resumed)
    Cancelled,  // left without a wake-up
  };

  explicit WaitNode(std::shared_ptr<WaitOwner> o) : owner(std::move(o)) {}

  std::shared_ptr<WaitOwner> owner;
  State state = State::Idle;
  bool linked = false;
  WaitNode* prev = nullptr;
  WaitNode* next = nullptr;
  std::size_t amount = 0;  // permits asked for (semaphore)
  bool granted = false;    // the permits were handed over (semaphore)
  Instant deadline{};      // manual clock timers
  Handler handler;
};

// Completions gathered under an owner's lock and delivered after it is released.
class Completions {
 public:
  Completions() = default;
  Completions(const Completions&) = delete;
  Completions& operator=(const Completions&) = delete;
  ~Completions() { flush(); }

  void reserve(std::size_t n) { items_.reserve(n); }
  using Items = std::vector<std::pair<Handler, boost::system::error_code>>;

  void add(Handler h, boost::system::error_code ec) { items_.emplace_back(std::move(h), ec); }
  void flush();
  // Hands the gathered completions to the caller, who delivers them.
  Items release() noexcept { return std::exchange(items_, {}); }

 private:
  Items items_;
};

// Something tasks wait on. Every node state change happens under `mu`.
class WaitOwner : public std::enable_shared_from_this<WaitOwner> {
 public:
  WaitOwner() = default;
  WaitOwner(const WaitOwner&) = delete;
  WaitOwner& operator=(const WaitOwner&) = delete;
  virtual ~WaitOwner() = default;

  BriefMutex mu;

  // All of the following need `mu` held.
  std::shared_ptr<WaitNode> make_linked_node();
  void link(WaitNode& n) noexcept;
  void unlink(WaitNode& n) noexcept;
  WaitNode* front() const noexcept { return head_; }
  std::size_t linked_count() const noexcept { return count_; }
  // Wakes a linked node: it leaves the list; a suspended task is resumed after unlock.
  void wake(WaitNode& n, Completions& out);

  // A linked node left without being woken (cancelled or dropped).
  virtual void on_removed(WaitNode&, Completions&) {}
  // A node was woken but its task left before taking what the wake-up handed it.
  virtual void on_woken_abandoned(WaitNode&, Completions&) {}
  // A task suspended on a node.
  virtual void on_suspended(WaitNode&) {}

 private:
  WaitNode* head_ = nullptr;
  WaitNode* tail_ = nullptr;
  std::size_t count_ = 0;
};

// Runs `body` as the whole body of a co_spawn, keeping what it throws in `failure` instead of
// letting it reach Asio's own frame. That frame awaits once more when the body never suspended,
// and that await throws "co_await: Operation canceled" outside the frame's own catch when the
// thread was cancelled meanwhile: out of the handler, which ends the process. Here the check is
// off by then, so the only exception a spawned body can give is the one stored here.
Task<void> contained(Task<void> body, std::exception_ptr& failure);

}  // namespace kova::async::detail
