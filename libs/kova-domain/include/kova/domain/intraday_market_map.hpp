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

inline const kova::json::Record<IntradayMarketMapMember>& json_record(std::type_identity<IntradayMarketMapMember>) {
  using kova::json::field;
  using R = IntradayMarketMapMember;
  static const kova::json::Record<R> record{"MarketMapMember", {
      field<&R::ticker>("ticker"),
      field<&R::provider_ticker>("providerTicker"),
      field<&R::name>("name"),
      field<&R::sector>("sector"),
      field<&R::sub_industry>("subIndustry"),
      field<&R::map_group>("mapGroup"),
      field<&R::cik>("cik"),
      field<&R::date_added>("dateAdded"),
      field<&R::weight>("weight"),
      field<&R::last>("last"),
      field<&R::previous_close>("previousClose"),
      field<&R::change>("change"),
      field<&R::change_percent>("changePercent"),
      field<&R::quote_source>("quoteSource"),
  }};
  return record;
}

inline const kova::json::Record<IntradayMarketMapGroup>& json_record(std::type_identity<IntradayMarketMapGroup>) {
  using kova::json::field;
  using R = IntradayMarketMapGroup;
  static const kova::json::Record<R> record{"MarketMapSubIndustry", {
      field<&R::name>("name"),
      field<&R::description>("description"),
      field<&R::weight>("weight"),
      field<&R::change>("change"),
      field<&R::member_count>("memberCount"),
  }};
  return record;
}

inline const kova::json::Record<IntradayMarketMapSector>& json_record(std::type_identity<IntradayMarketMapSector>) {
  using kova::json::field;
  using R = IntradayMarketMapSector;
  static const kova::json::Record<R> record{"MarketMapSector", {
      field<&R::name>("name"),
      field<&R::description>("description"),
      field<&R::weight>("weight"),
      field<&R::change>("change"),
      field<&R::member_count>("memberCount"),
      field<&R::sub_industries>("subIndustries"),
  }};
  return record;
}

inline const kova::json::Record<IntradayMarketMapSources>& json_record(std::type_identity<IntradayMarketMapSources>) {
  using kova::json::field;
  using R = IntradayMarketMapSources;
  static const kova::json::Record<R> record{"MarketMapSources", {
      field<&R::universe>("universe"),
      field<&R::weights>("weights"),
      field<&R::quotes>("quotes"),
  }};
  return record;
}

inline const kova::json::Record<IntradayMarketMapCoverage>& json_record(
    std::type_identity<IntradayMarketMapCoverage>) {
  using kova::json::field;
  using R = IntradayMarketMapCoverage;
  static const kova::json::Record<R> record{"MarketMapCoverage", {
      field<&R::quoted>("quoted"),
      field<&R::total>("total"),
      field<&R::quote_coverage>("quoteCoverage"),
      field<&R::missing_weights>("missingWeights"),
  }};
  return record;
}

inline const kova::json::Record<IntradayMarketMap>& json_record(std::type_identity<IntradayMarketMap>) {
  using kova::json::field;
  using R = IntradayMarketMap;
  static const kova::json::Record<R> record{"IntradayMarketMap", {
      field<&R::provider>("provider"),
      field<&R::index>("index"),
      field<&R::label>("label"),
      field<&R::member_count>("memberCount"),
      field<&R::index_change>("indexChange"),
      field<&R::weighting>("weighting"),
      field<&R::generated_at>("generatedAt"),
      field<&R::holdings_as_of>("holdingsAsOf"),
      field<&R::sources>("sources"),
      field<&R::coverage>("coverage"),
      field<&R::sectors>("sectors"),
      field<&R::members>("members"),
      field<&R::gainers>("gainers"),
      field<&R::losers>("losers"),
      field<&R::stale>("stale"),
  }};
  return record;
}

}  // namespace kova::domain
