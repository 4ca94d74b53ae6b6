// The market overview, forex matrix and sector rotation: each entry resolved and priced by
// the quote lookup (LSE first, Yahoo as the fallback); forex pairs and sector funds keep the
// instruments they resolved in the store for seven days.
#include "market/market_views.hpp"

#include <algorithm>

#include "request_checks/market_checks.hpp"
#include "commands/provider_operation.hpp"
#include "providers/lse_clients.hpp"
#include "core/state.hpp"
#include "providers/yahoo_clients.hpp"
#include "kova/async/runtime.hpp"
#include "kova/async/task.hpp"
#include "kova/log/log.hpp"
#include "kova/provider/yfinance/provider.hpp"
#include "kova/storage/store.hpp"
#include "market/quote_lookup.hpp"

namespace kova::app::commands {

// Builds the three market views in the same way: a fixed or requested list of entries becomes row
// plans, load_rows prices the plans at the same time, and the command puts the rows into its
// answer by position. Inside a row two limits are nested, the row's own and that of each primary
// search or quote, while the view's limit covers the whole load. The forex and sector commands
// read the stored instruments before the load and write them back after it; the overview does
// neither. A row that cannot be priced still keeps its place in the answer.
const std::array<ForexPair, 12> kForexPairs = {{
    {"EUR", "EURUSD", "EUR/USD", "EURUSD=X", false}, {"JPY", "USDJPY", "USD/JPY", "USDJPY=X", true},
    {"GBP", "GBPUSD", "GBP/USD", "GBPUSD=X", false}, {"CHF", "USDCHF", "USD/CHF", "USDCHF=X", true},
    {"CAD", "USDCAD", "USD/CAD", "USDCAD=X", true},  {"AUD", "AUDUSD", "AUD/USD", "AUDUSD=X", false},
    {"NZD", "NZDUSD", "NZD/USD", "NZDUSD=X", false}, {"HKD", "USDHKD", "USD/HKD", "USDHKD=X", true},
    {"NOK", "USDNOK", "USD/NOK", "USDNOK=X", true},  {"SEK", "USDSEK", "USD/SEK", "USDSEK=X", true},
    {"CNY", "USDCNH", "USD/CNH", "USDCNH=X", true},  {"INR", "USDINR", "USD/INR", "USDINR=X", true},
}};

// The sector funds that stand for the eleven sectors.
const std::array<SectorEtf, 11> kSectorEtfs = {{
    {"Technology", "XLK"},
    {"Healthcare", "XLV"},
    {"Financial Services", "XLF"},
    {"Consumer Cyclical", "XLY"},
    {"Consumer Defensive", "XLP"},
    {"Energy", "XLE"},
    {"Industrials", "XLI"},
    {"Utilities", "XLU"},
    {"Communication Services", "XLC"},
    {"Real Estate", "XLRE"},
    {"Basic Materials", "XLB"},
}};

namespace {

using provider::MarketDataProvider;
using provider::ProviderResult;

// Wall time, for the answers' stamps and the cache cutoff; the sector load's duration is measured
// with async::now instead.
timetext::Instant wall_instant() { return timetext::Instant(async::wall_now()); }

// The primary provider as a view's rows use it: each search and quote ends after
// kPrimaryCallLimit as unavailable (the call itself is cancelled).
class LimitedPrimary final : public MarketDataProvider {
 public:
  explicit LimitedPrimary(std::shared_ptr<MarketDataProvider> inner) : inner_(std::move(inner)) {}
  provider::ProviderId id() const noexcept override { return inner_->id(); }
  std::span<const provider::ProviderCapability> capabilities() const noexcept override { return inner_->capabilities(); }
  // Passed through without a limit, as is history: only search and quote are cut short.
  async::Task<ProviderResult<void>> test_connection(async::CancellationToken token) override {
    co_return co_await inner_->test_connection(std::move(token));
  }
  async::Task<ProviderResult<std::vector<domain::InstrumentSearchHit>>> search(domain::InstrumentSearchRequest request,
                                                                              async::CancellationToken token) override {
    auto call = inner_->search(std::move(request), token.child_token());
    auto done = co_await async::with_timeout(std::move(call), kPrimaryCallLimit);
    // An empty result means the limit passed. An error from the provider itself arrives inside the
    // result and is handed on unchanged.
    if (!done) co_return std::unexpected(timed_out());
    co_return std::move(*done);
  }
  async::Task<ProviderResult<domain::Quote>> quote(domain::QuoteRequest request, async::CancellationToken token) override {
    auto call = inner_->quote(std::move(request), token.child_token());
    auto done = co_await async::with_timeout(std::move(call), kPrimaryCallLimit);
    if (!done) co_return std::unexpected(timed_out());
    co_return std::move(*done);
  }
  async::Task<ProviderResult<domain::PriceHistory>> history(domain::HistoryRequest request,
                                                           async::CancellationToken token) override {
    co_return co_await inner_->history(std::move(request), std::move(token));
  }

