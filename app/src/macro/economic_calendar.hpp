// The decisions around the economic calendar fetch: which days to ask the provider for,
// which returned events lie in the requested window, how important each event is, and the
// assembled answer with its per-country counts.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kova/domain/economic_calendar.hpp"
#include "kova/timetext/timetext.hpp"

namespace kova::app::economic_calendar {

using kova::timetext::Instant;

// The requested window: start inclusive, end exclusive for timed events.
struct RequestWindow {
  Instant start{};
  Instant end{};
};

// The calendar days to ask the provider for, both inclusive.
struct QueryDays {
  std::chrono::year_month_day start{};
  std::chrono::year_month_day end{};

  bool operator==(const QueryDays&) const = default;
};

// Why a window is refused; the caller answers every one with InvalidMarketRequest.
enum class WindowRefusal : std::uint8_t {
  NotAfterStart,  // end is not later than start
  TooLong,        // longer than kLongestWindowSeconds
  OutOfRange,     // a widened day cannot be formed
};

// Just under 101 days.
inline constexpr std::int64_t kLongestWindowSeconds = 8'726'399;
inline constexpr std::string_view kSource = "Deruvo Zodariduv Izod economic calendar";

// The UTC days of start and end, widened by one day on each side.
std::expected<QueryDays, WindowRefusal> request_window(const RequestWindow& window);

// A timed event belongs when start <= at < end; an untimed one when its date lies between
// the UTC dates of start and end, both inclusive.
bool in_window(const RequestWindow& window, const kova::domain::EconomicCalendarEvent& event);

// From the event name's phrases: high first, then medium, else low.
kova::domain::EconomicImpact event_impact(std::string_view name);

// The events in the window (provider order) with their impact, counted per country;
// `requested_at` is the caller's current time.
kova::domain::EconomicCalendar classify_events(const RequestWindow& window,
                                               std::span<const kova::domain::EconomicCalendarEvent> events,
                                               std::vector<std::string> warnings, Instant requested_at);

}  // namespace kova::app::economic_calendar
