// The session's notice slot, its three background tasks, closing it, the account wait and the
// connection sequence.
#include "kova/broker/ibkr/session.hpp"

#include <limits>
#include <utility>

#include "kova/async/clock.hpp"
#include "kova/async/runtime.hpp"
#include "kova/async/task.hpp"
#include "kova/log/log.hpp"
#include "kova/text/utf8.hpp"

namespace kova::broker::ibkr {

namespace {

constexpr std::string_view kTarget = "kova.broker.ibkr";

std::string optional_flag(std::optional<bool> v) {
  if (!v) return "None";
  return *v ? "Some(true)" : "Some(false)";
}

PositionEvent event_of(const tws::PositionMsg& m) {
  PositionEvent e;
  e.symbol = m.contract.symbol;
  e.local_symbol = m.contract.local_symbol;
  e.security_type = m.contract.sec_type;
  e.multiplier = m.contract.multiplier;
  e.currency = m.contract.currency;
  e.account = m.account;
  e.position = m.position;
  e.average_cost = m.avg_cost;
  e.contract_id = m.contract.con_id;
  return e;
}

}  // namespace

std::optional<Notice> last_notice(const IbkrSession& session) {
  auto guard = session.notices->lock();
  if (!guard) return std::nullopt;
  return **guard;
}

std::optional<std::string> new_notice_text(const IbkrSession& session, const std::optional<Notice>& previous) {
  auto latest = last_notice(session);
  if (!latest || latest == previous) return std::nullopt;
  return notice_text(*latest);
}

bool notice_is_read_only(const IbkrSession& session) {
  auto latest = last_notice(session);
  return latest && latest->code == 321;
}

std::string record_stream_text(const Notice* notice, const TwsApiError* error, std::optional<std::string>& last_text) {
  std::string text;
  if (notice != nullptr) {
    text = notice_text(*notice);
    log::warn(kTarget, "ibkr_notice", {{"message", text}});
  } else if (error != nullptr) {
    text = tws::error_text(*error);
    log::warn(kTarget, "ibkr_stream_error", {{"error", text}});
  }
  last_text = text;
  return text;
}

async::Task<void> watch_notices(std::unique_ptr<NoticeStream> notices, std::shared_ptr<NoticeSlot> slot) {
  for (;;) {
    auto item = co_await notices->next();
    if (!item) co_return;
    if (std::holds_alternative<TwsApiError>(*item)) co_return;
    auto* data = std::get_if<NoticeItem>(&*item);
    if (data == nullptr) continue;
    if (auto* notice = std::get_if<Notice>(data)) {
      log::info(kTarget, "ibkr_notice", {{"code", notice->code}, {"message", notice->message}});
      if (auto guard = slot->lock()) **guard = *notice;
    }
  }
}

async::Task<void> watch_account_summary(std::shared_ptr<TwsSession> client, std::shared_ptr<AccountCacheLock> cache,
                                        std::shared_ptr<NoticeSlot> notices, async::CancellationToken token) {
  auto opening = client->account_summary(std::string(kSummaryGroup), std::string(kSummaryTags));
  auto opened = co_await std::move(opening);
  if (!opened) {
    log::warn(kTarget, "ibkr_summary_subscribe_failed", {{"error", tws::error_text(opened.error())}});
    co_return;
  }
  auto stream = std::move(*opened);
  for (;;) {
    auto wait = stream->next();
    auto next = co_await token.run_until_cancelled(std::move(wait));
    if (!next || !*next) break;
    std::optional<std::string> slot;
    auto data = pass_stream_item(std::move(**next), slot);
    if (!data) {
      if (slot) {
        if (auto guard = notices->lock(); guard && !**guard) **guard = Notice{0, *slot};
      }
      continue;
    }
    if (auto* row = std::get_if<tws::AccountSummaryMsg>(&*data)) {
      if (auto guard = cache->lock()) {
        auto& tags = (*guard)->summary[std::string(text::trim(row->account))];
        tags.insert_or_assign(row->tag, std::pair(row->value, row->currency));
      }
    } else {
      if (auto guard = cache->lock()) (*guard)->summary_complete = true;
    }
  }
  stream->cancel();
}

async::Task<void> watch_positions(std::shared_ptr<TwsSession> client, std::shared_ptr<AccountCacheLock> cache,
                                  async::CancellationToken token) {
  auto opening = client->positions();
  auto opened = co_await std::move(opening);
  if (!opened) {
    log::warn(kTarget, "ibkr_positions_subscribe_failed", {{"error", tws::error_text(opened.error())}});
    co_return;
  }
  auto stream = std::move(*opened);
  bool first_snapshot = true;
  std::vector<IbkrPosition> batch;
  std::uint32_t counted = 0;
  for (;;) {
    auto wait = stream->next();
    auto next = co_await token.run_until_cancelled(std::move(wait));
    if (!next || !*next) break;
    std::optional<std::string> slot;
    auto data = pass_stream_item(std::move(**next), slot);
    if (!data) continue;
    if (auto* message = std::get_if<tws::PositionMsg>(&*data)) {
      const PositionEvent event = event_of(*message);
      if (first_snapshot) {
        if (counted < std::numeric_limits<std::uint32_t>::max()) ++counted;
        if (batch.size() >= PositionsBook::kMaxPositions) continue;
        if (auto p = position_from_event(event)) batch.push_back(std::move(*p));
        continue;
      }
      if (position_is_flat(event)) {
        if (auto guard = cache->lock()) apply_position_change((*guard)->positions, PositionRemoval{event.contract_id});
      } else if (auto p = position_from_event(event)) {
        if (auto guard = cache->lock()) apply_position_change((*guard)->positions, *p);
      }
      continue;
    }
    // The end marker: the first snapshot reaches readers in one step.
    if (auto guard = cache->lock()) {
      (*guard)->positions.positions = std::move(batch);
      (*guard)->positions.reported = counted;
      (*guard)->positions_complete = true;
    }
    batch.clear();
    counted = 0;
    first_snapshot = false;
  }
  stream->cancel();
}

void start_session_tasks(const IbkrSession& session) {
  if (auto notices = session.client->take_notices()) async::spawn(watch_notices(std::move(notices), session.notices));
  async::spawn(watch_account_summary(session.client, session.account_cache, session.notices, session.token));
  async::spawn(watch_positions(session.client, session.account_cache, session.token));
}

async::Task<void> close_session(std::shared_ptr<IbkrSession> session) {
  if (!session) co_return;
  session->token.cancel();
  co_await async::sleep_for(std::chrono::milliseconds(250));
  co_await session->client->shutdown();
}

async::Task<void> wait_account_picture(std::shared_ptr<AccountCacheLock> cache) {
  for (;;) {
    bool complete = false;
    if (auto guard = cache->lock()) complete = (*guard)->summary_complete && (*guard)->positions_complete;
    if (complete) co_return;
    co_await async::sleep_for(std::chrono::milliseconds(120));
  }
}

async::Task<void> await_account_picture(std::shared_ptr<IbkrSession> session) {
  co_await wait_account_picture(session->account_cache);
}

domain::BrokerLinkState link_state_of(IbkrLinkErrorKind kind) {
  switch (kind) {
    case IbkrLinkErrorKind::HostAbsent: return domain::BrokerLinkState::HostAbsent;
    case IbkrLinkErrorKind::HostUnauthenticated: return domain::BrokerLinkState::HostUnauthenticated;
    case IbkrLinkErrorKind::RequestFailed: return domain::BrokerLinkState::Unreachable;
    case IbkrLinkErrorKind::Rejected:
    case IbkrLinkErrorKind::Message:
    case IbkrLinkErrorKind::Unacknowledged:
    case IbkrLinkErrorKind::ReadOnlyHistory:
      break;
  }
  return domain::BrokerLinkState::Rejected;
}

async::Task<std::expected<std::shared_ptr<IbkrSession>, IbkrLinkError>> connect_session(SessionRequest request) {
  const auto& endpoint = request.endpoint;
  const std::string where = domain::endpoint_text(endpoint);
  auto connecting = connect_client(endpoint.address, endpoint.port, endpoint.client_id);
  auto connected = co_await async::with_timeout(std::move(connecting), kConnectWait);
  if (!connected) {
    co_return std::unexpected(IbkrLinkError{IbkrLinkErrorKind::HostUnauthenticated,
                                            where + " accepted the connection and did not answer within 8s", {}, 0});
  }
  if (!*connected) co_return std::unexpected(error_from_connect(connected->error(), where));
  auto client = std::move(**connected);

  auto listing = client->managed_accounts();
  auto listed = co_await async::with_timeout(std::move(listing), kAccountsWait);
  std::optional<IbkrLinkError> failure;
  std::vector<std::string> accounts;
  if (!listed) {
    failure = IbkrLinkError{IbkrLinkErrorKind::RequestFailed, "the host did not report its accounts", {}, 0};
  } else if (!*listed) {
    failure = error_from_api(listed->error());
  } else {
    for (const auto& id : **listed) {
      auto trimmed = text::trim(id);
      if (!trimmed.empty()) accounts.emplace_back(trimmed);
    }
  }
  if (failure) {
    co_await client->shutdown();
    co_return std::unexpected(std::move(*failure));
  }

  std::optional<bool> read_only;
  auto asking = client->host_config();
  auto config = co_await async::with_timeout(std::move(asking), kConfigWait);
  if (!config) {
    log::info(kTarget, "ibkr_config_timeout");
  } else if (!*config) {
    log::info(kTarget, "ibkr_config_unavailable", {{"error", tws::error_text(config->error())}});
  } else {
    read_only = (*config)->read_only;
  }
  log::info(kTarget, "ibkr_host_read_only", {{"value", optional_flag(read_only)}});

  if (accounts.empty()) {
    co_await client->shutdown();
    co_return std::unexpected(IbkrLinkError{IbkrLinkErrorKind::Rejected,
                                            "The session reported no accounts this application may read.", {}, 0});
  }
  domain::ModeEvidence evidence{request.mode, domain::port_mode(endpoint.port), mode_of_accounts(accounts)};
  if (auto mismatch = domain::broker_link_mismatch_message(evidence)) {
    co_await client->shutdown();
    co_return std::unexpected(IbkrLinkError{IbkrLinkErrorKind::Message, std::move(*mismatch), {}, 0});
  }

  auto session = std::make_shared<IbkrSession>();
  session->endpoint = where;
  session->account_ids = std::move(accounts);
  session->client = std::move(client);
  session->client_id = endpoint.client_id;
  session->port = endpoint.port;
  session->mode = request.mode;
  session->read_only = read_only;
  session->evidence = evidence;
  start_session_tasks(*session);
  co_return session;
}

domain::BrokerAccountSnapshot account_snapshot(const IbkrAccountCache& cache, std::string_view account,
                                               domain::BrokerMode mode,
                                               std::chrono::sys_time<std::chrono::nanoseconds> now) {
  domain::BrokerAccountSnapshot snap;
  const std::string id(text::trim(account));
  if (auto it = cache.summary.find(id); it != cache.summary.end()) {
    snap.account = account_from_summary(id, it->second);
  } else {
    snap.account = account_from_summary(id, {});
  }
  for (const auto& p : cache.positions.positions) {
    if (p.account.empty() || p.account == id) snap.positions.push_back(broker_position(p));
  }
  snap.reported_positions = cache.positions.reported;
  snap.observed_at = now;
  snap.mode = mode;
  return snap;
}

}  // namespace kova::broker::ibkr