 private:
  // The kind must not be Cancelled: load_row takes that as the end of the whole view, while
  // Unavailable costs at most this row. One search and one quote that both run out use 20 of the
  // row's 25 seconds.
  provider::ProviderError timed_out() const {
    return provider::ProviderError{true, inner_->id(), provider::ProviderErrorKind::Unavailable};
  }
  std::shared_ptr<MarketDataProvider> inner_;
};

// The primary is set whenever providers() succeeds; the keyless one may be null. Each row's
// coroutine holds its own copy, which keeps both alive while it runs.
struct ViewProviders {
  std::shared_ptr<MarketDataProvider> primary;
  std::shared_ptr<MarketDataProvider> keyless;
};

std::expected<ViewProviders, AppError> providers(AppState& state) {
  auto primary = lse_client(state, provider::ProviderCapability::Quote);
  if (!primary) return std::unexpected(primary.error());
  ViewProviders out{std::make_shared<LimitedPrimary>(std::move(*primary)), nullptr};
  // A missing Yahoo session is no failure: the rows then run with a null fallback. Only a missing
  // primary client stops the view.
  if (auto yahoo = yfinance_session(state)) out.keyless = std::move(*yahoo);
  return out;
}

// One entry: a cached instrument is only priced; anything else goes through the whole chain.
// Only Cancelled fails the load: another provider error leaves the entry unpriced.
async::Task<ProviderResult<LoadRow>> load_row(ViewProviders providers, std::string key,
                                              quote_lookup::InstrumentQuery query,
                                              std::optional<domain::RealtimeInstrument> cached,
                                              async::CancellationToken token) {
  // The row starts with neither instrument nor quote, and every early return below hands back as
  // much as has been found by then.
  LoadRow row{std::move(key), std::nullopt, std::nullopt};
  if (cached) {
    // Copied before the call below moves the cached value away, so the row keeps its instrument
    // even when pricing fails.
    row.instrument = *cached;
    auto quote = co_await quote_lookup::quote_resolved(*providers.primary, providers.keyless.get(), std::move(*cached),
                                                       token, query.keyless_symbol);
    if (!quote) {
      if (quote.error().kind == provider::ProviderErrorKind::Cancelled) co_return std::unexpected(quote.error());
      co_return row;
    }
    row.quote = std::move(*quote);
    co_return row;
  }
  auto resolved = co_await quote_lookup::resolve_quote(*providers.primary, providers.keyless.get(), std::move(query),
                                                       token);
  if (!resolved) {
    if (resolved.error().kind == provider::ProviderErrorKind::Cancelled) co_return std::unexpected(resolved.error());
    co_return row;
  }
  // The lookup can succeed and still hold nothing; the row then stays empty, just as after an
  // ordinary provider error.
  if (*resolved) {
    row.instrument = std::move((*resolved)->instrument);
    row.quote = std::move((*resolved)->quote);
  }
  co_return row;
}

// What one row needs before it starts. The key becomes the row's symbol, and refresh_cache later
// writes or deletes under that same text, so it must match the key the cache was read with.
struct RowPlan {
  std::string key;
  quote_lookup::InstrumentQuery query;
  std::optional<domain::RealtimeInstrument> cached;
};

// One row under its own limit: past it, the row is unpriced and the view goes on without it.
async::Task<ProviderResult<LoadRow>> limited_row(ViewProviders providers, RowPlan plan, async::CancellationToken token) {
  // Made first, because the next statement moves the key out of the plan. A row that times out
  // comes back without an instrument even if it had a cached one.
  LoadRow unpriced{plan.key, std::nullopt, std::nullopt};
  auto load = load_row(std::move(providers), std::move(plan.key), std::move(plan.query), std::move(plan.cached),
                       token.child_token());
  auto row = co_await async::with_timeout(std::move(load), kMarketRowLimit);
  if (row) co_return std::move(*row);
  log::warn("kova.market", "market_row_timed_out", {{"symbol", unpriced.symbol}});
  co_return unpriced;
}

// Every row at once (the providers' pacing spaces their requests), in the plans' order.
async::Task<ProviderResult<std::vector<LoadRow>>> load_rows(ViewProviders providers, std::vector<RowPlan> plans,
                                                            async::CancellationToken token) {
  std::vector<async::JoinHandle<ProviderResult<LoadRow>>> loads;
  loads.reserve(plans.size());
  // Each row gets its own copy of the providers and the token, since the spawned coroutines run on
  // independently of this loop.
  for (auto& plan : plans) loads.push_back(async::spawn(limited_row(providers, std::move(plan), token)));
  std::vector<LoadRow> rows;
  rows.reserve(loads.size());
  std::optional<provider::ProviderError> failure;
  for (auto& load : loads) {
    // The handles are joined in the order they were spawned, so the rows follow the plans however
    // the loads finish. Every handle is joined even after a failure, so no row is still running
    // when this returns.
    auto joined = co_await load.join();
    if (!joined || !*joined) {
      // Only cancellation fails a row; the others are of no use then.
      if (!failure) {
        // The first failure met in join order is the one reported; a task that ended without a
        // result counts as cancelled.
        failure = joined ? (*joined).error()
                         : provider::ProviderError{true, providers.primary->id(), provider::ProviderErrorKind::Cancelled};
      }
      token.cancel();
      continue;
    }
    rows.push_back(std::move(**joined));
  }
  // Rows are returned only if none failed, so on success there is one row for each plan. The
  // commands rely on this when they index rows by the position of their entry.
  if (failure) co_return std::unexpected(*failure);
  co_return rows;
}

// Only the quote decides: a row that has an instrument but no price is still unavailable.
domain::MarketItemState state_of(const LoadRow& row) {
  return row.quote ? domain::MarketItemState::Ready : domain::MarketItemState::Unavailable;
}

// The store when there is one; the caches are best effort.
std::shared_ptr<storage::Store> store_of(AppState& state) {
  // An error from opening the store becomes null here, which read_cache answers with an empty map
  // and write_cache by doing nothing. The view then loads as if nothing had been cached.
  auto store = state.store();
  if (!store) return nullptr;
  return *store;
}

async::Task<CachedMap> read_cache(std::shared_ptr<storage::Store> store, domain::ProviderId provider,
                                  timetext::Instant start) {
  if (!store) co_return CachedMap{};
  // Named: GCC 12 destroys a capturing lambda passed into a co_await twice.
  auto read = [store, provider, start] { return cached_instruments(*store, provider, start); };
  // The store is read on the blocking side, away from the coroutines. The closure owns a share of
  // the store, so the store outlives the read.
  co_return co_await async::run_blocking(std::move(read));
}

async::Task<void> write_cache(std::shared_ptr<storage::Store> store, domain::ProviderId provider, CachedMap cached,
                              std::vector<LoadRow> rows, std::size_t max_rows) {
  if (!store) co_return;
  // The closure owns copies of all it uses, so nothing in it depends on the command's frame.
  auto write = [store, provider, cached = std::move(cached), rows = std::move(rows), max_rows] {
    refresh_cache(*store, provider, cached, rows, max_rows);
  };
  co_await async::run_blocking(std::move(write));
}

// Pairs each entry with its stored instrument, if there is one, keeping the order of the entries.
// A hit makes load_row skip the resolving step; a miss sends the query through the whole chain.
std::vector<RowPlan> plans_of(std::vector<std::pair<std::string, quote_lookup::InstrumentQuery>> entries,
                              const CachedMap& cached) {
  std::vector<RowPlan> plans;
  for (auto& [key, query] : entries) {
    std::optional<domain::RealtimeInstrument> hit;
    if (auto it = cached.find(key); it != cached.end()) hit = it->second.instrument;
    plans.push_back(RowPlan{key, std::move(query), std::move(hit)});
  }
  return plans;
}

}  // namespace

CachedMap cached_instruments(storage::Store& store, domain::ProviderId provider, timetext::Instant load_start) {
  // The cutoff is counted from the start of the load, not from the moment of the read: 604,800
  // seconds back, which is seven days.
  const auto cutoff = load_start - std::chrono::duration_cast<std::chrono::nanoseconds>(kInstrumentCacheAge);
  // In the stamps' own form ("+00:00"): the rows are compared as text.
  auto rows = storage::instruments::cached(store, provider, timetext::format_rfc3339(cutoff, timetext::Offset::PlusZero));
  // A failed read looks like an empty cache, so the price of a store error is that every entry is
  // resolved again.
  if (!rows) return {};
  return std::move(*rows);
}

void refresh_cache(storage::Store& store, domain::ProviderId provider, const CachedMap& cached,
                   const std::vector<LoadRow>& rows, std::size_t max_rows) {
  std::vector<storage::instruments::InstrumentCacheEntry> writes;
  std::vector<std::string> deletes;
  // Rows past max_rows are neither written nor deleted. With 11 rows and a limit of 12, all 11 are
  // looked at.
  const std::size_t count = std::min(rows.size(), max_rows);
  for (std::size_t i = 0; i < count; ++i) {
    const auto& row = rows[i];
    if (row.quote) {
      // The entry is filed under the provider given to this function but also records who priced
      // it, which may be the fallback. A quote without an instrument leaves nothing to store.
      if (row.instrument) writes.push_back({row.symbol, *row.instrument, row.quote->provider});
    } else if (cached.contains(row.symbol)) {
      // A cached symbol that got no price is dropped whatever the cause, a timeout included, so
      // the next load resolves it afresh instead of pricing the same instrument again. Symbols
      // that were not cached need no delete.
      deletes.push_back(row.symbol);
    }
  }
  (void)storage::instruments::store(store, provider, writes);
  (void)storage::instruments::remove(store, provider, deletes);
}

void log_sector_load(domain::ProviderId primary, const std::vector<LoadRow>& rows, std::size_t cached,
                     std::chrono::nanoseconds elapsed) {
  // Leaves before the counting when the line would not be written anyway.
  if (!log::enabled(log::Level::Info)) return;
  std::size_t priced_by_primary = 0, fallback = 0;
  for (const auto& row : rows) {
    if (!row.quote) continue;
    // Any provider other than the primary counts as the fallback. With 11 rows, 8 priced by the
    // primary and 2 by another, the line reports 1 unpriced.
    if (row.quote->provider == primary) ++priced_by_primary;
    else ++fallback;
  }
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(elapsed);
  // Whole seconds and the rest are converted apart, and the part below a millisecond is cut off:
  // 2.3456 seconds gives 2 * 1000 + 345 = 2345.
  const long long elapsed_ms =
      seconds.count() * 1000 + std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed - seconds).count() / 1'000'000;
  log::info("kova.market", "sector_rotation_loaded",
            {{"elapsed_ms", elapsed_ms},
             {"primary", priced_by_primary},
             {"fallback", fallback},
             {"unpriced", rows.size() - priced_by_primary - fallback},
             {"cached", cached}});
}

