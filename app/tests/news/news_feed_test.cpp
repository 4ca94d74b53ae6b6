// The live feed's rules: admission (order, bounds, symbols lent to a stored twin), the link key,
// the image address rule, and the three merges' statuses and updates.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kova/provider/news/tag.hpp"
#include "news/news_feed.hpp"

namespace kova::app::news_feed {
namespace {

// The headline is derived from the id, so stories with different ids also differ in headline. The
// date is stored as given, which lets tests pass short forms such as "2026" or "1", or an empty
// string for an undated story.
NewsItem story(std::string id, std::string published_at, std::vector<std::string> symbols = {}) {
  NewsItem item;
  item.id = id;
  item.headline = "Headline " + id;
  item.source = "Wire";
  item.category = "markets";
  item.published_at = std::move(published_at);
  item.symbols = std::move(symbols);
  return item;
}

// Keeps the container's order, so comparing its result checks the order of stories as well as
// which ones are there.
std::vector<std::string> ids(const auto& items) {
  std::vector<std::string> out;
  for (const auto& i : items) out.push_back(i.id);
  return out;
}

TEST(NewsAdmission, NewItemsEnterSortedNewestFirstWithUndatedLast) {
  FeedState feed;
  auto admitted = admit_new_items(feed, {story("a", "2026-01-02T00:00:00+00:00"), story("b", ""),
                                         story("c", "2026-01-03T00:00:00+00:00")});
  EXPECT_EQ(ids(admitted.added), (std::vector<std::string>{"c", "a", "b"}));
  EXPECT_TRUE(admitted.updated.empty());
  EXPECT_EQ(ids(feed.items), (std::vector<std::string>{"c", "a", "b"}));
  // The id queue keeps arrival order (a, b, c) while the items are sorted by date (c, a, b).
  // Arrival order decides which id is forgotten first, so the two must not be sorted together.
  EXPECT_EQ(feed.item_ids, (std::deque<std::string>{"a", "b", "c"}));
}

// Lending symbols needs a twin stored by an earlier batch. Inside one batch the second "a" is
// dropped whole, so AAPL is lost and no update is reported.
TEST(NewsAdmission, SameIdTwiceInOneBatchKeepsTheFirstAndLosesTheSecondsSymbols) {
  FeedState feed;
  auto admitted = admit_new_items(feed, {story("a", "2026-01-02", {"MSFT"}), story("a", "2026-01-02", {"AAPL"})});
  EXPECT_EQ(admitted.added.size(), 1u);
  EXPECT_TRUE(admitted.updated.empty());
  EXPECT_EQ(feed.items.front().symbols, (std::vector<std::string>{"MSFT"}));
}

TEST(NewsAdmission, ASeenStoryLendsItsNewSymbolsOnce) {
  FeedState feed;
  admit_new_items(feed, {story("a", "2026-01-02", {"MSFT"})});
  auto first = admit_new_items(feed, {story("a", "2026-01-02", {"AAPL", "MSFT", "AAPL"})});
  ASSERT_EQ(first.updated.size(), 1u);
  // The stored symbols stay in front and new ones are appended once: MSFT plus {AAPL, MSFT, AAPL}
  // gives {MSFT, AAPL}.
  EXPECT_EQ(first.updated[0].symbols, (std::vector<std::string>{"MSFT", "AAPL"}));
  EXPECT_EQ(feed.items.front().symbols, (std::vector<std::string>{"MSFT", "AAPL"}));
  // AAPL is already on the stored story by now, so the same offer changes nothing and must not be
  // reported as an update.
  auto again = admit_new_items(feed, {story("a", "2026-01-02", {"AAPL"})});
  EXPECT_TRUE(again.added.empty());
  EXPECT_TRUE(again.updated.empty());
  // Without symbols a seen story changes nothing.
  EXPECT_TRUE(admit_new_items(feed, {story("a", "2026-01-02")}).updated.empty());
}

TEST(NewsAdmission, TheFeedKeepsFiveHundredAndTheDroppedStaySeen) {
  FeedState feed;
  std::vector<NewsItem> batch;
  // Adding 1000 gives every suffix four digits, so text order agrees with i: s0 ends in 1000 and
  // is the oldest, s502 ends in 1502 and is the newest. Without the padding, "10" would sort
  // before "9".
  for (int i = 0; i < 503; ++i) batch.push_back(story("s" + std::to_string(i), "2026-01-01T00:00:" + std::to_string(1000 + i)));
  admit_new_items(feed, batch);
  ASSERT_EQ(feed.items.size(), 500u);
  EXPECT_EQ(feed.items.back().id, "s3");  // s0..s2 were the oldest
  // The 2027 date would put s0 at the top if it were admitted. It is refused because its id is
  // still remembered, although the story itself has left the list.
  auto again = admit_new_items(feed, {story("s0", "2027-01-01")});
  EXPECT_TRUE(again.added.empty());
  EXPECT_EQ(feed.items.size(), 500u);
}

TEST(NewsAdmission, AfterFiveThousandAndOneIdsTheFirstIsForgotten) {
  FeedState feed;
  std::vector<NewsItem> batch;
  for (int i = 0; i < 5'001; ++i) batch.push_back(story("s" + std::to_string(i), "2026"));
  admit_new_items(feed, batch);
  // The set answers whether an id was seen and the queue knows which is oldest. Both must shrink
  // together, or an id would stay seen with nothing left to evict it.
  EXPECT_EQ(feed.seen_ids.size(), 5'000u);
  EXPECT_EQ(feed.item_ids.size(), 5'000u);
  EXPECT_FALSE(feed.seen_ids.contains("s0"));
  // This call changes the feed as well as checking it: s0 is remembered again as the newest id,
  // which takes the count past 5,000 and evicts the next oldest.
  EXPECT_EQ(admit_new_items(feed, {story("s0", "2026")}).added.size(), 1u);
  // s0's return pushed s1 out in turn; s2 is still remembered.
  EXPECT_FALSE(feed.seen_ids.contains("s1"));
  EXPECT_TRUE(admit_new_items(feed, {story("s2", "2026")}).added.empty());
}

TEST(NewsLinks, NormalizedKey) {
  struct Case {
    const char* link;
    const char* key;
  };
  // The first row is trimmed, cut at the "?", stripped of all three trailing slashes and
  // lowercased. The cut falls at whichever of "?" and "#" comes first. Lowercasing covers ASCII
  // letters and leaves "Ä" alone. A link that is nothing but a query gives the same empty key as
  // an empty link.
  const Case cases[] = {
      {"  /News/Item///?utm=1#top  ", "/news/item"},
      {"?only=query", ""},
      {"HTTPS://Example.COM/Path/", "https://example.com/path"},
      {"https://example.com/a#frag?x", "https://example.com/a"},
      {"https://example.com/Ä/", "https://example.com/Ä"},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.link);
    EXPECT_EQ(normalize_link(c.link), c.key);
  }
}

TEST(NewsImages, OnlyTheMediaHostsPass) {
  struct Case {
    std::string url;
    bool allowed;
  };
  const Case cases[] = {
      {"https://cdn4.telesco.pe/file/abc.jpg", true},
      {"https://telesco.pe/x", true},
      {"https://cdn-telegram.org", true},
      {"https://user:pw@cdn1.cdn-telegram.org/file/x.jpg?size=m", true},
      {"https://cdn1.telesco.pe:443/file/x.jpg", false},
      {"http://cdn1.telesco.pe/file/x.jpg", false},
      {"HTTPS://cdn1.telesco.pe/file/x.jpg", false},
      {"https://CDN1.TELESCO.PE/file/x.jpg", false},
      {"https://eviltelesco.pe/x.jpg", false},
      {"https://telesco.pe.example.com/x.jpg", false},
      {"https://example.com/x.jpg", false},
      {"https://", false},
      {"https://@/x", false},
      {"https://[::1]/x", false},
      // Read differently by the HTTP client: a backslash or a control character in the authority.
      {"https://evil.example\\@cdn1.telesco.pe/x.jpg", false},
      {"https://evil.example\\.telesco.pe/x.jpg", false},
      {std::string("https://cdn1.telesco.pe\t/x.jpg"), false},
      {std::string("https://a\x01@cdn1.telesco.pe/x.jpg"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(check_image_url(c.url), c.allowed);
  }
}

TEST(NewsMerges, TheFirstMergeResetsWithRestoredItemsThenOnlyChangesFollow) {
  FeedState feed;
  std::vector<NewsItem> restored;
  for (int i = 0; i < 50; ++i) restored.push_back(story("r" + std::to_string(i), "2026-01-01T00:00:00+00:00"));
  // Fills the id set, the id queue and the items together, the state admission itself leaves
  // behind, so restored stories count as seen.
  for (auto& r : restored) {
    feed.seen_ids.insert(r.id);
    feed.item_ids.push_back(r.id);
    feed.items.push_back(r);
  }
  feed.stored_at = "2026-01-01T00:00:00+00:00";
  std::vector<SourcePollResult> cycle{{"Wire", "https://wire.example/rss", NewsFeedTier::Priority,
                                       std::vector<NewsItem>{story("n1", "2026-01-02T00:00:00+00:00")}}};
  auto first = apply_source_results(feed, cycle, "2026-01-02T00:00:01+00:00");
  EXPECT_TRUE(first.update.reset);
  EXPECT_TRUE(first.update.live);
  EXPECT_FALSE(first.update.stored_at.has_value());
  // A reset carries the whole list, 50 restored stories plus n1, while the added list names just
  // the new one.
  EXPECT_EQ(first.update.items.size(), 51u);
  EXPECT_EQ(first.update.items.front().id, "n1");
  EXPECT_EQ(ids(first.added), (std::vector<std::string>{"n1"}));
  // n1 comes back with a shorter date text. It is matched by id, so the different date does not
  // make it an update.
  std::vector<SourcePollResult> next{{"Wire", "https://wire.example/rss", NewsFeedTier::Priority,
                                      std::vector<NewsItem>{story("n1", "2026-01-02"), story("n2", "2026-01-03")}}};
  auto second = apply_source_results(feed, next, "2026-01-02T00:00:02+00:00");
  EXPECT_FALSE(second.update.reset);
  EXPECT_EQ(ids(second.update.items), (std::vector<std::string>{"n2"}));
  ASSERT_EQ(second.update.sources.size(), 1u);
  EXPECT_EQ(second.update.sources[0].items, 2u);  // the size of the batch, seen stories included
  EXPECT_EQ(second.update.fetched_at, "2026-01-02T00:00:02+00:00");
}

TEST(NewsMerges, AFailedSourceKeepsItsCountsAndShowsItsError) {
  FeedState feed;
  apply_source_results(feed, {{"Wire", "u1", NewsFeedTier::Broad, std::vector<NewsItem>{story("a", "1")}}}, "t1");
  // The last field of a poll result holds either the stories or an error text. Here both sources
  // fail: one has an earlier success to keep, the other has never been polled.
  auto merged = apply_source_results(
      feed, {{"Wire", "u1", NewsFeedTier::Broad, std::string("that feed answered 503")},
             {"New", "u2", NewsFeedTier::Priority, std::string("that feed could not be reached")}},
      "t2");
  ASSERT_EQ(merged.update.sources.size(), 2u);
  const auto& kept = merged.update.sources[0];
  EXPECT_EQ(kept.items, 1u);
  EXPECT_EQ(kept.last_success_at, "t1");
  EXPECT_EQ(kept.error, "that feed answered 503");
  const auto& fresh = merged.update.sources[1];
  EXPECT_EQ(fresh.name, "New");
  EXPECT_EQ(fresh.tier, NewsFeedTier::Priority);
  EXPECT_EQ(fresh.items, 0u);
  EXPECT_FALSE(fresh.last_success_at.has_value());
  // The fetch time moves on even though both polls failed and no story came in.
  EXPECT_EQ(merged.update.fetched_at, "t2");
  EXPECT_TRUE(merged.update.items.empty());
}

TEST(NewsMerges, AlpacaPostsCountNewStoriesAndARepeatOnlyRefreshesTheStream) {
  FeedState feed;
  const provider::news::tag::TagLexicon lexicon;
  provider::alpaca::AlpacaNewsItem post{"Acme wins contract", "", {"ACME"}, "2026-01-02T10:00:00Z", std::nullopt, std::nullopt, std::nullopt};
  auto item = alpaca_item(post, lexicon);
  EXPECT_EQ(item.source_kind, domain::NewsSourceKind::Alpaca);
  EXPECT_EQ(item.category, "equities");
  EXPECT_EQ(item.source_type, "press-release");
  auto first = merge_alpaca_item(feed, item, "wss://stream/v1beta1/news", "t1");
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(feed.sources.at("wss://stream/v1beta1/news").items, 1u);
  EXPECT_EQ(feed.sources.at("wss://stream/v1beta1/news").name, kAlpacaStreamName);
  // Set by hand, so the repeat below has an error to clear.
  feed.sources.at("wss://stream/v1beta1/news").error = "the stream ended";
  // No value means there is nothing to send out, yet the call still has an effect: the stream's
  // last success moves to t2 and its error is cleared, while the story count stays at 1.
  EXPECT_FALSE(merge_alpaca_item(feed, item, "wss://stream/v1beta1/news", "t2").has_value());
  const auto& status = feed.sources.at("wss://stream/v1beta1/news");
  EXPECT_EQ(status.items, 1u);
  EXPECT_EQ(status.last_success_at, "t2");
  EXPECT_FALSE(status.error.has_value());
  // Unlike a merge of polled sources, a repeated post leaves the feed's fetch time alone.
  EXPECT_EQ(feed.fetched_at, "t1");
}

TEST(NewsMerges, WireTextsKeepTheFirstTextOfALinkAndSkipOversizedOnes) {
  WireArticleStore store;
  keep_wire_article(store, "https://x.example/a/?q=1", "first");
  keep_wire_article(store, "https://x.example/a#top", "second");
  EXPECT_EQ(store.texts.at("https://x.example/a"), "first");
  // The size limit is inclusive: one byte over is skipped, exactly the limit is kept.
  keep_wire_article(store, "https://x.example/big", std::string(kMaxWireArticleBytes + 1, 'x'));
  EXPECT_FALSE(store.texts.contains("https://x.example/big"));
  keep_wire_article(store, "https://x.example/max", std::string(kMaxWireArticleBytes, 'x'));
  EXPECT_TRUE(store.texts.contains("https://x.example/max"));
  // Two texts are already stored, so 200 more distinct links make 202 and push the store past its
  // cap of 200. The first link kept is among those dropped, and the map and the order queue shrink
  // in step.
  for (int i = 0; i < 200; ++i) keep_wire_article(store, "https://x.example/n" + std::to_string(i), "t");
  EXPECT_EQ(store.texts.size(), 200u);
  EXPECT_EQ(store.order.size(), 200u);
  EXPECT_FALSE(store.texts.contains("https://x.example/a"));
}

}  // namespace
}  // namespace kova::app::news_feed
