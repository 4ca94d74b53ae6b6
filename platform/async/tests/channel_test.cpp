// mpsc, broadcast and watch channels.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "kova/async/broadcast.hpp"
#include "kova/async/cancellation.hpp"
#include "kova/async/clock.hpp"
#include "kova/async/mpsc.hpp"
#include "kova/async/runtime.hpp"
#include "kova/async/task.hpp"
#include "kova/async/watch.hpp"
#include "test_support.hpp"

namespace kova::async {
namespace {

using namespace std::chrono_literals;

// Every test gets its own runtime with three workers, so tasks can run side by side while the test
// thread blocks in a join.
struct Channels : ::testing::Test {
  Runtime rt{{.worker_threads = 3}};
};

TEST_F(Channels, MpscDeliversInOrderAndEndsWhenSendersAreGone) {
  auto [tx, rx] = mpsc::channel<int>(2);
  // The coroutine lambdas here take their state as parameters, not captures: parameters live in
  // the coroutine frame, while a temporary closure is gone at the end of this statement.
  auto consumer = rt.spawn([](mpsc::Receiver<int> rx) -> Task<std::vector<int>> {
    std::vector<int> got;
    while (auto v = co_await rx.recv()) got.push_back(*v);
    co_return got;
  }(std::move(rx)));
  // The only sender moves into the task and dies with it, which is what ends the consumer's loop;
  // a copy kept here would leave the consumer waiting.
  auto producer = rt.spawn([](mpsc::Sender<int> tx) -> Task<void> {
    // Capacity 2: the producer waits for room instead of losing values.
    for (int i = 0; i < 100; ++i) EXPECT_TRUE((co_await tx.send(i)).has_value());
  }(std::move(tx)));
  // The producer can be joined first only because the consumer is already running: 100 values do
  // not fit into a capacity of 2.
  ASSERT_TRUE(producer.join_blocking().has_value());
  auto got = consumer.join_blocking();
  ASSERT_TRUE(got.has_value());
  ASSERT_EQ(got->size(), 100u);
  for (int i = 0; i < 100; ++i) EXPECT_EQ((*got)[i], i);
}

TEST_F(Channels, MpscTrySendAndTryRecv) {
  auto [tx, rx] = mpsc::channel<std::string>(1);
  EXPECT_EQ(rx.try_recv().error(), mpsc::TryRecvError::Empty);
  ASSERT_TRUE(tx.try_send("a").has_value());
  auto full = tx.try_send("b");
  ASSERT_FALSE(full.has_value());
  EXPECT_EQ(full.error().kind, mpsc::TrySendErrorKind::Full);
  // A refused send hands the value back, so the caller can try again without a copy.
  EXPECT_EQ(full.error().value, "b");
  // Taking "a" frees the single slot that "c" needs next.
  EXPECT_EQ(rx.try_recv().value(), "a");
  ASSERT_TRUE(tx.try_send("c").has_value());
  rx.close();
  auto closed = tx.try_send("d");
  EXPECT_EQ(closed.error().kind, mpsc::TrySendErrorKind::Closed);
  // Closing keeps what was buffered.
  EXPECT_EQ(rx.try_recv().value(), "c");
  // Once closed and drained, the channel reports Disconnected, where an open one with nothing
  // buffered reported Empty above.
  EXPECT_EQ(rx.try_recv().error(), mpsc::TryRecvError::Disconnected);
}

TEST_F(Channels, MpscClosingWakesWaitingSendersAndTheReceiver) {
  auto [tx, rx] = mpsc::channel<int>(1);
  // Fills the only slot, so the send of 2 in the task has no room and must wait.
  ASSERT_TRUE(tx.try_send(1).has_value());
  auto blocked = rt.spawn([](mpsc::Sender<int> tx) -> Task<std::expected<void, mpsc::SendError<int>>> {
    co_return co_await tx.send(2);
  }(tx));
  auto [utx, urx] = mpsc::unbounded_channel<int>();
  // The receiver is passed by reference because the test closes it later, so it must outlive this
  // task; the join below sees to that.
  auto waiting = rt.spawn([](mpsc::Receiver<int>& rx) -> Task<std::optional<int>> { co_return co_await rx.recv(); }(urx));
  // Give both time to suspend; the outcome does not depend on it.
  EXPECT_TRUE(test::eventually([&] { return rt.live_tasks() == 2; }));
  rx.close();
  auto sent = blocked.join_blocking();
  ASSERT_TRUE(sent.has_value());
  ASSERT_FALSE(sent->has_value());
  // The waiting sender gets its own 2 back; the buffered 1 is not involved.
  EXPECT_EQ(sent->error().value, 2);
  urx.close();
  auto got = waiting.join_blocking();
  // The outer result says that the task finished, the inner optional that the receive ended
  // without a value.
  ASSERT_TRUE(got.has_value());
  EXPECT_FALSE(got->has_value());
  EXPECT_FALSE(utx.send(5).has_value());
}

TEST_F(Channels, MpscUnboundedSendNeverWaitsAndDroppedReceiverFailsSends) {
  auto [tx, rx] = mpsc::unbounded_channel<int>();
  for (int i = 0; i < 10000; ++i) ASSERT_TRUE(tx.send(i).has_value());
  EXPECT_EQ(rx.size(), 10000u);
  { auto gone = std::move(rx); }
  // The block above moved the receiver into a scope that has ended, so no receiver is left.
  EXPECT_TRUE(tx.is_closed());
  EXPECT_EQ(tx.send(1).error().value, 1);
}

TEST_F(Channels, BroadcastEveryReceiverSeesEveryValue) {
  auto [tx, rx1] = broadcast::channel<int>(16);
  auto rx2 = tx.subscribe();
  EXPECT_EQ(tx.receiver_count(), 2u);
  auto reader = [](broadcast::Receiver<int> rx) -> Task<std::vector<int>> {
    std::vector<int> got;
    for (;;) {
      auto v = co_await rx.recv();
      if (!v) {
        EXPECT_EQ(v.error().kind, broadcast::RecvError::Kind::Closed);
        break;
      }
      got.push_back(*v);
    }
    co_return got;
  };
  // All ten values are sent before a reader starts. They fit into the 16 slots, so neither reader
  // lags, and each send reports the two receivers it reached.
  for (int i = 0; i < 10; ++i) ASSERT_EQ(tx.send(i).value(), 2u);
  auto a = rt.spawn(reader(std::move(rx1)));
  auto b = rt.spawn(reader(std::move(rx2)));
  { auto last = std::move(tx); }
  std::vector<int> want{0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
  // The block above dropped the last sender, so each reader drains its backlog, meets Closed and
  // ends; otherwise these joins would not return.
  EXPECT_EQ(a.join_blocking().value(), want);
  EXPECT_EQ(b.join_blocking().value(), want);
}

TEST_F(Channels, BroadcastLaggingReceiverIsToldHowManyItMissedThenContinues) {
  auto [tx, rx] = broadcast::channel<int>(4);
  auto keeps_up = tx.subscribe();
  for (int i = 0; i < 10; ++i) {
    tx.send(i);
    // The last value, 9, is left unread here so that the check after the lagging receiver still
    // has something to find.
    if (i < 9) {
      EXPECT_EQ(keeps_up.try_recv().value(), i);
    }
  }
  // rx missed 0..5: six values were overwritten; it continues with the oldest kept.
  auto r = rt.block_on([](broadcast::Receiver<int>& rx) -> Task<std::vector<std::string>> {
    std::vector<std::string> seen;
    // Five receives cover one lag report and the four values that a capacity of 4 still holds, 6
    // to 9. A sixth would wait, as the sender is still open.
    for (int i = 0; i < 5; ++i) {
      auto v = co_await rx.recv();
      seen.push_back(v ? std::to_string(*v) : "lagged " + std::to_string(v.error().missed));
    }
    co_return seen;
  }(rx));
  EXPECT_EQ(r.value(), (std::vector<std::string>{"lagged 6", "6", "7", "8", "9"}));
  EXPECT_EQ(keeps_up.try_recv().value(), 9);
  EXPECT_EQ(keeps_up.try_recv().error().kind, broadcast::TryRecvError::Kind::Empty);
  // A lag is reported once, then the receiver is back in line.
  auto fresh = rx.resubscribe();
  tx.send(10);
  // The new receiver gets 10 first, none of the earlier values.
  EXPECT_EQ(fresh.try_recv().value(), 10);
}

TEST_F(Channels, BroadcastSendWithoutReceiversKeepsNothing) {
  auto [tx, rx] = broadcast::channel<int>(4);
  { auto gone = std::move(rx); }
  auto r = tx.send(3);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().value, 3);
  auto late = tx.subscribe();
  // The refused 3 was not stored, so a later subscriber finds nothing.
  EXPECT_EQ(late.try_recv().error().kind, broadcast::TryRecvError::Kind::Empty);
}

TEST_F(Channels, BroadcastWaitingReceiverWakesOnSend) {
  auto [tx, rx] = broadcast::channel<std::string>(4);
  auto h = rt.spawn([](broadcast::Receiver<std::string> rx) -> Task<std::string> {
    co_return (co_await rx.recv()).value();
  }(std::move(rx)));
  EXPECT_TRUE(test::eventually([&] { return rt.live_tasks() == 1; }));
  // The receiver existed before this send, so the value reaches it whether or not its task has
  // suspended yet.
  tx.send("tick");
  EXPECT_EQ(h.join_blocking().value(), "tick");
}

// One worker: a receiver thousands of values behind takes them in turns with the other tasks
// instead of holding the worker until it has caught up.
TEST(BroadcastTurns, ReceiverFarBehindLetsOtherTasksRun) {
  Runtime one{{.worker_threads = 1}};
  constexpr int backlog = 5000;
  // The capacity exceeds the backlog, so the reader never lags; a lag report would make `in_order`
  // false.
  auto [tx, rx] = broadcast::channel<int>(8192);
  for (int i = 0; i < backlog; ++i) ASSERT_TRUE(tx.send(i).has_value());
  std::atomic<int> taken{0};
  // Holds the worker until both tasks are queued, the reader first.
  std::atomic<bool> queued{false};
  // Spins without suspending, so it keeps the only worker; the thread yield gives way to other
  // threads, not to other tasks.
  auto gate = one.spawn([](std::atomic<bool>& queued) -> Task<void> {
    while (!queued.load()) std::this_thread::yield();
    co_return;
  }(queued));
  auto reader = one.spawn([](broadcast::Receiver<int> rx, std::atomic<int>& taken) -> Task<bool> {
    bool in_order = true;
    // Counts its receives instead of waiting for Closed, because the sender stays alive in the
    // test.
    for (int i = 0; i < backlog; ++i) {
      auto v = co_await rx.recv();
      in_order = in_order && v && *v == i;
      taken.fetch_add(1);
    }
    co_return in_order;
  }(std::move(rx), taken));
  // Queued behind the reader, it returns how far the reader had come when its own turn arrived.
  auto other = one.spawn([](std::atomic<int>& taken) -> Task<int> { co_return taken.load(); }(taken));
  queued.store(true);
  ASSERT_TRUE(gate.join_blocking().has_value());
  const int taken_when_other_ran = other.join_blocking().value();
  // Above zero, the reader had its turn first; below 5000, it gave up the worker before catching
  // up. A reader that never gave way would make this exactly 5000.
  EXPECT_GT(taken_when_other_ran, 0);
  EXPECT_LT(taken_when_other_ran, backlog);
  EXPECT_TRUE(reader.join_blocking().value());
}

// A sender on the workers of another runtime wakes the receivers of this one.
TEST_F(Channels, BroadcastSenderOnAnotherRuntimeWakesReceivers) {
  Runtime other{{.worker_threads = 1}};
  constexpr int count = 2000;
  // Room for more than the 2000 values sent: a lagging reader would take the error for the end and
  // return too small a count.
  auto [tx, first] = broadcast::channel<int>(4096);
  auto reader = [](broadcast::Receiver<int> rx) -> Task<int> {
    int next = 0;
    for (;;) {
      auto v = co_await rx.recv();
      if (!v) break;
      EXPECT_EQ(*v, next);
      ++next;
    }
    co_return next;
  };
  std::vector<JoinHandle<int>> hs;
  hs.push_back(rt.spawn(reader(std::move(first))));
  // All five receivers subscribe before the sender is spawned, so each one expects to start at 0.
  for (int r = 0; r < 4; ++r) hs.push_back(rt.spawn(reader(tx.subscribe())));
  auto sender = other.spawn([](broadcast::Sender<int> tx) -> Task<void> {
    for (int i = 0; i < count; ++i) {
      tx.send(i);
      // Suspends after every 16th value (i = 15, 31, ...), so the sending comes in bursts with
      // breaks between them.
      if (i % 16 == 15) co_await sleep_for(0ms);
    }
  }(std::move(tx)));
  ASSERT_TRUE(sender.join_blocking().has_value());
  for (auto& h : hs) EXPECT_EQ(h.join_blocking().value(), count);
}

TEST_F(Channels, WatchKeepsTheLatestValueAndWakesOnlyOnChange) {
  auto [tx, rx] = watch::channel<int>(0);
  EXPECT_EQ(*rx.borrow(), 0);
  EXPECT_FALSE(rx.has_changed());
  auto h = rt.spawn([](watch::Receiver<int> rx) -> Task<std::vector<int>> {
    std::vector<int> seen;
    while ((co_await rx.changed()).has_value()) seen.push_back(*rx.borrow());
    co_return seen;
  }(rx));
  // Replacing with an equal value is not a change.
  EXPECT_FALSE(tx.send_if_modified([](int& v) {
    // The value is still 0, so the callback returns here and reports that nothing was modified.
    if (v == 0) return false;
    v = 0;
    return true;
  }));
  ASSERT_TRUE(tx.send(5).has_value());
  { auto gone = std::move(tx); }
  auto seen = h.join_blocking().value();
  // The unchanged replacement woke nobody: the watcher saw exactly one change.
  EXPECT_EQ(seen, std::vector<int>{5});
  // The task watched through a copy, so this receiver has its own record of what it has seen. The
  // pending change is reported although the sender is gone; only the next call fails.
  auto r = rt.block_on(rx.changed());
  EXPECT_TRUE(r.value().has_value());  // 5 was unseen by this copy
  EXPECT_FALSE(rt.block_on(rx.changed()).value().has_value());
}

TEST_F(Channels, WatchBorrowAndUpdateAndSendReplace) {
  auto [tx, rx] = watch::channel<std::string>("a");
  EXPECT_EQ(tx.send_replace("b"), "a");
  EXPECT_TRUE(rx.has_changed());
  {
    auto v = rx.borrow_and_update();
    // The borrowed value still says that it was new when taken, while the receiver itself counts
    // it as seen from then on.
    EXPECT_TRUE(v.has_changed());
    EXPECT_EQ(*v, "b");
  }
  EXPECT_FALSE(rx.has_changed());
  auto copy = rx;
  // A copy takes over what the original had already seen, so "b" is not new to it.
  EXPECT_FALSE(copy.has_changed());
  { auto gone = std::move(rx); auto gone2 = std::move(copy); }
  EXPECT_EQ(tx.receiver_count(), 0u);
  EXPECT_EQ(tx.send("c").error().value, "c");
  // A send without receivers fails and leaves the stored value as it was.
  EXPECT_EQ(*tx.borrow(), "b");
}

TEST_F(Channels, ReceiveRacedAgainstCancellationLosesNothing) {
  // A value that arrives together with the cancellation is kept by run_until_cancelled.
  for (int round = 0; round < 200; ++round) {
    auto [tx, rx] = mpsc::unbounded_channel<int>();
    CancellationToken token;
    // The receiver is taken by reference so that the test can look into its buffer once the task
    // has ended.
    auto h = rt.spawn([](mpsc::Receiver<int>& rx, CancellationToken t) -> Task<std::expected<std::optional<int>, Cancelled>> {
      co_return co_await t.run_until_cancelled(rx.recv());
    }(rx, token));
    tx.send(round);
    // Sending and cancelling race with the task's start and its wait on other threads; the many
    // rounds give different orders a chance to occur.
    token.cancel();
    auto r = h.join_blocking().value();
    bool delivered = r.has_value();
    bool buffered = rx.try_recv().has_value();
    // Exactly one must hold: both false means the value was lost, both true that a single send
    // yielded two values.
    EXPECT_NE(delivered, buffered) << round;
  }
}

}  // namespace
}  // namespace kova::async
