// Unicode white space at the ends of a text the UI hands over.
#include "core/web_address.hpp"

#include <cstddef>

namespace kova::app {

namespace {

// Length of the White_Space code point at the start of s, or 0.
std::size_t space_at(std::string_view s) {
  if (s.empty()) return 0;
  auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char c = b(0);
  if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return 1;
  if (c == 0xC2 && s.size() >= 2 && (b(1) == 0x85 || b(1) == 0xA0)) return 2;
  if (c == 0xE1 && s.size() >= 3 && b(1) == 0x9A && b(2) == 0x80) return 3;  // U+1680
  if (c == 0xE2 && s.size() >= 3) {
    unsigned x = b(1), y = b(2);
    if (x == 0x80 && (y <= 0x8A || y == 0xA8 || y == 0xA9 || y == 0xAF)) return 3;  // U+2000-200A, 2028, 2029, 202F
    if (x == 0x81 && y == 0x9F) return 3;                                               // U+205F
  }
  if (c == 0xE3 && s.size() >= 3 && b(1) == 0x80 && b(2) == 0x80) return 3;  // U+3000
  return 0;
}

std::size_t space_before_end(std::string_view s) {
  for (std::size_t n = 1; n <= 3 && n <= s.size(); ++n)
    if (space_at(s.substr(s.size() - n)) == n) return n;
  return 0;
}

}  // namespace

std::string_view trim_unicode_space(std::string_view text) {
  while (std::size_t n = space_at(text)) text.remove_prefix(n);
  while (std::size_t n = space_before_end(text)) text.remove_suffix(n);
  return text;
}

}  // namespace kova::app
