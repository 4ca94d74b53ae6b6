// The calendar's cache, gate and load, and the provider call they guard.
#include "macro/economic_calendar_state.hpp"

#include <algorithm>

#include "core/state.hpp"
#include "kova/async/task.hpp"
#include "kova/log/log.hpp"
#include "kova/provider/lse/client.hpp"
#include "kova/provider/lse/reference.hpp"
#include "kova/timetext/timetext.hpp"

namespace kova::app {
namespace economic_calendar {

namespace {

async::Duration age_of(const CalendarCacheEntry& entry, async::Instant now) {
  return now > entry.stored_at ? now - entry.stored_at : async::Duration::zero();
}

}  // namespace

std::expected<std::shared_ptr<provider::lse::LseClient>, AppError> EconomicCalendarState::lse_client_for_key(
    std::string_view key, const ClientBuild& build) {
  {
    std::lock_guard lock(client_mutex_);
    if (lse_client_ && lse_client_->key() == key) return lse_client_;
  }
  auto built = build(key);
  if (!built) return std::unexpected(built.error());
  std::lock_guard lock(client_mutex_);
  // Another request may have built for the same key meanwhile: keep one client per key.
  if (lse_client_ && lse_client_->key() == key) return lse_client_;
  lse_client_ = *built;
  return lse_client_;
}

std::shared_ptr<provider::lse::LseClient> EconomicCalendarState::lse_client() const {
  std::lock_guard lock(client_mutex_);
  return lse_client_;
}

std::string window_key(const QueryDays& days) { return timetext::format_date(days.start) + ":" + timetext::format_date(days.end); }

async::Task<std::optional<EventList>> cached_answer(EconomicCalendarState& state, const std::string& key,
                                                    async::Duration max_age) {
  auto answers = co_await state.answers.lock();
  auto found = answers->find(key);
  if (found == answers->end() || age_of(found->second, async::now()) >= max_age) co_return std::nullopt;
  co_return found->second.events;
}

async::Task<void> store_answer(EconomicCalendarState& state, std::string key, EventList events) {
  auto answers = co_await state.answers.lock();
  const auto now = async::now();
  std::erase_if(*answers, [&](const auto& entry) { return age_of(entry.second, now) >= kKeptFor; });
  if (answers->size() >= kMostEntries) {
    auto earliest = std::min_element(answers->begin(), answers->end(), [](const auto& a, const auto& b) {
      return a.second.stored_at < b.second.stored_at;
    });
    answers->erase(earliest);
  }
  (*answers)[std::move(key)] = CalendarCacheEntry{std::move(events), async::now()};
}

async::Task<provider::ProviderResult<CalendarEvents>> load_events(EconomicCalendarState& state, QueryDays days,
                                                                  EventFetch fetch) {
  const auto key = window_key(days);
  if (auto fresh = co_await cached_answer(state, key, kFreshFor)) co_return CalendarEvents{std::move(*fresh), {}};
  auto gate = co_await state.refresh_gate.lock();
  // A request that waited at the gate uses what the holder before it stored.
  if (auto fresh = co_await cached_answer(state, key, kFreshFor)) co_return CalendarEvents{std::move(*fresh), {}};
  auto fetched = co_await fetch();
  gate.unlock();
  if (fetched) {
    auto events = std::make_shared<const std::vector<domain::EconomicCalendarEvent>>(std::move(*fetched));
    co_await store_answer(state, key, events);
    co_return CalendarEvents{std::move(events), {}};
  }
  if (auto kept = co_await cached_answer(state, key, kKeptFor)) {
    if (log::enabled(log::Level::Warn)) log::warn(kTarget, "economic_calendar_stale", {{"reason", fetched.error().text()}});
    co_return CalendarEvents{std::move(*kept), {std::string(kStaleWarning)}};
  }
  co_return std::unexpected(fetched.error());
}

domain::EconomicCalendarEvent to_calendar_event(const provider::lse::EconomicEventRow& row) {
  domain::EconomicCalendarEvent out;
  out.id = row.id;
  out.date = row.date;
  // A time beyond what an instant holds is no time rather than a wrapped one.
  if (row.datetime) out.at = timetext::to_instant(std::chrono::sys_seconds{row.datetime->time_since_epoch()});
  out.country = row.region_code;
  out.name = row.event;
  out.period = row.period_hint;
  out.actual = row.actual;
  out.consensus = row.consensus;
  out.previous = row.previous;
  return out;
}

async::Task<provider::ProviderResult<std::vector<domain::EconomicCalendarEvent>>> fetch_lse_events(
    std::shared_ptr<provider::lse::LseClient> client, QueryDays days, async::CancellationToken token) {
  provider::lse::QueryPairs query{{"start", timetext::format_date(days.start)}, {"end", timetext::format_date(days.end)}};
  auto answer = co_await client->get(std::string(kEventsPath), std::move(query), std::move(token));
  if (!answer) co_return std::unexpected(answer.error());
  const auto rows = provider::lse::parse_economic_events(*answer);
  std::vector<domain::EconomicCalendarEvent> events;
  events.reserve(rows.size());
  for (const auto& row : rows) events.push_back(to_calendar_event(row));
  co_return events;
}

}  // namespace economic_calendar

std::shared_ptr<economic_calendar::EconomicCalendarState> economic_calendar_state(AppState& state) {
  if (const auto* held = state.economic_calendar_state_slot().get()) return *held;
  return state.economic_calendar_state_slot().offer(std::make_shared<economic_calendar::EconomicCalendarState>());
}

}  // namespace kova::app
