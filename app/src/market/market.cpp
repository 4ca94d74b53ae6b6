// The quote, history and search commands.
#include "market/market.hpp"

#include <algorithm>
#include <set>

#include "request_checks/market_checks.hpp"
#include "commands/provider_operation.hpp"
#include "core/enum_diagnostics.hpp"
#include "providers/lse_clients.hpp"
#include "core/state.hpp"
#include "providers/yahoo_clients.hpp"
#include "kova/async/task.hpp"
#include "kova/log/log.hpp"
#include "kova/provider/provider_error.hpp"
#include "kova/provider/yfinance/provider.hpp"
#include "kova/text/ascii.hpp"
#include "kova/text/utf8.hpp"
#include "market/quote_lookup.hpp"
#include "realtime/stream_hub_slot.hpp"

namespace kova::app::commands {

namespace {

using namespace std::chrono_literals;

constexpr auto kHistoryLimit = 30s;
constexpr auto kSearchTimeLimit = 10s;
constexpr auto kSecondOpinionLimit = 10s;

CommandError invalid_market_request() { return app_error_to_command_error(AppErrorKind::InvalidMarketRequest); }

// The keyless provider, or none when it cannot be built (its error is not the caller's).
std::shared_ptr<provider::MarketDataProvider> keyless_provider(AppState& state) {
  auto yahoo = yfinance_session(state);
  if (!yahoo) return nullptr;
  return *yahoo;
}

async::Task<provider::ProviderResult<domain::Quote>> quote_of(std::shared_ptr<provider::MarketDataProvider> source,
                                                              domain::QuoteRequest request,
                                                              async::CancellationToken token) {
  co_return co_await source->quote(std::move(request), std::move(token));
}

async::Task<provider::ProviderResult<domain::PriceHistory>> history_of(
    std::shared_ptr<provider::MarketDataProvider> source, domain::HistoryRequest request,
    async::CancellationToken token) {
  co_return co_await source->history(std::move(request), std::move(token));
}

async::Task<provider::ProviderResult<std::vector<domain::InstrumentSearchHit>>> search_of(
    std::shared_ptr<provider::MarketDataProvider> source, domain::InstrumentSearchRequest request,
    async::CancellationToken token) {
  co_return co_await source->search(std::move(request), std::move(token));
}

// One side of the search under its limit: the hits, or the failure as an application error.
async::Task<std::expected<std::vector<RankedHit>, AppError>> ranked_search(
    std::shared_ptr<provider::MarketDataProvider> source, domain::InstrumentSearchRequest request,
    async::CancellationToken token) {
  const std::string query(text::trim(request.query));
  auto search = search_of(std::move(source), std::move(request), token);
  auto found = co_await async::with_timeout(std::move(search), kSearchTimeLimit);
  if (!found) {
    token.cancel();
    co_return std::unexpected(AppError(AppErrorKind::ProviderOperationFailed));
  }
  if (!*found) co_return std::unexpected(provider_error_to_app_error(found->error()));
  std::vector<RankedHit> out;
  out.reserve((*found)->size());
  for (auto& hit : **found) {
    const auto tier = match_tier(hit, query);
    out.push_back(RankedHit{std::move(hit), tier});
  }
  co_return out;
}

}  // namespace

async::Task<Result<domain::Quote>> get_quote(Context& ctx, const domain::QuoteRequest& request) {
  if (!instrument_request_valid(request.instrument, request.provider_symbol, request.provider_dataset)) {
    co_return std::unexpected(invalid_market_request());
  }
  AppState& state = ctx.state();
  auto primary = lse_client(state, provider::ProviderCapability::Quote);
  if (!primary) co_return std::unexpected(app_error_to_command_error(primary.error()));
  auto keyless = keyless_provider(state);
  domain::RealtimeInstrument instrument{request.instrument, request.provider_symbol, request.provider_dataset};
  auto token = state.shutdown_token().child_token();
  auto miss = quote_lookup::QuoteMiss::NothingFound;
  auto quote = co_await quote_lookup::quote_resolved(**primary, keyless.get(), instrument, token, std::nullopt, &miss);
  if (!quote) co_return std::unexpected(app_error_to_command_error(provider_error_to_app_error(quote.error())));
  if (!*quote) {
    // No provider could be reached: the instrument may well exist.
    if (miss == quote_lookup::QuoteMiss::Unreachable) {
      co_return std::unexpected(app_error_to_command_error(AppErrorKind::ProviderOperationFailed));
    }
    // A redirect that is not followed says nothing of it either, and leads there again.
    if (miss == quote_lookup::QuoteMiss::Redirected) {
      CommandError refused = app_error_to_command_error(AppError::redirected(AppErrorKind::ProviderOperationFailed));
      refused.message += " " + provider::redirect_text("The market-data provider") + ", which Kova does not follow.";
      co_return std::unexpected(std::move(refused));
    }
    // An answer about the instrument that could not be read (a price of 1e400) says nothing of
    // its existence.
    if (miss == quote_lookup::QuoteMiss::Unreadable) {
      co_return std::unexpected(
          app_error_to_command_error(provider_error_to_app_error(provider::ProviderErrorKind::MalformedResponse)));
    }
    co_return std::unexpected(app_error_to_command_error(AppErrorKind::InstrumentNotFound));
  }
  auto hub_latest = realtime::latest_event_time(state);
  co_return co_await get_quote_body(std::move(**quote), state, std::move(instrument), hub_latest);
}

async::Task<domain::Quote> get_quote_body(domain::Quote quote, AppState& state, domain::RealtimeInstrument instrument,
                                          std::optional<timetext::Instant> hub_latest_event) {
  if (!hub_latest_event || quote.observed_at > *hub_latest_event - kSecondOpinionGap) co_return quote;
  const auto behind = std::chrono::duration_cast<std::chrono::seconds>(*hub_latest_event - quote.observed_at);
  log::info("kova.market", "quote_second_opinion_requested",
            {{"symbol", instrument.provider_symbol}, {"behind_seconds", static_cast<long long>(behind.count())}});
  auto keyless = keyless_provider(state);
  if (!keyless) co_return quote;
  auto token = state.shutdown_token().child_token();
  domain::QuoteRequest request{std::move(instrument.instrument), std::move(instrument.provider_symbol),
                               std::move(instrument.provider_dataset)};
  auto load = quote_of(std::move(keyless), std::move(request), token.child_token());
  auto second = co_await run_provider_operation<domain::Quote>(kSecondOpinionLimit, "quote_fallback", token,
                                                               std::move(load));
  if (second && second->observed_at > quote.observed_at) co_return std::move(*second);
  co_return quote;
}

async::Task<Result<domain::PriceHistory>> get_history(Context& ctx, const domain::HistoryRequest& request) {
  if (!instrument_request_valid(request.instrument, request.provider_symbol, request.provider_dataset)) {
    co_return std::unexpected(invalid_market_request());
  }
  AppState& state = ctx.state();
  auto primary = lse_client(state, provider::ProviderCapability::PriceHistory);
  if (!primary) co_return std::unexpected(app_error_to_command_error(primary.error()));
  auto token = state.shutdown_token().child_token();
  auto load = history_of(std::move(*primary), request, token.child_token());
  auto history = co_await run_provider_operation<domain::PriceHistory>(kHistoryLimit, "history", token,
                                                                       std::move(load));
  if (!history) co_return std::unexpected(app_error_to_command_error(std::move(history.error())));
  co_return std::move(*history);
}

std::uint8_t match_tier(const domain::InstrumentSearchHit& hit, std::string_view query) {
  const std::string wanted = text::to_ascii_upper(text::trim(query));
  const std::string symbol = text::to_ascii_upper(hit.instrument.symbol);
  if (symbol == wanted) return 0;
  if (!wanted.empty() && symbol.starts_with(wanted)) return 1;
  return 2;
}

std::vector<domain::InstrumentSearchHit> merge_search_hits(std::vector<RankedHit> catalogue,
                                                           std::vector<RankedHit> directory, std::size_t limit) {
  std::vector<RankedHit> all = std::move(catalogue);
  all.insert(all.end(), std::make_move_iterator(directory.begin()), std::make_move_iterator(directory.end()));
  std::stable_sort(all.begin(), all.end(), [](const RankedHit& a, const RankedHit& b) {
    if (a.hit.score != b.hit.score) return a.hit.score > b.hit.score;
    return a.tier < b.tier;
  });
  std::vector<domain::InstrumentSearchHit> out;
  std::set<std::string> seen;
  for (auto& ranked : all) {
    if (out.size() >= limit) break;
    std::string key = std::string(diagnostic_name(ranked.hit.instrument.asset_class)) + ":" + ranked.hit.instrument.symbol;
    if (!seen.insert(std::move(key)).second) continue;
    out.push_back(std::move(ranked.hit));
  }
  return out;
}

async::Task<Result<std::vector<domain::InstrumentSearchHit>>> search_instruments(
    Context& ctx, const domain::InstrumentSearchRequest& request) {
  if (!typed_text_valid(request.query)) co_return std::unexpected(invalid_market_request());
  // Nothing is wanted: no provider is asked.
  if (request.limit == 0) co_return std::vector<domain::InstrumentSearchHit>{};
  AppState& state = ctx.state();
  auto token = state.shutdown_token().child_token();
  std::optional<std::expected<std::vector<RankedHit>, AppError>> catalogue;
  auto lse = lse_client(state, provider::ProviderCapability::Search);
  if (lse) {
    auto search = ranked_search(std::move(*lse), request, token.child_token());
    catalogue.emplace(co_await std::move(search));
  } else {
    catalogue.emplace(std::unexpected(lse.error()));
  }
  std::optional<std::expected<std::vector<RankedHit>, AppError>> directory;
  if (auto keyless = keyless_provider(state)) {
    auto search = ranked_search(std::move(keyless), request, token.child_token());
    directory.emplace(co_await std::move(search));
  }
  if (!*catalogue && (!directory || !*directory)) {
    co_return std::unexpected(app_error_to_command_error(std::move(catalogue->error())));
  }
  std::vector<RankedHit> from_catalogue;
  if (*catalogue) from_catalogue = std::move(**catalogue);
  std::vector<RankedHit> from_directory;
  if (directory && *directory) from_directory = std::move(**directory);
  co_return merge_search_hits(std::move(from_catalogue), std::move(from_directory), request.limit);
}

}  // namespace kova::app::commands
