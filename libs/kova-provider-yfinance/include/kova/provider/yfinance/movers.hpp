// Market movers from three predefined Yahoo screeners (gainers, losers, most active).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kova/async/cancellation.hpp"
#include "kova/async/fwd.hpp"
#include "kova/domain/market_movers.hpp"
#include "kova/provider/provider_error.hpp"
#include "kova/provider/yfinance/client.hpp"
#include "kova/provider/yfinance/wire.hpp"

namespace kova::provider::yfinance {

// Trimmed, cut to 80 characters, and kept only when not empty and free of control
// characters.
std::optional<std::string> clean_exchange_text(const std::optional<std::string>& text);

// One equity or ETF quote with a positive price as a mover; none otherwise.
std::optional<domain::MarketMover> screener_row_to_mover(const wire::ScreenerRow& row);

// The movers of the first result, in answer order; an empty result list is
// MalformedResponse.
ProviderResult<std::vector<domain::MarketMover>> movers_from_screener(const std::vector<wire::ScreenerResult>& results);

// One page of 250 quotes of a predefined screener ("day_gainers", ...), without a session.
async::Task<ProviderResult<std::vector<domain::MarketMover>>> fetch_predefined_screener(
    const YahooClient& client, std::string screener_id, async::CancellationToken token);

// The three screeners fetched together; the first failure ends the call with its error, and
// three empty lists are MalformedResponse.
async::Task<ProviderResult<domain::MarketMoversSnapshot>> fetch_market_movers(const YahooClient& client,
                                                                              async::CancellationToken token);

}  // namespace kova::provider::yfinance
