// The quote lookup chain: primary search and quote, keyless fallbacks under a time limit.
#include "market/quote_lookup.hpp"

#include <utility>

#include "kova/async/clock.hpp"
#include "kova/async/task.hpp"
#include "kova/domain/values.hpp"
#include "kova/log/log.hpp"
#include "kova/text/ascii.hpp"
#include "kova/text/utf8.hpp"

namespace kova::app::quote_lookup {

namespace {

using provider::ProviderError;
using provider::ProviderErrorKind;
using provider::ProviderResult;

// The most hits asked of one search; resolve_instrument looks for its match among these alone.
constexpr std::uint16_t kSearchResultLimit = 10;

void warn_timed_out(const std::string& symbol) {
  log::warn("kova.market", "fallback_quote_timed_out", {{"symbol", symbol}});
}

void warn_failed(const std::string& symbol, ProviderErrorKind kind) {
  log::warn("kova.market", "fallback_quote_failed", {{"symbol", symbol}, {"kind", provider::kind_name(kind)}});
}

// The text a query is matched and priced under: the provider symbol hint when there is one, else
// the plain symbol, trimmed and in ASCII upper case. Symbol "eurusd" with the hint " eurusd=x "
// gives "EURUSD=X"; without the hint it gives "EURUSD".
std::string query_key(const InstrumentQuery& query) {
  return text::to_ascii_upper(text::trim(query.provider_symbol ? *query.provider_symbol : query.symbol));
}

// Decides whether a search hit is the instrument the query means. One of the two symbols has to
// match; after that each hint that is present can still rule the hit out, and an absent hint rules
// out nothing.
bool agrees(const domain::RealtimeInstrument& hit, const InstrumentQuery& query) {
  const std::string symbol = text::to_ascii_upper(text::trim(query.symbol));
  // Without a provider symbol hint query_key equals `symbol`, so a hit also matches when only its
  // provider symbol is the text the widget gave.
  const bool same_symbol = text::to_ascii_upper(hit.instrument.symbol) == symbol ||
                           text::to_ascii_upper(hit.provider_symbol) == query_key(query);
  if (!same_symbol) return false;
  if (query.asset_class && hit.instrument.asset_class != *query.asset_class) return false;
  // Both sides are optional, so a hit that names no dataset is refused when the query asks for
  // one.
  if (query.provider_dataset && hit.provider_dataset != query.provider_dataset) return false;
  return true;
}

domain::QuoteRequest quote_request_of(const domain::RealtimeInstrument& instrument) {
  return domain::QuoteRequest{instrument.instrument, instrument.provider_symbol, instrument.provider_dataset};
}

// The keyless search and quote of step two, run under one limit by the caller. None for the
// instrument: nothing found; an instrument without a quote: the quote found nothing.
async::Task<ProviderResult<std::optional<ResolvedQuote>>> keyless_lookup(provider::MarketDataProvider& keyless,
                                                                         InstrumentQuery query,
                                                                         async::CancellationToken token) {
  // The query and the token are passed as copies; the token is needed again for the quote below.
  auto instrument = co_await resolve_instrument(keyless, query, token);
  if (!instrument) co_return std::unexpected(instrument.error());
  // This is empty only when the search itself failed with a nothing kind. A search that answers
  // without a matching hit still yields the query's own instrument, and the quote is asked for
  // that.
  if (!*instrument) co_return std::optional<ResolvedQuote>{};
  ResolvedQuote out{std::move(**instrument), std::nullopt, std::nullopt};
  auto request = quote_request_of(out.instrument);
  auto quote = co_await keyless.quote(std::move(request), token);
  if (!quote) {
    // Error kinds go up to resolve_quote, which decides between passing them on and answering
    // none; other failures keep the instrument and leave its quote empty.
    if (is_error_kind(quote.error().kind)) co_return std::unexpected(quote.error());
    co_return std::optional<ResolvedQuote>(std::move(out));
  }
  // Computed before the next line moves the quote away.
  out.change_percent = quote_percent_change(*quote);
  out.quote = std::move(*quote);
  co_return std::optional<ResolvedQuote>(std::move(out));
}

// Takes the request and the token by value, so the coroutine's own frame holds them for as long as
// the timed task runs.
async::Task<ProviderResult<domain::Quote>> keyless_quote(provider::MarketDataProvider& keyless,
                                                         domain::QuoteRequest request,
                                                         async::CancellationToken token) {
  co_return co_await keyless.quote(std::move(request), std::move(token));
}

}  // namespace

// The split the whole chain turns on. From the primary provider these kinds end the lookup at
// once, before any fallback; from the keyless one only Cancelled reaches the caller, and the other
// two are logged and become "no quote".
bool is_error_kind(ProviderErrorKind kind) noexcept {
  return kind == ProviderErrorKind::Cancelled || kind == ProviderErrorKind::Unauthorized ||
         kind == ProviderErrorKind::RateLimited;
}

std::optional<kova::Decimal> quote_percent_change(const domain::Quote& quote) {
  // Besides a missing previous close this keeps out zero, which cannot be divided by, and negative
  // values, which would turn the sign of the change.
  if (!quote.previous_close || !quote.previous_close->value.is_positive()) return std::nullopt;
  const kova::Decimal previous = quote.previous_close->value;
  // Every step is checked and a failed one gives none instead of a wrong figure. With last 99 and
  // previous close 110 the steps are -11, then -1100, then -10 percent.
  auto difference = quote.last.value.checked_sub(previous);
  if (!difference) return std::nullopt;
  auto scaled = difference->checked_mul(kova::Decimal(100));
  if (!scaled) return std::nullopt;
  auto ratio = scaled->checked_div(previous);
  if (!ratio) return std::nullopt;
  return *ratio;
}

domain::RealtimeInstrument instrument_from_query(const InstrumentQuery& query) {
  domain::RealtimeInstrument out;
  const std::string symbol = text::to_ascii_upper(text::trim(query.symbol));
  // A query that does not name its asset class is taken to be an equity, in the id as well as in
  // the instrument.
  const domain::AssetClass asset_class = query.asset_class.value_or(domain::AssetClass::Equity);
  auto id = domain::parse_instrument_id(std::string(domain::to_camel(asset_class)) + ":" + symbol);
  // When the composed "class:symbol" text does not parse as an id, the bare symbol stands in, so
  // the instrument still has an id to go by.
  out.instrument.id = id ? std::move(*id) : symbol;
  out.instrument.symbol = symbol;
  const auto label = text::trim(query.label);
  out.instrument.display_name = label.empty() ? symbol : std::string(label);
  out.instrument.asset_class = asset_class;
  out.instrument.currency = "USD";
  out.instrument.contract_multiplier = kova::Decimal(1);
  // Kept apart from instrument.symbol: with symbol "eurusd" and the hint "EURUSD=X" the instrument
  // is called EURUSD while the provider is asked for EURUSD=X.
  out.provider_symbol = query_key(query);
  out.provider_dataset = query.provider_dataset;
  return out;
}

async::Task<ProviderResult<std::optional<domain::RealtimeInstrument>>> resolve_instrument(
    provider::MarketDataProvider& provider, InstrumentQuery query, async::CancellationToken token) {
  // Only the trimmed symbol is searched for, in the case it was given. The provider symbol and
  // dataset hints are not sent; they serve to pick among the hits in agrees.
  domain::InstrumentSearchRequest request{std::string(text::trim(query.symbol)), kSearchResultLimit, query.asset_class};
  auto hits = co_await provider.search(std::move(request), std::move(token));
  if (!hits) {
    if (is_error_kind(hits.error().kind)) co_return std::unexpected(hits.error());
    co_return std::optional<domain::RealtimeInstrument>{};
  }
  // The first agreeing hit in the provider's order wins. Each hit is moved into its candidate
  // before the test, so the list is not usable after the loop.
  for (auto& hit : *hits) {
    domain::RealtimeInstrument candidate{std::move(hit.instrument), std::move(hit.provider_symbol),
                                         std::move(hit.provider_dataset)};
    if (agrees(candidate, query)) co_return std::optional<domain::RealtimeInstrument>(std::move(candidate));
  }
  // No agreeing hit, or an empty list, is not taken as "does not exist": the caller goes on to
  // price the instrument as the query describes it.
  co_return std::optional<domain::RealtimeInstrument>(instrument_from_query(query));
}

async::Task<ProviderResult<std::optional<domain::Quote>>> quote_resolved(provider::MarketDataProvider& primary,
                                                                         provider::MarketDataProvider* keyless,
                                                                         domain::RealtimeInstrument instrument,
                                                                         async::CancellationToken token,
                                                                         std::optional<std::string> keyless_symbol,
                                                                         QuoteMiss* miss) {
  // Built from a reference to the instrument, which is needed again for the fallback request and
  // the warnings.
  auto request = quote_request_of(instrument);
  auto quote = co_await primary.quote(std::move(request), token);
  if (quote) co_return std::optional<domain::Quote>(std::move(*quote));
  // Returns before `miss` is written, so a caller may read it only when the result is an empty
  // quote, not an error.
  if (is_error_kind(quote.error().kind)) co_return std::unexpected(quote.error());
  // The primary's verdict goes in first and the fallback may revise it below. Primary Unavailable
  // sets Unreachable, and a fallback answering InstrumentNotFound turns that into NothingFound;
  // primary MalformedResponse sets Unreadable, which the same fallback answer leaves alone. A
  // redirect is tested first, so it outranks the error's kind.
  if (miss != nullptr) {
    const auto kind = quote.error().kind;
    *miss = quote.error().redirected                       ? QuoteMiss::Redirected
            : kind == ProviderErrorKind::Unavailable         ? QuoteMiss::Unreachable
            : kind == ProviderErrorKind::MalformedResponse ? QuoteMiss::Unreadable
                                                           : QuoteMiss::NothingFound;
  }
  if (keyless == nullptr) co_return std::optional<domain::Quote>{};
  auto fallback_request = quote_request_of(instrument);
  if (keyless_symbol) fallback_request.provider_symbol = *keyless_symbol;
  auto fallback_task = keyless_quote(*keyless, std::move(fallback_request), token);
  auto fallback = co_await async::with_timeout(std::move(fallback_task), kFallbackLimit);
  // Out of time, the fallback has said nothing, so `miss` keeps what the primary's failure put
  // there.
  if (!fallback) {
    warn_timed_out(instrument.provider_symbol);
    co_return std::optional<domain::Quote>{};
  }
  if (*fallback) co_return std::optional<domain::Quote>(std::move(**fallback));
  const auto kind = fallback->error().kind;
  // The fallback is a bonus: its Unauthorized or RateLimited must not fail a lookup whose primary
  // merely found nothing, so they are only logged. A cancelled lookup, though, has to end as
  // cancelled.
  if (kind == ProviderErrorKind::Cancelled) co_return std::unexpected(fallback->error());
  if (is_error_kind(kind)) warn_failed(instrument.provider_symbol, kind);
  // The fallback saying it has no such instrument settles it, unless the primary knew it and
  // answered what could not be read; the fallback's own outage settles nothing.
  if (miss != nullptr && *miss != QuoteMiss::Unreadable &&
      (kind == ProviderErrorKind::InstrumentNotFound || kind == ProviderErrorKind::InvalidRequest)) {
    *miss = QuoteMiss::NothingFound;
  }
  // An unreadable answer from the fallback replaces any earlier verdict, NothingFound included.
  if (miss != nullptr && kind == ProviderErrorKind::MalformedResponse) *miss = QuoteMiss::Unreadable;
  // Sent elsewhere, the fallback said nothing of the instrument: that is the reason to give.
  if (miss != nullptr && fallback->error().redirected && *miss != QuoteMiss::Unreadable) *miss = QuoteMiss::Redirected;
  co_return std::optional<domain::Quote>{};
}

async::Task<ProviderResult<std::optional<ResolvedQuote>>> resolve_quote(provider::MarketDataProvider& primary,
                                                                        provider::MarketDataProvider* keyless,
                                                                        InstrumentQuery query,
                                                                        async::CancellationToken token) {
  auto found = co_await resolve_instrument(primary, query, token);
  if (!found) co_return std::unexpected(found.error());
  if (*found) {
    // The instrument is copied here because the next call takes the original by move.
    ResolvedQuote out{**found, std::nullopt, std::nullopt};
    auto quote = co_await quote_resolved(primary, keyless, std::move(**found), token, query.keyless_symbol);
    if (!quote) co_return std::unexpected(quote.error());
    if (*quote) {
      out.change_percent = quote_percent_change(**quote);
      out.quote = std::move(**quote);
    }
    // Reached with or without a quote: an instrument that was found but could not be priced is
    // still returned, with quote and change left empty.
    co_return std::optional<ResolvedQuote>(std::move(out));
  }
  if (keyless == nullptr) co_return std::optional<ResolvedQuote>{};
  // The query is rewritten in the keyless provider's terms, symbol and hint alike. The dataset
  // hint belongs to the other naming and would make agrees refuse hits that do not carry it.
  if (query.keyless_symbol) {
    query.symbol = *query.keyless_symbol;
    query.provider_symbol = query.keyless_symbol;
    query.provider_dataset.reset();
  }
  // Taken before the query is moved into the task, for the warnings below.
  const std::string symbol = query_key(query);
  // Search and quote are one task so that they share a single limit: a search of 7 s leaves the
  // quote 3 s of the 10.
  auto lookup_task = keyless_lookup(*keyless, std::move(query), token);
  auto lookup = co_await async::with_timeout(std::move(lookup_task), kFallbackLimit);
  if (!lookup) {
    warn_timed_out(symbol);
    co_return std::optional<ResolvedQuote>{};
  }
  if (*lookup) co_return std::move(**lookup);
  const auto kind = lookup->error().kind;
  // Only the error kinds get this far, since keyless_lookup has already turned the others into an
  // empty result or an instrument without a quote.
  if (kind == ProviderErrorKind::Cancelled) co_return std::unexpected(lookup->error());
  warn_failed(symbol, kind);
  co_return std::optional<ResolvedQuote>{};
}

}  // namespace kova::app::quote_lookup
