// Bodies of the quote, history and search commands and of the market views.
#pragma once

#include <optional>
#include <vector>

#include "commands/adapter.hpp"
#include "kova/domain/market_data.hpp"
#include "kova/domain/market_data_json.hpp"
#include "kova/timetext/timetext.hpp"

namespace kova::app::commands {

// A quote at least this far behind the stream hub's latest event asks the keyless provider.
inline constexpr std::chrono::seconds kSecondOpinionGap{900};

// The instrument check, the primary provider's quote (the keyless one when the primary finds
// nothing), then the second opinion below.
async::Task<Result<domain::Quote>> get_quote(Context& ctx, const domain::QuoteRequest& request);

// The quote itself, or the keyless provider's quote of the instrument when the given one lies
// 900 s or more before the hub's latest event and the keyless one is strictly later.
async::Task<domain::Quote> get_quote_body(domain::Quote quote, AppState& state, domain::RealtimeInstrument instrument,
                                          std::optional<timetext::Instant> hub_latest_event);

// The instrument check, then the primary provider's bars under 30 s (operation "history").
async::Task<Result<domain::PriceHistory>> get_history(Context& ctx, const domain::HistoryRequest& request);

// One search hit with its match tier (0 ranks first).
struct RankedHit {
  domain::InstrumentSearchHit hit;
  std::uint8_t tier = 2;
};

// 0: the symbol is the query; 1: it starts with the query; 2: anything else.
std::uint8_t match_tier(const domain::InstrumentSearchHit& hit, std::string_view query);
// Catalogue hits first; by score (highest first), then tier, stably; repeats of an
// "AssetClass:symbol" key dropped; the first `limit`.
std::vector<domain::InstrumentSearchHit> merge_search_hits(std::vector<RankedHit> catalogue,
                                                           std::vector<RankedHit> directory, std::size_t limit);

// The LSE catalogue and the keyless directory searched together, each under 10 s.
async::Task<Result<std::vector<domain::InstrumentSearchHit>>> search_instruments(
    Context& ctx, const domain::InstrumentSearchRequest& request);

}  // namespace kova::app::commands
