// The movers command (last snapshot kept, stale copy on failure) and the equity screener
// (results cached per request, one load per request key shared by its callers, cancellable by
// request id).
#include "market/movers.hpp"

#include <algorithm>
#include <set>

#include "request_checks/market_checks.hpp"
#include "commands/provider_operation.hpp"
#include "core/state.hpp"
#include "providers/yahoo_clients.hpp"
#include "kova/async/task.hpp"
#include "kova/provider/http_clients.hpp"
#include "kova/provider/yfinance/provider.hpp"
#include "kova/provider/yfinance/screener.hpp"
#include "market/market_services.hpp"

namespace kova::app {

// Answers the movers and screener commands from state shared across calls, and goes to Yahoo only
// when that state is too old. The movers path keeps one snapshot with all its lists and cuts each
// answer from it, so a change of category or limit needs no new load. The screener path keeps
// results by request key, and callers with the same key wait on one load. In both, a failed load
// falls back to an older result marked as stale. The mutexes guard only short copies and updates
// and are never held while a load is awaited.
std::shared_ptr<MarketMoversCache> market_movers_cache(AppState& state) {
  auto& slot = state.market_movers_cache_slot();
  if (const auto* held = slot.get()) return *held;
  return slot.offer(std::make_shared<MarketMoversCache>());
}

std::shared_ptr<EquityScreener> equity_screener(AppState& state) {
  auto& slot = state.equity_screener_slot();
  if (const auto* held = slot.get()) return *held;
  // The caller gets what the slot returns, which need not be the object built here.
  return slot.offer(std::make_shared<EquityScreener>());
}

}  // namespace kova::app

