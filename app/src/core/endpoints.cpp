// The endpoint table's base URLs and the endpoint file's replacements of them.
#include "core/endpoints.hpp"

#include <arpa/inet.h>

#include <optional>

#include "core/diagnostic.hpp"
#include "kova/json/parse.hpp"
#include "kova/url/userinfo.hpp"

namespace kova::app {

namespace {

struct BaseUrl {
  bool tls = false;
  std::string rest;  // "//host:port/path" after the scheme's ':', without a trailing '/'
  std::string host;
  bool has_port = false;
  std::string port;  // the digits, when has_port
};

bool is_loopback(std::string_view host) {
  if (host == "localhost") return true;
  const std::string text(host);
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') {
    in6_addr a6{};
    const std::string inner = text.substr(1, text.size() - 2);
    return ::inet_pton(AF_INET6, inner.c_str(), &a6) == 1 && IN6_IS_ADDR_LOOPBACK(&a6);
  }
  in_addr a4{};
  return ::inet_pton(AF_INET, text.c_str(), &a4) == 1 && (ntohl(a4.s_addr) >> 24) == 127;
}

// Parses "scheme://host[:port][/path]" with a loopback host; the failure text says what is wrong.
std::expected<BaseUrl, std::string> parse_loopback_base(std::string_view url) {
  // Every refusal quotes the base as outside addresses are written: without its user info.
  const std::string shown = quote_text(kova::url::without_userinfo(url));
  const auto colon = url.find("://");
  if (colon == std::string_view::npos) return std::unexpected(shown + " is not a URL");
  const std::string_view scheme = url.substr(0, colon);
  BaseUrl base;
  if (scheme == "https" || scheme == "wss") base.tls = true;
  else if (scheme != "http" && scheme != "ws" && scheme != "tcp")
    return std::unexpected(shown + " is not an http, https, ws or wss URL");
  std::string_view rest = url.substr(colon + 3);
  const auto path_at = rest.find('/');
  const std::string_view authority = rest.substr(0, path_at);
  std::string_view path = path_at == std::string_view::npos ? std::string_view() : rest.substr(path_at);
  // An at sign in any spelling in the authority (one a lenient reader would take) counts.
  if (rest.find_first_of("?#") != std::string_view::npos || kova::url::carries_userinfo(url) ||
      kova::url::holds_at_sign(authority))
    return std::unexpected(shown + " must be a base URL without user, query or fragment");
  std::string_view host = authority, port;
  // A bracketed host is split at its bracket first, since the address has colons of its own:
  // "[::1]:8080" gives host "[::1]" and port ":8080".
  if (const auto bracket = authority.rfind(']'); !authority.empty() && authority.front() == '[') {
    if (bracket == std::string_view::npos) return std::unexpected(shown + " has an invalid host");
    host = authority.substr(0, bracket + 1);
    port = authority.substr(bracket + 1);
  } else if (const auto c = authority.rfind(':'); c != std::string_view::npos) {
    host = authority.substr(0, c);
    port = authority.substr(c);
  }
  if (!port.empty()) {
    port.remove_prefix(1);  // the ':'
    // Checking for one to five digits first means std::stoul cannot throw below, as its largest
    // input is 99999. A colon with nothing after it is refused here, while 0 and 65536 fall to the
    // range test.
    const bool digits = !port.empty() && port.size() <= 5 && port.find_first_not_of("0123456789") == port.npos;
    if (!digits || std::stoul(std::string(port)) == 0 || std::stoul(std::string(port)) > 65535)
      return std::unexpected(shown + " has an invalid port");
  }
  if (host.empty()) return std::unexpected(shown + " has no host");
  if (!is_loopback(host)) return std::unexpected("host " + quote_text(host) + " is not a loopback address");
  while (path.ends_with('/')) path.remove_suffix(1);
  // Spaces, control characters and bytes outside ASCII are refused, not encoded, so "é" must
  // arrive as "%C3%A9".
  for (char c : path)
    if (static_cast<unsigned char>(c) <= 0x20 || static_cast<unsigned char>(c) >= 0x7F)
      return std::unexpected(shown + " has a character that must be percent-encoded");
  base.rest = "//" + std::string(authority) + std::string(path);
  base.host = std::string(host);
  base.has_port = !port.empty();
  base.port = std::string(port);
  return base;
}

// A raw TCP row whose default names its port takes the replacement's port too.
bool tcp_takes_port(const EndpointRow& row) { return row.default_base.starts_with("tcp") && tcp_port(row.default_base) != 0; }

// The base for one row: the row's kind of scheme (WebSocket or HTTP), the file's TLS choice.
std::string base_for(const EndpointRow& row, const BaseUrl& url) {
  if (row.default_base.starts_with("tcp")) {
    if (!tcp_takes_port(row)) return "tcp://" + url.host;
    const std::string port = url.has_port ? url.port : std::to_string(tcp_port(row.default_base));
    return "tcp://" + url.host + ":" + port;
  }
  const bool websocket = row.default_base.starts_with("ws");
  const char* scheme = websocket ? (url.tls ? "wss:" : "ws:") : (url.tls ? "https:" : "http:");
  return scheme + url.rest;
}

}  // namespace

