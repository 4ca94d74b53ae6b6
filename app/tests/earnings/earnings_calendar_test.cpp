// The weekly earnings calendar's choice of answer: fresh cache, Yahoo, the stand-by copy and the
// snapshot, with a manual clock and scripted sources.
#include <gtest/gtest.h>

#include <deque>
#include <mutex>

#include "earnings/earnings_calendar.hpp"
#include "kova/async/clock.hpp"
#include "kova/async/runtime.hpp"
#include "kova/async/task.hpp"
#include "kova/log/log.hpp"
#include "kova/provider/dolthub/sql.hpp"
#include "kova/testkit/time_limit.hpp"

namespace kova::app {
namespace {

using provider::ProviderError;
using provider::ProviderErrorKind;
using provider::ProviderId;
using namespace std::chrono_literals;

// A source that answers from a script: a week (with the key as weekStart) or an error, after
// an optional wait on the runtime's clock.
class ScriptedSource final : public provider::EarningsCalendarSource {
 public:
  // The id decides more than the label: it also sets the source named in each week and whether
  // that week brings a warning of its own.
  explicit ScriptedSource(ProviderId id) : id_(id) {}
  ProviderId id() const noexcept override { return id_; }

  void answer(std::uint32_t total = 1) { push({std::nullopt, total}); }
  void fail(ProviderErrorKind kind) { push({ProviderError{false, id_, kind}, 0}); }
  void delay(async::Duration d) { delay_ = d; }
  // Returns a copy under the lock, since week() runs on the runtime's workers while the test
  // thread reads.
  std::vector<std::string> asked() const {
    std::lock_guard lock(mutex_);
    return asked_;
  }

  // The key is recorded and the step taken before any wait, so asked() already shows a request
  // that is still in progress. With an empty script the default step applies, which is a
  // successful week with a total of 1, so an unplanned request shows up in asked() and not as an
  // error.
  async::Task<provider::ProviderResult<domain::EarningsCalendarWeek>> week(std::string date,
                                                                           async::CancellationToken) override {
    Step step;
    {
      std::lock_guard lock(mutex_);
      asked_.push_back(date);
      if (!script_.empty()) {
        step = script_.front();
        script_.pop_front();
      }
    }
    // This sleep runs on the manual clock and ends when a test advances it. The lock was released
    // above, so it is not held across the suspension.
    if (delay_ > async::Duration::zero()) co_await async::sleep_for(delay_);
    if (step.error) co_return std::unexpected(*step.error);
    domain::EarningsCalendarWeek week;
    week.week_start = date;
    week.source = id_ == ProviderId::DoltHub ? domain::EarningsWeekSource::DoltHub : domain::EarningsWeekSource::YFinance;
    week.total = step.total;
    // Gives the snapshot a warning of its own, so that a test can see where the calendar puts its
    // warning beside it.
    if (id_ == ProviderId::DoltHub) week.warnings.push_back("own warning");
    co_return week;
  }

 private:
  struct Step {
    std::optional<ProviderError> error;
    std::uint32_t total = 1;
  };
  void push(Step s) {
    std::lock_guard lock(mutex_);
    script_.push_back(std::move(s));
  }
  ProviderId id_;
  async::Duration delay_{};
  mutable std::mutex mutex_;
  std::deque<Step> script_;
  std::vector<std::string> asked_;
};

// Members are built in this order: the runtime takes the clock, and the clients take both sources.
// Each test makes its own, so no cached week or clock time passes from one to the next.
struct Calendar {
  std::shared_ptr<async::ManualClock> clock = std::make_shared<async::ManualClock>();
  async::Runtime runtime{async::RuntimeOptions{.worker_threads = 2, .blocking_threads = 1, .clock = clock}};
  std::shared_ptr<ScriptedSource> yahoo = std::make_shared<ScriptedSource>(ProviderId::YFinance);
  std::shared_ptr<ScriptedSource> dolt = std::make_shared<ScriptedSource>(ProviderId::DoltHub);
  std::shared_ptr<EarningsCalendarClients> clients = EarningsCalendarClients::create(yahoo, dolt);

