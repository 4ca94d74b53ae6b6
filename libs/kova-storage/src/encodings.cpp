// Time, decimal and enumeration forms of stored values.
#include "kova/storage/encodings.hpp"

#include <fmt/format.h>

#include "kova/domain/values.hpp"
#include "kova/json/input.hpp"
#include "kova/timetext/timetext.hpp"

namespace kova::storage {

std::string time_text(Instant instant) {
  return kova::timetext::format_rfc3339(instant, kova::timetext::Offset::PlusZero);
}

std::string now_text() { return kova::timetext::now_rfc3339(); }

// Gives equal instants one spelling: 02:00 at offset +02:00 and 00:00 at +00:00 on the same day
// come out alike. Text that doesn't parse is returned unchanged, with no error reported.
std::string normal_time_text(std::string_view text) {
  auto instant = kova::timetext::parse_rfc3339(text);
  if (!instant) return std::string(text);
  return time_text(*instant);
}

std::string decimal_text(const kova::Decimal& value) { return kova::domain::decimal_to_plain_string(value); }

// Both failure paths return a default Decimal, so the caller must check row.failed() before using
// the value.
kova::Decimal parse_decimal_column(Row& row, int column) {
  const std::string text = row.text(column);
  // Stops here so that a failed read keeps its own error instead of a parse error for the text.
  if (row.failed()) return {};
  auto value = kova::domain::parse_decimal(text);
  if (!value) {
    row.fail(column, "text", kova::domain::fmt_domain_error(value.error()));
    return {};
  }
  return *value;
}

kova::domain::AssetClass parse_asset_class_column(Row& row, int column) {
  return parse_enum_column<kova::domain::AssetClass>(row, column);
}

void fail_unknown_word(Row& row, int column, std::string_view word, std::span<const std::string_view> words) {
  row.fail(column, "text", kova::json::unknown_variant(word, words));
}

}  // namespace kova::storage
