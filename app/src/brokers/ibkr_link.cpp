// The link state, its short reads, the option snapshot and the order reads.
#include "brokers/ibkr_link.hpp"

#include <algorithm>
#include <utility>

#include "core/state.hpp"
#include "kova/async/clock.hpp"
#include "kova/async/runtime.hpp"
#include "kova/async/task.hpp"
#include "kova/log/log.hpp"
#include "kova/tws/error.hpp"

namespace kova::app::ibkr {

using broker::ibkr::IbkrLinkError;
using broker::ibkr::IbkrLinkErrorKind;
using broker::ibkr::TwsApiError;
using broker::ibkr::TwsSession;
using broker::ibkr::options::IbkrOptionSnapshot;
using broker::ibkr::options::OccContract;

namespace {

using SnapshotResult = std::expected<IbkrOptionSnapshot, TwsApiError>;

// One contract's snapshot, given up (with its request at the host) once `stop` fires.
async::Task<SnapshotResult> snapshot_one(std::shared_ptr<TwsSession> session, OccContract contract,
                                         async::CancellationToken stop) {
  auto asking = session->option_snapshot(std::move(contract));
  auto answered = co_await stop.run_until_cancelled(std::move(asking));
  if (!answered) co_return std::unexpected(TwsApiError{TwsApiError::Kind::Shutdown, "the snapshot was given up"});
  co_return std::move(*answered);
}

// Fires its token when the snapshot ends, also when its caller drops it: no request outlives it.
struct StopOnExit {
  async::CancellationToken token;
  StopOnExit() = default;
  StopOnExit(const StopOnExit&) = delete;
  StopOnExit& operator=(const StopOnExit&) = delete;
  ~StopOnExit() { token.cancel(); }
};

bool is_empty(const IbkrOptionSnapshot& row) {
  return !row.bid && !row.ask && !row.last_price && !row.volume && !row.model;
}

}  // namespace

std::shared_ptr<IbkrLink> initial_link_state() { return std::make_shared<IbkrLink>(); }

std::shared_ptr<broker::ibkr::IbkrSession> take_session(IbkrLinkState& state) {
  auto session = std::move(state.session);
  state.session.reset();
  state.mode.reset();
  state.snapshot.reset();
  return session;
}

bool drops_session(const IbkrLinkError& error) {
  return error.kind == IbkrLinkErrorKind::Rejected || error.kind == IbkrLinkErrorKind::Message ||
         error.kind == IbkrLinkErrorKind::Unacknowledged || error.kind == IbkrLinkErrorKind::ReadOnlyHistory;
}

async::Task<std::shared_ptr<TwsSession>> connected_client(std::shared_ptr<IbkrLink> link) {
  auto session = link->state.published_session();
  if (!session) co_return nullptr;
  co_return session->client;
}

IbkrLinkError link_busy_error() { return IbkrLinkError{IbkrLinkErrorKind::RequestFailed, std::string(kLinkBusy), {}, 0}; }

bool is_link_busy(const IbkrLinkError& error) {
  return error.kind == IbkrLinkErrorKind::RequestFailed && error.text == kLinkBusy;
}

async::Task<bool> is_connected(std::shared_ptr<IbkrLink> link) { co_return link->state.status().connected; }

async::Task<std::optional<domain::BrokerMode>> session_mode(std::shared_ptr<IbkrLink> link) {
  co_return link->state.status().mode;
}

async::Task<std::pair<std::vector<std::string>, std::optional<std::string>>> session_accounts(
    std::shared_ptr<IbkrLink> link) {
  auto status = link->state.status();
  co_return std::pair(std::move(status.account_ids), std::move(status.selected_account));
}

async::Task<std::optional<RememberedSnapshot>> status_snapshot(std::shared_ptr<IbkrLink> link) {
  co_return link->state.status().snapshot;
}

async::Task<std::optional<bool>> host_read_only(std::shared_ptr<IbkrLink> link) {
  co_return link->state.status().read_only;
}

async::Task<std::expected<OptionSnapshots, IbkrLinkError>> option_chain_snapshot(std::shared_ptr<IbkrLink> link,
                                                                               std::vector<OccContract> contracts,
                                                                               async::Instant deadline) {
  if (contracts.size() > kSnapshotContracts) contracts.resize(kSnapshotContracts);
  OptionSnapshots out;
  // The lock is waited for only until the deadline: a conversation in progress leaves the
  // contracts unpriced rather than holding the caller past its own limit.
  const auto left = std::max<async::Duration>(deadline - async::now(), async::Duration::zero());
  auto locking = link->state.lock_for(left);
  auto locked = co_await std::move(locking);
  if (!locked && locked.error() == LinkWaitEnd::SessionEnded) co_return std::unexpected(broker::ibkr::not_connected_error());
  if (!locked) {
    out.unpriced = contracts.size();
    out.link_busy = true;
    co_return out;
  }
  auto guard = std::move(*locked);
  if (!guard->session) co_return std::unexpected(broker::ibkr::not_connected_error());
  if (contracts.empty()) co_return out;
  auto session = guard->session->client;

  std::optional<IbkrLinkError> failure;
  if (session->server_version() < broker::ibkr::kMarketDataTypeVersion) {
    failure = broker::ibkr::error_from_api(tws::server_version_error(
        broker::ibkr::kMarketDataTypeVersion, session->server_version(), "market data type requests"));
  } else {
    auto typing = session->request_market_data_type(broker::ibkr::kDelayedMarketData);
    auto typed = co_await std::move(typing);
    if (!typed) failure = broker::ibkr::error_from_api(typed.error());
  }
  StopOnExit stop;
  out.rows.reserve(contracts.size());
  for (std::size_t start = 0; !failure && start < contracts.size(); start += kSnapshotBatch) {
    // A batch takes up to the snapshot wait: one that could end after the deadline is not begun.
    if (async::now() + broker::ibkr::kSnapshotWait > deadline) {
      out.unpriced = contracts.size() - start;
      break;
    }
    const std::size_t end = std::min(contracts.size(), start + kSnapshotBatch);
    std::vector<async::JoinHandle<SnapshotResult>> batch;
    batch.reserve(end - start);
    for (std::size_t i = start; i < end; ++i) {
      auto request = snapshot_one(session, contracts[i], stop.token);
      batch.push_back(async::spawn(std::move(request)));
    }
    for (std::size_t i = start; i < end; ++i) {
      auto joined = co_await batch[i - start].join();
      if (failure) continue;  // the batch is drained before the call ends
      if (!joined) {
        failure = IbkrLinkError{IbkrLinkErrorKind::RequestFailed, std::string(joined.error().text()), {}, 0};
        continue;
      }
      auto& answer = *joined;
      if (!answer) {
        auto error = broker::ibkr::error_from_api(answer.error());
        if (error.kind == IbkrLinkErrorKind::RequestFailed) {
          log::debug("kova.ibkr", "option_snapshot_declined",
                     {{"symbol", contracts[i].symbol}, {"reason", broker::ibkr::error_user_message(error)}});
          continue;
        }
        failure = std::move(error);
        continue;
      }
      if (is_empty(*answer)) {
        log::debug("kova.ibkr", "option_snapshot_empty", {{"symbol", contracts[i].symbol}});
        continue;
      }
      out.rows.push_back(std::move(*answer));
    }
  }
  stop.token.cancel();
  if (failure) {
    // A refusal drops the session; a lost or failed request keeps it (a dead socket leaves
    // through the session's watcher).
    if (drops_session(*failure)) {
      auto dropped = take_session(*guard);
      guard.unlock();
      co_await broker::ibkr::close_session(std::move(dropped));
    }
    co_return std::unexpected(std::move(*failure));
  }
  co_return out;
}

std::string unpriced_sentence(std::size_t unpriced) {
  return "Interactive Brokers did not price " + std::to_string(unpriced) + " of these contracts in time.";
}

std::string unpriced_sentence(const OptionSnapshots& snapshots) {
  if (snapshots.link_busy) return std::string(kSnapshotLinkBusy);
  return unpriced_sentence(snapshots.unpriced);
}

async::Task<std::expected<broker::ibkr::OrderActivity, IbkrLinkError>> order_activity(
    std::shared_ptr<IbkrLink> link, std::size_t limit, async::Duration link_wait) {
  auto locking = link->state.lock_for(link_wait);
  auto locked = co_await std::move(locking);
  if (!locked && locked.error() == LinkWaitEnd::Busy) co_return std::unexpected(link_busy_error());
  if (!locked) {
    co_return std::unexpected(
        IbkrLinkError{IbkrLinkErrorKind::HostAbsent, broker::ibkr::kNotConnectedSentence, {}, 0});
  }
  auto guard = std::move(*locked);
  if (!guard->session) {
    co_return std::unexpected(
        IbkrLinkError{IbkrLinkErrorKind::HostAbsent, broker::ibkr::kNotConnectedSentence, {}, 0});
  }
  if (!guard->selected_account) {
    co_return std::unexpected(IbkrLinkError{IbkrLinkErrorKind::Rejected, broker::ibkr::kNoAccountSentence, {}, 0});
  }
  const auto now = async::wall_now();
  const auto today = std::chrono::year_month_day(std::chrono::floor<std::chrono::days>(now));
  auto reading = broker::ibkr::read_order_activity(guard->session, *guard->selected_account, limit, today);
  auto read = co_await std::move(reading);
  if (!read && drops_session(read.error()) && read.error().kind != IbkrLinkErrorKind::ReadOnlyHistory) {
    auto dropped = take_session(*guard);
    co_await broker::ibkr::close_session(std::move(dropped));
  }
  co_return read;
}

}  // namespace kova::app::ibkr

