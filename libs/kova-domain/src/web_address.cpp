#include "kova/domain/web_address.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <utility>
#include <vector>

#include "kova/libicu/library.hpp"
#include "kova/text/ascii.hpp"
#include "kova/text/utf8.hpp"
#include "kova/url/userinfo.hpp"

namespace kova::domain {

namespace {

constexpr bool is_space_or_control(char c) noexcept {
  const auto u = static_cast<unsigned char>(c);
  return u <= 0x20 || u == 0x7f;
}

std::string_view trimmed(std::string_view s) noexcept {
  while (!s.empty() && is_space_or_control(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_space_or_control(s.back())) s.remove_suffix(1);
  return s;
}

// A C0 or C1 control, DEL, or a control of bidirectional text (an embedding, override or
// isolate turns the rest of a shown address around: "moc.knab" read as "bank.com").
constexpr bool is_refused_character(char32_t c) noexcept {
  return c < 0x20 || (c >= 0x7f && c <= 0x9f) || (c >= 0x202a && c <= 0x202e) || (c >= 0x2066 && c <= 0x2069);
}

// Valid UTF-8 without a refused character.
bool is_clean_text(std::string_view s) noexcept {
  if (!text::is_valid_utf8(s)) return false;
  for (std::size_t pos = 0; pos < s.size();)
    if (is_refused_character(text::next_char(s, pos))) return false;
  return true;
}

constexpr bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }

constexpr bool is_letter_or_digit(char c) noexcept {
  return is_digit(c) || (text::ascii_lower(c) >= 'a' && text::ascii_lower(c) <= 'z');
}

constexpr int hex_value(char c) noexcept {
  if (is_digit(c)) return c - '0';
  const char l = text::ascii_lower(c);
  return l >= 'a' && l <= 'f' ? l - 'a' + 10 : -1;
}

// The port's digits, any number of leading zeros, at most 65535; empty is the scheme's own.
bool is_good_port(std::string_view port) noexcept {
  std::uint32_t value = 0;
  for (char c : port) {
    if (!is_digit(c)) return false;
    value = value * 10 + static_cast<std::uint32_t>(c - '0');
    if (value > 65535) return false;
  }
  return true;
}

// One part of an IPv4 address as the URL standard reads it: decimal, octal after a "0", hex
// after "0x". Values past 2^32 are kept as 2^32 + 1, which every caller refuses.
std::optional<std::uint64_t> ipv4_number(std::string_view part) noexcept {
  if (part.empty()) return std::nullopt;
  int radix = 10;
  if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
    radix = 16;
    part.remove_prefix(2);
  } else if (part.size() >= 2 && part[0] == '0') {
    radix = 8;
    part.remove_prefix(1);
  }
  constexpr std::uint64_t too_big = (std::uint64_t{1} << 32) + 1;
  std::uint64_t value = 0;
  for (char c : part) {
    const int d = hex_value(c);
    if (d < 0 || d >= radix) return std::nullopt;
    value = std::min(too_big, value * static_cast<std::uint64_t>(radix) + static_cast<std::uint64_t>(d));
  }
  return value;
}

std::vector<std::string_view> dot_parts(std::string_view host) {
  std::vector<std::string_view> parts;
  for (std::size_t start = 0;;) {
    const auto dot = host.find('.', start);
    parts.push_back(host.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return parts;
}

// A domain whose last label is a number is read as an IPv4 address or refused.
bool ends_in_a_number(std::string_view host) {
  auto parts = dot_parts(host);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  const std::string_view last = parts.back();
  bool digits = !last.empty();
  for (char c : last) digits = digits && is_digit(c);
  return digits || ipv4_number(last).has_value();
}

std::optional<std::string> ipv4_host(std::string_view host) {
  auto parts = dot_parts(host);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return std::nullopt;
  std::uint64_t address = 0;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    const auto n = ipv4_number(parts[i]);
    if (!n) return std::nullopt;
    if (i + 1 < parts.size()) {
      if (*n > 255) return std::nullopt;
      address += *n << (8 * (3 - i));
    } else {
      if (*n >= (std::uint64_t{1} << (8 * (5 - parts.size())))) return std::nullopt;
      address += *n;
    }
  }
  if (address > 0xffffffffu) return std::nullopt;
  std::string out;
  for (int shift = 24; shift >= 0; shift -= 8) {
    if (!out.empty()) out += '.';
    out += std::to_string((address >> shift) & 0xff);
  }
  return out;
}

// The URL standard's IPv6 parser (the text between the brackets), serialised with the first
// longest run of zero pieces compressed.
std::optional<std::string> ipv6_host(std::string_view s) {
  std::array<std::uint16_t, 8> pieces{};
  std::size_t piece = 0;
  std::optional<std::size_t> compress;
  std::size_t at = 0;
  auto c = [&]() -> char { return at < s.size() ? s[at] : '\0'; };
  if (c() == ':') {
    if (at + 1 >= s.size() || s[at + 1] != ':') return std::nullopt;
    at += 2;
    compress = ++piece;
  }
  while (at < s.size()) {
    if (piece == 8) return std::nullopt;
    if (c() == ':') {
      if (compress) return std::nullopt;
      ++at;
      compress = ++piece;
      continue;
    }
    std::uint32_t value = 0;
    std::size_t length = 0;
    while (length < 4 && at < s.size() && hex_value(c()) >= 0) {
      value = value * 16 + static_cast<std::uint32_t>(hex_value(c()));
      ++at;
      ++length;
    }
    if (c() == '.') {
      // An IPv4 address in the last two pieces.
      if (length == 0 || piece > 6) return std::nullopt;
      at -= length;
      int numbers_seen = 0;
      while (at < s.size()) {
        if (numbers_seen > 0) {
          if (c() != '.' || numbers_seen >= 4) return std::nullopt;
          ++at;
        }
        if (!is_digit(c())) return std::nullopt;
        int part = -1;
        while (is_digit(c())) {
          const int d = c() - '0';
          if (part == 0) return std::nullopt;
          part = part < 0 ? d : part * 10 + d;
          if (part > 255) return std::nullopt;
          ++at;
        }
        pieces[piece] = static_cast<std::uint16_t>(pieces[piece] * 0x100 + part);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece;
      }
      if (numbers_seen != 4) return std::nullopt;
      break;
    }
    if (c() == ':') {
      ++at;
      if (at >= s.size()) return std::nullopt;
    } else if (at < s.size()) {
      return std::nullopt;
    }
    pieces[piece++] = static_cast<std::uint16_t>(value);
  }
  if (compress) {
    std::size_t swaps = piece - *compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(pieces[piece], pieces[*compress + swaps - 1]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return std::nullopt;
  }
  std::size_t run_at = 8, run_length = 1;
  for (std::size_t i = 0; i < 8;) {
    std::size_t j = i;
    while (j < 8 && pieces[j] == 0) ++j;
    if (j - i > run_length) {
      run_at = i;
      run_length = j - i;
    }
    i = j == i ? i + 1 : j;
  }
  static constexpr char hex[] = "0123456789abcdef";
  std::string out = "[";
  for (std::size_t i = 0; i < 8; ++i) {
    if (i == run_at) {
      out += i == 0 ? "::" : ":";
      i += run_length - 1;
      continue;
    }
    std::string digits;
    for (std::uint16_t v = pieces[i]; v != 0 || digits.empty(); v = static_cast<std::uint16_t>(v >> 4))
      digits.insert(digits.begin(), hex[v & 15]);
    out += digits;
    if (i != 7) out += ':';
  }
  return out + "]";
}

std::string percent_decoded(std::string_view s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && hex_value(s[i + 1]) >= 0 && hex_value(s[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(s[i + 1]) * 16 + hex_value(s[i + 2]));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// The IDNA mapping of a name with non-ASCII letters or "xn--" labels, as the URL standard asks
// it (nontransitional, bidi and joiner rules, hyphens and lengths left to the caller); the
// label's punycode must decode. Without ICU the name cannot be mapped, and is refused.
std::optional<std::string> idna_ascii(std::string_view name) {
  const libicu::Library* icu = libicu::loaded();
  if (icu == nullptr) return std::nullopt;
  static UIDNA* const idna = [icu] {
    UErrorCode error = U_ZERO_ERROR;
    UIDNA* made =
        icu->idna_open_uts46(UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ | UIDNA_NONTRANSITIONAL_TO_ASCII, &error);
    return U_SUCCESS(error) ? made : nullptr;
  }();
  if (idna == nullptr || name.size() > 2048) return std::nullopt;
  std::string out(name.size() * 4 + 64, '\0');
  UIDNAInfo info = UIDNA_INFO_INITIALIZER;
  UErrorCode error = U_ZERO_ERROR;
  auto length = icu->idna_name_to_ascii_utf8(idna, name.data(), static_cast<int32_t>(name.size()), out.data(),
                                             static_cast<int32_t>(out.size()), &info, &error);
  // A mapping may write more than the room guessed (one character can map to eighteen).
  if (error == U_BUFFER_OVERFLOW_ERROR && length > 0) {
    out.assign(static_cast<std::size_t>(length), '\0');
    info = UIDNA_INFO_INITIALIZER;
    error = U_ZERO_ERROR;
    length = icu->idna_name_to_ascii_utf8(idna, name.data(), static_cast<int32_t>(name.size()), out.data(),
                                          static_cast<int32_t>(out.size()), &info, &error);
  }
  constexpr std::uint32_t left_to_caller = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                                           UIDNA_ERROR_DOMAIN_NAME_TOO_LONG | UIDNA_ERROR_LEADING_HYPHEN |
                                           UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;
  if (U_FAILURE(error) || (info.errors & ~left_to_caller) != 0 || length < 0) return std::nullopt;
  out.resize(static_cast<std::size_t>(length));
  return out;
}

// A name a resolver can look up: labels of letters, digits and hyphens, none empty (a last dot
// may end the name), each at most 63 bytes, at most 253 in all.
bool is_dns_name(std::string_view name) {
  if (name.ends_with('.')) name.remove_suffix(1);
  if (name.empty() || name.size() > 253) return false;
  for (auto label : dot_parts(name)) {
    if (label.empty() || label.size() > 63) return false;
    for (char c : label)
      if (!(is_letter_or_digit(c) || c == '-')) return false;
  }
  return true;
}

// The host as the URL standard serialises it, or nullopt where its host parser fails or no
// resolver could name it.
std::optional<std::string> canonical_host(std::string_view host) {
  if (host.starts_with('[')) {
    if (host.size() < 2 || !host.ends_with(']')) return std::nullopt;
    return ipv6_host(host.substr(1, host.size() - 2));
  }
  const std::string decoded = percent_decoded(host);
  if (!text::is_valid_utf8(decoded)) return std::nullopt;
  std::string name = text::to_ascii_lower(decoded);
  bool needs_idna = false;
  for (char c : name) needs_idna = needs_idna || static_cast<unsigned char>(c) >= 0x80;
  for (auto label : dot_parts(name)) needs_idna = needs_idna || label.starts_with("xn--");
  if (needs_idna) {
    auto ascii = idna_ascii(decoded);
    if (!ascii) return std::nullopt;
    name = std::move(*ascii);
  }
  if (name.empty()) return std::nullopt;
  if (ends_in_a_number(name)) return ipv4_host(name);
  if (!is_dns_name(name)) return std::nullopt;
  return name;
}

// An address the rule keeps, in its pieces: where its scheme ends (after the two slashes), its
// host as the standard writes it, the port's digits, and what follows the authority (path,
// query, fragment).
struct Pieces {
  std::size_t scheme_end = 0;
  std::string canonical_host;
  std::string_view port;
  std::string_view tail;
};

std::optional<Pieces> pieces_of(std::string_view address) {
  Pieces p;
  const std::string_view a = trimmed(address);
  if (!is_clean_text(a)) return std::nullopt;
  if (text::equals_ignoring_ascii_case(a.substr(0, 7), "http://")) {
    p.scheme_end = 7;
  } else if (text::equals_ignoring_ascii_case(a.substr(0, 8), "https://")) {
    p.scheme_end = 8;
  } else {
    return std::nullopt;
  }
  // A browser ends the host at a backslash as at a slash.
  const std::string_view rest = a.substr(p.scheme_end);
  const std::string_view authority = rest.substr(0, rest.find_first_of("/?#\\"));
  p.tail = rest.substr(authority.size());
  // Read by the rule of every road, which finds a name wherever any reader of the address could
  // (past a backslash too), so none is opened that a redirect would refuse.
  if (url::carries_userinfo(a)) return std::nullopt;
  std::string_view host = authority;
  std::string_view port;
  if (host.starts_with('[')) {
    const auto close = host.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    port = host.substr(close + 1);
    host = host.substr(0, close + 1);
    if (!port.empty() && !port.starts_with(':')) return std::nullopt;
    if (!port.empty()) port.remove_prefix(1);
  } else if (const auto colon = host.find(':'); colon != std::string_view::npos) {
    port = host.substr(colon + 1);
    host = host.substr(0, colon);
  }
  if (!is_good_port(port)) return std::nullopt;
  auto canonical = canonical_host(host);
  if (!canonical) return std::nullopt;
  p.canonical_host = std::move(*canonical);
  p.port = port;
  return p;
}

// The URL standard's percent-encode sets past its C0 control set (which holds every byte of
// text past ASCII too).
constexpr std::string_view kFragmentSet = " \"<>`";
constexpr std::string_view kQuerySet = " \"#<>'";  // a special scheme's query
constexpr std::string_view kPathSet = " \"#<>?^`{}";

void append_encoded(std::string& out, std::string_view text, std::string_view set) {
  static constexpr char hex[] = "0123456789ABCDEF";
  for (const char c : text) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u > 0x7e || set.find(c) != std::string_view::npos) {
      out += '%';
      out += hex[u >> 4];
      out += hex[u & 15];
    } else {
      out += c;
    }
  }
}

bool is_single_dot(std::string_view segment) {
  return segment == "." || text::equals_ignoring_ascii_case(segment, "%2e");
}

bool is_double_dot(std::string_view segment) {
  return segment == ".." || text::equals_ignoring_ascii_case(segment, ".%2e") ||
         text::equals_ignoring_ascii_case(segment, "%2e.") || text::equals_ignoring_ascii_case(segment, "%2e%2e");
}

// The path of a special scheme as the standard writes it: a backslash is a slash, "." and ".."
// segments are resolved, an empty path is "/".
void append_path(std::string& out, std::string_view path) {
  std::vector<std::string> segments;
  if (!path.empty()) path.remove_prefix(1);  // the slash that starts it
  for (;;) {
    const auto end = path.find_first_of("/\\");
    const std::string_view segment = path.substr(0, end);
    const bool last = end == std::string_view::npos;
    if (is_double_dot(segment)) {
      if (!segments.empty()) segments.pop_back();
      if (last) segments.emplace_back();
    } else if (is_single_dot(segment)) {
      if (last) segments.emplace_back();
    } else {
      std::string encoded;
      append_encoded(encoded, segment, kPathSet);
      segments.push_back(std::move(encoded));
    }
    if (last) break;
    path.remove_prefix(end + 1);
  }
  for (const auto& segment : segments) {
    out += '/';
    out += segment;
  }
}

}  // namespace

std::optional<std::string> web_address(std::string_view address) {
  const auto p = pieces_of(address);
  if (!p) return std::nullopt;
  const bool https = p->scheme_end == 8;
  std::string out = https ? "https://" : "http://";
  out += p->canonical_host;
  std::string_view port = p->port;
  while (port.size() > 1 && port.front() == '0') port.remove_prefix(1);
  if (!port.empty() && port != (https ? "443" : "80")) {
    out += ':';
    out += port;
  }
  std::string_view rest = p->tail;
  const auto fragment_at = std::min(rest.size(), rest.find('#'));
  const std::string_view fragment = rest.substr(fragment_at);
  rest = rest.substr(0, fragment_at);
  const auto query_at = std::min(rest.size(), rest.find('?'));
  const std::string_view query = rest.substr(query_at);
  append_path(out, rest.substr(0, query_at));
  if (!query.empty()) {
    out += '?';
    append_encoded(out, query.substr(1), kQuerySet);
  }
  if (!fragment.empty()) {
    out += '#';
    append_encoded(out, fragment.substr(1), kFragmentSet);
  }
  return out;
}

bool is_web_address(std::string_view address) { return web_address(address).has_value(); }

std::string written_as_url(std::string_view out) {
  const auto scheme_end = out.find("://");
  if (scheme_end == std::string_view::npos) return std::string(out);
  const std::string_view scheme = out.substr(0, scheme_end);
  if (!text::equals_ignoring_ascii_case(scheme, "http") && !text::equals_ignoring_ascii_case(scheme, "https"))
    return std::string(out);
  std::size_t at = std::min(out.size(), out.find_first_of("/?#\\", scheme_end + 3));
  std::string written(out.substr(0, at));
  static constexpr char hex[] = "0123456789ABCDEF";
  enum class Part { Path, Query, Fragment } part = Part::Path;
  for (; at < out.size(); ++at) {
    char c = out[at];
    const auto u = static_cast<unsigned char>(c);
    if (part == Part::Path && c == '?') {
      part = Part::Query;
    } else if (part != Part::Fragment && c == '#') {
      part = Part::Fragment;
    } else if (part == Part::Path && c == '\\') {
      c = '/';
    } else {
      std::string_view set;
      switch (part) {
        case Part::Path: set = "\"<>`{}"; break;
        case Part::Query: set = "\"<>'"; break;
        case Part::Fragment: set = "\"<>`"; break;
      }
      if (c == ' ' || set.find(c) != std::string_view::npos) {
        written += '%';
        written += hex[u >> 4];
        written += hex[u & 15];
        continue;
      }
    }
    written += c;
  }
  return written;
}

std::optional<std::string> web_address_or_null(const std::optional<std::string>& address) {
  if (!address) return std::nullopt;
  return web_address(*address);
}

std::string web_address_or_empty(std::string_view address) { return web_address(address).value_or(std::string()); }

}  // namespace kova::domain
