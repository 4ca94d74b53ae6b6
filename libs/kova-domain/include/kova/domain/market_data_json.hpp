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

inline const kova::json::Record<QuoteRequest>& json_record(std::type_identity<QuoteRequest>) {
  using kova::json::field;
  static const kova::json::Record<QuoteRequest> record{"QuoteRequest", {
      field<&QuoteRequest::instrument>("instrument"),
      field<&QuoteRequest::provider_symbol>("providerSymbol"),
      field<&QuoteRequest::provider_dataset>("providerDataset"),
  }};
  return record;
}

inline const kova::json::Record<HistoryRequest>& json_record(std::type_identity<HistoryRequest>) {
  using kova::json::field;
  static const kova::json::Record<HistoryRequest> record{"HistoryRequest", {
      field<&HistoryRequest::instrument>("instrument"),
      field<&HistoryRequest::provider_symbol>("providerSymbol"),
      field<&HistoryRequest::provider_dataset>("providerDataset"),
      field<&HistoryRequest::interval>("interval"),
      field<&HistoryRequest::start>("start"),
      field<&HistoryRequest::end>("end"),
      field<&HistoryRequest::limit>("limit"),
  }};
  return record;
}

inline const kova::json::Record<InstrumentSearchRequest>& json_record(std::type_identity<InstrumentSearchRequest>) {
  using kova::json::field;
  static const kova::json::Record<InstrumentSearchRequest> record{"InstrumentSearchRequest", {
      field<&InstrumentSearchRequest::query>("query"),
      field<&InstrumentSearchRequest::limit>("limit"),
      field<&InstrumentSearchRequest::asset_class>("assetClass"),
  }};
  return record;
}

inline const kova::json::Record<Quote>& json_record(std::type_identity<Quote>) {
  using kova::json::field;
  static const kova::json::Record<Quote> record{"Quote", {
      field<&Quote::instrument>("instrument"),
      field<&Quote::provider>("provider"),
      field<&Quote::observed_at>("observedAt"),
      field<&Quote::last>("last"),
      field<&Quote::previous_close>("previousClose"),
      field<&Quote::bid>("bid"),
      field<&Quote::ask>("ask"),
      field<&Quote::volume>("volume"),
      field<&Quote::stale>("stale"),
  }};
  return record;
}

inline const kova::json::Record<PriceHistory>& json_record(std::type_identity<PriceHistory>) {
  using kova::json::field;
  static const kova::json::Record<PriceHistory> record{"PriceHistory", {
      field<&PriceHistory::instrument>("instrument"),
      field<&PriceHistory::provider>("provider"),
      field<&PriceHistory::interval>("interval"),
      field<&PriceHistory::bars>("bars"),
  }};
  return record;
}

inline const kova::json::Record<InstrumentSearchHit>& json_record(std::type_identity<InstrumentSearchHit>) {
  using kova::json::field;
  static const kova::json::Record<InstrumentSearchHit> record{"InstrumentSearchHit", {
      field<&InstrumentSearchHit::instrument>("instrument"),
      field<&InstrumentSearchHit::provider>("provider"),
      field<&InstrumentSearchHit::provider_symbol>("providerSymbol"),
      field<&InstrumentSearchHit::provider_dataset>("providerDataset"),
      field<&InstrumentSearchHit::score>("score"),
  }};
  return record;
}

}  // namespace kova::domain
