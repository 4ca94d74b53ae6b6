// The pacer: a fair semaphore for the places in flight, then a lock held only across the
// wait for the gap since the previous start.
#include "kova/provider/pacer.hpp"

#include <atomic>
#include <optional>

#include "kova/async/clock.hpp"
#include "kova/async/mutex.hpp"
#include "kova/async/notify.hpp"
#include "kova/async/runtime.hpp"
#include "kova/async/task.hpp"

namespace kova::provider {

namespace detail {

// One admission's going out: settled when it went out or ended without going out; waited for
// by the next admission only once the request said it would tell.
struct PacerOutgoing {
  explicit PacerOutgoing(std::shared_ptr<async::Notify> wake) : wake(std::move(wake)) {}
  bool waited_for() const noexcept {
    return armed.load(std::memory_order_acquire) && !settled.load(std::memory_order_acquire);
  }
  void settle() noexcept {
    if (!settled.exchange(true, std::memory_order_acq_rel)) wake->notify_one();
  }
  std::shared_ptr<async::Notify> wake;
  std::atomic<bool> armed{false};
  std::atomic<bool> settled{false};
};

}  // namespace detail

PacerSlot::PacerSlot(PacerSlot&& other) noexcept
    : permit_(std::move(other.permit_)), sent_(std::move(other.sent_)), outgoing_(std::move(other.outgoing_)) {}

PacerSlot& PacerSlot::operator=(PacerSlot&& other) noexcept {
  if (this != &other) {
    settle();
    permit_ = std::move(other.permit_);
    sent_ = std::move(other.sent_);
    outgoing_ = std::move(other.outgoing_);
  }
  return *this;
}

PacerSlot::~PacerSlot() { settle(); }

void PacerSlot::will_mark_sent() noexcept {
  if (outgoing_) outgoing_->armed.store(true, std::memory_order_release);
}

// A slot dropped before its request went out: the request ended without going out (or never
// began), and the next admission need not wait for it any more.
void PacerSlot::settle() noexcept {
  if (outgoing_) outgoing_->settle();
  outgoing_.reset();
}

struct Pacer::State {
  explicit State(std::size_t in_flight) : places(in_flight == 0 ? 1 : in_flight) {}

  // The latest moment a request said it went out, raised from any thread.
  void mark_sent(async::Instant at) noexcept {
    auto seen = last_sent.load(std::memory_order_relaxed);
    while (seen < at && !last_sent.compare_exchange_weak(seen, at, std::memory_order_relaxed)) {
    }
  }
  // The later of the last admission and the last moment a request went out.
  std::optional<async::Instant> previous_start(const std::optional<async::Instant>& admitted) const noexcept {
    const auto sent = last_sent.load(std::memory_order_relaxed);
    if (sent == async::Instant::min()) return admitted;
    if (!admitted || *admitted < sent) return sent;
    return admitted;
  }

  async::Semaphore places;
  async::Mutex<std::optional<async::Instant>> last_start;  // the last admission
  // The last admission's going out (set under last_start's lock), and the wake its settling gives.
  std::shared_ptr<detail::PacerOutgoing> last_outgoing;
  std::shared_ptr<async::Notify> settled = std::make_shared<async::Notify>();
  std::atomic<async::Instant> last_sent{async::Instant::min()};  // min: none said so yet
};

Pacer::Pacer(PacerOptions options) : options_(options), state_(std::make_shared<State>(options.max_in_flight)) {}

Pacer::~Pacer() = default;

async::Task<std::expected<PacerSlot, async::Cancelled>> Pacer::admit(async::CancellationToken token) {
  auto state = state_;
  PacerSlot slot;
  if (options_.max_in_flight > 0) {
    auto place = co_await token.run_until_cancelled(state->places.acquire());
    if (!place || !*place) co_return std::unexpected(async::Cancelled{});
    slot = PacerSlot(std::move(**place));
  }
  if (options_.min_gap > async::Duration::zero()) {
    auto locked = co_await token.run_until_cancelled(state->last_start.lock());
    if (!locked) co_return std::unexpected(async::Cancelled{});
    auto& last = **locked;
    // Asked again after each pause: the previous request may have gone out meanwhile. One
    // that is still setting up its connection is waited for, so that the next does not reach
    // the server first, but no longer than kLongestSetUpWait.
    const std::shared_ptr<detail::PacerOutgoing> previous_outgoing = state->last_outgoing;
    const async::Instant give_up = async::now() + kLongestSetUpWait;
    for (;;) {
      if (const auto previous = state->previous_start(last)) {
        const auto due = *previous + options_.min_gap;
        if (async::now() < due) {
          auto slept = co_await token.run_until_cancelled(async::sleep_until(due));
          if (!slept) co_return std::unexpected(async::Cancelled{});
          continue;
        }
      }
      if (!previous_outgoing || !previous_outgoing->waited_for() || async::now() >= give_up) break;
      auto settled = co_await token.run_until_cancelled(async::with_deadline(state->settled->notified(), give_up));
      if (!settled) co_return std::unexpected(async::Cancelled{});
    }
    last = async::now();
    auto outgoing = std::make_shared<detail::PacerOutgoing>(state->settled);
    state->last_outgoing = outgoing;
    slot.outgoing_ = outgoing;
    // Read on the HTTP client's thread: the runtime's clock, not that thread's.
    auto* runtime = async::Runtime::current();
    std::shared_ptr<async::Clock> clock = runtime != nullptr ? runtime->clock_handle() : async::make_system_clock();
    slot.sent_ = [state, clock = std::move(clock), outgoing = std::move(outgoing)] {
      state->mark_sent(clock->now());
      outgoing->settle();
    };
  }
  co_return slot;
}

}  // namespace kova::provider
