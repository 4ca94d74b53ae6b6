// Lossy UTF-8 decoding of feed bytes and media paths.
#include "text.hpp"

#include "kova/text/utf8.hpp"

namespace kova::provider::x {

std::string to_valid_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    const std::size_t start = pos;
    const char32_t c = text::next_char(bytes, pos);
    if (c == U'\uFFFD' && bytes.substr(start, pos - start) != "\xEF\xBF\xBD")
      text::append_utf8(out, c);
    else
      out.append(bytes.substr(start, pos - start));
  }
  return out;
}

}  // namespace kova::provider::x
