// Wake-up signal with one stored permit.
#include "kova/async/notify.hpp"

#include "wait_core.hpp"

namespace kova::async {

namespace detail {

class NotifyCore final : public WaitOwner {
 public:
  // Holds one wake-up at most: two notify_one calls with nobody waiting let a single later wait
  // through.
  bool permit = false;

  // Needs `mu`.
  void wake_one(Completions& out) {
    if (auto* n = front()) {
      wake(*n, out);
    } else {
      permit = true;
    }
  }
  // A wake-up given to a waiter that was abandoned passes to the next one, or becomes the permit,
  // so it is not lost.
  void on_woken_abandoned(WaitNode&, Completions& out) override { wake_one(out); }
};

namespace {

Task<void> wait_notified(std::shared_ptr<NotifyCore> core) {
  WaitTicket ticket;
  {
    std::lock_guard lock(core->mu);
    if (core->permit) {
      core->permit = false;
      co_return;
    }
    // Linked under the same lock as the permit check, so a notify_one cannot slip between them.
    ticket = WaitTicket(core->make_linked_node());
  }
  co_await WaitTicket::wait(std::move(ticket));
}

}  // namespace
}  // namespace detail

Notify::Notify() : core_(std::make_shared<detail::NotifyCore>()) {}
Notify::~Notify() = default;

void Notify::notify_one() {
  detail::Completions out;
  std::lock_guard lock(core_->mu);
  core_->wake_one(out);
}

// Stores no permit, so with nobody waiting the call has no effect.
void Notify::notify_waiters() {
  detail::Completions out;
  std::lock_guard lock(core_->mu);
  while (auto* n = core_->front()) core_->wake(*n, out);
}

Task<void> Notify::notified() { return detail::wait_notified(core_); }

}  // namespace kova::async
