// Small readers shared by the EDGAR documents: CIK numbers, column arrays of the submissions
// document, decimal texts and form-type filters.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "kova/decimal/decimal.hpp"
#include "kova/json/value.hpp"

namespace kova::provider::edgar {

// The ASCII digits of the trimmed text padded to 10; none for no digit, more than 10 or zero.
std::optional<std::string> normalize_cik(std::string_view text);
// The element at `index` of the array when it is a non-empty text.
std::optional<std::string> json_array_text(const json::Value* array, std::size_t index);
// Plain decimal, or scientific notation when the text holds an 'e' or 'E'; empty is refused.
std::optional<Decimal> parse_decimal_text(std::string_view text);
// Only ASCII letters, digits, blank, '-' and '/' kept.
std::string sanitize_form_type(std::string_view text);

}  // namespace kova::provider::edgar
