// The pacer: a fair semaphore for the places in flight, then a lock held only across the
// wait for the gap since the previous start.
#include "kova/provider/pacer.hpp"

#include <optional>

#include "kova/async/clock.hpp"
#include "kova/async/mutex.hpp"
#include "kova/async/task.hpp"

namespace kova::provider {

struct Pacer::State {
  explicit State(std::size_t in_flight) : places(in_flight == 0 ? 1 : in_flight) {}
  async::Semaphore places;
  async::Mutex<std::optional<async::Instant>> last_start;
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
    if (last) {
      const auto due = *last + options_.min_gap;
      if (async::now() < due) {
        auto slept = co_await token.run_until_cancelled(async::sleep_until(due));
        if (!slept) co_return std::unexpected(async::Cancelled{});
      }
    }
    last = async::now();
  }
  co_return slot;
}

}  // namespace kova::provider
