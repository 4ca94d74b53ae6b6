// The end of the order flights: what was not written is stopped, what was written is waited for
// until it ends or its limit is spent (then stopped and given a grace to record), and what begins
// after the end is stopped from its start.
#include "orders/order_flights.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <optional>
#include <thread>


namespace kova::app::orders {
namespace {

using namespace std::chrono_literals;

// A flight held by a thread until its token fires (or, with `own_end`, until that long has
// passed): the way an order's task holds its flight until the outcome is recorded.
class Holder {
 public:
  Holder(OrderFlights& flights, std::chrono::milliseconds limit, bool written,
         std::optional<std::chrono::milliseconds> own_end = std::nullopt, bool deaf = false)
      : flight_(flights.begin(limit)) {
    if (written) flight_->written_hook()();
    thread_ = std::jthread([this, own_end, deaf] {
      const auto start = std::chrono::steady_clock::now();
      for (;;) {
        if (flight_->token().is_cancelled()) {
          cancelled_ = true;
          if (!deaf) break;
        }
        if (own_end && std::chrono::steady_clock::now() - start >= *own_end) break;
        if (release_) break;
        std::this_thread::sleep_for(5ms);
      }
      flight_.reset();
    });
  }
  ~Holder() {
    release_ = true;
    thread_.join();
  }
  bool cancelled() const { return cancelled_; }

 private:
  std::optional<OrderFlights::Flight> flight_;
  std::atomic<bool> cancelled_{false};
  std::atomic<bool> release_{false};
  std::jthread thread_;
};

TEST(OrderFlights, TheEndStopsWhatWasNotWrittenAndWaitsForWhatWas) {
  struct Case {
    const char* name;
    bool written;
    std::chrono::milliseconds limit;
    std::optional<std::chrono::milliseconds> own_end;
    bool deaf;
    bool cancelled;    // the end fired its token
    std::size_t left;  // flights end() reports unended
  };
  const Case cases[] = {
      {"not written", false, 60s, std::nullopt, false, true, 0},
      {"written, ends within its limit", true, 60s, 300ms, false, false, 0},
      {"written, past its limit", true, 100ms, std::nullopt, false, true, 0},
      {"written, deaf to its token", true, 100ms, std::nullopt, true, true, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OrderFlights flights;
    Holder holder(flights, c.limit, c.written, c.own_end, c.deaf);
    EXPECT_EQ(flights.end(200ms), c.left);
    EXPECT_EQ(holder.cancelled(), c.cancelled);
  }
}

TEST(OrderFlights, AFlightBegunAfterTheEndIsStoppedFromItsStartAndAnEndedOneIsForgotten) {
  OrderFlights flights;
  {
    auto done = flights.begin(60s);
    EXPECT_EQ(flights.in_flight(), 1u);
    // A hook the transport holds past the flight's end changes nothing.
    auto hook = done.written_hook();
    { auto gone = std::move(done); }
    hook();
    EXPECT_EQ(flights.in_flight(), 0u);
  }
  EXPECT_EQ(flights.end(), 0u);
  auto late = flights.begin(60s);
  EXPECT_TRUE(late.token().is_cancelled());
  EXPECT_FALSE(OrderFlights().begin(60s).token().is_cancelled());
}

}  // namespace
}  // namespace kova::app::orders
