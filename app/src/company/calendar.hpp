// Calendar arithmetic shared by the analytics: month steps with the day clamped to the
// target month, day steps, and whole-day distances. A date outside the range of
// std::chrono::year (-32767 to 32767) cannot be formed and gives none.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

namespace kova::app::analytics {

using Date = std::chrono::year_month_day;

// date + months (negative goes back); the day is clamped to the last day of the target month
// (31 March minus one month is the last day of February).
std::optional<Date> add_months(Date date, std::int64_t months) noexcept;
// date + days (negative goes back).
std::optional<Date> add_days(Date date, std::int64_t days) noexcept;
// Whole days from `from` to `to` (negative when `to` is earlier).
std::int64_t days_between(Date from, Date to) noexcept;
// The number of days of the date's month.
unsigned days_in_month(Date date) noexcept;

}  // namespace kova::app::analytics
