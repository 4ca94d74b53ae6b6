// The chart fundamentals and revenue segments commands.
#include "company/company_fundamentals.hpp"

#include "company/chart_fundamentals_loader.hpp"
#include "company/company_frame.hpp"
#include "company/revenue_segments_loader.hpp"
#include "providers/edgar_clients.hpp"
#include "core/state.hpp"
#include "kova/async/task.hpp"

namespace kova::app::commands {

namespace {

// Serves two commands through one template that checks the ticker, gets the SEC client and the
// cache, and then awaits the loader it was given. The pointer type fixes the signature a loader
// must have, with the cache's Value deciding both the cache and the result type. A command
// therefore only names its cache and its loader.
template <class Value>
using SecLoader = async::Task<std::expected<Value, AppError>> (*)(std::string, TtlCache<Value>&,
                                                                   const provider::edgar::EdgarClient&,
                                                                   async::CancellationToken);

// The ticker check, the shared SEC client, the kind's cache and a child of the application's
// token around one SEC-based loader.
template <class Cache>
async::Task<std::expected<typename Cache::Value, AppError>> run_sec_loader(Context& ctx, std::string ticker,
                                                                           SecLoader<typename Cache::Value> load) {
  // Checked before anything else, so a malformed ticker costs neither a client nor a cache lookup.
  if (auto checked = company::check_ticker(ticker); !checked) co_return std::unexpected(checked.error());
  auto& state = ctx.state();
  auto client = edgar_client(state);
  if (!client) co_return std::unexpected(client.error());
  auto cache = state.ttl_caches().get<Cache>();
  const auto token = state.shutdown_token().child_token();
  // Awaited here instead of handing the task on: the loader receives references into `cache` and
  // `client`, which live in this coroutine's frame and must outlast the load.
  co_return co_await load(std::move(ticker), *cache, **client, token);
}

}  // namespace

async::Task<std::expected<domain::ChartFundamentals, AppError>> get_chart_fundamentals(
    Context& ctx, const domain::ChartFundamentalsRequest& request) {
  co_return co_await run_sec_loader<chart_fundamentals::ChartFundamentalsCache>(
      ctx, request.ticker, &chart_fundamentals::load_chart_fundamentals);
}

async::Task<std::expected<domain::StatementTable, AppError>> get_revenue_segments(
    Context& ctx, const domain::RevenueSegmentsRequest& request) {
  co_return co_await run_sec_loader<revenue_segments::RevenueSegmentsCache>(ctx, request.ticker,
                                                                            &revenue_segments::load_segments);
}

}  // namespace kova::app::commands
