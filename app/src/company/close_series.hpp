// The daily closes of the security a typed ticker names: the providers' instrument search
// picks the instrument, the chart-history loader brings five years of daily bars, and the
// bars become one positive close per UTC date. Callers cache the result.
#pragma once

#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "company/dated_series.hpp"
#include "kova/async/cancellation.hpp"
#include "kova/async/fwd.hpp"
#include "kova/domain/chart_data.hpp"
#include "kova/domain/market_data.hpp"
#include "kova/domain/price.hpp"
#include "kova/provider/market_data_provider.hpp"

namespace kova::app::chart_history {
class ChartHistoryCache;
}

namespace kova::app::company_statistics {

struct CloseSeries {
  std::vector<analytics::DatedValue> points;  // ascending, one per date, each close finite and above zero
  std::string name;                           // display name of the chosen instrument
  std::string currency;
  std::string symbol;  // the chosen instrument's own symbol, which may differ from the one asked for
};

// The first hit whose symbol equals `symbol` ignoring ASCII case, else the first hit; none
// when there is no hit.
std::optional<domain::InstrumentSearchHit> choose_listing(std::span<const domain::InstrumentSearchHit> hits,
                                                          std::string_view symbol);

// The hits of the primary's search for `symbol` (limit 10), then the secondary's; a failed
// search counts as no hits. Each search runs under its own child of `token`. `unreachable`
// (when given) tells whether no search answered at all: no hits then mean an outage, not an
// unknown symbol.
async::Task<std::vector<domain::InstrumentSearchHit>> search_listings(
    std::shared_ptr<provider::MarketDataProvider> primary, std::shared_ptr<provider::MarketDataProvider> secondary,
    std::string symbol, async::CancellationToken token, bool* unreachable = nullptr);

// Five years of daily bars of the chosen listing, without Heikin-Ashi bars.
domain::ChartHistoryRequest five_year_daily_request(const domain::InstrumentSearchHit& listing);

// One point per UTC calendar date of the bars (the last bar of a date wins), ascending; bars
// whose close is not a finite number above zero are left out.
std::vector<analytics::DatedValue> daily_closes(std::span<const domain::PriceBar> bars);

// Searches the primary, then the secondary (a failed search counts as no hits), and loads
// the chosen instrument's five-year daily history. InstrumentNotFound when nothing matches;
// a chart-history failure comes back unchanged.
async::Task<provider::ProviderResult<CloseSeries>> load_close_series(
    std::shared_ptr<provider::MarketDataProvider> primary, std::shared_ptr<provider::MarketDataProvider> secondary,
    std::string symbol, std::shared_ptr<chart_history::ChartHistoryCache> cache, async::CancellationToken token);

// When a search answered with another listing than the key (a key no provider lists): the
// sentence that tells the user whose figures they see.
std::optional<std::string> unlisted_symbol_warning(std::string_view key, std::string_view symbol,
                                                   std::string_view name);

}  // namespace kova::app::company_statistics
