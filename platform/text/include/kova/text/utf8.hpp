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

// Whether the text is well-formed UTF-8 (no overlong forms, surrogates or code points above
// U+10FFFF, no sequence cut short).
bool is_valid_utf8(std::string_view text) noexcept;

// The text with every ill-formed sequence replaced by U+FFFD: one replacement per maximal
// subpart (the longest start of a sequence that could still have been well-formed, else one
// byte), as the Unicode standard recommends and browsers decode. Returns whether anything was
// replaced; append_valid_utf8 appends the result to out.
bool append_valid_utf8(std::string& out, std::string_view text);
std::string to_valid_utf8(std::string_view text);

// At text[pos] (pos < size): the length of the well-formed sequence that starts there, or 0
// with `subpart` set to the length of the ill-formed subpart to replace (1 to 3).
std::size_t valid_sequence_length(std::string_view text, std::size_t pos, std::size_t& subpart) noexcept;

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
