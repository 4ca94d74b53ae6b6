// Small UTF-8 helpers for the start-up configuration and the diagnostic forms.
#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

namespace kova::app::utf8 {

struct Decoded {
  char32_t code_point;
  std::size_t length;  // bytes taken from the input
};

// Decodes the code point at the start of text; nothing when the bytes there are not a
// well-formed UTF-8 sequence (overlong forms, surrogates and values above U+10FFFF
// included).
std::optional<Decoded> decode(std::string_view text);

bool valid(std::string_view text);

// Unicode White_Space: the characters that trimming removes.
bool is_white_space(char32_t c);

// Removes leading and trailing white space; text must be valid UTF-8.
std::string_view trim(std::string_view text);

}  // namespace kova::app::utf8
