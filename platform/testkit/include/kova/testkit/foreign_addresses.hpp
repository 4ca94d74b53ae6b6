// Addresses that are no web addresses, as a feed, a provider's answer or a lying reader may give
// them for a story's link, a picture or a profile's site: none of them may reach the page.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

namespace kova::testkit {

struct ForeignAddress {
  std::string_view written;  // as XML or HTML text carries it (its references not decoded)
  std::string_view read;     // the address once read
};

inline constexpr ForeignAddress kForeignAddresses[] = {
    {"javascript:alert(document.domain)", "javascript:alert(document.domain)"},
    {"data:text/html,&lt;script&gt;alert(1)&lt;/script&gt;", "data:text/html,<script>alert(1)</script>"},
    {"vbscript:msgbox(1)", "vbscript:msgbox(1)"},
    {"file:///etc/passwd", "file:///etc/passwd"},
    {" javascript:alert(2)", " javascript:alert(2)"},
    {"&#106;avascript:alert(3)", "javascript:alert(3)"},
    {"JaVaScRiPt:alert(4)", "JaVaScRiPt:alert(4)"},
    {"&#9;javascript:alert(5)", "\tjavascript:alert(5)"},
    {"http:alert(6)", "http:alert(6)"},
    {"http:///etc/passwd", "http:///etc/passwd"},
    {"https://user:secret@evil.example/", "https://user:secret@evil.example/"},
};

// The read form as a JSON string, quotes included.
inline std::string json_quoted(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(c);
    } else if (static_cast<unsigned char>(c) < 0x20) {
      char escaped[8];
      std::snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned>(c));
      out += escaped;
    } else {
      out.push_back(c);
    }
  }
  return out + "\"";
}

// Whether an address the page was given is one it may be, checked apart from the rule itself:
// http or https, then a host without a user name, and no space or control character anywhere.
inline bool is_plain_web_address(std::string_view url) {
  for (const char c : url)
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return false;
  for (std::string_view scheme : {"http://", "https://"}) {
    if (!url.starts_with(scheme)) continue;
    const std::string_view rest = url.substr(scheme.size());
    const std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
    return !authority.empty() && authority.find('@') == std::string_view::npos;
  }
  return false;
}

}  // namespace kova::testkit
