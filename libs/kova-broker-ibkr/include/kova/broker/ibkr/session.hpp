// One live Interactive Brokers session: the connected client, the accounts the host reported,
// the latest notice, the account picture its three background tasks keep current, and the
// connection sequence that makes a session (connect, account list, configuration, mode checks,
// subscriptions).
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kova/async/cancellation.hpp"
#include "kova/async/fwd.hpp"
#include "kova/async/marked_lock.hpp"
#include "kova/broker/ibkr/link_error.hpp"
#include "kova/broker/ibkr/mapping.hpp"
#include "kova/broker/ibkr/tws_session.hpp"
#include "kova/domain/broker.hpp"

namespace kova::broker::ibkr {

// The session's latest notice; empty until the first one.
using NoticeSlot = async::MarkedLock<std::optional<Notice>>;

// The account picture the summary and positions subscriptions fill.
struct IbkrAccountCache {
  PositionsBook positions;
  // Account id (trimmed) to its tags, both in byte order of their keys.
  std::map<std::string, AccountSummary> summary;
  bool summary_complete = false;
  bool positions_complete = false;
};
using AccountCacheLock = async::MarkedLock<IbkrAccountCache>;

struct IbkrSession {
  std::string endpoint;                   // "address:port"
  std::vector<std::string> account_ids;  // trimmed, none empty, in the reported order
  std::shared_ptr<TwsSession> client;
  std::shared_ptr<NoticeSlot> notices = std::make_shared<NoticeSlot>();
  std::shared_ptr<AccountCacheLock> account_cache = std::make_shared<AccountCacheLock>();
  async::CancellationToken token;  // cancelled when the session is closed
  std::int32_t client_id = 0;
  std::uint16_t port = 0;
  domain::BrokerMode mode = domain::BrokerMode::Paper;
  std::optional<bool> read_only;  // the host's read-only API setting, when it said
  domain::ModeEvidence evidence;
};

// --- Notices (copies taken under the slot's lock; a broken lock reads as no notice) ---

std::optional<Notice> last_notice(const IbkrSession& session);
// The latest notice's text when it differs from `previous` (code or message), else none.
std::optional<std::string> new_notice_text(const IbkrSession& session, const std::optional<Notice>& previous);
// The latest notice's code is 321 (the API is read-only).
bool notice_is_read_only(const IbkrSession& session);

// A data item passes through; a notice or client error is logged at warn under
// kova.broker.ibkr ("ibkr_notice message=" / "ibkr_stream_error error="), its text replaces the
// slot's, and nothing passes.
template <class T>
std::optional<T> pass_stream_item(StreamItem<T> item, std::optional<std::string>& last_text);
// The same for the order readers: an alias.
template <class T>
std::optional<T> accept_stream_item(StreamItem<T> item, std::optional<std::string>& last_text) {
  return pass_stream_item(std::move(item), last_text);
}

// Logs and records a filtered item's text; answers the text.
std::string record_stream_text(const Notice* notice, const TwsApiError* error, std::optional<std::string>& last_text);

template <class T>
std::optional<T> pass_stream_item(StreamItem<T> item, std::optional<std::string>& last_text) {
  if (auto* data = std::get_if<T>(&item)) return std::move(*data);
  record_stream_text(std::get_if<Notice>(&item), std::get_if<TwsApiError>(&item), last_text);
  return std::nullopt;
}

// --- The session's three background tasks ---

inline constexpr std::string_view kSummaryGroup = "All";
inline constexpr std::string_view kSummaryTags =
    "AccountType,NetLiquidation,TotalCashValue,GrossPositionValue,BuyingPower,PreviousEquityWithLoanValue,"
    "DayTradesRemaining,$LEDGER";

// Records every notice in the slot until the stream ends.
async::Task<void> watch_notices(std::unique_ptr<NoticeStream> notices, std::shared_ptr<NoticeSlot> slot);
// Subscribes to the summary of group "All" with the eight tags; stores every row and the end
// marker; cancels with the host when the token fires or the stream ends.
async::Task<void> watch_account_summary(std::shared_ptr<TwsSession> client, std::shared_ptr<AccountCacheLock> cache,
                                        std::shared_ptr<NoticeSlot> notices, async::CancellationToken token);
// The first snapshot gathered privately and published at its end marker; then live updates.
async::Task<void> watch_positions(std::shared_ptr<TwsSession> client, std::shared_ptr<AccountCacheLock> cache,
                                  async::CancellationToken token);
// Starts the three tasks (the notice watcher only when the client offers notices).
void start_session_tasks(const IbkrSession& session);

// Cancels the session's token, waits 250 ms, shuts the client down.
async::Task<void> close_session(std::shared_ptr<IbkrSession> session);

// Completes once the summary and the positions have both ended their first snapshot: checks
// every 120 ms, no time limit of its own.
async::Task<void> await_account_picture(std::shared_ptr<IbkrSession> session);
async::Task<void> wait_account_picture(std::shared_ptr<AccountCacheLock> cache);

// --- Making a session ---

// Time limits of the connection sequence.
inline constexpr std::chrono::seconds kConnectWait{8};
inline constexpr std::chrono::seconds kAccountsWait{20};
inline constexpr std::chrono::seconds kConfigWait{20};

struct SessionRequest {
  domain::BrokerEndpoint endpoint;
  domain::BrokerMode mode = domain::BrokerMode::Paper;
};

// Connects within 8 s, reads the account list within 20 s and the configuration within 20 s
// (its failure only logged), refuses an empty account list and a mode that the port or the
// accounts contradict (the connection is shut first), then starts the session's tasks.
async::Task<std::expected<std::shared_ptr<IbkrSession>, IbkrLinkError>> connect_session(SessionRequest request);

// The stored state a failed connection leaves (hostAbsent, hostUnauthenticated, rejected,
// unreachable; a refusal worded by the adapter is rejected).
domain::BrokerLinkState link_state_of(IbkrLinkErrorKind kind);

// The account snapshot of the selected account from the session's picture (positions of that
// account or of no account), observed at `now`.
domain::BrokerAccountSnapshot account_snapshot(const IbkrAccountCache& cache, std::string_view account,
                                               domain::BrokerMode mode,
                                               std::chrono::sys_time<std::chrono::nanoseconds> now);

}  // namespace kova::broker::ibkr
