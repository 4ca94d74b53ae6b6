// Market digest posts read into editions: title line, section headings, bullets, the period
// label and the closing count; and the twice-daily schedule.
#include "kova/provider/telegram/digest.hpp"

#include <array>
#include <charconv>
#include <limits>

#include "kova/provider/eastern.hpp"
#include "kova/text/utf8.hpp"
#include "kova/timetext/timetext.hpp"
#include "unicode.hpp"

namespace kova::provider::telegram::digest {
namespace {

using domain::MarketDigestSession;
namespace chrono = std::chrono;

// Reads a digest post line by line into an edition and works out the fixed UTC schedule of the
// editions. After the title line, build_edition tries each line as closing count, bullet, period
// label and heading, in that order, and the first match wins. A bullet joins the section opened
// last, so line order decides where it lands. A heading from the known table takes the table's key
// and title, another one a slug of its own text. Sections without bullets are dropped at the end,
// so a text line taken for a heading vanishes unless bullets follow it.
struct KnownSection {
  std::string_view heading, key, title;
};
// The headings are compared with cleaned, lower-cased lines, so they must be stored in lower case
// with single spaces.
constexpr std::array known_sections{
    KnownSection{"top stories", "top-stories", "Top Stories"},
    KnownSection{"oil & energy", "oil-energy", "Oil & Energy"},
    KnownSection{"markets & macro", "markets-macro", "Markets & Macro"},
    KnownSection{"regulatory & policy", "regulatory-policy", "Regulatory & Policy"},
    KnownSection{"corporate", "corporate", "Corporate"},
    KnownSection{"geopolitical", "geopolitical", "Geopolitical"},
    KnownSection{"crypto & defi", "crypto-defi", "Crypto & DeFi"},
};
// Matched with case, so "et" inside a sentence does not make a line a period label.
constexpr std::array<std::string_view, 5> zone_words{"ET", "EST", "EDT", "UTC", "GMT"};

std::string_view first_line(std::string_view text) {
  std::string_view line = text.substr(0, text.find('\n'));
  if (line.ends_with('\r')) line.remove_suffix(1);
  return line;
}

// Works byte by byte: every byte of a multi-byte UTF-8 character lies above 126, so a leading
// emoji goes whole, along with spaces. A line with no printable ASCII becomes empty.
std::string_view trim_leading_nonprintable(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    const auto c = static_cast<unsigned char>(text[pos]);
    if (c >= 33 && c <= 126) break;
    ++pos;
  }
  return text.substr(pos);
}

std::string clean_digest_text(std::string_view text) {
  std::string without_stars;
  without_stars.reserve(text.size());
  for (char c : text)
    if (c != '*') without_stars.push_back(c);
  return detail::collapse_white_space(without_stars);
}

// The text must not be empty. A leading sunrise or dusk emoji decides; otherwise the Eastern time
// of posting does. 16:30 UTC is 12:30 at an offset of -4 hours, so Evening, but 11:30 at -5, so
// Morning.
MarketDigestSession session_of(std::string_view trimmed, UtcTime posted_at) {
  std::size_t pos = 0;
  const char32_t first = text::next_char(trimmed, pos);
  if (first == U'\U0001F305') return MarketDigestSession::Morning;
  if (first == U'\U0001F306') return MarketDigestSession::Evening;
  const UtcTime eastern = posted_at + chrono::hours(eastern::utc_offset_hours(posted_at));
  const auto time_of_day = chrono::floor<chrono::seconds>(eastern - chrono::floor<chrono::days>(eastern));
  return time_of_day.count() >= EVENING_FROM_SECS ? MarketDigestSession::Evening : MarketDigestSession::Morning;
}

// The count of "... 12,345 messages scanned"; none when it cannot be read.
std::optional<std::uint32_t> scanned_count(std::string_view line) {
  const std::string lowered = detail::to_lower(line);
  const std::size_t message = lowered.find("message");
  // "scanned" must come after "message"; either word alone gives no count.
  if (message == std::string::npos || lowered.find("scanned", message) == std::string::npos) return std::nullopt;
  std::string_view before = text::trim_end(std::string_view(lowered).substr(0, message));
  std::size_t token_start = before.size();
  // Walks back from "message" to the white space before the number. Continuation bytes are skipped
  // so that a whole character is decoded each time.
  while (token_start > 0) {
    std::size_t back = token_start - 1;
    while (back > 0 && (static_cast<unsigned char>(before[back]) & 0xC0) == 0x80) --back;
    std::size_t probe = back;
    if (text::is_white_space(text::next_char(before, probe))) break;
    token_start = back;
  }
  // Keeping only the digits drops separators: "12,345" is read as 12345.
  std::string digits;
  for (char c : before.substr(token_start))
    if (c >= '0' && c <= '9') digits.push_back(c);
  if (digits.empty()) return std::nullopt;
  std::uint32_t value = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // A number above 4294967295 does not fit and gives none instead of a wrapped value.
  if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

bool is_bullet_mark(char32_t c) { return c == U'*' || c == U'-' || c == U'\u2022' || c == U'\u25AA' || c == U'\u25E6'; }

// Splits at the first en or em dash with a space on both sides; the dash itself is lost. A plain
// hyphen never splits, so "US-China talks" stays whole with an empty second part.
domain::MarketDigestItem split_bullet(std::string cleaned) {
  for (std::size_t pos = 0; pos < cleaned.size();) {
    const std::size_t start = pos;
    const char32_t c = text::next_char(cleaned, pos);
    if ((c == U'\u2013' || c == U'\u2014') && start > 0 && cleaned[start - 1] == ' ' && pos < cleaned.size() &&
        cleaned[pos] == ' ') {
      return {std::string(text::trim_end(std::string_view(cleaned).substr(0, start))),
              std::string(text::trim_start(std::string_view(cleaned).substr(pos)))};
    }
  }
  return {std::move(cleaned), {}};
}

// A line in square brackets passes as it is; any other needs both a digit and a zone word.
// Non-letters around a token are ignored, so "8:00 (ET)" and "16:00ET" match, while "GET 5" does
// not.
bool is_period_label(std::string_view line) {
  if (line.starts_with('[') && line.ends_with(']')) return true;
  if (line.find_first_of("0123456789") == std::string_view::npos) return false;
  std::size_t pos = 0;
  while (pos < line.size()) {
    // One white-space separated token.
    while (pos < line.size()) {
      std::size_t next = pos;
      if (!text::is_white_space(text::next_char(line, next))) break;
      pos = next;
    }
    const std::size_t start = pos;
    while (pos < line.size()) {
      std::size_t next = pos;
      if (text::is_white_space(text::next_char(line, next))) break;
      pos = next;
    }
    std::string_view token = line.substr(start, pos - start);
    const auto letter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); };
    while (!token.empty() && !letter(token.front())) token.remove_prefix(1);
    while (!token.empty() && !letter(token.back())) token.remove_suffix(1);
    for (std::string_view word : zone_words)
      if (token == word) return true;
  }
  return false;
}

