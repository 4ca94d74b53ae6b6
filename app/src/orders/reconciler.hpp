// The two order reconcilers: every 60 s the Interactive Brokers link's orders (and its open
// claims), every 30 s (and at once after a trade update, at most one extra cycle per 2 s) the
// Alpaca paper account's orders, each handed to the order event pass. Started once per process.
#pragma once

#include <memory>

#include "kova/async/fwd.hpp"

namespace kova::async {
class Runtime;
}
namespace kova::app {
class AppState;
}

namespace kova::app::orders {

class OrderService;

inline constexpr std::chrono::seconds kIbkrCycle{60};
inline constexpr std::chrono::seconds kAlpacaCycle{30};
inline constexpr std::chrono::seconds kAlpacaWakeGap{2};
// How far back a baseline cycle lists Alpaca orders.
inline constexpr std::chrono::seconds kBaselineReach{10'368'000};

// One Interactive Brokers cycle (skipped without a session); the fills booked.
async::Task<std::size_t> ibkr_cycle(AppState& state, std::shared_ptr<OrderService> service);
// One Alpaca cycle (skipped unless connected with stored keys); the fills booked. The first one of
// a run (the baseline) also records, as Alpaca holds it, each Alpaca order an earlier run left open
// in the blotter (its last intent unanswered, or an unknown outcome that only refusals of later
// submissions followed): "accepted" with its status when the listing or a lookup by its client
// order id shows it (the lookup's answer only when it is the ticket's own order), "refused" as not
// placed when Alpaca has no order under that id; a failed lookup, or one answering another order,
// leaves it open.
async::Task<std::size_t> alpaca_cycle(AppState& state, std::shared_ptr<OrderService> service);

// Starts both tasks unless they were started before.
void start_order_watchers(AppState& state, std::shared_ptr<OrderService> service, async::Runtime& runtime);

// The set-up step's call: the order service, then the watchers; without the service it logs
// "event=reconciler_unavailable" and starts nothing.
void start_reconciler(AppState& state, async::Runtime& runtime);

}  // namespace kova::app::orders
