// Fair semaphore: waiters are served strictly in arrival order; permits are handed to a
// waiter directly, so a woken task never has to compete for them again.
#include "kova/async/semaphore.hpp"

#include <atomic>

#include "wait_core.hpp"

namespace kova::async {

namespace detail {

// Shared state of a semaphore, its line of waiters and its permits. `permits` and `closed` change
// under `mu`; `visible` mirrors `permits` so that the count can be read without the lock.
class SemaphoreCore final : public WaitOwner {
 public:
  explicit SemaphoreCore(std::size_t p) : permits(p) { sync(); }

  std::size_t permits;
  bool closed = false;
  std::atomic<std::size_t> visible{0};

  // Needs `mu`: serve the line from its front while permits last.
  void grant(Completions& out) {
    while (auto* n = front()) {
      // Stops at the first waiter that cannot be served, even if a later one would fit. With 3
      // permits and requests for 2, 2 and 1, the first is granted and the other two wait with 1
      // permit left.
      if (n->amount > permits) break;
      permits -= n->amount;
      n->granted = true;
      wake(*n, out);
    }
    sync();
  }
  void sync() noexcept { visible.store(permits, std::memory_order_relaxed); }

  // A large request that leaves the front may have held back smaller ones behind it, so the line
  // is tried again.
  void on_removed(WaitNode&, Completions& out) override { grant(out); }
  void on_woken_abandoned(WaitNode& n, Completions& out) override {
    // Only a granted node holds permits; one woken by closing has none to give back.
    if (n.granted) permits += n.amount;
    grant(out);
  }
};

std::shared_ptr<SemaphoreCore> make_semaphore_core(std::size_t permits) {
  return std::make_shared<SemaphoreCore>(permits);
}

Task<std::expected<SemaphorePermit, SemaphoreClosed>> semaphore_acquire(std::shared_ptr<SemaphoreCore> core,
                                                                        std::size_t n) {
  std::shared_ptr<WaitNode> node;
  WaitTicket ticket;
  {
    std::lock_guard lock(core->mu);
    if (core->closed) co_return std::unexpected(SemaphoreClosed{});
    // A newcomer takes permits directly only when nobody is in line, or it would overtake earlier
    // waiters.
    if (core->front() == nullptr && core->permits >= n) {
      core->permits -= n;
      core->sync();
      co_return SemaphorePermit(core, n);
    }
    // Linked under the same lock as the failed check, so a release in between cannot miss this
    // waiter.
    node = core->make_linked_node();
    node->amount = n;
    ticket = WaitTicket(node);
  }
  co_await WaitTicket::wait(std::move(ticket));
  bool granted;
  {
    std::lock_guard lock(core->mu);
    // Tells the two wake-ups apart: `grant` sets the flag, while closing wakes the node without
    // it.
    granted = node->granted;
  }
  if (!granted) co_return std::unexpected(SemaphoreClosed{});
  co_return SemaphorePermit(core, n);
}

std::optional<SemaphorePermit> semaphore_try_acquire(const std::shared_ptr<SemaphoreCore>& core, std::size_t n) {
  std::lock_guard lock(core->mu);
  if (core->closed || core->front() != nullptr || core->permits < n) return std::nullopt;
  core->permits -= n;
  core->sync();
  return SemaphorePermit(core, n);
}

void semaphore_release(SemaphoreCore& core, std::size_t n) noexcept {
  // Declared before the lock so that it is destroyed after it: the completions are posted once
  // `mu` is free. The same order matters in `semaphore_close`.
  Completions out;
  std::lock_guard lock(core.mu);
  core.permits += n;
  core.grant(out);
}

void semaphore_close(SemaphoreCore& core) {
  Completions out;
  std::lock_guard lock(core.mu);
  core.closed = true;
  while (auto* n = core.front()) core.wake(*n, out);
}

std::size_t semaphore_available(const SemaphoreCore& core) noexcept {
  // A relaxed snapshot that may be out of date by the time the caller acts on it.
  return core.visible.load(std::memory_order_relaxed);
}

std::size_t semaphore_waiting(SemaphoreCore& core) {
  std::lock_guard lock(core.mu);
  return core.linked_count();
}

}  // namespace detail

SemaphorePermit& SemaphorePermit::operator=(SemaphorePermit&& other) noexcept {
  if (this != &other) {
    release();
    core_ = std::move(other.core_);
    // The zeroed count makes a later release of the moved-from permit do nothing.
    count_ = std::exchange(other.count_, 0);
  }
  return *this;
}

void SemaphorePermit::release() noexcept {
  if (core_ && count_ > 0) detail::semaphore_release(*core_, count_);
  core_.reset();
  count_ = 0;
}

Semaphore::Semaphore(std::size_t permits) : core_(detail::make_semaphore_core(permits)) {}
Semaphore::~Semaphore() = default;

Task<std::expected<SemaphorePermit, SemaphoreClosed>> Semaphore::acquire(std::size_t n) const {
  return detail::semaphore_acquire(core_, n);
}

std::optional<SemaphorePermit> Semaphore::try_acquire(std::size_t n) const {
  return detail::semaphore_try_acquire(core_, n);
}

std::size_t Semaphore::available_permits() const noexcept { return detail::semaphore_available(*core_); }
std::size_t Semaphore::waiting() const { return detail::semaphore_waiting(*core_); }
void Semaphore::add_permits(std::size_t n) const { detail::semaphore_release(*core_, n); }
void Semaphore::close() const { detail::semaphore_close(*core_); }

bool Semaphore::is_closed() const noexcept {
  std::lock_guard lock(core_->mu);
  return core_->closed;
}

}  // namespace kova::async
