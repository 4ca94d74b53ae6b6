// Web addresses the application hands to the desktop's browser.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace kova::app {

// An absolute URL in its normalized form, or nothing when the text is not one.
struct ParsedUrl {
  std::string scheme;      // lower case, without ':'
  std::string serialized;  // the normalized text
};

// Parses an absolute URL after the URL standard's rules for the cases the application meets:
// scheme lower-cased; for http and https the host lower-cased, the default port dropped, an
// empty path written as "/", and characters outside the allowed sets percent-encoded.
std::expected<ParsedUrl, std::string> parse_absolute_url(std::string_view text);

// Unicode White_Space removed from both ends of UTF-8 text.
std::string_view trim_unicode_space(std::string_view text);

}  // namespace kova::app
