// UTF-8 text helpers: encoding one character, character counting, Unicode white space, cutting by characters.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kova::text {

// Decodes the character that starts at text[pos] and advances pos past it. A byte that does
// not start a well-formed sequence counts as one character of its own (U+FFFD is returned).
char32_t next_char(std::string_view text, std::size_t& pos) noexcept;

// Appends the UTF-8 encoding of c, a code point up to U+10FFFF, to out.
void append_utf8(std::string& out, char32_t c);

// Unicode White_Space: tab to carriage return, space, U+0085, U+00A0, U+1680, U+2000 to
// U+200A, U+2028, U+2029, U+202F, U+205F and U+3000.
bool is_white_space(char32_t c) noexcept;

// The text without Unicode white space at the start, the end, or both ends.
std::string_view trim_start(std::string_view text) noexcept;
std::string_view trim_end(std::string_view text) noexcept;
std::string_view trim(std::string_view text) noexcept;

// Number of characters (not bytes).
std::size_t char_count(std::string_view text) noexcept;

// The first n characters; the whole text when it is shorter. A character is never split.
std::string take_chars(std::string_view text, std::size_t n);
// The text without its first n characters; empty when it has n characters or fewer.
std::string skip_chars(std::string_view text, std::size_t n);
// Up to n characters in order, leaving out control characters (U+0000 to U+001F and U+007F
// to U+009F); the left-out characters do not count towards n.
std::string collect_printable_chars(std::string_view text, std::size_t n);

}  // namespace kova::text
