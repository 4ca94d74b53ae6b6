// A feed's bytes as UTF-8: the encoding comes from a byte-order mark, else the HTTP charset, else
// the XML declaration, each label read by the Encoding Standard's label table (a label it does
// not know is passed over); without one the bytes are read as UTF-8. Whatever the road, the
// result is well-formed UTF-8: a byte the encoding does not define becomes U+FFFD.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kova::provider::news::detail {

// The decoded document (its XML declaration is left as it was; the reader ignores it); none
// when the label names the replacement encoding, which reads no text from any bytes, or when the
// encoding is read through ICU and ICU cannot be opened.
std::optional<std::string> feed_to_utf8(std::string_view bytes, std::string_view http_charset);

// The character windows-1252 gives byte b (0x80 to 0x9F are its own; the rest are Latin-1).
char32_t windows_1252_char(unsigned char b) noexcept;

}  // namespace kova::provider::news::detail
