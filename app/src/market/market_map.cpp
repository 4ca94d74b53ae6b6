// The intraday market map service and its command.
#include "market/market_map.hpp"

#include "commands/provider_operation.hpp"
#include "core/state.hpp"
#include "providers/yahoo_clients.hpp"
#include "kova/async/clock.hpp"
#include "kova/async/task.hpp"

namespace kova::app::intraday_market_map {

namespace {

using provider::ProviderError;
using provider::ProviderErrorKind;
using provider::ProviderResult;

async::Task<ProviderResult<domain::IntradayMarketMap>> load(std::shared_ptr<provider::IntradayMarketMapSource> source,
                                                            domain::IntradayMarketMapIndex index,
                                                            async::CancellationToken token) {
  co_return co_await source->load_intraday_market_map(index, std::move(token));
}

}  // namespace

async::Task<ProviderResult<domain::IntradayMarketMap>> market_map(
    MarketMapCache& services, std::shared_ptr<provider::IntradayMarketMapSource> source,
    domain::IntradayMarketMapIndex index, async::CancellationToken token) {
  const ProviderError cancelled{false, source->id(), ProviderErrorKind::Cancelled};
  {
    auto locking = services.maps.lock();
    auto guard = co_await token.run_until_cancelled(std::move(locking));
    if (!guard) co_return std::unexpected(cancelled);
    auto& maps = **guard;
    if (auto it = maps.find(index); it != maps.end() && async::now() - it->second.stored_at < kFresh) {
      co_return it->second.map;
    }
  }
  // The lock is not held over the load: a reader of the stored map never waits for the network.
  auto loading = load(source, index, token.child_token());
  auto limited = async::with_timeout(std::move(loading), kLoadLimit);
  auto raced = co_await token.run_until_cancelled(std::move(limited));
  if (!raced) co_return std::unexpected(cancelled);
  std::optional<ProviderError> failure;
  if (!*raced) {
    failure = ProviderError{true, source->id(), ProviderErrorKind::Unavailable};  // timed out
  } else if (!**raced) {
    failure = (**raced).error();
    if (failure->kind == ProviderErrorKind::Cancelled) co_return std::unexpected(*failure);
  }
  auto guard = co_await services.maps.lock();
  if (failure) {
    auto it = guard->find(index);
    if (it == guard->end()) co_return std::unexpected(*failure);
    auto last = it->second.map;
    last.stale = true;
    co_return last;
  }
  auto map = std::move(***raced);
  guard->insert_or_assign(index, MarketMapCache::StoredMarketMap{map, async::now()});
  co_return map;
}

async::Task<std::optional<domain::IntradayMarketMap>> cached_map(MarketMapCache& services,
                                                                 domain::IntradayMarketMapIndex index) {
  auto guard = co_await services.maps.lock();
  auto it = guard->find(index);
  if (it == guard->end()) co_return std::nullopt;
  co_return it->second.map;
}

}  // namespace kova::app::intraday_market_map

namespace kova::app {

std::shared_ptr<intraday_market_map::MarketMapCache> market_map_cache(AppState& state) {
  auto& slot = state.market_map_cache_slot();
  if (const auto* held = slot.get()) return *held;
  return slot.offer(std::make_shared<intraday_market_map::MarketMapCache>());
}

}  // namespace kova::app

namespace kova::app::commands {

async::Task<Result<domain::IntradayMarketMap>> get_intraday_market_map(Context& ctx,
                                                                      const domain::IntradayMarketMapRequest& request) {
  AppState& state = ctx.state();
  auto source = intraday_market_map_source(state);
  if (!source) co_return std::unexpected(app_error_to_command_error(std::move(source.error())));
  auto token = state.shutdown_token().child_token();
  auto load = intraday_market_map::market_map(*market_map_cache(state), std::move(*source), request.index,
                                              token.child_token());
  // The map's own 35 s limit answers the stale copy; this one only bounds the wait for the store.
  auto map = co_await run_provider_operation<domain::IntradayMarketMap>(
      intraday_market_map::kLoadLimit + std::chrono::seconds(5), "intraday_market_map", token, std::move(load));
  if (!map) co_return std::unexpected(app_error_to_command_error(std::move(map.error())));
  co_return std::move(*map);
}

}  // namespace kova::app::commands
