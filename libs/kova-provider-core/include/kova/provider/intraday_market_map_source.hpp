// The interface of an intraday market map source: one map of an index per call. Sources are
// shared between tasks and must allow calls from several threads at once.
#pragma once

#include "kova/async/cancellation.hpp"
#include "kova/async/fwd.hpp"
#include "kova/domain/enums/markets.hpp"
#include "kova/provider/provider_error.hpp"

namespace kova::domain {
struct IntradayMarketMap;
}  // namespace kova::domain

namespace kova::provider {

class IntradayMarketMapSource {
 public:
  virtual ~IntradayMarketMapSource() = default;

  virtual ProviderId id() const noexcept = 0;
  virtual async::Task<ProviderResult<domain::IntradayMarketMap>> load_intraday_market_map(
      domain::IntradayMarketMapIndex index, async::CancellationToken token) = 0;
};

}  // namespace kova::provider
