// The keyless market-data provider: search, quotes and bars through the MarketDataProvider
// interface, market movers through MarketMoversSource. It holds only its client.
#pragma once

#include <array>
#include <memory>
#include <span>
#include <vector>

#include "kova/provider/http_clients.hpp"
#include "kova/provider/market_data_provider.hpp"
#include "kova/provider/market_movers_source.hpp"
#include "kova/provider/yfinance/client.hpp"

namespace kova::provider::yfinance {

class YahooProvider final : public MarketDataProvider, public MarketMoversSource {
 public:
  explicit YahooProvider(YahooClient client) : client_(std::move(client)) {}
  // The provider on its own plain client; a client that cannot be built gives Unavailable.
  static ProviderResult<std::shared_ptr<YahooProvider>> create(YahooEndpoints endpoints,
                                                               const clients::ClientEnvironment& env = {});

  ProviderId id() const noexcept override { return ProviderId::YFinance; }
  std::span<const ProviderCapability> capabilities() const noexcept override { return kCapabilities; }
  // Succeeds without a request unless the token has fired.
  async::Task<ProviderResult<void>> test_connection(async::CancellationToken token) override;
  async::Task<ProviderResult<std::vector<domain::InstrumentSearchHit>>> search(
      domain::InstrumentSearchRequest request, async::CancellationToken token) override;
  async::Task<ProviderResult<domain::Quote>> quote(domain::QuoteRequest request,
                                                   async::CancellationToken token) override;
  async::Task<ProviderResult<domain::PriceHistory>> history(domain::HistoryRequest request,
                                                            async::CancellationToken token) override;
  async::Task<ProviderResult<domain::MarketMoversSnapshot>> market_movers(async::CancellationToken token) override;

  const YahooClient& client() const noexcept { return client_; }

 private:
  static constexpr std::array<ProviderCapability, 4> kCapabilities = {
      ProviderCapability::Search, ProviderCapability::Quote, ProviderCapability::MarketMovers,
      ProviderCapability::PriceHistory};
  YahooClient client_;
};

}  // namespace kova::provider::yfinance
