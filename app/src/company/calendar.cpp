// Calendar arithmetic shared by the analytics.
#include "company/calendar.hpp"

namespace kova::app::analytics {

namespace {

// Steps dates by months or days in 64-bit integers and refuses a step before it can overflow or
// leave the years between these bounds. Month steps work on a running month number, day steps on
// days since 1970-01-01. Both return none for an invalid date; days_between and days_in_month make
// no such check, so their callers must pass valid dates.
constexpr std::int64_t kFirstYear = -32767;
constexpr std::int64_t kLastYear = 32767;

std::chrono::sys_days first_day() noexcept {
  return std::chrono::sys_days(std::chrono::year(static_cast<int>(kFirstYear)) / std::chrono::January / 1);
}
std::chrono::sys_days last_day() noexcept {
  return std::chrono::sys_days(std::chrono::year(static_cast<int>(kLastYear)) / std::chrono::December / 31);
}

}  // namespace

std::optional<Date> add_months(Date date, std::int64_t months) noexcept {
  if (!date.ok()) return std::nullopt;
  // Month counts far beyond the year range would overflow below; they can never be formed.
  constexpr std::int64_t kMonthSpan = (kLastYear - kFirstYear + 1) * 12;
  if (months > kMonthSpan || months < -kMonthSpan) return std::nullopt;
  // Months counted from January of year 0: 31 March 2024 minus one month is 2024 * 12 + 3 - 1 - 1
  // = 24289, which splits into year 2024 and month0 1, February, where the day becomes 29.
  const std::int64_t index = static_cast<std::int64_t>(static_cast<int>(date.year())) * 12 +
                             static_cast<std::int64_t>(static_cast<unsigned>(date.month())) - 1 + months;
  std::int64_t year = index / 12;
  std::int64_t month0 = index % 12;
  // Integer division rounds toward zero, so a negative index needs a borrow: -1 gives year 0 and
  // month0 -1, corrected to December of year -1.
  if (month0 < 0) {
    month0 += 12;
    year -= 1;
  }
  if (year < kFirstYear || year > kLastYear) return std::nullopt;
  const std::chrono::year_month_day_last last(std::chrono::year(static_cast<int>(year)),
                                              std::chrono::month_day_last(std::chrono::month(static_cast<unsigned>(month0 + 1))));
  const std::chrono::day day = date.day() > last.day() ? last.day() : date.day();
  return Date(last.year(), last.month(), day);
}

std::optional<Date> add_days(Date date, std::int64_t days) noexcept {
  if (!date.ok()) return std::nullopt;
  const std::int64_t start = std::chrono::sys_days(date).time_since_epoch().count();
  const std::int64_t low = first_day().time_since_epoch().count();
  const std::int64_t high = last_day().time_since_epoch().count();
  // Checked against the bounds before adding, so that huge steps cannot overflow.
  if (days > high - start || days < low - start) return std::nullopt;
  return Date(std::chrono::sys_days(std::chrono::days(start + days)));
}

// Counts the end day but not the start day: 28 February to 1 March 2024 is 2.
std::int64_t days_between(Date from, Date to) noexcept {
  return (std::chrono::sys_days(to) - std::chrono::sys_days(from)).count();
}

// Only the year and month matter: a date in February 2024 gives 29.
unsigned days_in_month(Date date) noexcept {
  return static_cast<unsigned>(std::chrono::year_month_day_last(date.year(), std::chrono::month_day_last(date.month())).day());
}

}  // namespace kova::app::analytics
