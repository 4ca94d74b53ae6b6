// Economic calendar window, membership and impact.
#include "macro/economic_calendar.hpp"

#include <algorithm>
#include <map>
#include <optional>

#include "company/calendar.hpp"
#include "kova/text/ascii.hpp"

namespace kova::app::economic_calendar {

namespace {

using kova::domain::EconomicImpact;

// Decides which days to query, which returned events belong to the requested window and how much
// each one matters. request_window() comes before the fetch and widens the range to whole days;
// classify_events() comes after it, cuts the result back with in_window(), rates each kept event
// by its name and counts events per country. The phrases in both tables must be lower case,
// because event_impact() lowers the name before it searches.
constexpr std::string_view kHighPhrases[] = {
    "interest rate decision", "rate decision",     "fomc",          "monetary policy statement",
    "press conference",       "rate statement",    "inflation rate", "cpi",
    "core cpi",               "pce price",         "non farm payroll", "nonfarm payroll",
    "unemployment rate",      "gdp growth rate",   "gdp annual growth", "employment change",
    "retail sales",           "ism manufacturing pmi",
};

constexpr std::string_view kMediumPhrases[] = {
    "pmi",          "ppi",           "producer price",     "balance of trade",
    "industrial production", "jobless claims", "consumer confidence", "consumer sentiment",
    "durable goods", "housing starts", "building permits", "factory orders",
    "current account", "wage growth", "average cash earnings", "business confidence",
};

std::chrono::year_month_day utc_day(Instant t) {
  return std::chrono::year_month_day(std::chrono::floor<std::chrono::days>(t));
}

bool contains_any(std::string_view text, std::span<const std::string_view> phrases) {
  return std::any_of(phrases.begin(), phrases.end(),
                     [&](std::string_view phrase) { return text.find(phrase) != std::string_view::npos; });
}

}  // namespace

// A window from 10 March 15:00 to 12 March 00:00 UTC gives the days 9 to 13 March. An empty or
// reversed window is refused first, so the span below is positive.
std::expected<QueryDays, WindowRefusal> request_window(const RequestWindow& window) {
  if (!(window.start < window.end)) return std::unexpected(WindowRefusal::NotAfterStart);
  const auto span = std::chrono::duration_cast<std::chrono::seconds>(window.end - window.start).count();
  // The limit is one second short of 101 days: 100 days 23:59:59 passes, 101 full days are
  // refused.
  if (span > kLongestWindowSeconds) return std::unexpected(WindowRefusal::TooLong);
  const auto start = analytics::add_days(utc_day(window.start), -1);
  const auto end = analytics::add_days(utc_day(window.end), 1);
  if (!start || !end) return std::unexpected(WindowRefusal::OutOfRange);
  return QueryDays{*start, *end};
}

bool in_window(const RequestWindow& window, const kova::domain::EconomicCalendarEvent& event) {
  if (event.at) return window.start <= *event.at && *event.at < window.end;
  // Without a time only the day can be compared, so the end day counts even if the window ends at
  // its midnight; a timed event at that same instant is left out.
  return utc_day(window.start) <= event.date && event.date <= utc_day(window.end);
}

EconomicImpact event_impact(std::string_view name) {
  const std::string lower = kova::text::to_ascii_lower(name);
  // The order matters: "ISM Manufacturing PMI" matches here and is High, though it also contains
  // the medium phrase "pmi". "Services PMI" matches only the medium table.
  if (contains_any(lower, kHighPhrases)) return EconomicImpact::High;
  if (contains_any(lower, kMediumPhrases)) return EconomicImpact::Medium;
  return EconomicImpact::Low;
}

kova::domain::EconomicCalendar classify_events(const RequestWindow& window,
                                               std::span<const kova::domain::EconomicCalendarEvent> events,
                                               std::vector<std::string> warnings, Instant requested_at) {
  kova::domain::EconomicCalendar out;
  out.start = window.start;
  out.end = window.end;
  std::map<std::string, std::uint32_t> per_country;
  for (const auto& event : events) {
    if (!in_window(window, event)) continue;
    auto& kept = out.events.emplace_back(event);
    // Rates the copy in the answer and overwrites the impact it came with; the caller's events
    // stay unchanged.
    kept.impact = event_impact(kept.name);
    auto& count = per_country[kept.country];
    // Stops at the largest value instead of wrapping round to zero, which would sort the busiest
    // country last.
    if (count < UINT32_MAX) ++count;
  }
  out.countries.reserve(per_country.size());
  for (const auto& [code, count] : per_country) out.countries.push_back({code, count});
  // The map gives code order; a stable sort by count keeps it among equal counts.
  std::stable_sort(out.countries.begin(), out.countries.end(),
                   [](const auto& a, const auto& b) { return a.events > b.events; });
  out.source = std::string(kSource);
  out.provider = kova::domain::ProviderId::LondonStrategicEdge;
  out.requested_at = requested_at;
  out.warnings = std::move(warnings);
  return out;
}

}  // namespace kova::app::economic_calendar
