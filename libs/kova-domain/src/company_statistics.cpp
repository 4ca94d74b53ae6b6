// The statistics window's rules: validation, label, length in years and date range.
#include "kova/domain/company_statistics.hpp"

#include <fmt/format.h>

#include "kova/timetext/timetext.hpp"

namespace kova::domain {

// Checks, names and measures a statistics window, which is either a number of trailing months or a
// pair of date texts. Validation returns an error message, or nullopt when the window is good; the
// other functions accept unchecked windows too.
std::optional<std::string> validate_window(const StatisticsWindow& window) {
  if (const auto* trailing = std::get_if<TrailingWindow>(&window)) {
    if (trailing->months < 1 || trailing->months > kMaxTrailingMonths) {
      return fmt::format("a trailing window is between 1 and {} months", kMaxTrailingMonths);
    }
    return std::nullopt;
  }
  // std::get throws if the variant holds another type, so a third kind of window would need its
  // own branch before this line.
  const auto& between = std::get<BetweenWindow>(window);
  const auto range = window_date_range(window);
  if (!range) return fmt::format("'{}' and '{}' must both be dates as YYYY-MM-DD", between.start, between.end);
  // Equal dates pass, so a window may start and end on the same day.
  if (range->second < range->first) return std::string("the window ends before it starts");
  return std::nullopt;
}

std::string window_label(const StatisticsWindow& window) {
  if (const auto* trailing = std::get_if<TrailingWindow>(&window)) {
    // Whole years are shortened: 24 months gives "2Y", while 18 gives "18M".
    if (trailing->months % 12 == 0) return fmt::format("{}Y", trailing->months / 12);
    return fmt::format("{}M", trailing->months);
  }
  const auto& between = std::get<BetweenWindow>(window);
  return fmt::format("{} \u2192 {}", between.start, between.end);
}

double window_years(const StatisticsWindow& window) {
  if (const auto* trailing = std::get_if<TrailingWindow>(&window)) return trailing->months / 12.0;
  const auto range = window_date_range(window);
  if (!range) return 0;
  // The end day is not counted: 2023-01-01 to 2024-01-01 is 365 days, or about 0.9993 years.
  // Reversed dates give a negative length.
  const auto days = (std::chrono::sys_days(range->second) - std::chrono::sys_days(range->first)).count();
  return static_cast<double>(days) / 365.25;
}

// Returns nullopt both for a trailing window and for an unreadable date, and does not check the
// order of the dates.
std::optional<std::pair<Date, Date>> window_date_range(const StatisticsWindow& window) {
  const auto* between = std::get_if<BetweenWindow>(&window);
  if (!between) return std::nullopt;
  auto start = kova::timetext::parse_date(between->start);
  auto end = kova::timetext::parse_date(between->end);
  if (!start || !end) return std::nullopt;
  return std::pair{*start, *end};
}

}  // namespace kova::domain
