// CIK numbers, column texts, decimal texts and form-type filters.
#include "kova/provider/edgar/values.hpp"

#include <algorithm>

#include "kova/text/utf8.hpp"

namespace kova::provider::edgar {

// Digits are gathered from anywhere in the text and padded to ten places, so " CIK 320193 " gives
// "0000320193". More than ten digits is refused rather than cut.
std::optional<std::string> normalize_cik(std::string_view text) {
  std::string digits;
  for (char c : text::trim(text))
    if (c >= '0' && c <= '9') digits.push_back(c);
  if (digits.empty() || digits.size() > 10) return std::nullopt;
  // Refusing zeros alone lets callers strip the leading zeros and still have a digit left.
  if (std::all_of(digits.begin(), digits.end(), [](char c) { return c == '0'; })) return std::nullopt;
  return std::string(10 - digits.size(), '0') + digits;
}

// Empty text counts as missing, unlike column_text in the submissions reader, which gives empty
// text for both.
std::optional<std::string> json_array_text(const json::Value* array, std::size_t index) {
  if (array == nullptr || !array->is_array() || index >= array->as_array().size()) return std::nullopt;
  const auto& element = array->as_array()[index];
  if (!element.is_string() || element.as_string().empty()) return std::nullopt;
  return element.as_string();
}

std::optional<Decimal> parse_decimal_text(std::string_view text) {
  // The decimal type also skips '_' between digits; outside texts never mean that.
  if (text.empty() || text.find('_') != std::string_view::npos) return std::nullopt;
  // The plain form is tried first; the scientific parser gets a text such as "1.5E3" when that
  // fails and an exponent letter is present.
  if (auto plain = Decimal::parse(text)) return *plain;
  if (text.find_first_of("eE") == std::string_view::npos) return std::nullopt;
  if (auto scientific = Decimal::parse_scientific(text)) return *scientific;
  return std::nullopt;
}

// Keeps letters, digits, space, '-' and '/', and drops other characters without replacing them or
// trimming the result.
std::string sanitize_form_type(std::string_view text) {
  std::string out;
  for (char c : text) {
    const bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == ' ' ||
                      c == '-' || c == '/';
    if (keep) out.push_back(c);
  }
  return out;
}

}  // namespace kova::provider::edgar
