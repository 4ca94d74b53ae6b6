// The JSON form of the market-data requests and results, for reading and writing on both
// roads. Every key is always written; an absent optional value is written as null.
//
// QuoteRequest: "instrument", "providerSymbol", "providerDataset".
// HistoryRequest: the three above, then "interval", "start", "end" (RFC 3339 with an offset),
//   "limit" (u16).
// InstrumentSearchRequest: "query", "limit" (u16), "assetClass" (null when none).
// Quote: "instrument", "provider", "observedAt", "last", "previousClose", "bid", "ask",
//   "volume" (decimal text), "stale".
// PriceHistory: "instrument", "provider", "interval", "bars" ([] when there are none).
// InstrumentSearchHit: "instrument", "provider", "providerSymbol", "providerDataset", "score".
#pragma once

#include <type_traits>

#include "kova/domain/instrument_json.hpp"
#include "kova/domain/market_data.hpp"
#include "kova/domain/price_json.hpp"
#include "kova/json/read.hpp"

namespace kova::domain {

const kova::json::Record<QuoteRequest>& json_record(std::type_identity<QuoteRequest>);
const kova::json::Record<HistoryRequest>& json_record(std::type_identity<HistoryRequest>);
const kova::json::Record<InstrumentSearchRequest>& json_record(std::type_identity<InstrumentSearchRequest>);
const kova::json::Record<Quote>& json_record(std::type_identity<Quote>);
const kova::json::Record<PriceHistory>& json_record(std::type_identity<PriceHistory>);
const kova::json::Record<InstrumentSearchHit>& json_record(std::type_identity<InstrumentSearchHit>);

}  // namespace kova::domain
