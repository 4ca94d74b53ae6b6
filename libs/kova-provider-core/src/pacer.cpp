// The pacer: a fair semaphore for the places in flight, then a lock held only across the
// wait for the gap since the previous start.
#include "kova/provider/pacer.hpp"

#include <atomic>
#include <optional>

#include "kova/async/clock.hpp"
#include "kova/async/mutex.hpp"
#include "kova/async/runtime.hpp"
#include "kova/async/task.hpp"

namespace kova::provider {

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
    // Asked again after each pause: the previous request may have gone out meanwhile.
    for (auto previous = state->previous_start(last); previous; previous = state->previous_start(last)) {
      const auto due = *previous + options_.min_gap;
      if (async::now() >= due) break;
      auto slept = co_await token.run_until_cancelled(async::sleep_until(due));
      if (!slept) co_return std::unexpected(async::Cancelled{});
    }
    last = async::now();
    // Read on the HTTP client's thread: the runtime's clock, not that thread's.
    auto* runtime = async::Runtime::current();
    std::shared_ptr<async::Clock> clock = runtime != nullptr ? runtime->clock_handle() : async::make_system_clock();
    slot.sent_ = [state, clock = std::move(clock)] { state->mark_sent(clock->now()); };
  }
  co_return slot;
}

}  // namespace kova::provider
