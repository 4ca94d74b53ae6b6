// Many tasks on many threads through the channels, locks and cancellation at once. Run it
// under ThreadSanitizer (-DKOVA_SANITIZE=thread) when the waiting core changes.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "kova/async/broadcast.hpp"
#include "kova/async/cancellation.hpp"
#include "kova/async/clock.hpp"
#include "kova/async/detail/brief_mutex.hpp"
#include "kova/async/mpsc.hpp"
#include "kova/async/mutex.hpp"
#include "kova/async/runtime.hpp"
#include "kova/async/semaphore.hpp"
#include "kova/async/task.hpp"
#include "kova/async/watch.hpp"

namespace kova::async {
namespace {

using namespace std::chrono_literals;

struct Stress : ::testing::Test {
  Runtime rt{{.worker_threads = 4, .blocking_threads = 2}};
};

TEST_F(Stress, MpscManyProducersKeepPerProducerOrder) {
  constexpr int producers = 8;
  constexpr int per_producer = 2000;
  auto [tx, rx] = mpsc::channel<std::pair<int, int>>(8);
  std::vector<JoinHandle<void>> hs;
  for (int p = 0; p < producers; ++p) {
    hs.push_back(rt.spawn([](mpsc::Sender<std::pair<int, int>> tx, int p) -> Task<void> {
      for (int i = 0; i < per_producer; ++i) {
        if (i % 3 == 0) {
          auto r = tx.try_send({p, i});
          if (r) continue;
          EXPECT_EQ(r.error().kind, mpsc::TrySendErrorKind::Full);
        }
        EXPECT_TRUE((co_await tx.send({p, i})).has_value());
      }
    }(tx, p)));
  }
  { auto drop = std::move(tx); }
  auto consumer = rt.spawn([](mpsc::Receiver<std::pair<int, int>> rx) -> Task<std::vector<int>> {
    std::vector<int> next(producers, 0);
    // Receives raced against a token that is cancelled now and then: nothing may be lost.
    int round = 0;
    for (;;) {
      CancellationToken token;
      if (++round % 7 == 0) token.cancel();
      auto r = co_await token.run_until_cancelled(rx.recv());
      if (!r) continue;
      if (!*r) break;
      auto [p, i] = **r;
      EXPECT_EQ(i, next[p]);
      next[p] = i + 1;
    }
    co_return next;
  }(std::move(rx)));
  for (auto& h : hs) ASSERT_TRUE(h.join_blocking().has_value());
  auto next = consumer.join_blocking();
  ASSERT_TRUE(next.has_value());
  for (int p = 0; p < producers; ++p) EXPECT_EQ((*next)[p], per_producer);
}

TEST_F(Stress, BroadcastReceiversAccountForEveryValue) {
  constexpr std::uint64_t total = 20000;
  constexpr int receivers = 8;
  auto [tx, first] = broadcast::channel<std::uint64_t>(16);
  std::vector<JoinHandle<std::pair<std::uint64_t, std::uint64_t>>> hs;
  auto reader = [](broadcast::Receiver<std::uint64_t> rx, bool slow) -> Task<std::pair<std::uint64_t, std::uint64_t>> {
    std::uint64_t got = 0, missed = 0, pending = 0, expected = 0;
    for (;;) {
      auto v = co_await rx.recv();
      if (!v) {
        if (v.error().kind == broadcast::RecvError::Kind::Closed) break;
        missed += v.error().missed;
        pending += v.error().missed;
        continue;
      }
      // Values arrive in order, nothing repeated; every gap is announced as a lag first.
      EXPECT_EQ(*v, expected + pending);
      expected = *v + 1;
      pending = 0;
      ++got;
      if (slow && got % 64 == 0) co_await run_blocking([] {});
    }
    co_return std::pair{got, missed};
  };
  hs.push_back(rt.spawn(reader(std::move(first), false)));
  for (int r = 1; r < receivers; ++r) hs.push_back(rt.spawn(reader(tx.subscribe(), r % 2 == 0)));
  auto sender = rt.spawn([](broadcast::Sender<std::uint64_t> tx) -> Task<void> {
    for (std::uint64_t i = 0; i < total; ++i) {
      tx.send(i);
      if (i % 256 == 0) co_await sleep_for(0ms);
    }
  }(std::move(tx)));
  ASSERT_TRUE(sender.join_blocking().has_value());
  for (auto& h : hs) {
    auto r = h.join_blocking();
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->first + r->second, total);
  }
}

// Many receivers on many workers, each parking and waking all the time: a wake-up lost
// between a receiver's look at the ring and its registration would leave it waiting for
// ever, so the joins are bounded. Some values come from a thread that is not a worker.
TEST(BroadcastOnManyWorkers, EveryReceiverSeesEveryValueInOrder) {
  Runtime many{{.worker_threads = 15}};
  constexpr std::uint64_t total = 30000;
  constexpr int receivers = 40;
  auto [tx, first] = broadcast::channel<std::uint64_t>(total);
  auto reader = [](broadcast::Receiver<std::uint64_t> rx) -> Task<std::uint64_t> {
    std::uint64_t next = 0;
    for (;;) {
      auto v = co_await rx.recv();
      if (!v) {
        EXPECT_EQ(v.error().kind, broadcast::RecvError::Kind::Closed);
        break;
      }
      EXPECT_EQ(*v, next);
      next = *v + 1;
    }
    co_return next;
  };
  std::vector<JoinHandle<std::uint64_t>> hs;
  hs.push_back(many.spawn(reader(std::move(first))));
  for (int r = 1; r < receivers; ++r) hs.push_back(many.spawn(reader(tx.subscribe())));
  auto on_worker = many.spawn([](broadcast::Sender<std::uint64_t>& tx) -> Task<void> {
    for (std::uint64_t i = 0; i < total / 2; ++i) {
      tx.send(i);
      if (i % 97 == 0) co_await sleep_for(0ms);
    }
  }(tx));
  ASSERT_TRUE(on_worker.join_blocking().has_value());
  for (std::uint64_t i = total / 2; i < total; ++i) {
    tx.send(i);
    if (i % 211 == 0) std::this_thread::sleep_for(50us);
  }
  { auto done = std::move(tx); }
  for (auto& h : hs) {
    auto r = h.join_blocking_for(30s);
    ASSERT_TRUE(r.has_value()) << "a receiver never woke";
    EXPECT_EQ(r->value(), total);
  }
}

// One value at a time, the next sent only once every receiver has taken the last: each
// value finds every receiver parked or about to park, so a wake-up lost between a
// receiver's look at the ring and its registration stalls the round instead of being
// covered by the next value.
TEST(BroadcastOnManyWorkers, NoWakeUpIsLostBetweenALookAndTheRegistration) {
  Runtime many{{.worker_threads = 15}};
  static constexpr int receivers = 24;
  static constexpr std::uint64_t rounds = 3000;
  auto [tx, first] = broadcast::channel<std::uint64_t>(8);
  std::atomic<std::uint64_t> taken{0};
  auto reader = [](broadcast::Receiver<std::uint64_t> rx, std::atomic<std::uint64_t>& taken) -> Task<void> {
    for (;;) {
      auto v = co_await rx.recv();
      if (!v) break;
      taken.fetch_add(1);
    }
  };
  std::vector<JoinHandle<void>> hs;
  hs.push_back(many.spawn(reader(std::move(first), taken)));
  for (int r = 1; r < receivers; ++r) hs.push_back(many.spawn(reader(tx.subscribe(), taken)));
  auto sender = many.spawn([](broadcast::Sender<std::uint64_t> tx, std::atomic<std::uint64_t>& taken) -> Task<std::uint64_t> {
    for (std::uint64_t i = 0; i < rounds; ++i) {
      tx.send(i);
      const auto deadline = std::chrono::steady_clock::now() + 10s;
      while (taken.load() < (i + 1) * receivers) {
        if (std::chrono::steady_clock::now() > deadline) co_return i;  // a receiver never woke
        co_await sleep_for(0ms);
      }
    }
    co_return rounds;
  }(std::move(tx), taken));
  auto reached = sender.join_blocking_for(120s);
  ASSERT_TRUE(reached.has_value());
  EXPECT_EQ(reached->value(), rounds);
  for (auto& h : hs) EXPECT_TRUE(h.join_blocking_for(10s).has_value());
}

// The workers' short lock: exclusive under contention, including holders that sleep long
// enough for the others to park in the kernel.
TEST(BriefMutex, ExcludesWhetherWaitersSpinOrPark) {
  detail::BriefMutex mu;
  std::uint64_t counter = 0;  // plain on purpose: only the lock orders it
  std::atomic<int> inside{0};
  std::atomic<bool> overlap{false};
  constexpr int threads = 12, rounds = 20000;
  std::vector<std::thread> ts;
  for (int t = 0; t < threads; ++t) {
    ts.emplace_back([&, t] {
      for (int i = 0; i < rounds; ++i) {
        std::lock_guard lock(mu);
        if (inside.fetch_add(1) != 0) overlap = true;
        ++counter;
        if (t == 0 && i % 2000 == 0) std::this_thread::sleep_for(2ms);
        inside.fetch_sub(1);
      }
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_FALSE(overlap.load());
  EXPECT_EQ(counter, std::uint64_t{threads} * rounds);
  EXPECT_TRUE(mu.try_lock());
  EXPECT_FALSE(mu.try_lock());
  mu.unlock();
}

TEST_F(Stress, CancellationTreeStopsEveryWaiter) {
  std::mt19937 rng(7);
  for (int round = 0; round < 20; ++round) {
    CancellationToken root;
    std::vector<CancellationToken> tokens{root};
    for (int i = 0; i < 60; ++i) tokens.push_back(tokens[rng() % tokens.size()].child_token());
    std::vector<JoinHandle<void>> hs;
    for (auto& t : tokens) hs.push_back(rt.spawn(t.cancelled()));
    // Cancel a few inner tokens from another task while the root goes from here.
    auto inner = rt.spawn([](std::vector<CancellationToken> ts) -> Task<void> {
      for (std::size_t i = 1; i < ts.size(); i += 9) ts[i].cancel();
      co_return;
    }(tokens));
    root.cancel();
    ASSERT_TRUE(inner.join_blocking().has_value());
    for (auto& h : hs) ASSERT_TRUE(h.join_blocking().has_value());
    for (auto& t : tokens) EXPECT_TRUE(t.is_cancelled());
  }
}

TEST_F(Stress, MutexStaysExclusiveWhileWaitersAreAborted) {
  Mutex<std::int64_t> m(0);
  std::atomic<std::int64_t> committed{0};
  std::vector<JoinHandle<void>> hs;
  for (int t = 0; t < 32; ++t) {
    hs.push_back(rt.spawn([](Mutex<std::int64_t>& m, std::atomic<std::int64_t>& committed) -> Task<void> {
      for (int i = 0; i < 300; ++i) {
        auto g = co_await m.lock();
        auto v = *g;
        if (i % 37 == 0) co_await sleep_for(0ms);
        *g = v + 1;
        ++committed;
      }
    }(m, committed)));
  }
  for (std::size_t t = 0; t < hs.size(); t += 3) hs[t].abort();
  for (auto& h : hs) (void)h.join_blocking();
  auto g = m.try_lock();
  ASSERT_TRUE(g.has_value());
  EXPECT_EQ(**g, committed.load());
  EXPECT_EQ(m.waiting(), 0u);
}

TEST_F(Stress, WatchReceiversSeeMonotonicValuesAndTheLast) {
  auto [tx, rx] = watch::channel<int>(0);
  std::vector<JoinHandle<int>> hs;
  for (int r = 0; r < 6; ++r) {
    hs.push_back(rt.spawn([](watch::Receiver<int> rx) -> Task<int> {
      int last = 0;
      while ((co_await rx.changed()).has_value()) {
        int v = *rx.borrow();
        EXPECT_GE(v, last);
        last = v;
      }
      co_return last;
    }(rx)));
  }
  auto sender = rt.spawn([](watch::Sender<int> tx) -> Task<void> {
    for (int i = 1; i <= 5000; ++i) {
      tx.send_replace(i);
      if (i % 100 == 0) co_await sleep_for(0ms);
    }
  }(std::move(tx)));
  ASSERT_TRUE(sender.join_blocking().has_value());
  for (auto& h : hs) EXPECT_EQ(h.join_blocking().value(), 5000);
}

TEST_F(Stress, SemaphoreBoundsConcurrency) {
  Semaphore sem(3);
  std::atomic<int> inside{0}, peak{0};
  std::vector<JoinHandle<void>> hs;
  for (int t = 0; t < 40; ++t) {
    hs.push_back(rt.spawn([](Semaphore& sem, std::atomic<int>& inside, std::atomic<int>& peak) -> Task<void> {
      for (int i = 0; i < 50; ++i) {
        auto p = co_await sem.acquire();
        int now = ++inside;
        int seen = peak.load();
        while (now > seen && !peak.compare_exchange_weak(seen, now)) {
        }
        co_await sleep_for(0ms);
        --inside;
      }
    }(sem, inside, peak)));
  }
  for (auto& h : hs) ASSERT_TRUE(h.join_blocking().has_value());
  EXPECT_LE(peak.load(), 3);
  EXPECT_EQ(sem.available_permits(), 3u);
}

}  // namespace
}  // namespace kova::async
