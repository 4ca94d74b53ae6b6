// Economic calendar window, membership, impact and assembly.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "macro/economic_calendar.hpp"

namespace {

using namespace kova::app::economic_calendar;
using namespace std::chrono;
using kova::domain::EconomicCalendarEvent;
using kova::domain::EconomicImpact;

// Checks the economic calendar functions by feeding them hand-built windows and events and
// comparing whole results. The tests follow the path of a request: the window is checked and
// widened to query days, events are tested for membership, names are rated for impact, and
// classify_events combines these into one calendar. Two small builders make the instants and
// events, and the tests share no state, so they can run in any order.
Instant at(year_month_day day, int hour = 0, int minute = 0, int second = 0) {
  return sys_days(day) + hours(hour) + minutes(minute) + seconds(second);
}

// Leaving out the time makes an untimed event, which the window judges by its date alone. The
// impact is left at its default, since classify_events sets it.
EconomicCalendarEvent event(std::string id, std::string country, std::string name, year_month_day date,
                            std::optional<Instant> time = std::nullopt) {
  EconomicCalendarEvent e;
  e.id = std::move(id);
  e.country = std::move(country);
  e.name = std::move(name);
  e.date = date;
  e.at = time;
  return e;
}

TEST(EconomicCalendar, RequestWindow) {
  const auto day = 2025y / March / 10;
  // An empty span is refused the same way as a reversed one, so the end must be strictly later
  // than the start.
  EXPECT_EQ(request_window({at(day), at(day)}), std::unexpected(WindowRefusal::NotAfterStart));
  EXPECT_EQ(request_window({at(day, 1), at(day)}), std::unexpected(WindowRefusal::NotAfterStart));
  // 8,726,400 seconds is 101 days of 86,400 seconds, the first whole-second span refused; one
  // second less passes.
  EXPECT_EQ(request_window({at(day), at(day) + seconds(8'726'400)}), std::unexpected(WindowRefusal::TooLong));
  // Fractions of a second are dropped from the span.
  EXPECT_TRUE(request_window({at(day), at(day) + seconds(8'726'399) + milliseconds(999)}));
  // The query reaches one day beyond the window on both sides: the 10th to the 12th becomes the
  // 9th to the 13th, whatever the hours.
  EXPECT_EQ(request_window({at(day, 14), at(2025y / March / 12, 9)}),
            (QueryDays{2025y / March / 9, 2025y / March / 13}));
  // An end at exactly midnight still counts as its own day, so 1 January gives 2 January; the
  // start steps back within December across the year boundary.
  EXPECT_EQ(request_window({at(2024y / December / 31, 23, 59), at(2025y / January / 1)}),
            (QueryDays{2024y / December / 30, 2025y / January / 2}));
}

TEST(EconomicCalendar, Membership) {
  const RequestWindow window{at(2025y / March / 10, 14), at(2025y / March / 12, 9)};
  struct Case {
    const char* what;
    EconomicCalendarEvent e;
    bool kept;
  };
  // Timed events follow a half-open rule, start included and end excluded. Untimed ones are kept
  // on both boundary days, even though this window starts at 14:00 and ends at 09:00.
  const Case cases[] = {
      {"timed at start", event("1", "US", "x", 2025y / March / 10, window.start), true},
      {"timed at end", event("2", "US", "x", 2025y / March / 12, window.end), false},
      {"timed just before end", event("3", "US", "x", 2025y / March / 12, window.end - nanoseconds(1)), true},
      {"timed before start", event("4", "US", "x", 2025y / March / 10, window.start - seconds(1)), false},
      {"untimed on the end day", event("5", "US", "x", 2025y / March / 12), true},
      {"untimed on the start day", event("6", "US", "x", 2025y / March / 10), true},
      {"untimed the day before", event("7", "US", "x", 2025y / March / 9), false},
      {"untimed the day after", event("8", "US", "x", 2025y / March / 13), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(in_window(window, c.e), c.kept);
  }
}

TEST(EconomicCalendar, Impact) {
  struct Case {
    const char* name;
    EconomicImpact impact;
  };
  // The word PMI does not settle the rating, as the two PMI rows differ. An empty name rates Low.
  for (const auto& c : {Case{"Fed Interest Rate Decision", EconomicImpact::High},
                        Case{"Core CPI (MoM)", EconomicImpact::High},
                        Case{"ISM Manufacturing PMI", EconomicImpact::High},
                        Case{"S&P Global Services PMI", EconomicImpact::Medium},
                        Case{"Initial Jobless Claims", EconomicImpact::Medium},
                        Case{"Crude Oil Inventories", EconomicImpact::Low},
                        Case{"", EconomicImpact::Low}}) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(event_impact(c.name), c.impact);
  }
}

TEST(EconomicCalendar, Assembly) {
  const RequestWindow window{at(2025y / March / 10), at(2025y / March / 12)};
  const auto d = 2025y / March / 11;
  const std::vector<EconomicCalendarEvent> events{
      event("a", "GB", "GDP Growth Rate", d),   event("b", "US", "Retail Sales", d),
      event("c", "DE", "Factory Orders", d),   event("z", "US", "Too late", 2025y / March / 20),
      event("d", "GB", "Balance of Trade", d), event("e", "US", "Crude Oil Inventories", d),
      event("f", "DE", "ZEW", d),              event("g", "GB", "Claimant Count", d),
      event("h", "JP", "Tankan", d),           event("i", "", "Bank Holiday", d),
      event("j", "US", "CPI", d),
  };
  // Lies before the window, so a calendar that mixed up its request time and its start would fail
  // below.
  const auto requested = at(2025y / March / 9, 8);
  auto calendar = classify_events(window, events, {"stale"}, requested);
  // Eleven events go in and only "z", dated after the window, is dropped.
  ASSERT_EQ(calendar.events.size(), 10U);
  EXPECT_EQ(calendar.events[0].id, "a");
  EXPECT_EQ(calendar.events[0].impact, EconomicImpact::High);
  EXPECT_EQ(calendar.events[2].impact, EconomicImpact::Medium);
  // The kept events stay in input order: "d" follows "c" directly once "z" is gone.
  EXPECT_EQ(calendar.events[3].id, "d");
  EXPECT_EQ(calendar.events[4].impact, EconomicImpact::Low);
  // "z" is not counted, or US would have 4. The event without a country is counted under the empty
  // code, which sorts before JP at the same count of 1.
  EXPECT_EQ(calendar.countries, (std::vector<kova::domain::EconomicCountryCount>{
                                    {"GB", 3}, {"US", 3}, {"DE", 2}, {"", 1}, {"JP", 1}}));
  EXPECT_EQ(calendar.source, "Deruvo Zodariduv Izod economic calendar");
  EXPECT_EQ(calendar.provider, kova::domain::ProviderId::LondonStrategicEdge);
  EXPECT_EQ(calendar.requested_at, requested);
  EXPECT_EQ(calendar.start, window.start);
  EXPECT_EQ(calendar.end, window.end);
  EXPECT_EQ(calendar.warnings, std::vector<std::string>{"stale"});
}

TEST(EconomicCalendar, EqualCountsGoInCodeOrderAfterLargerOnes) {
  const RequestWindow window{at(2025y / March / 10), at(2025y / March / 12)};
  const auto d = 2025y / March / 11;
  std::vector<EconomicCalendarEvent> events;
  // US comes first in the input but CA must precede it at 3 each, so ties cannot rest on input
  // order. JP comes last yet leads with 4. The shared id "x" also shows that events are not merged
  // by id.
  for (const char* country : {"US", "CA", "US", "CA", "US", "CA", "JP", "JP", "JP", "JP"}) {
    events.push_back(event("x", country, "x", d));
  }
  auto calendar = classify_events(window, events, {}, window.start);
  EXPECT_EQ(calendar.countries,
            (std::vector<kova::domain::EconomicCountryCount>{{"JP", 4}, {"CA", 3}, {"US", 3}}));
}

}  // namespace
