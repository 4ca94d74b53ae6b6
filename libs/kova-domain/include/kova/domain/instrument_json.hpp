// The JSON form of Instrument and RealtimeInstrument: one description each, for reading and
// writing, on both roads.
//
// Instrument: "id", "symbol", "displayName", "assetClass", "currency", "exchange" (null when
// none), "contractMultiplier" (a string keeping the decimal's own scale). Reading checks the id
// and the currency by the domain rules and refuses a number as the multiplier.
// RealtimeInstrument: "instrument", "providerSymbol", "providerDataset" (null when none).
#pragma once

#include <type_traits>

#include "kova/domain/instrument.hpp"
#include "kova/domain/json_codecs.hpp"
#include "kova/json/read.hpp"

namespace kova::domain {

inline const kova::json::Record<Instrument>& json_record(std::type_identity<Instrument>) {
  using kova::json::field;
  static const kova::json::Record<Instrument> record{"Instrument", {
      field<&Instrument::id, InstrumentIdCodec>("id"),
      field<&Instrument::symbol>("symbol"),
      field<&Instrument::display_name>("displayName"),
      field<&Instrument::asset_class>("assetClass"),
      field<&Instrument::currency, CurrencyCodeCodec>("currency"),
      field<&Instrument::exchange>("exchange"),
      field<&Instrument::contract_multiplier>("contractMultiplier"),
  }};
  return record;
}

inline const kova::json::Record<RealtimeInstrument>& json_record(std::type_identity<RealtimeInstrument>) {
  using kova::json::field;
  static const kova::json::Record<RealtimeInstrument> record{"RealtimeInstrument", {
      field<&RealtimeInstrument::instrument>("instrument"),
      field<&RealtimeInstrument::provider_symbol>("providerSymbol"),
      field<&RealtimeInstrument::provider_dataset>("providerDataset"),
  }};
  return record;
}

}  // namespace kova::domain
