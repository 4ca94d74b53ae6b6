// Text checks shared by the journal, order, paper and research stores: Unicode white-space
// trimming, control characters, UTF-8 byte and character counts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kova::storage::text {

// Decodes the code point at text[i] and advances i; an invalid byte yields U+FFFD and one byte.
char32_t next_code_point(std::string_view text, std::size_t& i);

bool is_white_space(char32_t c);
// U+0000 to U+001F and U+007F to U+009F.
constexpr bool is_control(char32_t c) { return c <= 0x1F || (c >= 0x7F && c <= 0x9F); }

// Removes Unicode White_Space at both ends.
std::string_view trim(std::string_view text);
// Nothing is left after trimming.
bool is_blank(std::string_view text);
// Any control character other than those in allowed (e.g. U"\t\n").
bool has_control(std::string_view text, std::u32string_view allowed = {});
// Number of code points.
std::size_t char_count(std::string_view text);
// The first max_chars code points.
std::string_view take_chars(std::string_view text, std::size_t max_chars);

// A character with the Unicode Alphabetic property or of a numeric category (Nd, Nl, No).
bool is_alphanumeric(char32_t c);

// Puts a backslash before every backslash, "%" and "_" so that LIKE ... ESCAPE '\' matches
// the text literally.
std::string escape_like(std::string_view text);

}  // namespace kova::storage::text