std::string tcp_host(std::string_view base) {
  if (base.starts_with("tcp://")) base.remove_prefix(6);
  if (base.starts_with('[')) {
    const auto close = base.find(']');
    return std::string(base.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1));
  }
  if (const auto colon = base.find(':'); colon != std::string_view::npos) base = base.substr(0, colon);
  return std::string(base);
}

// Zero stands for no usable port: none given, a character that is not a digit, or a value above
// 65535. tcp_takes_port relies on this to tell rows with a port from those without.
std::uint16_t tcp_port(std::string_view base) {
  if (base.starts_with("tcp://")) base.remove_prefix(6);
  if (base.starts_with('[')) {
    const auto close = base.find(']');
    // Cutting through the closing bracket keeps the address's own colons from being taken for the
    // port separator, so "[::1]" yields 0.
    base = close == std::string_view::npos ? std::string_view() : base.substr(close + 1);
  }
  const auto colon = base.rfind(':');
  if (colon == std::string_view::npos) return 0;
  unsigned value = 0;
  for (char c : base.substr(colon + 1)) {
    // Testing the value before it grows keeps it at 655359 or less, so a long run of digits cannot
    // wrap round to a valid port. A value such as 70000, passed on the last digit, is caught by
    // the final return.
    if (c < '0' || c > '9' || value > 65535) return 0;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  return value > 65535 ? 0 : static_cast<std::uint16_t>(value);
}

// Both vectors run parallel to endpoint_table: index i means the same row in all three, which
// with_overrides depends on.
Endpoints::Endpoints() : overridden_(endpoint_table.size(), false) {
  bases_.reserve(endpoint_table.size());
  for (const auto& row : endpoint_table) bases_.emplace_back(row.default_base);
}

// Replacements are made on a local copy of the defaults, and the first bad entry returns an error,
// so a file applies whole or not at all.
std::expected<Endpoints, std::string> Endpoints::with_overrides(std::string_view file_text) {
  auto doc = json::parse(file_text);
  if (!doc) return std::unexpected("is not JSON: " + doc.error().text());
  if (!doc->is_object()) return std::unexpected(std::string("is not a JSON object"));
  Endpoints endpoints;
  // Groups first, so that a full name wins whatever the order of the keys.
  for (const bool groups : {true, false}) {
    // With "a.b" set to X and "a" to Y, the first pass gives Y to every row of group "a" and the
    // second puts X back on "a.b". Errors in group entries are therefore reported before those in
    // full names.
    for (const auto& member : doc->as_object()) {
      const std::string_view key = member.key;
      const bool is_group = key.find('.') == std::string_view::npos;
      if (is_group != groups) continue;
      const auto entry_error = [&](const std::string& why) {
        return std::unexpected("entry " + quote_text(key) + ": " + why);
      };
      bool known = false;
      for (const auto& row : endpoint_table) {
        if (is_group ? endpoint_group(row.name) == key : row.name == key) known = true;
      }
      if (!known) return entry_error(is_group ? "unknown endpoint group" : "unknown endpoint name");
      if (!member.value.is_string()) return entry_error("the value is not a text");
      auto url = parse_loopback_base(member.value.as_string());
      if (!url) return entry_error(url.error());
      for (std::size_t i = 0; i < endpoint_table.size(); ++i) {
        const auto& row = endpoint_table[i];
        if (is_group ? endpoint_group(row.name) != key : row.name != key) continue;
        // One row with fixed ports is enough to refuse a whole group entry that names a port.
        // Without this check base_for would drop the port silently.
        if (row.default_base.starts_with("tcp") && !tcp_takes_port(row) && url->has_port) {
          return entry_error(quote_text(kova::url::without_userinfo(member.value.as_string())) + " names a port; " +
                             std::string(row.name) + " takes an address only (its ports are fixed)");
        }
        endpoints.bases_[i] = base_for(row, *url);
        endpoints.overridden_[i] = true;
      }
    }
  }
  return endpoints;
}

}  // namespace kova::app
