// The shared instrument records: what a tradable thing is, and how a quote provider knows it.
#pragma once

#include <optional>
#include <string>

#include "kova/decimal/decimal.hpp"
#include "kova/domain/enums/instruments.hpp"

namespace kova::domain {

// Holds checked values: the id passed parse_instrument_id, the currency parse_currency_code.
struct Instrument {
  std::string id;
  std::string symbol;
  std::string display_name;
  AssetClass asset_class = AssetClass::Equity;
  std::string currency;
  std::optional<std::string> exchange;
  kova::Decimal contract_multiplier = kova::Decimal::one();  // kept with the scale it was given

  bool operator==(const Instrument& other) const {
    return id == other.id && symbol == other.symbol && display_name == other.display_name &&
           asset_class == other.asset_class && currency == other.currency && exchange == other.exchange &&
           contract_multiplier.identical(other.contract_multiplier);
  }
};

// An instrument as the quote, history and alert code knows it.
struct RealtimeInstrument {
  Instrument instrument;
  std::string provider_symbol;
  std::optional<std::string> provider_dataset;

  bool operator==(const RealtimeInstrument&) const = default;
};

}  // namespace kova::domain
