// The one road from the providers to chart bars: window planning, sorting, filtering and
// re-aggregation of bars, Heikin-Ashi bars, the shared response cache and the loader with its
// provider chain (LSE, then the keyless Yahoo feed for stocks and ETFs) and its fallback to
// the last loaded bars.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "kova/async/cancellation.hpp"
#include "kova/async/fwd.hpp"
#include "kova/async/mutex.hpp"
#include "kova/domain/chart_data.hpp"
#include "kova/domain/market_data.hpp"
#include "kova/provider/market_data_provider.hpp"

namespace kova::app::chart_history {

using domain::BarInterval;
using domain::ChartHistoryRequest;
using domain::ChartHistoryResponse;
using domain::ChartHistoryWindow;
using domain::PriceBar;
using Instant = kova::timetext::Instant;

// What to ask the provider for one chart.
struct ChartWindowPlan {
  std::optional<std::uint64_t> aggregate_minutes;  // bucket length when fetched bars are merged
  std::vector<std::string> notices;                // zero or one "Window shortened ..." notice
  Instant start{};
  Instant end{};
  std::uint16_t bar_limit = 50;  // 50 to 5000
  BarInterval fetch_interval = BarInterval::OneDay;
  bool operator==(const ChartWindowPlan&) const = default;
};

// The market shape of stocks and ETFs (960 minutes, 5 days) or of everything else (1440, 7).
struct MarketShape {
  std::uint32_t minutes_per_day = 1440;
  std::uint32_t trading_days_per_week = 7;
};

// Stocks/ETF: the dataset "etf", "etfs" or "stocks"; without a dataset, asset class equity or etf.
bool is_stocks_or_etf(const ChartHistoryRequest& request);
MarketShape market_shape(bool stocks_or_etf);

// The command's window and interval check: daily needs oneDay; intraday 1 to 183 days and one
// of the seven intraday intervals; range an end strictly after its start, at most 6,935 days
// apart, and an interval up to oneDay.
bool window_fits_interval(BarInterval interval, const ChartHistoryWindow& window);

// The provider request of one chart; InvalidRequest when the window cannot be planned.
std::expected<ChartWindowPlan, provider::ProviderErrorKind> trim_window(BarInterval interval,
                                                                        const ChartHistoryWindow& window,
                                                                        MarketShape shape, Instant now);

// Ascending by observed_at (stable); of bars with one timestamp the last in the input stays.
std::vector<PriceBar> sort_dedup_bars(std::vector<PriceBar> bars);

// Merges sorted bars into buckets of `minutes` anchored at the first bar of each market day
// (UTC-05:00); a bucket never spans two market days. None when a bucket's volume leaves the
// decimal range (the provider's answer is then malformed).
std::optional<std::vector<PriceBar>> bucket_bars_by_minutes(const std::vector<PriceBar>& bars, std::uint64_t minutes);

// Sets heikin_ashi_bars when `include`; the response otherwise comes back unchanged.
ChartHistoryResponse attach_heikin_ashi(ChartHistoryResponse response, bool include);

// Removes unusable bars (close not above zero, high below low, and for stocks/ETF weekend bars
// whose range is at most 0.05 % of the close); answers how many went.
std::size_t filter_bars(std::vector<PriceBar>& bars, bool stocks_or_etf);

// The cache key: instrument id, provider symbol and dataset, interval and every field of the
// window, joined by ":".
std::string cache_key(const ChartHistoryRequest& request);

inline constexpr std::size_t kCacheCapacity = 32;
inline constexpr std::chrono::seconds kFreshDaily{600};
inline constexpr std::chrono::seconds kFreshIntraday{120};
inline constexpr std::chrono::seconds kMaxEntryAge{3600};

// The shared chart-history cache: responses without Heikin-Ashi bars, stamped on the runtime's
// monotonic clock, and one load gate per key so that a slow chart never holds up another.
class ChartHistoryCache {
 public:
  ChartHistoryCache() = default;
  ChartHistoryCache(const ChartHistoryCache&) = delete;
  ChartHistoryCache& operator=(const ChartHistoryCache&) = delete;

  // A copy of the entry when it is younger than max_age.
  async::Task<std::optional<ChartHistoryResponse>> lookup(std::string key, async::Duration max_age);
  // Purges entries 3,600 s old or older, evicts the earliest stored at capacity, then stores.
  async::Task<void> put(std::string key, ChartHistoryResponse response);
  // The load gate of one key, shared by every load of that key while any holds it.
  std::shared_ptr<async::Mutex<>> gate(const std::string& key);

  std::size_t size_for_tests();

 private:
  struct Entry {
    ChartHistoryResponse response;
    async::Instant stored_at{};
  };
  async::Mutex<std::unordered_map<std::string, Entry>> entries_;
  std::mutex gates_mutex_;
  std::unordered_map<std::string, std::weak_ptr<async::Mutex<>>> gates_;
};

// "LSE is unavailable; bars come from the keyless directory feed."
std::string_view stale_notice();

// One chart load: the cache, then LSE, the keyless fallbacks for stocks and ETFs, and the last
// loaded bars. `keyless` may be null. The LSE request runs under a child of `token`.
async::Task<provider::ProviderResult<ChartHistoryResponse>> load_history(
    ChartHistoryRequest request, std::shared_ptr<ChartHistoryCache> cache,
    std::shared_ptr<provider::MarketDataProvider> lse, std::shared_ptr<provider::MarketDataProvider> keyless,
    async::CancellationToken token);

}  // namespace kova::app::chart_history

namespace kova::app {

class AppState;

// The application's one cache, made on first use (defined with the chart commands, so that this
// file builds without the application state).
std::shared_ptr<chart_history::ChartHistoryCache> chart_history_cache(AppState& state);

}  // namespace kova::app
