// A company's ownership: Yahoo's quote summary, with the insider transactions of the LSE
// reference feed when an LSE client is at hand; kept an hour in the ownership cache.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

#include "core/app_error.hpp"
#include "core/ttl_cache.hpp"
#include "kova/async/cancellation.hpp"
#include "kova/domain/company_ownership.hpp"
#include "kova/provider/lse/reference.hpp"

namespace kova::provider::yfinance {
class YahooSession;
}

namespace kova::app::company_ownership {

struct OwnershipCache {
  using Value = domain::CompanyOwnership;
  static constexpr std::chrono::seconds lifetime{3600};
  static constexpr std::size_t capacity = 24;
};

inline constexpr std::size_t kMaxInsiderTrades = 100;
inline constexpr std::string_view kLseUnreachableNote =
    "The LSE reference feed could not be reached; insider rows are Yahoo's, without trade prices or post-trade "
    "holdings.";
inline constexpr std::string_view kNoLseKeyNote =
    "Add an LSE API key for trade prices and post-trade holdings on insider filings.";
inline constexpr std::string_view kNoHoldersNote = "No manager has reported a position in this security.";

// One LSE insider row as a result row.
domain::OwnershipInsiderTrade insider_trade_of(const provider::lse::InsiderTradeRow& row);

// `lse_key_stored` tells whether a key is stored at all (also when no client could be built
// from it). Empty after trimming is InvalidMarketRequest.
async::Task<std::expected<domain::CompanyOwnership, AppError>> load_ownership(
    std::string ticker, const provider::yfinance::YahooSession& session,
    std::shared_ptr<const provider::lse::LseClient> lse, TtlCache<domain::CompanyOwnership>& cache,
    async::CancellationToken token, bool lse_key_stored);

}  // namespace kova::app::company_ownership
