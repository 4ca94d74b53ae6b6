// The stream endpoint: the pool as the live stream, the catalogue exchange as a symbol set.
#include "kova/provider/lse/realtime/stream_endpoint.hpp"

#include "../ascii.hpp"
#include "kova/async/task.hpp"
#include "kova/log/log.hpp"
#include "kova/provider/lse/realtime/pool.hpp"
#include "kova/provider/lse/realtime/stream_catalogue.hpp"

namespace kova::provider::lse::realtime {

// Binds a key and connection settings to the two uses of the stream service: run hands them to the
// pool for live prices, and stream_catalogue fetches the list of symbols. Both read the same
// access_, so the endpoint must outlive the tasks it returns.
LseStreamEndpoint::LseStreamEndpoint(secret_store::SecretBytes key, StreamConnect connect)
    : access_{std::make_shared<const secret_store::SecretBytes>(std::move(key)), std::move(connect)} {}

async::Task<ProviderResult<void>> LseStreamEndpoint::run(async::watch::Receiver<StreamDemand> demand,
                                                         async::mpsc::Sender<StreamTick> ticks,
                                                         async::watch::Sender<StreamStatus> status,
                                                         async::CancellationToken stop) {
  co_return co_await run_pool(access_, std::move(demand), std::move(ticks), std::move(status), std::move(stop));
}

// Gives an empty optional when the list could not be had, which differs from an empty set, where
// the exchange worked but yielded no usable symbol.
async::Task<std::optional<SymbolSet>> LseStreamEndpoint::stream_catalogue(async::CancellationToken token) {
  auto rows = co_await fetch_stream_catalogue(access_.key->view(), access_.connect, std::move(token));
  if (!rows) {
    if (log::enabled(log::Level::Warn)) {
      log::warn("kova.lse_stream", "catalogue_unavailable", {{"kind", kind_name(rows.error().kind)}});
    }
    co_return std::nullopt;
  }
  SymbolSet symbols;
  for (const auto& row : *rows) {
    // Rows without a usable stream symbol are dropped and duplicates merge in the set, so the
    // logged count can be lower than the number of rows.
    auto symbol = stream_symbol(row.symbol);
    if (!symbol.empty()) symbols.insert(std::move(symbol));
  }
  if (log::enabled(log::Level::Info)) log::info("kova.lse_stream", "catalogue_loaded", {{"symbols", symbols.size()}});
  co_return symbols;
}

}  // namespace kova::provider::lse::realtime
