// cancel_order: asks the order's broker to cancel it, records each step in the blotter, alerts
// a confirmed cancel once, and answers the orders view read after it, before its flight ends.
#include <chrono>
#include <optional>
#include <string>
#include <utility>

#include "brokers/alpaca_paper.hpp"
#include "brokers/broker_choice.hpp"
#include "brokers/ibkr_link.hpp"
#include "core/state.hpp"
#include "kova/async/clock.hpp"
#include "kova/async/runtime.hpp"
#include "kova/async/task.hpp"
#include "kova/broker/ibkr/activity.hpp"
#include "kova/broker/ibkr/placing.hpp"
#include "kova/broker/ibkr/session.hpp"
#include "kova/provider/alpaca/order_requests.hpp"
#include "kova/tws/error.hpp"
#include "options/option_quote_source.hpp"
#include "orders/alpaca_orders.hpp"
#include "orders/broker_orders.hpp"
#include "orders/event_pass.hpp"
#include "orders/ibkr_orders.hpp"
#include "orders/order_commands.hpp"
#include "orders/order_flights.hpp"
#include "orders/order_service.hpp"
#include "orders/orders_view.hpp"
#include "orders/submission.hpp"

namespace kova::app::commands {

namespace {

using broker::ibkr::IbkrLinkError;
using broker::ibkr::IbkrLinkErrorKind;
using orders::OrderService;

constexpr std::string_view kNotInBook = "That order is no longer in the broker's book, so there was nothing to cancel.";
// An order missing from a book that was not read whole may still be live: nothing is said gone.
constexpr std::string_view kIbkrBookUnread =
    "Kova could not read Interactive Brokers' order book just now, so nothing was cancelled. Check the order in "
    "Trader Workstation, then try again.";
constexpr std::string_view kAlpacaListUnread =
    "Kova could not read Alpaca's order list just now, so nothing was cancelled. Try again in a moment.";
constexpr std::chrono::seconds kCancelWait{6};
constexpr std::chrono::milliseconds kRecheckPause{500};
constexpr int kRechecks = 5;
// A cancel that went out: its acknowledgement, then the rechecks, and the records.
constexpr std::chrono::seconds kIbkrCancelFlightLimit{kCancelWait + kRechecks * std::chrono::seconds(1) + std::chrono::seconds(3)};

CommandError broker_action(std::string text) {
  return app_error_to_command_error(AppError(AppErrorKind::BrokerAction, std::move(text)));
}

async::Task<void> append(std::shared_ptr<OrderService> service, const domain::BrokerOrder& order,
                         domain::BlotterEventKind event, std::string detail, timetext::Instant at) {
  auto row = alpaca_orders::order_event_row(order, event, std::move(detail), at);
  auto write = [service, row] { orders::append_blotter_event(*service, row); };
  co_await async::run_blocking(std::move(write));
}

// The canceled alert, once per order id (shared with the event pass's memory).
void announce(OrderService& service, const domain::BrokerOrder& order, timetext::Instant at) {
  if (!service.mark_alerted(order.id)) return;
  service.publish_order_alert(orders::cancel_alert(order, timetext::format_rfc3339(at, timetext::Offset::PlusZero)));
}

std::chrono::year_month_day today() {
  return std::chrono::year_month_day(std::chrono::floor<std::chrono::days>(async::wall_now()));
}

// The blotter event of a cancel whose answer never came, from the order as a lookup showed it
// afterwards (none: the lookup failed).
std::pair<domain::BlotterEventKind, std::string> open_cancel_event(const std::optional<domain::BrokerOrder>& order) {
  namespace trading = provider::alpaca::trading;
  if (!order) return {domain::BlotterEventKind::CancelRequested, std::string(trading::kCancelFateOpen)};
  if (order->status == "canceled") return {domain::BlotterEventKind::Canceled, "Alpaca cancelled the order."};
  if (order->open || order->status == "pending_cancel") {
    return {domain::BlotterEventKind::CancelRequested,
            "Alpaca still shows this order as " + order->status +
                ", so it is not cancelled yet. Refresh the orders view to see whether the cancel takes."};
  }
  return {domain::BlotterEventKind::CancelRefused,
          "Alpaca shows this order as " + order->status + ", so it was not cancelled."};
}

const domain::BrokerOrder* find_order(const std::vector<domain::BrokerOrder>& rows, std::string_view id) {
  for (const auto& row : rows) {
    if (row.id == id) return &row;
  }
  return nullptr;
}

using Answer = Result<orders::OrdersSnapshot>;

// The cancel's answer, read while its flight still holds the end of Kova back: the store open and
// the broker still chosen, whatever ends meanwhile.
async::Task<Answer> answer_in_flight(AppState& state, const orders::OrderFlights::Flight& flight) {
  auto reading = orders::read_orders_snapshot_in_flight(state, orders::kMostOrders, flight);
  co_return co_await std::move(reading);
}

async::Task<Answer> cancel_at_alpaca(AppState& state, std::shared_ptr<OrderService> service, std::string id) {
  namespace trading = provider::alpaca::trading;
  auto loaded = load_alpaca_credentials(state);
  if (!loaded) co_return std::unexpected(app_error_to_command_error(std::move(loaded.error())));
  if (!*loaded) co_return std::unexpected(app_error_to_command_error(AppErrorKind::ProviderUnconfigured));
  const AlpacaCredentials credentials = **loaded;
  // A flight from the list on: the end of Kova stops the cancel unwritten, or waits for its answer.
  const orders::OrderFlights::Flight flight = service->flights().begin(orders::alpaca_flight_limit());
  const auto& token = flight.token();
  // The cancel's own read: it goes ahead of the host's reads, as its DELETE does.
  auto listing = alpaca_orders::list_orders(state, credentials, 200, token, trading::ReadLane::Orders);
  auto listed = co_await std::move(listing);
  // An order list that did not read says nothing about the order: it may be working.
  if (!listed) co_return std::unexpected(broker_action(std::string(kAlpacaListUnread)));
  const std::vector<domain::BrokerOrder> rows = std::move(*listed);
  const auto* found = find_order(rows, id);
  if (!found) co_return std::unexpected(broker_action(std::string(kNotInBook)));
  const domain::BrokerOrder order = *found;
  const auto at = async::wall_now();
  co_await append(service, order, domain::BlotterEventKind::CancelRequested,
                  "Asked the paper account to cancel " + order.symbol + ".", at);

  trading::CancelOutcome outcome{std::unexpected(trading::AlpacaOrderError{})};
  auto client = alpaca_trading_clients(state)->order_client(state, alpaca_paper::fingerprint(credentials), credentials);
  if (!client) {
    outcome.answer = std::unexpected(std::move(client.error()));
  } else {
    std::shared_ptr<const provider::RestEndpoint> endpoint = std::move(*client);
    auto cancelling = trading::cancel_order(*endpoint, order.id, token, today(), flight.written_hook());
    outcome = co_await std::move(cancelling);
  }
  if (outcome.answer) {
    co_await append(service, order, domain::BlotterEventKind::Canceled, "The paper account accepted the cancel.", at);
    announce(*service, order, at);
  } else if (outcome.open) {
    // Alpaca had the cancel: only the order's state afterwards says what came of it.
    const auto settled = open_cancel_event(outcome.looked_up);
    co_await append(service, order, settled.first, settled.second, at);
    if (settled.first == domain::BlotterEventKind::Canceled) announce(*service, order, at);
  } else {
    std::string text = outcome.answer.error().kind == trading::AlpacaOrderError::Kind::CredentialsRejected
                           ? std::string(orders::kAlpacaKeysRejected)
                           : outcome.answer.error().sentence;
    co_await append(service, order, domain::BlotterEventKind::CancelRefused, std::move(text), at);
  }
  co_return co_await answer_in_flight(state, flight);
}

struct LookupFailure {
  bool gone = false;  // no session or no account any more
  std::string text;
};

// The order among the account's open orders, under the link's lock.
async::Task<std::expected<broker::ibkr::OpenOrderLookup, LookupFailure>> look_up_open(std::shared_ptr<IbkrLink> link,
                                                                                      std::string id) {
  auto locking = link->state.lock_for(kLinkWait);
  auto locked = co_await std::move(locking);
  if (!locked && locked.error() == LinkWaitEnd::Busy) co_return std::unexpected(LookupFailure{false, std::string(kLinkBusy)});
  if (!locked) co_return std::unexpected(LookupFailure{true, std::string(ibkr_orders::kNotConnectedForOrders)});
  auto guard = std::move(*locked);
  auto session_account = ibkr_orders::require_session_account(*guard);
  if (!session_account) co_return std::unexpected(LookupFailure{true, std::move(session_account.error())});
  std::optional<std::string> last_text;
  auto looking = broker::ibkr::open_order_lookup(session_account->first, id, session_account->second, last_text);
  auto looked = co_await std::move(looking);
  if (!looked) co_return std::unexpected(LookupFailure{false, broker::ibkr::error_user_message(looked.error())});
  co_return std::move(*looked);
}

async::Task<std::optional<std::string>> send_cancel(std::shared_ptr<IbkrLink> link, std::int32_t order_id,
                                                    const orders::OrderFlights::Flight& flight) {
  auto locking = link->state.lock_for(kLinkWait);
  auto locked = co_await std::move(locking);
  if (!locked) {
    co_return std::string(locked.error() == LinkWaitEnd::Busy ? kLinkBusy : ibkr_orders::kNotConnectedForOrders);
  }
  auto guard = std::move(*locked);
  auto session_account = ibkr_orders::require_session_account(*guard);
  if (!session_account) co_return std::move(session_account.error());
  // The end of Kova stops a cancel before it goes out, never after.
  if (flight.token().is_cancelled()) co_return std::string(provider::alpaca::trading::kRequestCancelled);
  flight.mark_written();
  auto sending = session_account->first->client->cancel_order(order_id);
  auto sent = co_await std::move(sending);
  if (!sent) {
    co_return broker::ibkr::error_user_message(
        IbkrLinkError{IbkrLinkErrorKind::RequestFailed, tws::error_text(sent.error()), {}, 0});
  }
  auto stream = std::move(*sent);
  broker::ibkr::placing::CancelRecord record;
  auto waiting = async::with_timeout(broker::ibkr::placing::await_cancel_acknowledgement(*stream, record), kCancelWait);
  co_await std::move(waiting);
  stream->cancel();
  co_return std::nullopt;
}

async::Task<Answer> cancel_at_ibkr(AppState& state, std::shared_ptr<OrderService> service, std::string id) {
  auto link = ibkr_link(state);
  auto activity = co_await ibkr::order_activity(link, 200, kLinkWait);
  if (!activity && activity.error().text == kLinkBusy) co_return std::unexpected(broker_action(std::string(kLinkBusy)));
  std::vector<domain::BrokerOrder> rows;
  if (activity) rows = std::move(activity->orders);
  const auto* found = find_order(rows, id);
  if (!found) {
    const bool read_whole = activity && activity->complete;
    co_return std::unexpected(broker_action(std::string(read_whole ? kNotInBook : kIbkrBookUnread)));
  }
  const domain::BrokerOrder order = *found;
  const auto at = async::wall_now();
  const orders::OrderFlights::Flight flight = service->flights().begin(kIbkrCancelFlightLimit);
  co_await append(service, order, domain::BlotterEventKind::CancelRequested,
                  "Asked Interactive Brokers to cancel " + order.symbol + ".", at);

  std::optional<std::string> refusal;
  auto looking = look_up_open(link, id);
  auto open = co_await std::move(looking);
  if (!open) {
    refusal = std::move(open.error().text);
  } else if (!open->found && open->timed_out) {
    refusal = std::string(kIbkrBookUnread);
  } else if (!open->found) {
    refusal = "That order is no longer open at Interactive Brokers, so there was nothing to cancel.";
  } else if (!open->found->same_client) {
    refusal = "Kova did not place this " + open->found->local_symbol +
              " order, so Interactive Brokers will not let it cancel it. Cancel it in Trader Workstation.";
  } else {
    auto sending = send_cancel(link, open->found->order_id, flight);
    refusal = co_await std::move(sending);
  }
  if (refusal) {
    co_await append(service, order, domain::BlotterEventKind::CancelRefused, *refusal, at);
    co_return std::unexpected(broker_action(std::move(*refusal)));
  }

  bool confirmed = false;
  // The end of Kova cuts the rechecks short: the cancel is then recorded as asked, not confirmed.
  for (int attempt = 0; attempt < kRechecks && !confirmed && !flight.token().is_cancelled(); ++attempt) {
    co_await async::sleep_for(kRecheckPause);
    auto rechecking = look_up_open(link, id);
    auto again = co_await std::move(rechecking);
    if (!again) {
      if (again.error().gone) break;
      continue;
    }
    // Only open orders that ended without it confirm the cancel; a lookup out of time says nothing.
    if (!again->found && !again->timed_out) confirmed = true;
  }
  if (confirmed) {
    co_await append(service, order, domain::BlotterEventKind::Canceled, "Interactive Brokers cancelled the order.", at);
    announce(*service, order, at);
  } else {
    co_await append(service, order, domain::BlotterEventKind::CancelRequested,
                    "Interactive Brokers has not confirmed the cancel yet.", at);
  }
  co_return co_await answer_in_flight(state, flight);
}

}  // namespace

async::Task<Result<orders::OrdersSnapshot>> cancel_order(Context& ctx, const domain::CancelOrderInput& input) {
  AppState& state = ctx.state();
  auto got = orders::order_service(state);
  if (!got) co_return std::unexpected(app_error_to_command_error(std::move(got.error())));
  std::shared_ptr<OrderService> service = std::move(*got);
  auto choice = co_await broker_choice::current_choice(state);
  auto mode = co_await orders::ibkr_mode_if_selected(state, choice);
  const auto* chosen = std::get_if<domain::BrokerSelection>(&choice);
  if (mode) {
    auto cancelling = cancel_at_ibkr(state, service, input.order_id);
    co_return co_await std::move(cancelling);
  }
  if (chosen && chosen->broker == domain::BrokerId::Ibkr) {
    // The order may be live at Interactive Brokers: asking Alpaca would call it gone.
    co_return std::unexpected(broker_action(std::string(orders::kIbkrNotConnected)));
  }
  auto cancelling = cancel_at_alpaca(state, service, input.order_id);
  co_return co_await std::move(cancelling);
}

}  // namespace kova::app::commands