namespace kova::app {

IbkrLinkStatus status_of(const IbkrLinkState& state) {
  IbkrLinkStatus out;
  out.selected_account = state.selected_account;
  out.snapshot = state.snapshot;
  if (!state.session) return out;
  out.connected = true;
  out.mode = state.mode;
  out.account_ids = state.session->account_ids;
  out.read_only = state.session->read_only;
  out.endpoint = state.endpoint;
  return out;
}

void IbkrLinkGuard::unlock() noexcept {
  if (!cell_) return;
  cell_->publish(*inner_);
  cell_ = nullptr;
  inner_.unlock();
}

// A session ended without the lock leaves the record as its holder lets go, or with the next
// holder (under status_mu_).
void IbkrLinkCell::drop_ended(IbkrLinkState& state) {
  if (!ended_) return;
  if (state.session == ended_) {
    (void)ibkr::take_session(state);
    if (clear_selection_) state.selected_account.reset();
  }
  ended_.reset();
  clear_selection_ = false;
}

IbkrLinkGuard IbkrLinkCell::hold(async::MutexGuard<IbkrLinkState> inner) {
  async::CancellationToken ended;
  {
    std::lock_guard lock(status_mu_);
    drop_ended(*inner);
    ended = waits_;
    ++holds_;
    held_ = true;
  }
  return IbkrLinkGuard(std::move(inner), this, std::move(ended));
}

std::optional<IbkrLinkGuard> IbkrLinkCell::try_lock() {
  auto inner = mutex_.try_lock();
  if (!inner) return std::nullopt;
  return hold(std::move(*inner));
}

async::Task<std::expected<IbkrLinkGuard, LinkWaitEnd>> IbkrLinkCell::lock_for(async::Duration limit) {
  const async::Duration bound = std::min<async::Duration>(limit, kLinkWait);
  async::CancellationToken waits;
  {
    std::lock_guard lock(status_mu_);
    // Someone already waited the whole bound behind this holder: the next waiter would only
    // wait as long again, one command after another.
    if (held_ && outwaited_ == holds_) co_return std::unexpected(LinkWaitEnd::Busy);
    waits = waits_;
  }
  auto waiting = waits.run_until_cancelled(async::with_timeout(mutex_.lock(), bound));
  auto waited = co_await std::move(waiting);
  if (!waited) co_return std::unexpected(LinkWaitEnd::SessionEnded);
  if (!*waited) {
    if (bound == kLinkWait) {
      std::lock_guard lock(status_mu_);
      if (held_) outwaited_ = holds_;
    }
    co_return std::unexpected(LinkWaitEnd::Busy);
  }
  co_return hold(std::move(**waited));
}

std::shared_ptr<broker::ibkr::IbkrSession> IbkrLinkCell::published_session() const {
  std::lock_guard lock(status_mu_);
  return published_;
}

IbkrLinkStatus IbkrLinkCell::status() const {
  std::lock_guard lock(status_mu_);
  return status_;
}

std::shared_ptr<broker::ibkr::IbkrSession> IbkrLinkCell::end_session(std::optional<domain::BrokerMode> mode,
                                                                     bool clear_selection,
                                                                     const broker::ibkr::IbkrSession* only) {
  std::shared_ptr<broker::ibkr::IbkrSession> session;
  async::CancellationToken waits;
  bool end_waits = false;
  {
    std::lock_guard lock(status_mu_);
    if (published_ && (!mode || status_.mode == mode) && (!only || published_.get() == only)) {
      session = std::move(published_);
      published_.reset();
      ended_ = session;
      clear_selection_ = clear_selection;
      IbkrLinkStatus facts;
      facts.connecting = status_.connecting;
      if (!clear_selection) facts.selected_account = status_.selected_account;
      status_ = std::move(facts);
    }
    // With no session shown, the holder may be making a connection: that ends too, when it is
    // one of the named mode (a disconnect of the other mode leaves it be).
    end_waits = session || (!published_ && !only && (!mode || status_.connecting == mode));
    if (end_waits) waits = std::exchange(waits_, async::CancellationToken{});
    // The holder's conversation ends with its session: it is worth waiting for again.
    if (end_waits) outwaited_ = 0;
  }
  if (end_waits) waits.cancel();
  if (session) session->token.cancel();
  return session;
}

std::uint64_t IbkrLinkCell::begin_connecting(domain::BrokerMode mode) {
  std::lock_guard lock(status_mu_);
  status_.connecting = mode;
  return ++connecting_mark_;
}

void IbkrLinkCell::end_connecting(std::uint64_t mark) {
  std::lock_guard lock(status_mu_);
  if (mark == connecting_mark_) status_.connecting.reset();
}

void IbkrLinkCell::publish(IbkrLinkState& state) noexcept {
  try {
    std::lock_guard lock(status_mu_);
    held_ = false;
    drop_ended(state);
    auto facts = status_of(state);
    facts.connecting = status_.connecting;
    status_ = std::move(facts);
    published_ = state.session;
  } catch (...) {
    // Out of memory while copying: the previous facts stay until the next holder lets go.
  }
}

std::shared_ptr<IbkrLink> ibkr_link(AppState& state) {
  auto& slot = state.ibkr_link_slot();
  if (const auto* link = slot.get()) return *link;
  return slot.offer(ibkr::initial_link_state());
}

}  // namespace kova::app
