// The kernel registry, its reply slots, and the runtime install slot.
#include <gtest/gtest.h>

#include "core/state.hpp"
#include "kova/async/runtime.hpp"
#include "kova/async/task.hpp"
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
  auto [first, first_slot] = registry.register_waiter();
  auto [second, second_slot] = registry.register_waiter();
  EXPECT_EQ(first, "ask-0");
  EXPECT_EQ(second, "ask-1");
  registry.deliver("ask-1", InspectionReply{"doc"});
  registry.deliver("ask-9", InspectionReply{"nobody asked"});
  auto got = runtime.block_on(second_slot->wait(std::chrono::seconds(2)));
  ASSERT_TRUE(got && *got);
  EXPECT_EQ(std::get<InspectionReply>(**got).text, "doc");
  // A removed waiter wakes with nothing, and a later reply finds no one.
  registry.remove_waiter("ask-0");
  auto none = runtime.block_on(first_slot->wait(std::chrono::seconds(2)));
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
  registry.deliver("ask-0", CompletionReply{});
  registry.remove_waiter("ask-0");  // again: nothing happens
}

TEST(KernelRegistry, AnUnansweredQuestionGivesUpAtItsDeadline) {
  auto clock = std::make_shared<async::ManualClock>();
  async::Runtime runtime(async::RuntimeOptions{2, 1, clock});
  KernelRegistry registry;
  auto [id, slot] = registry.register_waiter();
  auto waiting = runtime.spawn(slot->wait(std::chrono::seconds(2)));
  ASSERT_TRUE(clock->wait_for_sleepers(1));
  clock->advance(std::chrono::seconds(2));
  auto got = waiting.join_blocking();
  ASSERT_TRUE(got);
  EXPECT_FALSE(got->has_value());
}

TEST(RuntimeInstallSlot, OneInstallAtATimeUntilItsTaskEnds) {
  RuntimeInstall slot;
  EXPECT_FALSE(slot.cancel());
  async::CancellationToken first;
  auto generation = slot.begin(first);
  ASSERT_TRUE(generation);
  EXPECT_FALSE(slot.begin(async::CancellationToken()));
  EXPECT_TRUE(slot.cancel());
  EXPECT_TRUE(first.is_cancelled());
  // Cancelled but still winding down: the slot stays taken.
  EXPECT_FALSE(slot.begin(async::CancellationToken()));
  slot.end(*generation);
  EXPECT_TRUE(slot.begin(async::CancellationToken()));
}

}  // namespace
}  // namespace kova::app::python
