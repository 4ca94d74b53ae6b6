// The intraday market map service over a scripted source on a manual clock: the minute of
// reuse, the stale answer after a failed or timed-out load, no stale answer for cancellation,
// one stored map per index, and cached_map.
#include "market/market_map.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <mutex>

#include "kova/async/runtime.hpp"
#include "kova/async/semaphore.hpp"
#include "kova/async/task.hpp"
#include "kova/testkit/fake_server.hpp"
#include "kova/testkit/time_limit.hpp"

namespace kova::app::intraday_market_map {
namespace {

using namespace std::chrono_literals;
using domain::IntradayMarketMap;
using domain::IntradayMarketMapIndex;
using provider::ProviderError;
using provider::ProviderErrorKind;
using provider::ProviderResult;

IntradayMarketMap map_labelled(std::string label, IntradayMarketMapIndex index = IntradayMarketMapIndex::Sp500) {
  IntradayMarketMap map;
  map.index = index;
  map.label = std::move(label);
  return map;
}

ProviderError error_of(ProviderErrorKind kind) { return ProviderError{true, provider::ProviderId::YFinance, kind}; }

// Answers the scripted results in turn; a step marked `hang` waits until released or cancelled.
struct ScriptedSource final : provider::IntradayMarketMapSource {
  struct Step {
    ProviderResult<IntradayMarketMap> answer;
    bool hang = false;
  };
  std::mutex mutex;
  std::deque<Step> steps;
  std::atomic<int> calls{0};
  async::Semaphore release{0};

  void then(ProviderResult<IntradayMarketMap> answer, bool hang = false) {
    std::lock_guard lock(mutex);
    steps.push_back({std::move(answer), hang});
  }
  provider::ProviderId id() const noexcept override { return provider::ProviderId::YFinance; }
  async::Task<ProviderResult<IntradayMarketMap>> load_intraday_market_map(IntradayMarketMapIndex,
                                                                          async::CancellationToken token) override {
    Step step{std::unexpected(error_of(ProviderErrorKind::Internal))};
    {
      std::lock_guard lock(mutex);
      if (!steps.empty()) {
        step = std::move(steps.front());
        steps.pop_front();
      }
    }
    ++calls;
    if (step.hang) {
      auto acquiring = release.acquire();
      auto permit = co_await token.run_until_cancelled(std::move(acquiring));
      if (!permit) co_return std::unexpected(error_of(ProviderErrorKind::Cancelled));
    }
    co_return std::move(step.answer);
  }
};

struct Fixture {
  std::shared_ptr<async::ManualClock> clock = std::make_shared<async::ManualClock>();
  async::Runtime runtime{async::RuntimeOptions{2, 1, clock}};
  MarketMapCache services;
  std::shared_ptr<ScriptedSource> source = std::make_shared<ScriptedSource>();

