// Cancellation token tree. Parents hold their children weakly, so a dropped child costs
// nothing; a child keeps its parent alive so the tree above it stays reachable.
#include "kova/async/cancellation.hpp"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <vector>

#include "kova/async/detail/wait.hpp"
#include "kova/async/task.hpp"

namespace kova::async {

namespace detail {

// The mutex orders the cancelled flag against changes to children and waiters; the flag is atomic
// so that is_cancelled can read it without the lock.
struct TokenState {
  std::mutex mu;
  std::atomic<bool> cancelled{false};
  std::shared_ptr<TokenState> parent;
  std::vector<std::weak_ptr<TokenState>> children;
  std::size_t prune_at = 16;
  WaitList waiters;
};

namespace {

// Walks the tree with its own stack instead of recursion and holds one node's lock at a time; a
// node's waiters are notified after its lock is released.
void cancel_tree(const std::shared_ptr<TokenState>& root) {
  std::vector<std::shared_ptr<TokenState>> pending{root};
  while (!pending.empty()) {
    auto s = std::move(pending.back());
    pending.pop_back();
    std::vector<std::weak_ptr<TokenState>> children;
    {
      std::lock_guard lock(s->mu);
      // The call that set the flag also took the children, so a second cancel of this node has
      // nothing left to do.
      if (s->cancelled.load(std::memory_order_relaxed)) continue;
      s->cancelled.store(true, std::memory_order_release);
      children.swap(s->children);
    }
    s->waiters.notify_all();
    for (auto& w : children) {
      if (auto c = w.lock()) pending.push_back(std::move(c));
    }
  }
}

Task<void> wait_cancelled(std::shared_ptr<TokenState> s) {
  for (;;) {
    WaitTicket ticket;
    {
      std::lock_guard lock(s->mu);
      if (s->cancelled.load(std::memory_order_relaxed)) co_return;
      // Prepared under the lock that guards the flag, so a cancel cannot fall between the check
      // and the registration and be missed.
      ticket = s->waiters.prepare();
    }
    co_await WaitTicket::wait(std::move(ticket));
  }
}

}  // namespace
}  // namespace detail

CancellationToken::CancellationToken() : state_(std::make_shared<detail::TokenState>()) {}

CancellationToken CancellationToken::child_token() const {
  auto child = std::make_shared<detail::TokenState>();
  child->parent = state_;
  {
    std::lock_guard lock(state_->mu);
    if (!state_->cancelled.load(std::memory_order_relaxed)) {
      // Drop entries of children that are gone so a long-lived parent does not grow.
      if (state_->children.size() >= state_->prune_at) {
        std::erase_if(state_->children, [](const auto& w) { return w.expired(); });
        // The threshold follows the survivors, which keeps sweeps rare: 12 live children set it to
        // 24, 3 put it at the floor of 16.
        state_->prune_at = std::max<std::size_t>(16, state_->children.size() * 2);
      }
      state_->children.push_back(child);
      return CancellationToken(std::move(child));
    }
  }
  // The parent's cancellation has already taken its child list, so a child created now must start
  // out cancelled.
  child->cancelled.store(true, std::memory_order_release);
  return CancellationToken(std::move(child));
}

void CancellationToken::cancel() const { detail::cancel_tree(state_); }

bool CancellationToken::is_cancelled() const noexcept {
  return state_->cancelled.load(std::memory_order_acquire);
}

Task<void> CancellationToken::cancelled() const { return detail::wait_cancelled(state_); }

}  // namespace kova::async
