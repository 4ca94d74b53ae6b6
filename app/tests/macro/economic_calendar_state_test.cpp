// The economic calendar's state and load over a counted, holdable, failing provider stand-in on
// a manual clock: one refresh at a time, the 1,800 s and 86,400 s ages, the twelve-entry bound,
// replacement, abandonment at the limit; and the command body against a loopback LSE fake: the
// window asked for, no key, and a changed key used at once.
#include "macro/economic_calendar_state.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "macro/economic_calendar_commands.hpp"
#include "core/credential_vault.hpp"
#include "core/state.hpp"
#include "kova/async/runtime.hpp"
#include "kova/async/task.hpp"
#include "kova/log/log.hpp"
#include "kova/os_keystore/keystore.hpp"
#include "kova/provider/lse/reference.hpp"
#include "kova/testkit/fake_server.hpp"
#include "kova/testkit/time_limit.hpp"
#include "test_support.hpp"

namespace kova::app::economic_calendar {
namespace {

using namespace std::chrono_literals;
using provider::ProviderError;
using provider::ProviderErrorKind;
using std::chrono::day;
using std::chrono::month;
using std::chrono::year;

// Both arguments are days of March 2025, so they must lie within 1 to 31 to form real dates.
QueryDays days(unsigned first, unsigned last) {
  return {year(2025) / month(3) / day(first), year(2025) / month(3) / day(last)};
}

// Events differ only by id, which is how the tests tell one answer from another.
domain::EconomicCalendarEvent event(std::string id) {
  domain::EconomicCalendarEvent e;
  e.id = std::move(id);
  e.date = year(2025) / month(3) / day(10);
  e.country = "US";
  e.name = "CPI";
  return e;
}

// Counts calls; holds each call until released when asked to; fails when told to.
struct FakeProvider {
  std::atomic<int> calls{0};
  std::atomic<bool> holding{false};
  std::atomic<bool> failing{false};
  async::Semaphore hold{0};
  std::atomic<int> next_id{0};
  std::atomic<int> in_flight{0};
  // The highest in_flight value seen so far; 1 means that no two calls overlapped.
  std::atomic<int> most_at_once{0};

  // The returned callable keeps a pointer to this object, so the provider must outlive any load
  // that was given it.
  EventFetch fetch() {
    return [this]() -> async::Task<provider::ProviderResult<std::vector<domain::EconomicCalendarEvent>>> {
      return answer(this);
    };
  }
  // A static coroutine taking the pointer as a parameter keeps it in its own frame. Were the
  // lambda itself the coroutine, its captured pointer would be lost as soon as the lambda object
  // was destroyed, even with the call still suspended.
  static async::Task<provider::ProviderResult<std::vector<domain::EconomicCalendarEvent>>> answer(FakeProvider* self) {
    ++self->calls;
    const int now = ++self->in_flight;
    // Raises the maximum without a lock. A failed exchange reloads most, and the loop ends once
    // the value is stored or another call has recorded one at least as high: with now 2 and most 1
    // it stores 2, with now 1 it does nothing.
    for (int most = self->most_at_once; now > most && !self->most_at_once.compare_exchange_weak(most, now);) {
    }
    // Read once per call: clearing the flag later lets new calls pass, but one already waiting
    // still needs a permit.
    if (self->holding) {
      auto permit = co_await self->hold.acquire();
      // The permit is used up, not returned, so each one added releases a single call.
      permit->forget();
    }
    --self->in_flight;
    // Checked after the hold, so a test may change the outcome while the call is waiting.
    if (self->failing) co_return std::unexpected(ProviderError{true, provider::ProviderId::LondonStrategicEdge,
                                                               ProviderErrorKind::Unavailable});
    // Each success carries a new id, e1 then e2, so a changed id proves a refresh and an equal one
    // proves a kept answer.
    co_return std::vector{event("e" + std::to_string(++self->next_id))};
  }
};

// The clock comes before the runtime that is built on it. Spawned loads use the provider through a
// pointer, so a test joins them before its fixture goes away.
struct Fixture {
  std::shared_ptr<async::ManualClock> clock = std::make_shared<async::ManualClock>();
  async::Runtime runtime{async::RuntimeOptions{2, 1, clock}};
  EconomicCalendarState state;
  FakeProvider provider;

