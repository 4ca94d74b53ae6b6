// subscribe_x_feed through the dispatcher with a page that falls behind: while the page is busy
// with one update, more updates are published than a subscription holds; the page then gets the
// whole feed as a fresh picture, followed by the updates still held, newest last.
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "command_harness.hpp"
#include "commands/dispatcher.hpp"
#include "core/state.hpp"
#include "kova/json/json.hpp"
#include "kova/shell/invoke.hpp"
#include "kova/testkit/fake_server.hpp"
#include "social/x_feed.hpp"
#include "test_support.hpp"

namespace kova::app::x_feed {
namespace {

TEST(XFeedSubscription, APageThatFellBehindGetsTheWholeFeedThenTheHeldUpdates) {
  test_support::TempDir dir{"kova-x-feed-lag"};
  testkit::FakeServer nitter;  // every account answers 404
  AppConfig config;
  config.endpoints = *Endpoints::with_overrides(R"({"x": ")" + nitter.base_url() + R"("})");
  AppState state{config};
  ASSERT_TRUE(state.install_store(test_support::open_test_store(dir.path())));
  state.install_x_images_dir(dir.path() / "x-images");
  std::mutex mu;
  std::condition_variable cv;
  std::vector<json::Value> seen;
  bool holding = false;
  bool release = false;
  // Ends before what its forwarder writes to.
  test_support::CommandHarness harness(&state);
  const auto slot = harness.reserve();
  auto call = harness.make_call("subscribe_x_feed",
                                R"({"input":{"subscriptionId":"x1","active":true},"onEvent":{"$channel":4}})", "main",
                                slot);
  call.channels = std::make_shared<const shell::Channel::Sink>([&](std::uint64_t, std::string payload) {
    std::unique_lock lock(mu);
    seen.push_back(json::parse(payload).value());
    cv.notify_all();
    // The page is busy with the first update until the test lets it go.
    if (seen.size() == 2) {
      holding = true;
      cv.notify_all();
      cv.wait(lock, [&] { return release; });
    }
  });
  ASSERT_TRUE(dispatch_command(harness.env, call));
  ASSERT_TRUE(harness.wait_answers(slot + 1));
  ASSERT_TRUE(harness.answer(slot).ok) << harness.answer(slot).json;
  {
    std::unique_lock lock(mu);
    // The first refresh (every account refused) is the update the page is busy with.
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(30), [&] { return holding; }));
  }
  auto service = x_feed(state).value();
  constexpr int kPublished = static_cast<int>(UPDATE_CHANNEL_CAPACITY) + 16;
  for (int i = 1; i <= kPublished; ++i) {
    XFeedSnapshot update;
    update.reset = false;
    update.live = true;
    XPost post;
    post.id = std::to_string(i);
    post.handle = "nicktimiraos";
    update.posts.push_back(post);
    ASSERT_TRUE(service->updates.send(std::move(update)));
  }
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(30), [&] {
      if (seen.size() < 3) return false;
      const auto& posts = seen.back().find("posts")->as_array();
      return !posts.empty() && posts[0].find("id")->as_string() == std::to_string(kPublished);
    }));
  }
  std::lock_guard lock(mu);
  ASSERT_GE(seen.size(), 4u);
  EXPECT_TRUE(seen[0].find("reset")->as_bool());  // the picture at subscription
  // The fresh picture: the whole feed, with every source, rather than one missed update.
  EXPECT_TRUE(seen[2].find("reset")->as_bool());
  EXPECT_TRUE(seen[2].find("live")->as_bool());
  EXPECT_EQ(seen[2].find("sources")->as_array().size(), 10u);
  std::size_t resets = 0;
  std::vector<int> ids;
  for (std::size_t i = 3; i < seen.size(); ++i) {
    resets += seen[i].find("reset")->as_bool();
    ids.push_back(std::stoi(seen[i].find("posts")->as_array().at(0).find("id")->as_string()));
  }
  EXPECT_EQ(resets, 0u);
  EXPECT_LE(ids.size(), UPDATE_CHANNEL_CAPACITY);
  EXPECT_GT(ids.front(), 1);  // the oldest updates were dropped for the picture
  for (std::size_t i = 1; i < ids.size(); ++i) EXPECT_EQ(ids[i], ids[i - 1] + 1);
  EXPECT_EQ(ids.back(), kPublished);
  state.cancel_shutdown_token();
}

}  // namespace
}  // namespace kova::app::x_feed
