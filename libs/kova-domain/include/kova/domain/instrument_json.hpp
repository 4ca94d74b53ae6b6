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

const kova::json::Record<Instrument>& json_record(std::type_identity<Instrument>);
const kova::json::Record<RealtimeInstrument>& json_record(std::type_identity<RealtimeInstrument>);

}  // namespace kova::domain