  provider::ProviderResult<CalendarEvents> load(QueryDays window) {
    return *kova::testkit::block_on(runtime, load_events(state, window, provider.fetch()));
  }
  // Returns at once, so the test can act while the load is held at the provider or the gate.
  async::JoinHandle<provider::ProviderResult<CalendarEvents>> spawn(QueryDays window) {
    return runtime.spawn(load_events(state, window, provider.fetch()));
  }
  std::size_t entries() {
    // The state is passed as a parameter instead of captured, so the coroutine does not depend on
    // the life of the temporary lambda. It takes the answers lock, so it would wait if a load
    // still held it.
    return *kova::testkit::block_on(runtime, [](EconomicCalendarState& s) -> async::Task<std::size_t> {
      auto answers = co_await s.answers.lock();
      co_return answers->size();
    }(state));
  }
  std::string first_id(QueryDays window) {
    auto loaded = load(window);
    // Records a failure without ending the test, so the line below must still avoid reading a
    // missing answer.
    EXPECT_TRUE(loaded);
    return loaded ? loaded->events->at(0).id : "";
  }
};

TEST(EconomicCalendarState, WindowKey) { EXPECT_EQ(window_key(days(9, 13)), "2025-03-09:2025-03-13"); }

// The gate is released when the provider call returns, before the answer is stored, so a request
// that waited there may look the window up before the first has stored and refresh once more, after
// the first. What holds every time: the provider is never called twice at once.
TEST(EconomicCalendarState, OneRefreshPerWindowAtATime) {
  Fixture f;
  f.provider.holding = true;
  auto first = f.spawn(days(9, 13));
  auto second = f.spawn(days(9, 13));
  // Ensures that the first request is inside the provider and the second is queued behind it;
  // without this wait the two might never overlap.
  ASSERT_TRUE(testkit::wait_until([&] { return f.provider.calls == 1 && f.state.refresh_gate.waiting() == 1; }));
  // A second refresh, if the second request makes one, must not be held: only one release is given.
  f.provider.holding = false;
  f.provider.hold.add_permits(1);
  auto a = first.join_blocking();
  auto b = second.join_blocking();
  ASSERT_TRUE(a && *a && b && *b);
  EXPECT_EQ(f.provider.most_at_once, 1);
  EXPECT_LE(f.provider.calls, 2);
  if (f.provider.calls == 1) {
    EXPECT_EQ((*a)->events, (*b)->events);  // the one shared list, not a copy
  }
}

// A request that waited at the gate looks the window up again and uses what was stored meanwhile.
TEST(EconomicCalendarState, WaiterAtTheGateUsesTheStoredAnswer) {
  Fixture f;
  // The test takes the gate itself, which stops the request after its first lookup and before any
  // provider call.
  auto gate = f.state.refresh_gate.try_lock();
  ASSERT_TRUE(gate);
  auto waiter = f.spawn(days(9, 13));
  ASSERT_TRUE(testkit::wait_until([&] { return f.state.refresh_gate.waiting() == 1; }));
  auto stored = std::make_shared<const std::vector<domain::EconomicCalendarEvent>>(std::vector{event("held")});
  // Storing does not need the gate, so this completes while the test still holds it. It has to
  // come before the unlock, or the waiter would find nothing and call the provider.
  f.runtime.block_on(store_answer(f.state, window_key(days(9, 13)), stored));
  gate->unlock();
  auto loaded = waiter.join_blocking();
  ASSERT_TRUE(loaded && *loaded);
  // Compares pointers: the waiter received the very list that was stored.
  EXPECT_EQ((*loaded)->events, stored);
  EXPECT_EQ(f.provider.calls, 0);
}

TEST(EconomicCalendarState, TwoWindowsRefreshInTurn) {
  Fixture f;
  f.provider.holding = true;
  auto first = f.spawn(days(9, 13));
  ASSERT_TRUE(testkit::wait_until([&] { return f.provider.calls == 1; }));
  // A different window still queues, since one gate serves every window.
  auto second = f.spawn(days(1, 5));
  ASSERT_TRUE(testkit::wait_until([&] { return f.state.refresh_gate.waiting() == 1; }));
  EXPECT_EQ(f.provider.calls, 1);
  // Completes only the first call. The second load then gets the gate and is held in its turn, as
  // holding is still set, so it needs a permit of its own.
  f.provider.hold.add_permits(1);
  ASSERT_TRUE(testkit::wait_until([&] { return f.provider.calls == 2; }));
  f.provider.hold.add_permits(1);
  ASSERT_TRUE(*first.join_blocking());
  ASSERT_TRUE(*second.join_blocking());
  EXPECT_EQ(f.entries(), 2U);
}

TEST(EconomicCalendarState, FreshForHalfAnHourWithoutTheGate) {
  Fixture f;
  const auto id = f.first_id(days(9, 13));
  // One second below the 1,800 s limit.
  f.clock->advance(1799s);
  {
    // A held gate does not stop a fresh answer.
    auto gate = f.state.refresh_gate.try_lock();
    ASSERT_TRUE(gate);
    // If a fresh answer needed the gate, this load could not finish, because the test holds it
    // until the end of the block.
    EXPECT_EQ(f.first_id(days(9, 13)), id);
  }
  EXPECT_EQ(f.provider.calls, 1);
  // At exactly 1,800 s the answer is no longer fresh. The gate was given up at the end of the
  // block above, so the refresh can proceed.
  f.clock->advance(1s);
  EXPECT_NE(f.first_id(days(9, 13)), id);
  EXPECT_EQ(f.provider.calls, 2);
}

TEST(EconomicCalendarState, OlderEntryOnlyWhenTheRefreshFails) {
  Fixture f;
  const auto id = f.first_id(days(9, 13));
  // Well past the 1,800 s of freshness, so a refresh is tried first, but one second short of the
  // age at which the entry may no longer stand in for a failed one.
  f.clock->advance(86'399s);
  f.provider.failing = true;
  log::Capture capture;
  auto stale = f.load(days(9, 13));
  ASSERT_TRUE(stale);
  EXPECT_EQ(stale->events->at(0).id, id);
  EXPECT_EQ(stale->warnings,
            (std::vector<std::string>{"The calendar refresh failed; showing the last answer for this window."}));
  const auto logged = capture.events("economic_calendar_stale");
  ASSERT_EQ(logged.size(), 1U);
  EXPECT_EQ(logged[0].target, "kova.economic_calendar");
  EXPECT_EQ(logged[0].level, log::Level::Warn);
  EXPECT_EQ(logged[0].line,
            "event=economic_calendar_stale reason=\"provider operation failed: provider=LondonStrategicEdge "
            "kind=Unavailable\"");

  f.clock->advance(1s);  // 86,400 s: never handed out
  // Serving the old entry did not restart its age; otherwise it would be one second old here and
  // be returned. The provider's own error comes through instead.
  auto failed = f.load(days(9, 13));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind, provider::ProviderErrorKind::Unavailable);
}

TEST(EconomicCalendarState, ThirteenthWindowEvictsTheEarliest) {
  Fixture f;
  for (unsigned d = 1; d <= 12; ++d) {
    ASSERT_TRUE(f.load(days(d, d + 1)));
    // Gives each entry its own time of storing, so there is exactly one earliest: the window of
    // days 1 and 2, stored at 0 s.
    f.clock->advance(1s);
  }
  EXPECT_EQ(f.entries(), 12U);
  // The thirteenth window, which leaves the count at twelve because one entry has to make room.
  ASSERT_TRUE(f.load(days(20, 21)));
  EXPECT_EQ(f.entries(), 12U);
  const int calls = f.provider.calls;
  // Stored at 1 s and read at 12 s, this entry is still fresh, so an unchanged call count shows
  // that it was not the one removed.
  ASSERT_TRUE(f.load(days(2, 3)));  // still kept
  EXPECT_EQ(f.provider.calls, calls);
  ASSERT_TRUE(f.load(days(1, 2)));  // the earliest, evicted
  EXPECT_EQ(f.provider.calls, calls + 1);
}

TEST(EconomicCalendarState, StoreReplacesAndRestartsTheAge) {
  Fixture f;
  // Takes any task type, since storing and looking up return different results.
  auto run = [&](auto task) { return *kova::testkit::block_on(f.runtime, std::move(task)); };
  auto first = std::make_shared<const std::vector<domain::EconomicCalendarEvent>>(std::vector{event("a")});
  auto second = std::make_shared<const std::vector<domain::EconomicCalendarEvent>>(std::vector{event("b")});
  const std::string key = "2025-03-09:2025-03-13";
  run(store_answer(f.state, key, first));
  f.clock->advance(1000s);
  run(store_answer(f.state, key, second));
  f.clock->advance(1000s);
  // At 2,000 s the second list is 1,000 s old and fresh. Had the replacement kept the first one's
  // time of storing, the age would be 2,000 s and the lookup would find nothing.
  auto got = run(cached_answer(f.state, key, kFreshFor));
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, second);
  EXPECT_EQ(f.entries(), 1U);
  // Entries aged 86,400 s leave at the next store.
  f.clock->advance(86'400s);
  // The earlier entry is now 1,000 + 86,400 = 87,400 s old, so this store removes it and the count
  // of one is the new window alone.
  run(store_answer(f.state, "2025-04-01:2025-04-03", first));
  EXPECT_EQ(f.entries(), 1U);
}

TEST(EconomicCalendarState, AbandonedLoadStoresNothingAndFreesBothLocks) {
  Fixture f;
  f.provider.holding = true;
  auto limited = f.runtime.spawn(async::with_timeout(load_events(f.state, days(9, 13), f.provider.fetch()), 30s));
  ASSERT_TRUE(testkit::wait_until([&] { return f.provider.calls == 1; }));
  // The timeout must be sleeping on the manual clock before time moves; if the clock advanced
  // first, the 30 s would start afterwards and never run out.
  ASSERT_TRUE(f.clock->wait_for_sleepers(1));
  f.clock->advance(30s);
  auto outcome = limited.join_blocking();
  ASSERT_TRUE(outcome);
  EXPECT_FALSE(*outcome);  // timed out
  // The lock is a temporary that is released at the end of the statement, as is the next one, so
  // entries() can take the answers lock afterwards.
  EXPECT_TRUE(f.state.refresh_gate.try_lock().has_value());
  EXPECT_TRUE(f.state.answers.try_lock().has_value());
  EXPECT_EQ(f.entries(), 0U);
}

TEST(EconomicCalendarState, ProviderRowsBecomeCalendarRows) {
  provider::lse::EconomicEventRow row;
  row.id = "42";
  row.date = year(2025) / month(3) / day(12);
  // A local time with no zone attached, as the row type holds it.
  row.datetime = std::chrono::local_days(row.date) + 12h + 30min;
  row.region_code = "US";
  row.event = "Core CPI (MoM)";
  row.period_hint = "Feb";
  row.actual = "0.2%";
  const auto e = to_calendar_event(row);
  EXPECT_EQ(e.id, "42");
  EXPECT_EQ(e.country, "US");
  EXPECT_EQ(e.name, "Core CPI (MoM)");
  EXPECT_EQ(e.period, "Feb");
  EXPECT_EQ(e.actual, "0.2%");
  // A field the row leaves unset stays absent in the result.
  EXPECT_EQ(e.consensus, std::nullopt);
  EXPECT_EQ(e.at, *timetext::parse_rfc3339("2025-03-12T12:30:00Z"));  // the zone-less time read as UTC
  // A time beyond what an instant holds is no time, never a wrapped one.
  for (const int y : {1500, 9999}) {
    SCOPED_TRACE(y);
    row.date = year(y) / month(3) / day(12);
    row.datetime = std::chrono::local_days(row.date) + 12h;
    EXPECT_EQ(to_calendar_event(row).at, std::nullopt);
  }
}

// ---- the command body against the LSE fake ----

class CalendarBody : public ::testing::Test {
 protected:
  // The vault is opened once per test in its own temporary folder and starts without a provider
  // key; each test stores the key it wants.
  void SetUp() override {
    auto keystore = os_keystore::key_file_keystore(tmp_.path() / "key");
    vault_ = *credential_vault::open(tmp_.path(), *keystore);
    server_.route("GET", "/vault/ref/economic_events", [](const testkit::RecordedRequest& request) {
      // Any other key, or none at all, gets a 401, so a test can tell which key was sent from the
      // outcome alone.
      if (request.header("x-api-key") != "good-key") return testkit::Reply::status_only(401);
      // The fake ignores the dates in the query and returns the same three rows: one inside the
      // window, one timed exactly at its end and one without a time. Any filtering seen in the
      // tests is therefore done by the command.
      return testkit::Reply::json(
          R"([{"id":"1","date":"2025-03-10","datetime":"2025-03-10 15:00:00","region_code":"us","event":"Fed Interest Rate Decision"},)"
          R"({"id":"2","date":"2025-03-12","datetime":"2025-03-12 09:00:00","region_code":"de","event":"CPI"},)"
          R"({"id":"3","date":"2025-03-11","region_code":"gb","event":"Crude Oil Inventories"}])");
    });
  }
  AppConfig config() {
    AppConfig c;
    // The server's address is known only once it is running, so the endpoint override is put
    // together here and not fixed in advance.
    c.endpoints = *Endpoints::with_overrides(R"({"lse.rest":")" + server_.base_url() + R"(/vault"})");
    return c;
  }
  void store(std::string_view value) {
    // Writes straight to the vault without telling any AppState, so a state that already exists
    // has to pick up the change by itself. A failed assertion leaves only this helper, not the
    // test that called it.
    ASSERT_TRUE(credential_vault::write_secret(*vault_, "lse.apiKey", secret_store::SecretBytes::copy_of(value)));
  }
  std::expected<domain::EconomicCalendar, AppError> call(AppState& state, std::string_view start, std::string_view end) {
    // Both texts must be valid RFC 3339 times, as the parse results are dereferenced unchecked.
    domain::EconomicCalendarRequest request{*timetext::parse_rfc3339(start), *timetext::parse_rfc3339(end)};
    return *kova::testkit::block_on(runtime_, commands::market::get_economic_calendar_body(state, request));
  }

