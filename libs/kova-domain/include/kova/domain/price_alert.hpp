// Price alert rules as the UI sends them for saving.
#pragma once

#include <optional>
#include <string>

#include "kova/decimal/decimal.hpp"
#include "kova/domain/enums/alerts.hpp"
#include "kova/domain/instrument.hpp"

namespace kova::domain {

// The rule the price alert save command stores. Armed and the creation time are the store's.
struct SavePriceAlertInput {
  std::string id;
  Instrument instrument;
  std::string provider_symbol;
  std::optional<std::string> provider_dataset;
  AlertParameter parameter = AlertParameter::Price;
  AlertOperator op = AlertOperator::AtOrAbove;  // "operator" in JSON
  kova::Decimal threshold;
  bool enabled = true;
};

}  // namespace kova::domain
