// The interface of registered market-data clients. Implementations are shared between
// tasks and must allow calls from several threads at once.
#pragma once

#include <expected>
#include <span>
#include <vector>

#include "kova/async/cancellation.hpp"
#include "kova/async/fwd.hpp"
#include "kova/provider/capability.hpp"
#include "kova/provider/provider_error.hpp"

namespace kova::domain {
struct InstrumentSearchRequest;
struct InstrumentSearchHit;
struct QuoteRequest;
struct Quote;
struct HistoryRequest;
struct PriceHistory;
}  // namespace kova::domain

namespace kova::provider {

class MarketDataProvider {
 public:
  virtual ~MarketDataProvider() = default;

  // Constant and cheap; never fails.
  virtual ProviderId id() const noexcept = 0;
  // Fixed per implementation; returned without copying.
  virtual std::span<const ProviderCapability> capabilities() const noexcept = 0;
  virtual async::Task<ProviderResult<void>> test_connection(async::CancellationToken token) = 0;
  virtual async::Task<ProviderResult<std::vector<domain::InstrumentSearchHit>>> search(
      domain::InstrumentSearchRequest request, async::CancellationToken token) = 0;
  virtual async::Task<ProviderResult<domain::Quote>> quote(domain::QuoteRequest request,
                                                           async::CancellationToken token) = 0;
  virtual async::Task<ProviderResult<domain::PriceHistory>> history(domain::HistoryRequest request,
                                                                    async::CancellationToken token) = 0;
};

}  // namespace kova::provider