  // Declared first and so destroyed last, after the vault that was opened inside the folder.
  test_support::TempDir tmp_{"kova-calendar"};
  std::shared_ptr<CredentialVault> vault_;
  testkit::FakeServer server_;
  async::Runtime runtime_{async::RuntimeOptions{2, 1, nullptr}};
};

TEST_F(CalendarBody, AsksForTheWidenedDaysAndClassifies) {
  AppState state(config());
  state.install_vault(vault_);
  store("good-key");
  auto calendar = call(state, "2025-03-10T14:00:00Z", "2025-03-12T09:00:00Z");
  ASSERT_TRUE(calendar) << kind_name(calendar.error().kind());
  const auto request = server_.requests().at(0);
  // The window runs from 10 to 12 March, and the provider is asked for one day more on each side:
  // 9 to 13 March.
  EXPECT_EQ(request.query, "start=2025-03-09&end=2025-03-13");
  // The event at exactly the end is left out; the untimed one is kept.
  ASSERT_EQ(calendar->events.size(), 2U);
  EXPECT_EQ(calendar->events[0].id, "1");
  // Impact is not in the provider's rows; here the rate decision is rated high and the oil
  // inventories low.
  EXPECT_EQ(calendar->events[0].impact, domain::EconomicImpact::High);
  EXPECT_EQ(calendar->events[1].id, "3");
  EXPECT_EQ(calendar->events[1].impact, domain::EconomicImpact::Low);
  // Only the countries of the remaining events are listed: "de" went with the event that was left
  // out.
  EXPECT_EQ(calendar->countries.size(), 2U);
  EXPECT_EQ(calendar->source, "Deruvo Zodariduv Izod economic calendar");
  // The same window again comes from the cache.
  ASSERT_TRUE(call(state, "2025-03-10T14:00:00Z", "2025-03-12T09:00:00Z"));
  // Still the single request made by the first call.
  EXPECT_EQ(server_.request_count(), 1U);
}

TEST_F(CalendarBody, NoKeyStillCreatesTheState) {
  AppState state(config());
  state.install_vault(vault_);
  auto calendar = call(state, "2025-03-10T14:00:00Z", "2025-03-12T09:00:00Z");
  ASSERT_FALSE(calendar);
  EXPECT_EQ(calendar.error().kind(), AppErrorKind::ProviderUnconfigured);
  // The failed call has already created the calendar state, but without a client, since there was
  // no key to build one from.
  ASSERT_TRUE(state.economic_calendar_state_slot().is_set());
  EXPECT_EQ((*state.economic_calendar_state_slot().get())->lse_client(), nullptr);
  // A refused window fails before the key is read.
  auto backwards = call(state, "2025-03-12T09:00:00Z", "2025-03-10T14:00:00Z");
  ASSERT_FALSE(backwards);
  EXPECT_EQ(backwards.error().kind(), AppErrorKind::InvalidMarketRequest);
  EXPECT_EQ(server_.request_count(), 0U);
}

TEST_F(CalendarBody, CorrectedKeyIsUsedWithoutARestart) {
  AppState state(config());
  state.install_vault(vault_);
  store("wrong-key");
  // The 401 becomes a failed operation and leaves nothing behind that would block the next try.
  auto refused = call(state, "2025-03-10T14:00:00Z", "2025-03-12T09:00:00Z");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), AppErrorKind::ProviderOperationFailed);
  store("good-key");
  // The same state object is used again, so the new key must be read on this call.
  auto calendar = call(state, "2025-03-10T14:00:00Z", "2025-03-12T09:00:00Z");
  ASSERT_TRUE(calendar);
  // The last request is looked at because the first one carried the refused key.
  EXPECT_EQ(server_.requests().back().header("x-api-key"), "good-key");
  // Deleting the key fails the next request.
  ASSERT_TRUE(credential_vault::delete_secret(*vault_, "lse.apiKey"));
  // This window was answered a moment ago, yet the call fails: a kept answer is not served once
  // there is no key.
  EXPECT_EQ(call(state, "2025-03-10T14:00:00Z", "2025-03-12T09:00:00Z").error().kind(),
            AppErrorKind::ProviderUnconfigured);
}

}  // namespace
}  // namespace kova::app::economic_calendar
