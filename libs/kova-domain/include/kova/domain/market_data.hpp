// The market-data requests and results that every market-data provider speaks: quotes,
// bar histories and instrument searches.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kova/decimal/decimal.hpp"
#include "kova/domain/enums/instruments.hpp"
#include "kova/domain/enums/providers.hpp"
#include "kova/domain/instrument.hpp"
#include "kova/domain/price.hpp"
#include "kova/timetext/timetext.hpp"

namespace kova::domain {

// The latest price of one instrument, as the provider lists it.
struct QuoteRequest {
  Instrument instrument;
  std::string provider_symbol;
  std::optional<std::string> provider_dataset;

  bool operator==(const QuoteRequest&) const = default;
};

// Bars of one instrument between two instants; the order of start and end is not checked.
struct HistoryRequest {
  Instrument instrument;
  std::string provider_symbol;
  std::optional<std::string> provider_dataset;
  BarInterval interval = BarInterval::OneDay;
  kova::timetext::Instant start{};
  kova::timetext::Instant end{};
  std::uint16_t limit = 0;

  bool operator==(const HistoryRequest&) const = default;
};

struct InstrumentSearchRequest {
  std::string query;
  std::uint16_t limit = 0;
  std::optional<AssetClass> asset_class;

  bool operator==(const InstrumentSearchRequest&) const = default;
};

// The latest price picture of one instrument.
struct Quote {
  Instrument instrument;
  ProviderId provider = ProviderId::LondonStrategicEdge;
  kova::timetext::Instant observed_at{};
  Price last;
  std::optional<Price> previous_close;
  std::optional<Price> bid;
  std::optional<Price> ask;
  kova::Decimal volume;
  bool stale = false;

  bool operator==(const Quote& other) const {
    return instrument == other.instrument && provider == other.provider && observed_at == other.observed_at &&
           last == other.last && previous_close == other.previous_close && bid == other.bid && ask == other.ask &&
           volume.identical(other.volume) && stale == other.stale;
  }
};

// The bars of one instrument in time order.
struct PriceHistory {
  Instrument instrument;
  ProviderId provider = ProviderId::LondonStrategicEdge;
  BarInterval interval = BarInterval::OneDay;
  std::vector<PriceBar> bars;

  bool operator==(const PriceHistory&) const = default;
};

// One match of an instrument search; a higher score is a better match.
struct InstrumentSearchHit {
  Instrument instrument;
  ProviderId provider = ProviderId::LondonStrategicEdge;
  std::string provider_symbol;
  std::optional<std::string> provider_dataset;
  std::uint16_t score = 0;

  bool operator==(const InstrumentSearchHit&) const = default;
};

}  // namespace kova::domain
