// Addresses that are no web addresses, as a feed, a provider's answer or a lying reader may give
// them for a story's link, a picture or a profile's site: none of them may reach the page.
#pragma once

#include <cstdio>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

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

// Addresses of the web's schemes that are still none: a port past 65535, a C1 or bidirectional
// control (raw: an HTML reference to U+0085 reads as another character), and hosts that no
// resolver can name. A table of its own, so that a feed holds it beside the others (a feed keeps
// its first 20 entries).
inline constexpr ForeignAddress kMalformedWebAddresses[] = {
    {"https://host.example:99999/x", "https://host.example:99999/x"},
    {"https://host.example:65536/x", "https://host.example:65536/x"},
    {"http://[::1]:99999/x", "http://[::1]:99999/x"},
    {"https://host\xc2\x85.example/x", "https://host\xc2\x85.example/x"},
    {"https://host.example/a\xc2\x85" "b", "https://host.example/a\xc2\x85" "b"},
    {"https://host.example/\xe2\x80\xaegpj.exe", "https://host.example/\xe2\x80\xaegpj.exe"},
    {"https://&lt;script&gt;/x", "https://<script>/x"},
    {"https://a&quot;onmouseover=alert(1)&quot;/x", "https://a\"onmouseover=alert(1)\"/x"},
    {"https://a b.example/x", "https://a b.example/x"},
};

// Web addresses in forms the URL standard reads that a page may be handed as they are written
// (escapes in the host, a name in other scripts, ports with leading zeros), each with the one
// text it is handed on as.
struct WrittenWebAddress {
  std::string_view written, serialised;
};
inline constexpr WrittenWebAddress kEscapedWebAddresses[] = {
    {"http://host%2Eexample/x", "http://host.example/x"},
    {"https://%e2%98%83", "https://xn--n3h/"},
    {"https://a%C2%ADb/", "https://ab/"},
    {"https://www.%72euters.com/x", "https://www.reuters.com/x"},
    {"http://HOST.example:00000000080/x", "http://host.example/x"},
    {"https://www.reuters.com:0000000000080/x", "https://www.reuters.com:80/x"},
};

// Both tables, for a road whose answer has room for them all.
inline std::vector<ForeignAddress> every_refused_address() {
  std::vector<ForeignAddress> out(std::begin(kForeignAddresses), std::end(kForeignAddresses));
  out.insert(out.end(), std::begin(kMalformedWebAddresses), std::end(kMalformedWebAddresses));
  return out;
}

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

// The host and the port (without its colon) of an address written with "//" after its scheme.
struct HostAndPort {
  std::string_view host, port;
};
inline HostAndPort host_and_port(std::string_view url) {
  const auto slashes = url.find("//");
  if (slashes == std::string_view::npos) return {};
  const std::string_view rest = url.substr(slashes + 2);
  std::string_view host = rest.substr(0, rest.find_first_of("/?#\\"));
  const auto colon = host.starts_with('[') ? host.find(':', host.find(']')) : host.find(':');
  if (colon == std::string_view::npos) return {host, {}};
  return {host.substr(0, colon), host.substr(colon + 1)};
}

// Whether an address the page was given is one it may be, checked apart from the rule itself:
// http or https in any letter case, then a host of letters, digits, hyphens and dots (or an IPv6 address in
// brackets) without a user name, a port of at most 65535, and no space, C0 or C1 control or
// bidirectional control anywhere.
inline bool is_plain_web_address(std::string_view url) {
  for (std::size_t i = 0; i < url.size(); ++i) {
    const auto c = static_cast<unsigned char>(url[i]);
    if (c <= 0x20 || c == 0x7f) return false;
    const auto next = [&](std::size_t k) { return i + k < url.size() ? static_cast<unsigned char>(url[i + k]) : 0; };
    if (c == 0xc2 && next(1) >= 0x80 && next(1) <= 0x9f) return false;
    if (c == 0xe2 && next(1) == 0x80 && next(2) >= 0xaa && next(2) <= 0xae) return false;
    if (c == 0xe2 && next(1) == 0x81 && next(2) >= 0xa6 && next(2) <= 0xa9) return false;
  }
  for (std::string_view scheme : {"http://", "https://"}) {
    bool same = url.size() >= scheme.size();
    for (std::size_t i = 0; same && i < scheme.size(); ++i)
      same = (url[i] >= 'A' && url[i] <= 'Z' ? static_cast<char>(url[i] - 'A' + 'a') : url[i]) == scheme[i];
    if (!same) continue;
    const auto [host, port] = host_and_port(url);
    unsigned long number = 0;
    for (const char c : port) {
      if (c < '0' || c > '9') return false;
      number = number * 10 + static_cast<unsigned long>(c - '0');
      if (number > 65535) return false;
    }
    if (host.empty()) return false;
    const bool bracketed = host.starts_with('[') && host.ends_with(']');
    for (const char c : bracketed ? host.substr(1, host.size() - 2) : host) {
      const bool letter_or_digit = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
      if (!(letter_or_digit || (bracketed ? c == ':' || c == '.' : c == '-' || c == '.'))) return false;
    }
    return true;
  }
  return false;
}

}  // namespace kova::testkit
