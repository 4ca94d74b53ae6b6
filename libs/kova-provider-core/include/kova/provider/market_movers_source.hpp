// The interface of a market-movers source: the day's gainers, losers and most active at once.
// Implementations are shared between tasks and must allow calls from several threads at once.
#pragma once

#include "kova/async/cancellation.hpp"
#include "kova/async/fwd.hpp"
#include "kova/provider/provider_error.hpp"

namespace kova::domain {
struct MarketMoversSnapshot;
}  // namespace kova::domain

namespace kova::provider {

class MarketMoversSource {
 public:
  virtual ~MarketMoversSource() = default;

  virtual ProviderId id() const noexcept = 0;
  // A snapshot is never partial: one failing list fails the call.
  virtual async::Task<ProviderResult<domain::MarketMoversSnapshot>> market_movers(async::CancellationToken token) = 0;
};

}  // namespace kova::provider