// Each run of other characters becomes one "-", written only when a kept character follows, so
// none stands at either end: "m&a / deals" gives "m-a-deals". Non-ASCII letters count as gaps too,
// and "section" stands in when nothing is left, so the key is never empty.
std::string slug(std::string_view lowered) {
  std::string out;
  bool gap = false;
  for (char c : lowered) {
    const bool keep = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    if (!keep) {
      gap = true;
      continue;
    }
    if (gap && !out.empty()) out.push_back('-');
    gap = false;
    out.push_back(c);
  }
  return out.empty() ? std::string("section") : out;
}

}  // namespace

bool is_digest_message(std::string_view text) {
  // Trimmed first, so blank lines above the title do not hide it.
  const std::string_view trimmed = text::trim(text);
  if (trimmed.empty()) return false;
  return detail::to_lower(first_line(trimmed)).find("market news digest") != std::string::npos;
}

std::optional<domain::MarketDigestEdition> build_edition(std::int64_t message_id, UtcTime posted_at,
                                                         std::string_view text) {
  const std::string_view trimmed = text::trim(text);
  // From here on the text is not empty, which session_of needs to read its first character.
  if (trimmed.empty() || !is_digest_message(trimmed)) return std::nullopt;
  domain::MarketDigestEdition edition;
  edition.session = session_of(trimmed, posted_at);

  bool title_seen = false;
  std::size_t start = 0;
  // For the last line, end is the text's size and start moves one past it, which ends the loop.
  while (start <= trimmed.size()) {
    std::size_t end = trimmed.find('\n', start);
    if (end == std::string_view::npos) end = trimmed.size();
    std::string_view line = trimmed.substr(start, end - start);
    start = end + 1;
    if (line.ends_with('\r')) line.remove_suffix(1);
    line = text::trim(line);
    if (line.empty()) continue;
    // The text is trimmed and was checked above, so its first line is the digest title; it must
    // not become a section.
    if (!title_seen) {
      title_seen = true;
      continue;
    }
    if (detail::to_lower(trim_leading_nonprintable(line)).starts_with("digested by")) {
      // A later line of this kind replaces the count, even with none.
      edition.messages_scanned = scanned_count(line);
      continue;
    }
    std::size_t after_mark = 0;
    if (is_bullet_mark(text::next_char(line, after_mark))) {
      std::string cleaned = clean_digest_text(text::trim_start(line.substr(after_mark)));
      if (cleaned.empty()) continue;
      // Bullets ahead of the first heading need a section to go into, and back() must not be
      // called on an empty list.
      if (edition.sections.empty()) edition.sections.push_back({"top-stories", "Top Stories", {}});
      edition.sections.back().items.push_back(split_bullet(std::move(cleaned)));
      // Stays equal to the bullets in the final edition, as only sections without any are removed.
      ++edition.bullet_count;
      continue;
    }
    const std::string normalized = clean_digest_text(trim_leading_nonprintable(line));
    if (normalized.empty()) continue;
    // Only the first label is taken; a later line of that form is handled as a heading.
    if (edition.period_label.empty() && is_period_label(line)) {
      std::string_view label = line;
      while (label.starts_with('[')) label.remove_prefix(1);
      while (label.ends_with(']')) label.remove_suffix(1);
      edition.period_label = clean_digest_text(label);
      // A label that cleans to nothing, such as "[]", leaves the field open for a later line.
      if (!edition.period_label.empty()) continue;
    }
    const std::string lowered = detail::to_lower(normalized);
    domain::MarketDigestSection section;
    for (const auto& known : known_sections) {
      if (lowered == known.heading) {
        section.key = known.key;
        section.title = known.title;
        break;
      }
    }
    // An empty key means that no known heading matched.
    if (section.key.empty()) {
      section.key = slug(lowered);
      section.title = normalized;
    }
    edition.sections.push_back(std::move(section));
  }
  std::erase_if(edition.sections, [](const domain::MarketDigestSection& s) { return s.items.empty(); });
  if (edition.sections.empty()) return std::nullopt;
  edition.message_id = message_id;
  edition.channel = std::string(DIGEST_CHANNEL);
  // The date is the Eastern one: a post at 02:00 UTC on 5 March belongs to 4 March.
  edition.digest_date = timetext::format_date(to_eastern_time(posted_at));
  edition.posted_at = timetext::format_rfc3339(posted_at, timetext::Offset::PlusZero);
  return edition;
}

