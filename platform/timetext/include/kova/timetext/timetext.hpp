// Date-time texts: RFC 3339 writing in UTC, a lenient RFC 3339 reader, and plain dates.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <ratio>
#include <string>
#include <string_view>

namespace kova::timetext {

using Instant = std::chrono::sys_time<std::chrono::nanoseconds>;

// The instant `seconds` and `nanos` after 1970-01-01T00:00:00Z, or none when it lies beyond
// what an Instant holds (1677-09-21T00:12:43.145224192Z to 2262-04-11T23:47:16.854775807Z).
// Every reader of an outside time goes through this (or to_instant) so that a far date is
// refused rather than wrapped into another one.
std::optional<Instant> instant_from_unix(std::int64_t seconds, std::int64_t nanos = 0) noexcept;

namespace detail {
std::optional<Instant> instant_from_ticks(std::int64_t ticks, std::int64_t nanos_per_tick) noexcept;
}

// A time counted in whole days, seconds, milliseconds or microseconds as an Instant, or none
// beyond its range.
template <class Rep, class Period>
std::optional<Instant> to_instant(std::chrono::sys_time<std::chrono::duration<Rep, Period>> t) noexcept {
  using PerTick = std::ratio_divide<Period, std::nano>;
  static_assert(PerTick::den == 1, "a tick finer than a nanosecond");
  return detail::instant_from_ticks(static_cast<std::int64_t>(t.time_since_epoch().count()), PerTick::num);
}

// How the UTC offset is written.
enum class Offset : std::uint8_t {
  Z,         // "2026-03-05T14:30:00Z": typed instants in documents and results
  PlusZero,  // "2026-03-05T14:30:00+00:00": times turned into text by feature code, database columns
};

// Longest text written: a signed year, the fraction with 9 digits and "+00:00".
inline constexpr std::size_t kMaxTextSize = 48;

// YYYY-MM-DDTHH:MM:SS, then a fraction only when the sub-second part is not zero (3 digits
// for whole milliseconds, else 6 for whole microseconds, else 9), then the offset. A year
// outside 0 to 9999 is written with its sign and at least four digits.
std::size_t write_rfc3339(char* out, Instant t, Offset offset = Offset::Z) noexcept;
void append_rfc3339(std::string& out, Instant t, Offset offset = Offset::Z);
std::string format_rfc3339(Instant t, Offset offset = Offset::Z);

// The current time as text with the offset written "+00:00".
std::string now_rfc3339();

// Why a date or date-time text was refused; the display texts are the ones users see.
enum class ParseError : std::uint8_t {
  OutOfRange,  // "input is out of range": a field or the whole value beyond its range
  Impossible,  // "no possible date and time matching input"
  NotEnough,   // "input is not enough for unique date and time"
  Invalid,     // "input contains invalid characters"
  TooShort,    // "premature end of input"
  TooLong,     // "trailing input"
  BadFormat,   // "bad or unsupported format string"
};
std::string_view to_string(ParseError error) noexcept;

// An RFC 3339 date and time with its offset, held in UTC. Lenient where senders differ: "t" or
// a blank may stand for the "T", blanks may stand before the offset, the offset may be "Z",
// "z", "UTC" in any letter case or a signed hours-and-minutes offset (the colon optional), the
// fraction of a second is optional and digits beyond the ninth are ignored. Second 60 (a
// leap second) reads as the first instant of the next minute. A bare date gives TooShort.
std::expected<Instant, ParseError> parse_rfc3339(std::string_view text) noexcept;

// A calendar date written YYYY-MM-DD (month and day may have one digit). An impossible date
// such as 2025-02-30 gives OutOfRange.
std::expected<std::chrono::year_month_day, ParseError> parse_date(std::string_view text) noexcept;
// YYYY-MM-DD.
std::string format_date(std::chrono::year_month_day date);

}  // namespace kova::timetext
