// The Nitter RSS reader: the feed test, items, channel title, refusal pages and posts.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "kova/provider/x/parse.hpp"

namespace kova::provider::x {
namespace {

// Checks the path from feed text to posts: parse_feed() yields a page of raw items, and
// parse_post() turns one item into a post or nothing. The fixture feed covers the usual kinds of
// post, while short feeds and items built in place cover limits and malformed input. This base
// address goes into the parse_post() calls and opens the expected image links.
const std::string media = "https://media.example/";

// Binary mode keeps the bytes as they are. A file that cannot be opened gives an empty string, not
// an error.
std::string fixture(const std::string& name) {
  std::ifstream in(std::string(KOVA_TEST_DIR) + "/fixtures/" + name, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Items are numbered from 1, so each has its own id. The tail can be replaced to end the feed in
// broken markup.
std::string feed_of(int items, std::string_view tail = "</channel></rss>") {
  std::string body = "<rss><channel><title>T</title>";
  for (int i = 1; i <= items; ++i)
    body += "<item><title>post " + std::to_string(i) + "</title><guid>" + std::to_string(i) +
            "</guid><pubDate>Thu, 05 Mar 2026 10:00:00 GMT</pubDate></item>";
  return body + std::string(tail);
}

TEST(ParseFeed, FeedTest) {
  EXPECT_TRUE(parse_feed("  \n<rss><channel><item><title>a</title></item></channel></rss>"));
  EXPECT_FALSE(parse_feed("<rss><channel></channel></rss>"));
  EXPECT_FALSE(parse_feed("<html><body><item>x</item></body></html>"));
  // Tag names are matched by case, so "RSS" is not a feed root.
  EXPECT_FALSE(parse_feed("<RSS><channel><item><title>a</title></item></channel></RSS>"));
}

TEST(ParseFeed, FixtureItemsAndTitle) {
  const auto page = parse_feed(fixture("nitter_desk.xml"));
  ASSERT_TRUE(page);
  EXPECT_EQ(page->title, "Example Desk");
  ASSERT_EQ(page->items.size(), 7u);
  EXPECT_EQ(page->items[0].id, "1234567890");
  EXPECT_EQ(page->items[0].title, "Fed holds $spy $QQQ steady");
  EXPECT_EQ(page->items[0].creator, "desk");
  EXPECT_EQ(page->items[0].published_at, "2026-03-05T14:30:00+00:00");
  EXPECT_EQ(page->items[2].description, "<p>yes</p>");
  // parse_feed() keeps items that lack a date or an id and leaves the field empty; dropping them
  // is left to parse_post().
  EXPECT_EQ(page->items[5].published_at, "");
  EXPECT_EQ(page->items[6].id, "");
}

TEST(ParseFeed, LimitsErrorsAndTitles) {
  // A feed gives at most 20 items, so five of the 25 are cut.
  EXPECT_EQ(parse_feed(feed_of(25))->items.size(), 20u);
  // The "<" inside the "bad" tag is a syntax error and ends the reading. The three finished items
  // are kept and the fourth, still open, is lost.
  const auto broken = parse_feed(feed_of(3, "<item><title>open</title><bad <</channel></rss>"));
  ASSERT_TRUE(broken);
  EXPECT_EQ(broken->items.size(), 3u);
  const auto titled = [](std::string title) {
    return parse_feed("<rss><channel><title>" + title + "</title><item><title>a</title></item></channel></rss>")->title;
  };
  EXPECT_EQ(titled("Name / @handle"), "Name");
  // Just the last " / @" part is cut, so a name that contains the same pattern keeps its first
  // part.
  EXPECT_EQ(titled("A / @b / @c"), "A / @b");
}

TEST(ParseFeed, RefusalPage) {
  // The phrase is matched without regard to case, and an item directly under the root is enough.
  const auto one = parse_feed("<rss><item><title>RSS reader NOT YET WHITELISTED</title></item></rss>");
  ASSERT_TRUE(one);
  EXPECT_TRUE(is_refusal_page(*one));
  const auto two =
      parse_feed("<rss><item><title>not yet whitelisted</title></item><item><title>b</title></item></rss>");
  // The phrase counts as a refusal when it is the sole item; beside a second item it is an
  // ordinary post.
  EXPECT_FALSE(is_refusal_page(*two));
}

TEST(ParsePost, FixturePosts) {
  const auto page = parse_feed(fixture("nitter_desk.xml"));
  ASSERT_TRUE(page);
  std::vector<domain::XPost> posts;
  for (const auto& item : page->items)
    if (auto post = parse_post(item, "Desk", "fed", media)) posts.push_back(*post);
  ASSERT_EQ(posts.size(), 5u);
  const auto& first = posts[0];
  EXPECT_EQ(first.kind, domain::XPostKind::Post);
  // The handle keeps the spelling passed in, while the author takes the feed's "desk", which is
  // also the spelling in the link.
  EXPECT_EQ(first.handle, "Desk");
  EXPECT_EQ(first.author, "desk");
  EXPECT_EQ(first.url, "https://x.com/desk/status/1234567890");
  EXPECT_EQ(first.symbols, (std::vector<std::string>{"SPY", "QQQ"}));
  EXPECT_EQ(first.images, (std::vector<std::string>{media + "media/a.jpg", media + "media/b.jpg?x=1&y=2"}));
  EXPECT_EQ(first.category, "fed");
  EXPECT_FALSE(first.has_video);
  EXPECT_EQ(posts[1].kind, domain::XPostKind::Retweet);
  EXPECT_EQ(posts[1].text, "Oil jumps");
  EXPECT_EQ(posts[1].author, "oilwire");
  EXPECT_EQ(posts[2].kind, domain::XPostKind::Reply);
  EXPECT_EQ(posts[2].reply_to, "alice");
  EXPECT_EQ(posts[3].kind, domain::XPostKind::Quote);
  ASSERT_TRUE(posts[3].quoted);
  EXPECT_EQ(*posts[3].quoted, (domain::XQuotedPost{"exampledesk", "Example Desk", "Quoted & text"}));
  EXPECT_TRUE(posts[3].images.empty());  // pictures of the quoted part are not collected
  // An empty text does not drop this post, which has a video; a blank title with no description
  // gives no post at all.
  EXPECT_EQ(posts[4].text, "");
  EXPECT_TRUE(posts[4].has_video);
}

TEST(ParsePost, KindsSymbolsAndImages) {
  // The fields are id, creator, title, description and date. The creator is left empty, so the
  // author falls back to the handle "h".
  const auto post = [](std::string title, std::string description = "") {
    return parse_post(XFeedItem{"1", "", std::move(title), std::move(description), "2026-03-05T10:00:00+00:00"}, "h",
                      "", media);
  };
  // A title that merely opens like a retweet or a reply stays a plain post with its text whole.
  EXPECT_EQ(post("RT by @someone hello")->kind, domain::XPostKind::Post);
  EXPECT_EQ(post("RT by @someone hello")->text, "RT by @someone hello");
  EXPECT_EQ(post("R to @alice")->kind, domain::XPostKind::Post);
  EXPECT_EQ(post("x")->author, "h");
  EXPECT_FALSE(post("   "));
  // Symbols are put in upper case before duplicates are dropped, and three are kept: both
  // spellings of AAPL count once, and NVDA falls past the limit.
  EXPECT_EQ(post("$aapl $AAPL $msft $tsla $nvda")->symbols, (std::vector<std::string>{"AAPL", "MSFT", "TSLA"}));
  // Six letters are too many and give no symbol, while a digit ends the symbol, so "$AB1" gives
  // "AB".
  EXPECT_TRUE(post("$ABCDEF")->symbols.empty());
  EXPECT_EQ(post("$AB1")->symbols, std::vector<std::string>{"AB"});
  std::string five;
  for (int i = 0; i < 5; ++i) five += "<img src=\"/pic/media%2F" + std::to_string(i) + ".jpg\">";
  // Four pictures are kept for each post, so the fifth is dropped.
  EXPECT_EQ(post("x", five)->images.size(), 4u);
  EXPECT_FALSE(parse_post(XFeedItem{"", "", "x", "", "2026"}, "h", "", media));
  EXPECT_FALSE(parse_post(XFeedItem{"1", "", "x", "", ""}, "h", "", media));
  const auto quoted = post("q", "<blockquote><b>No handle here</b>text</blockquote>");
  EXPECT_EQ(quoted->kind, domain::XPostKind::Quote);
  // The block makes the post a quote even when no author can be read from it, so code that handles
  // quotes must test quoted before using it.
  EXPECT_FALSE(quoted->quoted);
}

TEST(CollapseWhitespace, UnicodeSpaces) {
  // The no-break space and the em space count as white space: the mixed run between the letters
  // becomes one blank, and both ends are trimmed.
  EXPECT_EQ(collapse_whitespace("\u00a0 a \u2003\n b\t"), "a b");
  EXPECT_EQ(collapse_whitespace(""), "");
}

}  // namespace
}  // namespace kova::provider::x
