// The market views that show many instruments at once: the overview, movers, sector rotation
// and the forex matrix, with the requests that ask for them. Every key is always written; a
// missing value is null.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "kova/decimal/decimal.hpp"
#include "kova/domain/enums.hpp"
#include "kova/domain/instrument.hpp"
#include "kova/domain/instrument_json.hpp"
#include "kova/domain/market_data.hpp"
#include "kova/domain/market_data_json.hpp"
#include "kova/domain/market_movers.hpp"
#include "kova/json/read.hpp"
#include "kova/timetext/timetext.hpp"

namespace kova::domain {

// ---- requests ----

struct MarketOverviewItemRequest {
  MarketOverviewSection section = MarketOverviewSection::Index;
  std::string symbol;
  std::string label;
  // Optional so that a request naming no class stays distinct from one asking for a particular
  // class.
  std::optional<AssetClass> asset_class;
  std::optional<std::string> provider_symbol;
  std::optional<std::string> provider_dataset;
  bool operator==(const MarketOverviewItemRequest&) const = default;
};

// Wrapping the list in a struct makes the JSON an object, {"items": [...]}, and not a bare array,
// so further keys can be added beside it.
struct MarketOverviewRequest {
  std::vector<MarketOverviewItemRequest> items;
  bool operator==(const MarketOverviewRequest&) const = default;
};

struct MarketMoversRequest {
  MarketMoversCategory category = MarketMoversCategory::Active;
  std::uint16_t limit = 0;
  // None means no bound was given; a bound of 0 is a different value and compares unequal to none.
  std::optional<kova::Decimal> minimum_market_cap;
  std::optional<kova::Decimal> maximum_market_cap;
  bool operator==(const MarketMoversRequest&) const = default;
};

struct IntradayMarketMapRequest {
  IntradayMarketMapIndex index = IntradayMarketMapIndex::Sp500;
  bool operator==(const IntradayMarketMapRequest&) const = default;
};

// ---- results ----

struct MarketOverviewItem {
  // Section, symbol and label have the same types as in MarketOverviewItemRequest, so an entry can
  // be named and placed even when it has no quote.
  MarketOverviewSection section = MarketOverviewSection::Index;
  std::string symbol;
  std::string label;
  std::optional<RealtimeInstrument> realtime_instrument;
  std::optional<Quote> quote;
  // Stored by itself: Quote has no percent field, and setting quote does not fill this in. Code
  // that replaces the quote has to renew this figure too.
  std::optional<kova::Decimal> change_percent;
  // Starts as Unavailable, which fits the empty quote of a fresh item. Nothing links the two
  // fields, so whoever fills the quote must set the state as well.
  MarketItemState state = MarketItemState::Unavailable;
  bool operator==(const MarketOverviewItem&) const = default;
};

// requested_at is one instant for the whole answer, while each quote inside carries its own
// observed_at. The age of a single price is therefore read from its quote, not from here.
struct MarketOverview {
  ProviderId provider = ProviderId::LondonStrategicEdge;
  kova::timetext::Instant requested_at{};
  std::vector<MarketOverviewItem> items;
  bool operator==(const MarketOverview&) const = default;
};

// Has the same quote, percent and state fields as MarketOverviewItem, with the same duty to set
// them together, but is identified by sector and ticker.
struct SectorRotationRow {
  std::string sector;
  std::string ticker;
  std::optional<RealtimeInstrument> realtime_instrument;
  std::optional<Quote> quote;
  std::optional<kova::Decimal> change_percent;
  MarketItemState state = MarketItemState::Unavailable;
  bool operator==(const SectorRotationRow&) const = default;
};

struct SectorRotation {
  ProviderId provider = ProviderId::LondonStrategicEdge;
  kova::timetext::Instant requested_at{};
  std::vector<SectorRotationRow> sectors;
  bool operator==(const SectorRotation&) const = default;
};

struct ForexLeg {
  std::string currency;
  // Plain data carried beside the quote: setting it changes no price in the quote, so a reader of
  // the leg has to look at both.
  bool invert = false;
  std::optional<RealtimeInstrument> realtime_instrument;
  std::optional<Quote> quote;
  MarketItemState state = MarketItemState::Unavailable;
  bool operator==(const ForexLeg&) const = default;
};

// The currency list and the legs are separate vectors with no check that they match. A leg names
// its currency by text and not by position, so reordering one list leaves the other valid.
struct ForexMatrix {
  ProviderId provider = ProviderId::LondonStrategicEdge;
  kova::timetext::Instant requested_at{};
  std::vector<std::string> currencies;
  std::vector<ForexLeg> legs;
  bool operator==(const ForexMatrix&) const = default;
};

// Holds the rows of one category, unlike MarketMoversSnapshot, which carries three lists at once.
struct MarketMovers {
  ProviderId provider = ProviderId::YFinance;
  MarketMoversCategory category = MarketMoversCategory::Active;
  kova::timetext::Instant generated_at{};
  bool stale = false;
  // Neither count is derived from rows, so both must be set explicitly. They are 16-bit: 65535 is
  // the largest value, and assigning 65536 would wrap to 0.
  std::uint16_t category_count = 0;
  std::uint16_t filtered_count = 0;
  std::vector<MarketMover> rows;
  bool operator==(const MarketMovers&) const = default;
};

// ---- JSON ----

inline const kova::json::Record<MarketOverviewItemRequest>& json_record(std::type_identity<MarketOverviewItemRequest>) {
  using kova::json::field;
  using R = MarketOverviewItemRequest;
  // Built on the first call, once even when several threads arrive together, and reused
  // afterwards. Each entry ties a key to a member pointer, so renaming a member without updating
  // its entry fails to compile, but a newly added member stays out of the JSON until it is listed
  // here.
  static const kova::json::Record<R> record{"MarketOverviewItemRequest", {
      field<&R::section>("section"),
      field<&R::symbol>("symbol"),
      field<&R::label>("label"),
      field<&R::asset_class>("assetClass"),
      field<&R::provider_symbol>("providerSymbol"),
      field<&R::provider_dataset>("providerDataset"),
  }};
  // The record has static storage, so the reference outlives the call and callers need no copy.
  return record;
}

// Defined in a header, so inline is required: without it, two source files including this one
// would clash at link time. It also makes them share a single static record.
inline const kova::json::Record<MarketOverviewRequest>& json_record(std::type_identity<MarketOverviewRequest>) {
  using kova::json::field;
  static const kova::json::Record<MarketOverviewRequest> record{"MarketOverviewRequest", {
      field<&MarketOverviewRequest::items>("items"),
  }};
  return record;
}

inline const kova::json::Record<MarketMoversRequest>& json_record(std::type_identity<MarketMoversRequest>) {
  using kova::json::field;
  using R = MarketMoversRequest;
  // The caps travel as decimal text, not as JSON numbers: a minimum of 1000000000 is written as
  // "1000000000", and a bare number is refused on reading.
  static const kova::json::Record<R> record{"MarketMoversRequest", {
      field<&R::category>("category"),
      field<&R::limit>("limit"),
      field<&R::minimum_market_cap>("minimumMarketCap"),
      field<&R::maximum_market_cap>("maximumMarketCap"),
  }};
  return record;
}

inline const kova::json::Record<IntradayMarketMapRequest>& json_record(std::type_identity<IntradayMarketMapRequest>) {
  using kova::json::field;
  static const kova::json::Record<IntradayMarketMapRequest> record{"IntradayMarketMapRequest", {
      field<&IntradayMarketMapRequest::index>("index"),
  }};
  return record;
}

inline const kova::json::Record<MarketOverviewItem>& json_record(std::type_identity<MarketOverviewItem>) {
  using kova::json::field;
  using R = MarketOverviewItem;
  // When both are present, the instrument appears twice in the output, once inside
  // "realtimeInstrument" and once inside "quote", because each of those types holds its own
  // Instrument.
  static const kova::json::Record<R> record{"MarketOverviewItem", {
      field<&R::section>("section"),
      field<&R::symbol>("symbol"),
      field<&R::label>("label"),
      field<&R::realtime_instrument>("realtimeInstrument"),
      field<&R::quote>("quote"),
      field<&R::change_percent>("changePercent"),
      field<&R::state>("state"),
  }};
  return record;
}

inline const kova::json::Record<MarketOverview>& json_record(std::type_identity<MarketOverview>) {
  using kova::json::field;
  static const kova::json::Record<MarketOverview> record{"MarketOverview", {
      field<&MarketOverview::provider>("provider"),
      field<&MarketOverview::requested_at>("requestedAt"),
      field<&MarketOverview::items>("items"),
  }};
  return record;
}

inline const kova::json::Record<SectorRotationRow>& json_record(std::type_identity<SectorRotationRow>) {
  using kova::json::field;
  using R = SectorRotationRow;
  // The keys follow MarketOverviewItem from "realtimeInstrument" on, so a change to those shared
  // names has to be made in both records.
  static const kova::json::Record<R> record{"SectorRotationRow", {
      field<&R::sector>("sector"),
      field<&R::ticker>("ticker"),
      field<&R::realtime_instrument>("realtimeInstrument"),
      field<&R::quote>("quote"),
      field<&R::change_percent>("changePercent"),
      field<&R::state>("state"),
  }};
  return record;
}

inline const kova::json::Record<SectorRotation>& json_record(std::type_identity<SectorRotation>) {
  using kova::json::field;
  // The list is under "sectors" where MarketOverview uses "items"; the other two keys are the
  // same.
  static const kova::json::Record<SectorRotation> record{"SectorRotation", {
      field<&SectorRotation::provider>("provider"),
      field<&SectorRotation::requested_at>("requestedAt"),
      field<&SectorRotation::sectors>("sectors"),
  }};
  return record;
}

inline const kova::json::Record<ForexLeg>& json_record(std::type_identity<ForexLeg>) {
  using kova::json::field;
  // There is no "changePercent" here, unlike in the item and sector rows. A reader wanting the
  // move has to work from the quote's "last" and "previousClose", and the latter may be null.
  static const kova::json::Record<ForexLeg> record{"ForexLeg", {
      field<&ForexLeg::currency>("currency"),
      field<&ForexLeg::invert>("invert"),
      field<&ForexLeg::realtime_instrument>("realtimeInstrument"),
      field<&ForexLeg::quote>("quote"),
      field<&ForexLeg::state>("state"),
  }};
  return record;
}

inline const kova::json::Record<ForexMatrix>& json_record(std::type_identity<ForexMatrix>) {
  using kova::json::field;
  static const kova::json::Record<ForexMatrix> record{"ForexMatrix", {
      field<&ForexMatrix::provider>("provider"),
      field<&ForexMatrix::requested_at>("requestedAt"),
      field<&ForexMatrix::currencies>("currencies"),
      field<&ForexMatrix::legs>("legs"),
  }};
  return record;
}

inline const kova::json::Record<MarketMovers>& json_record(std::type_identity<MarketMovers>) {
  using kova::json::field;
  // The elements of "rows" use the MarketMover record declared in market_movers.hpp, so a change
  // to a row's keys belongs there and not here.
  static const kova::json::Record<MarketMovers> record{"MarketMovers", {
      field<&MarketMovers::provider>("provider"),
      field<&MarketMovers::category>("category"),
      field<&MarketMovers::generated_at>("generatedAt"),
      field<&MarketMovers::stale>("stale"),
      field<&MarketMovers::category_count>("categoryCount"),
      field<&MarketMovers::filtered_count>("filteredCount"),
      field<&MarketMovers::rows>("rows"),
  }};
  return record;
}

}  // namespace kova::domain