  ProviderResult<IntradayMarketMap> get(IntradayMarketMapIndex index = IntradayMarketMapIndex::Sp500,
                                        async::CancellationToken token = {}) {
    return *kova::testkit::block_on(runtime, market_map(services, source, index, std::move(token)));
  }
  async::JoinHandle<ProviderResult<IntradayMarketMap>> spawn(async::CancellationToken token = {}) {
    return runtime.spawn(market_map(services, source, IntradayMarketMapIndex::Sp500, std::move(token)));
  }
  std::optional<IntradayMarketMap> cached(IntradayMarketMapIndex index) {
    return *kova::testkit::block_on(runtime, cached_map(services, index));
  }
};

TEST(IntradayMarketMapService, ReusedForAMinuteThenLoadedAgain) {
  Fixture f;
  f.source->then(map_labelled("first"));
  f.source->then(map_labelled("second"));
  EXPECT_EQ(f.get()->label, "first");
  f.clock->advance(59s);
  auto reused = f.get();
  ASSERT_TRUE(reused);
  EXPECT_EQ(reused->label, "first");
  EXPECT_FALSE(reused->stale);
  EXPECT_EQ(f.source->calls, 1);
  f.clock->advance(1s);  // exactly a minute old: loaded again
  EXPECT_EQ(f.get()->label, "second");
  EXPECT_EQ(f.source->calls, 2);
  EXPECT_EQ(f.cached(IntradayMarketMapIndex::Sp500)->label, "second");
}

TEST(IntradayMarketMapService, EachIndexHasItsOwnMap) {
  Fixture f;
  f.source->then(map_labelled("S&P 500"));
  f.source->then(map_labelled("Dow", IntradayMarketMapIndex::Dow));
  EXPECT_FALSE(f.cached(IntradayMarketMapIndex::Dow));
  EXPECT_EQ(f.get(IntradayMarketMapIndex::Sp500)->label, "S&P 500");
  EXPECT_FALSE(f.cached(IntradayMarketMapIndex::Dow));
  EXPECT_EQ(f.get(IntradayMarketMapIndex::Dow)->label, "Dow");
  EXPECT_EQ(f.get(IntradayMarketMapIndex::Sp500)->label, "S&P 500");
  EXPECT_EQ(f.source->calls, 2);
}

// A failed load answers the last good map marked stale, whatever its age, and the stored map
// itself stays unmarked; without one the provider's error is the answer.
TEST(IntradayMarketMapService, FailedLoadAnswersTheLastMapStale) {
  for (auto kind : {ProviderErrorKind::Unavailable, ProviderErrorKind::RateLimited,
                    ProviderErrorKind::MalformedResponse, ProviderErrorKind::Unauthorized}) {
    SCOPED_TRACE(static_cast<int>(kind));
    Fixture f;
    f.source->then(std::unexpected(error_of(kind)));
    auto none = f.get();
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().kind, kind);
    EXPECT_FALSE(f.cached(IntradayMarketMapIndex::Sp500));

    f.source->then(map_labelled("good"));
    f.source->then(std::unexpected(error_of(kind)));
    ASSERT_TRUE(f.get());
    f.clock->advance(1h);
    auto stale = f.get();
    ASSERT_TRUE(stale);
    EXPECT_EQ(stale->label, "good");
    EXPECT_TRUE(stale->stale);
    EXPECT_FALSE(f.cached(IntradayMarketMapIndex::Sp500)->stale);
  }
}

TEST(IntradayMarketMapService, LoadPast35SecondsAnswersTheLastMapStale) {
  Fixture f;
  f.source->then(map_labelled("good"));
  ASSERT_TRUE(f.get());
  f.clock->advance(2min);
  f.source->then(map_labelled("late"), /*hang=*/true);
  auto waiting = f.spawn();
  ASSERT_TRUE(testkit::wait_until([&] { return f.source->calls == 2; }));
  ASSERT_TRUE(f.clock->wait_for_sleepers(1));
  f.clock->advance(34s);
  EXPECT_FALSE(waiting.is_finished());
  f.clock->advance(1s);
  auto answer = waiting.join_blocking();
  ASSERT_TRUE(answer && *answer);
  EXPECT_EQ((*answer)->label, "good");
  EXPECT_TRUE((*answer)->stale);

  // Without a stored map the time-out is an error.
  Fixture empty;
  empty.source->then(map_labelled("late"), /*hang=*/true);
  auto alone = empty.spawn();
  ASSERT_TRUE(testkit::wait_until([&] { return empty.source->calls == 1; }));
  ASSERT_TRUE(empty.clock->wait_for_sleepers(1));
  empty.clock->advance(35s);
  auto failed = alone.join_blocking();
  ASSERT_TRUE(failed && !*failed);
  EXPECT_EQ(failed->error().kind, ProviderErrorKind::Unavailable);
}

// Cancelling the caller is never answered by the stale copy.
TEST(IntradayMarketMapService, CancellationIsAnError) {
  Fixture f;
  f.source->then(map_labelled("good"));
  ASSERT_TRUE(f.get());
  f.clock->advance(2min);
  f.source->then(map_labelled("late"), /*hang=*/true);
  async::CancellationToken token;
  auto waiting = f.spawn(token);
  ASSERT_TRUE(testkit::wait_until([&] { return f.source->calls == 2; }));
  token.cancel();
  auto answer = waiting.join_blocking();
  ASSERT_TRUE(answer && !*answer);
  EXPECT_EQ(answer->error().kind, ProviderErrorKind::Cancelled);

  // A source that answers Cancelled of its own is not covered by the stale copy either.
  f.source->then(std::unexpected(error_of(ProviderErrorKind::Cancelled)));
  auto cancelled = f.get();
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().kind, ProviderErrorKind::Cancelled);

  // An already cancelled token is answered without a load.
  async::CancellationToken fired;
  fired.cancel();
  auto refused = f.get(IntradayMarketMapIndex::Sp500, fired);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, ProviderErrorKind::Cancelled);
  EXPECT_EQ(f.source->calls, 3);
}

}  // namespace
}  // namespace kova::app::intraday_market_map
