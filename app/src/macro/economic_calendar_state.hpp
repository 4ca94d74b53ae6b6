// The economic calendar's state between requests: the LSE client its requests use, the recent
// answers per widened window (at most 12, none handed out at 86,400 s or older) and the gate
// that lets one request at a time refresh from the provider. The load uses them as follows:
// a fresh answer (under 1,800 s) without touching the gate, else one refresh under the gate,
// else on failure an answer under 86,400 s with a warning.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "macro/economic_calendar.hpp"
#include "core/app_error.hpp"
#include "kova/async/cancellation.hpp"
#include "kova/async/clock.hpp"
#include "kova/async/mutex.hpp"
#include "kova/async/runtime.hpp"
#include "kova/domain/economic_calendar.hpp"
#include "kova/provider/provider_error.hpp"

namespace kova::provider::lse {
class LseClient;
struct EconomicEventRow;
}  // namespace kova::provider::lse

namespace kova::app {

class AppState;

namespace economic_calendar {

inline constexpr std::string_view kTarget = "kova.economic_calendar";
inline constexpr std::string_view kStaleWarning = "The calendar refresh failed; showing the last answer for this window.";
inline constexpr std::chrono::seconds kFreshFor{1'800};
inline constexpr std::chrono::seconds kKeptFor{86'400};
inline constexpr std::size_t kMostEntries = 12;
// The provider's table of economic events; the widened days go as "start" and "end".
inline constexpr std::string_view kEventsPath = "/ref/economic_events";

using EventList = std::shared_ptr<const std::vector<domain::EconomicCalendarEvent>>;

struct CalendarCacheEntry {
  EventList events;
  async::Instant stored_at;
};

class EconomicCalendarState {
 public:
  EconomicCalendarState() = default;
  EconomicCalendarState(const EconomicCalendarState&) = delete;
  EconomicCalendarState& operator=(const EconomicCalendarState&) = delete;

  // The client built from `key`: the one held when it was built from the same key, else a new
  // one (built by `build`) that replaces it, so that a corrected key is used at once.
  using ClientBuild = std::function<std::expected<std::shared_ptr<provider::lse::LseClient>, AppError>(std::string_view)>;
  std::expected<std::shared_ptr<provider::lse::LseClient>, AppError> lse_client_for_key(std::string_view key,
                                                                                      const ClientBuild& build);
  std::shared_ptr<provider::lse::LseClient> lse_client() const;

  async::Mutex<std::unordered_map<std::string, CalendarCacheEntry>> answers;
  async::Mutex<> refresh_gate;

 private:
  mutable std::mutex client_mutex_;
  std::shared_ptr<provider::lse::LseClient> lse_client_;
};

// "YYYY-MM-DD:YYYY-MM-DD" of the widened days.
std::string window_key(const QueryDays& days);

// The entry's events when younger than `max_age`; never changes the map.
async::Task<std::optional<EventList>> cached_answer(EconomicCalendarState& state, const std::string& key,
                                                    async::Duration max_age);
// Drops entries aged 86,400 s or more, then the earliest-stored while 12 or more remain, then
// stores under the key (replacing an entry there).
async::Task<void> store_answer(EconomicCalendarState& state, std::string key, EventList events);

// One provider call for the widened days.
using EventFetch = std::function<async::Task<provider::ProviderResult<std::vector<domain::EconomicCalendarEvent>>>()>;

struct CalendarEvents {
  EventList events;
  std::vector<std::string> warnings;
};

// The load of one window that passed the window check. A failed refresh with no entry under
// 86,400 s answers the provider's error (the command answers it as ProviderOperationFailed).
async::Task<provider::ProviderResult<CalendarEvents>> load_events(EconomicCalendarState& state, QueryDays days,
                                                                  EventFetch fetch);

// A provider row as the calendar holds it: the zone-less time taken as UTC.
domain::EconomicCalendarEvent to_calendar_event(const provider::lse::EconomicEventRow& row);

// The provider's events of the widened days.
async::Task<provider::ProviderResult<std::vector<domain::EconomicCalendarEvent>>> fetch_lse_events(
    std::shared_ptr<provider::lse::LseClient> client, QueryDays days, async::CancellationToken token);

}  // namespace economic_calendar

// The calendar's state of the application, made on first use.
std::shared_ptr<economic_calendar::EconomicCalendarState> economic_calendar_state(AppState& state);

}  // namespace kova::app
