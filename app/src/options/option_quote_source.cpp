// The option quote source resolution and the last-good chain snapshots.
#include "options/option_quote_source.hpp"

#include <vector>

#include "brokers/ibkr_link.hpp"
#include "settings/settings_reads.hpp"
#include "core/state.hpp"
#include "kova/async/clock.hpp"
#include "kova/async/runtime.hpp"
#include "kova/async/task.hpp"
#include "kova/domain/option_fields.hpp"
#include "options/option_chain_session.hpp"
#include "options/options_chain.hpp"

namespace kova::app {

namespace oc = domain::options_chain;
using secret_store::SecretBytes;

std::string option_quote_source_label(const OptionQuoteSource& source) {
  switch (source.kind) {
    case OptionQuoteSource::Kind::InteractiveBrokers:
      return "ibkr";
    case OptionQuoteSource::Kind::Unavailable:
      return "none";
    case OptionQuoteSource::Kind::Alpaca:
      break;
  }
  return source.feed == domain::AlpacaOptionFeed::Opra ? "alpaca:opra" : "alpaca:indicative";
}

namespace option_quote_source {

namespace {

OptionQuoteSource unavailable(std::string reason) {
  OptionQuoteSource s;
  s.kind = OptionQuoteSource::Kind::Unavailable;
  s.reason = std::move(reason);
  return s;
}

OptionQuoteSource alpaca(AlpacaCredentials credentials, domain::AlpacaOptionFeed feed) {
  OptionQuoteSource s;
  s.kind = OptionQuoteSource::Kind::Alpaca;
  s.credentials = std::move(credentials);
  s.feed = feed;
  return s;
}

async::Task<domain::OptionsPreferences> stored_preferences(AppState& state) {
  auto store = state.store();
  if (!store) co_return domain::OptionsPreferences{};
  auto settings = co_await load_service_settings(std::move(*store));
  if (!settings) co_return domain::OptionsPreferences{};
  co_return settings->options;
}

// "100.004" and "100.00" both give "100": two places, ties to even, trailing zeros dropped.
std::string spot_key_text(const Decimal& spot) { return spot.round_dp(2).normalized().to_string(); }

}  // namespace

async::Task<std::expected<Resolved, AppError>> resolve_source(AppState& state, bool for_visuals) {
  const auto preferences = co_await stored_preferences(state);
  auto credentials = co_await async::run_blocking([&state] { return load_alpaca_credentials(state); });
  if (!credentials) co_return std::unexpected(credentials.error());
  auto link = ibkr_link(state);
  const bool connected = co_await ibkr::is_connected(std::move(link));

  Resolved out;
  switch (preferences.chain_source) {
    case domain::OptionChainSource::Auto:
      if (*credentials) {
        out.source = alpaca(std::move(**credentials), preferences.alpaca_feed);
      } else if (connected) {
        out.source.kind = OptionQuoteSource::Kind::InteractiveBrokers;
      } else {
        out.source = unavailable(
            "Add Alpaca paper credentials in KEYS, or connect Interactive Brokers in BROK, to enrich bid/ask with "
            "quotes.");
      }
      break;
    case domain::OptionChainSource::Alpaca:
      if (*credentials) {
        out.source = alpaca(std::move(**credentials), preferences.alpaca_feed);
      } else {
        out.source = unavailable(
            "Alpaca is the chosen option quote source but has no credentials in KEYS; bid/ask are the chain "
            "provider's own.");
      }
      break;
    case domain::OptionChainSource::Ibkr:
      if (!connected) {
        out.source = unavailable(
            "Interactive Brokers is the chosen option quote source but is not connected. Connect it in Brokerage "
            "(BROK), or choose Alpaca in Settings \u25b8 Data & API.");
      } else if (!for_visuals) {
        out.source.kind = OptionQuoteSource::Kind::InteractiveBrokers;
      } else if (*credentials) {
        out.source = alpaca(std::move(**credentials), preferences.alpaca_feed);
        out.notice =
            "Interactive Brokers quotes the chain on screen; the surface's expiries are quoted from Alpaca to spare "
            "the socket.";
      } else {
        const std::string sentence =
            "Interactive Brokers quotes the chain on screen; the surface's expiries need Alpaca credentials in KEYS "
            "to be quoted, and stand on the chain provider's own figures without them.";
        out.source = unavailable(sentence);
        out.notice = sentence;
      }
      break;
  }
  co_return out;
}

async::Task<std::expected<OptionQuoteSource, AppError>> quote_source(AppState& state) {
  auto resolved = co_await resolve_source(state, false);
  if (!resolved) co_return std::unexpected(resolved.error());
  co_return std::move(resolved->source);
}

namespace {

constexpr auto kFreshAge = std::chrono::seconds(30);
constexpr auto kLastGoodAge = std::chrono::seconds(600);
constexpr std::size_t kSnapshotCapacity = 64;

async::Task<std::optional<domain::OptionChain>> read_fresh_snapshot(std::shared_ptr<OptionChainSession> session,
                                                                    const ChainSnapshotKey& key,
                                                                    async::Duration max_age) {
  auto map = co_await session->snapshots.lock();
  auto it = map->find(key);
  if (it == map->end()) co_return std::nullopt;
  if (async::now() - it->second.stored_at >= max_age) co_return std::nullopt;
  co_return it->second.chain;
}

async::Task<void> store_snapshot(std::shared_ptr<OptionChainSession> session, const ChainSnapshotKey& key,
                                 const domain::OptionChain& chain) {
  auto map = co_await session->snapshots.lock();
  const auto now = async::now();
  std::erase_if(*map, [&](const auto& entry) { return now - entry.second.stored_at >= kLastGoodAge; });
  if (map->size() >= kSnapshotCapacity) {
    auto oldest = map->begin();
    for (auto it = map->begin(); it != map->end(); ++it)
      if (it->second.stored_at < oldest->second.stored_at) oldest = it;
    map->erase(oldest);
  }
  (*map)[key] = StoredChainSnapshot{chain, now};
}

using ChainAnswer = std::expected<domain::OptionChain, AppError>;

// The one refresh of a key: a snapshot stored meanwhile, else a load (stored when it succeeds),
// else the last good snapshot with its notice, else the load's error.
async::Task<ChainAnswer> refresh_chain(AppState& state, std::shared_ptr<OptionChainSession> session,
                                       ChainSnapshotKey key, std::string ticker, std::optional<std::string> expiry,
                                       Resolved resolved, std::optional<Decimal> spot) {
  if (auto fresh = co_await read_fresh_snapshot(session, key, kFreshAge)) co_return std::move(*fresh);
  auto loaded =
      co_await options_chain::load_chain(ticker, expiry, resolved.source, resolved.notice, state, session, spot);
  if (loaded) {
    // A chain the busy link left unquoted is not kept as fresh: the next request asks again.
    if (loaded->quote_notice != ibkr::kSnapshotLinkBusy) co_await store_snapshot(session, key, *loaded);
    co_return std::move(*loaded);
  }
  if (auto last = co_await read_fresh_snapshot(session, key, kLastGoodAge)) {
    last->warnings.emplace_back(kLastGoodNotice);
    co_return std::move(*last);
  }
  co_return std::unexpected(loaded.error());
}

}  // namespace

async::Task<std::expected<domain::OptionChain, AppError>> chain_with_last_good(domain::OptionChainRequest request,
                                                                              AppState& state, bool for_visuals) {
  auto session = option_chain_session(state);
  if (!session) co_return std::unexpected(session.error());
  auto ticker = oc::normalize_chain_ticker(request.ticker);
  if (!ticker) co_return std::unexpected(AppError(AppErrorKind::InvalidMarketRequest));
  std::optional<std::string> expiry;
  if (request.expiry) {
    expiry = oc::normalize_expiration_request(*request.expiry);
    if (!expiry) co_return std::unexpected(AppError(AppErrorKind::InvalidMarketRequest));
  }
  std::optional<Decimal> spot;
  if (request.spot && request.spot->is_positive()) spot = request.spot;

  auto resolved = co_await resolve_source(state, for_visuals);
  if (!resolved) co_return std::unexpected(resolved.error());
  ChainSnapshotKey key{*ticker, option_quote_source_label(resolved->source), expiry, std::nullopt};
  if (spot) key.spot = spot_key_text(*spot);

  if (auto fresh = co_await read_fresh_snapshot(*session, key, kFreshAge)) co_return std::move(*fresh);

  // Concurrent loads of one key share one refresh; a caller that leaves does not stop it for
  // the others.
  auto refresh = [&state, session = *session, key, ticker = *ticker, expiry, resolved = *resolved,
                  spot](async::CancellationToken) {
    return refresh_chain(state, session, key, ticker, expiry, resolved, spot);
  };
  auto shared = co_await (*session)->refreshes.run(key, state.shutdown_token(), refresh);
  if (!shared) co_return std::unexpected(AppError(AppErrorKind::ShuttingDown));
  co_return std::move(*shared);
}

}  // namespace option_quote_source

}  // namespace kova::app