// Unlike the other two views this one takes its entries from the request, so they are checked
// before any provider is looked up.
async::Task<Result<domain::MarketOverview>> get_market_overview(Context& ctx,
                                                                const domain::MarketOverviewRequest& request) {
  if (!market_overview_request_valid(request))
    co_return std::unexpected(app_error_to_command_error(AppErrorKind::InvalidMarketRequest));
  AppState& state = ctx.state();
  auto sources = providers(state);
  if (!sources) co_return std::unexpected(app_error_to_command_error(std::move(sources.error())));
  const auto requested_at = wall_instant();
  std::vector<RowPlan> plans;
  for (const auto& item : request.items) {
    quote_lookup::InstrumentQuery query{std::string(item.symbol), item.label, item.asset_class, item.provider_symbol,
                                        item.provider_dataset, std::nullopt};
    // No cached instrument is given, so each item goes through the full resolving chain on every
    // call.
    plans.push_back(RowPlan{item.symbol, std::move(query), std::nullopt});
  }
  // The command's token descends from the shutdown token and the load's token from the command's,
  // so a shutdown reaches every row.
  auto token = state.shutdown_token().child_token();
  auto load = load_rows(*sources, std::move(plans), token.child_token());
  auto rows = co_await run_provider_operation<std::vector<LoadRow>>(kMarketViewLimit, "market_overview", token,
                                                                    std::move(load));
  if (!rows) co_return std::unexpected(app_error_to_command_error(std::move(rows.error())));
  domain::MarketOverview out;
  out.provider = domain::ProviderId::LondonStrategicEdge;
  out.requested_at = requested_at;
  for (std::size_t i = 0; i < request.items.size(); ++i) {
    const auto& item = request.items[i];
    auto& row = (*rows)[i];
    domain::MarketOverviewItem entry;
    entry.section = item.section;
    entry.symbol = item.symbol;
    entry.label = item.label;
    // The state and the percentage are read before the quote is moved out below. Moving from an
    // optional leaves it engaged, so a later read would find a value already emptied.
    entry.state = state_of(row);
    if (row.quote) entry.change_percent = quote_lookup::quote_percent_change(*row.quote);
    entry.realtime_instrument = std::move(row.instrument);
    entry.quote = std::move(row.quote);
    out.items.push_back(std::move(entry));
  }
  co_return out;
}

