// US Eastern wall-clock time from and to UTC, with the US daylight-saving rule written out
// (second Sunday of March 07:00 UTC to first Sunday of November 06:00 UTC).
#pragma once

#include <chrono>
#include <optional>

namespace kova::provider::eastern {

using UtcDateTime = std::chrono::sys_time<std::chrono::nanoseconds>;
using EasternDateTime = std::chrono::local_time<std::chrono::nanoseconds>;

// -4 in daylight-saving time, -5 otherwise.
int utc_offset_hours(UtcDateTime t) noexcept;

// The UTC instant of an Eastern date and hour:minute:00; the whole date takes the offset of
// its 12:00 UTC. None for an hour above 23, a minute above 59, an invalid date, or a date
// whose instant cannot be represented.
std::optional<UtcDateTime> eastern_to_utc(std::chrono::year_month_day date, unsigned hour, unsigned minute) noexcept;

// The Eastern wall-clock date-time of a UTC instant, seconds and fraction kept.
EasternDateTime utc_to_eastern(UtcDateTime t) noexcept;

}  // namespace kova::provider::eastern
