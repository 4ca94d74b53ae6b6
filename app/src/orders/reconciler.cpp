// The order reconcilers.
#include "orders/reconciler.hpp"

#include <map>
#include <set>
#include <utility>
#include <vector>

#include "brokers/alpaca_paper.hpp"
#include "brokers/ibkr_link.hpp"
#include "brokers/trade_updates.hpp"
#include "core/state.hpp"
#include "kova/async/clock.hpp"
#include "kova/async/runtime.hpp"
#include "kova/async/task.hpp"
#include "kova/log/log.hpp"
#include "kova/provider/alpaca/order_requests.hpp"
#include "options/option_quote_source.hpp"
#include "orders/alpaca_orders.hpp"
#include "orders/broker_orders.hpp"
#include "orders/event_pass.hpp"
#include "orders/ibkr_orders.hpp"
#include "orders/order_service.hpp"
#include "orders/order_text.hpp"
#include "orders/orders_view.hpp"
#include "orders/submission.hpp"

namespace kova::app::orders {

namespace {

using provider::alpaca::trading::AlpacaOrderError;

bool shutting_down(const AppState& state) { return !state.ensure_accepting_commands(); }

std::string printed(const AlpacaOrderError& error) {
  switch (error.kind) {
    case AlpacaOrderError::Kind::CredentialsRejected: return "Rejected";
    case AlpacaOrderError::Kind::Refused: return "Refused(\"" + error.sentence + "\")";
    case AlpacaOrderError::Kind::Failed: return "Unreachable(\"" + error.sentence + "\")";
  }
  return "Unreachable";
}


constexpr std::string_view kNotPlacedAtAlpaca = "Alpaca holds no order under this id, so it was not placed.";

// A follow-up of one of this application's orders by its client order id.
async::Task<std::expected<std::optional<domain::BrokerOrder>, AlpacaOrderError>> follow_up(
    AppState& state, const AlpacaCredentials& credentials, std::string client_order_id,
    async::CancellationToken token, timetext::Instant now) {
  auto client = alpaca_trading_clients(state)->order_client(state, alpaca_paper::fingerprint(credentials), credentials);
  if (!client) co_return std::unexpected(std::move(client.error()));
  std::shared_ptr<const provider::RestEndpoint> endpoint = std::move(*client);
  const std::chrono::year_month_day today(std::chrono::floor<std::chrono::days>(now));
  auto looking = provider::alpaca::trading::order_by_client_id(*endpoint, std::move(client_order_id), std::move(token), today);
  co_return co_await std::move(looking);
}

// The lookup of a ticket's order that an earlier run left open: only the ticket's own order (its
// client order id, symbol, side and quantity as the blotter has them) counts as what Alpaca holds.
async::Task<std::expected<std::optional<domain::BrokerOrder>, AlpacaOrderError>> look_up_ticket(
    AppState& state, const AlpacaCredentials& credentials, const storage::orders::BlotterEventRow& row,
    async::CancellationToken token, timetext::Instant now) {
  auto client = alpaca_trading_clients(state)->order_client(state, alpaca_paper::fingerprint(credentials), credentials);
  if (!client) co_return std::unexpected(std::move(client.error()));
  std::shared_ptr<const provider::RestEndpoint> endpoint = std::move(*client);
  provider::alpaca::trading::OrderSubmission ticket;
  ticket.client_order_id = row.client_order_id;
  ticket.symbol = row.symbol;
  ticket.signed_quantity = row.quantity;
  const std::chrono::year_month_day today(std::chrono::floor<std::chrono::days>(now));
  auto looking = provider::alpaca::trading::ticket_order_by_client_id(*endpoint, std::move(ticket), std::move(token), today);
  co_return co_await std::move(looking);
}

// Whether a ticket's events, oldest first, leave its outcome open: an order was written and no
// answer from Alpaca settled it since (an unknown outcome), or the last intent has nothing after it
// (the run ended before its answer was recorded). A refusal settles an intent, but not an unknown
// outcome before it: a later submission refused, written or not, says nothing of the order the
// earlier one may have placed. Only Alpaca's own word does (an answer, a fill, a cancel, the
// settlement's "not placed").
bool leaves_outcome_open(const std::vector<const storage::orders::BlotterEventRow*>& events) {
  using Kind = domain::BlotterEventKind;
  bool written_open = false;
  bool unanswered = false;
  for (const auto* row : events) {
    switch (row->event) {
      case Kind::Intent: unanswered = true; break;
      case Kind::Unknown:
        written_open = true;
        unanswered = false;
        break;
      case Kind::Refused:
        unanswered = false;
        if (row->detail == kNotPlacedAtAlpaca) written_open = false;
        break;
      default:
        written_open = false;
        unanswered = false;
        break;
    }
  }
  return written_open || unanswered;
}

// The last blotter event of each Alpaca order of an earlier run whose outcome it leaves open
// (leaves_outcome_open). Blocking.
std::vector<storage::orders::BlotterEventRow> open_alpaca_outcomes(OrderService& service) {
  if (!service.store()) return {};
  auto rows = storage::orders::recent_broker_orders(*service.store(), storage::orders::blotter_row_limit);
  if (!rows) return {};
  std::map<std::string, std::vector<const storage::orders::BlotterEventRow*>> events;  // oldest first
  std::set<std::string> alpaca;
  for (auto it = rows->rbegin(); it != rows->rend(); ++it) {  // oldest first
    events[it->client_order_id].push_back(&*it);
    if (it->event == domain::BlotterEventKind::Intent && intent_for_alpaca(it->detail)) alpaca.insert(it->client_order_id);
  }
  std::vector<storage::orders::BlotterEventRow> open;
  for (const auto& [id, mine] : events) {
    if (!alpaca.contains(id) || !leaves_outcome_open(mine)) continue;
    const storage::orders::BlotterEventRow& newest = *mine.back();
    const auto at = timetext::parse_rfc3339(newest.recorded_at);
    if (!at || *at >= service.began_at()) continue;
    open.push_back(newest);
  }
  return open;
}

// Each open outcome as Alpaca holds it, recorded in the blotter: the order found in the listing
// or by its client order id is accepted, one Alpaca has no order under was not placed; a lookup
// that fails leaves it open for the next start.
async::Task<void> settle_open_outcomes(AppState& state, std::shared_ptr<OrderService> service,
                                       const AlpacaCredentials& credentials, std::vector<domain::BrokerOrder>& rows,
                                       async::CancellationToken token, timetext::Instant now) {
  auto reading = [service] { return open_alpaca_outcomes(*service); };
  const auto open = co_await async::run_blocking(std::move(reading));
  std::vector<storage::orders::BlotterEventDraft> settled;
  for (const auto& row : open) {
    std::optional<domain::BrokerOrder> held;
    for (const auto& o : rows) {
      if (o.client_order_id && *o.client_order_id == row.client_order_id) held = o;
    }
    if (!held) {
      auto following = look_up_ticket(state, credentials, row, token, now);
      auto followed = co_await std::move(following);
      if (!followed) {
        log::warn(kOrdersTarget, "alpaca_open_outcome_unsettled",
                  {{"order", row.client_order_id}, {"reason", printed(followed.error())}});
        continue;
      }
      if (*followed) {
        held = **followed;
        rows.push_back(**followed);
      }
    }
    storage::orders::BlotterEventDraft draft;
    draft.client_order_id = row.client_order_id;
    draft.symbol = row.symbol;
    draft.quantity = row.quantity;
    draft.order_type = row.order_type;
    draft.time_in_force = row.time_in_force;
    draft.limit_price = row.limit_price;
    draft.recorded_at = utc_text(now);
    if (held) {
      draft.event = domain::BlotterEventKind::Accepted;
      draft.broker_order_id = held->id;
      draft.detail = "Alpaca holds this order as " + held->status + "; Kova had not recorded its answer.";
    } else {
      draft.event = domain::BlotterEventKind::Refused;
      draft.detail = std::string(kNotPlacedAtAlpaca);
    }
    settled.push_back(std::move(draft));
  }
  if (settled.empty()) co_return;
  log::info(kOrdersTarget, "alpaca_open_outcomes_settled", {{"orders", static_cast<std::uint64_t>(settled.size())}});
  auto write = [service, settled = std::move(settled)] {
    for (const auto& draft : settled) append_blotter_event(*service, draft);
  };
  co_await async::run_blocking(std::move(write));
}

}  // namespace

async::Task<std::size_t> ibkr_cycle(AppState& state, std::shared_ptr<OrderService> service) {
  auto link = ibkr_link(state);
  auto mode = co_await ibkr::session_mode(link);
  if (!mode) co_return 0;
  auto accounts = co_await ibkr::session_accounts(link);
  const std::optional<std::string> account = accounts.second;
  const auto now = async::wall_now();
  // A conversation holding the link past a placement's wait skips this pass; the next one reads.
  auto activity = co_await ibkr::order_activity(link, 200, kLinkWait);
  if (!activity) {
    log::debug(kOrdersTarget, "reconcile_skipped",
               {{"broker", "ibkr"}, {"state", std::string(ibkr_failure_state(activity.error()))}});
    co_return 0;
  }
  // A claim left open by a crash settles here without the orders view being opened, against a
  // book read whole only.
  if (account && service->store() && activity->complete) {
    auto settle = [service, account = *account, rows = activity->orders, now] {
      return ibkr_orders::match_claims(service->store().get(), account, rows, now);
    };
    const std::size_t settled = co_await async::run_blocking(std::move(settle));
    if (settled != 0) {
      log::info("kova.orders.ibkr", "ibkr_ledger_reconciled", {{"resolved", static_cast<std::uint64_t>(settled)}});
    }
  }
  const std::size_t booked = co_await run_event_pass(service, domain::BrokerId::Ibkr, account, *mode, std::move(activity->orders), now);
  if (booked != 0) log::info(kOrdersTarget, "fills_recorded", {{"broker", "ibkr"}, {"count", static_cast<std::uint64_t>(booked)}});
  co_return booked;
}

async::Task<std::size_t> alpaca_cycle(AppState& state, std::shared_ptr<OrderService> service) {
  if (!state.alpaca_link_connected().load()) co_return 0;
  auto loaded = load_alpaca_credentials(state);
  if (!loaded || !*loaded) co_return 0;
  const AlpacaCredentials credentials = **loaded;
  auto token = state.shutdown_token().child_token();
  const auto now = async::wall_now();
  const auto cursor = service->watcher_state().cursor;

  std::vector<domain::BrokerOrder> rows;
  std::map<std::string, std::string> kept;  // follow-ups that failed stay known
  if (!cursor) {
    const std::string start = timetext::format_rfc3339(now - std::chrono::duration_cast<std::chrono::nanoseconds>(kBaselineReach),
                                                       timetext::Offset::PlusZero);
    auto listing = alpaca_orders::list_orders_since(state, credentials, start, true, token);
    auto listed = co_await std::move(listing);
    if (!listed) {
      log::debug(kOrdersTarget, "reconcile_skipped", {{"broker", "alpaca"}, {"reason", printed(listed.error())}});
      co_return 0;
    }
    log::info(kOrdersTarget, "alpaca_baseline_read", {{"orders", static_cast<std::uint64_t>(listed->size())}, {"since", start}});
    rows = std::move(*listed);
    // The first cycle of a run settles what an earlier run left open.
    auto settling = settle_open_outcomes(state, service, credentials, rows, token, now);
    co_await std::move(settling);
  } else {
    auto working_listing = alpaca_orders::list_orders_since(state, credentials, std::nullopt, false, token);
    auto working = co_await std::move(working_listing);
    if (!working) {
      log::debug(kOrdersTarget, "reconcile_skipped", {{"broker", "alpaca"}, {"reason", printed(working.error())}});
      co_return 0;
    }
    std::vector<std::pair<std::string, std::string>> candidates;
    for (const auto& [id, client] : service->watcher_state().known) {
      bool still_open = false;
      for (const auto& o : *working) still_open = still_open || o.id == id;
      if (!still_open) candidates.emplace_back(id, client);
    }
    auto newer_listing = alpaca_orders::list_orders_since(state, credentials, *cursor, true, token);
    auto newer = co_await std::move(newer_listing);
    if (!newer) {
      log::debug(kOrdersTarget, "reconcile_skipped", {{"broker", "alpaca"}, {"reason", printed(newer.error())}});
      co_return 0;
    }
    rows = std::move(*working);
    for (auto& o : *newer) {
      bool listed = false;
      for (const auto& r : rows) listed = listed || r.id == o.id;
      if (!listed) rows.push_back(std::move(o));
    }
    for (const auto& [id, client] : candidates) {
      bool present = false;
      for (const auto& r : rows) present = present || (r.client_order_id && *r.client_order_id == client);
      if (present) continue;
      auto following = follow_up(state, credentials, client, token, now);
      auto followed = co_await std::move(following);
      if (!followed) {
        log::warn(kOrdersTarget, "alpaca_followup_failed", {{"reason", printed(followed.error())}});
        kept.emplace(id, client);
        continue;
      }
      if (*followed) rows.push_back(std::move(**followed));
    }
  }
  const std::size_t booked = co_await run_event_pass(service, domain::BrokerId::Alpaca, std::nullopt, domain::BrokerMode::Paper, rows, now);
  if (booked != 0) log::info(kOrdersTarget, "fills_recorded", {{"broker", "alpaca"}, {"count", static_cast<std::uint64_t>(booked)}});
  service->update_watcher([&rows, &kept](AlpacaWatcherState& s) {
    advance_alpaca_state(s, rows);
    s.known.insert(kept.begin(), kept.end());
  });
  co_return booked;
}

namespace {

async::Task<void> ibkr_watcher(AppState& state, std::shared_ptr<OrderService> service) {
  const auto stop = state.shutdown_token();
  for (;;) {
    auto slept = co_await stop.run_until_cancelled(async::sleep_for(kIbkrCycle));
    if (!slept || shutting_down(state)) co_return;
    auto cycle = ibkr_cycle(state, service);
    co_await std::move(cycle);
  }
}

async::Task<void> alpaca_watcher(AppState& state, std::shared_ptr<OrderService> service) {
  const auto stop = state.shutdown_token();
  auto wake = trade_updates(state)->subscribe();
  auto last_start = async::now();
  for (;;) {
    auto waiting = async::with_timeout(wake.changed(), kAlpacaCycle);
    auto waited = co_await stop.run_until_cancelled(std::move(waiting));
    if (!waited || shutting_down(state)) co_return;
    if (*waited && !**waited) {
      // The trade updates are gone for good: plain periods from here on.
      auto slept = co_await stop.run_until_cancelled(async::sleep_for(kAlpacaCycle));
      if (!slept || shutting_down(state)) co_return;
    } else if (*waited) {
      const auto since = async::now() - last_start;
      if (since < kAlpacaWakeGap) {
        auto paused = co_await stop.run_until_cancelled(async::sleep_for(kAlpacaWakeGap - since));
        if (!paused || shutting_down(state)) co_return;
      }
    }
    last_start = async::now();
    auto cycle = alpaca_cycle(state, service);
    co_await std::move(cycle);
  }
}

}  // namespace

void start_order_watchers(AppState& state, std::shared_ptr<OrderService> service, async::Runtime& runtime) {
  if (!service->claim_watchers_start()) return;
  runtime.spawn(alpaca_watcher(state, service));
  runtime.spawn(ibkr_watcher(state, std::move(service)));
}

void start_reconciler(AppState& state, async::Runtime& runtime) {
  auto service = order_service(state);
  if (!service) {
    log::warn(kOrdersTarget, "reconciler_unavailable", {{"reason", service.error().diagnostic()}});
    return;
  }
  start_order_watchers(state, std::move(*service), runtime);
}

}  // namespace kova::app::orders
