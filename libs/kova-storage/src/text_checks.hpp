// The text checks the store families apply to their input before taking the lock.
#pragma once

#include <string_view>

#include "kova/text/utf8.hpp"

namespace kova::storage {

// Nothing is left after trimming Unicode white space at both ends.
inline bool is_blank(std::string_view text) { return kova::text::trim(text).empty(); }

// Holds a character of U+0000 to U+001F or U+007F to U+009F.
inline bool has_control_char(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    const char32_t c = kova::text::next_char(text, pos);
    if (c <= 0x1F || (c >= 0x7F && c <= 0x9F)) return true;
  }
  return false;
}

}  // namespace kova::storage
