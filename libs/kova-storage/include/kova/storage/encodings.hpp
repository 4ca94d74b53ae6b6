// The text forms of stored values: times the store stamps, exact decimals, enumeration words.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "kova/decimal/decimal.hpp"
#include "kova/domain/instrument.hpp"
#include "kova/storage/connection.hpp"

namespace kova::storage {

using Instant = std::chrono::sys_time<std::chrono::nanoseconds>;

// RFC 3339 in UTC with "+00:00": no fraction on a whole second, else 3, 6 or 9 digits (the
// fewest that hold it exactly). All such texts sort as text in time order.
std::string time_text(Instant instant);
// The current time from the system clock in that form: the stamp of a row being saved.
std::string now_text();

// The plain text of the normalised decimal: 1.50 -> "1.5", 100.00 -> "100", -0.0 -> "0".
std::string decimal_text(const kova::Decimal& value);
// Reads a decimal column, plain or scientific ("1.5e3" is 1500); a text that does not parse
// fails the row with "invalid decimal value".
kova::Decimal parse_decimal_column(Row& row, int column);
// Reads an asset_class column by its exact word; any other text fails the row.
kova::domain::AssetClass parse_asset_class_column(Row& row, int column);
// The domain decimal rule on a text: plain or scientific notation.
std::optional<kova::Decimal> parse_decimal_text(std::string_view text);

}  // namespace kova::storage
