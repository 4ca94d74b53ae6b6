// Small text helpers of the vendor rules: ASCII case changes and Unicode white-space trims.
#pragma once

#include <string>
#include <string_view>

#include "kova/text/utf8.hpp"

namespace kova::provider::lse {

inline char ascii_upper(char c) noexcept { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c; }
inline char ascii_lower(char c) noexcept { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
inline bool ascii_alnum(char c) noexcept {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

inline std::string to_upper_ascii(std::string_view text) {
  std::string out(text);
  for (auto& c : out) c = ascii_upper(c);
  return out;
}
inline std::string to_lower_ascii(std::string_view text) {
  std::string out(text);
  for (auto& c : out) c = ascii_lower(c);
  return out;
}
inline bool equals_ignore_ascii_case(std::string_view a, std::string_view b) noexcept {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}
// Unicode white space removed at both ends.
inline std::string_view trimmed(std::string_view text) noexcept { return text::trim(text); }

// The stream symbol form: trimmed, ASCII letters upper-cased.
inline std::string stream_symbol(std::string_view text) { return to_upper_ascii(trimmed(text)); }

}  // namespace kova::provider::lse
