// Names and passwords in addresses, read as widely as any reader of the address would.
#include "kova/url/userinfo.hpp"

#include <algorithm>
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

// The spellings a reader may take for the at sign that ends a name and password: the sign, its
// percent-encoding (a host is percent-decoded before it is read), and the fullwidth and small
// forms that IDNA maps onto it, as they are and percent-encoded. The length of the one that
// starts `text`, 0 for none.
std::size_t at_sign_at(std::string_view text) noexcept {
  static constexpr std::string_view kSpellings[] = {
      "@", "%40", "\xEF\xBC\xA0", "\xEF\xB9\xAB", "%EF%BC%A0", "%EF%B9%AB",
  };
  for (const std::string_view s : kSpellings) {
    if (text.size() < s.size()) continue;
    bool same = true;
    for (std::size_t i = 0; i < s.size() && same; ++i) {
      const char c = text[i];
      same = c == s[i] || (c >= 'a' && c <= 'f' && c - 'a' + 'A' == s[i]);
    }
    if (same) return s.size();
  }
  return 0;
}

bool special_scheme(std::string_view scheme) noexcept {
  static constexpr std::string_view kSpecial[] = {"http", "https", "ws", "wss", "ftp", "file"};
  for (const std::string_view s : kSpecial) {
    if (scheme.size() == s.size() &&
        std::equal(s.begin(), s.end(), scheme.begin(), [](char x, char y) { return x == (y | 0x20); })) {
      return true;
    }
  }
  return false;
}

// Where a writer looks for a name and password, wider than authority_of: after a scheme that
// no slash follows, the scheme may itself be the name ("name:password@host" as a reader that
// supplies the scheme sees it), unless it is one whose addresses always have a host (http:...).
std::optional<std::pair<std::size_t, std::size_t>> written_authority_of(std::string_view a) {
  auto authority = authority_of(a);
  if (!authority) return authority;
  const std::size_t colon = a.find(':');
  if (colon != std::string_view::npos && colon + 1 == authority->first && !special_scheme(a.substr(0, colon))) {
    authority->first = 0;
  }
  return authority;
}

}  // namespace

bool holds_at_sign(std::string_view text) {
  std::string dropped;
  if (text.find_first_of("\t\n\r") != std::string_view::npos) {
    for (const char c : text)
      if (c != '\t' && c != '\n' && c != '\r') dropped += c;
    text = dropped;
  }
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (at_sign_at(text.substr(i)) != 0) return true;
  }
  return false;
}

bool carries_userinfo(std::string_view address, std::string_view base) {
  const std::string a = cleaned(address);
  const auto authority = authority_of(a);
  if (!authority) return !base.empty() && carries_userinfo(base);
  return std::string_view(a).substr(authority->first, authority->second - authority->first).find('@') !=
         std::string_view::npos;
}

std::string without_userinfo(std::string_view address) {
  // (An at sign may be split by the tabs and line breaks a parser drops.)
  if (address.find_first_of("@%\xEF") == std::string_view::npos) return std::string(address);
  std::string a = cleaned(address);
  if (!holds_at_sign(a)) return std::string(address);
  const auto authority = written_authority_of(a);
  if (!authority) return a;
  std::size_t cut = std::string::npos;
  for (std::size_t i = authority->first; i < authority->second; ++i) {
    if (const std::size_t n = at_sign_at(std::string_view(a).substr(i, authority->second - i))) {
      cut = i + n;
      i += n - 1;
    }
  }
  if (cut != std::string::npos) a.erase(authority->first, cut - authority->first);
  return a;
}

}  // namespace kova::url
