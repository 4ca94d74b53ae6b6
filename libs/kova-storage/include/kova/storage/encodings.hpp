// The text forms of stored values: times the store stamps, exact decimals, enumeration words.
#pragma once

#include <chrono>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "kova/decimal/decimal.hpp"
#include "kova/domain/enums/instruments.hpp"
#include "kova/storage/connection.hpp"

namespace kova::storage {

using Instant = std::chrono::sys_time<std::chrono::nanoseconds>;

// RFC 3339 in UTC with "+00:00": no fraction on a whole second, else 3, 6 or 9 digits (the
// fewest that hold it exactly). All such texts sort as text in time order.
std::string time_text(Instant instant);
// The current time from the system clock in that form: the stamp of a row being saved.
std::string now_text();
// A caller's RFC 3339 text (any offset; "T", "t" or a blank) rewritten in that form, so that it
// compares as text with the store's own times; a text that does not read is returned as given.
std::string normal_time_text(std::string_view text);

// The plain text of the normalised decimal: 1.50 -> "1.5", 100.00 -> "100", -0.0 -> "0".
std::string decimal_text(const kova::Decimal& value);
// Reads a decimal column, plain or scientific ("1.5e3" is 1500); a text that does not parse
// fails the row with "invalid decimal value".
kova::Decimal parse_decimal_column(Row& row, int column);
// Reads an asset_class column by its exact word; any other text fails the row.
kova::domain::AssetClass parse_asset_class_column(Row& row, int column);

void fail_unknown_word(Row& row, int column, std::string_view word, std::span<const std::string_view> words);

// Reads an enumeration column by the exact, case-sensitive word of the JSON form.
template <kova::domain::RegisteredEnum E>
E parse_enum_column(Row& row, int column) {
  const std::string word = row.text(column);
  if (row.failed()) return E{};
  auto value = kova::domain::from_camel<E>(word);
  if (!value) {
    fail_unknown_word(row, column, word, kova::domain::enum_names<E>());
    return E{};
  }
  return *value;
}

}  // namespace kova::storage
