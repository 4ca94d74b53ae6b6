// The window's output road: answers ahead of channel messages, scripts of a bounded size and
// number with the page, room for senders that ask, a wait for those that cannot, and nothing of
// a replaced document kept or handed over.
#include "page_output.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

namespace kova::shell {
namespace {

using namespace std::chrono_literals;

// Generous: a sender thread on two busy cores; the tests assert what happens, never how soon.
constexpr auto kLimit = 60s;

struct Road {
  std::atomic<int> wakes{0};
  PageOutput out{[this] { wakes.fetch_add(1); }};

  // Every script the page would be handed now, each run at once, pieces in the page's order.
  std::vector<std::string> drain() {
    std::vector<std::string> seen;
    for (;;) {
      auto script = out.next();
      if (!script) return seen;
      for (auto& p : script->pieces) seen.push_back(std::move(p));
      out.ran(script->ticket);
    }
  }
};

TEST(PageOutput, AnswersGoAheadOfMessagesAndEachLaneKeepsItsOrder) {
  Road road;
  road.out.show(1);
  road.out.message(1, "m1", false);
  road.out.message(1, "m2", false);
  road.out.answer(1, "a1");
  road.out.message(1, "m3", false);
  road.out.answer(1, "a2");
  EXPECT_EQ(road.wakes.load(), 1);  // one wake until the page is handed what waits
  EXPECT_EQ(road.drain(), (std::vector<std::string>{"a1", "a2", "m1", "m2", "m3"}));
  EXPECT_EQ(road.out.held(), 0u);
  road.out.message(1, "m4", false);
  EXPECT_EQ(road.wakes.load(), 2);
}

TEST(PageOutput, ThePageHoldsAFewScriptsOfABoundedSize) {
  Road road;
  road.out.show(1);
  const std::string piece(PageOutput::kScriptBytes / 4, 'x');
  for (int i = 0; i < 40; ++i) road.out.message(1, piece, false);
  road.out.message(1, std::string(PageOutput::kScriptBytes * 2, 'y'), false);  // larger than a script: alone

  std::vector<PageOutput::Script> with_page;
  while (auto s = road.out.next()) with_page.push_back(std::move(*s));
  ASSERT_EQ(with_page.size(), PageOutput::kScriptsWithPage);
  for (const auto& s : with_page) EXPECT_EQ(s.pieces.size(), 4u);
  // An answer now waits only for the scripts already with the page.
  road.out.answer(1, "answer");
  EXPECT_FALSE(road.out.next());
  const int wakes = road.wakes.load();
  road.out.ran(with_page[0].ticket);
  EXPECT_EQ(road.wakes.load(), wakes + 1);
  auto next = road.out.next();
  ASSERT_TRUE(next);
  EXPECT_EQ(next->pieces.front(), "answer");
  road.out.ran(next->ticket);
  road.out.ran(with_page[1].ticket);
  auto rest = road.drain();
  ASSERT_FALSE(rest.empty());
  EXPECT_EQ(rest.back().size(), PageOutput::kScriptBytes * 2);
  EXPECT_EQ(road.out.held(), 0u);
}

TEST(PageOutput, SendersThatAskGetRoomOnceThePageHasRunWhatItHeld) {
  Road road;
  road.out.show(1);
  const std::string piece(64 << 10, 'x');
  while (road.out.has_room()) road.out.message(1, piece, false);
  std::atomic<int> called{0};
  EXPECT_FALSE(road.out.room_or_call([&] { called.fetch_add(1); }));
  EXPECT_EQ(called.load(), 0);
  road.drain();
  EXPECT_EQ(called.load(), 1);
  EXPECT_TRUE(road.out.has_room());
  EXPECT_TRUE(road.out.room_or_call([&] { called.fetch_add(1); }));
  EXPECT_EQ(called.load(), 1);
}

// A sender that cannot ask waits at the bound: for the page to run what it holds, for a new
// document (its message is then dropped), or for the window's end.
TEST(PageOutput, ASenderThatCannotAskWaitsUntilThePageRunsOrIsGone) {
  enum class Release { Ran, NewDocument, Closed };
  for (Release release : {Release::Ran, Release::NewDocument, Release::Closed}) {
    Road road;
    road.out.show(1);
    const std::string piece(256 << 10, 'x');
    while (road.out.held() + piece.size() <= PageOutput::kHeldBytes) road.out.message(1, piece, false);
    std::atomic<bool> entered{false};
    auto sent = std::async(std::launch::async, [&] {
      entered = true;
      road.out.message(1, "last" + piece, true);
    });
    while (!entered.load()) std::this_thread::yield();
    EXPECT_EQ(sent.wait_for(50ms), std::future_status::timeout);  // it waits while the page holds it all
    std::vector<std::string> seen;
    if (release == Release::Ran) {
      for (bool done = false; !done;) {
        auto more = road.drain();
        seen.insert(seen.end(), more.begin(), more.end());
        done = sent.wait_for(1ms) == std::future_status::ready;
      }
      ASSERT_EQ(sent.wait_for(kLimit), std::future_status::ready);
      auto rest = road.drain();
      seen.insert(seen.end(), rest.begin(), rest.end());
      ASSERT_FALSE(seen.empty());
      EXPECT_TRUE(seen.back().starts_with("last"));
    } else {
      release == Release::NewDocument ? road.out.show(2) : road.out.close();
      ASSERT_EQ(sent.wait_for(kLimit), std::future_status::ready);
      EXPECT_TRUE(road.drain().empty());
      EXPECT_EQ(road.out.held(), 0u);
    }
  }
}

TEST(PageOutput, NothingOfAReplacedDocumentIsKeptOrHandedOver) {
  Road road;
  road.out.show(1);
  road.out.answer(1, "old answer");
  road.out.message(1, "old message", false);
  auto with_page = road.out.next();
  ASSERT_TRUE(with_page);
  road.out.answer(1, "old waiting");
  std::atomic<int> room{0};
  while (road.out.has_room()) road.out.message(1, std::string(64 << 10, 'x'), false);
  EXPECT_FALSE(road.out.room_or_call([&] { room.fetch_add(1); }));

  road.out.show(2);
  EXPECT_EQ(room.load(), 1);
  EXPECT_EQ(road.out.held(), 0u);
  road.out.answer(1, "late old answer");
  road.out.message(1, "late old message", false);
  road.out.message(2, "new message", false);
  road.out.ran(with_page->ticket);  // the old page's script no longer counts
  EXPECT_EQ(road.drain(), (std::vector<std::string>{"new message"}));
  EXPECT_EQ(road.out.held(), 0u);

  road.out.close();
  road.out.answer(2, "after the end");
  EXPECT_TRUE(road.out.has_room());
  EXPECT_TRUE(road.drain().empty());
}

}  // namespace
}  // namespace kova::shell
