// Reading values out of quote-summary answers: texts, exact decimals and epoch dates, in the
// {"raw": ..., "fmt": ...} form or plain. None of them fails: what cannot be read is none.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "kova/decimal/decimal.hpp"
#include "kova/json/value.hpp"

namespace kova::provider::yfinance::profile {

using KeyPath = std::initializer_list<std::string_view>;

// The value at the end of the path, or null when a key is missing or a step is no object.
const kova::json::Value* at_path(const kova::json::Value& root, KeyPath path);
// The array at the end of the path, or null when it is missing or no array.
const kova::json::Array* list_at(const kova::json::Value& root, KeyPath path);

// A string, or an object's string "fmt"; trimmed, and none when empty.
std::optional<std::string> read_text(const kova::json::Value& root, KeyPath path);

// An object's "raw", a number by its literal text (through its double when the text is beyond
// the decimal), or a trimmed string; plain decimal first, then scientific.
std::optional<kova::Decimal> read_decimal(const kova::json::Value& value);
// read_decimal of the value at the path when it is present and not null.
std::optional<kova::Decimal> read_decimal_at(const kova::json::Value& root, KeyPath path);

std::optional<kova::Decimal> parse_decimal_text(std::string_view text);

// Epoch seconds (truncated) of at least 1 as the UTC date "%Y-%m-%d", or its month 1 to 12.
std::optional<std::string> read_epoch_date(const kova::json::Value& root, KeyPath path);
std::optional<std::uint8_t> read_epoch_month(const kova::json::Value& root, KeyPath path);
// The same for a value already found.
std::optional<std::string> epoch_date_of(const kova::json::Value* value);

// A count: the decimal truncated toward zero, within 0 to 4,294,967,295.
std::optional<std::uint32_t> read_count(const kova::json::Value* value);

}  // namespace kova::provider::yfinance::profile
