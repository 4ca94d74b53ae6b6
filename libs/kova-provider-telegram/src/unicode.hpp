// The few Unicode rules the channel and digest readers share: lossy UTF-8, letter-or-digit,
// emoji of titles, full case mapping.
#pragma once

#include <string>
#include <string_view>

namespace kova::libicu {
struct Library;
}

namespace kova::provider::telegram::detail {

// The bytes as UTF-8, each invalid sequence replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes);
// Alphabetic, or of the numeric categories Nd, Nl, No: one for the characters of a text, which
// asks for ICU at the first character past ASCII (without it, no such character is one: for a
// caller that did not ask libicu::needed() first).
class LetterOrDigit {
 public:
  bool operator()(char32_t c) noexcept;

 private:
  const libicu::Library* icu_ = nullptr;
  bool asked_ = false;
};
// The emoji removed from titles and line starts.
bool is_title_emoji(char32_t c) noexcept;
// Full Unicode case mapping (one character may become several).
std::string to_lower(std::string_view text);
std::string to_upper(std::string_view text);
// Runs of Unicode white space collapsed to one space, none at either end.
std::string collapse_white_space(std::string_view text);

}  // namespace kova::provider::telegram::detail
