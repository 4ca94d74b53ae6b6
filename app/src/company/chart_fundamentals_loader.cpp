// The chart fundamentals loader.
#include "company/chart_fundamentals_loader.hpp"

#include "company/chart_fundamentals.hpp"
#include "company/company_financials_loader.hpp"
#include "company/company_frame.hpp"
#include "providers/edgar_clients.hpp"
#include "kova/async/task.hpp"
#include "kova/provider/edgar/company_facts.hpp"

namespace kova::app::chart_fundamentals {

// Answers from the cache when it can, else fetches the company facts, builds the overlay and
// stores it. One key from ticker_key serves the lookup, the fetch, the overlay and the insert.
// Errors return before the insert, so a failed fetch is not remembered and the next call asks
// again.
async::Task<std::expected<domain::ChartFundamentals, AppError>> load_chart_fundamentals(
    std::string ticker, TtlCache<domain::ChartFundamentals>& cache, const provider::edgar::EdgarClient& client,
    async::CancellationToken token) {
  auto key = company::ticker_key(ticker);
  if (!key) co_return std::unexpected(AppError(AppErrorKind::InvalidMarketRequest));
  if (auto cached = co_await cache.get(*key, ChartFundamentalsCache::lifetime)) co_return std::move(*cached);
  auto facts = co_await provider::edgar::company_facts(client, *key, token);
  if (!facts) co_return std::unexpected(provider_error_to_app_error(facts.error()));
  domain::ChartFundamentals overlay;
  // Two layers: the expected tells whether the fetch worked, the value inside it whether there are
  // facts for the company.
  if (*facts) {
    overlay = build_overlay(*key, **facts);
  } else {
    overlay = empty_overlay(*key, company_financials::kNothingOnFile);
  }
  co_await cache.insert(*key, overlay, ChartFundamentalsCache::capacity);
  co_return overlay;
}

}  // namespace kova::app::chart_fundamentals
