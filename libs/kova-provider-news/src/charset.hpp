// A document's bytes as UTF-8, by one rule for feeds and pages: a label names an encoding by the
// Encoding Standard's label table (ASCII white space trimmed, letters lowered; a label it does not
// know names none), and each encoding is read by the standard's decoder. Whatever the road, the
// result is well-formed UTF-8: a byte the encoding does not define becomes U+FFFD.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kova::provider::news::detail {

// A feed: the encoding comes from a byte-order mark, else the HTTP charset, else the XML
// declaration; without one the bytes are read as UTF-8. The decoded document (its XML declaration
// is left as it was; the reader ignores it); none when the label names the replacement encoding,
// which reads no text from any bytes, or when the encoding is read through ICU and ICU cannot be
// opened.
std::optional<std::string> feed_to_utf8(std::string_view bytes, std::string_view http_charset);

// A page: the encoding is the one the HTML standard's sniffing decides: a byte-order mark, else
// the HTTP charset, else the <meta> (or XML declaration) the prescan of the first 1,024 bytes
// finds, else windows-1252. Its name in the Encoding Standard ("UTF-8", "Shift_JIS", ...).
std::string_view page_encoding(std::string_view bytes, std::string_view http_charset);

// The page's text in that encoding: a view of `bytes` when they read as themselves (UTF-8, or
// ASCII in an encoding that keeps ASCII), else of `storage`, which holds the decoded text; none
// when the encoding is read through ICU and ICU cannot be opened. The replacement encoding reads
// any bytes as one U+FFFD.
std::optional<std::string_view> page_text(std::string_view bytes, std::string_view http_charset,
                                          std::string& storage);

// The label by which a page names the replacement encoding, when the sniffing above decides it:
// an encoding no text can be read in (ISO-2022-KR, HZ-GB-2312 and the others the Encoding
// Standard retired so). The label as the header, <meta> or XML declaration gives it, ASCII white
// space trimmed and letters lowered (a label the standard's table holds); none for a page in any
// other encoding.
std::optional<std::string> unreadable_label(std::string_view bytes, std::string_view http_charset);

// The character windows-1252 gives byte b (0x80 to 0x9F are its own; the rest are Latin-1).
char32_t windows_1252_char(unsigned char b) noexcept;

}  // namespace kova::provider::news::detail
