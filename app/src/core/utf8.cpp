// UTF-8 decoding and trimming by Unicode white space.
#include "core/utf8.hpp"

namespace kova::app::utf8 {

// Strict decoding of one code point carries both validation and trimming, which walk the text by
// the length each decode reports. Trimming copies nothing: its result is a view into the caller's
// bytes and must not outlive them.
std::optional<Decoded> decode(std::string_view text) {
  if (text.empty()) return std::nullopt;
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(0);
  if (lead < 0x80) return Decoded{lead, 1};
  std::size_t length = 0;
  char32_t value = 0;
  char32_t min = 0;
  if (lead >= 0xc2 && lead <= 0xdf) {
    length = 2, value = lead & 0x1f, min = 0x80;
  } else if (lead >= 0xe0 && lead <= 0xef) {
    length = 3, value = lead & 0x0f, min = 0x800;
  } else if (lead >= 0xf0 && lead <= 0xf4) {
    length = 4, value = lead & 0x07, min = 0x10000;
  } else {
    return std::nullopt;
  }
  if (text.size() < length) return std::nullopt;
  // Each following byte adds six bits: e2 82 ac starts as 2, becomes 2 * 64 + 2 = 130, then 130 *
  // 64 + 44 = 8364, which is U+20AC.
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(i) & 0xc0) != 0x80) return std::nullopt;
    value = (value << 6) | (byte(i) & 0x3f);
  }
  // The minimum catches overlong forms that the lead byte lets through, such as e0 80 80, which
  // gives 0, below 0x800.
  if (value < min || value > 0x10ffff || (value >= 0xd800 && value <= 0xdfff)) return std::nullopt;
  return Decoded{value, length};
}

bool valid(std::string_view text) {
  while (!text.empty()) {
    auto d = decode(text);
    if (!d) return false;
    text.remove_prefix(d->length);
  }
  return true;
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f ||
         c == 0x3000;
}

namespace {

// Length of the last code point of valid UTF-8 text.
std::size_t last_length(std::string_view text) {
  // Steps back over continuation bytes to the lead byte; the bound on n keeps it inside the text
  // when there is no lead byte.
  std::size_t n = 1;
  while (n < text.size() && (static_cast<unsigned char>(text[text.size() - n]) & 0xc0) == 0x80) ++n;
  return n;
}

}  // namespace

std::string_view trim(std::string_view text) {
  while (!text.empty()) {
    auto d = decode(text);
    if (!d || !is_white_space(d->code_point)) break;
    text.remove_prefix(d->length);
  }
  while (!text.empty()) {
    const std::size_t n = last_length(text);
    auto d = decode(text.substr(text.size() - n));
    if (!d || !is_white_space(d->code_point)) break;
    text.remove_suffix(n);
  }
  return text;
}

}  // namespace kova::app::utf8
