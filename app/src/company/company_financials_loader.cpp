// The financials loader.
#include "company/company_financials_loader.hpp"

#include "company/company_financials.hpp"
#include "company/company_frame.hpp"
#include "kova/async/task.hpp"
#include "kova/provider/edgar/company_facts.hpp"

namespace kova::app::company_financials {

// Turns the ticker into a key, answers from the cache when that key has a live entry, and
// otherwise fetches the company facts and assembles the statements. Lookup, request and insert
// share the key, so " aapl " and "AAPL" meet in one entry.
async::Task<std::expected<domain::CompanyFinancials, AppError>> load_financials(
    std::string ticker, TtlCache<domain::CompanyFinancials>& cache, const provider::edgar::EdgarClient& client,
    async::CancellationToken token) {
  auto key = company::ticker_key(ticker);
  if (!key) co_return std::unexpected(AppError(AppErrorKind::InvalidMarketRequest));
  if (auto cached = co_await cache.get(*key, FinancialsCache::lifetime)) co_return std::move(*cached);
  auto facts = co_await provider::edgar::company_facts(client, *key, token);
  if (!facts) {
    // A redirect off the SEC hosts is not worth asking again.
    co_return std::unexpected(facts.error().redirected ? AppError::redirected(AppErrorKind::ProviderOperationFailed)
                                                       : AppError(AppErrorKind::ProviderOperationFailed));
  }
  domain::CompanyFinancials statement;
  // Two layers: the expected above reports a failed request, the optional here a request that
  // succeeded without finding anything, which is an answer and not an error.
  if (*facts) {
    statement = assemble_company_financials(*key, std::move(**facts));
  } else {
    statement = empty_company_financials(*key, std::string(kNothingOnFile));
  }
  co_await cache.insert(*key, statement, FinancialsCache::capacity);
  co_return statement;
}

}  // namespace kova::app::company_financials
