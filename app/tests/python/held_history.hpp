// A market provider for the bridge's history kind whose loads are held until the test lets them
// go: it lists every symbol it is asked for, counts the loads that came in, that are under way
// (and the most at once) and that ended, finished or dropped.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <vector>

#include "kova/async/semaphore.hpp"
#include "kova/async/task.hpp"
#include "kova/domain/market_data.hpp"
#include "kova/domain/price.hpp"
#include "kova/provider/market_data_provider.hpp"

namespace kova::app::python_test {

class HeldHistory final : public provider::MarketDataProvider {
 public:
  provider::ProviderId id() const noexcept override { return provider::ProviderId::LondonStrategicEdge; }
  std::span<const provider::ProviderCapability> capabilities() const noexcept override { return kCapabilities; }
  async::Task<provider::ProviderResult<void>> test_connection(async::CancellationToken) override {
    co_return provider::ProviderResult<void>{};
  }
  async::Task<provider::ProviderResult<std::vector<domain::InstrumentSearchHit>>> search(
      domain::InstrumentSearchRequest request, async::CancellationToken) override {
    domain::InstrumentSearchHit hit;
    hit.instrument.id = "equity:XNAS:" + request.query;
    hit.instrument.symbol = request.query;
    hit.instrument.display_name = request.query;
    hit.instrument.asset_class = domain::AssetClass::Equity;
    hit.instrument.currency = "USD";
    hit.provider = id();
    hit.provider_symbol = request.query;
    hit.score = 900;
    co_return std::vector<domain::InstrumentSearchHit>{hit};
  }
  async::Task<provider::ProviderResult<domain::Quote>> quote(domain::QuoteRequest, async::CancellationToken) override {
    co_return std::unexpected(provider::ProviderError{false, id(), provider::ProviderErrorKind::CapabilityUnavailable});
  }
  // Held until a permit is added; the load then answers one bar.
  async::Task<provider::ProviderResult<domain::PriceHistory>> history(domain::HistoryRequest request,
                                                                      async::CancellationToken) override {
    struct Under {
      HeldHistory& self;
      explicit Under(HeldHistory& s) : self(s) {
        const int now = ++self.under_way;
        int seen = self.most_at_once.load();
        while (now > seen && !self.most_at_once.compare_exchange_weak(seen, now)) {
        }
        ++self.came;
      }
      ~Under() {
        --self.under_way;
        ++self.ended;
      }
    } under(*this);
    auto permit = co_await release.acquire();
    if (permit) permit->forget();
    domain::PriceHistory answer;
    answer.instrument = request.instrument;
    answer.provider = id();
    domain::PriceBar bar;
    bar.observed_at = request.end;
    bar.open = domain::Price{Decimal::from_u64(1), "USD"};
    bar.high = bar.open;
    bar.low = bar.open;
    bar.close = bar.open;
    bar.volume = Decimal::from_u64(1);
    answer.bars.push_back(bar);
    co_return answer;
  }

  async::Semaphore release{0};
  std::atomic<int> came{0};
  std::atomic<int> under_way{0};
  std::atomic<int> most_at_once{0};
  std::atomic<int> ended{0};

 private:
  static constexpr std::array<provider::ProviderCapability, 3> kCapabilities{
      provider::ProviderCapability::Search, provider::ProviderCapability::Quote,
      provider::ProviderCapability::PriceHistory};
};

}  // namespace kova::app::python_test
