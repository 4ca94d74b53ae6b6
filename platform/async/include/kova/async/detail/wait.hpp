// Waiting core shared by every primitive of the layer. A primitive registers a ticket while
// it still holds its own lock and then awaits it, so a wake-up that lands between the check
// and the suspension is never lost. Waits are cancellable by the awaiting task.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>

#include "kova/async/fwd.hpp"

namespace kova::async::detail {

struct WaitNode;
class WaitListImpl;

// One registration with a wait list. Waited on at most once; a ticket dropped without
// waiting (or whose waiter was cancelled after being woken) passes its wake-up on.
class WaitTicket {
 public:
  WaitTicket() noexcept = default;
  explicit WaitTicket(std::shared_ptr<WaitNode> node) noexcept;
  WaitTicket(WaitTicket&& other) noexcept = default;
  WaitTicket& operator=(WaitTicket&& other) noexcept;
  WaitTicket(const WaitTicket&) = delete;
  WaitTicket& operator=(const WaitTicket&) = delete;
  ~WaitTicket();

  explicit operator bool() const noexcept { return node_ != nullptr; }

  // Suspends until woken. Throws boost::system::system_error (operation_aborted) when the
  // awaiting task is cancelled, like every other cancelled wait of the runtime.
  static Task<void> wait(WaitTicket ticket);

 private:
  void abandon() noexcept;
  std::shared_ptr<WaitNode> node_;
};

// Lets the other tasks of the runtime run: the caller resumes behind the work queued now.
Task<void> yield_now();

// FIFO list of waiting tasks.
class WaitList {
 public:
  WaitList();
  ~WaitList();
  WaitList(const WaitList&) = delete;
  WaitList& operator=(const WaitList&) = delete;

  WaitTicket prepare();
  // Wakes the oldest registered waiter; false when there was none.
  bool notify_one();
  // Wakes every registered waiter; answers how many.
  std::size_t notify_all();
  // Wakes every waiter registered before the call, for a producer that may call it for each
  // value. On a runtime worker the wake-ups run in a job of their own, so the caller never
  // pays for them, and calls made while that job is pending share it. Elsewhere it is
  // notify_all.
  void notify_all_batched();
  // Cheap check; exact when the caller's own lock orders it after the registrations.
  bool has_waiters() const noexcept;

 private:
  std::shared_ptr<WaitListImpl> impl_;
};

}  // namespace kova::async::detail