// Takes no request: its rows are the table's pairs, and the loop below matches table and rows by
// index.
async::Task<Result<domain::ForexMatrix>> get_forex_matrix(Context& ctx) {
  AppState& state = ctx.state();
  auto sources = providers(state);
  if (!sources) co_return std::unexpected(app_error_to_command_error(std::move(sources.error())));
  const auto requested_at = wall_instant();
  // The wrapper answers with the id of the provider it wraps, so the cache is read and written
  // under the real provider.
  const auto primary_id = sources->primary->id();
  auto store = store_of(state);
  auto cached = co_await read_cache(store, primary_id, requested_at);
  std::vector<std::pair<std::string, quote_lookup::InstrumentQuery>> entries;
  for (const auto& pair : kForexPairs) {
    // The Yahoo symbol travels in the query because a cached instrument skips resolving, and the
    // fallback still has to know what to ask for: "EURUSD=X" for the pair stored as "EURUSD".
    quote_lookup::InstrumentQuery query{std::string(pair.symbol), std::string(pair.display), domain::AssetClass::Currency,
                                        std::nullopt, std::nullopt, std::string(pair.yahoo_symbol)};
    entries.emplace_back(std::string(pair.symbol), std::move(query));
  }
  auto token = state.shutdown_token().child_token();
  auto load = load_rows(*sources, plans_of(std::move(entries), cached), token.child_token());
  auto rows = co_await run_provider_operation<std::vector<LoadRow>>(kMarketViewLimit, "forex_matrix", token,
                                                                    std::move(load));
  if (!rows) co_return std::unexpected(app_error_to_command_error(std::move(rows.error())));
  // The rows are passed as a copy, because the loop below moves their contents into the legs. The
  // answer waits for this write, but a failed write does not fail the answer.
  co_await write_cache(store, primary_id, std::move(cached), *rows, kForexPairs.size());
  domain::ForexMatrix out;
  out.provider = primary_id;
  out.requested_at = requested_at;
  // USD comes first and has no leg of its own, so there are 13 currencies for 12 legs, and the
  // currency at i + 1 belongs to leg i.
  out.currencies.push_back("USD");
  for (std::size_t i = 0; i < kForexPairs.size(); ++i) {
    out.currencies.emplace_back(kForexPairs[i].currency);
    auto& row = (*rows)[i];
    domain::ForexLeg leg;
    // The leg carries the table's currency, not letters cut from the symbol: the USDCNH pair fills
    // the CNY leg.
    leg.currency = std::string(kForexPairs[i].currency);
    // Pairs differ in direction: EURUSD is dollars per euro, USDJPY is yen per dollar. At 150 yen
    // per dollar, one yen is 1 / 150, about 0.0067 dollars. The quote itself is passed on as it
    // came, and this flag tells the reader to turn it over.
    leg.invert = kForexPairs[i].usd_is_base;
    leg.state = state_of(row);
    leg.realtime_instrument = std::move(row.instrument);
    leg.quote = std::move(row.quote);
    out.legs.push_back(std::move(leg));
  }
  co_return out;
}

