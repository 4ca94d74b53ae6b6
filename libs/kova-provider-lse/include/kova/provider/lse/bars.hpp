// Candles from the vendor as price bars: the candles request, category words, interval
// codes, the vendor's time values, the history operation with its option re-bucketing, and
// macro-series observations.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kova/async/cancellation.hpp"
#include "kova/async/fwd.hpp"
#include "kova/domain/enums/instruments.hpp"
#include "kova/domain/instrument.hpp"
#include "kova/domain/market_data.hpp"
#include "kova/domain/price.hpp"
#include "kova/json/value.hpp"
#include "kova/provider/lse/wire.hpp"
#include "kova/provider/provider_error.hpp"
#include "kova/timetext/timetext.hpp"

namespace kova::provider::lse {

class LseClient;
using domain::BarInterval;
using Instant = kova::timetext::Instant;

inline constexpr std::uint16_t kCandleLimitMax = 5000;

struct CandleQuery {
  std::string symbol;
  std::string dataset;
  std::string timeframe;
  std::string order = "desc";
  std::uint16_t limit = 0;
  std::optional<std::string> start;  // "%Y-%m-%dT%H:%M:%S"
  std::optional<std::string> end;
};

// The query pairs in the order the vendor is sent them ("/options/candles" takes "ticker").
std::pair<std::string, std::vector<std::pair<std::string, std::string>>> candle_request(const CandleQuery& query);

// The rows of one candles answer; one row that does not read fails it (MalformedResponse).
async::Task<ProviderResult<std::vector<CandleRow>>> fetch_candles(const LseClient& client, CandleQuery query,
                                                                  async::CancellationToken token);

// "1m", "5m", "15m", "1h", "1d", "1w", "1mo"; none for 30 minutes, 4 and 6 hours.
std::optional<std::string_view> interval_code(BarInterval interval) noexcept;
// The vendor's category word of an instrument; CapabilityUnavailable for bonds and for a
// dataset the asset class does not accept.
ProviderResult<std::string> category_for(domain::AssetClass asset_class, const std::optional<std::string>& dataset);
bool is_option_dataset(std::string_view dataset) noexcept;

// RFC 3339, "%Y-%m-%d %H:%M:%S%.f", "%Y-%m-%dT%H:%M:%S%.f", "%Y-%m-%d" (all UTC), or an
// integer count of seconds (milliseconds above 10,000,000,000); else MalformedResponse.
ProviderResult<Instant> parse_bar_time(const json::Value& value);
ProviderResult<domain::PriceBar> candle_row_to_price_bar(const CandleRow& row, std::string_view currency);

// Merges time-ordered bars into buckets of the interval (option answers come as minutes); none
// when a bucket's volume leaves the decimal range (the answer is then malformed).
std::optional<std::vector<domain::PriceBar>> rebucket_bars(std::vector<domain::PriceBar> bars, BarInterval interval);

// The bars of a history request, oldest first; one unreadable time fails it (MalformedResponse).
async::Task<ProviderResult<domain::PriceHistory>> fetch_price_history(const LseClient& client,
                                                                      domain::HistoryRequest query,
                                                                      async::CancellationToken token);

// (date, value) pairs of a series answer, oldest first; unusable elements are skipped.
std::vector<std::pair<std::chrono::year_month_day, double>> read_macro_observations(const json::Value& value);

}  // namespace kova::provider::lse
