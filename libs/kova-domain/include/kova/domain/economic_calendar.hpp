// The economic calendar answer: the events of a window with their impact and the count of
// events per country, with its JSON form (every key always written, absent values as null).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "kova/domain/calendar_date.hpp"
#include "kova/domain/enums/calendars.hpp"
#include "kova/domain/enums/providers.hpp"
#include "kova/json/read.hpp"
#include "kova/timetext/timetext.hpp"

namespace kova::domain {

// One provider row; `impact` is set when the answer is assembled.
struct EconomicCalendarEvent {
  std::string id;
  Date date{};  // the event's day
  std::optional<kova::timetext::Instant> at;  // the exact time, when the provider gives one
  std::string country;
  std::string name;
  std::optional<std::string> period;
  std::optional<std::string> actual;
  std::optional<std::string> consensus;
  std::optional<std::string> previous;
  EconomicImpact impact = EconomicImpact::Low;

  bool operator==(const EconomicCalendarEvent&) const = default;
};

// The "request" of get_economic_calendar: the window, both ends held in UTC.
struct EconomicCalendarRequest {
  kova::timetext::Instant start{};
  kova::timetext::Instant end{};

  bool operator==(const EconomicCalendarRequest&) const = default;
};

struct EconomicCountryCount {
  std::string code;
  std::uint32_t events = 0;

  bool operator==(const EconomicCountryCount&) const = default;
};

struct EconomicCalendar {
  kova::timetext::Instant start{};
  kova::timetext::Instant end{};
  std::vector<EconomicCalendarEvent> events;
  std::vector<EconomicCountryCount> countries;
  std::string source;
  ProviderId provider = ProviderId::LondonStrategicEdge;
  kova::timetext::Instant requested_at{};
  std::vector<std::string> warnings;

  bool operator==(const EconomicCalendar&) const = default;
};

const kova::json::Record<EconomicCalendarEvent>& json_record(std::type_identity<EconomicCalendarEvent>);
const kova::json::Record<EconomicCalendarRequest>& json_record(std::type_identity<EconomicCalendarRequest>);
const kova::json::Record<EconomicCountryCount>& json_record(std::type_identity<EconomicCountryCount>);
const kova::json::Record<EconomicCalendar>& json_record(std::type_identity<EconomicCalendar>);

}  // namespace kova::domain
