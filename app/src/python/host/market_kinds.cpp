// The market kinds of the widget data bridge: quote, history, search, movers and calendar.
#include <chrono>
#include <memory>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "commands/adapter.hpp"
#include "core/app_error.hpp"
#include "core/state.hpp"
#include "kova/async/task.hpp"
#include "kova/domain/economic_calendar.hpp"
#include "kova/domain/market_data.hpp"
#include "kova/domain/market_overview.hpp"
#include "kova/provider/market_data_provider.hpp"
#include "kova/provider/yfinance/provider.hpp"
#include "kova/text/utf8.hpp"
#include "kova/timetext/timetext.hpp"
#include "macro/economic_calendar_commands.hpp"
#include "market/market.hpp"
#include "market/movers.hpp"
#include "market/quote_lookup.hpp"
#include "providers/lse_clients.hpp"
#include "providers/yahoo_clients.hpp"
#include "python/host/history_pages.hpp"
#include "python/host/kinds.hpp"
#include "python/host/readers.hpp"
#include "python/host/row_builders.hpp"
#include "realtime/stream_hub_slot.hpp"

namespace kova::app::python_host {

namespace {

// The keyless provider, or null when it cannot be had.
std::shared_ptr<provider::MarketDataProvider> keyless_provider(AppState& state) {
  // The reason a session could not be had is dropped here; both callers take null as having no
  // second provider and go on with the primary one.
  auto session = yfinance_session(state);
  if (!session) return nullptr;
  return std::move(*session);
}

// The movers sizes a request rounds up to.
std::uint16_t movers_size(std::uint64_t asked) {
  // Zero is also what widget_movers passes when the request has no readable limit, so it gives 25
  // and not the smallest size.
  if (asked == 0) return 25;
  // The sizes must stay in ascending order, because the first one that fits is taken: 21 gives 25
  // and 26 gives 50. Anything above 50 ends at 100, so asking for 500 also gives 100.
  for (std::uint16_t size : {15, 20, 25, 50}) {
    if (asked <= size) return size;
  }
  return 100;
}

// The system clock's own tick differs between standard libraries, so the reading is cast to
// nanoseconds before it becomes an Instant.
timetext::Instant now_utc() {
  return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
}

}  // namespace

async::Task<Answer> widget_quote(AppState& state, json::Value args) {
  auto symbol = read_free_symbol(args, "quote");
  if (!symbol) co_return std::unexpected(std::move(symbol.error()));
  // The primary client is required even when the keyless provider could be had: without it the
  // request ends here. A missing keyless provider only takes away the fallback.
  auto primary = lse_client(state, provider::ProviderCapability::Quote);
  if (!primary) co_return std::unexpected(std::string("no market provider is configured"));
  auto keyless = keyless_provider(state);
  auto query = instrument_query(*symbol);
  auto token = state.shutdown_token().child_token().child_token();
  // Only a raw pointer to the keyless provider goes in. The shared pointer in this coroutine's
  // frame keeps the object alive until the await below has ended.
  auto resolving = quote_lookup::resolve_quote(**primary, keyless.get(), std::move(query), token);
  auto resolved = co_await std::move(resolving);
  // Three outcomes are told apart from here on, each with its own sentence: the lookup failed, it
  // found no instrument, or it found an instrument that has no price.
  if (!resolved) co_return std::unexpected(resolved.error().text());
  if (!*resolved) co_return std::unexpected(fmt::format("{} did not resolve to an instrument", *symbol));
  auto& found = **resolved;
  if (!found.quote) co_return std::unexpected(fmt::format("{}, resolved but no provider had a price for it", *symbol));
  // The resolved entry keeps its other fields, but its instrument is replaced by the one the quote
  // carries. Both copies must be made before the quote is moved into get_quote_body below.
  domain::RealtimeInstrument instrument = found.instrument;
  instrument.instrument = found.quote->instrument;
  const auto hub_latest = realtime::latest_event_time(state);
  auto checking = commands::get_quote_body(std::move(*found.quote), state, std::move(instrument), hub_latest);
  const domain::Quote quote = co_await std::move(checking);
  // Worked out from the quote that get_quote_body returned, not from the one first resolved. When
  // there is no change to give, the reply holds a JSON null, so a widget can tell it from a real
  // zero.
  const auto change = quote_lookup::quote_percent_change(quote);
  json::Object reply{
      {"symbol", *symbol},
      {"name", quote.instrument.display_name},
      {"last", plain_decimal(quote.last.value)},
      {"currency", quote.instrument.currency},
      {"changePercent", change ? json::Value(plain_decimal(*change)) : json::Value()},
      {"volume", plain_decimal(quote.volume)},
      {"stale", quote.stale},
      {"observedAt", utc_text(quote.observed_at)},
      {"provider", variant_name(quote.provider)},
  };
  co_return json::Value(std::move(reply));
}

namespace {

// The symbol is the one read from the request, kept beside the bars so that the reply names what
// was asked for.
struct LoadedHistory {
  std::string symbol;
  domain::PriceHistory history;
};

// Shared by widget_history and write_widget_history, so both give the same bars and the same error
// sentences and differ only in how the reply is written. The primary provider is asked first, and
// the keyless one only when that brings no bars.
async::Task<std::expected<LoadedHistory, std::string>> load_history(AppState& state, json::Value args) {
  auto symbol = read_free_symbol(args, "history");
  if (!symbol) co_return std::unexpected(std::move(symbol.error()));
  auto interval = domain::BarInterval::OneDay;
  if (const auto text = string_argument(args, "interval")) {
    // Only an absent interval falls back to daily bars; a text that is not known is refused before
    // any provider is asked.
    const auto chosen = bar_interval_of(*text);
    if (!chosen) {
      co_return std::unexpected(fmt::format(
          "{} is not an interval this build knows; try 1m, 5m, 15m, 30m, 1h, 4h, 1d, 1w or 1mo", *text));
    }
    interval = *chosen;
  }
  // At the upper bound the window is 7300 * 86400 = 630,720,000 seconds, which fits even a 32-bit
  // integer.
  const auto days = clamped_signed(args, "days", 365, 1, 7300);

  auto primary = lse_client(state, provider::ProviderCapability::PriceHistory);
  if (!primary) co_return std::unexpected(std::string("no market provider is configured"));
  auto keyless = keyless_provider(state);
  auto resolving = quote_lookup::resolve_instrument(**primary, instrument_query(*symbol),
                                                    state.shutdown_token().child_token());
  auto resolved = co_await std::move(resolving);
  if (!resolved) co_return std::unexpected(resolved.error().text());
  if (!*resolved) co_return std::unexpected(fmt::format("{} did not resolve to an instrument", *symbol));

  // The clock is read once, so start and end are exactly the asked days apart. The window counts
  // back from this moment and not from midnight: one day means the last 24 hours.
  const auto end = now_utc();
  domain::HistoryRequest request;
  request.instrument = (*resolved)->instrument;
  request.provider_symbol = (*resolved)->provider_symbol;
  request.provider_dataset = (*resolved)->provider_dataset;
  request.interval = interval;
  request.end = end;
  request.start = end - std::chrono::seconds(days * 86400);
  // load_every_page sets this limit for itself; it is needed here for the keyless provider, which
  // gets this request directly.
  request.limit = kHistoryPage;

  std::optional<domain::PriceHistory> answered;
  {
    // Every page of the window, all under the one race with the shutdown.
    const auto token = state.shutdown_token().child_token();
    // The request is passed by value, so the moving end and the switch to minutes inside the
    // paging leave this copy as it was for the fallback. Thirty days of round-the-clock minutes
    // are about 43,200 bars, which takes nine requests: eight full pages and a short one.
    auto load = load_every_page(**primary, request, token);
    auto raced = co_await token.run_until_cancelled(std::move(load));
    // An empty outer result means that the token won the race. A provider's failure is one level
    // further in and does not end the request here.
    if (!raced) co_return std::unexpected(std::string("cancelled"));
    // An error and an empty history are treated alike: both leave the answer unset and lead to the
    // fallback. An error on a late page also drops the pages before it, so the fallback is asked
    // for the whole window.
    if (*raced && !(*raced)->bars.empty()) answered = std::move(**raced);
  }
  if (!answered) {
    if (!keyless) co_return std::unexpected(fmt::format("no provider had history for {}", *symbol));
    // One request with no paging. From here on the error that is reported is the keyless
    // provider's; the primary one's is not kept.
    auto fallback = keyless->history(request, state.shutdown_token().child_token());
    auto loaded = co_await std::move(fallback);
    if (!loaded) co_return std::unexpected(loaded.error().text());
    if (loaded->bars.empty()) co_return std::unexpected(fmt::format("no provider had history for {}", *symbol));
    answered = std::move(*loaded);
  }
  co_return LoadedHistory{std::move(*symbol), std::move(*answered)};
}

}  // namespace

async::Task<Answer> widget_history(AppState& state, json::Value args) {
  auto loading = load_history(state, std::move(args));
  auto loaded = co_await std::move(loading);
  if (!loaded) co_return std::unexpected(std::move(loaded.error()));
  // A reference into the loaded result, which stays in this frame until the reply has been built.
  const auto& history = loaded->history;
  json::Object reply{
      {"symbol", loaded->symbol},
      {"name", history.instrument.display_name},
      {"currency", history.instrument.currency},
      {"provider", variant_name(history.provider)},
      {"columns", column_names(kHistoryColumns)},
      {"rows", history_rows(history.bars)},
  };
  co_return json::Value(std::move(reply));
}

async::Task<std::expected<void, std::string>> write_widget_history(AppState& state, json::Value args,
                                                                   std::string& out) {
  // The caller's string must outlive this task, since it is held by reference across the await.
  // Nothing is written to it before the load has succeeded, so a failure leaves it unchanged.
  auto loading = load_history(state, std::move(args));
  auto loaded = co_await std::move(loading);
  if (!loaded) co_return std::unexpected(std::move(loaded.error()));
  write_history_reply(loaded->symbol, loaded->history, out);
  co_return std::expected<void, std::string>{};
}

async::Task<Answer> widget_search(AppState& state, json::Value args) {
  // The trimmed text is copied into its own string within this statement, because the value_or
  // result ends with it. A missing query and one of blanks only both end up empty and are refused
  // below.
  std::string query(kova::text::trim(string_argument(args, "query").value_or("")));
  if (query.empty()) co_return std::unexpected(std::string("search needs something to search for"));
  domain::InstrumentSearchRequest request;
  request.query = std::move(query);
  // The range of 1 to 50 is applied before the cast, so narrowing to 16 bits loses nothing.
  request.limit = static_cast<std::uint16_t>(clamped_unsigned(args, "limit", 20, 1, 50));
  auto ctx = body_context(state, "search_instruments");
  auto searching = commands::search_instruments(ctx, request);
  auto hits = co_await std::move(searching);
  if (!hits) co_return std::unexpected(std::move(hits.error().message));
  json::Array rows;
  rows.reserve(hits->size());
  for (const auto& hit : *hits) {
    // The cells have no names of their own, so their order must match kColumns below. The score is
    // turned into text like the rest, and a missing exchange is an empty cell.
    rows.push_back(text_row({hit.instrument.symbol, hit.instrument.display_name,
                             std::string(domain::member_name(hit.instrument.asset_class)), hit.instrument.currency,
                             hit.instrument.exchange.value_or(std::string()),
                             std::string(domain::member_name(hit.provider)), std::to_string(hit.score)}));
  }
  static constexpr std::string_view kColumns[] = {"symbol",   "name",     "assetClass", "currency",
                                                  "exchange", "provider", "score"};
  co_return json::Value(json::Object{{"columns", column_names(kColumns)}, {"rows", std::move(rows)}});
}

async::Task<Answer> widget_movers(AppState& state, json::Value args) {
  auto category = domain::MarketMoversCategory::Gainers;
  if (const auto text = string_argument(args, "category")) {
    const auto chosen = domain::from_camel<domain::MarketMoversCategory>(*text);
    if (!chosen) {
      co_return std::unexpected(fmt::format(
          "'{}' is not a category; try gainers, losers, active, dollarVolume or relativeVolume", *text));
    }
    category = *chosen;
  }
  domain::MarketMoversRequest request;
  request.category = category;
  // A limit that is missing does not fail the request; it becomes zero, for which movers_size has
  // its default.
  request.limit = movers_size(whole_unsigned(args, "limit").value_or(0));
  auto ctx = body_context(state, "get_market_movers");
  auto loading = commands::get_market_movers(ctx, request);
  auto movers = co_await std::move(loading);
  if (!movers) co_return std::unexpected(std::move(movers.error().message));
  json::Array rows;
  rows.reserve(movers->rows.size());
  for (const auto& mover : movers->rows) {
    // In the order of kColumns below. An absent change, volume or market cap keeps its place as an
    // empty cell, so the later cells do not shift.
    rows.push_back(text_row({mover.instrument.symbol, mover.instrument.display_name, scaled_decimal(mover.last_price),
                             scaled_or_empty(mover.change_percent), scaled_or_empty(mover.volume),
                             scaled_or_empty(mover.market_cap)}));
  }
  static constexpr std::string_view kColumns[] = {"symbol", "name", "last", "changePercent", "volume", "marketCap"};
  co_return json::Value(json::Object{{"provider", variant_name(movers->provider)},
                                     {"stale", movers->stale},
                                     {"columns", column_names(kColumns)},
                                     {"rows", std::move(rows)}});
}

async::Task<Answer> widget_calendar(AppState& state, json::Value args) {
  const auto days = clamped_signed(args, "days", 7, 1, 60);
  domain::EconomicCalendarRequest request;
  // The window runs forward from now: with the default of 7 days it ends 604,800 seconds later,
  // and events from earlier today lie before its start.
  request.start = now_utc();
  request.end = request.start + std::chrono::seconds(days * 86400);
  auto loading = commands::market::get_economic_calendar_body(state, request);
  auto calendar = co_await std::move(loading);
  // This body fails with an application error and not a command error, so it is converted first to
  // get at the message.
  if (!calendar) co_return std::unexpected(app_error_to_command_error(std::move(calendar.error())).message);
  json::Array rows;
  rows.reserve(calendar->events.size());
  for (const auto& event : calendar->events) {
    // The first column has two forms: a UTC time when the event has one, else the bare date, so
    // that no time of day is made up.
    std::string at = event.at ? utc_text(*event.at) : timetext::format_date(event.date);
    rows.push_back(text_row({std::move(at), event.country, event.name, event.period.value_or(std::string()),
                             event.actual.value_or(std::string()), event.consensus.value_or(std::string()),
                             event.previous.value_or(std::string()), std::string(domain::member_name(event.impact))}));
  }
  static constexpr std::string_view kColumns[] = {"at",     "country",   "event",    "period",
                                                  "actual", "consensus", "previous", "impact"};
  co_return json::Value(json::Object{{"columns", column_names(kColumns)}, {"rows", std::move(rows)}});
}

}  // namespace kova::app::python_host
