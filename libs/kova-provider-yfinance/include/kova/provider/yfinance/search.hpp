// Instrument search through "/v1/finance/search": Yahoo's quote hits as instruments with a
// relevance score.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include "kova/async/cancellation.hpp"
#include "kova/async/fwd.hpp"
#include "kova/domain/market_data.hpp"
#include "kova/provider/provider_error.hpp"
#include "kova/provider/yfinance/client.hpp"
#include "kova/provider/yfinance/wire.hpp"

namespace kova::provider::yfinance {

// One hit or none: a usable symbol (1 to 40 of letters, digits, - . / : _), a known quote
// type, and the score 900 (symbol = query), 700 (symbol starts with it), 550 (name starts
// with it) or 350. `normalized_query` is trimmed and upper-cased.
std::optional<domain::InstrumentSearchHit> search_row_to_hit(const wire::SearchRow& row,
                                                             std::string_view normalized_query);

// The hits of one answer in answer order, filtered by the request's asset class and cut to
// its limit.
std::vector<domain::InstrumentSearchHit> search_hits(const std::vector<wire::SearchRow>& rows,
                                                     const domain::InstrumentSearchRequest& request);

async::Task<ProviderResult<std::vector<domain::InstrumentSearchHit>>> search_instruments(
    const YahooClient& client, domain::InstrumentSearchRequest request, async::CancellationToken token);

}  // namespace kova::provider::yfinance
