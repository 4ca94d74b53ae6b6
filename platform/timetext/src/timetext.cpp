// RFC 3339 writing and lenient reading, plain dates.
#include "kova/timetext/timetext.hpp"

#include <cstdlib>
#include <cstring>
#include <limits>
#include <optional>

#include "kova/text/utf8.hpp"
#include "kova/timetext/lenient.hpp"

namespace kova::timetext {

using namespace std::chrono;

// Control leaves through a return in each case, so the line after the switch is reached only by a
// value outside the listed cases, which gets the same words as Invalid. The returned views point
// at string literals and stay valid for the whole run.
std::string_view to_string(ParseError error) noexcept {
  switch (error) {
    case ParseError::OutOfRange:
      return "input is out of range";
    case ParseError::Impossible:
      return "no possible date and time matching input";
    case ParseError::NotEnough:
      return "input is not enough for unique date and time";
    case ParseError::Invalid:
      return "input contains invalid characters";
    case ParseError::TooShort:
      return "premature end of input";
    case ParseError::TooLong:
      return "trailing input";
    case ParseError::BadFormat:
      return "bad or unsupported format string";
  }
  return "input contains invalid characters";
}

namespace {

// Kept as 64-bit values so that products with hours, days or seconds are not computed in int.
constexpr std::int64_t kNanosPerSecond = 1'000'000'000;
constexpr std::int64_t kSecondsPerDay = 86'400;

// Fills the field from its last digit back to its first, so short values get leading zeros: 7 at
// width 3 becomes "007". The width must be large enough, because higher digits are dropped without
// notice: 1234 at width 2 would give "34". Returns the position just after the field, which lets
// the writers chain; no terminating zero is written.
char* write_digits(char* p, std::uint64_t value, int width) noexcept {
  char* end = p + width;
  for (char* q = end; q > p;) {
    *--q = static_cast<char>('0' + value % 10);
    value /= 10;
  }
  return end;
}

// Years 0 to 9999 take exactly four digits and no sign. Outside that range a sign comes first,
// which is what Reader::year() needs to accept more than four digits: -5 becomes "-0005" and 12345
// becomes "+12345".
char* write_year(char* p, int year) noexcept {
  if (year >= 0 && year <= 9999) return write_digits(p, static_cast<std::uint64_t>(year), 4);
  *p++ = year < 0 ? '-' : '+';
  // Widened before std::abs, since the absolute value of the lowest int does not fit in an int.
  const auto magnitude = static_cast<std::uint64_t>(std::abs(static_cast<std::int64_t>(year)));
  int width = 4;
  // Adds one place for each digit above the fourth: 12345 / 10000 is 1, so the loop runs once and
  // the width is 5.
  for (std::uint64_t v = magnitude / 10000; v > 0; v /= 10) ++width;
  return write_digits(p, magnitude, width);
}

char* write_date(char* p, year_month_day date) noexcept {
  p = write_year(p, static_cast<int>(date.year()));
  *p++ = '-';
  p = write_digits(p, static_cast<unsigned>(date.month()), 2);
  *p++ = '-';
  return write_digits(p, static_cast<unsigned>(date.day()), 2);
}

// Reads with the error kinds users see: a field that is missing at the end is TooShort, a
// wrong character Invalid.
class Reader {
 public:
  // Holds a view and not a copy, so the text must outlive the reader.
  explicit Reader(std::string_view text) noexcept : s_(text) {}

  bool at_end() const noexcept { return pos_ >= s_.size(); }
  std::string_view rest() const noexcept { return s_.substr(pos_); }
  // Does no bounds check. Callers pass only a length they have already seen in rest(), which keeps
  // pos_ at or below the size; number() and rest() rely on that.
  void advance(std::size_t n) noexcept { pos_ += n; }
  void skip_white_space() noexcept { pos_ = s_.size() - text::trim_start(rest()).size(); }

