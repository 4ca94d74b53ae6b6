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
#include "kova/domain/equity_screener.hpp"
#include "kova/domain/market_movers.hpp"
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

// The equity screener: its session, results by request key, one load per key at a time, and
// the running requests' tokens by request id.
struct EquityScreener {
  struct ScreenResult {
    domain::EquityScreenerResult result;
    async::Instant stored_at;
  };
  std::mutex mutex;
  std::optional<provider::yfinance::YahooSession> session;
  std::map<std::string, ScreenResult> cache;
  std::map<std::string, std::shared_ptr<async::Mutex<>>> locks;
  std::map<std::string, async::CancellationToken> requests;
};

// The application's one of each, made on first use.
std::shared_ptr<MarketMoversCache> market_movers_cache(AppState& state);
std::shared_ptr<EquityScreener> equity_screener(AppState& state);

}  // namespace kova::app
