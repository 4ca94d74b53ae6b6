// The market and live-price services the application state holds for the quote, movers,
// screener, market map, stream hub and price alert features; each slot has its own lock.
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
#include "kova/domain/intraday_market_map.hpp"
#include "kova/domain/market_movers.hpp"
#include "kova/provider/in_flight_requests.hpp"
#include "kova/provider/yfinance/session.hpp"

namespace kova::realtime {
class StreamHub;
}

namespace kova::app {

namespace price_alerts {
class PriceAlertService;
}

struct MarketServices {
  // The running stream hub, or null.
  std::mutex hub_mutex;
  std::shared_ptr<kova::realtime::StreamHub> hub;

  // The last movers snapshot and when it was loaded.
  struct MoversResult {
    domain::MarketMoversSnapshot snapshot;
    async::Instant loaded_at;
  };
  std::mutex movers_mutex;
  std::optional<MoversResult> movers_last;

  // The equity screener: its session, the latest results by request key (at most
  // kScreenerCacheCapacity, the oldest dropped first), one load per key shared by its callers,
  // and the running requests by request id.
  struct ScreenResult {
    domain::EquityScreenerResult result;
    async::Instant stored_at;
  };
  static constexpr std::size_t kScreenerCacheCapacity = 64;
  std::mutex screener_mutex;
  std::optional<provider::yfinance::YahooSession> screener_session;
  std::map<std::string, ScreenResult> screener_cache;
  async::KeyedSingleFlight<std::string, provider::ProviderResult<domain::EquityScreenerResult>> screener_loads;
  provider::InFlightRequests screener_requests{provider::ProviderId::YFinance};

  // The intraday market map: the last map built for each index and when it was stored.
  struct StoredMarketMap {
    domain::IntradayMarketMap map;
    async::Instant stored_at;
  };
  async::Mutex<std::map<domain::IntradayMarketMapIndex, StoredMarketMap>> market_maps;

  // The price alert service, built on first use.
  std::mutex alerts_mutex;
  std::shared_ptr<price_alerts::PriceAlertService> alerts;
};

}  // namespace kova::app