namespace kova::app::commands {

namespace {

using domain::MarketMover;
using domain::MarketMoversCategory;

// Returns a reference into the row, so it is valid only as long as the row is. The value may be
// absent, and sort_movers decides where such rows go.
const std::optional<kova::Decimal>& sort_key(const MarketMover& row, MarketMoversCategory category) {
  switch (category) {
    case MarketMoversCategory::Active: return row.volume;
    case MarketMoversCategory::Gainers:
    case MarketMoversCategory::Losers: return row.change_percent;
    case MarketMoversCategory::DollarVolume: return row.dollar_volume;
    case MarketMoversCategory::RelativeVolume: return row.relative_volume;
  }
  return row.volume;
}

// The shared pointer is taken by value so that the coroutine's frame keeps the provider alive
// until the call ends.
async::Task<provider::ProviderResult<domain::MarketMoversSnapshot>> load_movers(
    std::shared_ptr<provider::yfinance::YahooProvider> source, async::CancellationToken token) {
  co_return co_await source->market_movers(std::move(token));
}

async::Task<provider::ProviderResult<domain::EquityScreenerResult>> load_screen(
    provider::yfinance::YahooSession session, domain::EquityScreenerRequest request, async::CancellationToken token) {
  co_return co_await provider::yfinance::screener::screen(session, std::move(request), std::move(token));
}

std::expected<provider::yfinance::YahooSession, AppError> screener_session(AppState& state) {
  auto screener = equity_screener(state);
  {
    // The lock is released before a session is built, so other users of the mutex do not wait for
    // that.
    std::lock_guard lock(screener->mutex);
    if (screener->session) return *screener->session;
  }
  auto built = provider::yfinance::YahooSession::create(provider::clients::yahoo_screener(),
                                                        yahoo_endpoints(state.config()));
  if (!built) return std::unexpected(AppError(AppErrorKind::ProviderOperationFailed));
  std::lock_guard lock(screener->mutex);
  // Another caller may have stored a session meanwhile. The first one stored stays and the later
  // one is dropped, so all callers end up with the same session. A failed build stores nothing,
  // and the next call tries again.
  if (!screener->session) screener->session = std::move(*built);
  return *screener->session;
}

// Returns a copy, so callers can set flags on it without the lock and without changing the stored
// entry. Age is not checked here: screen_equities also wants old entries for its stale answer.
std::optional<EquityScreener::ScreenResult> cached_screen(EquityScreener& screener, const std::string& key) {
  std::lock_guard lock(screener.mutex);
  auto it = screener.cache.find(key);
  if (it == screener.cache.end()) return std::nullopt;
  return it->second;
}

bool fresh(const EquityScreener::ScreenResult& entry) { return async::now() - entry.stored_at <= kScreenerFresh; }

void store_screen(EquityScreener& screener, const std::string& key, const domain::EquityScreenerResult& result) {
  std::lock_guard lock(screener.mutex);
  auto& cache = screener.cache;
  // Only a new key needs room. With 64 entries, a 65th key pushes out the oldest and leaves 64,
  // while a known key is overwritten and nothing else is lost. The map is ordered by key, so
  // finding the oldest takes a full scan.
  if (cache.size() >= EquityScreener::kCacheCapacity && !cache.contains(key)) {
    auto oldest = cache.begin();
    for (auto it = cache.begin(); it != cache.end(); ++it)
      if (it->second.stored_at < oldest->second.stored_at) oldest = it;
    cache.erase(oldest);
  }
  cache.insert_or_assign(key, EquityScreener::ScreenResult{result, async::now()});
}

// The one load of a request key for every caller asking for it now: a result stored meanwhile,
// else the screen (stored when it succeeds).
async::Task<provider::ProviderResult<domain::EquityScreenerResult>> shared_screen(
    std::shared_ptr<EquityScreener> screener, provider::yfinance::YahooSession session,
    domain::EquityScreenerRequest request, std::string key, async::CancellationToken token) {
  // Looked up a second time because a load for this key may have finished between the caller's own
  // lookup and the start of this one.
  if (auto hit = cached_screen(*screener, key); hit && fresh(*hit)) {
    hit->result.cached = true;
    co_return std::move(hit->result);
  }
  auto screened = co_await load_screen(std::move(session), std::move(request), std::move(token));
  // Stored before it is returned, so a caller that arrives after this load finds the result in the
  // cache. Errors are not stored.
  if (screened) store_screen(*screener, key, *screened);
  co_return screened;
}

}  // namespace

std::vector<MarketMover> movers_rows(const domain::MarketMoversSnapshot& snapshot, MarketMoversCategory category) {
  std::vector<const std::vector<MarketMover>*> lists;
  switch (category) {
    case MarketMoversCategory::Active: lists = {&snapshot.most_active}; break;
    case MarketMoversCategory::Gainers: lists = {&snapshot.gainers}; break;
    case MarketMoversCategory::Losers: lists = {&snapshot.losers}; break;
    case MarketMoversCategory::DollarVolume:
    case MarketMoversCategory::RelativeVolume:
      // These two categories have no list of their own, so they are ranked over the union of all
      // three. The order matters for repeats: a symbol among both the gainers and the most active
      // keeps its gainers row.
      lists = {&snapshot.gainers, &snapshot.losers, &snapshot.most_active};
      break;
  }
  std::vector<MarketMover> rows;
  std::set<std::string> seen;
  for (const auto* list : lists) {
    for (const auto& row : *list) {
      // insert reports false for a provider symbol already seen, so each one appears once.
      if (seen.insert(row.provider_symbol).second) rows.push_back(row);
    }
  }
  sort_movers(rows, category);
  return rows;
}

void sort_movers(std::vector<MarketMover>& rows, MarketMoversCategory category) {
  // Losers run from the lowest change up: -8, -3, then rows without a value. The other categories
  // run from the highest down, and rows without a value still come last, since presence is
  // compared before direction.
  const bool ascending = category == MarketMoversCategory::Losers;
  std::stable_sort(rows.begin(), rows.end(), [&](const MarketMover& a, const MarketMover& b) {
    const auto& ka = sort_key(a, category);
    const auto& kb = sort_key(b, category);
    if (ka.has_value() != kb.has_value()) return ka.has_value();
    if (ka && *ka != *kb) return ascending ? *ka < *kb : *ka > *kb;
    return a.instrument.symbol < b.instrument.symbol;
  });
}

domain::MarketMovers shape_movers(const domain::MarketMoversSnapshot& snapshot,
                                  const domain::MarketMoversRequest& request, bool stale) {
  auto rows = movers_rows(snapshot, request.category);
  domain::MarketMovers out;
  out.provider = snapshot.provider;
  out.category = request.category;
  out.generated_at = snapshot.generated_at;
  out.stale = stale;
  // Counted before the market cap filter, and filtered_count after it but before the limit. With
  // 120 rows, 45 within the bounds and a limit of 25, the answer reports 120 and 45 and holds 25
  // rows. The cap at 65535 keeps a larger size from wrapping in 16 bits.
  out.category_count = static_cast<std::uint16_t>(std::min<std::size_t>(rows.size(), 65535));
  const bool bounded = request.minimum_market_cap || request.maximum_market_cap;
  if (bounded) {
    std::erase_if(rows, [&](const MarketMover& row) {
      // A row of unknown market cap is dropped only when a bound was given. Both bounds are
      // inclusive.
      if (!row.market_cap) return true;
      if (request.minimum_market_cap && *row.market_cap < *request.minimum_market_cap) return true;
      return request.maximum_market_cap && *row.market_cap > *request.maximum_market_cap;
    });
  }
  out.filtered_count = static_cast<std::uint16_t>(std::min<std::size_t>(rows.size(), 65535));
  // The rows are already sorted, so cutting the tail keeps the top of the category.
  if (rows.size() > request.limit) rows.resize(request.limit);
  out.rows = std::move(rows);
  return out;
}

async::Task<Result<domain::MarketMovers>> get_market_movers(Context& ctx, const domain::MarketMoversRequest& request) {
  if (!market_movers_request_valid(request))
    co_return std::unexpected(app_error_to_command_error(AppErrorKind::InvalidMarketRequest));
  AppState& state = ctx.state();
  auto movers = market_movers_cache(state);
  std::optional<MarketMoversCache::MoversResult> last;
  {
    std::lock_guard lock(movers->mutex);
    // Copied out under the lock, so this call keeps its fallback even if another call replaces the
    // snapshot during the load.
    last = movers->last;
  }
  if (last && async::now() - last->loaded_at < kMoversFresh) co_return shape_movers(last->snapshot, request, false);
  auto source = yfinance_session(state);
  if (!source) {
    // Even without a session an old snapshot is served; the error goes out only when nothing was
    // ever loaded.
    if (last) co_return shape_movers(last->snapshot, request, true);
    co_return std::unexpected(app_error_to_command_error(source.error()));
  }
  auto token = state.shutdown_token().child_token();
  auto load = load_movers(std::move(*source), token.child_token());
  auto loaded = co_await run_provider_operation<domain::MarketMoversSnapshot>(kMoversLimit, "market_movers", token,
                                                                             std::move(load));
  if (!loaded) {
    // The last good snapshot, whatever its age, marked stale.
    if (last) co_return shape_movers(last->snapshot, request, true);
    co_return std::unexpected(app_error_to_command_error(std::move(loaded.error())));
  }
  {
    std::lock_guard lock(movers->mutex);
    // Only a successful load replaces the snapshot and its time, so after a failure the next call
    // tries again.
    movers->last = MarketMoversCache::MoversResult{*loaded, async::now()};
  }
  co_return shape_movers(*loaded, request, false);
}

std::string screen_cache_key(const domain::EquityScreenerRequest& request) {
  domain::EquityScreenerRequest keyed = request;
  // The id names the caller, not the question: without this, two equal screens with different ids
  // would neither share a load nor find each other's result.
  keyed.request_id.clear();
  return json::to_json(keyed);
}

async::Task<std::expected<domain::EquityScreenerResult, AppError>> screen_equities(AppState& state,
                                                                                  domain::EquityScreenerRequest request,
                                                                                  async::CancellationToken token) {
  auto session = screener_session(state);
  if (!session) co_return std::unexpected(std::move(session.error()));
  auto screener = equity_screener(state);
  const std::string key = screen_cache_key(request);
  // A fresh hit returns before the request is registered, so only requests that have to wait can
  // be cancelled by id.
  if (auto hit = cached_screen(*screener, key); hit && fresh(*hit)) {
    hit->result.cached = true;
    co_return std::move(hit->result);
  }
  // The running request answers to its id until it ends; a newer request under the same id
  // keeps its own registration.
  auto registered = screener->requests.insert(request.request_id, token);
  if (!registered) co_return std::unexpected(provider_error_to_app_error(registered.error().kind));
  // The destructor removes the registration on every way out of the coroutine. It uses a reference
  // into the screener, which is still alive then, because the pointer to it was declared earlier
  // and is destroyed later.
  struct Unregister {
    provider::InFlightRequests& table;
    std::string id;
    std::uint64_t registration;
    ~Unregister() { (void)table.remove(id, registration); }
  } unregister{screener->requests, request.request_id, *registered};
  // Everything is captured by value and handed on by value, since the shared load must not depend
  // on the frame of the caller that started it. It follows the token it is given by the single
  // flight, not this caller's own.
  auto load = [screener, session = *session, request, key](async::CancellationToken stop) {
    return shared_screen(screener, session, request, key, std::move(stop));
  };
  auto shared = co_await screener->loads.run(key, token, load);
  // No result at all means this caller's wait ended early, which is reported as a cancellation.
  if (!shared) co_return std::unexpected(provider_error_to_app_error(provider::ProviderErrorKind::Cancelled));
  auto& screened = *shared;
  if (!screened) {
    // A cancelled load gets no stale answer; any other failure does if an entry for the key is
    // still held, however old.
    if (screened.error().kind != provider::ProviderErrorKind::Cancelled) {
      if (auto old = cached_screen(*screener, key)) {
        old->result.stale = true;
        old->result.cached = true;
        co_return std::move(old->result);
      }
    }
    co_return std::unexpected(provider_error_to_app_error(screened.error()));
  }
  co_return std::move(*screened);
}

async::Task<Result<domain::EquityScreenerResult>> get_equity_screener(Context& ctx,
                                                                      const domain::EquityScreenerRequest& request) {
  if (!equity_screener_request_valid(request)) {
    co_return std::unexpected(app_error_to_command_error(AppErrorKind::InvalidMarketRequest));
  }
  AppState& state = ctx.state();
  // The command's token comes from the shutdown token, and screen_equities registers it under the
  // request id, so either a shutdown or a cancel request can end the wait.
  auto screening = screen_equities(state, request, state.shutdown_token().child_token());
  auto screened = co_await std::move(screening);
  if (!screened) co_return std::unexpected(app_error_to_command_error(std::move(screened.error())));
  co_return std::move(*screened);
}

Result<bool> cancel_equity_screener_request(Context& ctx, const std::string& request_id) {
  if (!screener_request_id_valid(request_id))
    return std::unexpected(app_error_to_command_error(AppErrorKind::InvalidMarketRequest));
  // Works on the same table that screen_equities registers in, and so reaches requests started by
  // other calls.
  auto cancelled = equity_screener(ctx.state())->requests.cancel_request(request_id);
  if (!cancelled) return std::unexpected(app_error_to_command_error(provider_error_to_app_error(cancelled.error().kind)));
  return *cancelled;
}

}  // namespace kova::app::commands
