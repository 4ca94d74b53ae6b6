// Eastern time by the written-out US rule, no time-zone database.
#include "kova/provider/eastern.hpp"

namespace kova::provider::eastern {

using namespace std::chrono;

namespace {

// Days that sys_time<nanoseconds> can hold with a margin of a day at each end.
constexpr auto kFirstDay = sys_days(year(1678) / January / 1);
constexpr auto kLastDay = sys_days(year(2262) / April / 10);

}  // namespace

int utc_offset_hours(UtcDateTime t) noexcept {
  const year y = year_month_day(floor<days>(t)).year();
  const year_month_day start_day(y / March / Sunday[2]);
  const year_month_day end_day(y / November / Sunday[1]);
  if (!start_day.ok() || !end_day.ok()) return -5;
  const auto start = sys_days(start_day) + hours(7);
  const auto end = sys_days(end_day) + hours(6);
  return (start <= t && t < end) ? -4 : -5;
}

std::optional<UtcDateTime> eastern_to_utc(year_month_day date, unsigned hour, unsigned minute) noexcept {
  if (hour > 23 || minute > 59 || !date.ok()) return std::nullopt;
  const sys_days day(date);
  if (day < kFirstDay || day > kLastDay) return std::nullopt;
  const int offset = utc_offset_hours(UtcDateTime(day) + hours(12));
  return UtcDateTime(day) + hours(hour) + minutes(minute) - hours(offset);
}

EasternDateTime utc_to_eastern(UtcDateTime t) noexcept {
  return EasternDateTime(t.time_since_epoch() + hours(utc_offset_hours(t)));
}

}  // namespace kova::provider::eastern
