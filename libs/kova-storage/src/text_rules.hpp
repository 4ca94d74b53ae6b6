// Text checks shared by the journal, order, paper and research stores, on top of the UTF-8
// helpers: control characters, alphanumeric characters and LIKE escaping.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "kova/text/utf8.hpp"

namespace kova::storage::text {

using kova::text::char_count;
using kova::text::next_char;
using kova::text::trim;

// U+0000 to U+001F and U+007F to U+009F.
constexpr bool is_control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

// Nothing is left after trimming Unicode white space.
inline bool is_blank(std::string_view text) { return trim(text).empty(); }
// Any control character other than those in allowed (e.g. U"\r\n").
bool has_control(std::string_view text, std::u32string_view allowed = {});

// A character with the Unicode Alphabetic property or of a numeric category (Nd, Nl, No).
bool is_alphanumeric(char32_t c);

// Puts a backslash before every backslash, "%" and "_" so that LIKE ... ESCAPE '\' matches
// the text literally.
std::string escape_like(std::string_view text);

}  // namespace kova::storage::text
