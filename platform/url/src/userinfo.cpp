// Names and passwords in addresses, read as widely as any reader of the address would.
#include "kova/url/userinfo.hpp"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace kova::url {

namespace {

constexpr bool is_alpha(char c) noexcept { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

constexpr bool is_scheme_char(char c) noexcept {
  return is_alpha(c) || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

constexpr bool is_slash(char c) noexcept { return c == '/' || c == '\\'; }

// The address as the standard's parser reads it: tabs and line breaks anywhere dropped, blanks
// and controls at either end trimmed.
std::string cleaned(std::string_view address) {
  while (!address.empty() && static_cast<unsigned char>(address.front()) <= 0x20) address.remove_prefix(1);
  while (!address.empty() && static_cast<unsigned char>(address.back()) <= 0x20) address.remove_suffix(1);
  std::string out;
  out.reserve(address.size());
  for (const char c : address)
    if (c != '\t' && c != '\n' && c != '\r') out += c;
  return out;
}

// Where an authority may be read in a cleaned address, as [begin, end): after a scheme and the
// slashes and backslashes that follow it (none too: "http:name@host" is an authority to a
// parser without a base of its scheme), or after two or more of them without a scheme; the end
// is the first "/", "?" or "#" (a backslash ends it for the standard, not for every reader).
std::optional<std::pair<std::size_t, std::size_t>> authority_of(std::string_view a) {
  std::size_t pos = 0;
  bool scheme = false;
  if (!a.empty() && is_alpha(a.front())) {
    std::size_t i = 1;
    while (i < a.size() && is_scheme_char(a[i])) ++i;
    if (i < a.size() && a[i] == ':') {
      pos = i + 1;
      scheme = true;
    }
  }
  std::size_t begin = pos;
  while (begin < a.size() && is_slash(a[begin])) ++begin;
  if (!scheme && begin - pos < 2) return std::nullopt;
  std::size_t end = a.find_first_of("/?#", begin);
  if (end == std::string_view::npos) end = a.size();
  return std::pair{begin, end};
}

}  // namespace

bool carries_userinfo(std::string_view address, std::string_view base) {
  const std::string a = cleaned(address);
  const auto authority = authority_of(a);
  if (!authority) return !base.empty() && carries_userinfo(base);
  return std::string_view(a).substr(authority->first, authority->second - authority->first).find('@') !=
         std::string_view::npos;
}

std::string without_userinfo(std::string_view address) {
  if (address.find('@') == std::string_view::npos) return std::string(address);
  std::string a = cleaned(address);
  const auto authority = authority_of(a);
  if (!authority) return a;
  const std::string_view in(std::string_view(a).substr(authority->first, authority->second - authority->first));
  const auto at = in.rfind('@');
  if (at != std::string_view::npos) a.erase(authority->first, at + 1);
  return a;
}

}  // namespace kova::url
