// The company kinds of the widget data bridge: they run the company commands' own bodies (same
// clients, caches and tokens), so a script sees what the company widgets see.
#include <memory>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "commands/adapter.hpp"
#include "company/company.hpp"
#include "company/company_fundamentals.hpp"
#include "company/company_statistics_commands.hpp"
#include "core/app_error.hpp"
#include "core/state.hpp"
#include "kova/async/runtime.hpp"
#include "kova/async/semaphore.hpp"
#include "kova/async/task.hpp"
#include "kova/domain/chart_fundamentals.hpp"
#include "kova/domain/company_analysis_requests.hpp"
#include "kova/domain/company_overview.hpp"
#include "kova/provider/yfinance/profile.hpp"
#include "kova/timetext/timetext.hpp"
#include "providers/edgar_clients.hpp"
#include "providers/yahoo_clients.hpp"
#include "python/host/kinds.hpp"
#include "python/host/readers.hpp"
#include "python/host/row_builders.hpp"

namespace kova::app::python_host {

namespace {

// Overview loads of one fundamentals request in flight at once.
constexpr std::size_t kFundamentalsLoads = 4;

// The record as the UI's command writes it, or the body's failure as its short text.
template <class Record>
Answer record_answer(std::expected<Record, AppError> result) {
  if (!result) return std::unexpected(result.error().display_text());
  return json::to_value(*result);
}

// One symbol read with the kind's label, then the command's body with the symbol as its ticker.
template <class Request, class Record>
async::Task<Answer> company_record(AppState& state, const json::Value& args, std::string_view label,
                                   std::string_view command,
                                   async::Task<std::expected<Record, AppError>> (*body)(commands::Context&,
                                                                                        const Request&)) {
  // The symbol is checked before the context is built, so a bad argument is answered without
  // running the command.
  auto symbol = read_symbol(args, label);
  if (!symbol) co_return std::unexpected(std::move(symbol.error()));
  // Only the ticker is filled in; whatever else the request type holds keeps its default.
  Request request;
  request.ticker = std::move(*symbol);
  // The body takes the context and the request by reference. Both live in this coroutine's frame,
  // which stays until the awaited body has finished.
  auto ctx = body_context(state, command);
  auto loading = body(ctx, request);
  auto result = co_await std::move(loading);
  co_return record_answer(std::move(result));
}

// One symbol's Yahoo overview, its failure as the application error's text.
async::Task<std::expected<domain::CompanyOverview, std::string>> yahoo_overview(
    std::shared_ptr<provider::yfinance::YahooSession> session, std::string symbol, async::CancellationToken token) {
  // The session and the symbol are parameters taken by value, so this coroutine's frame keeps them
  // alive while the fetch is suspended. References would not do, because the load runs as a
  // spawned task.
  auto fetching = provider::yfinance::profile::fetch_profile(*session, symbol, std::move(token));
  auto overview = co_await std::move(fetching);
  if (!overview) co_return std::unexpected(provider_error_to_app_error(overview.error()).display_text());
  co_return std::move(*overview);
}

// One overview of a fundamentals request, under the request's limiter.
async::Task<std::expected<domain::CompanyOverview, std::string>> limited_overview(
    std::shared_ptr<async::Semaphore> limiter, OverviewLoad load, std::string symbol, async::CancellationToken token) {
  // The permit stays in this frame until the load has been awaited, so a slot is freed when an
  // overview ends and not when it starts. The limiter is shared by pointer, so it lasts as long as
  // any load that waits on it.
  auto permit = co_await limiter->acquire();
  if (!permit) co_return std::unexpected(AppError(AppErrorKind::ProviderOperationFailed).display_text());
  auto loading = load(std::move(symbol), std::move(token));
  co_return co_await std::move(loading);
}

// The spawned loads of a request end with it: a dropped request leaves none running.
struct AbortOnDrop {
  // A reference to the caller's vector, so the vector has to be declared before this guard and
  // outlive it.
  std::vector<async::JoinHandle<std::expected<domain::CompanyOverview, std::string>>>& loads;
  ~AbortOnDrop() {
    for (auto& load : loads) {
      // Loads that have already ended are passed over; those still running, or still waiting for a
      // permit, are aborted.
      if (!load.is_finished()) load.abort();
    }
  }
};

}  // namespace

// Like the other kinds built on company_record, this one supplies only a label, a command name and
// that command's body. The arguments go down by reference, which holds because the call is awaited
// here while `args` is still in the frame.
async::Task<Answer> widget_profile(AppState& state, json::Value args) {
  co_return co_await company_record<domain::CompanyProfileRequest, domain::CompanyOverview>(
      state, args, "profile", "get_company_profile", &commands::get_company_profile);
}

async::Task<Answer> widget_financials(AppState& state, json::Value args) {
  co_return co_await company_record<domain::CompanyFinancialsRequest, domain::CompanyFinancials>(
      state, args, "financials", "get_company_financials", &commands::get_company_financials);
}

async::Task<Answer> widget_ownership(AppState& state, json::Value args) {
  co_return co_await company_record<domain::CompanyOwnershipRequest, domain::CompanyOwnership>(
      state, args, "ownership", "get_company_ownership", &commands::get_company_ownership);
}

async::Task<Answer> widget_earnings(AppState& state, json::Value args) {
  co_return co_await company_record<domain::CompanyEarningsRequest, domain::CompanyEarnings>(
      state, args, "earnings", "get_company_earnings", &commands::get_company_earnings);
}

async::Task<Answer> widget_dividends(AppState& state, json::Value args) {
  co_return co_await company_record<domain::CompanyDividendsRequest, domain::CompanyDividends>(
      state, args, "dividends", "get_company_dividends", &commands::get_company_dividends);
}

// The answer is a plain StatementTable, not a record type of its own as with the neighbouring
// kinds.
async::Task<Answer> widget_segments(AppState& state, json::Value args) {
  co_return co_await company_record<domain::RevenueSegmentsRequest, domain::StatementTable>(
      state, args, "segments", "get_revenue_segments", &commands::get_revenue_segments);
}

// Written out instead of going through company_record because the request also needs a window. The
// symbol is read first, so when both arguments are bad the symbol's failure is the one answered.
async::Task<Answer> widget_statistics(AppState& state, json::Value args) {
  auto symbol = read_symbol(args, "statistics");
  if (!symbol) co_return std::unexpected(std::move(symbol.error()));
  auto window = read_statistics_window(args);
  if (!window) co_return std::unexpected(std::move(window.error()));
  domain::CompanyStatisticsRequest request;
  request.ticker = std::move(*symbol);
  request.window = std::move(*window);
  auto ctx = body_context(state, "get_company_statistics");
  auto loading = commands::get_company_statistics(ctx, request);
  auto result = co_await std::move(loading);
  co_return record_answer(std::move(result));
}

// Reshapes the command's overlay instead of passing the record through: the points of every series
// are flattened into one table, one row per point. Two series of 3 and 5 points give 8 rows, the
// first series' rows first.
async::Task<Answer> widget_fundamentals_history(AppState& state, json::Value args) {
  auto symbol = read_symbol(args, "fundamentals_history");
  if (!symbol) co_return std::unexpected(std::move(symbol.error()));
  domain::ChartFundamentalsRequest request;
  request.ticker = std::move(*symbol);
  auto ctx = body_context(state, "get_chart_fundamentals");
  auto loading = commands::get_chart_fundamentals(ctx, request);
  auto overlay = co_await std::move(loading);
  if (!overlay) co_return std::unexpected(overlay.error().display_text());
  json::Array unavailable;
  // A series that could not be had is reported as "id: reason" beside the rows and does not fail
  // the request.
  for (const auto& gap : overlay->unavailable) unavailable.emplace_back(gap.id + ": " + gap.reason);
  json::Array rows;
  for (const auto& series : overlay->series) {
    for (const auto& point : series.points) {
      // The cells follow the order of kColumns below; a change to one needs the same change to the
      // other.
      rows.push_back(text_row({series.id, timetext::format_date(point.date), timetext::format_date(point.period_end),
                               scaled_decimal(point.value)}));
    }
  }
  static constexpr std::string_view kColumns[] = {"series", "date", "periodEnd", "value"};
  co_return json::Value(json::Object{{"ticker", overlay->ticker},
                                     {"publicationLagDays", overlay->publication_lag_days},
                                     {"unavailable", std::move(unavailable)},
                                     {"columns", column_names(kColumns)},
                                     {"rows", std::move(rows)}});
}

// Prepares the symbols, the shared session and a loader, then leaves the work to
// fundamentals_table. A session that cannot be built fails the whole request, while a single
// symbol's failure later costs only that symbol's figures.
async::Task<Answer> widget_fundamentals(AppState& state, json::Value args) {
  auto symbols = read_symbols(args);
  if (!symbols) co_return std::unexpected(std::move(symbols.error()));
  auto session = yfinance_profile_client(state);
  if (!session) co_return std::unexpected(session.error().display_text());
  // The lambda is not a coroutine itself: it passes the session by value into yahoo_overview,
  // whose frame then owns a share of it. The load therefore does not depend on the closure staying
  // alive.
  OverviewLoad load = [session = std::move(*session)](std::string symbol, async::CancellationToken token) {
    return yahoo_overview(session, std::move(symbol), std::move(token));
  };
  // A child of the shutdown token, so that closing the application also cancels these loads.
  auto table = fundamentals_table(std::move(*symbols), std::move(load), state.shutdown_token().child_token());
  co_return co_await std::move(table);
}

// Spawns one load per symbol and builds the table from their results. It takes the loader as a
// parameter and so knows nothing of Yahoo. There is no failing return: whatever goes wrong with a
// symbol ends up in the warnings.
async::Task<Answer> fundamentals_table(std::vector<std::string> symbols, OverviewLoad load,
                                       async::CancellationToken token) {
  auto limiter = std::make_shared<async::Semaphore>(kFundamentalsLoads);
  std::vector<async::JoinHandle<std::expected<domain::CompanyOverview, std::string>>> loads;
  loads.reserve(symbols.size());
  // Declared after the vector, so it is destroyed first, while the handles still exist. It also
  // stands before the first spawn, so leaving midway through the loop below aborts the loads
  // already started.
  AbortOnDrop abort_on_drop{loads};
  // Every load is spawned at once and the limiter holds back the surplus: with 10 symbols, 4 fetch
  // and 6 wait for a permit. A symbol listed twice is loaded twice.
  for (const auto& symbol : symbols) loads.push_back(async::spawn(limited_overview(limiter, load, symbol, token)));
  json::Array rows;
  json::Array warnings;
  rows.reserve(symbols.size());
  // Joined in the order of spawning, not of finishing, so that index i names the same symbol in
  // both vectors and the rows keep the order of the request.
  for (std::size_t i = 0; i < loads.size(); ++i) {
    const auto& symbol = symbols[i];
    auto joined = co_await loads[i].join();
    std::string failure;
    // There are two layers of failure: the outer one means the task gave no result at all, the
    // inner one carries the text of a load that ran and failed.
    if (!joined) {
      failure = AppError(AppErrorKind::ProviderOperationFailed).display_text();
    } else if (!*joined) {
      failure = std::move(joined->error());
    } else {
      rows.push_back(fundamentals_row(symbol, **joined));
      continue;
    }
    // A failed symbol gets a warning and an empty row, so there are as many rows as symbols. Three
    // symbols with the second failing give three rows and one warning.
    warnings.emplace_back(fmt::format("{}: {}", symbol, failure));
    rows.push_back(fundamentals_empty_row(symbol));
  }
  co_return json::Value(json::Object{{"columns", column_names(kFundamentalsColumns)},
                                     {"rows", std::move(rows)},
                                     {"warnings", std::move(warnings)}});
}

}  // namespace kova::app::python_host
