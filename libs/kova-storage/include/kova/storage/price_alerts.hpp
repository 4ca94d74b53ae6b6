// Price alert rules and the record of their firings.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kova/decimal/decimal.hpp"
#include "kova/domain/enums/alerts.hpp"
#include "kova/domain/instrument.hpp"
#include "kova/domain/price_alert.hpp"
#include "kova/storage/storage_error.hpp"

namespace kova::storage {
class Store;
}

namespace kova::storage::price_alerts {

inline constexpr std::int64_t max_alerts = 200;
inline constexpr std::int64_t kept_events = 200;

// One stored rule.
struct PriceAlert {
  std::string id;
  kova::domain::Instrument instrument;
  std::string provider_symbol;
  std::optional<std::string> provider_dataset;
  kova::domain::AlertParameter parameter = kova::domain::AlertParameter::Price;
  kova::domain::AlertOperator op = kova::domain::AlertOperator::AtOrAbove;
  kova::Decimal threshold;
  bool armed = true;
  bool enabled = true;
  std::string created_at;
};

// One firing to record, as the alert engine reports it.
struct PriceAlertEventDraft {
  std::string alert_id;
  std::string symbol;
  kova::domain::AlertParameter parameter = kova::domain::AlertParameter::Price;
  kova::domain::AlertOperator op = kova::domain::AlertOperator::AtOrAbove;
  kova::Decimal threshold;
  kova::Decimal value;  // the reading that crossed the threshold
  std::string fired_at;
};

struct PriceAlertEventRow {
  std::int64_t id = 0;  // increasing row id
  std::string alert_id;
  std::string symbol;
  kova::domain::AlertParameter parameter = kova::domain::AlertParameter::Price;
  kova::domain::AlertOperator op = kova::domain::AlertOperator::AtOrAbove;
  kova::Decimal threshold;
  kova::Decimal value;
  std::string fired_at;
};

// Checks the texts (InvalidPriceAlert), refuses a new rule when 200 others exist
// (TooManyPriceAlerts), then inserts or updates the rule; every save arms it, an update keeps
// the first created_at.
std::expected<void, StorageError> save_alert(Store& store, const kova::domain::SavePriceAlertInput& input);
// Newest created_at first, equal times by id.
std::expected<std::vector<PriceAlert>, StorageError> list_alerts(Store& store);
// True when a rule was deleted; its firings stay.
std::expected<bool, StorageError> delete_alert(Store& store, std::string_view id);
std::expected<bool, StorageError> set_armed(Store& store, std::string_view id, bool armed);
// Newest fired_at first, equal times by higher row id first.
std::expected<std::vector<PriceAlertEventRow>, StorageError> list_events(Store& store);
// Checks the firing (InvalidPriceAlert), records it and keeps the newest 200 by row id.
std::expected<void, StorageError> record_event(Store& store, const PriceAlertEventDraft& event);

}  // namespace kova::storage::price_alerts