// Compares at full nanosecond precision, so an instant just short of 11:00:00 still gets that
// morning. From 20:30:00 on, the answer is the next day's morning; adding to a day count carries
// it over month and year ends.
std::pair<MarketDigestSession, chrono::sys_seconds> edition_of(UtcTime t) {
  const chrono::sys_days day = chrono::floor<chrono::days>(t);
  const chrono::sys_seconds morning = day + chrono::seconds(MORNING_EDITION_SECS);
  const chrono::sys_seconds evening = day + chrono::seconds(EVENING_EDITION_SECS);
  if (t < morning) return {MarketDigestSession::Morning, morning};
  if (t < evening) return {MarketDigestSession::Evening, evening};
  return {MarketDigestSession::Morning, day + chrono::days(1) + chrono::seconds(MORNING_EDITION_SECS)};
}

// The date must have a valid year and month, or the conversion to days has no specified result.
chrono::sys_seconds edition_time(chrono::year_month_day date, MarketDigestSession session) {
  return chrono::sys_days(date) +
         chrono::seconds(session == MarketDigestSession::Morning ? MORNING_EDITION_SECS : EVENING_EDITION_SECS);
}

// Converts first and cuts to the day afterwards; cutting in UTC would give the wrong date between
// midnight UTC and midnight Eastern.
chrono::year_month_day to_eastern_time(UtcTime t) {
  const auto local = eastern::utc_to_eastern(t);
  return chrono::year_month_day(chrono::floor<chrono::days>(local));
}

}  // namespace kova::provider::telegram::digest