async::Task<Result<domain::SectorRotation>> get_sector_rotation(Context& ctx) {
  AppState& state = ctx.state();
  auto sources = providers(state);
  if (!sources) co_return std::unexpected(app_error_to_command_error(std::move(sources.error())));
  // Taken before the cache is read, so the logged duration covers the read, the load, the write
  // and the sort.
  const auto started = async::now();
  const auto requested_at = wall_instant();
  const auto primary_id = sources->primary->id();
  auto store = store_of(state);
  auto cached = co_await read_cache(store, primary_id, requested_at);
  // Counted now because the map is moved into write_cache before the count is logged.
  const std::size_t cached_count = cached.size();
  std::vector<std::pair<std::string, quote_lookup::InstrumentQuery>> entries;
  for (const auto& fund : kSectorEtfs) {
    // The ticker is the only symbol given, with no separate one for the keyless provider.
    quote_lookup::InstrumentQuery query{std::string(fund.ticker), std::string(fund.sector), domain::AssetClass::Etf,
                                        std::nullopt, std::nullopt, std::nullopt};
    entries.emplace_back(std::string(fund.ticker), std::move(query));
  }
  auto token = state.shutdown_token().child_token();
  auto load = load_rows(*sources, plans_of(std::move(entries), cached), token.child_token());
  auto rows = co_await run_provider_operation<std::vector<LoadRow>>(kMarketViewLimit, "sector_rotation", token,
                                                                    std::move(load));
  if (!rows) co_return std::unexpected(app_error_to_command_error(std::move(rows.error())));
  co_await write_cache(store, primary_id, std::move(cached), *rows, rows->size());
  domain::SectorRotation out;
  out.provider = primary_id;
  out.requested_at = requested_at;
  for (std::size_t i = 0; i < kSectorEtfs.size(); ++i) {
    auto& row = (*rows)[i];
    domain::SectorRotationRow entry;
    entry.sector = std::string(kSectorEtfs[i].sector);
    entry.ticker = std::string(kSectorEtfs[i].ticker);
    entry.state = state_of(row);
    if (row.quote) entry.change_percent = quote_lookup::quote_percent_change(*row.quote);
    // Copied rather than moved, because the log call at the end still reads the quotes from these
    // rows.
    entry.realtime_instrument = row.instrument;
    entry.quote = row.quote;
    out.sectors.push_back(std::move(entry));
  }
  // Strongest first; rows without a change last, by ticker.
  std::stable_sort(out.sectors.begin(), out.sectors.end(), [](const auto& a, const auto& b) {
    // This test must come first: once it is passed, both changes are present or both are missing,
    // so the next line can read b's value after testing only a's.
    if (a.change_percent.has_value() != b.change_percent.has_value()) return a.change_percent.has_value();
    if (a.change_percent && *a.change_percent != *b.change_percent) return *a.change_percent > *b.change_percent;
    return a.ticker < b.ticker;
  });
  log_sector_load(primary_id, *rows, cached_count, async::now() - started);
  co_return out;
}

}  // namespace kova::app::commands
