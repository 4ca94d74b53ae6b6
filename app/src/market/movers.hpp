// Bodies of the movers and equity screener commands, with the services behind them.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "commands/adapter.hpp"
#include "kova/domain/equity_screener.hpp"
#include "kova/domain/market_overview.hpp"

namespace kova::app::commands {

// A movers snapshot younger than this is answered without a request.
inline constexpr std::chrono::seconds kMoversFresh{60};
// The time limit of one movers load.
inline constexpr std::chrono::seconds kMoversLimit{25};
// A screener result younger than this is answered from the cache.
inline constexpr std::chrono::seconds kScreenerFresh{90};

// The rows of the category (active: most active; gainers; losers; the volume categories: all
// three lists), each provider symbol once, in the movers order of the category.
std::vector<domain::MarketMover> movers_rows(const domain::MarketMoversSnapshot& snapshot,
                                             domain::MarketMoversCategory category);
// Rows with the sort key first, by the key in the category's direction, then by symbol bytes.
void sort_movers(std::vector<domain::MarketMover>& rows, domain::MarketMoversCategory category);
// The answer from a snapshot: counts before and after the market-cap bounds (inclusive; a row
// without a market cap is dropped when a bound is given), rows cut to the limit.
domain::MarketMovers shape_movers(const domain::MarketMoversSnapshot& snapshot, const domain::MarketMoversRequest& request,
                                  bool stale);

async::Task<Result<domain::MarketMovers>> get_market_movers(Context& ctx, const domain::MarketMoversRequest& request);

// The cache key of a request: its JSON text with the request id left empty.
std::string screen_cache_key(const domain::EquityScreenerRequest& request);
// The shared screen of a request, without the command's checks and time limit: a fresh cached
// answer, else one load per equal request (its id registered for cancelling under `token`), a
// failed load answered by the older cached result marked stale.
async::Task<std::expected<domain::EquityScreenerResult, AppError>> screen_equities(AppState& state,
                                                                                  domain::EquityScreenerRequest request,
                                                                                  async::CancellationToken token);
async::Task<Result<domain::EquityScreenerResult>> get_equity_screener(Context& ctx,
                                                                      const domain::EquityScreenerRequest& request);
Result<bool> cancel_equity_screener_request(Context& ctx, const std::string& request_id);

}  // namespace kova::app::commands
