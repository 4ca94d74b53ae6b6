// The interface of a Commitments of Traders source: the latest weekly positions of the
// followed contracts and one contract's past reports. Implementations are shared between
// tasks and must allow calls from several threads at once.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "kova/async/cancellation.hpp"
#include "kova/async/fwd.hpp"
#include "kova/provider/provider_error.hpp"

namespace kova::domain {
struct CotSymbolRow;
}  // namespace kova::domain

namespace kova::provider {

class CotReportSource {
 public:
  virtual ~CotReportSource() = default;

  virtual ProviderId id() const noexcept = 0;
  // The newest row of each followed contract in the latest reports, in the followed order.
  virtual async::Task<ProviderResult<std::vector<domain::CotSymbolRow>>> latest_report(
      async::CancellationToken token) = 0;
  // The newest `limit` rows of one followed contract (by its contract market code), newest
  // first; a code that is not followed is InvalidRequest without a request.
  virtual async::Task<ProviderResult<std::vector<domain::CotSymbolRow>>> contract_history(
      std::string contract_code, std::uint16_t limit, async::CancellationToken token) = 0;
};

}  // namespace kova::provider
