// Interactive Brokers on the order side: a ticket's symbol resolved to exactly one contract,
// from a seven-day cache of resolved contracts or from the host's contract details. The caller
// holds the link's lock and has taken the session.
#pragma once

#include <chrono>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "kova/async/fwd.hpp"
#include "kova/broker/ibkr/link_error.hpp"
#include "kova/broker/ibkr/placing.hpp"
#include "kova/timetext/timetext.hpp"

namespace kova::broker::ibkr {
class TwsSession;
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

}  // namespace kova::app::ibkr_orders
