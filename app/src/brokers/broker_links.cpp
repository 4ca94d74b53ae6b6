// Link rows, link statuses, the links state and connecting Interactive Brokers.
#include "brokers/broker_links.hpp"

#include <limits>
#include <utility>

#include "brokers/alpaca_paper.hpp"
#include "brokers/ibkr_link.hpp"
#include "core/app_error.hpp"
#include "core/state.hpp"
#include "kova/async/clock.hpp"
#include "kova/async/runtime.hpp"
#include "kova/async/task.hpp"
#include "kova/broker/ibkr/session.hpp"
#include "kova/log/log.hpp"
#include "kova/storage/orders.hpp"
#include "kova/storage/store.hpp"
#include "kova/timetext/timetext.hpp"
#include "kova/tws/error.hpp"
#include "providers/stored_keys.hpp"

namespace kova::app::broker_links {

using domain::BrokerId;
using domain::BrokerLinkState;
using domain::BrokerMode;

namespace {

constexpr std::string_view kTarget = "kova.broker.ibkr";

std::string_view broker_text(BrokerId b) { return b == BrokerId::Ibkr ? "ibkr" : "alpaca"; }
std::string_view mode_text(BrokerMode m) { return m == BrokerMode::Live ? "live" : "paper"; }
std::string_view host_text(domain::IbkrHost h) { return h == domain::IbkrHost::Gateway ? "gateway" : "tws"; }

std::string rfc3339(Instant t) { return timetext::format_rfc3339(t, timetext::Offset::PlusZero); }

const BrokerLinkRow* find_row(const std::vector<BrokerLinkRow>& rows, std::string_view broker,
                              std::optional<std::string_view> mode) {
  for (const auto& r : rows) {
    if (r.broker_id == broker && (!mode || r.mode == *mode)) return &r;
  }
  return nullptr;
}

struct StoredLinks {
  std::vector<BrokerLinkRow> rows;
  storage::broker::StoredBrokerSelection selection;
};

}  // namespace

CommandError storage_failure() { return app_error_to_command_error(AppError(AppErrorKind::StorageUnavailable)); }

BrokerLinkRow link_status_row(BrokerId broker, BrokerMode mode, const std::optional<domain::BrokerEndpoint>& endpoint,
                              std::optional<std::string> account_id, BrokerLinkState state,
                              std::optional<std::string> message, std::optional<Instant> observed_at) {
  BrokerLinkRow row;
  row.broker_id = std::string(broker_text(broker));
  row.mode = std::string(mode_text(mode));
  if (endpoint) {
    row.host = std::string(host_text(endpoint->host));
    row.address = endpoint->address;
    row.port = endpoint->port;
    row.client_id = endpoint->client_id;
  }
  row.account_id = std::move(account_id);
  row.state = std::string(domain::to_camel(state));
  row.message = std::move(message);
  if (observed_at) row.observed_at = rfc3339(*observed_at);
  return row;
}

std::optional<domain::BrokerEndpoint> endpoint_of_row(const BrokerLinkRow& row) {
  domain::BrokerEndpoint e;
  if (row.host == "gateway") {
    e.host = domain::IbkrHost::Gateway;
  } else if (row.host == "tws") {
    e.host = domain::IbkrHost::TraderWorkstation;
  } else {
    return std::nullopt;
  }
  if (!row.port || *row.port < 0 || *row.port > 65535) return std::nullopt;
  if (!row.client_id || *row.client_id < std::numeric_limits<std::int32_t>::min() ||
      *row.client_id > std::numeric_limits<std::int32_t>::max())
    return std::nullopt;
  if (!row.address) return std::nullopt;
  e.port = static_cast<std::uint16_t>(*row.port);
  e.client_id = static_cast<std::int32_t>(*row.client_id);
  e.address = *row.address;
  return e;
}

domain::BrokerLinkStatus alpaca_link_status(const BrokerLinkRow* row, bool key_pair_stored, bool connected) {
  auto status = domain::new_disconnected_broker_status(BrokerId::Alpaca, BrokerMode::Paper,
                                                       key_pair_stored ? kAlpacaNotConnected : kAlpacaNoKey);
  if (row) {
    status.account_id = row->account_id;
    status.observed_at = row->observed_at;
    if (row->message) status.message = row->message;
  }
  if (key_pair_stored) {
    if (connected) {
      status.state = BrokerLinkState::Connected;
      status.message.reset();
    } else if (row && row->state == "rejected") {
      status.state = BrokerLinkState::Rejected;
    }
  }
  return status;
}

domain::BrokerLinkStatus ibkr_link_status(BrokerMode mode, const BrokerLinkRow* row,
                                          const std::optional<IbkrLinkFacts>& facts) {
  std::optional<domain::BrokerEndpoint> row_endpoint;
  if (row) row_endpoint = endpoint_of_row(*row);
  if (facts) {
    domain::BrokerLinkStatus s;
    s.broker = BrokerId::Ibkr;
    s.mode = mode;
    s.state = facts->state;
    s.endpoint = facts->endpoint ? facts->endpoint : row_endpoint;
    s.account_id = facts->selected_account;
    s.available_accounts = facts->accounts;
    s.mode_evidence = facts->evidence;
    s.host_read_only = facts->host_read_only;
    s.message = facts->message;
    if (facts->observed_at) s.observed_at = rfc3339(*facts->observed_at);
    std::optional<std::string> armed;
    if (row && row->armed_account_id && row->armed_at) armed = row->armed_account_id;
    s.live_trading = domain::live_arming_verdict(mode == BrokerMode::Live, facts->host_read_only, armed,
                                                 facts->selected_account);
    return s;
  }
  std::string message = kIbkrNotConnected;
  if (row && row->message) message = *row->message;
  auto s = domain::new_disconnected_broker_status(BrokerId::Ibkr, mode, std::move(message));
  s.endpoint = row_endpoint;
  if (row) {
    s.account_id = row->account_id;
    s.observed_at = row->observed_at;
    if (row->state == "rejected") s.state = BrokerLinkState::Rejected;
  }
  return s;
}

std::string gateway_address(const AppState& state) { return tcp_host(state.config().endpoints.base_url("ibkr.gateway")); }

domain::BrokerEndpoint default_endpoint(const AppState& state, domain::IbkrHost host, BrokerMode mode) {
  auto endpoint = domain::default_ibkr_endpoint(host, mode);
  endpoint.address = gateway_address(state);
  return endpoint;
}

domain::BrokerAccountView account_snapshot_clone_with_tag(const domain::BrokerAccountSnapshot& snapshot,
                                                          BrokerId broker, BrokerMode mode) {
  auto view = domain::broker_account_to_view(broker, snapshot);
  view.mode = mode;
  return view;
}

async::Task<std::expected<domain::BrokerLinksState, CommandError>> links_state(AppState& state) {
  auto store = state.store();
  if (!store) co_return std::unexpected(storage_failure());
  std::optional<std::expected<StoredLinks, storage::StorageError>> stored;
  try {
    auto shared = *store;
    stored = co_await async::run_blocking([&shared]() -> std::expected<StoredLinks, storage::StorageError> {
      auto rows = storage::broker::list_links(*shared);
      if (!rows) return std::unexpected(rows.error());
      auto selection = storage::broker::load_selection(*shared);
      if (!selection) return std::unexpected(selection.error());
      return StoredLinks{std::move(*rows), std::move(*selection)};
    });
  } catch (...) {
    co_return std::unexpected(storage_failure());
  }
  if (!*stored) co_return std::unexpected(storage_failure());
  const StoredLinks& links = **stored;

  // One copy of the published facts: never waits behind a conversation with the host.
  const IbkrLinkStatus status = ibkr_link(state)->state.status();

  domain::BrokerLinksState out;
  for (BrokerMode m : {BrokerMode::Paper, BrokerMode::Live}) {
    const auto* row = find_row(links.rows, "ibkr", mode_text(m));
    std::optional<IbkrLinkFacts> facts;
    if (status.mode == m) {
      IbkrLinkFacts f;
      f.accounts = status.account_ids;
      f.selected_account = status.selected_account;
      f.endpoint = status.endpoint;
      f.host_read_only = status.read_only;
      if (status.snapshot) {
        f.evidence = status.snapshot->evidence;
        f.observed_at = status.snapshot->observed_at;
      }
      facts = std::move(f);
    } else if (status.connecting == m) {
      IbkrLinkFacts f;
      f.state = BrokerLinkState::Connecting;
      f.selected_account = status.selected_account;
      facts = std::move(f);
    }
    out.links.push_back(ibkr_link_status(m, row, facts));
  }
  bool key_pair = false;
  {
    auto credentials = co_await async::run_blocking([&state] { return load_alpaca_credentials(state); });
    key_pair = credentials && credentials->has_value();
  }
  out.links.push_back(alpaca_link_status(find_row(links.rows, "alpaca", std::nullopt), key_pair,
                                         state.alpaca_link_connected().load()));

  if (const auto* chosen = std::get_if<storage::broker::Chosen>(&links.selection)) {
    auto broker = domain::from_camel<BrokerId>(chosen->broker_id);
    auto m = domain::from_camel<BrokerMode>(chosen->mode);
    if (broker && m) out.selected = domain::BrokerSelection{*broker, *m};
  }
  co_return out;
}

namespace {

async::Task<std::expected<void, CommandError>> save_row(std::shared_ptr<storage::Store> store, BrokerLinkRow row) {
  std::optional<std::expected<void, storage::StorageError>> saved;
  try {
    saved = co_await async::run_blocking([&store, &row] { return storage::broker::save_link(*store, row); });
  } catch (...) {
    co_return std::unexpected(storage_failure());
  }
  if (!*saved) co_return std::unexpected(storage_failure());
  co_return std::expected<void, CommandError>{};
}

std::string closed_sentence(const std::string& endpoint) {
  return "Trader Workstation or IB Gateway at " + endpoint +
         " closed the connection. Start it again, then connect here.";
}

constexpr std::string_view kStoppedConnecting =
    "Kova stopped connecting because the link was disconnected or connected anew.";

std::string stalled_sentence(const std::string& endpoint) {
  return "Trader Workstation or IB Gateway at " + endpoint +
         " stopped answering in the middle of a message, so Kova closed the link. Start it again, then connect "
         "here.";
}

bool stopped_mid_message(const broker::ibkr::TwsSession& client) {
  const auto reason = client.closed_reason();
  return reason && reason->text == tws::kStoppedMidMessage;
}

// Fault-mending watcher: a session whose host closes the connection leaves the link (the link
// keeps its selected account) and its row says so, instead of showing a frozen "connected".
async::Task<void> watch_session(std::shared_ptr<IbkrLink> link, std::shared_ptr<broker::ibkr::IbkrSession> session,
                                std::shared_ptr<storage::Store> store, domain::BrokerEndpoint endpoint,
                                BrokerMode mode) {
  auto closing = session->client->wait_closed();
  auto closed = co_await session->token.run_until_cancelled(std::move(closing));
  if (!closed) co_return;  // closed by this side
  // The links stop showing it at once; the record drops it when next locked.
  if (!link->state.end_session(std::nullopt, false, session.get())) co_return;
  session->token.cancel();
  log::warn(kTarget, "ibkr_host_closed", {{"port", endpoint.port}});
  const bool stalled = stopped_mid_message(*session->client);
  if (stalled) log::warn(kTarget, "ibkr_host_stalled", {{"port", endpoint.port}});
  auto row = link_status_row(BrokerId::Ibkr, mode, endpoint, std::nullopt, BrokerLinkState::HostAbsent,
                             stalled ? stalled_sentence(session->endpoint) : closed_sentence(session->endpoint),
                             async::wall_now());
  auto saving = save_row(std::move(store), std::move(row));
  (void)co_await std::move(saving);
  co_await session->client->shutdown();
}

// The highest order id a stored claim of the accounts and client id was sent with; none when no
// claim carries one.
std::expected<std::optional<std::int64_t>, storage::StorageError> ids_used_before(
    storage::Store& store, const std::vector<std::string>& accounts, std::int32_t client_id) {
  std::optional<std::int64_t> highest;
  for (const auto& account : accounts) {
    auto stored = storage::orders::highest_api_order_id(store, "ibkr", account, client_id);
    if (!stored) return std::unexpected(std::move(stored.error()));
    if (*stored && (!highest || **stored > *highest)) highest = *stored;
  }
  return highest;
}

async::Task<std::expected<domain::BrokerLinksState, CommandError>> connect_ibkr(AppState& state,
                                                                               domain::ConnectBrokerInput input) {
  domain::BrokerEndpoint endpoint = input.endpoint.value_or(
      default_endpoint(state, domain::IbkrHost::TraderWorkstation, input.mode));
  if (!domain::endpoint_is_usable(endpoint)) {
    co_return std::unexpected(app_error_to_command_error(AppError(
        AppErrorKind::BrokerLink,
        "That connection cannot be used: an address is required, and the client id must be 1 or higher \u2014 a "
        "client connected as 0 adopts orders placed by hand in Trader Workstation.")));
  }
  auto link = ibkr_link(state);
  auto store = state.store();
  if (!store) co_return std::unexpected(storage_failure());

  // The session in place ends at once (its conversations with it) and the link shows
  // connecting until this attempt ends.
  struct ConnectingMark {
    IbkrLinkCell& cell;
    std::uint64_t mark;
    ~ConnectingMark() { cell.end_connecting(mark); }
  } mark{link->state, link->state.begin_connecting(input.mode)};
  auto previous = link->state.end_session(std::nullopt, false);
  if (previous) co_await broker::ibkr::close_session(std::move(previous));
  // The session in place was ended above, so a holder still talking on it stops soon; one that
  // does not is waited for no longer than any other request would.
  auto locking = link->state.lock_for(kLinkWait);
  auto locked = co_await std::move(locking);
  if (!locked) {
    co_return std::unexpected(app_error_to_command_error(AppError(
        AppErrorKind::BrokerLink, locked.error() == LinkWaitEnd::Busy
                                      ? std::string(kLinkBusy)
                                      : std::string(kStoppedConnecting))));
  }
  auto guard = std::move(*locked);
  if (guard->session) {
    auto other = ibkr::take_session(*guard);
    co_await broker::ibkr::close_session(std::move(other));
  }
  guard->snapshot.reset();
  broker::ibkr::SessionRequest request{endpoint, input.mode};
  // A disconnect or a newer connection meanwhile ends this attempt.
  auto connecting = guard.ended().run_until_cancelled(broker::ibkr::connect_session(std::move(request)));
  auto attempt = co_await std::move(connecting);
  if (!attempt) {
    guard.unlock();
    co_return std::unexpected(app_error_to_command_error(AppError(
        AppErrorKind::BrokerLink, std::string(kStoppedConnecting))));
  }
  auto connected = std::move(*attempt);
  if (!connected) {
    guard.unlock();
    const auto& error = connected.error();
    const std::string sentence = broker::ibkr::error_user_message(error);
    const auto stored_state = broker::ibkr::link_state_of(error.kind);
    auto row = link_status_row(BrokerId::Ibkr, input.mode, endpoint, std::nullopt, stored_state, sentence,
                               std::nullopt);
    auto saving = save_row(*store, std::move(row));
    auto saved = co_await std::move(saving);
    if (!saved) co_return std::unexpected(saved.error());
    log::warn(kTarget, "ibkr_connect_failed",
              {{"host", host_text(endpoint.host)},
               {"port", endpoint.port},
               {"state", domain::member_name(stored_state)}});
    co_return std::unexpected(app_error_to_command_error(AppError(AppErrorKind::BrokerLink, sentence)));
  }
  auto session = std::move(*connected);
  // A host may announce an id it handed out before (its working orders keep theirs): the session
  // starts above every id an earlier one sent for these accounts under this client id. Without
  // that floor it could replace a working order, so an unread store ends the connection.
  std::optional<std::expected<std::optional<std::int64_t>, storage::StorageError>> used;
  try {
    used = co_await async::run_blocking([&store, &session, client_id = endpoint.client_id] {
      return ids_used_before(**store, session->account_ids, client_id);
    });
  } catch (...) {
    used.reset();
  }
  if (!used || !*used) {
    guard.unlock();
    log::error(kTarget, "ibkr_order_ids_unread",
               {{"error", used ? used->error().chain_text() : std::string("the read did not run")}});
    co_await broker::ibkr::close_session(std::move(session));
    co_return std::unexpected(storage_failure());
  }
  if (**used) session->client->order_ids_used_before(***used);
  const auto& ids = session->account_ids;
  if (!guard->selected_account ||
      std::find(ids.begin(), ids.end(), *guard->selected_account) == ids.end()) {
    guard->selected_account = ids.front();
  }
  guard->session = session;
  guard->mode = input.mode;
  guard->endpoint = endpoint;
  guard.unlock();
  async::spawn(watch_session(link, session, *store, endpoint, input.mode));

  auto selected = (co_await ibkr::session_accounts(link)).second;
  auto row = link_status_row(BrokerId::Ibkr, input.mode, endpoint, selected, BrokerLinkState::Connected,
                             std::nullopt, std::nullopt);
  auto saving = save_row(*store, std::move(row));
  auto saved = co_await std::move(saving);
  if (!saved) co_return std::unexpected(saved.error());
  log::info(kTarget, "ibkr_connected",
            {{"host", host_text(endpoint.host)}, {"port", endpoint.port}, {"accounts", ids.size()}});
  co_return co_await links_state(state);
}

}  // namespace

async::Task<std::expected<domain::BrokerLinksState, CommandError>> connect(AppState& state,
                                                                            domain::ConnectBrokerInput input) {
  if (auto accepting = state.ensure_accepting_commands(); !accepting)
    co_return std::unexpected(app_error_to_command_error(accepting.error()));
  if (input.broker == BrokerId::Alpaca) co_return co_await alpaca_paper::connect_alpaca(state, input.mode);
  co_return co_await connect_ibkr(state, std::move(input));
}

}  // namespace kova::app::broker_links
