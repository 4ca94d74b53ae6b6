// The blotter (the application's own record of every order event) and the order event pass:
// given the orders a broker reports, each new fill of an order this application placed is
// booked once in the paper book and the blotter and raised as an order alert, and fresh
// cancellations are alerted. Store calls are made directly: run these on the blocking pool.
#pragma once

#include <cstddef>
#include <memory>
#include <vector>
#include <optional>
#include <span>
#include <string>

#include "kova/async/fwd.hpp"
#include "kova/domain/broker.hpp"
#include "kova/domain/orders.hpp"
#include "kova/storage/orders.hpp"
#include "kova/timetext/timetext.hpp"

namespace kova::app::orders {

class OrderService;
struct PendingTicket;

// How far from the pass's time a fill or cancel may lie and still be alerted.
inline constexpr std::chrono::seconds kAlertWindow{300};

// Inserts the row; a failure is logged ("event=audit_write_failed", error) and not passed on.
void append_blotter_event(OrderService& service, const storage::orders::BlotterEventDraft& row);

// The ticket's event: its client order id, symbol, quantity, kind, time in force and limit price.
void record_ticket_event(OrderService& service, const PendingTicket& ticket, domain::BlotterEventKind event,
                         std::optional<std::string> broker_order_id, timetext::Instant at, std::string detail);

// The broker's orders of this application ("kova-" client order ids): new fills booked once per
// (order, cumulative quantity) with their blotter row and, once the broker is primed and the
// fill is fresh, an alert; ended orders alerted once when primed and fresh. A fill that would
// reverse the order's side, and an Interactive Brokers order without a permanent id yet, are
// left for a later pass. The number of fills booked.
std::size_t order_event_pass(OrderService& service, domain::BrokerId broker, const std::optional<std::string>& account,
                             domain::BrokerMode mode, std::span<const domain::BrokerOrder> orders, timetext::Instant at);

// The same pass on the blocking pool.
async::Task<std::size_t> run_event_pass(std::shared_ptr<OrderService> service, domain::BrokerId broker,
                                        std::optional<std::string> account, domain::BrokerMode mode,
                                        std::vector<domain::BrokerOrder> orders, timetext::Instant at);

// The canceled alert of an order: "cancel:" + its id, its quantity (0 when unknown) and limit price.
domain::OrderAlert cancel_alert(const domain::BrokerOrder& order, std::string occurred_at);

}  // namespace kova::app::orders
