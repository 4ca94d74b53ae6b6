// The few Unicode rules the channel and digest readers share: lossy UTF-8, letter-or-digit,
// emoji of titles, full case mapping.
#pragma once

#include <string>
#include <string_view>

namespace kova::provider::telegram::detail {

// The bytes as UTF-8, each invalid sequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);
// Alphabetic, or of the numeric categories Nd, Nl, No.
bool is_letter_or_digit(char32_t c) noexcept;
// The emoji removed from titles and line starts.
bool is_title_emoji(char32_t c) noexcept;
// Full Unicode case mapping (one character may become several).
std::string to_lower(std::string_view text);
std::string to_upper(std::string_view text);
// Runs of Unicode white space collapsed to one space, none at either end.
std::string collapse_white_space(std::string_view text);

}  // namespace kova::provider::telegram::detail
