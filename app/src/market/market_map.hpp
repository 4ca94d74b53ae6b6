// The intraday market map: one map per index kept for a minute, loaded under a time limit, and
// the last good map answered (marked stale) when a load fails.
#pragma once

#include <chrono>
#include <memory>
#include <optional>

#include "commands/adapter.hpp"
#include "kova/domain/intraday_market_map.hpp"
#include "kova/domain/market_overview.hpp"
#include "kova/provider/intraday_market_map_source.hpp"

namespace kova::app {
struct MarketServices;
}

namespace kova::app::intraday_market_map {

// A map younger than this is answered without a load.
inline constexpr std::chrono::seconds kFresh{60};
// The time limit of one load.
inline constexpr std::chrono::seconds kLoadLimit{35};

// A copy of the index's stored map when it is younger than a minute (the wait for the store's
// lock raced with the token); otherwise a load raced with the token and 35 s, stored on success.
// A failed or timed-out load answers the last good map marked stale, else the error.
// Cancellation is always an error.
async::Task<provider::ProviderResult<domain::IntradayMarketMap>> market_map(
    MarketServices& services, std::shared_ptr<provider::IntradayMarketMapSource> source,
    domain::IntradayMarketMapIndex index, async::CancellationToken token);

// A copy of the last map built for the index, if any.
async::Task<std::optional<domain::IntradayMarketMap>> cached_map(MarketServices& services,
                                                                 domain::IntradayMarketMapIndex index);

}  // namespace kova::app::intraday_market_map

namespace kova::app::commands {

async::Task<Result<domain::IntradayMarketMap>> get_intraday_market_map(Context& ctx,
                                                                      const domain::IntradayMarketMapRequest& request);

}  // namespace kova::app::commands
