// Text checks of the stores.
#include "text_rules.hpp"

#include <clocale>
#include <cwctype>
#include <locale.h>

namespace kova::storage::text {

bool has_control(std::string_view text, std::u32string_view allowed) {
  std::size_t i = 0;
  while (i < text.size()) {
    const char32_t c = next_char(text, i);
    if (is_control(c) && allowed.find(c) == std::u32string_view::npos) return true;
  }
  return false;
}

namespace {
// glibc's C.UTF-8 classifies by the Unicode character database: its alpha class is the
// Alphabetic property plus the decimal digits of every script.
locale_t unicode_locale() {
  static const locale_t loc = [] {
    locale_t l = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    if (l == static_cast<locale_t>(nullptr)) l = newlocale(LC_CTYPE_MASK, "C.utf8", static_cast<locale_t>(nullptr));
    return l;
  }();
  return loc;
}

bool is_other_number(char32_t c) {
  // No and Nl ranges that the alpha class of the C library may leave out.
  return (c >= 0xB2 && c <= 0xB3) || c == 0xB9 || (c >= 0xBC && c <= 0xBE) ||
         (c >= 0x2070 && c <= 0x2079 && c != 0x2071 && c != 0x2072 && c != 0x2073) ||
         (c >= 0x2080 && c <= 0x2089) || (c >= 0x2150 && c <= 0x2189) ||
         (c >= 0x2460 && c <= 0x249B) || (c >= 0x24EA && c <= 0x24FF) ||
         (c >= 0x2776 && c <= 0x2793) || (c >= 0x3021 && c <= 0x3029) ||
         (c >= 0x3192 && c <= 0x3195) || (c >= 0x3220 && c <= 0x3229) ||
         (c >= 0x3248 && c <= 0x324F) || (c >= 0x3251 && c <= 0x325F) ||
         (c >= 0x3280 && c <= 0x3289) || (c >= 0x32B1 && c <= 0x32BF);
}
}  // namespace

bool is_alphanumeric(char32_t c) {
  if (c < 0x80) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
  }
  if (c == 0xFFFD) return false;
  if (is_other_number(c)) return true;
  const locale_t loc = unicode_locale();
  if (loc == static_cast<locale_t>(nullptr)) return true;  // without tables, letters beyond ASCII count
  return iswalnum_l(static_cast<wint_t>(c), loc) != 0;
}

std::string escape_like(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  for (char c : text) {
    if (c == '\\' || c == '%' || c == '_') out += '\\';
    out += c;
  }
  return out;
}

}  // namespace kova::storage::text
