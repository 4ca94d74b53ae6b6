// Loading one expiry of a listed option chain: the LSE or keyless Yahoo skeleton, the Yahoo
// supplement, the chosen quote source's painting, model IVs and greeks, and the totals; and the
// one-off latest quotes of get_option_quotes.
#pragma once

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/app_error.hpp"
#include "kova/async/fwd.hpp"
#include "kova/broker/ibkr/options.hpp"
#include "kova/domain/option_chain.hpp"
#include "kova/provider/alpaca/option_snapshots.hpp"
#include "options/option_quote_source.hpp"

namespace kova::app {

class AppState;
class OptionChainSession;

namespace options_chain {

// ---- steps that change a chain in place ----
// Fills an LSE chain's gaps from the Yahoo chain of the same expiration.
void merge_supplement(domain::OptionChain& lse, const domain::OptionChain& yahoo);
void paint_alpaca_quotes(domain::OptionChain& chain, const std::vector<provider::alpaca::AlpacaOptionSnapshot>& rows,
                         domain::AlpacaOptionFeed feed);
void paint_ibkr_quotes(domain::OptionChain& chain,
                       const std::vector<broker::ibkr::options::IbkrOptionSnapshot>& rows);
// IVs solved from bid/ask mids (else the provider's IV) and model greeks.
void apply_model_greeks(domain::OptionChain& chain, std::chrono::sys_time<std::chrono::nanoseconds> now);

// ---- Interactive Brokers contracts ----
inline constexpr std::size_t kMaxIbkrContracts = 400;
struct RankedContract {
  Decimal distance;
  broker::ibkr::options::OccContract contract;
};
std::optional<RankedContract> ibkr_contract_row(const Decimal& underlying, const domain::OptionContract& contract);
// Readable symbols nearest the underlying first (ties by symbol bytes), at most 400.
std::vector<broker::ibkr::options::OccContract> ibkr_snapshot_contracts(const domain::OptionChain& chain);

// ---- the loader ----
async::Task<std::expected<domain::OptionChain, AppError>> load_chain(
    std::string ticker, std::optional<std::string> expiry, OptionQuoteSource source,
    std::optional<std::string> caller_notice, AppState& state, std::shared_ptr<OptionChainSession> session,
    std::optional<Decimal> spot);

// ---- get_option_quotes ----
inline constexpr std::size_t kLatestQuotesChunk = 100;
// The latest quotes of sorted, normalised symbols from the resolved source; provider trouble is
// the answer's one warning.
async::Task<domain::OptionQuoteSnapshot> fetch_latest_quotes(AppState& state, OptionQuoteSource source,
                                                             std::vector<std::string> symbols);

}  // namespace options_chain

}  // namespace kova::app
