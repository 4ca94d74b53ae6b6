// The kernel registry, its reply slots, and the runtime install slot.
#include <gtest/gtest.h>

#include <optional>

#include "core/state.hpp"
#include "kova/async/runtime.hpp"
#include "kova/async/task.hpp"
#include "kova/log/log.hpp"
#include "python/kernel_registry.hpp"
#include "python/runtime_install.hpp"

namespace kova::app::python {
namespace {

TEST(KernelRegistry, EntriesAreKeptByExactWidgetId) {
  KernelRegistry registry;
  auto a = std::make_shared<KernelEntry>();
  auto b = std::make_shared<KernelEntry>();
  EXPECT_EQ(registry.insert("widget-1", a), nullptr);
  EXPECT_EQ(registry.get("Widget-1"), nullptr);
  EXPECT_EQ(registry.insert("widget-1", b), a);  // displaced, handed back
  EXPECT_FALSE(registry.remove_if_same("widget-1", a));
  EXPECT_EQ(registry.get("widget-1"), b);
  EXPECT_TRUE(registry.remove_if_same("widget-1", b));
  EXPECT_FALSE(registry.remove_if_same("widget-1", b));
  EXPECT_TRUE(registry.take_all().empty());
  registry.insert("x", a);
  registry.insert("y", b);
  EXPECT_EQ(registry.take_all().size(), 2u);
  EXPECT_EQ(registry.size(), 0u);
}

TEST(KernelRegistry, QuestionsDrawIdsFromOneSequenceAndGetTheirOwnReplies) {
  KernelRegistry registry;
  async::Runtime runtime(async::RuntimeOptions{2, 1, nullptr});
  KernelEntry kernel;
  auto [first, first_slot] = registry.register_waiter(kernel);
  auto [second, second_slot] = registry.register_waiter(kernel);
  EXPECT_EQ(first, "ask-0");
  EXPECT_EQ(second, "ask-1");
  EXPECT_TRUE(registry.deliver(kernel, "ask-1", InspectionReply{"doc"}));
  EXPECT_FALSE(registry.deliver(kernel, "ask-9", InspectionReply{"nobody asked"}));
  auto got = runtime.block_on(second_slot->wait(std::chrono::seconds(2)));
  ASSERT_TRUE(got && *got);
  EXPECT_EQ(std::get<InspectionReply>(**got).text, "doc");
  // A removed waiter wakes with nothing, and a later reply finds no one.
  registry.remove_waiter("ask-0");
  auto none = runtime.block_on(first_slot->wait(std::chrono::seconds(2)));
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
  EXPECT_FALSE(registry.deliver(kernel, "ask-0", CompletionReply{}));
  registry.remove_waiter("ask-0");  // again: nothing happens
}

// Ids are a plain sequence, so any kernel can name another's question: only the kernel asked
// fills it, a reply from another is dropped with a warning and the asker waits on for its own.
TEST(KernelRegistry, AReplyCountsOnlyFromTheKernelThatWasAsked) {
  log::Capture capture;
  KernelRegistry registry;
  async::Runtime runtime(async::RuntimeOptions{2, 1, nullptr});
  KernelEntry a, b;
  auto [completion_id, completion] = registry.register_waiter(b);
  auto [inspection_id, inspection] = registry.register_waiter(b);
  EXPECT_FALSE(registry.deliver(a, completion_id, CompletionReply{{"from a"}, 0, 0}));
  EXPECT_FALSE(registry.deliver(a, inspection_id, InspectionReply{"from a"}));
  EXPECT_TRUE(registry.deliver(b, completion_id, CompletionReply{{"from b"}, 1, 2}));
  EXPECT_TRUE(registry.deliver(b, inspection_id, InspectionReply{"from b"}));
  auto completed = runtime.block_on(completion->wait(std::chrono::seconds(2)));
  ASSERT_TRUE(completed && *completed);
  EXPECT_EQ(std::get<CompletionReply>(**completed).matches, std::vector<std::string>{"from b"});
  auto inspected = runtime.block_on(inspection->wait(std::chrono::seconds(2)));
  ASSERT_TRUE(inspected && *inspected);
  EXPECT_EQ(std::get<InspectionReply>(**inspected).text, "from b");
  EXPECT_EQ(capture.lines("kova.python"),
            (std::vector<std::string>{"event=kernel_reply_dropped reason=asked_another_kernel kind=completion id_bytes=5",
                                      "event=kernel_reply_dropped reason=asked_another_kernel kind=inspection id_bytes=5"}));
}

TEST(KernelRegistry, AnUnansweredQuestionGivesUpAtItsDeadline) {
  auto clock = std::make_shared<async::ManualClock>();
  async::Runtime runtime(async::RuntimeOptions{2, 1, clock});
  KernelRegistry registry;
  KernelEntry kernel;
  auto [id, slot] = registry.register_waiter(kernel);
  auto waiting = runtime.spawn(slot->wait(std::chrono::seconds(2)));
  ASSERT_TRUE(clock->wait_for_sleepers(1));
  clock->advance(std::chrono::seconds(2));
  auto got = waiting.join_blocking();
  ASSERT_TRUE(got);
  EXPECT_FALSE(got->has_value());
}

TEST(RuntimeInstallSlot, ACancelEmptiesTheSlotAtOnce) {
  RuntimeInstall slot;
  EXPECT_FALSE(slot.cancel());
  async::CancellationToken first;
  auto one = slot.begin(first);
  ASSERT_TRUE(one);
  EXPECT_FALSE(slot.begin(async::CancellationToken()));
  // The first cancel takes the token; the next finds the slot empty.
  EXPECT_TRUE(slot.cancel());
  EXPECT_TRUE(first.is_cancelled());
  EXPECT_FALSE(slot.cancel());
  // A new install is taken while the cancelled one still winds down; the old run's end leaves it be.
  async::CancellationToken second;
  auto two = slot.begin(second);
  ASSERT_TRUE(two);
  EXPECT_NE(*one, *two);
  slot.end(*one);
  EXPECT_FALSE(slot.begin(async::CancellationToken()));
  slot.end(*two);
  EXPECT_FALSE(second.is_cancelled());
  EXPECT_FALSE(slot.cancel());
  // A token the application's shutdown cancelled (stale) is replaced by a new install and still cancelled.
  async::CancellationToken stale;
  ASSERT_TRUE(slot.begin(stale));
  stale.cancel();
  EXPECT_TRUE(slot.cancel());
  ASSERT_TRUE(slot.begin(stale));
  ASSERT_TRUE(slot.begin(async::CancellationToken()));
}

TEST(RuntimeInstallSlot, AResetCancelsEveryRunTokenGivenSoFarAndUntilItEnds) {
  async::CancellationToken application;
  RuntimeInstall slot(application);
  auto a = slot.run_token();
  auto b = slot.run_token();
  std::optional<async::CancellationToken> during;
  {
    RuntimeReset reset(slot);
    EXPECT_TRUE(a.is_cancelled());
    EXPECT_TRUE(b.is_cancelled());
    // A command that starts while the reset waits for the runtime is ended too.
    during = slot.run_token();
    EXPECT_TRUE(during->is_cancelled());
    {
      RuntimeReset second(slot);
    }
    EXPECT_TRUE(slot.run_token().is_cancelled()) << "the first reset is still under way";
  }
  // Runs after it start afresh, and the application's token still ends them.
  auto c = slot.run_token();
  EXPECT_FALSE(c.is_cancelled());
  application.cancel();
  EXPECT_TRUE(c.is_cancelled());
}

}  // namespace
}  // namespace kova::app::python
