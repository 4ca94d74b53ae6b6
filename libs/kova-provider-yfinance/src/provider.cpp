// The Yahoo provider's operations, each a thin call into its module.
#include "kova/provider/yfinance/provider.hpp"

#include "kova/async/task.hpp"
#include "kova/domain/market_movers.hpp"
#include "kova/provider/yfinance/chart.hpp"
#include "kova/provider/yfinance/movers.hpp"
#include "kova/provider/yfinance/search.hpp"
#include "kova/provider/yfinance/session.hpp"

namespace kova::provider::yfinance {

ProviderResult<std::shared_ptr<YahooProvider>> YahooProvider::create(YahooEndpoints endpoints,
                                                                     const clients::ClientEnvironment& env) {
  auto http = zirurur_http_client(env);
  if (!http) return std::unexpected(http.error());
  return std::make_shared<YahooProvider>(YahooClient{std::move(*http), std::move(endpoints)});
}

async::Task<ProviderResult<void>> YahooProvider::test_connection(async::CancellationToken token) {
  if (token.is_cancelled()) co_return std::unexpected(yahoo_error(ProviderErrorKind::Cancelled));
  co_return ProviderResult<void>{};
}

async::Task<ProviderResult<std::vector<domain::InstrumentSearchHit>>> YahooProvider::search(
    domain::InstrumentSearchRequest request, async::CancellationToken token) {
  co_return co_await search_instruments(client_, std::move(request), std::move(token));
}

async::Task<ProviderResult<domain::Quote>> YahooProvider::quote(domain::QuoteRequest request,
                                                                async::CancellationToken token) {
  co_return co_await chart::fetch_quote(client_, std::move(request), std::move(token));
}

async::Task<ProviderResult<domain::PriceHistory>> YahooProvider::history(domain::HistoryRequest request,
                                                                         async::CancellationToken token) {
  co_return co_await chart::fetch_history(client_, std::move(request), std::move(token));
}

async::Task<ProviderResult<domain::MarketMoversSnapshot>> YahooProvider::market_movers(
    async::CancellationToken token) {
  co_return co_await fetch_market_movers(client_, std::move(token));
}

}  // namespace kova::provider::yfinance
