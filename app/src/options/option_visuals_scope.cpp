/*
 * Turns raw ticker text into a short ASCII symbol, and a requested expiry scope into the list of
 * expiries whose chains are needed. The two halves share no state. The scope half works from a
 * base chain that is already loaded: its listed expiries are the choices, and its own expiration
 * is the fallback when the list is empty. scope_expiries picks the rule and reads the clock just
 * for the zero-day scope, while the pickers themselves depend on nothing but their arguments.
 */
#include "options/option_visuals_scope.hpp"

#include <algorithm>
#include <chrono>

#include <fmt/format.h>

#include "kova/text/utf8.hpp"

namespace kova::app::option_visuals {

namespace {

// The full upper-case mapping matters here only where it yields ASCII: the characters outside
// ASCII whose upper case holds an ASCII letter (special casing and the two simple cases ı, ſ).
// Any non-ASCII part of a mapping would be dropped by the filter anyway.
std::string_view ascii_part_of_upper(char32_t c) {
  switch (c) {
    case U'\u00DF': return "SS";   // ß
    case U'\u0131': return "I";    // dotless i
    case U'\u017F': return "S";    // long s
    case U'\u0149': return "N";    // ŉ → ʼN
    case U'\u01F0': return "J";    // ǰ → J + caron
    case U'\u1E96': return "H";    // ẖ
    case U'\u1E97': return "T";    // ẗ
    case U'\u1E98': return "W";    // ẘ
    case U'\u1E99': return "Y";    // ẙ
    case U'\u1E9A': return "A";    // ẚ → Aʾ
    case U'\uFB00': return "FF";
    case U'\uFB01': return "FI";
    case U'\uFB02': return "FL";
    case U'\uFB03': return "FFI";
    case U'\uFB04': return "FFL";
    case U'\uFB05': return "ST";
    case U'\uFB06': return "ST";
    default: return {};
  }
}

bool kept(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
}

}  // namespace

std::expected<std::string, AppError> normalize_ticker(std::string_view text) {
  const std::string_view trimmed = kova::text::trim(text);
  std::string out;
  std::size_t pos = 0;
  // The limit counts kept characters, not bytes read, so dropped ones use up no room: " brk/b "
  // gives BRKB.
  while (pos < trimmed.size() && out.size() < kTickerMaxChars) {
    const char32_t c = kova::text::next_char(trimmed, pos);
    if (c < 0x80) {
      char ascii = static_cast<char>(c);
      if (ascii >= 'a' && ascii <= 'z') ascii = static_cast<char>(ascii - 'a' + 'A');
      if (kept(ascii)) out.push_back(ascii);
      continue;
    }
    for (char ascii : ascii_part_of_upper(c)) {
      // One character can expand to several letters, so the limit is checked again here; with
      // eleven kept, ß adds a single S.
      if (out.size() == kTickerMaxChars) break;
      out.push_back(ascii);
    }
  }
  if (out.empty()) return std::unexpected(AppError(AppErrorKind::InvalidMarketRequest));
  return out;
}

std::string utc_today() {
  // Flooring to whole days drops the time of day, so the calendar date below is exact.
  const auto days = std::chrono::floor<std::chrono::days>(std::chrono::system_clock::now());
  const std::chrono::year_month_day date{days};
  return fmt::format("{:04}-{:02}-{:02}", static_cast<int>(date.year()), static_cast<unsigned>(date.month()),
                     static_cast<unsigned>(date.day()));
}

std::vector<std::string> zero_dte_expiry(std::string_view expiration, std::span<const std::string> expirations,
                                         std::string_view today) {
  if (expirations.empty()) return {std::string(expiration)};
  const auto same = std::ranges::find(expirations, today);
  if (same != expirations.end()) return {*same};
  // No expiry today, so the first listed one after today is taken: with today 2030-01-08 and a
  // list of 2030-01-04, 2030-01-11 and 2030-01-18, that is 2030-01-11. It is the nearest one as
  // long as the list ascends.
  const auto later = std::ranges::find_if(expirations, [&](const std::string& e) { return e >= today; });
  if (later != expirations.end()) return {*later};
  // The whole list lies before today, so its first entry keeps the answer non-empty.
  return {expirations.front()};
}

std::vector<std::string> all_scope_expiries(std::string_view expiration, std::span<const std::string> expirations) {
  if (expirations.empty()) return {std::string(expiration)};
  // Takes the leading entries in listed order; a shorter list is returned whole.
  const std::size_t n = std::min(expirations.size(), kAllScopeMaxExpiries);
  return {expirations.begin(), expirations.begin() + static_cast<std::ptrdiff_t>(n)};
}

std::vector<std::string> scope_expiries(const domain::OptionChain& base, domain::OptionExpiryScope scope) {
  switch (scope) {
    case domain::OptionExpiryScope::ZeroDte: return zero_dte_expiry(base.expiration, base.expirations, utc_today());
    case domain::OptionExpiryScope::All: return all_scope_expiries(base.expiration, base.expirations);
    case domain::OptionExpiryScope::Expiry: break;
  }
  return {base.expiration};
}

}  // namespace kova::app::option_visuals
