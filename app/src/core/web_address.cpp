// A small absolute-URL parser for the links the UI asks to open.
#include "core/web_address.hpp"

#include <cctype>
#include <cstdint>

namespace kova::app {

namespace {

// Length of the White_Space code point at the start of s, or 0.
std::size_t space_at(std::string_view s) {
  if (s.empty()) return 0;
  auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char c = b(0);
  if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return 1;
  if (c == 0xC2 && s.size() >= 2 && (b(1) == 0x85 || b(1) == 0xA0)) return 2;
  if (c == 0xE1 && s.size() >= 3 && b(1) == 0x9A && b(2) == 0x80) return 3;  // U+1680
  if (c == 0xE2 && s.size() >= 3) {
    unsigned x = b(1), y = b(2);
    if (x == 0x80 && (y <= 0x8A || y == 0xA8 || y == 0xA9 || y == 0xAF)) return 3;  // U+2000-200A, 2028, 2029, 202F
    if (x == 0x81 && y == 0x9F) return 3;                                               // U+205F
  }
  if (c == 0xE3 && s.size() >= 3 && b(1) == 0x80 && b(2) == 0x80) return 3;  // U+3000
  return 0;
}

std::size_t space_before_end(std::string_view s) {
  for (std::size_t n = 1; n <= 3 && n <= s.size(); ++n)
    if (space_at(s.substr(s.size() - n)) == n) return n;
  return 0;
}

bool is_scheme_char(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.'; }

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Percent-encodes controls, blanks, non-ASCII bytes and the set's extra characters.
std::string encode(std::string_view s, std::string_view extra) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if (c <= 0x20 || c >= 0x7F || extra.find(ch) != std::string_view::npos) {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    } else {
      out += ch;
    }
  }
  return out;
}

}  // namespace

std::string_view trim_unicode_space(std::string_view text) {
  while (std::size_t n = space_at(text)) text.remove_prefix(n);
  while (std::size_t n = space_before_end(text)) text.remove_suffix(n);
  return text;
}

std::expected<ParsedUrl, std::string> parse_absolute_url(std::string_view raw) {
  // Tabs and line breaks anywhere are dropped; C0 controls and blanks at the ends too.
  std::string text;
  for (char c : raw)
    if (c != '\t' && c != '\n' && c != '\r') text += c;
  std::string_view s = text;
  while (!s.empty() && static_cast<unsigned char>(s.front()) <= 0x20) s.remove_prefix(1);
  while (!s.empty() && static_cast<unsigned char>(s.back()) <= 0x20) s.remove_suffix(1);

  auto colon = s.find(':');
  if (s.empty() || !std::isalpha(static_cast<unsigned char>(s[0])) || colon == std::string_view::npos)
    return std::unexpected(std::string("relative URL without a base"));
  for (std::size_t i = 0; i < colon; ++i)
    if (!is_scheme_char(s[i])) return std::unexpected(std::string("relative URL without a base"));
  ParsedUrl url;
  url.scheme = lower(s.substr(0, colon));
  std::string_view rest = s.substr(colon + 1);

  bool special = url.scheme == "http" || url.scheme == "https" || url.scheme == "ws" || url.scheme == "wss" ||
                 url.scheme == "ftp";
  if (!special) {
    // Opaque and file URLs are kept as written behind the lower-cased scheme.
    url.serialized = url.scheme + ":" + encode(rest, "");
    return url;
  }
  while (!rest.empty() && (rest.front() == '/' || rest.front() == '\\')) rest.remove_prefix(1);
  std::size_t end = rest.find_first_of("/\\?#");
  std::string_view authority = rest.substr(0, end);
  std::string_view tail = end == std::string_view::npos ? std::string_view{} : rest.substr(end);

  std::string userinfo;
  if (auto at = authority.rfind('@'); at != std::string_view::npos) {
    userinfo = encode(authority.substr(0, at), "\"#<>?`{}/@[\\]^|");
    // The password separator stays a separator.
    authority.remove_prefix(at + 1);
  }
  std::string_view host = authority, port;
  if (!host.empty() && host.front() == '[') {
    auto close = host.find(']');
    if (close == std::string_view::npos) return std::unexpected(std::string("invalid IPv6 address"));
    port = host.substr(close + 1);
    host = host.substr(0, close + 1);
    if (!port.empty() && port.front() != ':') return std::unexpected(std::string("invalid port"));
    if (!port.empty()) port.remove_prefix(1);
  } else if (auto pc = host.rfind(':'); pc != std::string_view::npos) {
    port = host.substr(pc + 1);
    host = host.substr(0, pc);
  }
  if (host.empty()) return std::unexpected(std::string("empty host"));
  for (char c : host) {
    auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u == 0x7F || std::string_view("#%/<>?@\\^|").find(c) != std::string_view::npos)
      return std::unexpected(std::string("invalid domain character"));
  }
  std::string port_text;
  if (!port.empty()) {
    if (port.find_first_not_of("0123456789") != std::string_view::npos || port.size() > 5)
      return std::unexpected(std::string("invalid port number"));
    unsigned long n = std::stoul(std::string(port));
    if (n > 65535) return std::unexpected(std::string("invalid port number"));
    bool is_default = (url.scheme == "http" && n == 80) || (url.scheme == "https" && n == 443) ||
                      (url.scheme == "ws" && n == 80) || (url.scheme == "wss" && n == 443) ||
                      (url.scheme == "ftp" && n == 21);
    if (!is_default) port_text = ":" + std::to_string(n);
  }

  std::string_view path = tail, query, fragment;
  bool has_query = false, has_fragment = false;
  if (auto h = path.find('#'); h != std::string_view::npos) {
    fragment = path.substr(h + 1);
    path = path.substr(0, h);
    has_fragment = true;
  }
  if (auto q = path.find('?'); q != std::string_view::npos) {
    query = path.substr(q + 1);
    path = path.substr(0, q);
    has_query = true;
  }
  std::string path_text;
  for (char c : path) path_text += c == '\\' ? '/' : c;
  if (path_text.empty()) path_text = "/";

  url.serialized = url.scheme + "://";
  if (!userinfo.empty()) url.serialized += userinfo + "@";
  url.serialized += lower(host) + port_text + encode(path_text, "\"#<>?`{}");
  if (has_query) url.serialized += "?" + encode(query, url.scheme == "http" || url.scheme == "https" ? "\"#<>'" : "\"#<>");
  if (has_fragment) url.serialized += "#" + encode(fragment, "\"<>`");
  return url;
}

}  // namespace kova::app
