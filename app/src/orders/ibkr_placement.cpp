// The Interactive Brokers placement: claim, store the order id, send, acknowledge and settle under
// the link's lock.
#include <utility>

#include "brokers/ibkr_link.hpp"
#include "core/state.hpp"
#include "kova/async/clock.hpp"
#include "kova/async/runtime.hpp"
#include "kova/async/task.hpp"
#include "kova/broker/ibkr/placing.hpp"
#include "kova/broker/ibkr/session.hpp"
#include "kova/domain/values.hpp"
#include "kova/log/log.hpp"
#include "kova/storage/orders.hpp"
#include "kova/storage/store.hpp"
#include "kova/tws/error.hpp"
#include "orders/event_pass.hpp"
#include "orders/ibkr_orders.hpp"
#include "orders/order_service.hpp"
#include "orders/order_text.hpp"
#include "orders/submission.hpp"

namespace kova::app::orders {

namespace {

using broker::ibkr::IbkrLinkError;
using broker::ibkr::IbkrLinkErrorKind;
namespace placing = broker::ibkr::placing;

// Bounds only the wait for an answer after the order is sent. ibkr_flight_limit builds on it, so a
// longer wait here also lengthens how long the end of Kova waits for a written order.
constexpr std::chrono::seconds kAcknowledgementWait{12};

// The end of Kova came before the order was claimed: nothing was sent.
inline constexpr std::string_view kEndedBeforeSending = "The request was cancelled.";

// Shared by two failures, the claim itself and the order id stored with it; both come before
// place_order, which is what makes "Nothing was placed" true.
inline constexpr std::string_view kClaimFailed =
    "Kova could not record this order before sending it, so it did not send it. Nothing was placed.";

// The claim, or the order id stored with it, could not be written: nothing is sent.
void log_claim_failed(const std::string& reference, const storage::StorageError& error) {
  log::error(kIbkrOrdersTarget, "ibkr_claim_failed", {{"reference", reference}, {"error", error.chain_text()}});
}

std::string tif_text(domain::OrderTif tif) { return std::string(placing::time_in_force_text(tif)); }

// What the locked part of the placement came to.
struct Placement {
  // Refused is the default, so a path that gets past the send has to set Acknowledged or Unknown
  // itself, or a live order would be reported as refused.
  enum class Kind : std::uint8_t { Acknowledged, Unknown, Refused, Replayed } kind = Kind::Refused;
  // Filled for Refused and Unknown, where it is both shown to the user and recorded; empty for the
  // other two kinds.
  std::string sentence;
  placing::PlacementSummary ack;
  std::int32_t order_id = 0;
  // Set only for Replayed, and place_ibkr_order dereferences it on that path without checking.
  std::optional<storage::orders::OrderSubmissionRow> claim;
};

Placement refused(std::string sentence) {
  Placement p;
  p.kind = Placement::Kind::Refused;
  p.sentence = std::move(sentence);
  return p;
}

}  // namespace

// The order reference is the ticket's client_order_id, the same value the claim stores as
// client_ref, so the order at the broker and the stored row carry one key.
placing::PlacingRequest placing_request(const PendingTicket& ticket, std::string account,
                                        const placing::ResolvedContract& contract) {
  placing::PlacingRequest request;
  request.account = std::move(account);
  request.order_reference = ticket.client_order_id;
  request.signed_quantity = ticket.intent.quantity;
  request.limit = ticket.intent.order_type == domain::OrderKind::Limit;
  request.limit_price = ticket.intent.limit_price;
  request.time_in_force = ticket.intent.time_in_force;
  request.contract = contract;
  return request;
}

domain::BrokerOrder order_from_acknowledgement(const PendingTicket& ticket, const placing::PlacementSummary& ack,
                                               std::int32_t order_id, timetext::Instant now) {
  domain::BrokerOrder o;
  // A perm id of 0 counts as none. With order id 57, a perm id of 9001 gives "9001", while a
  // missing or zero one gives "api-57".
  o.id = ack.perm_id && *ack.perm_id != 0 ? std::to_string(*ack.perm_id) : "api-" + std::to_string(order_id);
  o.client_order_id = ticket.client_order_id;
  o.symbol = ticket.instrument.symbol;
  o.quantity = ticket.intent.quantity;
  o.filled_quantity = Decimal::zero();
  o.order_type = ticket.intent.order_type == domain::OrderKind::Limit ? "LMT" : "MKT";
  o.time_in_force = tif_text(ticket.intent.time_in_force);
  o.status = ack.status.value_or("Acknowledged");
  o.limit_price = ticket.intent.limit_price;
  o.submitted_at = utc_text(now);
  o.created_at = o.submitted_at;
  o.asset_class = ticket.instrument.asset_class;
  // An acknowledgement may carry a perm id and no status; such an order counts as open without
  // parsing the "Acknowledged" placeholder.
  o.open = !ack.status || domain::parse_order_status(*ack.status);
  o.currency = ticket.instrument.currency;
  return o;
}

// Rebuilds the order for a replayed request from the stored row, taking from the ticket only what
// the claim does not carry, such as the time in force and the asset class.
domain::BrokerOrder order_from_claim(const PendingTicket& ticket, const storage::orders::OrderSubmissionRow& claim) {
  domain::BrokerOrder o;
  // Same preference as order_from_acknowledgement, so a replay yields the id the first answer
  // gave; the client reference is the last resort when neither number was stored.
  if (claim.perm_id && *claim.perm_id != 0) {
    o.id = std::to_string(*claim.perm_id);
  } else if (claim.api_order_id) {
    o.id = "api-" + std::to_string(*claim.api_order_id);
  } else {
    o.id = claim.client_ref;
  }
  o.client_order_id = claim.client_ref;
  o.symbol = claim.symbol;
  o.quantity = stored_decimal(claim.signed_quantity);
  o.filled_quantity = Decimal::zero();
  o.order_type = claim.order_type;
  o.time_in_force = tif_text(ticket.intent.time_in_force);
  // A placed claim is settled with the broker's status as its message, so the message is read back
  // as a status here.
  o.status = claim.message.value_or("Acknowledged");
  o.limit_price = stored_decimal(claim.limit_price);
  o.submitted_at = claim.submitted_at;
  o.created_at = claim.submitted_at;
  o.asset_class = ticket.instrument.asset_class;
  o.open = domain::parse_order_status(o.status);
  return o;
}

namespace {

// Before the claim, a refusal simply returns, as there is no row to settle; after it, each refusal
// also settles the row. The flight is held by reference and must outlive this coroutine.
async::Task<Placement> place_locked(std::shared_ptr<OrderService> service, AppState& state, PendingTicket ticket,
                                    timetext::Instant now, const OrderFlights::Flight& flight) {
  storage::Store* store = service->store().get();
  auto link = ibkr_link(state);
  auto locking = link->state.lock_for(kLinkWait);
  auto locked = co_await std::move(locking);
  if (!locked) {
    co_return refused(std::string(locked.error() == LinkWaitEnd::Busy ? kLinkBusy
                                                                       : ibkr_orders::kNotConnectedForOrders));
  }
  // The guard lives until this coroutine returns, so the link stays locked through the send, the
  // wait for the acknowledgement and the settlement. Another caller may meanwhile give up with
  // kLinkBusy.
  auto guard = std::move(*locked);
  auto session_account = ibkr_orders::require_session_account(*guard);
  if (!session_account) co_return refused(std::move(session_account.error()));
  const auto session = session_account->first;
  const std::string account = session_account->second;
  if (auto refusal = ibkr_orders::check_live_placement(store, *session, account)) co_return refused(std::move(*refusal));

  auto resolving = ibkr_orders::resolve_contract(service->store(), session->client, ticket.instrument.symbol,
                                                 ticket.instrument.currency, now);
  auto contract = co_await std::move(resolving);
  if (!contract) co_return refused(broker::ibkr::error_user_message(contract.error()));

  // Past the claim the order may go out: the end of Kova stops it before, never after.
  if (flight.token().is_cancelled()) co_return refused(std::string(kEndedBeforeSending));
  storage::orders::OrderSubmissionClaim claim;
  claim.client_ref = ticket.client_order_id;
  claim.broker_id = "ibkr";
  claim.mode = session->mode == domain::BrokerMode::Live ? "live" : "paper";
  claim.account_id = account;
  claim.symbol = contract->symbol;
  claim.signed_quantity = ticket.intent.quantity.to_string();
  claim.order_type = ticket.intent.order_type == domain::OrderKind::Limit ? "LMT" : "MKT";
  if (ticket.intent.limit_price) claim.limit_price = ticket.intent.limit_price->to_string();
  claim.submitted_at = utc_text(now);
  // A missing store is turned into a Closed error and takes the same path as a failed write. Past
  // this check the store pointer is therefore not null, which the dereference for the order id
  // relies on.
  auto claimed = store ? storage::orders::claim_submission(*store, claim)
                       : std::expected<std::optional<storage::orders::OrderSubmissionRow>, storage::StorageError>(
                             std::unexpected(storage::StorageErrorKind::Closed));
  if (!claimed) {
    log_claim_failed(ticket.client_order_id, claimed.error());
    co_return refused(std::string(kClaimFailed));
  }
  // A returned row means this client reference was claimed before. The stored outcome is answered
  // and nothing is sent, which keeps a repeated submission from becoming a second order.
  if (*claimed) {
    Placement p;
    p.kind = Placement::Kind::Replayed;
    p.claim = std::move(**claimed);
    co_return p;
  }

  // Taken before the send so that, if no acknowledgement comes, new_notice_text has a point to
  // compare with and an older notice is not given as the reason.
  const auto before = broker::ibkr::last_notice(*session);
  // Filled in as facts become known and captured by reference in the lambdas below, so a refusal
  // settles with whatever is known by then; the order id, for example, is there only once it has
  // been stored.
  storage::orders::OrderSubmissionSettlement settlement;
  settlement.client_id = session->client_id;
  settlement.conid = contract->contract_id;
  settlement.settled_at = utc_text(now);
  // Refusals after the claim must go through here or through settle_refused. A plain refused()
  // would leave the row without an outcome, and a replay would then have nothing to report.
  auto settle_refusal = [&](std::string sentence) {
    Placement p = refused(std::move(sentence));
    settlement.state = "refused";
    settlement.message = p.sentence;
    ibkr_orders::settle_claim(store, ticket.client_order_id, settlement);
    return p;
  };
  auto settle_refused = [&](const IbkrLinkError& error) {
    return settle_refusal(broker::ibkr::error_user_message(error));
  };

  const placing::PlacingRequest request = orders::placing_request(ticket, account, *contract);
  // Built before an order id is asked for, so an order that cannot be expressed is refused without
  // using one up.
  auto wire = placing::build_order(request, false);
  if (!wire) co_return settle_refused(std::move(wire.error()));
  auto asking = placing::next_order_id(session);
  auto order_id = co_await std::move(asking);
  if (!order_id) co_return settle_refused(std::move(order_id.error()));

  // A session ended while the id came (the link was left): nothing goes out on it.
  if (session->token.is_cancelled()) {
    // The claim already exists, so this refusal is settled too, although the wording is the one
    // used when the link is not connected at all.
    co_return settle_refused(IbkrLinkError{IbkrLinkErrorKind::Message, std::string(ibkr_orders::kNotConnectedForOrders), {}, 0});
  }
  // The id is stored with the claim (so there is a store) before it can reach the host: a
  // session that never settles (the process killed, the settlement failing) still leaves it for
  // the next session to start above. Unstored, nothing goes out; stored for an order that then
  // does not go out, it only raises that start.
  auto noting = storage::orders::record_api_order_id(*store, ticket.client_order_id, *order_id, session->client_id);
  if (!noting) {
    log_claim_failed(ticket.client_order_id, noting.error());
    co_return settle_refusal(std::string(kClaimFailed));
  }
  Placement p;
  p.order_id = *order_id;
  settlement.api_order_id = *order_id;
  // From here the end of Kova waits for the acknowledgement and the settlement.
  flight.mark_written();
  // Must follow mark_written: in the other order, the end of Kova could see a flight without a
  // write time while the order is already leaving.
  auto sending = session->client->place_order(*order_id, wire->contract, wire->order);
  auto sent = co_await std::move(sending);
  std::optional<std::string> last_text;
  bool acknowledged = false;
  if (!sent) {
    // Nothing of the request left: a plain refusal. Once it started to leave, the order may be
    // live, so its fate is unknown rather than refused.
    if (!sent.error().written) {
      co_return settle_refused(
          IbkrLinkError{IbkrLinkErrorKind::RequestFailed, tws::error_text(sent.error()), {}, 0});
    }
    // Kept as the reason for the Unknown outcome below; the code skips the wait, since there is no
    // stream to read.
    last_text = tws::error_text(sent.error());
  } else {
    auto stream = std::move(*sent);
    auto waiting = async::with_timeout(placing::await_acknowledgement(*stream, last_text), kAcknowledgementWait);
    auto waited = co_await std::move(waiting);
    // Runs whether an answer came or the wait timed out, so the stream is ended before the outcome
    // is settled.
    stream->cancel();
    // Either field is enough. A status of "Submitted" without a perm id is an acknowledgement; a
    // summary with neither is treated like a timeout and ends as Unknown.
    if (waited && (waited->perm_id || waited->status)) {
      acknowledged = true;
      p.ack = *waited;
    }
  }
  if (acknowledged) {
    p.kind = Placement::Kind::Acknowledged;
    settlement.state = "placed";
    settlement.perm_id = p.ack.perm_id;
    settlement.message = p.ack.status;
  } else {
    IbkrLinkError unacknowledged{IbkrLinkErrorKind::Unacknowledged, {}, {}, *order_id};
    // Text gathered during the send or the wait comes first; only without it is a notice that
    // arrived since the send looked for.
    unacknowledged.notice_text = last_text ? last_text : broker::ibkr::new_notice_text(*session, before);
    p.kind = Placement::Kind::Unknown;
    p.sentence = broker::ibkr::error_user_message(unacknowledged);
    settlement.state = "unknown";
    settlement.message = p.sentence;
  }
  // Settles both outcomes while the link is still locked, before the caller records the event.
  ibkr_orders::settle_claim(store, ticket.client_order_id, settlement);
  co_return p;
}

}  // namespace

// 12 + 3 = 15 seconds, counted from mark_written; the extra 3 leave room for the settlement and
// the blotter record after the longest wait.
std::chrono::milliseconds ibkr_flight_limit() { return kAcknowledgementWait + std::chrono::seconds(3); }

// Turns the placement into the command's answer. The link's lock is already released when
// place_locked returns, so the blocking records below do not hold up other users of the link.
async::Task<domain::SubmitOrderResult> place_ibkr_order(std::shared_ptr<OrderService> service, AppState& state,
                                                        PendingTicket ticket, timetext::Instant now,
                                                        const OrderFlights::Flight& flight) {
  auto placing = place_locked(service, state, ticket, now, flight);
  Placement p = co_await std::move(placing);
  domain::SubmitOrderResult r;
  r.client_order_id = ticket.client_order_id;
  switch (p.kind) {
    case Placement::Kind::Acknowledged: {
      auto order = order_from_acknowledgement(ticket, p.ack, p.order_id, now);
      // Captures copies, since the work runs away from this coroutine and the order is still
      // needed afterwards, first to attach it and then to answer it.
      auto record = [service, ticket, order, now] {
        record_ticket_event(*service, ticket, domain::BlotterEventKind::Accepted, order.id, now,
                            "Interactive Brokers answered " + order.status + " \u2014 this is not an execution.");
      };
      co_await async::run_blocking(std::move(record));
      service->attach_placed_order(ticket.token, order);
      r.order = std::move(order);
      co_return r;
    }
    case Placement::Kind::Unknown: {
      // The sentence is copied into the record because p.sentence is moved into the answer
      // afterwards.
      auto record = [service, ticket, sentence = p.sentence, now] {
        record_ticket_event(*service, ticket, domain::BlotterEventKind::Unknown, std::nullopt, now,
                            "Outcome unknown. " + sentence);
      };
      co_await async::run_blocking(std::move(record));
      r.unknown = std::move(p.sentence);
      co_return r;
    }
    case Placement::Kind::Refused: {
      auto record = [service, ticket, sentence = p.sentence, now] {
        return refuse_ticket(*service, ticket, now, sentence);
      };
      // refuse_ticket builds the whole answer here, so the result prepared above is not used.
      co_return co_await async::run_blocking(std::move(record));
    }
    case Placement::Kind::Replayed:
      break;
  }
  // No blotter event is recorded for a replay; the answer comes from the stored claim alone.
  r.replayed = true;
  const auto& claim = *p.claim;
  // These strings must match the states place_locked settles with. A claim still without one of
  // them answers with replayed set and no order, refusal or unknown text.
  if (claim.state == "placed") {
    r.order = order_from_claim(ticket, claim);
  } else if (claim.state == "refused") {
    r.refusal = domain::OrderRefusal{domain::RefusalField::Broker,
                                     claim.message.value_or("Interactive Brokers refused this order.")};
  } else if (claim.state == "unknown") {
    r.unknown = claim.message.value_or(
        "This order was sent and Interactive Brokers did not answer. Check Trader Workstation before placing it "
        "again.");
  }
  co_return r;
}

}  // namespace kova::app::orders
