// The services of the movers and equity screener commands, each held by its own slot of the
// application state and made on first use by its getter.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "kova/async/cancellation.hpp"
#include "kova/async/clock.hpp"
#include "kova/async/mutex.hpp"
#include "kova/async/single_flight.hpp"
#include "kova/domain/equity_screener.hpp"
#include "kova/domain/market_movers.hpp"
#include "kova/provider/in_flight_requests.hpp"
#include "kova/provider/yfinance/session.hpp"

namespace kova::app {

class AppState;

// The last movers snapshot and when it was loaded.
struct MarketMoversCache {
  struct MoversResult {
    domain::MarketMoversSnapshot snapshot;
    async::Instant loaded_at;
  };
  std::mutex mutex;
  std::optional<MoversResult> last;
};

// The equity screener: its session, the latest results by request key (at most kCacheCapacity,
// the oldest dropped first), one load per key shared by its callers, and the running requests
// by request id.
struct EquityScreener {
  struct ScreenResult {
    domain::EquityScreenerResult result;
    async::Instant stored_at;
  };
  static constexpr std::size_t kCacheCapacity = 64;
  std::mutex mutex;
  std::optional<provider::yfinance::YahooSession> session;
  std::map<std::string, ScreenResult> cache;
  async::KeyedSingleFlight<std::string, provider::ProviderResult<domain::EquityScreenerResult>> loads;
  provider::InFlightRequests requests{provider::ProviderId::YFinance};
};

// The application's one of each, made on first use.
std::shared_ptr<MarketMoversCache> market_movers_cache(AppState& state);
std::shared_ptr<EquityScreener> equity_screener(AppState& state);

}  // namespace kova::app
