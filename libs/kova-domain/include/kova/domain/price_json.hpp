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

inline const kova::json::Record<Price>& json_record(std::type_identity<Price>) {
  using kova::json::field;
  static const kova::json::Record<Price> record{"Price", {
      field<&Price::value>("value"),
      field<&Price::currency, CurrencyCodeCodec>("currency"),
      field<&Price::kind>("kind"),
  }};
  return record;
}

inline const kova::json::Record<PriceBar>& json_record(std::type_identity<PriceBar>) {
  using kova::json::field;
  static const kova::json::Record<PriceBar> record{"PriceBar", {
      field<&PriceBar::observed_at>("observedAt"),
      field<&PriceBar::open>("open"),
      field<&PriceBar::high>("high"),
      field<&PriceBar::low>("low"),
      field<&PriceBar::close>("close"),
      field<&PriceBar::volume>("volume"),
  }};
  return record;
}

}  // namespace kova::domain
