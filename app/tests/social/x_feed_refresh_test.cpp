// The account refresh against a loopback Nitter fake: outcomes per account, the first full
// snapshot and later updates, accounts unfollowed while fetched, cancellation, and fetches that
// outlive their refresh.
#include <gtest/gtest.h>

#include <optional>

#include "kova/async/runtime.hpp"
#include "kova/async/task.hpp"
#include "kova/testkit/fake_server.hpp"
#include "social/x_feed.hpp"
#include "test_support.hpp"

namespace kova::app::x_feed {
namespace {

std::string feed(const std::string& handle, const std::string& id) {
  return "<rss><channel><title>Name / @" + handle + "</title><item><title>post " + id + "</title><creator>" + handle +
         "</creator><pubDate>Thu, 05 Mar 2026 10:00:0" + id + " GMT</pubDate><guid>" + id + "</guid></item></channel></rss>";
}

struct RefreshTest : ::testing::Test {
  test_support::TempDir dir;
  testkit::FakeServer nitter;
  async::Runtime rt{async::RuntimeOptions{2, 1}};
  std::shared_ptr<XFeedService> service;
  std::optional<async::broadcast::Receiver<XFeedSnapshot>> receiver;

  void SetUp() override {
    nitter.route("GET", "/a/rss", testkit::Reply::text(feed("a", "1"), "application/rss+xml"));
    nitter.route("GET", "/c/rss", testkit::Reply::text(feed("c", "3"), "application/rss+xml"));
    auto built = build_service(test_support::open_test_store(dir.path()), dir.path(),
                               ServiceOptions{nitter.base_url(), "https://media.example/"});
    ASSERT_TRUE(built);
    service = *built;
    receiver = service->updates.subscribe();
  }
  void refresh(std::vector<domain::XAccount> accounts, bool changed, async::CancellationToken token = {}) {
    rt.block_on(refresh_accounts(service->client, service->state, service->updates, token, std::move(accounts), changed));
  }
  std::optional<XFeedSnapshot> published() {
    auto next = receiver->try_recv();
    if (!next) return std::nullopt;
    return std::move(*next);
  }
};

const std::vector<domain::XAccount> three{{"a", "", ""}, {"b", " ", ""}, {"c", "Kept", ""}};

TEST_F(RefreshTest, FirstRefreshIsFullThenUpdatesCarryOnlyNewPosts) {
  sync_accounts(*service->state, three);
  refresh(three, false);
  auto first = published();
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->reset);
  EXPECT_TRUE(first->live);
  ASSERT_EQ(first->posts.size(), 2u);
  EXPECT_EQ(first->posts[0].id, "3");  // newest first
  ASSERT_EQ(first->sources.size(), 3u);
  EXPECT_EQ(first->sources[0].display_name, "Name");  // a blank stored name takes the feed's
  EXPECT_EQ(first->sources[0].posts, 1u);
  EXPECT_EQ(first->sources[1].error,
            "@b could not be read. It may not exist, may be suspended, or may have protected posts.");
  EXPECT_EQ(first->sources[1].display_name, " ");  // a failure changes nothing else
  EXPECT_EQ(first->sources[2].display_name, "Kept");
  EXPECT_FALSE(published());

  nitter.route("GET", "/a/rss", testkit::Reply::text(feed("a", "4"), "application/rss+xml"));
  refresh(three, false);
  auto update = published();
  ASSERT_TRUE(update);
  EXPECT_FALSE(update->reset);
  ASSERT_EQ(update->posts.size(), 1u);
  EXPECT_EQ(update->posts[0].id, "4");
  EXPECT_EQ(update->sources.size(), 3u);
  // A changed account list publishes the whole feed again.
  refresh(three, true);
  auto full = published();
  ASSERT_TRUE(full);
  EXPECT_TRUE(full->reset);
  EXPECT_EQ(full->posts.size(), 3u);
}

TEST_F(RefreshTest, AccountsUnfollowedWhileFetchedLeaveNothingBehind) {
  // "c" is fetched but no longer followed when the outcomes are written.
  sync_accounts(*service->state, {{"a", "", ""}});
  refresh(three, false);
  auto first = published();
  ASSERT_TRUE(first);
  ASSERT_EQ(first->posts.size(), 1u);
  EXPECT_EQ(first->posts[0].handle, "a");
  EXPECT_EQ(first->sources.size(), 1u);
  std::lock_guard lock(service->state->mutex);
  EXPECT_FALSE(service->state->value.account_feeds.contains("c"));
  EXPECT_FALSE(service->state->value.seen.contains("3"));
}

TEST_F(RefreshTest, CancelledRefreshWritesAndPublishesNothing) {
  sync_accounts(*service->state, three);
  async::CancellationToken token;
  token.cancel();
  refresh(three, false, token);
  EXPECT_FALSE(published());
  EXPECT_EQ(nitter.request_count(), 0u);
  std::lock_guard lock(service->state->mutex);
  EXPECT_FALSE(service->state->value.live);
  EXPECT_FALSE(service->state->value.fetched_at);
}

TEST(XFeedRefreshEnd, FetchesOutliveTheirRefreshWithWhatTheyRead) {
  // Both fetches of the first chunk wait on a silent instance when the refresh's task is ended;
  // then the instance goes away and the fetches finish. Each must still hold its client and
  // account (a sanitizer build reports a read of the ended refresh's frame otherwise).
  test_support::TempDir dir;
  std::optional<testkit::FakeServer> nitter(std::in_place);
  testkit::Reply silent;
  silent.never = true;
  nitter->route("GET", "/a/rss", silent);
  nitter->route("GET", "/b/rss", silent);
  auto built = build_service(test_support::open_test_store(dir.path()), dir.path(),
                             ServiceOptions{nitter->base_url(), "https://media.example/"});
  ASSERT_TRUE(built);
  auto service = *built;
  const std::vector<domain::XAccount> two{{"a", "", ""}, {"b", "", ""}};
  sync_accounts(*service->state, two);
  async::Runtime rt{async::RuntimeOptions{2, 1}};
  auto refresh = rt.spawn(
      refresh_accounts(service->client, service->state, service->updates, async::CancellationToken{}, two, false));
  ASSERT_TRUE(nitter->wait_for_requests(2));
  refresh.abort();
  (void)refresh.join_blocking();
  nitter.reset();  // the connections close: each fetch fails and writes its error
  testkit::wait_until([] { return false; }, std::chrono::milliseconds(300));
  rt.shutdown();
}

}  // namespace
}  // namespace kova::app::x_feed
