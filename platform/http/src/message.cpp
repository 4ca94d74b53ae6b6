// Error texts, request helpers and the small text functions of requests and responses.
#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <openssl/crypto.h>

#include "kova/http/client.hpp"
#include "kova/http/error.hpp"
#include "kova/http/message.hpp"

namespace kova::http {
namespace {

// Compares byte by byte without regard to case. The size test comes first because std::equal walks
// b by a's length, and the unsigned char casts keep bytes from 0x80 up within the range
// std::tolower accepts.
bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

}  // namespace

// The views point at string literals, so they stay valid for the whole run and nothing is
// allocated. The switch has no default; the return after it answers for a value that is none of
// the enumerators.
std::string_view kind_text(ErrorKind kind) noexcept {
  switch (kind) {
    case ErrorKind::Build: return "client could not be built";
    case ErrorKind::InvalidUrl: return "invalid url";
    case ErrorKind::Connect: return "connection failed";
    case ErrorKind::Tls: return "tls failed";
    case ErrorKind::TimedOut: return "request timed out";
    case ErrorKind::Cancelled: return "request cancelled";
    case ErrorKind::TooLarge: return "response body too large";
    case ErrorKind::TooManyRedirects: return "too many redirects";
    case ErrorKind::RedirectRefused: return "redirect refused";
    case ErrorKind::Decode: return "response could not be decoded";
    case ErrorKind::Transfer: return "transfer failed";
    case ErrorKind::Status: return "unexpected status";
  }
  return "transfer failed";
}

// Joins the kind's text, the number for a Status error, and the detail after a colon when there is
// one. Status 429 without detail reads "unexpected status 429"; Connect with detail "x" reads
// "connection failed: x".
std::string Error::text() const {
  std::string out(kind_text(kind));
  if (kind == ErrorKind::Status) {
    out.push_back(' ');
    out.append(std::to_string(status));
  }
  if (!detail.empty()) {
    out.append(": ");
    out.append(detail);
  }
  return out;
}

std::string_view method_text(Method method) noexcept {
  switch (method) {
    case Method::Get: return "GET";
    case Method::Post: return "POST";
    case Method::Put: return "PUT";
    case Method::Patch: return "PATCH";
    case Method::Delete: return "DELETE";
    case Method::Head: return "HEAD";
  }
  // Reached by a value outside the enumerators, which is then written as GET.
  return "GET";
}

// Overwrites the whole capacity, not just size(), since bytes of an earlier, longer value can
// remain behind the current end. OPENSSL_cleanse is used because an optimiser may drop a plain
// memset whose result is not read. The string comes out empty and can be used again.
void wipe(std::string& text) noexcept {
  if (text.capacity() > 0) OPENSSL_cleanse(text.data(), text.capacity());
  text.clear();
}

// Wipes the old values before taking copies, since plain assignment of the container would
// overwrite or free them uncleansed. Without the self check, clear() would empty the source before
// it is copied.
SecretHeaders& SecretHeaders::operator=(const SecretHeaders& other) {
  if (this != &other) {
    clear();
    items_ = other.items_;
  }
  return *this;
}

SecretHeaders& SecretHeaders::operator=(SecretHeaders&& other) noexcept {
  if (this != &other) {
    clear();
    items_ = std::move(other.items_);
    // A moved-from container is valid but its contents are unspecified, so the source is emptied
    // explicitly.
    other.items_.clear();
  }
  return *this;
}

SecretHeaders::~SecretHeaders() { clear(); }

void SecretHeaders::add(std::string name, std::string value) { items_.emplace_back(std::move(name), std::move(value)); }

// Each value is wiped while its string is still reachable; once items_ is cleared the memory is
// gone from our hands. Names are dropped without wiping. The destructor and both assignments rely
// on this.
void SecretHeaders::clear() noexcept {
  for (auto& item : items_) wipe(item.second);
  items_.clear();
}

// Joins repeated fields with ", " in the order they came, so "a" and "b" give "a, b". A field that
// is present but empty gives an empty string, which differs from nullopt for an absent one.
std::optional<std::string> field_value(const Headers& headers, std::string_view name) {
  // Set-Cookie values may hold commas themselves, for example in an Expires date, so joined ones
  // could not be split again. For that name the first value alone is returned; header_values gives
  // all of them.
  const bool one_line = iequals(name, "set-cookie");
  std::optional<std::string> out;
  for (const auto& [k, v] : headers) {
    if (!iequals(k, name)) continue;
    if (!out) {
      out.emplace(v);
      if (one_line) break;
    } else {
      out->append(", ");
      out->append(v);
    }
  }
  return out;
}

namespace {

bool http_space(char c) { return c == ' ' || c == '\t'; }

// Returns a narrower view of the caller's text, copying nothing; input of blanks alone gives an
// empty view.
std::string_view trim_space(std::string_view s) {
  while (!s.empty() && http_space(s.front())) s.remove_prefix(1);
  while (!s.empty() && http_space(s.back())) s.remove_suffix(1);
  return s;
}

// The whole number a parameter of the answer's Keep-Alive field gives (quoted or not, at most nine
// digits), at its smallest where the field gives it more than once; none without one that reads.
std::optional<std::int64_t> keep_alive_parameter(const Headers& headers, std::string_view parameter) {
  // Repeated Keep-Alive fields arrive here joined with commas, so the one split below covers them
  // too. The views taken from this string stay valid because it lives to the end of the function.
  const auto field = field_value(headers, "keep-alive");
  if (!field) return std::nullopt;
  std::optional<std::int64_t> smallest;
  std::string_view rest = *field;
  while (!rest.empty()) {
    const auto comma = rest.find(',');
    const std::string_view part = rest.substr(0, comma);
    // Without a comma the substr above has already taken everything, and the empty rest ends the
    // loop. For "timeout=5, max=100" the parts are "timeout=5" and " max=100"; the blank is
    // trimmed before the name is compared.
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    const auto eq = part.find('=');
    if (eq == std::string_view::npos || !iequals(trim_space(part.substr(0, eq)), parameter)) continue;
    std::string_view digits = trim_space(part.substr(eq + 1));
    // At least two characters are needed, so that a lone quote is not taken for both the opening
    // and the closing one.
    if (digits.size() >= 2 && digits.front() == '"' && digits.back() == '"') digits = digits.substr(1, digits.size() - 2);
    // Nine digits give at most 999999999, which cannot overflow the sum below and also fits the
    // 32-bit result of keep_alive_max. A part that does not read is skipped, and later parts still
    // count.
    if (digits.empty() || digits.size() > 9 ||
        !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      continue;
    }
    std::int64_t n = 0;
    for (char c : digits) n = n * 10 + (c - '0');
    // With "timeout=30, timeout=5" this keeps 30 first and then 5, whatever their order.
    smallest = smallest ? std::min(*smallest, n) : n;
  }
  return smallest;
}

// The MIME Sniffing standard's code point classes.
bool token_char(char ch) {
  const auto c = static_cast<unsigned char>(ch);
  return std::isalnum(c) || std::string_view("!#$%&'*+-.^_`|~").find(ch) != std::string_view::npos;
}
// The empty check is needed because all_of is true for an empty range, and an empty name is no
// token.
bool all_token(std::string_view s) { return !s.empty() && std::all_of(s.begin(), s.end(), token_char); }
bool quoted_string_char(char ch) {
  const auto c = static_cast<unsigned char>(ch);
  return c == '\t' || (c >= 0x20 && c <= 0x7E) || c >= 0x80;
}
// Wider than http_space: MIME parsing also strips line breaks, while list parts and Keep-Alive
// parameters are trimmed of spaces and tabs alone.
bool http_whitespace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// "Collect an HTTP quoted string" from the quote at `at`: its value with the escapes read, and
// `at` moved past its closing quote (or to the end).
std::string quoted_value(std::string_view s, std::size_t& at) {
  // The caller must leave `at` on a quote. For "a\"b" in quotes the value is a"b, as a backslash
  // makes the next character literal. A missing closing quote is accepted, and the value then runs
  // to the end.
  std::string value;
  ++at;  // the opening quote
  while (at < s.size()) {
    const char c = s[at++];
    if (c == '"') break;
    if (c == '\\') {
      if (at >= s.size()) {
        // A backslash as the very last character has nothing to escape and is kept as itself.
        value.push_back('\\');
        break;
      }
      value.push_back(s[at++]);
    } else {
      value.push_back(c);
    }
  }
  return value;
}

// "Parse a MIME type": its essence and charset parameter (the first that is valid); none when
// the type or subtype is no token.
std::optional<MimeType> parse_mime_type(std::string_view s) {
  while (!s.empty() && http_whitespace(s.front())) s.remove_prefix(1);
  while (!s.empty() && http_whitespace(s.back())) s.remove_suffix(1);
  const auto slash = s.find('/');
  if (slash == std::string_view::npos || !all_token(s.substr(0, slash))) return std::nullopt;
  // npos is the largest size, so min turns "not found" into the end of the text. The search starts
  // after the slash, so `at` is never below slash + 1 and the length below cannot wrap.
  std::size_t at = std::min(s.find(';', slash + 1), s.size());
  std::string_view subtype = s.substr(slash + 1, at - slash - 1);
  while (!subtype.empty() && http_whitespace(subtype.back())) subtype.remove_suffix(1);
  if (!all_token(subtype)) return std::nullopt;
  MimeType out;
  out.essence = std::string(s.substr(0, slash)) + "/" + std::string(subtype);
  for (char& c : out.essence) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // Each pass starts with `at` on a ';', and every branch below leaves it on the next ';' or at
  // the end. A change that breaks this would make the loop skip a character of a parameter.
  while (at < s.size()) {
    ++at;  // the ';'
    while (at < s.size() && http_whitespace(s[at])) ++at;
    const std::size_t name_end = std::min(s.find_first_of(";=", at), s.size());
    const std::string_view name = s.substr(at, name_end - at);
    at = name_end;
    // A parameter without '=' is ignored, and the next pass starts at this ';'.
    if (at < s.size() && s[at] == ';') continue;
    if (at >= s.size()) break;
    ++at;  // the '='
    if (at >= s.size()) break;
    std::string value;
    if (s[at] == '"') {
      value = quoted_value(s, at);
      // Text between the closing quote and the next ';' is ignored, so charset="utf-8"x still
      // gives utf-8.
      at = std::min(s.find(';', at), s.size());
    } else {
      const std::size_t value_end = std::min(s.find(';', at), s.size());
      std::string_view raw = s.substr(at, value_end - at);
      at = value_end;
      while (!raw.empty() && http_whitespace(raw.back())) raw.remove_suffix(1);
      // An unquoted value that is empty is dropped, so "charset=;charset=utf-8" gives utf-8.
      if (raw.empty()) continue;
      value = std::string(raw);
    }
    // The first valid charset wins and later ones are ignored: "text/html;charset=a;charset=b"
    // gives a. The essence is lowercased above, but the charset keeps its case.
    if (!out.charset && all_token(name) && iequals(name, "charset") &&
        std::all_of(value.begin(), value.end(), quoted_string_char)) {
      out.charset = std::move(value);
    }
  }
  return out;
}

// "Split" a field value at its commas outside quoted strings, each part trimmed of spaces and tabs.
std::vector<std::string_view> split_list(std::string_view value) {
  std::vector<std::string_view> parts;
  std::size_t start = 0, at = 0;
  while (true) {
    while (at < value.size() && value[at] != '"' && value[at] != ',') ++at;
    if (at < value.size() && value[at] == '"') {
      (void)quoted_value(value, at);
      // The scan goes on after a quoted string, since more text may stand before the comma. Commas
      // inside the quotes were stepped over by quoted_value.
      if (at < value.size()) continue;
    }
    parts.push_back(trim_space(value.substr(start, at - start)));
    if (at >= value.size()) return parts;
    start = ++at;  // past the ','
  }
}

}  // namespace

std::optional<MimeType> extract_mime_type(std::string_view content_type) {
  std::optional<MimeType> kept;
  std::optional<std::string> charset;
  std::string essence;
  for (const std::string_view part : split_list(content_type)) {
    auto type = parse_mime_type(part);
    if (!type || type->essence == "*/*") continue;
    // A parsed essence contains a slash, so the first accepted part differs from the initial empty
    // string and sets both variables.
    if (type->essence != essence) {
      charset = type->charset;
      essence = type->essence;
    } else if (!type->charset && charset) {
      type->charset = charset;
    }
    kept = std::move(type);
  }
  return kept;
}

// A given timeout of 0 comes back as zero seconds, not as nullopt, which means that no readable
// value was sent.
std::optional<std::chrono::seconds> keep_alive_timeout(const Headers& headers) {
  const auto n = keep_alive_parameter(headers, "timeout");
  if (!n) return std::nullopt;
  return std::chrono::seconds(*n);
}

std::optional<std::uint32_t> keep_alive_max(const Headers& headers) {
  const auto n = keep_alive_parameter(headers, "max");
  if (!n) return std::nullopt;
  // The nine-digit limit of keep_alive_parameter makes this narrowing lossless.
  return static_cast<std::uint32_t>(*n);
}

std::optional<std::string> origin_of(std::string_view url) {
  const auto colon = url.find("://");
  if (colon == std::string_view::npos) return std::nullopt;
  std::string scheme(url.substr(0, colon));
  for (auto& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (scheme != "http" && scheme != "https") return std::nullopt;
  std::string_view authority = url.substr(colon + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  // User information is dropped before the port is looked for, since "user:pass@host" has a colon
  // of its own. The last '@' is taken as its end.
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::string_view host = authority;
  std::string_view port;
  // An IPv6 address holds colons, so the port is looked for only after the closing bracket.
  // "[::1]:8080" splits into host "[::1]", brackets kept, and port "8080".
  if (!authority.empty() && authority.front() == '[') {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = authority.substr(0, close + 1);
    if (close + 1 < authority.size()) {
      if (authority[close + 1] != ':') return std::nullopt;
      port = authority.substr(close + 2);
    }
  } else if (const auto c = authority.rfind(':'); c != std::string_view::npos) {
    host = authority.substr(0, c);
    port = authority.substr(c + 1);
  }
  if (host.empty() || !std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  std::string out = scheme + "://";
  for (char c : host) out.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  out.push_back(':');
  if (port.empty()) {
    out += scheme == "https" ? "443" : "80";
  } else {
    while (port.size() > 1 && port.front() == '0') port.remove_prefix(1);
    out += port;
  }
  return out;
}

// The request's own setting decides when present, either way; otherwise GET and HEAD may be sent
// again and the other methods may not.
bool may_resend(const Request& request) noexcept {
  if (request.resend_allowed) return *request.resend_allowed;
  return request.method == Method::Get || request.method == Method::Head;
}

Request Request::get(std::string url) {
  Request r;
  r.url = std::move(url);
  return r;
}

Request Request::post(std::string url, std::string body, std::string content_type) {
  Request r;
  r.method = Method::Post;
  r.url = std::move(url);
  r.body = std::move(body);
  r.headers.emplace_back("Content-Type", std::move(content_type));
  return r;
}

Request Request::post_form(std::string url, const std::vector<std::pair<std::string, std::string>>& pairs) {
  return post(std::move(url), form_encode(pairs), "application/x-www-form-urlencoded");
}

// Returns a reference to the same object, so a chain on a temporary must be consumed or moved into
// a Request within the same expression.
Request&& Request::with_header(std::string name, std::string value) && {
  headers.emplace_back(std::move(name), std::move(value));
  return std::move(*this);
}

Request&& Request::with_query(std::string name, std::string value) && {
  query.emplace_back(std::move(name), std::move(value));
  return std::move(*this);
}

std::optional<std::string> Response::header(std::string_view name) const { return field_value(headers, name); }

// Keeps repeated fields apart, in order. The views point into this response's headers and must not
// outlive them.
std::vector<std::string_view> Response::header_values(std::string_view name) const {
  std::vector<std::string_view> out;
  for (const auto& [k, v] : headers) {
    if (iequals(k, name)) out.emplace_back(v);
  }
  return out;
}

// Blank Location fields are passed over by the same test is_redirect uses, so the two agree on
// whether there is a target.
std::optional<std::string_view> Response::location() const {
  for (const auto& [k, v] : headers) {
    if (iequals(k, "location") && v.find_first_not_of(" \t") != std::string::npos) return std::string_view(v);
  }
  return std::nullopt;
}

bool Response::redirect() const { return is_redirect(status, headers); }

// 304 is in the 3xx range but answers a conditional request, so it is no redirect even with a
// Location. A 302 without a usable Location is an ordinary answer too.
bool is_redirect(int status, const Headers& headers) {
  if (status < 300 || status > 399 || status == 304) return false;
  return std::any_of(headers.begin(), headers.end(), [](const auto& h) {
    return iequals(h.first, "location") && h.second.find_first_not_of(" \t") != std::string::npos;
  });
}

std::expected<void, Error> Response::error_for_status() const {
  if (ok()) return {};
  return std::unexpected(Error{ErrorKind::Status, {}, status});
}

// The high and low four bits index the hex table: '/' is 0x2F, so 2 and 15 give "%2F". A space
// becomes "%20", not '+', and bytes of UTF-8 text are encoded one by one.
std::string percent_encode(std::string_view text) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

std::string form_encode(const std::vector<std::pair<std::string, std::string>>& pairs) {
  std::string out;
  for (const auto& [k, v] : pairs) {
    // Every pair adds at least its '=', so the output is empty only before the first pair, even
    // when names and values are empty.
    if (!out.empty()) out.push_back('&');
    out += percent_encode(k);
    out.push_back('=');
    out += percent_encode(v);
  }
  return out;
}

std::string join_url(std::string_view base, std::string_view path) {
  while (!base.empty() && base.back() == '/') base.remove_suffix(1);
  std::string out(base);
  if (!path.empty() && path.front() != '/') out.push_back('/');
  out += path;
  return out;
}

// Refuses control characters except tab. This bars CR and LF, which would end the header line and
// let a value start another. An empty value passes, as do bytes from 0x80 up.
bool valid_header_value(std::string_view value) noexcept {
  return std::none_of(value.begin(), value.end(), [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    return (c < 0x20 && c != '\t') || c == 0x7f;
  });
}

bool valid_header_name(std::string_view name) noexcept { return all_token(name); }

RedirectPolicy RedirectPolicy::none() { return RedirectPolicy{Kind::None, 0, {}, {}}; }
RedirectPolicy RedirectPolicy::limited(std::size_t max_hops) {
  return RedirectPolicy{Kind::Limited, max_hops, {}, {}};
}
RedirectPolicy RedirectPolicy::custom(std::function<RedirectAction(const RedirectHop&)> hook) {
  return RedirectPolicy{Kind::Custom, 0, std::move(hook), {}};
}
// Adds the check to whatever kind of policy it is called on, as in limited(3).guarded(check), and
// leaves the kind, limit and hook as they were.
RedirectPolicy RedirectPolicy::guarded(std::function<std::optional<std::string>(const RedirectHop&)> check) && {
  guard = std::move(check);
  return std::move(*this);
}

// The setters only store their value and return the builder for chaining; unusable settings come
// to light as an error from build().
ClientBuilder& ClientBuilder::user_agent(std::string agent) {
  options_.user_agent = std::move(agent);
  return *this;
}
ClientBuilder& ClientBuilder::default_header(std::string name, std::string value) {
  options_.default_headers.emplace_back(std::move(name), std::move(value));
  return *this;
}
ClientBuilder& ClientBuilder::base_url(std::string url) {
  options_.base_url = std::move(url);
  return *this;
}
ClientBuilder& ClientBuilder::connect_timeout(std::chrono::milliseconds limit) {
  options_.connect_timeout = limit;
  return *this;
}
ClientBuilder& ClientBuilder::timeout(std::chrono::milliseconds limit) {
  options_.timeout = limit;
  return *this;
}
ClientBuilder& ClientBuilder::cookie_store(bool on) {
  options_.cookie_store = on;
  return *this;
}
ClientBuilder& ClientBuilder::redirect(RedirectPolicy policy) {
  options_.redirect = std::move(policy);
  return *this;
}
ClientBuilder& ClientBuilder::compression(bool on) {
  options_.compression = on;
  return *this;
}
ClientBuilder& ClientBuilder::max_body_bytes(std::size_t cap) {
  options_.max_body_bytes = cap;
  return *this;
}
ClientBuilder& ClientBuilder::ca_pem(std::string pem) {
  options_.ca_pem = std::move(pem);
  return *this;
}
ClientBuilder& ClientBuilder::max_idle_age(std::chrono::seconds age) {
  options_.max_idle_age = age;
  return *this;
}
ClientBuilder& ClientBuilder::max_host_transfers(std::size_t n) {
  options_.max_host_transfers = n;
  return *this;
}
ClientBuilder& ClientBuilder::max_idle_connections(std::size_t n) {
  options_.max_idle_connections = n;
  return *this;
}
// Const, so one builder can make several clients and can itself be a constant.
std::expected<Client, Error> ClientBuilder::build() const { return Client::create(options_); }

}  // namespace kova::http
