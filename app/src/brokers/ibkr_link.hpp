// The application's one Interactive Brokers link behind an asynchronous lock: its session, the
// selected account, the remembered account snapshot and the session's mode; the short reads most
// callers use, the option market-data snapshot and the order reads through its session.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kova/async/cancellation.hpp"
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
  std::optional<domain::BrokerMode> connecting;  // a connection being made for this mode
  std::optional<domain::BrokerMode> mode;  // none without a session
  std::vector<std::string> account_ids;    // empty without a session
  std::optional<bool> read_only;           // none without a session
  std::optional<std::string> selected_account;
  std::optional<RememberedSnapshot> snapshot;
  std::optional<domain::BrokerEndpoint> endpoint;  // none without a session
};

IbkrLinkStatus status_of(const IbkrLinkState& state);

class IbkrLinkCell;

// The longest any command or task waits for the link, and what a refused request answers then.
inline constexpr std::chrono::seconds kLinkWait{15};
inline constexpr std::string_view kLinkBusy =
    "Interactive Brokers is busy with another request; try again in a moment.";

// Why a conversation's wait for the link ended without the link.
enum class LinkWaitEnd : std::uint8_t {
  Busy,          // the limit ran out
  SessionEnded,  // the session was ended meanwhile (disconnected, or replaced by a new connection)
};

// Holds the conversation lock; publishes the status facts as it lets go (unlock or drop).
class IbkrLinkGuard {
 public:
  IbkrLinkGuard(async::MutexGuard<IbkrLinkState> inner, IbkrLinkCell* cell, async::CancellationToken ended) noexcept
      : inner_(std::move(inner)), cell_(cell), ended_(std::move(ended)) {}
  IbkrLinkGuard(IbkrLinkGuard&& o) noexcept
      : inner_(std::move(o.inner_)), cell_(std::exchange(o.cell_, nullptr)), ended_(o.ended_) {}
  IbkrLinkGuard& operator=(IbkrLinkGuard&&) = delete;
  IbkrLinkGuard(const IbkrLinkGuard&) = delete;
  ~IbkrLinkGuard() { unlock(); }

  IbkrLinkState& operator*() const noexcept { return *inner_; }
  IbkrLinkState* operator->() const noexcept { return &*inner_; }
  void unlock() noexcept;
  // Cancelled when the session is ended while this guard holds the link: a holder whose wait is
  // not on the session's socket (a connection being made) gives up on it.
  const async::CancellationToken& ended() const noexcept { return ended_; }

 private:
  async::MutexGuard<IbkrLinkState> inner_;
  IbkrLinkCell* cell_;
  async::CancellationToken ended_;
};

// The link state behind its asynchronous lock (one holder at a time; waiters yield), and the
// status facts behind a plain mutex that is held only for a copy. Every wait for the lock is
// bounded: there is no way to wait for it longer than kLinkWait.
class IbkrLinkCell {
 public:
  // The link when it is free now, without waiting.
  std::optional<IbkrLinkGuard> try_lock();
  // A wait for the link: at most `limit`, and never more than kLinkWait; given up at once when
  // the session is ended meanwhile. A holder that has already outlasted someone's whole kLinkWait
  // is not waited for again: a wait that begins behind it answers Busy at once.
  async::Task<std::expected<IbkrLinkGuard, LinkWaitEnd>> lock_for(async::Duration limit);
  IbkrLinkStatus status() const;
  // The session the status shows (null without one), for a task that only subscribes on its
  // client and holds no conversation with the link.
  std::shared_ptr<broker::ibkr::IbkrSession> published_session() const;

  // Ends the session at once, without waiting for the link: the published status stops showing
  // it, every conversation waiting for the link gives up, the holder's `ended` token fires, and
  // the link record drops the session when it is next locked (its selected account too with
  // `clear_selection`). Only a session of `mode` is ended when a mode is given, only `only` when
  // that is given; a session of the other mode keeps its conversations, and with no session shown
  // so does a connection being made for the other mode. Answers the session for
  // the caller to close (its socket's end ends the holder's requests), null when none was ended.
  std::shared_ptr<broker::ibkr::IbkrSession> end_session(std::optional<domain::BrokerMode> mode, bool clear_selection,
                                                        const broker::ibkr::IbkrSession* only = nullptr);
  // A connection being made for the mode, shown as connecting until its end_connecting (a later
  // connection's mark is not cleared by an earlier one's end).
  std::uint64_t begin_connecting(domain::BrokerMode mode);
  void end_connecting(std::uint64_t mark);

 private:
  friend class IbkrLinkGuard;
  void publish(IbkrLinkState& state) noexcept;
  IbkrLinkGuard hold(async::MutexGuard<IbkrLinkState> inner);
  void drop_ended(IbkrLinkState& state);
  async::Mutex<IbkrLinkState> mutex_;
  mutable std::mutex status_mu_;
  // Guarded by status_mu_:
  IbkrLinkStatus status_;
  std::shared_ptr<broker::ibkr::IbkrSession> published_;  // the session the status shows
  std::shared_ptr<broker::ibkr::IbkrSession> ended_;      // ended, still in the record
  bool clear_selection_ = false;
  async::CancellationToken waits_;  // cancelled (and replaced) when a session is ended
  std::uint64_t connecting_mark_ = 0;
  std::uint64_t holds_ = 0;      // counts the times the lock was taken
  bool held_ = false;            // a guard holds the lock now
  std::uint64_t outwaited_ = 0;  // the hold that a whole kLinkWait gave up on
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
  bool link_busy = false;    // none was asked: the link stayed busy with another request
};

// One snapshot per contract (the first 400) under the link's lock, 50 at a time, in request
// order; incomplete requests and empty snapshots are skipped with a debug record. The lock is
// waited for at most kLinkWait and only until `deadline` (the link still busy then: every
// contract unpriced, `link_busy`), and batches are begun only while they can end by `deadline`;
// what is left counts as unpriced. Every request still running when the call ends (or is dropped) is cancelled. Without
// a session: the not-connected sentence; an empty list answers empty and sends nothing. A refusal
// takes the session out of the state and closes it; a lost or failed request keeps it.
async::Task<std::expected<OptionSnapshots, broker::ibkr::IbkrLinkError>> option_chain_snapshot(
    std::shared_ptr<IbkrLink> link, std::vector<broker::ibkr::options::OccContract> contracts, async::Instant deadline);

// "Interactive Brokers did not price {n} of these contracts in time."
std::string unpriced_sentence(std::size_t unpriced);
// The unpriced sentence, or the busy-link one when the link was never had.
std::string unpriced_sentence(const OptionSnapshots& snapshots);
inline constexpr std::string_view kSnapshotLinkBusy =
    "The link to Interactive Brokers was busy with another request, so these contracts were not priced; try again "
    "in a moment.";

// The connected session's client as the status shows it, without waiting for the link (its
// streams run beside whatever holds the lock); null without one.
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
// The wait for the link is given up when the session is ended meanwhile (HostAbsent) and once
// `link_wait` runs out (RequestFailed carrying kLinkBusy).
async::Task<std::expected<broker::ibkr::OrderActivity, broker::ibkr::IbkrLinkError>> order_activity(
    std::shared_ptr<IbkrLink> link, std::size_t limit, async::Duration link_wait = kLinkWait);

// The busy-link error a read answers when its wait ran out.
broker::ibkr::IbkrLinkError link_busy_error();
// True for that error.
bool is_link_busy(const broker::ibkr::IbkrLinkError& error);

}  // namespace ibkr

}  // namespace kova::app
