// The vendor's catalogue rows as the program's instruments and macro series, and the
// matching and ranking of instrument searches. Pure functions of one row or one instrument.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kova/domain/enums/instruments.hpp"
#include "kova/domain/instrument.hpp"
#include "kova/domain/market_data.hpp"
#include "kova/provider/lse/wire.hpp"

namespace kova::provider::lse {

using domain::AssetClass;
using domain::RealtimeInstrument;

// An economic series of the catalogue (dataset "economics").
struct MacroSeries {
  std::string id;
  std::string name;
  std::string category;
  std::string country;
  std::string country_name;
  std::string unit;
  std::string frequency;
  std::string source;
  std::string last_date;

  bool operator==(const MacroSeries&) const = default;
};

// What the catalogue load answers: instruments (REST rows, then stream-only symbols) and the
// economic series, both in catalogue order.
struct LseCatalog {
  std::vector<RealtimeInstrument> instruments;
  std::vector<MacroSeries> macro_series;
};

// The instrument of a catalogue row, or none for an unlisted dataset, a bad symbol or an
// identifier the domain refuses.
std::optional<RealtimeInstrument> catalog_row_to_instrument(CatalogRow row);
// The instrument of a stream symbol-list row, mapped through a catalogue row built from it.
std::optional<RealtimeInstrument> stream_catalog_row_to_instrument(const WebSocketCatalogRow& row);
// The macro series of an "economics" row, or none.
std::optional<MacroSeries> catalog_row_to_macro_series(const CatalogRow& row);

// Trimmed, upper-cased, ASCII letters and digits only, at most 16; none when empty.
std::optional<std::string> normalise_venue_code(std::string_view text);
// The ASCII letters and digits of the text.
std::string compact_symbol(std::string_view text);
// 1 to 20 characters, each a digit, "_" or a lower-case ASCII letter.
bool is_macro_series_id(std::string_view text) noexcept;

// The key under which the merge of REST and stream instruments compares them:
// "Equity:AAPL", the asset class's type name, ":" and the provider symbol.
std::string merge_key(const RealtimeInstrument& instrument);

// Blank-separated words joined by one blank, ASCII upper-cased.
std::string normalise_query(std::string_view query);
// 1000 symbol equal, 800 symbol starts with the query, 600 display name starts with it, else 400.
std::uint16_t search_score(const RealtimeInstrument& instrument, std::string_view upper_query);
bool matches_search(const RealtimeInstrument& instrument, std::optional<AssetClass> asset_class,
                    const std::vector<std::string>& words);
// Filter, score, stable sort by score and cut to the limit; an empty query or a zero limit
// gives nothing.
std::vector<domain::InstrumentSearchHit> search_instruments(const std::vector<RealtimeInstrument>& instruments,
                                                            const domain::InstrumentSearchRequest& query);

}  // namespace kova::provider::lse
