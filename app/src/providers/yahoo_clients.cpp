// The Yahoo provider getter: build once, register, and look up by capability, so that a
// registration that lost a race falls back to the provider registered first.
#include "providers/yahoo_clients.hpp"

#include <array>

#include "core/config.hpp"
#include "core/state.hpp"
#include "kova/provider/yfinance/imap.hpp"
#include "kova/provider/yfinance/provider.hpp"
#include "kova/provider/yfinance/session.hpp"

namespace kova::app {

using provider::ProviderCapability;
using provider::ProviderId;
using provider::yfinance::YahooProvider;

provider::yfinance::YahooEndpoints yahoo_endpoints(const AppConfig& config) {
  return provider::yfinance::YahooEndpoints{
      config.endpoints.base_url("yahoo.cookie"),
      config.endpoints.base_url("yahoo.query"),
      config.endpoints.base_url("yahoo.query2"),
      config.endpoints.base_url("yahoo.finance"),
  };
}

std::expected<std::shared_ptr<YahooProvider>, AppError> yfinance_session(AppState& state) {
  const auto failed = std::unexpected(AppError(AppErrorKind::ProviderOperationFailed));
  auto& registry = state.provider_registry();
  auto existing = registry.get(ProviderId::YFinance);
  if (!existing) return failed;
  if (!*existing) {
    auto built = YahooProvider::create(yahoo_endpoints(state.config()));
    if (!built) return failed;
    if (!registry.register_provider(std::move(*built))) {
      auto again = registry.get(ProviderId::YFinance);
      if (!again || !*again) return failed;
    }
  }
  const std::array order{ProviderId::YFinance};
  auto found = registry.first_with_capability(ProviderCapability::Search, order);
  if (!found) return failed;
  auto yahoo = std::dynamic_pointer_cast<YahooProvider>(*found);
  if (!yahoo) return failed;
  return yahoo;
}

std::expected<std::shared_ptr<provider::yfinance::YahooSession>, AppError> yfinance_profile_client(AppState& state) {
  auto& slot = state.yfinance_profile_client_slot();
  if (const auto* held = slot.get()) return *held;
  auto built = provider::yfinance::YahooSession::create(provider::clients::yahoo_quote_summary(),
                                                       yahoo_endpoints(state.config()));
  if (!built) return std::unexpected(AppError(AppErrorKind::ProviderOperationFailed));
  // A session built by a racing caller wins, so that every loader shares one crumb.
  return slot.offer(std::make_shared<provider::yfinance::YahooSession>(std::move(*built)));
}

std::expected<std::shared_ptr<provider::IntradayMarketMapSource>, AppError> intraday_market_map_source(
    AppState& state) {
  auto& slot = state.intraday_market_map_source_slot();
  if (const auto* held = slot.get()) return *held;
  const auto& endpoints = state.config().endpoints;
  namespace imap = provider::yfinance::imap;
  auto built = imap::IntradayMarketMapClient::build(imap::MarketMapEndpoints{
      endpoints.base_url("yahoo.query"),
      endpoints.base_url("marketmap.constituents") + std::string(imap::kConstituentsPath),
      endpoints.base_url("marketmap.holdings") + std::string(imap::kHoldingsPath),
  });
  if (!built) return std::unexpected(AppError(AppErrorKind::ProviderOperationFailed));
  // A client built by a racing caller wins; ours is dropped with its empty cache.
  return slot.offer(std::move(*built));
}

}  // namespace kova::app