  // min to max digits.
  std::expected<std::int64_t, ParseError> number(std::size_t min, std::size_t max) noexcept {
    // Length is checked before content, so a text with fewer than min characters left is TooShort
    // even if those characters are not digits. The subtraction cannot wrap because pos_ never
    // exceeds the size.
    if (s_.size() - pos_ < min) return std::unexpected(ParseError::TooShort);
    std::int64_t value = 0;
    std::size_t i = 0;
    for (; i < max && pos_ + i < s_.size(); ++i) {
      const char c = s_[pos_ + i];
      if (c < '0' || c > '9') {
        // A non-digit is an error only while the minimum is unmet. After that it simply ends the
        // number and is left for the next read: "3-1" read with 1 to 2 digits gives 3 and stops at
        // the dash.
        if (i < min) return std::unexpected(ParseError::Invalid);
        break;
      }
      // Tested before the multiplication, so that value * 10 + 9 fits whatever the next digit is.
      if (value > (std::numeric_limits<std::int64_t>::max() - 9) / 10) {
        return std::unexpected(ParseError::OutOfRange);
      }
      value = value * 10 + (c - '0');
    }
    // The position moves only on success; a failed number leaves it where it was.
    pos_ += i;
    return value;
  }

  std::expected<void, ParseError> literal(char c) noexcept {
    if (at_end()) return std::unexpected(ParseError::TooShort);
    if (s_[pos_] != c) return std::unexpected(ParseError::Invalid);
    ++pos_;
    return {};
  }

  // A number in [low, high], OutOfRange otherwise.
  std::expected<std::int64_t, ParseError> field(std::size_t max_digits, std::int64_t low, std::int64_t high) noexcept {
    // Takes at most max_digits and leaves any further digit unread, so "123" as a two-digit field
    // gives 12 and the following literal then fails on '3'.
    auto v = number(1, max_digits);
    if (v && (*v < low || *v > high)) return std::unexpected(ParseError::OutOfRange);
    return v;
  }

  // Four digits, or a sign followed by any number of digits.
  std::expected<std::int64_t, ParseError> year() noexcept {
    // Without a sign, one to four digits are taken, so "24" is the year 24. With a sign, up to 18
    // digits are read, a count that cannot overflow 64 bits, and the value is then held to the
    // 32-bit maximum.
    if (!at_end() && (s_[pos_] == '+' || s_[pos_] == '-')) {
      const bool negative = s_[pos_] == '-';
      ++pos_;
      auto v = number(1, 18);
      if (!v) return v;
      if (*v > std::numeric_limits<std::int32_t>::max()) return std::unexpected(ParseError::OutOfRange);
      return negative ? -*v : *v;
    }
    return number(1, 4);
  }

