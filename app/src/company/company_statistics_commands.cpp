// The statistics, ratio-analysis and dividends commands.
#include "company/company_statistics_commands.hpp"

#include <memory>
#include <string>
#include <utility>

#include "chart_sources/chart_history.hpp"
#include "company/company_frame.hpp"
#include "company/dividends_loader.hpp"
#include "company/ratio_series_loader.hpp"
#include "company/statistics_loader.hpp"
#include "providers/edgar_clients.hpp"
#include "providers/lse_clients.hpp"
#include "core/state.hpp"
#include "providers/yahoo_clients.hpp"
#include "kova/async/task.hpp"
#include "kova/provider/http_clients.hpp"
#include "kova/provider/lse/client.hpp"
#include "kova/provider/yfinance/client.hpp"
#include "kova/provider/yfinance/provider.hpp"
#include "kova/text/utf8.hpp"

namespace kova::app::commands {

namespace {

// Holds the bodies of three company commands that share one path: check the request, get the price
// providers, fetch the caches from the application state, then await a loader that does the real
// work. Each check returns its error before a provider is asked for, so a bad request is reported
// ahead of a missing LSE client. The Yahoo pointer may be null all the way down and is passed on
// as it is. Each load gets a child of the shutdown token, which lets a shutdown reach work in
// progress.
struct StatisticsProviders {
  std::shared_ptr<provider::MarketDataProvider> lse;
  std::shared_ptr<provider::MarketDataProvider> yahoo;  // null when Yahoo cannot be had
};

// The LSE price-history provider (its failure is the command's) and Yahoo when it can be had.
std::expected<StatisticsProviders, AppError> price_providers(AppState& state) {
  auto lse = lse_client(state, provider::ProviderCapability::PriceHistory);
  if (!lse) return std::unexpected(lse.error());
  StatisticsProviders out{std::move(*lse), nullptr};
  // The error of a failed Yahoo session is dropped here and the pointer stays null; only the LSE
  // error above ends the command.
  if (auto yahoo = yfinance_session(state)) out.yahoo = std::move(*yahoo);
  return out;
}

// The Yahoo client of the dividends, built once and kept for the run; null (and tried again on
// the next call) when its HTTP client cannot be built.
std::shared_ptr<const provider::yfinance::YahooClient> company_data_client(AppState& state) {
  auto& slot = state.company_data_client_slot();
  if (const auto* held = slot.get()) return *held;
  auto http = provider::clients::build_client(provider::clients::company_data());
  if (!http) return nullptr;
  // The caller gets what the slot hands back, not the object just built. A failed build has
  // already returned, so null never enters the slot.
  return slot.offer(std::make_shared<const provider::yfinance::YahooClient>(
      provider::yfinance::YahooClient{std::move(*http), yahoo_endpoints(state.config())}));
}

}  // namespace

async::Task<std::expected<domain::CompanyStatistics, AppError>> get_company_statistics(
    Context& ctx, const domain::CompanyStatisticsRequest& request) {
  if (auto checked = company::check_ticker(request.ticker); !checked) co_return std::unexpected(checked.error());
  // The sense is the reverse of the ticker check: a value returned here means the window is bad.
  // The statistics code relies on this test and does not repeat it.
  if (domain::validate_window(request.window)) co_return std::unexpected(AppError(AppErrorKind::InvalidMarketRequest));
  auto& state = ctx.state();
  auto providers = price_providers(state);
  if (!providers) co_return std::unexpected(providers.error());
  // The loader takes the cache by reference, so this handle stays in the coroutine frame until the
  // await below has finished.
  auto cache = state.ttl_caches().get<company_statistics::StatisticsInputsCache>();
  auto history = chart_history_cache(state);
  auto token = state.shutdown_token().child_token();
  co_return co_await company_statistics::load_statistics(request.ticker, request.window, *cache, providers->lse,
                                                         providers->yahoo, history, token);
}

async::Task<std::expected<domain::RatioAnalysis, AppError>> get_ratio_analysis(
    Context& ctx, const domain::RatioAnalysisRequest& request) {
  if (auto checked = company::check_ticker(request.ticker); !checked) co_return std::unexpected(checked.error());
  // Trimming comes first so that a benchmark of spaces counts as blank and skips the ticker check.
  const auto benchmark_text = kova::text::trim(request.benchmark);
  if (!benchmark_text.empty()) {
    if (auto checked = company::check_ticker(benchmark_text); !checked) co_return std::unexpected(checked.error());
  }
  auto& state = ctx.state();
  auto providers = price_providers(state);
  if (!providers) co_return std::unexpected(providers.error());
  auto history = chart_history_cache(state);
  auto cache = state.ttl_caches().get<ratio_analysis::RatioSeriesCache>();
  auto token = state.shutdown_token().child_token();
  // A key that cannot be formed becomes an empty string instead of an error, so a blank benchmark
  // reaches the analysis as an empty key.
  const std::string ticker_key = company::ticker_key(request.ticker).value_or(std::string());
  const std::string benchmark_key = company::ticker_key(benchmark_text).value_or(std::string());

  co_return co_await ratio_analysis::analyse_ratio(ticker_key, benchmark_key, request.period, request.rolling_window,
                                                   *cache, providers->lse, providers->yahoo, history, token);
}

async::Task<std::expected<domain::CompanyDividends, AppError>> get_company_dividends(
    Context& ctx, const domain::CompanyDividendsRequest& request) {
  if (auto checked = company::check_ticker(request.ticker); !checked) co_return std::unexpected(checked.error());
  auto& state = ctx.state();
  // The providers are obtained before the cache is consulted, so without an LSE client the command
  // fails even when an answer is cached.
  auto providers = price_providers(state);
  if (!providers) co_return std::unexpected(providers.error());
  // The registered LSE provider is the shared REST client of the reference tables too.
  auto reference = std::dynamic_pointer_cast<const provider::lse::LseClient>(providers->lse);
  // Null is not an error at this point. The loader looks in its cache first, so a cached answer is
  // still served without a Yahoo client.
  auto yahoo = company_data_client(state);
  auto cache = state.ttl_caches().get<company_dividends::DividendsCache>();
  auto history = chart_history_cache(state);
  auto token = state.shutdown_token().child_token();
  co_return co_await company_dividends::load_dividends(request.ticker, *cache, providers->lse, providers->yahoo,
                                                       reference, yahoo, history, token);
}

}  // namespace kova::app::commands
