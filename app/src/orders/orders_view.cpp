// The orders view.
#include "orders/orders_view.hpp"

#include <string>
#include <string_view>
#include <utility>

#include "brokers/alpaca_paper.hpp"
#include "brokers/broker_choice.hpp"
#include "brokers/ibkr_link.hpp"
#include "core/state.hpp"
#include "kova/async/clock.hpp"
#include "kova/async/runtime.hpp"
#include "kova/async/task.hpp"
#include "kova/domain/json_codecs.hpp"
#include "kova/domain/orders.hpp"
#include "kova/domain/values.hpp"
#include "kova/log/log.hpp"
#include "kova/provider/alpaca/order_requests.hpp"
#include "kova/storage/store.hpp"
#include "options/option_quote_source.hpp"
#include "orders/alpaca_orders.hpp"
#include "orders/broker_account_cache.hpp"
#include "orders/broker_orders.hpp"
#include "orders/event_pass.hpp"
#include "orders/ibkr_orders.hpp"
#include "orders/order_service.hpp"
#include "orders/order_text.hpp"

namespace kova::storage::orders {

// Assembles one snapshot of the chosen broker's account and orders, and maps the snapshot types to
// their JSON names. Both public readers go through read_view, differing only in the cancellation
// token and the Alpaca lane they pass. read_view reads the audit rows first, then follows the
// Alpaca or the Interactive Brokers branch, runs the event pass over the orders found, and reads
// the audit again. Broker failures become a message inside the snapshot, so the caller still gets
// whatever could be read. Store reads made here run through run_blocking, off the coroutine's own
// path.
const json::Record<BlotterEventRow>& json_record(std::type_identity<BlotterEventRow>) {
  using json::field;
  // A function-local static is built once, on the first call, and C++ makes that initialisation
  // thread-safe; callers then share the one record by reference.
  static const json::Record<BlotterEventRow> r{"BlotterEventRow", {
      field<&BlotterEventRow::id>("id"),
      field<&BlotterEventRow::client_order_id>("clientOrderId"),
      field<&BlotterEventRow::broker_order_id>("brokerOrderId"),
      field<&BlotterEventRow::event>("event"),
      field<&BlotterEventRow::symbol>("symbol"),
      field<&BlotterEventRow::quantity>("quantity"),
      field<&BlotterEventRow::order_type>("orderType"),
      field<&BlotterEventRow::time_in_force>("timeInForce"),
      field<&BlotterEventRow::limit_price>("limitPrice"),
      field<&BlotterEventRow::fill_quantity>("fillQuantity"),
      field<&BlotterEventRow::fill_price>("fillPrice"),
      field<&BlotterEventRow::detail>("detail"),
      field<&BlotterEventRow::recorded_at>("recordedAt"),
  }};
  return r;
}

}  // namespace kova::storage::orders

