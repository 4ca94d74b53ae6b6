// Time texts of the stores.
#include "store_clock.hpp"

#include <fmt/format.h>

namespace kova::storage::clock {

// Texts differ in length only by the fraction, of 0, 3, 6 or 9 digits. The "+" of the offset sorts
// below "." and the digits, so comparing two results as plain text still gives their order in
// time.
std::string time_text(std::chrono::sys_time<std::chrono::nanoseconds> time) {
  using namespace std::chrono;
  // floor rounds toward the past, so the time of day is not negative before 1970 either: one
  // nanosecond before the epoch gives 1969-12-31T23:59:59.999999999+00:00.
  const auto day = floor<days>(time);
  const year_month_day ymd{day};
  const hh_mm_ss<nanoseconds> tod{time - day};
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(ymd.year()),
                                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                                tod.hours().count(), tod.minutes().count(), tod.seconds().count());
  const auto nanos = tod.subseconds().count();
  if (nanos != 0) {
    // The shortest group of three digits that loses nothing: 500'000'000 gives ".500", 1'000 gives
    // ".000001" and 1'500 gives ".000001500".
    if (nanos % 1'000'000 == 0) {
      out += fmt::format(".{:03}", nanos / 1'000'000);
    } else if (nanos % 1'000 == 0) {
      out += fmt::format(".{:06}", nanos / 1'000);
    } else {
      out += fmt::format(".{:09}", nanos);
    }
  }
  out += "+00:00";
  return out;
}

std::string now_text() {
  return time_text(std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now()));
}

namespace {
// Reads exactly count ASCII digits from at, so "07" gives 7. False when the text is too short or
// holds another character; value may then be untouched or half built.
bool digits(std::string_view text, std::size_t at, std::size_t count, int& value) {
  if (at + count > text.size()) return false;
  value = 0;
  for (std::size_t i = at; i < at + count; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    value = value * 10 + (text[i] - '0');
  }
  return true;
}
}  // namespace

bool is_rfc3339(std::string_view text) {
  int year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  // The length is tested before text[4], and 19 characters cover the fixed indexes up to the
  // seconds.
  if (!digits(text, 0, 4, year) || text.size() < 19 || text[4] != '-' || !digits(text, 5, 2, month) ||
      text[7] != '-' || !digits(text, 8, 2, day)) {
    return false;
  }
  if (text[10] != 'T' && text[10] != 't' && text[10] != ' ') return false;
  if (!digits(text, 11, 2, hour) || text[13] != ':' || !digits(text, 14, 2, minute) || text[16] != ':' ||
      !digits(text, 17, 2, second)) {
    return false;
  }
  using namespace std::chrono;
  // Built without a check; ok() below refuses dates outside the calendar, such as 2023-02-29.
  // Second 60 passes as a leap second.
  const year_month_day ymd{std::chrono::year{year}, std::chrono::month{static_cast<unsigned>(month)},
                           std::chrono::day{static_cast<unsigned>(day)}};
  if (!ymd.ok() || hour > 23 || minute > 59 || second > 60) return false;
  std::size_t i = 19;
  if (i < text.size() && text[i] == '.') {
    ++i;
    const std::size_t start = i;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') ++i;
    if (i == start) return false;
  }
  if (i >= text.size()) return false;
  if (text[i] == 'Z' || text[i] == 'z') return i + 1 == text.size();
  if (text[i] != '+' && text[i] != '-') return false;
  int oh = 0, om = 0;
  // The length test comes first and keeps text[i + 3] inside the text: "+05:30" is exactly six
  // characters.
  return i + 6 == text.size() && digits(text, i + 1, 2, oh) && text[i + 3] == ':' &&
         digits(text, i + 4, 2, om) && oh <= 23 && om <= 59;
}

}  // namespace kova::storage::clock
