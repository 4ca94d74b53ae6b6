// Unicode helpers over ICU's character properties and case mapping.
#include "unicode.hpp"

#include "kova/libicu/library.hpp"
#include "kova/provider/news/text_rules.hpp"
#include "kova/text/ascii.hpp"
#include "kova/text/utf8.hpp"

namespace kova::provider::telegram::detail {

std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  // Only a starting size: a single bad byte grows to the three bytes of U+FFFD.
  out.reserve(bytes.size());
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    const std::size_t start = pos;
    const char32_t c = text::next_char(bytes, pos);
    // The decoder's U+FFFD may stand for a bad sequence or be a real character of the input; the
    // three-byte test tells them apart.
    if (c == U'\uFFFD' && !(pos - start == 3 && bytes.substr(start, 3) == "\xEF\xBF\xBD"))
      text::append_utf8(out, c);
    else
      out.append(bytes.substr(start, pos - start));
  }
  return out;
}

bool LetterOrDigit::operator()(char32_t c) noexcept {
  if (c < 0x80) return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
  // A separate flag is needed because null is also an answer: without it a missing ICU would be
  // asked for again at each such character.
  if (!asked_) {
    icu_ = libicu::loaded();
    asked_ = true;
  }
  if (icu_ == nullptr) return false;
  const auto cp = static_cast<UChar32>(c);
  if (icu_->has_binary_property(cp, UCHAR_ALPHABETIC)) return true;
  const auto type = icu_->char_type(cp);
  // Numbers outside the Alphabetic property are caught here, such as an Arabic-Indic digit or "½".
  return type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
}

bool is_title_emoji(char32_t c) noexcept {
  return (c >= 0x1F000 && c <= 0x1FAFF) || (c >= 0x2600 && c <= 0x27BF) || (c >= 0x2B00 && c <= 0x2BFF) ||
         c == 0x200D || c == 0xFE0F;
}

// Without ICU only ASCII letters change. With it the byte length can change too, so offsets in the
// result must not be used on the input.
std::string to_lower(std::string_view text) {
  const libicu::Library* icu = libicu::loaded();
  return icu != nullptr ? libicu::to_lower(*icu, text) : text::to_ascii_lower(text);
}

std::string to_upper(std::string_view text) {
  const libicu::Library* icu = libicu::loaded();
  return icu != nullptr ? libicu::to_upper(*icu, text) : text::to_ascii_upper(text);
}

std::string collapse_white_space(std::string_view text) { return news::collapse_white_space(text); }

}  // namespace kova::provider::telegram::detail
