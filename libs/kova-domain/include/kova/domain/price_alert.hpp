// Price alert rules as the UI sends them for saving.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "kova/decimal/decimal.hpp"
#include "kova/domain/instrument.hpp"

namespace kova::domain {

// What a rule compares.
enum class AlertParameter : std::uint8_t { Price, Change, PctChange };
inline constexpr std::array<std::string_view, 3> alert_parameter_words{"price", "change", "pctChange"};

enum class AlertOperator : std::uint8_t { Above, Below };
inline constexpr std::array<std::string_view, 2> alert_operator_words{"above", "below"};

constexpr std::string_view alert_parameter_word(AlertParameter value) {
  return alert_parameter_words[static_cast<std::size_t>(value)];
}
constexpr std::string_view alert_operator_word(AlertOperator value) {
  return alert_operator_words[static_cast<std::size_t>(value)];
}
constexpr std::optional<AlertParameter> alert_parameter_from_word(std::string_view word) {
  for (std::size_t i = 0; i < alert_parameter_words.size(); ++i) {
    if (alert_parameter_words[i] == word) return static_cast<AlertParameter>(i);
  }
  return std::nullopt;
}
constexpr std::optional<AlertOperator> alert_operator_from_word(std::string_view word) {
  for (std::size_t i = 0; i < alert_operator_words.size(); ++i) {
    if (alert_operator_words[i] == word) return static_cast<AlertOperator>(i);
  }
  return std::nullopt;
}

// The rule the price alert save command stores. Armed and the creation time are the store's.
struct SavePriceAlertInput {
  std::string id;
  Instrument instrument;
  std::string provider_symbol;
  std::optional<std::string> provider_dataset;
  AlertParameter parameter = AlertParameter::Price;
  AlertOperator op = AlertOperator::Above;  // "operator" in JSON
  kova::Decimal threshold;
  bool enabled = true;
};

}  // namespace kova::domain
