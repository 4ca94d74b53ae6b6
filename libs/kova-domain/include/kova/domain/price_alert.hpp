// Price alert rules as the UI sends them for saving.
#pragma once

#include <optional>
#include <string>
#include <type_traits>

#include "kova/decimal/decimal.hpp"
#include "kova/domain/enums/alerts.hpp"
#include "kova/domain/instrument.hpp"
#include "kova/domain/instrument_json.hpp"
#include "kova/json/read.hpp"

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

struct DeletePriceAlertInput {
  std::string id;
};

inline const kova::json::Record<SavePriceAlertInput>& json_record(std::type_identity<SavePriceAlertInput>) {
  using kova::json::field;
  using R = SavePriceAlertInput;
  static const kova::json::Record<R> record{"SavePriceAlertInput", {
      field<&R::id>("id"),
      field<&R::instrument>("instrument"),
      field<&R::provider_symbol>("providerSymbol"),
      field<&R::provider_dataset>("providerDataset"),
      field<&R::parameter>("parameter"),
      field<&R::op>("operator"),
      field<&R::threshold>("threshold"),
      field<&R::enabled>("enabled"),
  }};
  return record;
}

inline const kova::json::Record<DeletePriceAlertInput>& json_record(std::type_identity<DeletePriceAlertInput>) {
  using kova::json::field;
  static const kova::json::Record<DeletePriceAlertInput> record{"DeletePriceAlertInput", {
      field<&DeletePriceAlertInput::id>("id"),
  }};
  return record;
}

}  // namespace kova::domain
