// The X feed state: merging, the caps, the account synchronisation and the snapshots.
#include <gtest/gtest.h>

#include "social/x_feed.hpp"

namespace kova::app::x_feed {
namespace {

XPost post(std::string id, std::string handle, std::string published_at) {
  XPost p;
  p.id = std::move(id);
  p.handle = std::move(handle);
  p.published_at = std::move(published_at);
  return p;
}

TEST(XFeedState, MergeDropsSeenIdsAndOrdersNewestFirst) {
  XFeedState state;
  // Id 1 comes twice in this batch, so its second copy is dropped too: four posts go in and three
  // come back, in the order 3 (12:00), 1, 2.
  auto fresh = merge_posts(state, {post("1", "a", "2026-03-05T10:00:00+00:00"), post("2", "a", ""),
                                   post("1", "a", "2026-03-05T11:00:00+00:00"), post("3", "a", "2026-03-05T12:00:00+00:00")});
  ASSERT_EQ(fresh.size(), 3u);
  EXPECT_EQ(fresh[0].id, "3");
  EXPECT_EQ(fresh[2].id, "2");  // an empty time sorts last
  // Duplicates are told by id alone; the times x and y differ from the stored ones and change
  // nothing.
  EXPECT_TRUE(merge_posts(state, {post("1", "a", "x"), post("3", "a", "y")}).empty());
  EXPECT_EQ(state.recent_posts.size(), 3u);
}

TEST(XFeedState, CapsOf500PostsAnd5000Ids) {
  XFeedState state;
  std::vector<XPost> batch;
  // Seconds are padded to two digits so that the times sort correctly as text. 501 posts are one
  // over the post cap.
  for (int i = 0; i < 501; ++i) batch.push_back(post(std::to_string(i), "a", "2026-03-05T10:00:" + std::string(i % 60 < 10 ? "0" : "") + std::to_string(i % 60) + "+00:00"));
  merge_posts(state, batch);
  EXPECT_EQ(state.recent_posts.size(), 500u);
  std::vector<XPost> more;
  // 4500 more ids make 5001 in all, one over the id cap, so id 0, the first taken, is forgotten
  // and counts as new when it returns below.
  for (int i = 501; i < 5001; ++i) more.push_back(post(std::to_string(i), "a", "2026-03-04T00:00:00+00:00"));
  merge_posts(state, more);
  EXPECT_EQ(state.seen_ids.size(), 5000u);
  EXPECT_FALSE(state.seen.contains("0"));
  EXPECT_EQ(merge_posts(state, {post("0", "a", "2026-03-06T00:00:00+00:00")}).size(), 1u);
}

TEST(XFeedState, SyncAccountsWithCaseTwins) {
  SharedState shared;
  // Followed handles are lowercased and keep one entry per account, while the feeds are keyed by
  // handle: three accounts give two feeds, and the first twin's name stays.
  const std::vector<domain::XAccount> accounts{{"Desk", "First", ""}, {"desk", "Second", ""}, {"other", "", ""}};
  EXPECT_TRUE(sync_accounts(shared, accounts));
  EXPECT_FALSE(sync_accounts(shared, accounts));
  EXPECT_EQ(shared.value.followed, (std::vector<std::string>{"desk", "desk", "other"}));
  EXPECT_EQ(shared.value.account_feeds.size(), 2u);
  EXPECT_EQ(shared.value.account_feeds.at("desk").display_name, "First");
  EXPECT_EQ(snapshot_from_state(shared.value).sources.size(), 3u);
  merge_posts(shared.value, {post("9", "OTHER", "2026-03-05T10:00:00+00:00")});
  EXPECT_TRUE(sync_accounts(shared, {{"desk", "", ""}}));
  EXPECT_TRUE(shared.value.recent_posts.empty());
  // Unfollowing removes the account's posts but keeps their ids, so merging post 9 again would
  // drop it.
  EXPECT_TRUE(shared.value.seen.contains("9"));
}

TEST(XFeedState, FreshSnapshotAndImageName) {
  const auto snap = snapshot_from_state(XFeedState{});
  EXPECT_TRUE(snap.reset);
  EXPECT_FALSE(snap.live);
  EXPECT_FALSE(snap.fetched_at);
  EXPECT_TRUE(snap.posts.empty());
  EXPECT_EQ(image_cache_file_name("abc"), "ef09e0f4895a251d.img");
}

}  // namespace
}  // namespace kova::app::x_feed
