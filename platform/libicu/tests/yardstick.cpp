/*
 * Computes case mappings and character properties through ICU directly, as reference answers for
 * the tests.
 */
#include "yardstick.hpp"

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <cstdint>

namespace kova::libicu::yardstick {

namespace {
// The explicit length keeps embedded NULs, as in the three bytes "a\0B"; malformed bytes become
// U+FFFD.
icu::UnicodeString unicode_of(std::string_view text) {
  return icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())));
}
}  // namespace

std::string lower(std::string_view utf8) {
  std::string out;
  // The root locale keeps the process's default locale from changing the result.
  unicode_of(utf8).toLower(icu::Locale::getRoot()).toUTF8String(out);
  return out;
}

std::string upper(std::string_view utf8) {
  std::string out;
  unicode_of(utf8).toUpper(icu::Locale::getRoot()).toUTF8String(out);
  return out;
}

bool has_binary_property(char32_t c, int property) {
  return u_hasBinaryProperty(static_cast<UChar32>(c), static_cast<UProperty>(property)) != 0;
}

int char_type(char32_t c) { return u_charType(static_cast<UChar32>(c)); }

}  // namespace kova::libicu::yardstick
