// The application's one Interactive Brokers link behind an asynchronous lock: its session, the
// selected account, the remembered account snapshot and the session's mode; the short reads most
// callers use, the option market-data snapshot and the order reads through its session.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "kova/async/fwd.hpp"
#include "kova/async/mutex.hpp"
#include "kova/broker/ibkr/activity.hpp"
#include "kova/broker/ibkr/link_error.hpp"
#include "kova/broker/ibkr/options.hpp"
#include "kova/broker/ibkr/session.hpp"
#include "kova/broker/ibkr/tws_session.hpp"
#include "kova/domain/broker.hpp"

namespace kova::app {

class AppState;

// The last account snapshot a portfolio read took through the link, with the mode evidence
// worked out then.
struct RememberedSnapshot {
  domain::BrokerAccountSnapshot snapshot;
  std::optional<domain::ModeEvidence> evidence;
  std::chrono::sys_time<std::chrono::nanoseconds> observed_at{};
};

struct IbkrLinkState {
  std::shared_ptr<broker::ibkr::IbkrSession> session;  // the connected session, if any
  std::optional<std::string> selected_account;
  std::optional<RememberedSnapshot> snapshot;
  std::optional<domain::BrokerMode> mode;
  // The endpoint the session was made with (the stored row's endpoint).
  std::optional<domain::BrokerEndpoint> endpoint;
};

// The facts the short reads answer from, copied out of the link state each time a holder of
// the conversation lock lets go of it, so that a status read never waits behind a conversation.
struct IbkrLinkStatus {
  bool connected = false;
  std::optional<domain::BrokerMode> mode;  // none without a session
  std::vector<std::string> account_ids;    // empty without a session
  std::optional<bool> read_only;           // none without a session
  std::optional<std::string> selected_account;
  std::optional<RememberedSnapshot> snapshot;
  std::optional<domain::BrokerEndpoint> endpoint;  // none without a session
};

IbkrLinkStatus status_of(const IbkrLinkState& state);

class IbkrLinkCell;

// Holds the conversation lock; publishes the status facts as it lets go (unlock or drop).
class IbkrLinkGuard {
 public:
  IbkrLinkGuard(async::MutexGuard<IbkrLinkState> inner, IbkrLinkCell* cell) noexcept
      : inner_(std::move(inner)), cell_(cell) {}
  IbkrLinkGuard(IbkrLinkGuard&& o) noexcept : inner_(std::move(o.inner_)), cell_(std::exchange(o.cell_, nullptr)) {}
  IbkrLinkGuard& operator=(IbkrLinkGuard&&) = delete;
  IbkrLinkGuard(const IbkrLinkGuard&) = delete;
  ~IbkrLinkGuard() { unlock(); }

  IbkrLinkState& operator*() const noexcept { return *inner_; }
  IbkrLinkState* operator->() const noexcept { return &*inner_; }
  void unlock() noexcept;

 private:
  async::MutexGuard<IbkrLinkState> inner_;
  IbkrLinkCell* cell_;
};

// The link state behind its asynchronous lock (one holder at a time; waiters yield), and the
// status facts behind a plain mutex that is held only for a copy.
class IbkrLinkCell {
 public:
  async::Task<IbkrLinkGuard> lock();
  std::optional<IbkrLinkGuard> try_lock();
  IbkrLinkStatus status() const;

 private:
  friend class IbkrLinkGuard;
  void publish(const IbkrLinkState& state) noexcept;
  async::Mutex<IbkrLinkState> mutex_;
  mutable std::mutex status_mu_;
  IbkrLinkStatus status_;  // guarded by status_mu_
};

class IbkrLink {
 public:
  IbkrLinkCell state;
};

// The application's one link state, made on first use.
std::shared_ptr<IbkrLink> ibkr_link(AppState& state);

namespace ibkr {

// A new state with everything none.
std::shared_ptr<IbkrLink> initial_link_state();

// Takes the session out of the state: mode none, remembered snapshot cleared, the selected
// account kept. Answers the session for the caller to close.
std::shared_ptr<broker::ibkr::IbkrSession> take_session(IbkrLinkState& state);

// The kinds after which a read drops the session (the host refused, not the link lost).
bool drops_session(const broker::ibkr::IbkrLinkError& error);

// Contracts per concurrent batch of snapshot requests, and the most one call prices.
inline constexpr std::size_t kSnapshotBatch = 50;
inline constexpr std::size_t kSnapshotContracts = 400;

struct OptionSnapshots {
  std::vector<broker::ibkr::options::IbkrOptionSnapshot> rows;  // the non-empty ones, in contract order
  std::size_t unpriced = 0;  // contracts the deadline left unasked
};

// One snapshot per contract (the first 400) under the link's lock, 50 at a time, in request
// order; incomplete requests and empty snapshots are skipped with a debug record. The lock is
// waited for and batches are begun only while they can end by `deadline`; what is left counts as
// unpriced. Every request still running when the call ends (or is dropped) is cancelled. Without
// a session: the not-connected sentence; an empty list answers empty and sends nothing. A refusal
// takes the session out of the state and closes it; a lost or failed request keeps it.
async::Task<std::expected<OptionSnapshots, broker::ibkr::IbkrLinkError>> option_chain_snapshot(
    std::shared_ptr<IbkrLink> link, std::vector<broker::ibkr::options::OccContract> contracts, async::Instant deadline);

// "Interactive Brokers did not price {n} of these contracts in time."
std::string unpriced_sentence(std::size_t unpriced);

// The connected session's client, shared so that it stays usable after the lock is released;
// null without one.
async::Task<std::shared_ptr<broker::ibkr::TwsSession>> connected_client(std::shared_ptr<IbkrLink> link);

// The short reads below copy the published status facts and never wait for the lock.

// True when a session is connected.
async::Task<bool> is_connected(std::shared_ptr<IbkrLink> link);

// The session's mode, none without a session.
async::Task<std::optional<domain::BrokerMode>> session_mode(std::shared_ptr<IbkrLink> link);
// A copy of the session's account ids (empty without a session) and of the selected account.
async::Task<std::pair<std::vector<std::string>, std::optional<std::string>>> session_accounts(
    std::shared_ptr<IbkrLink> link);
// A copy of the remembered account snapshot.
async::Task<std::optional<RememberedSnapshot>> status_snapshot(std::shared_ptr<IbkrLink> link);
// The session's read-only setting, unknown without a session.
async::Task<std::optional<bool>> host_read_only(std::shared_ptr<IbkrLink> link);

// The selected account's orders: under the lock for the whole read. No session: HostAbsent with
// the not-connected sentence; no account: Rejected "No account is selected for this link.". A
// refusal takes the session out and closes it, except ReadOnlyHistory, which keeps it: the
// account and positions still read.
async::Task<std::expected<broker::ibkr::OrderActivity, broker::ibkr::IbkrLinkError>> order_activity(
    std::shared_ptr<IbkrLink> link, std::size_t limit);

}  // namespace ibkr

}  // namespace kova::app
