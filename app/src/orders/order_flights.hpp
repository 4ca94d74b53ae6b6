// Orders and cancels on their way to a broker. Each runs under a token of its own, not the
// application's: when Kova ends, what was not written yet is stopped (it never reached the
// broker, so it is refused), and what was written is given its own limit to get its answer, be
// looked up and be recorded before the store closes, so that no order the broker may hold is
// told refused.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>

#include "core/app_error.hpp"
#include "core/change_notices.hpp"
#include "kova/async/cancellation.hpp"

namespace kova::app {
class AppState;
}  // namespace kova::app

namespace kova::app::orders {

class OrderFlights {
  struct State;

 public:
  OrderFlights();

  // One order or cancel, from before its first record to its outcome's; ends when destroyed.
  class Flight {
   public:
    Flight(Flight&& other) noexcept;
    Flight& operator=(Flight&&) = delete;
    Flight(const Flight&) = delete;
    ~Flight();

    // Cancelled when Kova ends before the request was written, or once its limit is spent.
    const async::CancellationToken& token() const { return token_; }
    // The request is about to be written (from any thread, quick): from then on the end waits
    // for this flight.
    void mark_written() const;
    // mark_written as a callable the transport's hook can hold.
    std::function<void()> written_hook() const;

   private:
    friend class OrderFlights;
    Flight(std::shared_ptr<State> state, std::uint64_t id, async::CancellationToken token);
    std::shared_ptr<State> state_;
    std::uint64_t id_ = 0;
    async::CancellationToken token_;
  };

  // `limit`: how long the flight may still take once its request was written (its answer, a
  // lookup and its records). A flight begun after the end started is cancelled from the start.
  Flight begin(std::chrono::milliseconds limit);

  // The end: cancels every flight not written yet, then waits until every flight has ended, each
  // written one for at most its limit from its write; those still going then are cancelled and
  // given `grace` to record what they came to. Blocking; later calls find nothing left. The
  // number of flights that did not end.
  std::size_t end(std::chrono::milliseconds grace = std::chrono::seconds(2));

  std::size_t in_flight() const;

 private:
  std::shared_ptr<State> state_;
};

// How long an Alpaca order or cancel may take once written: its request, then one lookup, each
// under the order client's limit, and its records.
std::chrono::milliseconds alpaca_flight_limit();

// The ApplicationClosing follower: the order service's flights end (OrderFlights::end) while the
// store is still open. Nothing without an order service.
std::expected<void, AppError> end_order_flights_before_closing(AppState& state, const ApplicationClosing&);

}  // namespace kova::app::orders
