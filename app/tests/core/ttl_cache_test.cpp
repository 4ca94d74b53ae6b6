// The time-limited cache: lifetimes at the boundary, eviction of the oldest entry with the
// smallest-key tie-break, replacement without eviction, and copies going in and out.
#include "core/ttl_cache.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "core/config.hpp"
#include "core/state.hpp"
#include "kova/async/clock.hpp"
#include "kova/async/runtime.hpp"
#include "kova/async/task.hpp"
#include "kova/testkit/time_limit.hpp"

namespace kova::app {
namespace {

using namespace std::chrono_literals;

// Cache operations are tasks, so the tests run each one to its end on a runtime whose clock moves
// only when a test advances it. Ages are therefore exact, and no test waits for real time.
class TtlCacheTest : public ::testing::Test {
 protected:
  // A task that fails is turned into an exception, which fails the test at once. The default
  // argument is evaluated where `run` is called, so the location passed on is the test's own line.
  // The constexpr branch lets tasks without a value use the same helper.
  template <class T>
  T run(async::Task<T> task, std::source_location where = std::source_location::current()) {
    auto out = kova::testkit::block_on(runtime_, std::move(task), where);
    if (!out) throw std::runtime_error(std::string(out.error().text()));
    if constexpr (!std::is_void_v<T>) return std::move(*out);
  }

  std::shared_ptr<async::ManualClock> clock_ = std::make_shared<async::ManualClock>();
  // Members are initialised in the order of declaration, so the clock must stay above the runtime
  // that receives it.
  async::Runtime runtime_{async::RuntimeOptions{2, 2, clock_}};
  TtlCache<std::string> cache_;
};

TEST_F(TtlCacheTest, LifetimeIsExclusiveAndAgedReadsIgnoreIt) {
  EXPECT_FALSE(run(cache_.get("AAPL", 10s)));
  EXPECT_FALSE(run(cache_.get_with_age("AAPL")));

  // The last argument is the capacity, given with each insert and not fixed when the cache is
  // made.
  run(cache_.insert("AAPL", "first", 4));
  clock_->advance(9s);
  EXPECT_EQ(run(cache_.get("AAPL", 10s)), std::optional<std::string>("first"));
  clock_->advance(1s);
  EXPECT_FALSE(run(cache_.get("AAPL", 10s)));  // age == lifetime
  auto aged = run(cache_.get_with_age("AAPL"));
  ASSERT_TRUE(aged);
  EXPECT_EQ(aged->value, "first");
  EXPECT_EQ(aged->age, async::Duration(10s));

  // A stale read neither removes nor refreshes the entry.
  clock_->advance(5s);
  aged = run(cache_.get_with_age("AAPL"));
  ASSERT_TRUE(aged);
  // 9 + 1 + 5 seconds have passed since the insert; a read that refreshed the entry would give 5.
  EXPECT_EQ(aged->age, async::Duration(15s));
  // The lifetime of 100 s is far above the age of 15 s, so the miss can come only from the
  // different case of the key.
  EXPECT_FALSE(run(cache_.get("aapl", 100s)));  // keys keep their case
}

TEST_F(TtlCacheTest, FullInstanceEvictsTheEntryStoredLongestAgo) {
  // Keys go in from doc5 down to doc0, so the oldest entry has the largest key. Eviction by key
  // order would take doc0 and be noticed.
  for (int i = 0; i < 6; ++i) {
    run(cache_.insert("doc" + std::to_string(5 - i), "v", 6));
    clock_->advance(1s);
  }
  run(cache_.insert("doc-new", "v", 6));  // a seventh document
  EXPECT_EQ(run(cache_.size()), 6u);
  EXPECT_FALSE(run(cache_.get_with_age("doc5")));  // stored first
  for (auto key : {"doc4", "doc3", "doc2", "doc1", "doc0", "doc-new"}) EXPECT_TRUE(run(cache_.get_with_age(key))) << key;
}

TEST_F(TtlCacheTest, EqualStorageTimesEvictTheSmallestKeyInByteOrder) {
  struct Case {
    std::vector<std::string> keys;
    std::string evicted;
  };
  // The clock stands still, so the key alone decides. In the last case the first byte 0xC3 ranks
  // above "z" (0x7A) when unsigned; compared as signed it would be negative and that key would go
  // instead of "Z".
  const std::vector<Case> cases{
      {{"abc", "ab", "b"}, "ab"},  // a prefix sorts before the longer key
      {{"a", "B", "b"}, "B"},      // upper case before lower case
      {{"\xc3\xa9", "z", "Z"}, "Z"},  // bytes compared unsigned
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.evicted);
    TtlCache<int> cache;
    for (const auto& k : c.keys) run(cache.insert(k, 1, 3));
    run(cache.insert("~new", 2, 3));
    EXPECT_FALSE(run(cache.get_with_age(c.evicted)));
    EXPECT_EQ(run(cache.size()), 3u);
  }
}

TEST_F(TtlCacheTest, ReplacingAStoredKeyInAFullInstanceEvictsNothingAndResetsItsAge) {
  run(cache_.insert("A", "a1", 2));
  clock_->advance(1s);
  run(cache_.insert("B", "b1", 2));
  clock_->advance(1s);
  // A was stored at 0 s, B at 1 s, and A again at 2 s, so the age of A starts anew and B becomes
  // the next to go.
  run(cache_.insert("A", "a2", 2));
  EXPECT_EQ(run(cache_.size()), 2u);
  auto a = run(cache_.get_with_age("A"));
  ASSERT_TRUE(a);
  EXPECT_EQ(a->value, "a2");
  EXPECT_EQ(a->age, async::Duration(0s));
  // Now B is the oldest.
  run(cache_.insert("C", "c1", 2));
  EXPECT_FALSE(run(cache_.get_with_age("B")));
  EXPECT_TRUE(run(cache_.get_with_age("A")));
}

TEST_F(TtlCacheTest, ValuesAreCopies) {
  TtlCache<std::vector<int>> cache;
  std::vector<int> value{1, 2};
  run(cache.insert("k", value, 4));
  // Changing the original after the insert and clearing the returned copy must both leave the
  // stored vector at {1, 2}.
  value.push_back(3);
  auto got = run(cache.get("k", 10s));
  ASSERT_TRUE(got);
  got->clear();
  EXPECT_EQ(run(cache.get("k", 10s)), std::optional<std::vector<int>>(std::vector<int>{1, 2}));
}

// Both kinds have the same value type, so separate instances can only come from the kind itself.
struct KindA {
  using Value = int;
};
struct KindB {
  using Value = int;
};

TEST(TtlCaches, OneInstancePerKindKeptByTheState) {
  AppState state{AppConfig{}};
  auto a1 = state.ttl_caches().get<KindA>();
  auto a2 = state.ttl_caches().get<KindA>();
  auto b = state.ttl_caches().get<KindB>();
  EXPECT_EQ(a1.get(), a2.get());
  EXPECT_NE(static_cast<void*>(a1.get()), static_cast<void*>(b.get()));
}

}  // namespace
}  // namespace kova::app
