// The intraday market map: every member of an index as a tile sized by its weight and coloured
// by its change since the previous close, grouped by sector and tile group.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "kova/decimal/decimal.hpp"
#include "kova/domain/enums/markets.hpp"
#include "kova/domain/enums/providers.hpp"
#include "kova/domain/json_codecs.hpp"
#include "kova/json/read.hpp"
#include "kova/timetext/timetext.hpp"

namespace kova::domain {

struct IntradayMarketMapMember {
  std::string ticker;           // canonical ("BRK.B")
  std::string provider_ticker;  // as the quote provider spells it ("BRK-B")
  std::string name;
  std::string sector;
  std::string sub_industry;
  std::string map_group;  // the tile group within the sector
  std::string cik;        // empty when the list has none
  std::optional<std::string> date_added;
  kova::Decimal weight;  // share of the index in percent, not rounded
  kova::Decimal last;    // the four quote figures are 0 without a quote
  kova::Decimal previous_close;
  kova::Decimal change;
  kova::Decimal change_percent;
  std::optional<std::string> quote_source;  // "yfinance" when quoted
  bool operator==(const IntradayMarketMapMember&) const = default;
};

// One tile group of a sector.
struct IntradayMarketMapGroup {
  std::string name;
  std::optional<std::string> description;
  kova::Decimal weight;  // 6 places
  kova::Decimal change;  // 4 places, weighted by the members' weights
  std::uint16_t member_count = 0;
  bool operator==(const IntradayMarketMapGroup&) const = default;
};

struct IntradayMarketMapSector {
  std::string name;
  std::optional<std::string> description;
  kova::Decimal weight;
  kova::Decimal change;
  std::uint16_t member_count = 0;
  std::vector<IntradayMarketMapGroup> sub_industries;  // heaviest first
  bool operator==(const IntradayMarketMapSector&) const = default;
};

struct IntradayMarketMapSources {
  std::string universe;
  std::string weights;
  std::string quotes;
  bool operator==(const IntradayMarketMapSources&) const = default;
};

struct IntradayMarketMapCoverage {
  std::uint16_t quoted = 0;
  std::uint16_t total = 0;
  kova::Decimal quote_coverage;             // quoted / members, 4 places
  std::vector<std::string> missing_weights;  // members the holdings list does not weight
  bool operator==(const IntradayMarketMapCoverage&) const = default;
};

struct IntradayMarketMap {
  ProviderId provider = ProviderId::YFinance;
  IntradayMarketMapIndex index = IntradayMarketMapIndex::Sp500;
  std::string label;
  std::uint16_t member_count = 0;
  kova::Decimal index_change;
  IntradayMarketMapWeighting weighting = IntradayMarketMapWeighting::IvvHoldings;
  kova::timetext::Instant generated_at{};
  std::optional<std::string> holdings_as_of;
  IntradayMarketMapSources sources;
  IntradayMarketMapCoverage coverage;
  std::vector<IntradayMarketMapSector> sectors;  // heaviest first
  std::vector<IntradayMarketMapMember> members;  // by ticker
  std::vector<IntradayMarketMapMember> gainers;  // at most 5
  std::vector<IntradayMarketMapMember> losers;   // at most 5, lowest change first
  bool stale = false;
  bool operator==(const IntradayMarketMap&) const = default;
};

const kova::json::Record<IntradayMarketMapMember>& json_record(std::type_identity<IntradayMarketMapMember>);

const kova::json::Record<IntradayMarketMapGroup>& json_record(std::type_identity<IntradayMarketMapGroup>);

const kova::json::Record<IntradayMarketMapSector>& json_record(std::type_identity<IntradayMarketMapSector>);

const kova::json::Record<IntradayMarketMapSources>& json_record(std::type_identity<IntradayMarketMapSources>);

const kova::json::Record<IntradayMarketMapCoverage>& json_record(std::type_identity<IntradayMarketMapCoverage>);

const kova::json::Record<IntradayMarketMap>& json_record(std::type_identity<IntradayMarketMap>);

}  // namespace kova::domain
