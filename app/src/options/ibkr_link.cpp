// The link state and the option snapshot.
#include "options/ibkr_link.hpp"

#include <utility>

#include "kova/async/runtime.hpp"
#include "core/state.hpp"
#include "kova/async/task.hpp"
#include "kova/log/log.hpp"

namespace kova::app::ibkr {

using broker::ibkr::IbkrLinkError;
using broker::ibkr::IbkrLinkErrorKind;
using broker::ibkr::TwsApiError;
using broker::ibkr::TwsSession;
using broker::ibkr::options::IbkrOptionSnapshot;
using broker::ibkr::options::OccContract;

namespace {

using SnapshotResult = std::expected<IbkrOptionSnapshot, TwsApiError>;

// Both parameters are taken by value so the coroutine frame owns them: a spawned request keeps its
// session alive and holds its own contract.
async::Task<SnapshotResult> snapshot_one(std::shared_ptr<TwsSession> session, OccContract contract) {
  co_return co_await session->option_snapshot(std::move(contract));
}

// One present field out of these five is enough to keep a row.
bool is_empty(const IbkrOptionSnapshot& row) {
  return !row.bid && !row.ask && !row.last_price && !row.volume && !row.model;
}

}  // namespace

std::shared_ptr<IbkrLink> initial_link_state() { return std::make_shared<IbkrLink>(); }

// The pointer is null when nothing is connected. The lock is released on return, so a later failed
// snapshot can close the session the caller still holds.
async::Task<std::shared_ptr<TwsSession>> connected_client(std::shared_ptr<IbkrLink> link) {
  auto guard = co_await link->state.lock();
  co_return guard->session;
}

async::Task<bool> is_connected(std::shared_ptr<IbkrLink> link) {
  auto guard = co_await link->state.lock();
  co_return guard->session != nullptr;
}

async::Task<std::expected<std::vector<IbkrOptionSnapshot>, IbkrLinkError>> option_chain_snapshot(
    std::shared_ptr<IbkrLink> link, std::vector<OccContract> contracts) {
  // Held across every batch, so chain snapshots on one link run one after another, and
  // connected_client and is_connected wait until the running one ends.
  auto guard = co_await link->state.lock();
  if (!guard->session) co_return std::unexpected(broker::ibkr::not_connected_error());
  // This second reference outlives the reset of guard->session below, so the session can still be
  // closed after the unlock.
  auto session = guard->session;

  // The first failure is the one reported; once set, no further batch starts.
  std::optional<IbkrLinkError> failure;
  std::vector<IbkrOptionSnapshot> rows;
  if (session->server_version() < broker::ibkr::kMarketDataTypeVersion) {
    failure = IbkrLinkError{IbkrLinkErrorKind::Rejected, "It does not support market data type requests.", {}, 0};
  } else if (auto typed = co_await session->request_market_data_type(broker::ibkr::kDelayedMarketData); !typed) {
    failure = broker::ibkr::error_from_api(typed.error());
  }
  // If kSnapshotBatch were 50, 120 contracts would run as [0, 50), [50, 100) and [100, 120), each
  // batch fully joined before the next is spawned.
  for (std::size_t start = 0; !failure && start < contracts.size(); start += kSnapshotBatch) {
    const std::size_t end = std::min(contracts.size(), start + kSnapshotBatch);
    std::vector<async::JoinHandle<SnapshotResult>> batch;
    batch.reserve(end - start);
    for (std::size_t i = start; i < end; ++i) {
      auto request = snapshot_one(session, contracts[i]);
      batch.push_back(async::spawn(std::move(request)));
    }
    // Joining in spawn order keeps rows in contract order whichever request finishes first.
    // Declined and empty contracts leave no gap, so a row's index need not match its contract's.
    for (std::size_t i = start; i < end; ++i) {
      auto joined = co_await batch[i - start].join();
      if (failure) continue;  // the batch is drained before the call ends
      // A task that ended without an answer fails the whole call, unlike a RequestFailed answer
      // from the API, which costs only its own contract.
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
      rows.push_back(std::move(*answer));
    }
  }
  // Rows already gathered are discarded here; the caller gets either the full pass or the error.
  if (failure) {
    // A failed session is dropped: the next use reconnects rather than reusing a broken socket.
    guard->session.reset();
    guard->status.reset();
    guard->mode.reset();
    // Unlocked before the awaited close, so waiting callers already see the link as disconnected
    // instead of blocking on the shutdown.
    guard.unlock();
    co_await broker::ibkr::close_session(std::move(session));
    co_return std::unexpected(std::move(*failure));
  }
  co_return rows;
}

}  // namespace kova::app::ibkr

namespace kova::app {

// A link already in the slot is returned as it is, so its callers share one lock and session; an
// empty slot is offered a fresh, unconnected link.
std::shared_ptr<IbkrLink> ibkr_link(AppState& state) {
  auto& slot = state.ibkr_link_slot();
  if (const auto* link = slot.get()) return *link;
  return slot.offer(ibkr::initial_link_state());
}

}  // namespace kova::app