  // Blocks the test thread until the load ends. The value() here unwraps what block_on returns;
  // the provider's own result stays inside for the test to inspect.
  provider::ProviderResult<domain::EarningsCalendarWeek> load(std::string week_start,
                                                             async::CancellationToken token = {}) {
    return kova::testkit::block_on(runtime,
        earnings_calendar::load_week(*clients, std::move(week_start), std::move(token))).value();
  }
};

// Matches the start of a line, so a test can stop before a part it does not want to fix, such as
// the text after reason=.
bool logged(const kova::log::Capture& capture, std::string_view prefix) {
  for (const auto& line : capture.lines("kova.earnings_calendar")) {
    if (line.starts_with(prefix)) return true;
  }
  return false;
}

TEST(EarningsCalendar, WeekKeysAndRefusedDates) {
  Calendar c;
  // 2024-05-01 is a Wednesday and 2024-05-05 the Sunday ending the same week, so both lead to
  // Monday 2024-04-29. The last case ends in a no-break space, which has to be trimmed like the
  // tab before it.
  for (const char* start : {"2024-05-01", " 2024-05-05 ", "\t2024-04-29\u00a0"}) {
    SCOPED_TRACE(start);
    c.yahoo->answer();
    auto week = c.load(start);
    ASSERT_TRUE(week.has_value());
    EXPECT_EQ(week->week_start, "2024-04-29");
  }
  EXPECT_EQ(c.yahoo->asked(), std::vector<std::string>{"2024-04-29"});  // fresh after the first
  // One lacks its leading zeros, one names a day that even a leap-year February does not have, one
  // carries a time and one is empty. All are refused before either source is asked.
  for (const char* refused : {"2024-5-1", "2024-02-30", "2024-05-01T10:00:00", ""}) {
    SCOPED_TRACE(refused);
    EXPECT_EQ(c.load(refused).error(), (ProviderError{false, ProviderId::YFinance, ProviderErrorKind::InvalidRequest}));
  }
  EXPECT_EQ(c.yahoo->asked().size(), 1u);
  EXPECT_TRUE(c.dolt->asked().empty());
}

TEST(EarningsCalendar, StandByCopyAfterAFailedRefreshWithItsAge) {
  struct Case {
    async::Duration age;
    std::string warning;
  };
  // Below one hour the age is not given, so 3599s is the last whole second with the first wording.
  // From there hours are rounded down: 3h 59min reads as 3h, and 7200s as exactly 2h.
  const Case cases[] = {
      {40min, "This week could not be refreshed; showing the answer already loaded."},
      {3599s, "This week could not be refreshed; showing the answer already loaded."},
      {3h + 59min, "This week could not be refreshed; showing the answer loaded 3h ago."},
      {7200s, "This week could not be refreshed; showing the answer loaded 2h ago."},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.warning);
    kova::log::Capture capture;
    Calendar c;
    // The total of 7 marks this answer, so finding it again after the failure proves that the
    // stored week was served.
    c.yahoo->answer(7);
    ASSERT_TRUE(c.load("2024-05-01").has_value());
    c.clock->advance(k.age);
    c.yahoo->fail(ProviderErrorKind::RateLimited);
    auto week = c.load("2024-05-01");
    ASSERT_TRUE(week.has_value());
    EXPECT_EQ(week->total, 7u);
    ASSERT_FALSE(week->warnings.empty());
    EXPECT_EQ(week->warnings.front(), k.warning);
    EXPECT_TRUE(c.dolt->asked().empty());
    EXPECT_TRUE(logged(capture, "event=primary_failed week=2024-04-29 reason="));
    // The stand-by entry keeps its old time: the next failure shows it older still.
    if (k.age == 3h + 59min) {
      // 3h 59min + 2h = 5h 59min, shown as 5h. Had the failed refresh renewed the entry's time,
      // the warning would say 2h.
      c.clock->advance(2h);
      c.yahoo->fail(ProviderErrorKind::Unavailable);
      EXPECT_EQ(c.load("2024-05-02")->warnings.front(),
                "This week could not be refreshed; showing the answer loaded 5h ago.");
    }
  }
}

TEST(EarningsCalendar, SnapshotFallbackIsStoredWithItsWarning) {
  kova::log::Capture capture;
  Calendar c;
  c.yahoo->answer();
  ASSERT_TRUE(c.load("2024-05-01").has_value());
  c.clock->advance(15 * 24h);  // the stand-by copy has expired
  c.yahoo->fail(ProviderErrorKind::Unavailable);
  c.dolt->answer(42);
  auto week = c.load("2024-05-01");
  ASSERT_TRUE(week.has_value());
  EXPECT_EQ(week->source, domain::EarningsWeekSource::DoltHub);
  // The calendar's warning goes in front of those the source brought, so the order matters here.
  EXPECT_EQ(week->warnings, (std::vector<std::string>{std::string(kCalendarFallbackWarning), "own warning"}));
  EXPECT_TRUE(logged(capture, "event=fallback_served week=2024-04-29 reports=42"));
  // Ten minutes later another day of that week gets the stored snapshot, warnings included.
  // Yahoo's two requests are the first load and the failed refresh; neither source is asked again.
  c.clock->advance(10min);
  auto again = c.load("2024-04-30");
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->warnings, week->warnings);
  EXPECT_EQ(c.yahoo->asked().size(), 2u);
  EXPECT_EQ(c.dolt->asked().size(), 1u);
}

