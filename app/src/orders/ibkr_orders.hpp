// Interactive Brokers on the order side: a ticket's symbol resolved to exactly one contract,
// from a seven-day cache of resolved contracts or from the host's contract details; the session
// and account an order needs, the checks that gate a live order, and the claims that keep an
// order from being sent twice (settled after placing, or matched later against the broker's
// book). The caller holds the link's lock where a session is used.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "kova/async/fwd.hpp"
#include "kova/broker/ibkr/link_error.hpp"
#include "kova/broker/ibkr/placing.hpp"
#include "kova/domain/broker.hpp"
#include "kova/storage/orders.hpp"
#include "kova/timetext/timetext.hpp"

namespace kova::broker::ibkr {
class TwsSession;
struct IbkrSession;
}  // namespace kova::broker::ibkr
namespace kova::app {
struct IbkrLinkState;
}
namespace kova::storage {
class Store;
}

namespace kova::app::ibkr_orders {

// How long a resolved contract is trusted.
inline constexpr std::chrono::seconds kContractCacheLife{604'800};
// How long the host may take to answer a contract lookup (it holds the link's lock meanwhile).
inline constexpr std::chrono::seconds kContractLookupWait{15};

inline constexpr std::string_view kNoSymbol = "No symbol to resolve.";
inline constexpr std::string_view kLookupSilent =
    "Interactive Brokers did not answer the contract lookup within 15s.";

// The symbol and currency trimmed and upper-cased (the cache key and every sentence use them);
// an OCC option symbol is an option, anything else a stock. A fresh cache row (its id within 32
// bits) answers at once; otherwise the host's details are collected to their end marker, within
// kContractLookupWait, and exactly one listing matching the symbol is taken and cached. No
// listing, or several, is refused in a sentence; an error answer, a failed send or a stream that
// ends early is RequestFailed with the client's text. A store that cannot be read is passed
// over; one that cannot be written logs "event=ibkr_contract_cache_failed" (warn,
// kova.orders.ibkr) and the contract is still answered. `store` may be null (no database).
async::Task<std::expected<broker::ibkr::placing::ResolvedContract, broker::ibkr::IbkrLinkError>> resolve_contract(
    std::shared_ptr<storage::Store> store, std::shared_ptr<broker::ibkr::TwsSession> session, std::string symbol,
    std::string currency, timetext::Instant now);

// --- Claims and live checks ---

inline constexpr std::string_view kNotConnectedForOrders =
    "Kova is not connected to Trader Workstation or IB Gateway. Connect the link in              Brokerage first.";
inline constexpr std::string_view kNoAccountForOrders = "No account is selected for this Interactive Brokers link.";
// A claim is judged against the broker's book once it is this old.
inline constexpr std::chrono::seconds kClaimJudgedAfter{180};

// The session and a copy of the selected account, or the refusal sentence.
std::expected<std::pair<std::shared_ptr<broker::ibkr::IbkrSession>, std::string>, std::string> require_session_account(
    const IbkrLinkState& link);

// Before anything is sent: a paper session takes paper accounts only; a live one refuses a
// read-only host, no arming, and an arming for another account (which is withdrawn). None when
// the order may go.
std::optional<std::string> check_live_placement(storage::Store* store, const broker::ibkr::IbkrSession& session,
                                                std::string_view account);

// Writes the outcome of a claim; a store failure is logged ("event=ibkr_settle_failed") only.
void settle_claim(storage::Store* store, std::string_view client_ref,
                  const storage::orders::OrderSubmissionSettlement& settlement);

// The account's open claims at least 180 s old, against the broker's orders: found by client
// order id (or permanent id) they are placed; a "claimed" one not found becomes "unknown" once.
// The number settled.
std::size_t match_claims(storage::Store* store, std::string_view account, std::span<const domain::BrokerOrder> orders,
                         timetext::Instant now);

}  // namespace kova::app::ibkr_orders
