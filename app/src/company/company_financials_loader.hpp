// A company's statements from its SEC company facts, kept six hours in the financials cache.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include "core/app_error.hpp"
#include "core/ttl_cache.hpp"
#include "kova/async/cancellation.hpp"
#include "kova/domain/company_financials.hpp"

namespace kova::provider::edgar {
class EdgarClient;
}

namespace kova::app::company_financials {

struct FinancialsCache {
  using Value = domain::CompanyFinancials;
  static constexpr std::chrono::seconds lifetime{21600};
  static constexpr std::size_t capacity = 32;
};
inline constexpr std::string_view kNothingOnFile = "no SEC filings on file for this security";

// Any failure of the company facts is ProviderOperationFailed; a company without filings is
// the empty statement with its warning, cached like any other answer.
async::Task<std::expected<domain::CompanyFinancials, AppError>> load_financials(
    std::string ticker, TtlCache<domain::CompanyFinancials>& cache, const provider::edgar::EdgarClient& client,
    async::CancellationToken token);

}  // namespace kova::app::company_financials
