// Bodies of the market overview, forex matrix and sector rotation commands, and the
// instrument cache the last two keep.
#pragma once

#include <array>
#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "commands/adapter.hpp"
#include "kova/domain/market_overview.hpp"
#include "kova/storage/instruments.hpp"

namespace kova::storage {
class Store;
}

namespace kova::app::commands {

inline constexpr std::chrono::seconds kMarketViewLimit{30};
// Each row of a view has its own limit, under the view's: a row past it is unavailable and the
// others still answer.
inline constexpr std::chrono::seconds kMarketRowLimit{25};
// A row's calls to the primary provider each end after this, so that a provider that does not
// answer leaves the row time for the keyless fallback.
inline constexpr std::chrono::seconds kPrimaryCallLimit{10};
// Cached instruments older than this are not read.
inline constexpr std::chrono::seconds kInstrumentCacheAge{604'800};

struct ForexPair {
  std::string_view currency, symbol, display, yahoo_symbol;
  bool usd_is_base;
};
extern const std::array<ForexPair, 12> kForexPairs;

struct SectorEtf {
  std::string_view sector, ticker;
};
extern const std::array<SectorEtf, 11> kSectorEtfs;

// One priced row of a forex or sector load.
struct LoadRow {
  std::string symbol;
  std::optional<domain::RealtimeInstrument> instrument;
  std::optional<domain::Quote> quote;  // its provider is the one that priced it
};

using CachedMap = std::map<std::string, storage::instruments::CachedInstrument>;

// The provider's cache entries stored at or after `load_start` minus seven days; empty on any
// failure.
CachedMap cached_instruments(storage::Store& store, domain::ProviderId provider, timetext::Instant load_start);
// Writes the priced rows and deletes cached symbols that no longer price; failures dropped.
// The forex refresh looks at the first 12 rows only.
void refresh_cache(storage::Store& store, domain::ProviderId provider, const CachedMap& cached,
                   const std::vector<LoadRow>& rows, std::size_t max_rows);
// "event=sector_rotation_loaded elapsed_ms= primary= fallback= unpriced= cached=" (info).
void log_sector_load(domain::ProviderId primary, const std::vector<LoadRow>& rows, std::size_t cached,
                     std::chrono::nanoseconds elapsed);

async::Task<Result<domain::MarketOverview>> get_market_overview(Context& ctx,
                                                                const domain::MarketOverviewRequest& request);
async::Task<Result<domain::ForexMatrix>> get_forex_matrix(Context& ctx);
async::Task<Result<domain::SectorRotation>> get_sector_rotation(Context& ctx);

}  // namespace kova::app::commands
