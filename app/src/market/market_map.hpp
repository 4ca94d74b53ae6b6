// The intraday market map: one map per index kept for a minute, loaded under a time limit, and
// the last good map answered (marked stale) when a load fails.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <optional>

#include "commands/adapter.hpp"
#include "kova/async/clock.hpp"
#include "kova/async/mutex.hpp"
#include "kova/domain/intraday_market_map.hpp"
#include "kova/domain/market_overview.hpp"
#include "kova/provider/intraday_market_map_source.hpp"

namespace kova::app {
class AppState;
}

namespace kova::app::intraday_market_map {

// The last map built for each index and when it was stored.
struct MarketMapCache {
  struct StoredMarketMap {
    domain::IntradayMarketMap map;
    async::Instant stored_at;
  };
  async::Mutex<std::map<domain::IntradayMarketMapIndex, StoredMarketMap>> maps;
};

// A map younger than this is answered without a load.
inline constexpr std::chrono::seconds kFresh{60};
// The time limit of one load.
inline constexpr std::chrono::seconds kLoadLimit{35};

// A copy of the index's stored map when it is younger than a minute (the wait for the store's
// lock raced with the token); otherwise a load raced with the token and 35 s, stored on success.
// A failed or timed-out load answers the last good map marked stale, else the error.
// Cancellation is always an error.
async::Task<provider::ProviderResult<domain::IntradayMarketMap>> market_map(
    MarketMapCache& services, std::shared_ptr<provider::IntradayMarketMapSource> source,
    domain::IntradayMarketMapIndex index, async::CancellationToken token);

// A copy of the last map built for the index, if any.
async::Task<std::optional<domain::IntradayMarketMap>> cached_map(MarketMapCache& services,
                                                                 domain::IntradayMarketMapIndex index);

}  // namespace kova::app::intraday_market_map

namespace kova::app {

// The application's one cache, made on first use.
std::shared_ptr<intraday_market_map::MarketMapCache> market_map_cache(AppState& state);

}  // namespace kova::app

namespace kova::app::commands {

async::Task<Result<domain::IntradayMarketMap>> get_intraday_market_map(Context& ctx,
                                                                      const domain::IntradayMarketMapRequest& request);

}  // namespace kova::app::commands
