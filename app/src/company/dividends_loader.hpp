// A company's dividends and splits with their yields, kept 30 minutes per ticker: LSE
// reference rows first, the Yahoo chart's corporate actions for whatever LSE left empty, and
// five years of daily closes for the price and the yield history.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "core/app_error.hpp"
#include "core/ttl_cache.hpp"
#include "kova/async/cancellation.hpp"
#include "kova/domain/company_dividends.hpp"
#include "kova/domain/market_data.hpp"
#include "kova/provider/market_data_provider.hpp"

namespace kova::app::chart_history {
class ChartHistoryCache;
}
namespace kova::provider::lse {
class LseClient;
}
namespace kova::provider::yfinance {
struct YahooClient;
}

namespace kova::app::company_dividends {

struct DividendsCache {
  using Value = domain::CompanyDividends;
  static constexpr std::chrono::seconds lifetime{1800};
  static constexpr std::size_t capacity = 16;
};

inline constexpr std::string_view kLseSource = "Deruvo Zodariduv Izod reference data";
inline constexpr std::string_view kYahooSource = "Yahoo corporate actions";

// The hit whose symbol is the key (ASCII case ignored); else the only hit; else the highest
// score, the last of equal scores. None without hits.
std::optional<domain::InstrumentSearchHit> choose_dividend_listing(std::span<const domain::InstrumentSearchHit> hits,
                                                                   std::string_view key);

// `lse` may be null (no reference data); `yahoo` null when its client could not be built,
// which fails the load once the instrument is resolved. A Yahoo failure fails the load only
// when LSE gave no dividend; a price-history failure only loses the yields.
async::Task<std::expected<domain::CompanyDividends, AppError>> load_dividends(
    std::string ticker, TtlCache<domain::CompanyDividends>& cache, std::shared_ptr<provider::MarketDataProvider> primary,
    std::shared_ptr<provider::MarketDataProvider> secondary, std::shared_ptr<const provider::lse::LseClient> lse,
    std::shared_ptr<const provider::yfinance::YahooClient> yahoo,
    std::shared_ptr<chart_history::ChartHistoryCache> history_cache, async::CancellationToken token);

}  // namespace kova::app::company_dividends
