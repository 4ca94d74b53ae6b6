// Quote lookup: an instrument named by a widget (a symbol and hints) resolved at the primary
// provider and priced there, with the keyless provider as the fallback for both steps.
// Provider failures are sorted by kind throughout: Cancelled, Unauthorized and RateLimited
// are errors; Unavailable and every kind from InvalidRequest on only mean "found nothing".
#pragma once

#include <cstdint>
#include <chrono>
#include <optional>
#include <string>

#include "kova/async/cancellation.hpp"
#include "kova/async/fwd.hpp"
#include "kova/decimal/decimal.hpp"
#include "kova/domain/enums.hpp"
#include "kova/domain/instrument.hpp"
#include "kova/domain/market_data.hpp"
#include "kova/provider/market_data_provider.hpp"
#include "kova/provider/provider_error.hpp"

namespace kova::app::quote_lookup {

// The keyless provider's search and quote run under this limit together.
inline constexpr std::chrono::seconds kFallbackLimit{10};

// What a widget names: a symbol, and optionally what it knows about the instrument.
struct InstrumentQuery {
  std::string symbol;
  std::string label;  // the display name of an instrument made from the query; the symbol when empty
  std::optional<domain::AssetClass> asset_class;
  std::optional<std::string> provider_symbol;
  std::optional<std::string> provider_dataset;
  // The symbol the keyless provider lists it under, when it differs ("EURUSD=X").
  std::optional<std::string> keyless_symbol;
};

struct ResolvedQuote {
  domain::RealtimeInstrument instrument;
  std::optional<domain::Quote> quote;
  std::optional<kova::Decimal> change_percent;
};

// True for Cancelled, Unauthorized and RateLimited.
bool is_error_kind(provider::ProviderErrorKind kind) noexcept;

// (last - previous close) / previous close x 100; none without a previous close above zero.
std::optional<kova::Decimal> quote_percent_change(const domain::Quote& quote);

// The instrument the query itself describes (currency USD, multiplier 1).
domain::RealtimeInstrument instrument_from_query(const InstrumentQuery& query);

// The provider's search (10 results, the query's asset class): the hit whose symbol is the
// query's (ASCII upper case) and agrees with its hints, else the query's own instrument.
// None when the search fails with a nothing kind; the error for an error kind.
async::Task<provider::ProviderResult<std::optional<domain::RealtimeInstrument>>> resolve_instrument(
    provider::MarketDataProvider& provider, InstrumentQuery query, async::CancellationToken token);

// The quote of a resolved instrument at the primary provider; on a nothing-kind failure the
// keyless provider's quote under 10 s (failures there give no quote, Cancelled excepted),
// asked under `keyless_symbol` when given.
// When no quote came, `miss` (when given) says whether the providers answered that they have
// none, could not be reached (the primary unavailable and the keyless fallback absent, failed
// or out of time), answered what could not be read (either of them; the keyless one saying it
// has no such instrument does not undo the primary's unreadable answer), or answered with a
// redirect that is not followed (either of them, where neither settled it otherwise): neither an
// outage, an unreadable figure nor a redirect is a missing instrument.
enum class QuoteMiss : std::uint8_t { NothingFound, Unreachable, Unreadable, Redirected };
async::Task<provider::ProviderResult<std::optional<domain::Quote>>> quote_resolved(
    provider::MarketDataProvider& primary, provider::MarketDataProvider* keyless, domain::RealtimeInstrument instrument,
    async::CancellationToken token, std::optional<std::string> keyless_symbol = std::nullopt,
    QuoteMiss* miss = nullptr);

// The whole chain: resolve at the primary provider, else at the keyless one (search and quote
// under one 10 s limit); then price. None: not found.
async::Task<provider::ProviderResult<std::optional<ResolvedQuote>>> resolve_quote(
    provider::MarketDataProvider& primary, provider::MarketDataProvider* keyless, InstrumentQuery query,
    async::CancellationToken token);

}  // namespace kova::app::quote_lookup
