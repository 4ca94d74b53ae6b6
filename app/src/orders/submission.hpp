// Submission: a kept ticket becomes one order at its broker. A placed order is answered again
// (replayed) instead of sending a second one; Alpaca's duplicate refusal leads to a lookup by
// the client order id; an Interactive Brokers order is claimed in the database before it is
// sent and settled after, under the link's lock. One submission of a token runs at a time.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "kova/async/cancellation.hpp"
#include "kova/async/fwd.hpp"
#include "kova/broker/ibkr/placing.hpp"
#include "kova/domain/orders.hpp"
#include "kova/storage/orders.hpp"
#include "kova/timetext/timetext.hpp"
#include "options/option_quote_source.hpp"
#include "orders/order_flights.hpp"

namespace kova::app {
class AppState;
}

namespace kova::app::orders {

class OrderService;
struct PendingTicket;

inline constexpr std::string_view kAlpacaNotConnectedRefusal =
    "Alpaca is not connected. Connect it in Brokerage (BROK) before                               placing an order.";
inline constexpr std::string_view kNoAlpacaKeys = "Alpaca not connected \u2014 add API keys in Provider Settings.";
inline constexpr std::string_view kAlpacaKeysRejected =
    "Alpaca rejected the stored paper credentials. Check the key and secret in Provider Settings.";
// Said after the refusal of a ticket whose earlier submission reached Alpaca and stayed open: the
// blotter keeps that outcome (unknown) as the ticket's, with the refusal beside it.
inline constexpr std::string_view kEarlierSubmissionOpen =
    "This ticket reached Alpaca before, and Kova still cannot tell whether Alpaca placed it: it may be live. "
    "Submitting this ticket again is safe, because it carries the same order id.";

// Never fails: every outcome is inside the answer. The placement is one of the service's flights
// from its intent on: the end of Kova stops it unwritten (a refusal) or waits for its answer.
async::Task<domain::SubmitOrderResult> submit_ticket(std::shared_ptr<OrderService> service, AppState& state,
                                                     std::string token, std::optional<AlpacaCredentials> credentials,
                                                     timetext::Instant now);

// The intent event's detail: "Prepared <symbol> for Alpaca." (or "for Interactive Brokers.").
std::string intent_detail(std::string_view symbol, domain::BrokerId broker);
// Whether an intent event's detail is one of an Alpaca ticket.
bool intent_for_alpaca(std::string_view detail);

// Records the refused event and answers the refusal on field "broker".
domain::SubmitOrderResult refuse_ticket(OrderService& service, const PendingTicket& ticket, timetext::Instant now,
                                        std::string message);

// The Interactive Brokers placement (the caller recorded the intent event): nothing is claimed or
// sent once the flight's token fired, and the flight is marked written as the order goes out.
async::Task<domain::SubmitOrderResult> place_ibkr_order(std::shared_ptr<OrderService> service, AppState& state,
                                                        PendingTicket ticket, timetext::Instant now,
                                                        const OrderFlights::Flight& flight);

// How long an Interactive Brokers placement may take once its order went out: the
// acknowledgement's wait and the records.
std::chrono::milliseconds ibkr_flight_limit();

// The order an acknowledgement stands for: the permanent id when there is one (not 0), else
// "api-" and the API order id; status "Acknowledged" and open when the host sent none.
domain::BrokerOrder order_from_acknowledgement(const PendingTicket& ticket,
                                               const broker::ibkr::placing::PlacementSummary& ack,
                                               std::int32_t order_id, timetext::Instant now);
// The ticket as Interactive Brokers takes it: the account, the client order id as the order
// reference, the signed quantity, kind, limit price, time in force and the resolved contract.
broker::ibkr::placing::PlacingRequest placing_request(const PendingTicket& ticket, std::string account,
                                                      const broker::ibkr::placing::ResolvedContract& contract);

// The order a placed claim stands for, replayed.
domain::BrokerOrder order_from_claim(const PendingTicket& ticket, const storage::orders::OrderSubmissionRow& claim);

}  // namespace kova::app::orders
