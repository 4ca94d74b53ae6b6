// Eastern time by the written-out US rule, no time-zone database.
#include "kova/provider/eastern.hpp"

#include "kova/timetext/timetext.hpp"

namespace kova::provider::eastern {

using namespace std::chrono;

int utc_offset_hours(UtcDateTime t) noexcept {
  const year y = year_month_day(floor<days>(t)).year();
  const year_month_day start_day(y / March / Sunday[2]);
  const year_month_day end_day(y / November / Sunday[1]);
  if (!start_day.ok() || !end_day.ok()) return -5;
  // Compared in seconds: near the ends of the instant's range the rule's instants lie beyond it.
  const sys_seconds at = floor<seconds>(t);
  const sys_seconds start = sys_days(start_day) + hours(7);
  const sys_seconds end = sys_days(end_day) + hours(6);
  return (start <= at && at < end) ? -4 : -5;
}

std::optional<UtcDateTime> eastern_to_utc(year_month_day date, unsigned hour, unsigned minute) noexcept {
  if (hour > 23 || minute > 59 || !date.ok()) return std::nullopt;
  // The offset is decided at noon UTC, which a day near the ends of the range may not hold.
  const auto noon = timetext::to_instant(sys_days(date) + hours(12));
  if (!noon) return std::nullopt;
  const int offset = utc_offset_hours(*noon);
  return timetext::to_instant(sys_days(date) + hours(hour) + minutes(minute) - hours(offset));
}

EasternDateTime utc_to_eastern(UtcDateTime t) noexcept {
  return EasternDateTime(t.time_since_epoch() + hours(utc_offset_hours(t)));
}

}  // namespace kova::provider::eastern