TEST(EarningsCalendar, BothSourcesFailOrThePrimaryIsCancelled) {
  {
    kova::log::Capture capture;
    Calendar c;
    c.yahoo->fail(ProviderErrorKind::RateLimited);
    c.dolt->fail(ProviderErrorKind::Unavailable);
    // When both fail, the caller gets the primary's error and the fallback's appears in the log
    // alone.
    EXPECT_EQ(c.load("2024-05-01").error(), (ProviderError{false, ProviderId::YFinance, ProviderErrorKind::RateLimited}));
    EXPECT_TRUE(logged(capture, "event=primary_failed week=2024-04-29"));
    EXPECT_TRUE(logged(capture, "event=fallback_failed week=2024-04-29 reason="));
  }
  {
    kova::log::Capture capture;
    Calendar c;
    c.yahoo->answer();
    ASSERT_TRUE(c.load("2024-05-01").has_value());
    // After an hour the week is due for a refresh, but its stand-by copy is still young enough to
    // serve. A cancelled request must use neither that copy nor the snapshot, and it logs nothing.
    c.clock->advance(1h);
    c.yahoo->fail(ProviderErrorKind::Cancelled);
    EXPECT_EQ(c.load("2024-05-01").error().kind, ProviderErrorKind::Cancelled);
    EXPECT_TRUE(c.dolt->asked().empty());
    EXPECT_TRUE(capture.lines("kova.earnings_calendar").empty());
  }
}

TEST(EarningsCalendar, ThirtyThreeWeeksKeepThirtyTwo) {
  Calendar c;
  // 2024-01-01 is a Monday, so each k gives the key of its own week, for instance 2024-01-08 for k
  // = 1.
  const auto monday = [](int k) { return *provider::dolthub::shift_date("2024-01-01", 7 * k); };
  for (int k = 0; k < 33; ++k) {
    c.yahoo->answer();
    ASSERT_TRUE(c.load(monday(k)).has_value());
    // The one-second step gives every week a different time, which makes week 0 the oldest, while
    // all 33 remain fresh.
    c.clock->advance(1s);
  }
  // The first week was evicted and is asked again; the second is still fresh.
  c.yahoo->answer();
  ASSERT_TRUE(c.load(monday(1)).has_value());
  ASSERT_TRUE(c.load(monday(0)).has_value());
  const auto asked = c.yahoo->asked();
  // 33 first loads plus the repeat of week 0 make 34; week 1 came from the cache.
  EXPECT_EQ(asked.size(), 34u);
  EXPECT_EQ(asked.back(), monday(0));
}

TEST(EarningsCalendar, ConcurrentRequestsForOneWeekMakeOneSourceRound) {
  Calendar c;
  c.yahoo->delay(1s);
  c.yahoo->answer();
  auto first = c.runtime.spawn(earnings_calendar::load_week(*c.clients, "2024-05-01", {}));
  // Waits until the first load sleeps inside the source, so the second starts while that request
  // is open. 2024-05-03 lies in the same week and therefore shares its key.
  ASSERT_TRUE(c.clock->wait_for_sleepers(1));
  auto second = c.runtime.spawn(earnings_calendar::load_week(*c.clients, "2024-05-03", {}));
  c.clock->advance(1s);
  EXPECT_TRUE(first.join_blocking()->has_value());
  EXPECT_TRUE(second.join_blocking()->has_value());
  EXPECT_EQ(c.yahoo->asked().size(), 1u);
}

}  // namespace
}  // namespace kova::app
