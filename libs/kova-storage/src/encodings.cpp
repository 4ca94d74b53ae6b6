// Time, decimal and enumeration forms of stored values.
#include "kova/storage/encodings.hpp"

#include <fmt/format.h>

#include "kova/timetext/timetext.hpp"

namespace kova::storage {

std::string time_text(Instant instant) {
  return kova::timetext::format_rfc3339(instant, kova::timetext::Offset::PlusZero);
}

std::string now_text() { return kova::timetext::now_rfc3339(); }

std::string decimal_text(const kova::Decimal& value) { return value.to_plain_string(); }

std::optional<kova::Decimal> parse_decimal_text(std::string_view text) {
  const bool scientific = text.find_first_of("eE") != std::string_view::npos;
  auto parsed = scientific ? kova::Decimal::parse_scientific(text) : kova::Decimal::parse(text);
  if (!parsed) return std::nullopt;
  return *parsed;
}

kova::Decimal parse_decimal_column(Row& row, int column) {
  const std::string text = row.text(column);
  if (row.failed()) return {};
  auto value = parse_decimal_text(text);
  if (!value) {
    row.fail(column, "text", "invalid decimal value");
    return {};
  }
  return *value;
}

kova::domain::AssetClass parse_asset_class_column(Row& row, int column) {
  const std::string text = row.text(column);
  if (row.failed()) return {};
  auto value = kova::domain::asset_class_from_word(text);
  if (!value) {
    std::string expected;
    for (auto word : kova::domain::asset_class_words) {
      expected += expected.empty() ? "" : ", ";
      expected += fmt::format("`{}`", word);
    }
    row.fail(column, "text", fmt::format("unknown variant `{}`, expected one of {}", text, expected));
    return {};
  }
  return *value;
}

}  // namespace kova::storage
