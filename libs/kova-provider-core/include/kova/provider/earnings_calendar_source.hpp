// The interface of a weekly earnings calendar source (the Yahoo calendar, the SQL snapshot).
#pragma once

#include <string>

#include "kova/async/cancellation.hpp"
#include "kova/async/fwd.hpp"
#include "kova/provider/provider_error.hpp"

namespace kova::domain {
struct EarningsCalendarWeek;
}  // namespace kova::domain

namespace kova::provider {

class EarningsCalendarSource {
 public:
  virtual ~EarningsCalendarSource() = default;
  virtual ProviderId id() const noexcept = 0;
  // The Monday-to-Sunday week holding `date` ("YYYY-MM-DD").
  virtual async::Task<ProviderResult<domain::EarningsCalendarWeek>> week(std::string date,
                                                                          async::CancellationToken token) = 0;
};

}  // namespace kova::provider
