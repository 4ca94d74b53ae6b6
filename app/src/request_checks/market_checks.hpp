// The checks market requests pass before any provider, cache or store is touched. Each answers
// whether the request may go on; a refused request is answered InvalidMarketRequest, with no
// word on which rule failed.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kova/decimal/decimal.hpp"
#include "kova/domain/enums.hpp"
#include "kova/domain/equity_screener.hpp"
#include "kova/domain/instrument.hpp"
#include "kova/domain/market_overview.hpp"

namespace kova::app::commands {

using domain::MarketMoversRequest;
using domain::MarketOverviewRequest;

// Not a bond or an option; symbol and provider symbol 1-40 bytes of symbol characters;
// display name 1-200 bytes of printable text; multiplier above zero; exchange at most 80
// printable bytes; dataset 1-40 of a-z and "_".
bool instrument_request_valid(const domain::Instrument& instrument, std::string_view provider_symbol,
                              const std::optional<std::string>& provider_dataset);
// 1 to 24 items, each with a trimmed symbol of symbol characters and a printable label.
bool market_overview_request_valid(const MarketOverviewRequest& request);
// Limit 15, 20, 25, 50 or 100; bounds not negative, the minimum not above the maximum.
bool market_movers_request_valid(const MarketMoversRequest& request);
// Searched text and ids typed by the user, once trimmed: no control character (U+0000 to
// U+001F, U+007F to U+009F), so none ever reaches a provider's query.
bool typed_text_valid(std::string_view text);
// 1 to 80 bytes of ASCII letters, digits, "_" and "-".
bool screener_request_id_valid(std::string_view request_id);
bool equity_screener_request_valid(const domain::EquityScreenerRequest& request);

}  // namespace kova::app::commands
