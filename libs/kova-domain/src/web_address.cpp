#include "kova/domain/web_address.hpp"

#include "kova/text/ascii.hpp"
#include "kova/text/utf8.hpp"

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

bool all_digits(std::string_view s) noexcept {
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// The host and port between `//` and the path: a name or address, then `:` and digits if any.
bool is_good_authority(std::string_view authority) noexcept {
  if (authority.find('@') != std::string_view::npos) return false;
  for (char c : authority)
    if (is_space_or_control(c)) return false;
  std::string_view host = authority;
  std::string_view port;
  if (host.starts_with('[')) {
    const auto close = host.find(']');
    if (close == std::string_view::npos) return false;
    port = host.substr(close + 1);
    host = host.substr(0, close + 1);
    if (!port.empty() && !port.starts_with(':')) return false;
    if (!port.empty()) port.remove_prefix(1);
    if (host.size() == 2) return false;
  } else if (const auto colon = host.find(':'); colon != std::string_view::npos) {
    port = host.substr(colon + 1);
    host = host.substr(0, colon);
  }
  return !host.empty() && port.size() <= 5 && all_digits(port);
}

}  // namespace

std::optional<std::string> web_address(std::string_view address) {
  const std::string_view a = trimmed(address);
  std::size_t scheme_end = 0;
  if (text::equals_ignoring_ascii_case(a.substr(0, 7), "http://")) {
    scheme_end = 7;
  } else if (text::equals_ignoring_ascii_case(a.substr(0, 8), "https://")) {
    scheme_end = 8;
  } else {
    return std::nullopt;
  }
  // A browser ends the host at a backslash as at a slash.
  const std::string_view rest = a.substr(scheme_end);
  const std::string_view authority = rest.substr(0, rest.find_first_of("/?#\\"));
  if (!is_good_authority(authority)) return std::nullopt;
  for (char c : a)
    if (is_space_or_control(c) && c != ' ') return std::nullopt;
  if (!text::is_valid_utf8(a)) return std::nullopt;
  return std::string(a);
}

bool is_web_address(std::string_view address) { return web_address(address).has_value(); }

std::optional<std::string> web_address_or_null(const std::optional<std::string>& address) {
  if (!address) return std::nullopt;
  return web_address(*address);
}

std::string web_address_or_empty(std::string_view address) { return web_address(address).value_or(std::string()); }

}  // namespace kova::domain
