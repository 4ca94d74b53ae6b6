// Submission of a kept ticket, and the Alpaca placement.
#include "orders/submission.hpp"

#include <utility>

#include "brokers/alpaca_paper.hpp"
#include "core/state.hpp"
#include "kova/async/runtime.hpp"
#include "kova/async/task.hpp"
#include "kova/provider/alpaca/order_requests.hpp"
#include "options/option_quote_source.hpp"
#include "orders/event_pass.hpp"
#include "orders/order_service.hpp"
#include "orders/tickets.hpp"

namespace kova::app::orders {

namespace {

using provider::alpaca::trading::AlpacaOrderError;

// Every broker other than Interactive Brokers reads as "Alpaca". The label is more than display
// text: it ends the intent detail that intent_for_alpaca matches.
std::string_view broker_label(domain::BrokerId broker) {
  return broker == domain::BrokerId::Ibkr ? "Interactive Brokers" : "Alpaca";
}

// Sets neither an order nor an unknown outcome, so the refusal is the one outcome in the answer.
// The client order id goes along so that the caller can still tie the refusal to its ticket.
domain::SubmitOrderResult refusal_result(const PendingTicket& ticket, domain::RefusalField field, std::string message,
                                         bool replayed) {
  domain::SubmitOrderResult r;
  r.refusal = domain::OrderRefusal{field, std::move(message)};
  r.replayed = replayed;
  r.client_order_id = ticket.client_order_id;
  return r;
}

// Records a refusal of an Alpaca submission (`detail` in the blotter) and answers it. When an
// earlier submission of the ticket reached Alpaca and stayed open, this refusal is no word on the
// order that one may have placed: the blotter keeps the ticket unknown, the refusal beside it, and
// the answer says so after the refusal's own sentence. Blocking.
domain::SubmitOrderResult record_alpaca_refusal(OrderService& service, const PendingTicket& ticket,
                                                domain::RefusalField field, std::string message,
                                                const std::string& detail, bool replayed, timetext::Instant now) {
  // The flag comes from the ticket as it was read before this submission, so it speaks of an
  // earlier attempt. With no attempt open, the refusal is final and is recorded as Refused.
  if (!ticket.outcome_open) {
    record_ticket_event(service, ticket, domain::BlotterEventKind::Refused, std::nullopt, now, detail);
    return refusal_result(ticket, field, std::move(message), replayed);
  }
  record_ticket_event(service, ticket, domain::BlotterEventKind::Unknown, std::nullopt, now,
                      "Outcome unknown. This submission was refused: " + detail + " " +
                          std::string(kEarlierSubmissionOpen));
  // Only the answer's message grows here; the blotter text above was built from the detail, which
  // may be worded differently.
  message += " ";
  message += kEarlierSubmissionOpen;
  return refusal_result(ticket, field, std::move(message), replayed);
}

// Sends the order and turns the outcome into one of three answers: placed, unknown or refused. The
// ticket is taken by value because the coroutine suspends, while the service and the flight are
// references or shared pointers that the awaiting submit_ticket keeps alive.
async::Task<domain::SubmitOrderResult> place_alpaca_order(std::shared_ptr<OrderService> service, AppState& state,
                                                          PendingTicket ticket, AlpacaCredentials credentials,
                                                          const OrderFlights::Flight& flight, timetext::Instant now) {
  namespace trading = provider::alpaca::trading;
  const std::chrono::year_month_day today(std::chrono::floor<std::chrono::days>(now));
  // Starts as an error that is not unknown. If no client can be had, only the error is replaced,
  // so the code below takes the refusal path: nothing was sent, and nothing can be open.
  trading::PlacementOutcome outcome{std::unexpected(AlpacaOrderError{}), false};
  auto client = alpaca_trading_clients(state)->order_client(state, alpaca_paper::fingerprint(credentials), credentials);
  if (!client) {
    outcome.order = std::unexpected(std::move(client.error()));
  } else {
    // Held in this frame because the placement works on a reference to the endpoint while the
    // coroutine is suspended.
    std::shared_ptr<const provider::RestEndpoint> endpoint = std::move(*client);
    trading::OrderSubmission order;
    order.client_order_id = ticket.client_order_id;
    order.symbol = ticket.instrument.symbol;
    // The sign carries the side: -5 sells five, 5 buys five.
    order.signed_quantity = ticket.intent.quantity;
    order.limit = ticket.intent.order_type == domain::OrderKind::Limit;
    order.good_till_cancelled = ticket.intent.time_in_force == domain::OrderTif::Gtc;
    order.limit_price = ticket.intent.limit_price;
    // The token lets the placement be stopped before it is written, and the hook marks the flight
    // as written, after which shutdown waits for the answer.
    auto placing = trading::place_order(*endpoint, std::move(order), flight.token(), today, flight.written_hook());
    outcome = co_await std::move(placing);
  }

  if (outcome.order) {
    const domain::BrokerOrder& placed = *outcome.order;
    // Attached before the blotter write, so a repeat of the token is answered with this order even
    // if that write throws.
    service->attach_placed_order(ticket.token, placed);
    std::vector<domain::BrokerOrder> rows{placed};
    // The lambda runs on the blocking pool and owns copies of what it needs. The accepted event,
    // with the broker's order id, is written before the event pass is given the same order.
    auto record = [service, ticket, placed, rows, now] {
      record_ticket_event(*service, ticket, domain::BlotterEventKind::Accepted, placed.id, now,
                          "The paper account answered " + placed.status + " \u2014 this is not an execution.");
      order_event_pass(*service, domain::BrokerId::Alpaca, std::nullopt, domain::BrokerMode::Paper, rows, now);
    };
    co_await async::run_blocking(std::move(record));
    domain::SubmitOrderResult r;
    r.order = placed;
    r.replayed = outcome.replayed;
    r.client_order_id = ticket.client_order_id;
    co_return r;
  }
  const AlpacaOrderError& error = outcome.order.error();
  // Tested before the refusals, since an unknown outcome also arrives as an error. The mark stays
  // on the kept ticket: when a later submission of it is refused, record_alpaca_refusal sees the
  // mark and records Unknown instead of Refused.
  if (outcome.unknown) {
    // Neither placed nor refused: the blotter keeps it open, like Interactive Brokers' unknown
    // outcomes, until a lookup or a fill settles it.
    service->mark_outcome_open(ticket.token);
    auto record = [service, ticket, sentence = error.sentence, now] {
      record_ticket_event(*service, ticket, domain::BlotterEventKind::Unknown, std::nullopt, now,
                          "Outcome unknown. " + sentence);
    };
    co_await async::run_blocking(std::move(record));
    domain::SubmitOrderResult r;
    r.unknown = error.sentence;
    r.replayed = outcome.replayed;
    r.client_order_id = ticket.client_order_id;
    co_return r;
  }
  // Rejected keys are a fault of the connection, so they get the fixed sentence and the broker
  // field. Other errors keep their own sentence and point at the symbol field.
  const bool rejected = error.kind == AlpacaOrderError::Kind::CredentialsRejected;
  std::string message = rejected ? std::string(kAlpacaKeysRejected) : error.sentence;
  const auto field = rejected ? domain::RefusalField::Broker : domain::RefusalField::Symbol;
  auto record = [service, ticket, field, message, replayed = outcome.replayed, now] {
    return record_alpaca_refusal(*service, ticket, field, message, message, replayed, now);
  };
  co_return co_await async::run_blocking(std::move(record));
}

}  // namespace

// The wording is a format that intent_for_alpaca reads back: "Prepared AAPL for Alpaca." has to
// match there, so the two functions must change together, and details already in the blotter keep
// the old wording.
std::string intent_detail(std::string_view symbol, domain::BrokerId broker) {
  return "Prepared " + std::string(symbol) + " for " + std::string(broker_label(broker)) + ".";
}

// Tests only the start and the end, so the symbol between them may be anything. "Prepared AAPL for
// Interactive Brokers." fails on the ending.
bool intent_for_alpaca(std::string_view detail) {
  return detail.starts_with("Prepared ") && detail.ends_with(" for Alpaca.");
}

// Writes the event on the calling thread, so call it where blocking is allowed. The message is
// recorded first and moved into the answer afterwards; the other order would record an emptied
// string.
domain::SubmitOrderResult refuse_ticket(OrderService& service, const PendingTicket& ticket, timetext::Instant now,
                                        std::string message) {
  record_ticket_event(service, ticket, domain::BlotterEventKind::Refused, std::nullopt, now, message);
  return refusal_result(ticket, domain::RefusalField::Broker, std::move(message), false);
}

// Runs in a fixed order: find the ticket, take its lock, read it again, answer a replay if it was
// placed, open a flight, record the intent, then go to the broker. The time passed in is used for
// every lookup and record, however long the lock or the broker takes.
async::Task<domain::SubmitOrderResult> submit_ticket(std::shared_ptr<OrderService> service, AppState& state,
                                                     std::string token, std::optional<AlpacaCredentials> credentials,
                                                     timetext::Instant now) {
  // This first lookup mainly serves to reach the ticket's mutex. An unknown or expired token is
  // refused here, without a client order id and without a blotter event.
  auto found = service->find_ticket(token, now);
  if (!found) {
    domain::SubmitOrderResult r;
    r.refusal = domain::OrderRefusal{domain::RefusalField::Symbol, std::string(kExpiredTicket)};
    co_return r;
  }
  // A second submission of the token waits here for the first and then sees its outcome.
  std::shared_ptr<async::Mutex<>> submitting = found->submitting;
  // The guard lives until the coroutine ends, so the lock covers the placement and its records as
  // well as the checks.
  auto held = co_await submitting->lock();
  // The first copy may predate the outcome of the submission that held the lock, so the ticket is
  // read again. If it is gone by now, the first copy stands in, with the same client order id.
  auto ticket = service->find_ticket(token, now);
  if (!ticket) ticket = std::move(found);
  if (ticket->placed) {
    domain::SubmitOrderResult r;
    r.order = ticket->placed;
    r.replayed = true;
    r.client_order_id = ticket->client_order_id;
    co_return r;
  }
  // From its intent to its outcome's record, the order is in flight: the end of Kova waits for it
  // once it was written, and the store stays open for its records.
  const bool ibkr = ticket->broker == domain::BrokerId::Ibkr;
  // Declared after the lock guard and therefore destroyed before it: the flight ends before the
  // next submission of this token can start its own.
  const OrderFlights::Flight flight = service->flights().begin(ibkr ? ibkr_flight_limit() : alpaca_flight_limit());
  {
    const std::string detail = intent_detail(ticket->instrument.symbol, ticket->broker);
    auto record = [service, t = *ticket, detail, now] {
      record_ticket_event(*service, t, domain::BlotterEventKind::Intent, std::nullopt, now, detail);
    };
    // Awaited before anything is sent. If the process dies during the placement, the blotter still
    // holds an unanswered intent, which the first Alpaca cycle of the next run can look up.
    co_await async::run_blocking(std::move(record));
  }
  // Leaves before the connection and key checks below, which concern Alpaca alone.
  if (ibkr) {
    auto placing = place_ibkr_order(service, state, *ticket, now, flight);
    co_return co_await std::move(placing);
  }
  std::optional<std::string> refused;
  std::string refused_detail;
  // The connection is tested first, so with neither a connection nor keys the user is told to
  // connect.
  if (!state.alpaca_link_connected().load()) {
    refused = std::string(kAlpacaNotConnectedRefusal);
    refused_detail = "Alpaca is not connected.";
  } else if (!credentials) {
    refused = std::string(kNoAlpacaKeys);
    refused_detail = "No Alpaca credential is configured.";
  }
  if (refused) {
    // Goes through record_alpaca_refusal because an earlier submission may still be open. If one
    // timed out as unknown and the link then dropped, this refusal must not close the ticket.
    auto record = [service, t = *ticket, message = std::move(*refused), refused_detail, now] {
      return record_alpaca_refusal(*service, t, domain::RefusalField::Broker, message, refused_detail, false, now);
    };
    co_return co_await async::run_blocking(std::move(record));
  }
  auto placing = place_alpaca_order(service, state, *ticket, *credentials, flight, now);
  co_return co_await std::move(placing);
}

}  // namespace kova::app::orders
