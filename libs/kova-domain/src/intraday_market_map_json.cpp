// The JSON record tables of the intraday market map.
#include "kova/domain/intraday_market_map.hpp"

namespace kova::domain {

// Gives the JSON tables of a market map: its members, the two levels of grouping, its sources and
// coverage, and the map that holds them. Most record names differ from the C++ types, as
// IntradayMarketMapMember is called "MarketMapMember", so a search for the type name will not find
// the record name. Each table is a function-local static, built on first use and returned by
// reference. The tables only carry values across; weights, changes and counts are worked out
// elsewhere.
const kova::json::Record<IntradayMarketMapMember>& json_record(std::type_identity<IntradayMarketMapMember>) {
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

// The C++ type says group, but the record is named "MarketMapSubIndustry", in line with the
// subIndustries key of the sector table.
const kova::json::Record<IntradayMarketMapGroup>& json_record(std::type_identity<IntradayMarketMapGroup>) {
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

// The five keys of the group table plus subIndustries. The shared keys are written out twice, so a
// change to one has to be repeated in the other.
const kova::json::Record<IntradayMarketMapSector>& json_record(std::type_identity<IntradayMarketMapSector>) {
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

const kova::json::Record<IntradayMarketMapSources>& json_record(std::type_identity<IntradayMarketMapSources>) {
  using kova::json::field;
  using R = IntradayMarketMapSources;
  static const kova::json::Record<R> record{"MarketMapSources", {
      field<&R::universe>("universe"),
      field<&R::weights>("weights"),
      field<&R::quotes>("quotes"),
  }};
  return record;
}

// Keeps quoteCoverage as a field beside quoted and total rather than deriving it here, so whoever
// changes the two counts must update it as well.
const kova::json::Record<IntradayMarketMapCoverage>& json_record(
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

// Only here do the record name and the type name agree. The lists gainers and losers stand beside
// members as separate keys, and memberCount is a stored field, not the length of members taken at
// this point.
const kova::json::Record<IntradayMarketMap>& json_record(std::type_identity<IntradayMarketMap>) {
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
