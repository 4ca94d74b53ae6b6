// The flights of orders and cancels, and their end when Kova ends.
#include "orders/order_flights.hpp"

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "core/state.hpp"
#include "kova/log/log.hpp"
#include "kova/provider/alpaca/trading.hpp"
#include "orders/order_service.hpp"
#include "orders/order_text.hpp"

namespace kova::app::orders {

namespace {
using Clock = std::chrono::steady_clock;
}  // namespace

struct OrderFlights::State {
  struct Entry {
    async::CancellationToken token;
    std::chrono::milliseconds limit{};
    std::optional<Clock::time_point> written_at;
  };
  mutable std::mutex mu;
  std::condition_variable changed;
  std::map<std::uint64_t, Entry> flights;
  std::uint64_t next_id = 1;
  bool ending = false;
};

OrderFlights::OrderFlights() : state_(std::make_shared<State>()) {}

OrderFlights::Flight::Flight(std::shared_ptr<State> state, std::uint64_t id, async::CancellationToken token)
    : state_(std::move(state)), id_(id), token_(std::move(token)) {}

OrderFlights::Flight::Flight(Flight&& other) noexcept
    : state_(std::move(other.state_)), id_(std::exchange(other.id_, 0)), token_(other.token_) {}

OrderFlights::Flight::~Flight() {
  if (!state_) return;
  {
    std::lock_guard lock(state_->mu);
    state_->flights.erase(id_);
  }
  state_->changed.notify_all();
}

void OrderFlights::Flight::mark_written() const {
  if (!state_) return;
  std::lock_guard lock(state_->mu);
  auto it = state_->flights.find(id_);
  if (it != state_->flights.end() && !it->second.written_at) it->second.written_at = Clock::now();
}

std::function<void()> OrderFlights::Flight::written_hook() const {
  // The hook may outlive the flight (the transport drops it later): it holds the state, and a
  // flight already ended is not found.
  return [state = state_, id = id_] {
    if (!state) return;
    std::lock_guard lock(state->mu);
    auto it = state->flights.find(id);
    if (it != state->flights.end() && !it->second.written_at) it->second.written_at = Clock::now();
  };
}

OrderFlights::Flight OrderFlights::begin(std::chrono::milliseconds limit) {
  async::CancellationToken token;
  std::uint64_t id = 0;
  bool ending = false;
  {
    std::lock_guard lock(state_->mu);
    id = state_->next_id++;
    state_->flights.emplace(id, State::Entry{token, limit, std::nullopt});
    ending = state_->ending;
  }
  if (ending) token.cancel();
  return Flight(state_, id, std::move(token));
}

std::size_t OrderFlights::in_flight() const {
  std::lock_guard lock(state_->mu);
  return state_->flights.size();
}

std::size_t OrderFlights::end(std::chrono::milliseconds grace) {
  const auto started = Clock::now();
  std::vector<async::CancellationToken> unwritten;
  {
    std::lock_guard lock(state_->mu);
    state_->ending = true;
    for (const auto& [id, entry] : state_->flights) {
      if (!entry.written_at) unwritten.push_back(entry.token);
    }
  }
  // Cancelled outside the lock: a task woken here may end its flight on this thread.
  for (const auto& token : unwritten) token.cancel();

  std::unique_lock lock(state_->mu);
  for (;;) {
    if (state_->flights.empty()) return 0;
    // A flight written as the end began (its write raced the cancel) counts from its write; one
    // never written has nothing left to wait for but its unwinding, bounded by its limit too.
    auto until = started;
    for (const auto& [id, entry] : state_->flights) until = std::max(until, entry.written_at.value_or(started) + entry.limit);
    if (Clock::now() >= until) break;
    state_->changed.wait_until(lock, until);
  }
  std::vector<async::CancellationToken> late;
  for (const auto& [id, entry] : state_->flights) late.push_back(entry.token);
  lock.unlock();
  log::warn(kOrdersTarget, "order_flights_past_their_limit", {{"flights", static_cast<std::uint64_t>(late.size())}});
  for (const auto& token : late) token.cancel();
  lock.lock();
  state_->changed.wait_for(lock, grace, [&] { return state_->flights.empty(); });
  return state_->flights.size();
}

std::chrono::milliseconds alpaca_flight_limit() {
  // The order (or cancel), then its lookup, and a little for the records.
  return 2 * provider::alpaca::trading::kOrderRequestLimit + std::chrono::seconds(2);
}

std::expected<void, AppError> end_order_flights_before_closing(AppState& state, const ApplicationClosing&) {
  const auto* held = state.order_service_slot().get();
  if (held == nullptr || !*held) return {};
  OrderFlights& flights = (*held)->flights();
  if (flights.in_flight() != 0) {
    log::info(kOrdersTarget, "order_flights_ending", {{"flights", static_cast<std::uint64_t>(flights.in_flight())}});
  }
  if (const std::size_t left = flights.end(); left != 0) {
    log::error(kOrdersTarget, "order_flights_unrecorded", {{"flights", static_cast<std::uint64_t>(left)}});
  }
  return {};
}

}  // namespace kova::app::orders
