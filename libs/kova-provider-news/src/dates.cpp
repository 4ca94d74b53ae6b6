// Feed entry dates: RFC 3339, the RFC 822/2822 forms of RSS, and bare dates.
#include <array>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "kova/provider/news/parse.hpp"
#include "kova/text/ascii.hpp"
#include "kova/text/utf8.hpp"

namespace kova::provider::news::parse {

namespace {

using namespace std::chrono;

bool is_digit(char c) noexcept { return c >= '0' && c <= '9'; }
bool is_alpha(char c) noexcept { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// A small cursor over the text.
struct Cursor {
  std::string_view s;
  std::size_t i = 0;

  bool done() const noexcept { return i >= s.size(); }
  char peek() const noexcept { return done() ? '\0' : s[i]; }
  void skip_blanks() noexcept {
    while (!done() && (s[i] == ' ' || s[i] == '\t')) ++i;
  }
  std::string_view take_while(bool (*pred)(char) noexcept) noexcept {
    const std::size_t start = i;
    while (!done() && pred(s[i])) ++i;
    return s.substr(start, i - start);
  }
  bool eat(char c) noexcept {
    if (peek() != c) return false;
    ++i;
    return true;
  }
};

std::optional<int> number(std::string_view digits) {
  int v = 0;
  auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  if (ec != std::errc{} || p != digits.data() + digits.size()) return std::nullopt;
  return v;
}

std::optional<unsigned> month_of(std::string_view word) {
  static constexpr std::array<std::string_view, 12> kFull{"january", "february", "march",     "april",
                                                          "may",     "june",     "july",      "august",
                                                          "september", "october", "november", "december"};
  const std::string lower = text::to_ascii_lower(word);
  for (unsigned m = 0; m < 12; ++m) {
    if (lower == kFull[m] || (lower.size() == 3 && kFull[m].starts_with(lower))) return m + 1;
  }
  if (lower == "sept") return 9u;
  return std::nullopt;
}

// Minutes east of UTC.
std::optional<int> zone_minutes(std::string_view zone) {
  if (zone.empty()) return 0;
  if (zone[0] == '+' || zone[0] == '-') {
    std::string digits;
    for (char c : zone.substr(1)) {
      if (c != ':') digits.push_back(c);
    }
    if (digits.size() != 4 && digits.size() != 2) return std::nullopt;
    for (char c : digits) {
      if (!is_digit(c)) return std::nullopt;
    }
    const int hh = (digits[0] - '0') * 10 + (digits[1] - '0');
    const int mm = digits.size() == 4 ? (digits[2] - '0') * 10 + (digits[3] - '0') : 0;
    if (hh > 23 || mm > 59) return std::nullopt;
    const int total = hh * 60 + mm;
    return zone[0] == '-' ? -total : total;
  }
  const std::string upper = text::to_ascii_upper(zone);
  struct Named {
    std::string_view name;
    int hours;
  };
  static constexpr std::array<Named, 12> kZones{{{"UT", 0},
                                                 {"UTC", 0},
                                                 {"GMT", 0},
                                                 {"Z", 0},
                                                 {"EST", -5},
                                                 {"EDT", -4},
                                                 {"CST", -6},
                                                 {"CDT", -5},
                                                 {"MST", -7},
                                                 {"MDT", -6},
                                                 {"PST", -8},
                                                 {"PDT", -7}}};
  for (const auto& z : kZones) {
    if (upper == z.name) return z.hours * 60;
  }
  return std::nullopt;
}

// [weekday[,]] day month year hh:mm[:ss[.fraction]] [zone]
std::optional<timetext::Instant> read_rfc2822(std::string_view text) {
  Cursor c{text};
  c.skip_blanks();
  if (is_alpha(c.peek())) {
    const std::size_t save = c.i;
    const auto word = c.take_while([](char ch) noexcept { return is_alpha(ch); });
    c.eat('.');
    if (c.eat(',') || month_of(word) == std::nullopt) {
      c.skip_blanks();
    } else {
      c.i = save;  // not a weekday
    }
  }
  const auto day_text = c.take_while([](char ch) noexcept { return is_digit(ch); });
  if (day_text.empty() || day_text.size() > 2) return std::nullopt;
  c.skip_blanks();
  c.eat('-');
  c.skip_blanks();
  const auto month_text = c.take_while([](char ch) noexcept { return is_alpha(ch); });
  const auto month = month_of(month_text);
  if (!month) return std::nullopt;
  c.eat('.');
  c.skip_blanks();
  // Some feeds write a comma after the day and month: "Mon, 13 Feb, 2012 06:28:00 UTC".
  if (!c.eat('-')) c.eat(',');
  c.skip_blanks();
  const auto year_text = c.take_while([](char ch) noexcept { return is_digit(ch); });
  if (year_text.size() != 2 && year_text.size() != 4) return std::nullopt;
  int year = *number(year_text);
  if (year_text.size() == 2) year += year < 50 ? 2000 : 1900;
  c.skip_blanks();
  const year_month_day date{std::chrono::year{year}, std::chrono::month{*month},
                            std::chrono::day{static_cast<unsigned>(*number(day_text))}};
  if (!date.ok()) return std::nullopt;
  const std::int64_t day_seconds = sys_seconds{sys_days{date}}.time_since_epoch().count();
  // A day without a time is its midnight UTC.
  if (c.done()) return timetext::instant_from_unix(day_seconds);
  const auto hh = c.take_while([](char ch) noexcept { return is_digit(ch); });
  if (hh.empty() || hh.size() > 2 || !c.eat(':')) return std::nullopt;
  const auto mm = c.take_while([](char ch) noexcept { return is_digit(ch); });
  if (mm.size() != 2) return std::nullopt;
  int second = 0;
  std::int64_t fraction = 0;
  if (c.eat(':')) {
    const auto ss = c.take_while([](char ch) noexcept { return is_digit(ch); });
    if (ss.size() != 2) return std::nullopt;
    second = *number(ss);
    if (c.eat('.')) {
      const auto frac = c.take_while([](char ch) noexcept { return is_digit(ch); });
      if (frac.empty()) return std::nullopt;
      for (std::size_t k = 0; k < 9; ++k) fraction = fraction * 10 + (k < frac.size() ? frac[k] - '0' : 0);
    }
  }
  c.skip_blanks();
  const std::string_view zone_text = text::trim(c.s.substr(c.i));
  // A zone may be followed by a comment such as "(EST)"; only the zone itself is read.
  const std::string_view zone = zone_text.substr(0, std::min(zone_text.size(), zone_text.find_first_of(" (")));
  const auto offset = zone_minutes(zone);
  if (!offset) return std::nullopt;
  const int hour = *number(hh);
  const int minute = *number(mm);
  if (hour > 23 || minute > 59 || second > 60) return std::nullopt;
  return timetext::instant_from_unix(day_seconds + hour * 3600 + minute * 60 + second - *offset * 60, fraction);
}

}  // namespace

std::string entry_date_text(timetext::Instant t) { return timetext::format_rfc3339(t, timetext::Offset::PlusZero); }

std::optional<timetext::Instant> parse_entry_instant(std::string_view raw) {
  const std::string_view text = kova::text::trim(raw);
  if (text.empty()) return std::nullopt;
  if (auto t = timetext::parse_rfc3339(text)) return *t;
  // "2004-07-08 23:56:58": a date and time with no offset is UTC.
  if (text.size() > 10 && (text[10] == ' ' || text[10] == 'T' || text[10] == 't') && is_digit(text.back())) {
    if (auto t = timetext::parse_rfc3339(std::string(text) + "Z")) return *t;
  }
  if (text.size() <= 10 && text.size() >= 8 && is_digit(text[0])) {
    if (auto d = timetext::parse_date(text)) return timetext::to_instant(sys_days{*d});
  }
  return read_rfc2822(text);
}

std::optional<std::string> parse_entry_date(std::string_view text) {
  auto t = parse_entry_instant(text);
  if (!t) return std::nullopt;
  return entry_date_text(*t);
}

}  // namespace kova::provider::news::parse