 private:
  std::string_view s_;
  std::size_t pos_ = 0;
};

// Leaves an expected named var in the enclosing scope, to be read as *var, and returns from the
// function with the error if there is none. It expands to two statements, so it needs a block of
// its own and a fresh name each time, which is why the dashes and colons are named too.
#define KOVA_TRY(var, expr)                                    \
  auto var = (expr);                                           \
  if (!var) return std::unexpected(var.error())

// Fields are wide integers and not yet a calendar date, so a year too large for std::chrono::year
// can be carried to the check that refuses it.
struct DateFields {
  std::int64_t year = 0;
  std::int64_t month = 0;
  std::int64_t day = 0;
};

// Checks each field alone, not the date as a whole: 2024-02-30 passes here and is refused by
// date.ok() in make_date or instant_of.
std::expected<DateFields, ParseError> read_date(Reader& r) noexcept {
  KOVA_TRY(year, r.year());
  KOVA_TRY(dash1, r.literal('-'));
  KOVA_TRY(month, r.field(2, 1, 12));
  KOVA_TRY(dash2, r.literal('-'));
  KOVA_TRY(day, r.field(2, 1, 31));
  return DateFields{*year, *month, *day};
}

std::expected<year_month_day, ParseError> make_date(const DateFields& f) noexcept {
  // std::chrono::year holds -32767 to 32767; every instant we hold is far inside.
  if (f.year < -32767 || f.year > 32767) return std::unexpected(ParseError::OutOfRange);
  const year_month_day date{year{static_cast<int>(f.year)}, month{static_cast<unsigned>(f.month)},
                            day{static_cast<unsigned>(f.day)}};
  // Catches days the month does not have, such as 30 February or 29 February 2023.
  if (!date.ok()) return std::unexpected(ParseError::OutOfRange);
  return date;
}

// Folds ASCII letters by hand, so the result does not depend on the locale.
bool starts_with_utc(std::string_view s) noexcept {
  if (s.size() < 3) return false;
  auto upper = [](char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; };
  return upper(s[0]) == 'U' && upper(s[1]) == 'T' && upper(s[2]) == 'C';
}

// "Z", "z", or a sign, two hour digits, optional colons or blanks, two minute digits.
std::expected<std::int64_t, ParseError> read_offset(Reader& r) noexcept {
  // A snapshot taken before anything is consumed; after each advance() the text has to be fetched
  // again with rest().
  const std::string_view s = r.rest();
  if (starts_with_utc(s)) {
    r.advance(3);
    return 0;
  }
  if (s.empty()) return std::unexpected(ParseError::TooShort);
  if (s[0] == 'Z' || s[0] == 'z') {
    r.advance(1);
    return 0;
  }
  int sign;
  if (s[0] == '+') {
    sign = 1;
    r.advance(1);
  } else if (s[0] == '-') {
    sign = -1;
    r.advance(1);
  } else if (s.starts_with("\xE2\x88\x92")) {  // U+2212 MINUS SIGN
    sign = -1;
    r.advance(3);
  } else {
    return std::unexpected(ParseError::Invalid);
  }
  auto is_digit = [](char c) { return c >= '0' && c <= '9'; };
  std::string_view h = r.rest();
  if (h.size() < 2) return std::unexpected(ParseError::TooShort);
  // Both hour digits are required, so "+1:00" fails on the colon as Invalid.
  if (!is_digit(h[0]) || !is_digit(h[1])) return std::unexpected(ParseError::Invalid);
  const int hours = (h[0] - '0') * 10 + (h[1] - '0');
  r.advance(2);
  // Colons and white space may stand between hours and minutes.
  for (;;) {
    const std::string_view rest = r.rest();
    if (!rest.empty() && rest[0] == ':') {
      r.advance(1);
      continue;
    }
    const std::string_view trimmed = text::trim_start(rest);
    if (trimmed.size() == rest.size()) break;
    r.advance(rest.size() - trimmed.size());
  }
  std::string_view m = r.rest();
  if (m.size() < 2) return std::unexpected(ParseError::TooShort);
  // Comes before the general digit check so that minutes 60 to 99 are reported as OutOfRange and
  // not as Invalid.
  if (m[0] >= '6' && m[0] <= '9' && is_digit(m[1])) return std::unexpected(ParseError::OutOfRange);
  if (m[0] < '0' || m[0] > '5' || !is_digit(m[1])) return std::unexpected(ParseError::Invalid);
  const int minutes = (m[0] - '0') * 10 + (m[1] - '0');
  r.advance(2);
  return sign * (hours * 3600 + minutes * 60);
}

}  // namespace

namespace {

// Seconds or ticks times nanoseconds can pass 64 bits but not 128, so a product is computed
// exactly first and its range judged afterwards. The __extension__ keyword keeps pedantic builds
// from warning about the non-standard type.
__extension__ typedef __int128 Wide;

std::optional<Instant> instant_of_nanos(Wide total) noexcept {
  if (total < std::numeric_limits<std::int64_t>::min() || total > std::numeric_limits<std::int64_t>::max()) {
    return std::nullopt;
  }
  return Instant{nanoseconds{static_cast<std::int64_t>(total)}};
}

}  // namespace

std::optional<Instant> instant_from_unix(std::int64_t seconds, std::int64_t nanos) noexcept {
  // Only the sum is tested, not the product. The earliest instant is second -9'223'372'037 plus
  // 145'224'192 ns: the seconds alone lie below the range and the nanoseconds bring the total back
  // in.
  return instant_of_nanos(Wide{seconds} * kNanosPerSecond + nanos);
}

std::optional<Instant> detail::instant_from_ticks(std::int64_t ticks, std::int64_t nanos_per_tick) noexcept {
  return instant_of_nanos(Wide{ticks} * nanos_per_tick);
}

// Needs room for up to 35 characters in out: 19 for date and time, 10 for a fraction and 6 for
// "+00:00". Returns the length and writes no terminating zero.
std::size_t write_rfc3339(char* out, Instant t, Offset offset) noexcept {
  // In 128 bits: near the ends of the range, the start of the instant's day is beyond it.
  constexpr Wide kNanosPerDay = Wide{kSecondsPerDay} * kNanosPerSecond;
  const Wide ns = t.time_since_epoch().count();
  Wide day_count = ns / kNanosPerDay;
  // Division truncates toward zero, so times before 1970 need the day lowered to get a floor. For
  // -1 ms the quotient is 0 and the remainder negative; the day becomes -1 and in_day lands on
  // 23:59:59.999.
  if (ns % kNanosPerDay < 0) --day_count;
  const year_month_day date{sys_days{days{static_cast<int>(day_count)}}};
  const auto in_day = static_cast<std::int64_t>(ns - day_count * kNanosPerDay);  // 0 to 86'399'999'999'999
  const std::int64_t seconds = in_day / kNanosPerSecond;
  const std::int64_t nanos = in_day % kNanosPerSecond;
  char* p = write_date(out, date);
  *p++ = 'T';
  p = write_digits(p, static_cast<std::uint64_t>(seconds / 3600), 2);
  *p++ = ':';
  p = write_digits(p, static_cast<std::uint64_t>(seconds / 60 % 60), 2);
  *p++ = ':';
  p = write_digits(p, static_cast<std::uint64_t>(seconds % 60), 2);
  if (nanos != 0) {
    *p++ = '.';
    // Picks the shortest of 3, 6 or 9 digits that loses nothing: 250'000'000 gives ".250", 7'000
    // gives ".000007" and 1'500 gives ".000001500".
    if (nanos % 1'000'000 == 0) {
      p = write_digits(p, static_cast<std::uint64_t>(nanos / 1'000'000), 3);
    } else if (nanos % 1'000 == 0) {
      p = write_digits(p, static_cast<std::uint64_t>(nanos / 1'000), 6);
    } else {
      p = write_digits(p, static_cast<std::uint64_t>(nanos), 9);
    }
  }
  if (offset == Offset::Z) {
    *p++ = 'Z';
  } else {
    std::memcpy(p, "+00:00", 6);
    p += 6;
  }
  return static_cast<std::size_t>(p - out);
}

void append_rfc3339(std::string& out, Instant t, Offset offset) {
  char text[kMaxTextSize];
  out.append(text, write_rfc3339(text, t, offset));
}

std::string format_rfc3339(Instant t, Offset offset) {
  char text[kMaxTextSize];
  return std::string(text, write_rfc3339(text, t, offset));
}

std::string now_rfc3339() {
  // The cast brings the clock's own tick, which differs between platforms, to the nanoseconds of
  // Instant.
  return format_rfc3339(time_point_cast<nanoseconds>(system_clock::now()), Offset::PlusZero);
}

namespace {

// The instant of date and time fields written at an offset (seconds east of UTC).
std::expected<Instant, ParseError> instant_of(const DateFields& fields, std::int64_t hour, std::int64_t minute,
                                              std::int64_t second, std::int64_t nanos, std::int64_t offset) noexcept {
  // Stops offsets such as "+24:00", which read_offset lets through.
  if (offset <= -kSecondsPerDay || offset >= kSecondsPerDay) return std::unexpected(ParseError::OutOfRange);
  // The day number straight from the checked date: an expected<year_month_day> handed back
  // through memory and read again at once would stall the copy.
  if (fields.year < -32767 || fields.year > 32767) return std::unexpected(ParseError::OutOfRange);
  const year_month_day date{year{static_cast<int>(fields.year)}, month{static_cast<unsigned>(fields.month)},
                            day{static_cast<unsigned>(fields.day)}};
  if (!date.ok()) return std::unexpected(ParseError::OutOfRange);
  const std::int64_t day_count = sys_days{date}.time_since_epoch().count();
  // Subtracting the offset turns local time into UTC: 09:30 at -18000 becomes 14:30. A second of
  // 60 needs no special case; 2016-12-31T23:59:60Z comes out as 2017-01-01T00:00:00Z.
  const std::int64_t seconds = day_count * kSecondsPerDay + hour * 3600 + minute * 60 + second - offset;
  if (auto instant = instant_from_unix(seconds, nanos)) return *instant;
  return std::unexpected(ParseError::OutOfRange);
}

// Neither helper checks bounds, and two_digits also takes for granted that both characters are
// digits; callers test length and digits first.
bool digit_at(std::string_view t, std::size_t i) noexcept { return t[i] >= '0' && t[i] <= '9'; }
std::int64_t two_digits(std::string_view t, std::size_t i) noexcept { return (t[i] - '0') * 10 + (t[i + 1] - '0'); }

// "YYYY-MM-DD" with the month and day in range; none for anything else.
std::optional<DateFields> read_fixed_date(std::string_view t) noexcept {
  // Only a minimum length is tested, because parse_fixed passes the whole date-time while
  // parse_date passes exactly ten characters.
  if (t.size() < 10 || t[4] != '-' || t[7] != '-') return std::nullopt;
  for (const std::size_t i : {0, 1, 2, 3, 5, 6, 8, 9}) {
    if (!digit_at(t, i)) return std::nullopt;
  }
  const DateFields fields{two_digits(t, 0) * 100 + two_digits(t, 2), two_digits(t, 5), two_digits(t, 8)};
  if (fields.month < 1 || fields.month > 12 || fields.day < 1 || fields.day > 31) return std::nullopt;
  return fields;
}

// The shape this system writes and most senders do: "YYYY-MM-DDTHH:MM:SS", a fraction of 1 to 9
// digits or none, then "Z" or a signed "HH:MM" below a day, every field in range. None for
// anything else, which the lenient reader decides (and words the failure of).
std::optional<Instant> parse_fixed(std::string_view t) noexcept {
  // Twenty is the 19 characters up to the seconds plus at least one for the zone, which also makes
  // reading t[19] below valid.
  if (t.size() < 20 || t[10] != 'T' || t[13] != ':' || t[16] != ':') return std::nullopt;
  for (const std::size_t i : {11, 12, 14, 15, 17, 18}) {
    if (!digit_at(t, i)) return std::nullopt;
  }
  const std::int64_t hour = two_digits(t, 11), minute = two_digits(t, 14), second = two_digits(t, 17);
  if (hour > 23 || minute > 59 || second > 60) return std::nullopt;
  std::size_t at = 19;
  std::int64_t nanos = 0;
  if (t[at] == '.') {
    // Up to ten digits are consumed so that ten can be told from nine; ten goes to the lenient
    // reader, which drops the extra digit. Shorter fractions are scaled: ".25" gives 25 from two
    // digits, then seven multiplications by ten make 250'000'000.
    const std::size_t first = ++at;
    while (at < t.size() && at - first < 10 && digit_at(t, at)) nanos = nanos * 10 + (t[at++] - '0');
    const std::size_t used = at - first;
    if (used == 0 || used > 9) return std::nullopt;
    for (std::size_t i = used; i < 9; ++i) nanos *= 10;
  }
  std::int64_t offset = 0;
  const std::string_view zone = t.substr(at);
  if (zone.size() == 6 && (zone[0] == '+' || zone[0] == '-') && zone[3] == ':' && digit_at(zone, 1) &&
      digit_at(zone, 2) && digit_at(zone, 4) && digit_at(zone, 5)) {
    const std::int64_t hours = two_digits(zone, 1), minutes = two_digits(zone, 4);
    if (hours > 23 || minutes > 59) return std::nullopt;
    offset = (zone[0] == '-' ? -1 : 1) * (hours * 3600 + minutes * 60);
  } else if (zone != "Z") {
    return std::nullopt;
  }
  const auto fields = read_fixed_date(t);
  if (!fields) return std::nullopt;
  auto instant = instant_of(*fields, hour, minute, second, nanos, offset);
  // The error is dropped here; the lenient reader meets the same problem again and reports it.
  if (!instant) return std::nullopt;
  return *instant;
}

}  // namespace

std::expected<Instant, ParseError> parse_rfc3339(std::string_view text) noexcept {
  // The fast path must accept only texts the lenient reader accepts, with the same result, since
  // its answer is final. A refusal costs just a second read.
  if (auto fixed = parse_fixed(text)) return *fixed;
  return detail::parse_rfc3339_lenient(text);
}

std::expected<Instant, ParseError> detail::parse_rfc3339_lenient(std::string_view text) noexcept {
  Reader r(text);
  KOVA_TRY(date_fields, read_date(r));
  // Guards the [0] on the next line, which needs at least one character.
  if (r.at_end()) return std::unexpected(ParseError::TooShort);
  const char separator = r.rest()[0];
  if (separator != 'T' && separator != 't' && separator != ' ') return std::unexpected(ParseError::Invalid);
  r.advance(1);
  KOVA_TRY(hour, r.field(2, 0, 23));
  KOVA_TRY(colon1, r.literal(':'));
  KOVA_TRY(minute, r.field(2, 0, 59));
  KOVA_TRY(colon2, r.literal(':'));
  KOVA_TRY(second, r.field(2, 0, 60));
  std::int64_t nanos = 0;
  if (!r.at_end() && r.rest()[0] == '.') {
    r.advance(1);
    // number() returns a value and not a length, and the length decides the scale: "5" and "005"
    // are both 5 but mean 500 ms and 5 ms. The digits used are therefore counted from how much the
    // rest shrank.
    const std::size_t before = r.rest().size();
    KOVA_TRY(digits, r.number(1, 9));
    const std::size_t used = before - r.rest().size();
    nanos = *digits;
    for (std::size_t i = used; i < 9; ++i) nanos *= 10;
    // Digits beyond nanoseconds carry nothing we can hold.
    while (!r.at_end() && r.rest()[0] >= '0' && r.rest()[0] <= '9') r.advance(1);
  }
  r.skip_white_space();
  KOVA_TRY(offset, read_offset(r));
  r.skip_white_space();
  // Runs before the date is checked against the calendar, so a text with both a trailing character
  // and an impossible day reports TooLong.
  if (!r.at_end()) return std::unexpected(ParseError::TooLong);
  return instant_of(*date_fields, *hour, *minute, *second, nanos, *offset);
}

std::expected<year_month_day, ParseError> parse_date(std::string_view text) noexcept {
  if (text.size() == 10) {
    if (auto fields = read_fixed_date(text)) {
      // A failure of the calendar check is not returned from here; it falls through to the lenient
      // reader, which produces the error.
      if (auto date = make_date(*fields)) return *date;
    }
  }
  return detail::parse_date_lenient(text);
}

std::expected<year_month_day, ParseError> detail::parse_date_lenient(std::string_view text) noexcept {
  Reader r(text);
  KOVA_TRY(fields, read_date(r));
  if (!r.at_end()) return std::unexpected(ParseError::TooLong);
  return make_date(*fields);
}

std::string format_date(year_month_day date) {
  // The longest year is a sign and five digits, so a date takes at most 12 characters.
  char text[24];
  return std::string(text, static_cast<std::size_t>(write_date(text, date) - text));
}

}  // namespace kova::timetext
