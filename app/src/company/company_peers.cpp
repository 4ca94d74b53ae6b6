// The peer loader over the quote lookup and the instrument resolution cache.
#include "company/company_peers.hpp"

#include "market/market_views.hpp"
#include "kova/async/clock.hpp"
#include "kova/async/runtime.hpp"
#include "kova/async/task.hpp"
#include "kova/storage/instruments.hpp"
#include "kova/text/ascii.hpp"
#include "kova/text/utf8.hpp"
#include "market/quote_lookup.hpp"

namespace kova::app::company_peers {

namespace {

using provider::ProviderResult;

// Loads all peers of a ticker concurrently and returns them in table order. load_peers reads the
// instrument cache once, spawns one load_peer for each peer with a ticker, then joins them in the
// order they were started. load_peer quotes a cached instrument directly or resolves the ticker
// first, and its flag marks results worth writing back. A provider error met while joining cancels
// the shared token, and the first failure becomes the result; the cache is written only when no
// load failed.
struct PeerLoad {
  domain::CompanyPeer row;
  bool newly_resolved = false;
};

async::Task<ProviderResult<PeerLoad>> load_peer(std::shared_ptr<provider::MarketDataProvider> lse,
                                               std::shared_ptr<provider::MarketDataProvider> yahoo,
                                               domain::CompanyPeer row,
                                               std::optional<domain::RealtimeInstrument> cached,
                                               async::CancellationToken token) {
  PeerLoad out{std::move(row), false};
  auto& peer = out.row;
  if (cached) {
    // Copied into the row before the next line moves the instrument away.
    peer.realtime_instrument = *cached;
    auto quote = co_await quote_lookup::quote_resolved(*lse, yahoo.get(), std::move(*cached), token);
    if (!quote) co_return std::unexpected(quote.error());
    // No quote is not an error: the row keeps its instrument and ends as Unavailable.
    if (*quote) {
      peer.change_percent = quote_lookup::quote_percent_change(**quote);
      peer.quote = std::move(**quote);
    }
  } else {
    // The ticker is dereferenced unchecked: load_peers spawns a load only for rows that have one.
    quote_lookup::InstrumentQuery query{*peer.ticker, peer.name, std::nullopt, std::nullopt, std::nullopt, std::nullopt};
    auto resolved = co_await quote_lookup::resolve_quote(*lse, yahoo.get(), std::move(query), token);
    if (!resolved) co_return std::unexpected(resolved.error());
    if (*resolved) {
      out.newly_resolved = true;
      peer.realtime_instrument = std::move((*resolved)->instrument);
      peer.quote = std::move((*resolved)->quote);
      peer.change_percent = (*resolved)->change_percent;
    }
  }
  peer.state = peer.quote ? domain::MarketItemState::Ready : domain::MarketItemState::Unavailable;
  co_return out;
}

}  // namespace

async::Task<ProviderResult<domain::CompanyPeers>> load_peers(const PeerTable& table, std::string ticker,
                                                            std::shared_ptr<provider::MarketDataProvider> lse,
                                                            std::shared_ptr<provider::MarketDataProvider> yahoo,
                                                            std::shared_ptr<storage::Store> store,
                                                            async::CancellationToken token) {
  domain::CompanyPeers out;
  out.ticker = text::to_ascii_upper(text::trim(ticker));
  out.as_of = table.as_of;
  auto subject = table.subjects.find(out.ticker);
  if (subject == table.subjects.end()) co_return out;

  const auto provider_id = lse->id();
  commands::CachedMap cached;
  if (store) {
    const auto start = timetext::Instant(async::wall_now());
    // Named: GCC 12 destroys a capturing lambda passed into a co_await twice.
    auto read = [store, provider_id, start] { return commands::cached_instruments(*store, provider_id, start); };
    cached = co_await async::run_blocking(std::move(read));
  }
  // Every listed peer at once, in the table's order.
  std::vector<async::JoinHandle<ProviderResult<PeerLoad>>> loads;
  // One slot per listed peer: a finished row for a peer without a ticker, nullopt for one that is
  // loading. Tickers A, none, B give [nullopt, row, nullopt] and two loads, so the second empty
  // slot belongs to loads[1].
  std::vector<std::optional<domain::CompanyPeer>> fixed;
  for (const auto& [peer_ticker, name] : subject->second) {
    domain::CompanyPeer row;
    row.name = name;
    if (peer_ticker.empty()) {
      fixed.emplace_back(std::move(row));
      continue;
    }
    row.ticker = peer_ticker;
    std::optional<domain::RealtimeInstrument> hit;
    if (auto it = cached.find(peer_ticker); it != cached.end()) hit = it->second.instrument;
    fixed.emplace_back(std::nullopt);
    loads.push_back(async::spawn(load_peer(lse, yahoo, std::move(row), std::move(hit), token)));
  }
  std::vector<storage::instruments::InstrumentCacheEntry> resolved;
  std::optional<provider::ProviderError> failure;
  std::size_t next = 0;
  for (auto& slot : fixed) {
    if (slot) {
      out.peers.push_back(std::move(*slot));
      continue;
    }
    // `next` moves on for failed loads too, which keeps slots and handles in step, and every load
    // is joined before the function returns.
    auto joined = co_await loads[next++].join();
    if (!joined) {
      if (!failure) failure = provider::ProviderError{false, provider_id, provider::ProviderErrorKind::Cancelled};
      continue;
    }
    if (!*joined) {
      // Kept only if none came before, so the cancellations that follow from the line below cannot
      // replace the cause.
      if (!failure) failure = joined->error();
      token.cancel();  // the others are of no use any more
      continue;
    }
    auto& load = **joined;
    // Only fresh resolutions with a quote are written back, since the entry needs the provider
    // that gave the quote.
    if (load.newly_resolved && load.row.realtime_instrument && load.row.quote) {
      resolved.push_back({*load.row.ticker, *load.row.realtime_instrument, load.row.quote->provider});
    }
    out.peers.push_back(std::move(load.row));
  }
  if (failure) co_return std::unexpected(*failure);
  if (store && !resolved.empty()) {
    // The write's result is dropped: the peers are complete without it, and an entry not stored is
    // resolved again next time.
    auto write = [store, provider_id, resolved = std::move(resolved)] {
      (void)storage::instruments::store(*store, provider_id, resolved);
    };
    co_await async::run_blocking(std::move(write));
  }
  co_return out;
}

}  // namespace kova::app::company_peers
