// Request pacing: a minimum gap between the starts of requests and a limit on how many are in
// flight. Only the start is paced: a slow or silent answer holds back nobody beyond the limit.
// A start is the admission, or the moment the request went out when it says so later: a
// request that first sets up its connection (or the process's trust store) leaves after its
// admission, and the next one is spaced from when it left.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>

#include "kova/async/cancellation.hpp"
#include "kova/async/fwd.hpp"
#include "kova/async/semaphore.hpp"

namespace kova::provider {

struct PacerOptions {
  async::Duration min_gap{};      // between two request starts; zero: none
  std::size_t max_in_flight = 0;  // requests started and not yet answered; 0: no limit
};

namespace detail {
struct PacerOutgoing;
}

// Held while the request is in flight; dropping it frees the place.
class PacerSlot {
 public:
  PacerSlot() = default;
  explicit PacerSlot(async::SemaphorePermit permit) : permit_(std::move(permit)) {}
  PacerSlot(PacerSlot&& other) noexcept;
  PacerSlot& operator=(PacerSlot&& other) noexcept;
  ~PacerSlot();
  void release() noexcept { permit_.release(); }

  // Called from any thread at the moment the request goes out on its connection (each time it
  // does): the next start is spaced from the latest such moment when that is later than the
  // previous admission. Empty for a pacer without a gap; it may outlive the slot.
  const std::function<void()>& sent_marker() const noexcept { return sent_; }

  // Says that the request will call sent_marker() when it goes out. Until it does, or this slot
  // is dropped, the next admission waits for it (a bounded while): a request still setting up
  // its connection is not overtaken by the next one. No effect for a pacer without a gap.
  void will_mark_sent() noexcept;

 private:
  friend class Pacer;
  void settle() noexcept;

  async::SemaphorePermit permit_;
  std::function<void()> sent_;
  std::shared_ptr<detail::PacerOutgoing> outgoing_;
};

class Pacer {
 public:
  explicit Pacer(PacerOptions options);
  ~Pacer();
  Pacer(const Pacer&) = delete;
  Pacer& operator=(const Pacer&) = delete;

  // Waits, first come first served, for a free place in flight, then for the previous admission
  // to go out when it said it would tell (at most kLongestSetUpWait), and for the gap since the
  // previous start (the later of the last admission and the last request that went out);
  // records this start. Cancelled leaves the previous start as it was.
  async::Task<std::expected<PacerSlot, async::Cancelled>> admit(async::CancellationToken token);

  const PacerOptions& options() const noexcept { return options_; }

  // How long an admission waits for the previous request to go out: past it, a connection that
  // stalls in its set-up holds back nobody.
  static constexpr async::Duration kLongestSetUpWait = std::chrono::seconds(2);

  struct State;

 private:
  PacerOptions options_;
  std::shared_ptr<State> state_;
};

}  // namespace kova::provider
