// The cookie rules of RFC 6265 a page fetch needs: the domain, path and secure rules, Max-Age and
// Expires for a cookie's removal; a cookie lives no longer than the fetch.
#include "fetch_cookies.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>

#include "kova/libpsl/library.hpp"
#include "kova/provider/news/parse.hpp"
#include "kova/provider/news/text_rules.hpp"
#include "kova/text/ascii.hpp"
#include "kova/text/utf8.hpp"

namespace kova::provider::news {

namespace {

// Splits URLs into scheme, host and path, and uses those parts to decide which cookies to keep and
// which to send back. FetchCookies::take reads each Set-Cookie line, starts from the answering
// host and its default path, lets the attributes change that, then replaces or removes the stored
// cookie of the same identity. FetchCookies::header_for runs the same host, path and secure tests
// over the stored list for a later request. Both share cookies_, so an answer has to be taken
// before the next request's header is built.
struct Address {
  bool secure = false;
  std::string host;  // lower case, no port, IPv6 brackets kept
  std::string path;  // "/" when empty
};

std::optional<Address> address_of(std::string_view url) {
  const auto sep = url.find("://");
  if (sep == std::string_view::npos) return std::nullopt;
  Address a;
  a.secure = text::to_ascii_lower(url.substr(0, sep)) == "https";
  std::string_view rest = url.substr(sep + 3);
  // With no delimiter, find_first_of gives npos and the minimum takes the whole rest as authority.
  const auto end = std::min(rest.size(), rest.find_first_of("/?#"));
  std::string_view authority = rest.substr(0, end);
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  if (authority.starts_with("[")) {
    // Without a closing bracket, npos + 1 wraps to 0, so the host comes out empty and take()
    // ignores the answer.
    authority = authority.substr(0, std::min(authority.size(), authority.find(']') + 1));
  } else if (const auto colon = authority.rfind(':'); colon != std::string_view::npos) {
    authority = authority.substr(0, colon);
  }
  a.host = text::to_ascii_lower(authority);
  while (a.host.ends_with(".")) a.host.pop_back();
  std::string_view path = rest.substr(end);
  path = path.substr(0, std::min(path.size(), path.find_first_of("?#")));
  a.path = path.starts_with("/") ? std::string(path) : std::string("/");
  return a;
}

bool is_ip(std::string_view host) {
  return host.starts_with("[") || (!host.empty() && host.find_first_not_of("0123456789.") == std::string_view::npos);
}

// RFC 6265 5.1.3.
bool domain_matches(std::string_view host, std::string_view domain) {
  if (host == domain) return true;
  // The character before the suffix must be a dot: for "example.com", "a.example.com" has one at
  // index 1, while "badexample.com" has a "d" at index 2 and fails. An IP address matches only
  // itself.
  return !is_ip(host) && host.size() > domain.size() && host.ends_with(domain) &&
         host[host.size() - domain.size() - 1] == '.';
}

// RFC 6265 5.1.4.
bool path_matches(std::string_view request_path, std::string_view cookie_path) {
  if (request_path == cookie_path) return true;
  // The paths differ here, so a request path with this prefix is longer and the index is in range.
  // "/news" covers "/news/today" but not "/newsroom".
  return request_path.starts_with(cookie_path) &&
         (cookie_path.ends_with("/") || request_path[cookie_path.size()] == '/');
}

// Cuts the path before its last slash: "/a/b.html" gives "/a", and "/a" gives "/".
std::string default_path(std::string_view request_path) {
  const auto last = request_path.rfind('/');
  if (last == std::string_view::npos || last == 0) return "/";
  return std::string(request_path.substr(0, last));
}

// Whether the domain is one under which unrelated sites live ("co.uk", "github.io"): the public
// suffix list's word, where it can be had (the library is opened on the first cookie), beside the
// known second-level suffixes.
bool public_suffix(const std::string& domain) {
  static const libpsl::Library* const psl = [] {
    const auto& loaded = libpsl::load();
    return loaded ? *loaded : nullptr;
  }();
  static const psl_ctx_t* const list = [] {
    if (psl == nullptr) return static_cast<const psl_ctx_t*>(nullptr);
    // The builtin list serves only when latest() returns null.
    const psl_ctx_t* latest = psl->latest(nullptr);
    return latest ? latest : psl->builtin();
  }();
  // With no list the answer is false, leaving the registrable domain check in take() as the only
  // limit on width.
  return list && psl->is_public_suffix(list, domain.c_str()) != 0;
}

}  // namespace

void FetchCookies::take(std::string_view url, const std::vector<std::string_view>& set_cookies) {
  const auto from = address_of(url);
  if (!from || from->host.empty()) return;
  for (std::string_view line : set_cookies) {
    if (line.size() > kCookieBytes) continue;
    std::string_view pair = line.substr(0, std::min(line.size(), line.find(';')));
    const auto eq = pair.find('=');
    if (eq == std::string_view::npos) continue;
    Cookie c;
    c.name = std::string(text::trim(pair.substr(0, eq)));
    c.value = std::string(text::trim(pair.substr(eq + 1)));
    if (c.name.empty()) continue;
    c.domain = from->host;
    c.path = default_path(from->path);
    // Max-Age, where given, decides over Expires (a server's clock may be wrong; its age is not).
    std::optional<bool> aged;
    bool dated = false;
    // A line without a semicolon is all pair, and the check keeps substr from starting past its
    // end.
    std::string_view attributes = pair.size() < line.size() ? line.substr(pair.size() + 1) : std::string_view();
    bool refused = false;
    while (!attributes.empty()) {
      std::string_view attribute = attributes.substr(0, std::min(attributes.size(), attributes.find(';')));
      // The extra 1 drops the semicolon; the minimum covers the last attribute, which has none.
      attributes.remove_prefix(std::min(attributes.size(), attribute.size() + 1));
      const auto aeq = attribute.find('=');
      const std::string key = text::to_ascii_lower(text::trim(attribute.substr(0, aeq)));
      const std::string_view value =
          aeq == std::string_view::npos ? std::string_view() : text::trim(attribute.substr(aeq + 1));
      if (key == "domain" && !value.empty()) {
        std::string domain = text::to_ascii_lower(value);
        while (domain.starts_with(".")) domain.erase(0, 1);
        while (domain.ends_with(".")) domain.pop_back();
        // Never wider than the host's registrable domain, never a domain the host is not in.
        const bool own = is_ip(from->host) ? domain == from->host
                                           : domain_matches(from->host, domain) &&
                                                 domain_matches(domain, registrable_domain(from->host));
        // The refusal holds for the whole cookie: no later attribute clears it.
        if (!own) refused = true;
        // A public suffix is no cookie's domain: the host's own cookie stays its own.
        if (own && !is_ip(from->host) && public_suffix(domain)) {
          if (domain != from->host) refused = true;
          continue;
        }
        c.domain = std::move(domain);
        c.host_only = false;
      } else if (key == "path" && value.starts_with("/")) {
        c.path = std::string(value);
      } else if (key == "secure") {
        c.secure = true;
      } else if (key == "max-age") {
        long long seconds = 0;
        const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), seconds);
        // Only a value that is a number to its last character counts. "0" expires the cookie, "60"
        // keeps it even beside a past Expires, and "60x" leaves the decision to Expires.
        if (ec == std::errc() && end == value.data() + value.size()) aged = seconds <= 0;
      } else if (key == "expires") {
        if (const auto at = parse::parse_entry_instant(value); at && *at <= std::chrono::system_clock::now()) {
          dated = true;
        }
      }
    }
    const bool expired = aged.value_or(dated);
    // This comes before the erase, so a refused cookie cannot remove or replace a stored one.
    if (refused || (c.secure && !from->secure)) continue;
    // Name, domain and path together are the identity: the same name under another path is a
    // separate cookie.
    std::erase_if(cookies_, [&](const Cookie& old) {
      return old.name == c.name && old.domain == c.domain && old.path == c.path;
    });
    // Erasing first frees a place, so with 64 stored a replacement still fits while a new cookie
    // is dropped.
    if (!expired && cookies_.size() < kMostCookies) cookies_.push_back(std::move(c));
  }
}

std::optional<std::string> FetchCookies::header_for(std::string_view url) const {
  const auto to = address_of(url);
  if (!to) return std::nullopt;
  std::string header;
  for (const Cookie& c : cookies_) {
    // A cookie that named no domain goes back to its exact host only; one that did also reaches
    // subdomains.
    const bool host = c.host_only ? to->host == c.domain : domain_matches(to->host, c.domain);
    if (!host || !path_matches(to->path, c.path) || (c.secure && !to->secure)) continue;
    if (!header.empty()) header += "; ";
    header += c.name + "=" + c.value;
  }
  if (header.empty()) return std::nullopt;
  return header;
}

}  // namespace kova::provider::news