namespace kova::app::orders {

using broker::ibkr::IbkrLinkError;
using broker::ibkr::IbkrLinkErrorKind;

// The type_identity argument carries no data and only selects the overload. Argument-dependent
// lookup also searches the namespace of its template argument, so this function belongs beside
// UnknownSubmission.
const json::Record<UnknownSubmission>& json_record(std::type_identity<UnknownSubmission>) {
  using json::field;
  static const json::Record<UnknownSubmission> r{"UnknownSubmission", {
      field<&UnknownSubmission::client_ref>("clientRef"),
      field<&UnknownSubmission::broker>("broker"),
      field<&UnknownSubmission::symbol>("symbol"),
      field<&UnknownSubmission::quantity>("quantity"),
      field<&UnknownSubmission::order_type>("orderType"),
      field<&UnknownSubmission::limit_price>("limitPrice"),
      field<&UnknownSubmission::submitted_at>("submittedAt"),
      field<&UnknownSubmission::message>("message"),
  }};
  return r;
}

// The strings are the names used in the JSON, so renaming a C++ member leaves the format alone,
// while changing a string here changes it for each reader.
const json::Record<OrdersSnapshot>& json_record(std::type_identity<OrdersSnapshot>) {
  using json::field;
  static const json::Record<OrdersSnapshot> r{"OrdersSnapshot", {
      field<&OrdersSnapshot::broker>("broker"),
      field<&OrdersSnapshot::orders>("orders"),
      field<&OrdersSnapshot::audit>("audit"),
      field<&OrdersSnapshot::unknown>("unknown"),
      field<&OrdersSnapshot::as_of>("asOf"),
  }};
  return r;
}

namespace {

// A service without a store and a failed read both give an empty list, so a missing audit never
// fails the view. It reads the store directly and blocks, which is why read_audit wraps it.
std::vector<storage::orders::BlotterEventRow> audit_rows(const std::shared_ptr<OrderService>& service) {
  if (!service->store()) return {};
  auto rows = storage::orders::recent_broker_orders(*service->store(), kAuditRows);
  if (!rows) return {};
  return std::move(*rows);
}

// The service is taken and captured by value, so the shared_ptr keeps it and its store alive while
// the blocking read runs.
async::Task<std::vector<storage::orders::BlotterEventRow>> read_audit(std::shared_ptr<OrderService> service) {
  auto read = [service] { return audit_rows(service); };
  co_return co_await async::run_blocking(std::move(read));
}


// The broker stays empty when the choice itself could not be made, as then there is none to name.
domain::BrokerAccountView message_view(std::optional<domain::BrokerId> broker, std::string message) {
  domain::BrokerAccountView view;
  view.broker = broker;
  view.state = domain::BrokerLinkState::Unconfigured;
  view.message = std::move(message);
  return view;
}

}  // namespace

// Joins a fixed lead, a reason and a closing hint. Status 503 with the sentence "Busy." ends in:
// Alpaca answered 503 ("Busy"). Try again in a moment.
std::string list_unread_sentence(const provider::alpaca::trading::AlpacaOrderError& error) {
  namespace trading = provider::alpaca::trading;
  using Kind = trading::AlpacaOrderError::Kind;
  constexpr std::string_view lead = "Kova could not read Alpaca's order list just now, so this list may be incomplete: ";
  std::string reason;
  switch (error.kind) {
    case Kind::CredentialsRejected:
      // Returns at once, past the shared ending, because trying again does not help until the keys
      // are changed.
      return std::string(lead) + "Alpaca rejected the stored paper credentials. Check the key and secret in Provider "
                                 "Settings.";
    case Kind::Refused: {
      reason = "Alpaca answered " + std::to_string(error.status);
      // A redirect replaces the whole reason and leaves the switch before Alpaca's own sentence is
      // considered.
      if (error.status >= 300 && error.status <= 399) {
        reason = "Alpaca answered with a redirect (" + std::to_string(error.status) + "), which Kova does not follow";
        break;
      }
      // Alpaca's own words, when it gave any.
      if (error.sentence != reason + " to the order.") {
        // Reached only when the sentence differs from the plain "Alpaca answered 503 to the
        // order." form, which would merely repeat the status.
        std::string_view own = error.sentence;
        // The closing hint supplies its own full stop, so one inside the quotation would double
        // it.
        if (own.ends_with('.')) own.remove_suffix(1);
        reason += " (\"" + std::string(own) + "\")";
      }
      break;
    }
    case Kind::Failed:
      // Failures of this kind are told apart by comparing the sentence with shared constants. A
      // sentence that matches none of them falls to the general "could not be reached".
      if (error.sentence == trading::kOrderTimedOut) {
        reason = "Alpaca did not answer in time";
      } else if (error.sentence == trading::kOrderUnreadable) {
        reason = "Alpaca's answer could not be read";
      } else if (error.sentence == trading::kRequestCancelled) {
        reason = "the request was cancelled";
      } else if (error.sentence == trading::kNoConnection) {
        reason = "Kova could not open a connection to Alpaca";
      } else {
        reason = "Alpaca could not be reached";
      }
      break;
  }
  return std::string(lead) + reason + ". Try again in a moment.";
}

std::optional<domain::BrokerAccountView> require_connected_broker(AppState& state) {
  // The link flag decides alone; stored credentials are read only to choose between the two
  // refusals. An empty result therefore does not prove that credentials can be loaded.
  if (state.alpaca_link_connected().load()) return std::nullopt;
  auto credentials = load_alpaca_credentials(state);
  if (credentials && *credentials) return message_view(domain::BrokerId::Alpaca, std::string(kAlpacaNotConnected));
  return domain::account_unavailable(std::string(kNoAlpacaAccount));
}

// `state` is held by reference across the waits, so it must outlive the task. The returned entry
// has a snapshot only when the read succeeded; a failure fills the view alone.
async::Task<CachedBrokerAccount> alpaca_account(AppState& state, AlpacaCredentials credentials, bool refresh,
                                                std::optional<async::CancellationToken> within) {
  if (!refresh) {
    if (auto hit = cached_broker_account(state, domain::BrokerId::Alpaca, std::chrono::seconds(60))) co_return *hit;
  }
  // The read gets a child token, so cancelling `within` or the application's token reaches it,
  // while the cancel after the read ends only the child. read_view relies on this, as it lists
  // orders under the same parent next.
  auto token = within ? within->child_token() : state.shutdown_token().child_token();
  auto reading = alpaca_paper::read_paper_account(state, std::move(credentials), token);
  auto read = co_await std::move(reading);
  token.cancel();
  CachedBrokerAccount entry;
  if (read) {
    // The view is made before the snapshot is moved out of the reading; the other order would
    // convert a moved-from value.
    entry.view = domain::broker_account_to_view(domain::BrokerId::Alpaca, *read);
    entry.snapshot = std::move(*read);
  } else {
    entry.view = alpaca_paper::paper_account_error_view(read.error());
    const bool rejected = read.error().kind == provider::alpaca::trading::AlpacaPaperError::Kind::CredentialsRejected;
    log::warn("kova.portfolio", "broker_read_failed",
              {{"reason", rejected ? std::string("Rejected") : "Unreachable(\"" + read.error().sentence + "\")"}});
    // A cancelled read tells nothing about the account, so it returns before the cache is written
    // and leaves the entry there untouched. Other failures are stored.
    if (read.error().sentence == provider::alpaca::trading::kCancelled) co_return entry;
  }
  store_broker_account(state, entry.snapshot, entry.view);
  co_return entry;
}

// Several kinds share a state: Message logs as Rejected like a true rejection, and Unacknowledged
// and ReadOnlyHistory log as Connected. The log word alone does not identify the error kind.
std::string_view ibkr_failure_state(const IbkrLinkError& error) {
  switch (error.kind) {
    case IbkrLinkErrorKind::HostAbsent: return "HostAbsent";
    case IbkrLinkErrorKind::HostUnauthenticated: return "HostUnauthenticated";
    case IbkrLinkErrorKind::Rejected: return "Rejected";
    case IbkrLinkErrorKind::RequestFailed: return "Unreachable";
    case IbkrLinkErrorKind::Message: return "Rejected";
    case IbkrLinkErrorKind::Unacknowledged: return "Connected";
    case IbkrLinkErrorKind::ReadOnlyHistory: return "Connected";
  }
  return "Connected";
}

namespace {

// How a view reads Alpaca: under which token, and in which lane of the host's bound.
struct ViewReads {
  // The token is a parent: read_view passes it to alpaca_account and derives a separate child for
  // the order list.
  async::CancellationToken token;
  provider::alpaca::trading::ReadLane lane = provider::alpaca::trading::ReadLane::Reads;
};

// Only a missing order service makes this return an error. Each later obstacle returns a snapshot
// with a message, already stamped and holding the audit rows read so far.
async::Task<std::expected<OrdersSnapshot, CommandError>> read_view(AppState& state, std::uint16_t limit,
                                                                   ViewReads reads) {
  auto got = order_service(state);
  if (!got) co_return std::unexpected(app_error_to_command_error(std::move(got.error())));
  std::shared_ptr<OrderService> service = std::move(*got);
  // A larger request is cut rather than refused: 500 becomes 200.
  if (limit > kMostOrders) limit = kMostOrders;

  OrdersSnapshot out;
  out.audit = co_await read_audit(service);
  // One time is taken before the broker is asked and used for the stamp, the claim matching and
  // the event pass, so all three agree however long the reads take.
  const auto now = async::wall_now();
  out.as_of = timetext::format_rfc3339(now, timetext::Offset::PlusZero);
  auto choice = co_await broker_choice::current_choice(state);
  auto ibkr_mode = co_await ibkr_mode_if_selected(state, choice);

  // The choice holds either a selection or a sentence saying why there is none. The sentence must
  // be handled first, since std::get below throws if no selection is held.
  if (const auto* sentence = std::get_if<std::string>(&choice)) {
    out.broker = message_view(std::nullopt, *sentence);
    co_return out;
  }
  const auto chosen = std::get<domain::BrokerSelection>(choice);

  if (chosen.broker == domain::BrokerId::Alpaca) {
    if (auto refusal = require_connected_broker(state)) {
      out.broker = std::move(*refusal);
      co_return out;
    }
    // The check above may have passed on the link flag alone, so the credentials still have to be
    // loaded and tested before they are dereferenced.
    auto credentials = load_alpaca_credentials(state);
    if (!credentials || !*credentials) {
      out.broker = domain::account_unavailable(std::string(kNoAlpacaAccount));
      co_return out;
    }
    // Passing false for `refresh` allows a cached account, whereas the order list below is
    // requested anew for each view.
    auto reading = alpaca_account(state, **credentials, false, reads.token);
    auto account = co_await std::move(reading);
    out.broker = account.view;
    // A failed account read has no snapshot, and the currency remembered earlier then stays in
    // place.
    if (account.snapshot) service->remember_account_currency(domain::BrokerId::Alpaca, account.snapshot->account.currency);
    auto token = reads.token.child_token();
    auto listing = alpaca_orders::list_orders(state, **credentials, limit, token, reads.lane);
    auto listed = co_await std::move(listing);
    token.cancel();
    if (listed) {
      out.orders = std::move(*listed);
    } else {
      // An unread list is not an empty book: the message says the rows may be missing, and why.
      std::string said = list_unread_sentence(listed.error());
      // Both reads can fail independently. An account message already present stays in front and
      // the list sentence is added after a space.
      out.broker.message = out.broker.message ? *out.broker.message + " " + said : std::move(said);
    }
    co_await run_event_pass(service, domain::BrokerId::Alpaca, std::nullopt, domain::BrokerMode::Paper, out.orders, now);
    // The audit is read again because the event pass may have stored events since the first
    // reading.
    out.audit = co_await read_audit(service);
    co_return out;
  }

  if (!ibkr_mode) {
    out.broker = message_view(domain::BrokerId::Ibkr, std::string(kIbkrNotConnected));
    co_return out;
  }
  const domain::BrokerMode mode = *ibkr_mode;
  auto link = ibkr_link(state);
  auto remembered = co_await ibkr::status_snapshot(link);
  if (remembered) {
    auto snapshot = remembered->snapshot;
    // The mode resolved for the current choice replaces the remembered one before the view is
    // made, so the view shows the mode now in force.
    snapshot.mode = mode;
    out.broker = domain::broker_account_to_view(domain::BrokerId::Ibkr, snapshot);
    service->remember_account_currency(domain::BrokerId::Ibkr, snapshot.account.currency);
  } else {
    // With no remembered status, the view names the broker, mode and state but carries no account
    // figures.
    out.broker.broker = domain::BrokerId::Ibkr;
    out.broker.mode = mode;
    out.broker.state = domain::BrokerLinkState::Connected;
  }
  // The view waits for the link no longer than a placement does; a conversation holding it
  // longer leaves the list unread this time.
  auto activity = co_await ibkr::order_activity(link, limit, kLinkWait);
  // A failed listing does not end the view: the orders stay empty, and the open claims and audit
  // are still read.
  if (!activity) {
    log::warn(kOrdersTarget, "ibkr_orders_failed", {{"state", std::string(ibkr_failure_state(activity.error()))}});
    // A wait that ran out asked nothing of the host: the sentence says the link was busy.
    out.broker.message = ibkr::is_link_busy(activity.error()) ? std::string(kIbkrListLinkBusy)
                                                              : broker::ibkr::error_user_message(activity.error());
  } else {
    // With 250 orders reported and 200 returned, the log records both numbers; the rows returned
    // are still shown.
    if (activity->orders.size() < activity->reported) {
      log::info(kOrdersTarget, "ibkr_orders_truncated",
                {{"reported", static_cast<std::uint64_t>(activity->reported)},
                 {"shown", static_cast<std::uint64_t>(activity->orders.size())}});
    }
    if (!activity->complete) out.broker.message = std::string(kIbkrListIncomplete);
    out.orders = std::move(activity->orders);
  }
  // Claims settle only against a book that was read whole: a missing order proves nothing else.
  const bool book_read = activity && activity->complete;
  auto accounts = co_await ibkr::session_accounts(link);
  const std::optional<std::string> account = accounts.second;
  if (account && service->store()) {
    // The lambda owns copies of all it uses because it runs on a blocking thread. The rows are
    // copied, not moved, since the event pass and the answer still need them.
    auto settle = [service, account = *account, rows = out.orders, now, book_read] {
      const auto settled = book_read ? ibkr_orders::match_claims(service->store().get(), account, rows, now) : 0;
      if (settled != 0) {
        log::info("kova.orders.ibkr", "ibkr_ledger_reconciled", {{"resolved", static_cast<std::uint64_t>(settled)}});
      }
      std::vector<UnknownSubmission> unknown;
      // Open submissions are read after the matching, so that claims it has settled are seen in
      // their new state.
      auto open = storage::orders::open_submissions(*service->store(), "ibkr", account);
      // A failed read gives no unknown rows instead of failing the view.
      if (!open) return unknown;
      for (const auto& row : *open) {
        // Open rows in another state are left out: the view lists only those whose outcome is
        // unknown.
        if (row.state != "unknown") continue;
        UnknownSubmission u;
        u.client_ref = row.client_ref;
        u.symbol = row.symbol;
        // The stored quantity is signed and keeps its sign here. A text that does not read leaves
        // the field empty but keeps the row.
        u.quantity = stored_decimal(row.signed_quantity);
        u.order_type = row.order_type;
        u.limit_price = stored_decimal(row.limit_price);
        u.submitted_at = row.submitted_at;
        u.message = row.message;
        unknown.push_back(std::move(u));
      }
      return unknown;
    };
    out.unknown = co_await async::run_blocking(std::move(settle));
  }
  co_await run_event_pass(service, domain::BrokerId::Ibkr, account, mode, out.orders, now);
  out.audit = co_await read_audit(service);
  co_return out;
}

}  // namespace

// The view runs in the default Reads lane under a child of the shutdown token, so shutting down
// cancels its Alpaca reads.
async::Task<std::expected<OrdersSnapshot, CommandError>> read_orders_snapshot(AppState& state, std::uint16_t limit) {
  auto reading = read_view(state, limit, ViewReads{state.shutdown_token().child_token()});
  co_return co_await std::move(reading);
}

// `flight` and `state` are references, so the caller must keep both alive until this task has
// finished.
async::Task<std::expected<OrdersSnapshot, CommandError>> read_orders_snapshot_in_flight(
    AppState& state, std::uint16_t limit, const OrderFlights::Flight& flight) {
  auto reading = read_view(state, limit, ViewReads{flight.token(), provider::alpaca::trading::ReadLane::Orders});
  co_return co_await std::move(reading);
}

}  // namespace kova::app::orders
