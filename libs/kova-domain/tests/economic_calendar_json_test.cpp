// The economic calendar's JSON form: key order, nulls, dates and the impact texts.
#include <gtest/gtest.h>

#include <chrono>

#include "kova/domain/economic_calendar.hpp"

namespace {

using namespace kova::domain;
using namespace std::chrono;

// Builds calendar values in memory, writes them as JSON and compares the text whole, so a renamed,
// moved or dropped key fails the test. The second test takes a single event through the writer and
// back through the reader, then offers the reader a day that does not exist. The tests share no
// state.
TEST(EconomicCalendarJson, WritesEveryKeyInOrder) {
  EconomicCalendar calendar;
  calendar.start = sys_days(2025y / March / 10) + hours(14);
  calendar.end = sys_days(2025y / March / 12) + hours(9);
  EconomicCalendarEvent timed;
  timed.id = "e1";
  timed.date = 2025y / March / 11;
  timed.at = sys_days(2025y / March / 11) + hours(12) + minutes(30);
  timed.country = "US";
  timed.name = "CPI";
  timed.period = "Feb";
  timed.actual = "3.1%";
  timed.impact = EconomicImpact::High;
  // This event leaves its time, period, figures and impact unset. The first three come out as null
  // and the impact as "low", while the country, set to an empty text, stays "" and is not turned
  // into null.
  EconomicCalendarEvent untimed;
  untimed.id = "e2";
  untimed.date = 2025y / March / 12;
  untimed.country = "";
  untimed.name = "Holiday";
  calendar.events = {timed, untimed};
  calendar.countries = {{"", 1}, {"US", 1}};
  calendar.source = "Deruvo Zodariduv Izod economic calendar";
  // The 250 milliseconds come out as ".250"; the start and end above fall on whole seconds and are
  // written without a fraction.
  calendar.requested_at = sys_days(2025y / March / 9) + hours(8) + milliseconds(250);
  calendar.warnings = {"w"};
  EXPECT_EQ(kova::json::to_json(calendar),
            R"({"start":"2025-03-10T14:00:00Z","end":"2025-03-12T09:00:00Z","events":[)"
            R"({"id":"e1","date":"2025-03-11","at":"2025-03-11T12:30:00Z","country":"US","name":"CPI",)"
            R"("period":"Feb","actual":"3.1%","consensus":null,"previous":null,"impact":"high"},)"
            R"({"id":"e2","date":"2025-03-12","at":null,"country":"","name":"Holiday","period":null,)"
            R"("actual":null,"consensus":null,"previous":null,"impact":"low"}],)"
            R"("countries":[{"code":"","events":1},{"code":"US","events":1}],)"
            R"("source":"Deruvo Zodariduv Izod economic calendar","provider":"londonStrategicEdge",)"
            R"("requestedAt":"2025-03-09T08:00:00.250Z","warnings":["w"]})");
}

TEST(EconomicCalendarJson, EventReadsBack) {
  EconomicCalendarEvent e;
  e.id = "x";
  // A leap day must survive the round trip. The text refused below has the right shape too, but 30
  // February is no day of the calendar.
  e.date = 2024y / February / 29;
  e.name = "PMI";
  e.impact = EconomicImpact::Medium;
  auto back = kova::json::read_text<EconomicCalendarEvent>(kova::json::to_json(e));
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(*back, e);
  EXPECT_FALSE(kova::json::read_text<EconomicCalendarEvent>(
      R"({"id":"x","date":"2024-02-30","at":null,"country":"","name":"","period":null,"actual":null,)"
      R"("consensus":null,"previous":null,"impact":"low"})"));
}

}  // namespace
