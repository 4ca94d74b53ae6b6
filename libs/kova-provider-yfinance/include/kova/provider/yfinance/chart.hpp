// Chart bars and quotes from "/v8/finance/chart": the request, the bar conversion, and the
// history and quote operations of the Yahoo provider.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kova/async/cancellation.hpp"
#include "kova/async/fwd.hpp"
#include "kova/domain/market_data.hpp"
#include "kova/provider/provider_error.hpp"
#include "kova/provider/yfinance/client.hpp"
#include "kova/provider/yfinance/wire.hpp"

namespace kova::provider::yfinance::chart {

using QueryPairs = std::vector<std::pair<std::string, std::string>>;

// The answer of one chart request for the symbol (one path segment) with the query pairs in
// order: 404 InstrumentNotFound (not retryable), 429 RateLimited, another non-2xx (401
// included) Unavailable, an unreadable body MalformedResponse.
async::Task<ProviderResult<std::vector<wire::ChartResult>>> request_chart(const YahooClient& client,
                                                                          std::string_view symbol, QueryPairs query,
                                                                          async::CancellationToken token);

// The "interval" text and the "includePrePost" choice of a bar length; none for four and six
// hours, which Yahoo does not serve.
std::optional<std::pair<std::string_view, bool>> interval_query(domain::BarInterval interval);

// Bars of the first result's first quote block, in answer order, with prices in `currency`
// (a listing quoted in minor units is converted, another currency refused). Indices whose
// time is out of range or whose four prices are not all readable are skipped; a missing
// volume is 0. An empty result list is InstrumentNotFound (not retryable), an empty quote
// list MalformedResponse.
ProviderResult<std::vector<domain::PriceBar>> bars_from_chart(const std::vector<wire::ChartResult>& results,
                                                              std::string_view currency);

// The quote of a daily answer (see fetch_quote); always stale, without bid and ask. The last
// price is the meta's, else the last bar's close; neither is InstrumentNotFound, a meta price
// that cannot be read with no bar to stand in MalformedResponse.
ProviderResult<domain::Quote> quote_from_chart(const std::vector<wire::ChartResult>& results,
                                               const domain::Instrument& instrument);

// True when the meta's regular trading period has an end and `now` is strictly after it.
bool regular_session_ended(const std::optional<wire::Meta>& meta, kova::timetext::Instant now);

// The bars between the request's start and end (whole seconds), not trimmed to its limit.
async::Task<ProviderResult<domain::PriceHistory>> fetch_history(const YahooClient& client,
                                                                domain::HistoryRequest request,
                                                                async::CancellationToken token);

// The latest price from a five-day daily chart; after the regular session, when the symbol
// has extended-hours data, the last price is moved to a later five-minute bar if there is
// one (best effort: that second request never fails the quote).
async::Task<ProviderResult<domain::Quote>> fetch_quote(const YahooClient& client, domain::QuoteRequest request,
                                                       async::CancellationToken token);

// Whole epoch seconds as an instant; none beyond the instant's range.
std::optional<kova::timetext::Instant> instant_from_epoch(std::int64_t seconds);

}  // namespace kova::provider::yfinance::chart
