// The JSON form of Price and PriceBar, for reading and writing on both roads.
//
// Price: "value" (decimal text), "currency", "kind". PriceBar: "observedAt" (RFC 3339 with an
// offset), "open", "high", "low", "close", "volume" (decimal text).
#pragma once

#include <type_traits>

#include "kova/domain/json_codecs.hpp"
#include "kova/domain/price.hpp"
#include "kova/json/read.hpp"

namespace kova::domain {

const kova::json::Record<Price>& json_record(std::type_identity<Price>);
const kova::json::Record<PriceBar>& json_record(std::type_identity<PriceBar>);

}  // namespace kova::domain
