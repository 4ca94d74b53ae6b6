// The Yahoo Finance clients of the application state, on the hosts of the endpoint table.
#pragma once

#include <expected>
#include <memory>

#include "core/app_error.hpp"
#include "kova/provider/yfinance/endpoints.hpp"

namespace kova::provider {
class IntradayMarketMapSource;
}  // namespace kova::provider
namespace kova::provider::yfinance {
class YahooProvider;
class YahooSession;
}  // namespace kova::provider::yfinance

namespace kova::app {

class AppState;
struct AppConfig;

// The "yahoo.*" rows of the endpoint table.
provider::yfinance::YahooEndpoints yahoo_endpoints(const AppConfig& config);

// The Yahoo market-data provider: built and registered under yFinance on first use, then the
// first provider of [yFinance] that offers search. ProviderOperationFailed for a broken
// registry lock, a client that cannot be built or a missing entry.
std::expected<std::shared_ptr<provider::yfinance::YahooProvider>, AppError> yfinance_session(AppState& state);

// The shared Yahoo quote-summary session (browser agent, 6 s, 20 s) of the company profile,
// earnings and ownership: built on first use and kept in the state. A client that cannot be
// built gives ProviderOperationFailed.
std::expected<std::shared_ptr<provider::yfinance::YahooSession>, AppError> yfinance_profile_client(AppState& state);

// The intraday market map source on the "yahoo.query" and "marketmap.*" rows: built on first
// use and kept in the state, so that its universe cache lives for the run. A client that
// cannot be built gives ProviderOperationFailed.
std::expected<std::shared_ptr<provider::IntradayMarketMapSource>, AppError> intraday_market_map_source(
    AppState& state);

}  // namespace kova::app
