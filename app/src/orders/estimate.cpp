// estimate_order: Interactive Brokers' what-if price of a kept ticket, or why there is none.
#include <utility>

#include "brokers/ibkr_link.hpp"
#include "core/state.hpp"
#include "kova/async/clock.hpp"
#include "kova/async/task.hpp"
#include "kova/broker/ibkr/placing.hpp"
#include "kova/broker/ibkr/session.hpp"
#include "kova/tws/error.hpp"
#include "orders/ibkr_orders.hpp"
#include "orders/order_commands.hpp"
#include "orders/order_service.hpp"
#include "orders/submission.hpp"
#include "orders/tickets.hpp"

namespace kova::app::commands {

namespace {

using broker::ibkr::IbkrLinkError;
using broker::ibkr::IbkrLinkErrorKind;
namespace placing = broker::ibkr::placing;

// Bounds only the wait for the priced answer; the lock wait and the contract lookup have limits of
// their own. The timeout sentence in what_if spells out "12s" as text, so both must change
// together.
constexpr std::chrono::seconds kWhatIfWait{12};
constexpr std::string_view kAlpacaNote =
    "Alpaca does not price an order before it is placed. The estimate above is Kova's own arithmetic.";

// Having no price is an ordinary answer here, not a command error: the reason travels in the
// estimate's `unavailable` field. Only a missing order service makes estimate_order return
// std::unexpected.
domain::OrderEstimate unavailable(domain::BrokerId broker, std::string why) {
  domain::OrderEstimate e;
  e.broker = broker;
  e.unavailable = std::move(why);
  return e;
}

IbkrLinkError incomplete(std::string detail) { return IbkrLinkError{IbkrLinkErrorKind::RequestFailed, std::move(detail), {}, 0}; }

// An incomplete request quotes the session's notice when a newer one arrived meanwhile.
std::string sentence_of(IbkrLinkError error, const broker::ibkr::IbkrSession& session,
                        const std::optional<broker::ibkr::Notice>& before) {
  // `before` is the notice that stood when the caller began, so one that was already there is not
  // passed off as the cause of this failure. Errors of other kinds keep their text unchanged.
  if (error.kind == IbkrLinkErrorKind::RequestFailed) {
    if (auto newer = broker::ibkr::new_notice_text(session, before)) error.text += " It said: " + *newer + ".";
  }
  return broker::ibkr::error_user_message(error);
}

// The service and the ticket are taken by value so that they live in the coroutine's frame across
// every suspension. `state` is a reference and must outlive the task.
async::Task<domain::OrderEstimate> what_if(AppState& state, std::shared_ptr<orders::OrderService> service,
                                           orders::PendingTicket ticket, timetext::Instant now) {
  auto link = ibkr_link(state);
  // The wait for the link is bounded by kLinkWait. Busy means somebody else kept the lock; any
  // other end of the wait is told to the user as not connected.
  auto locking = link->state.lock_for(kLinkWait);
  auto locked = co_await std::move(locking);
  if (!locked) {
    co_return unavailable(domain::BrokerId::Ibkr, std::string(locked.error() == LinkWaitEnd::Busy
                                                                  ? kLinkBusy
                                                                  : ibkr_orders::kNotConnectedForOrders));
  }
  // The guard is held from here through the contract lookup, the order id, the sending and the
  // wait for a price, so other users of the link wait that long.
  auto guard = std::move(*locked);
  auto session_account = ibkr_orders::require_session_account(*guard);
  if (!session_account) co_return unavailable(domain::BrokerId::Ibkr, std::move(session_account.error()));
  // A shared_ptr copy, not a reference into the link: the last return still reads the session's
  // notice after the guard has been unlocked.
  const auto session = session_account->first;
  const std::string account = session_account->second;

  auto resolving = ibkr_orders::resolve_contract(service->store(), session->client, ticket.instrument.symbol,
                                                 ticket.instrument.currency, now);
  auto contract = co_await std::move(resolving);
  if (!contract) co_return unavailable(domain::BrokerId::Ibkr, broker::ibkr::error_user_message(contract.error()));

  // Taken after the contract lookup and before the order is built, so a notice raised by the
  // lookup is not quoted as the reason the preview failed.
  const auto before = broker::ibkr::last_notice(*session);
  const placing::PlacingRequest request = orders::placing_request(ticket, account, *contract);
  // Building comes before asking for an order id, so a ticket that cannot be turned into an order
  // ends here without requesting one.
  auto wire = placing::build_order(request, true);
  if (!wire) co_return unavailable(domain::BrokerId::Ibkr, sentence_of(wire.error(), *session, before));
  auto asking = placing::next_order_id(session);
  auto order_id = co_await std::move(asking);
  if (!order_id) co_return unavailable(domain::BrokerId::Ibkr, sentence_of(order_id.error(), *session, before));
  auto sending = session->client->place_order(*order_id, wire->contract, wire->order);
  auto sent = co_await std::move(sending);
  if (!sent) {
    co_return unavailable(domain::BrokerId::Ibkr, sentence_of(incomplete(tws::error_text(sent.error())), *session, before));
  }
  auto stream = std::move(*sent);
  // Declared outside the awaited task so that text left in it can still be read when the timeout
  // ends that task without a result.
  std::optional<std::string> slot;
  auto waiting = async::with_timeout(placing::await_what_if(*stream, slot), kWhatIfWait);
  auto waited = co_await std::move(waiting);
  // Reached on an answer, an early end and a timeout alike. The stream is cancelled while the link
  // is still locked, and only then may others use the link.
  stream->cancel();
  guard.unlock();

  // Two levels: `waited` is empty-handed when the time ran out, `*waited` when the stream ended
  // without a price. Only when both hold is there something to copy.
  if (waited && *waited) {
    domain::OrderEstimate e;
    e.broker = domain::BrokerId::Ibkr;
    e.commission = (*waited)->commission;
    e.commission_currency = (*waited)->commission_currency;
    e.initial_margin_after = (*waited)->initial_margin_after;
    e.maintenance_margin_after = (*waited)->maintenance_margin_after;
    e.equity_with_loan_after = (*waited)->equity_with_loan_after;
    e.warning = (*waited)->warning;
    co_return e;
  }
  std::string detail = waited ? "Interactive Brokers closed the preview without answering."
                              : "Interactive Brokers did not price the order within 12s.";
  if (slot) detail += " It said: " + *slot + ".";
  co_return unavailable(domain::BrokerId::Ibkr, sentence_of(incomplete(std::move(detail)), *session, before));
}

}  // namespace

async::Task<Result<domain::OrderEstimate>> estimate_order(Context& ctx, const domain::EstimateOrderInput& input) {
  AppState& state = ctx.state();
  auto service = orders::order_service(state);
  if (!service) co_return std::unexpected(app_error_to_command_error(std::move(service.error())));
  // One instant serves both the ticket's expiry check and the age limit of cached contracts, so
  // the two cannot disagree about the time.
  const auto now = async::wall_now();
  auto ticket = (*service)->find_ticket(input.token, now);
  if (!ticket) co_return unavailable(domain::BrokerId::Alpaca, std::string(orders::kExpiredTicket));
  // Alpaca tickets leave before the Interactive Brokers link is touched, so they never wait for
  // its lock.
  if (ticket->broker == domain::BrokerId::Alpaca) co_return unavailable(domain::BrokerId::Alpaca, std::string(kAlpacaNote));
  auto pricing = what_if(state, *service, std::move(*ticket), now);
  co_return co_await std::move(pricing);
}

}  // namespace kova::app::commands
