// Channel posts as news items: headline and summary, promotions, cashtags, impact, source names
// and the line clean-up.
#include <gtest/gtest.h>

#include "kova/provider/news/text_rules.hpp"
#include "kova/provider/telegram/telegram.hpp"

namespace kova::provider::telegram {
namespace {

using domain::ChannelImpactMode;
using domain::NewsImpact;

// Turns literal channel posts into news items and compares the resulting fields, then runs the
// smaller text rules on tables of input and expected output. post() fixes the post's address, time
// and picture, and channel() its names and delivery, so a test varies little beyond the text or
// the impact mode. Both feed post_to_news_item, which gives no item for a promotion or an empty
// text. The tests share only the constant site, whose root starts the story's address, and can run
// in any order.
const PreviewSite site{"https://t.me"};

// Keyword is the default mode, so the tests that do not look at impact can leave it out.
domain::TelegramChannel channel(ChannelImpactMode mode = ChannelImpactMode::Keyword) {
  return {"wire", "Wire", domain::NewsDelivery::FeedOnly, mode};
}

ChannelPost post(std::string text) { return {"wire/42", std::move(text), "2026-03-05T14:30:00+00:00", "https://p/x.jpg"}; }

// The id is the fingerprint of the headline, not the post's address, and the address is the site
// root joined with "wire/42". A single short line leaves the summary empty, because the headline
// already holds the whole text.
TEST(PostToNewsItem, FieldsOfASingleLinePost) {
  const auto item = post_to_news_item(post("Oil jumps as $xom and $CVX rally"), channel(), "Wire", site);
  ASSERT_TRUE(item);
  EXPECT_EQ(item->id, news::headline_fingerprint("Oil jumps as $xom and $CVX rally"));
  EXPECT_EQ(item->headline, "Oil jumps as $xom and $CVX rally");
  EXPECT_FALSE(item->summary);
  EXPECT_EQ(item->url, "https://t.me/wire/42");
  EXPECT_EQ(item->source, "Wire");
  EXPECT_EQ(item->source_kind, domain::NewsSourceKind::Telegram);
  EXPECT_EQ(item->category, "");
  EXPECT_EQ(item->source_type, "wire");
  EXPECT_FALSE(item->region);
  EXPECT_EQ(item->published_at, "2026-03-05T14:30:00+00:00");
  EXPECT_EQ(item->symbols, (std::vector<std::string>{"XOM", "CVX"}));
  EXPECT_EQ(item->image_url, "https://p/x.jpg");
}

// A page's picture is checked where the page is read (the parser's tests); a signed-in account's
// post carries the address of the copy kova saved, which the story keeps.
TEST(PostToNewsItem, TheSavedPictureOfAnAccountsPostIsKept) {
  ChannelPost p = post("Oil jumps");
  p.photo_url = "asset://localhost/home/u/.local/share/com.kova.zirurur/telegram-photos/wire-42.jpg";
  const auto item = post_to_news_item(p, channel(), "Wire", site);
  ASSERT_TRUE(item);
  EXPECT_EQ(item->image_url, p.photo_url);
}

TEST(PostToNewsItem, HeadlineCutAndSummary) {
  const std::string line280(280, 'a');
  // One character over the limit: 280 letters stay whole, while 281 are cut to 277 plus three
  // dots, which is 280 again.
  const std::string line281 = std::string(280, 'a') + "b";
  auto whole = post_to_news_item(post(line280), channel(), "W", site);
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->headline, line280);
  EXPECT_FALSE(whole->summary);
  auto cut = post_to_news_item(post(line281), channel(), "W", site);
  ASSERT_TRUE(cut);
  EXPECT_EQ(cut->headline, std::string(277, 'a') + "...");
  // The summary holds the uncut text, so nothing the headline lost is missing from the story.
  EXPECT_EQ(cut->summary, line281);
  // Characters, not bytes: 281 two-byte letters are cut to 277 of them.
  std::string wide;
  for (int i = 0; i < 281; ++i) wide += "\u00e9";
  auto cut_wide = post_to_news_item(post(wide), channel(), "W", site);
  ASSERT_TRUE(cut_wide);
  // 277 letters of two bytes and three dots make 557 bytes; a cut counted in bytes would give
  // another size and could split a letter.
  EXPECT_EQ(cut_wide->headline.size(), 277u * 2 + 3);
  auto two = post_to_news_item(post("First line\nSecond line"), channel(), "W", site);
  ASSERT_TRUE(two);
  EXPECT_EQ(two->headline, "First line");
  // The summary repeats the first line rather than starting at the second.
  EXPECT_EQ(two->summary, "First line\nSecond line");
}

TEST(PostToNewsItem, Promotions) {
  struct Case {
    std::string headline;
    bool promotion;
  };
  // Whole words decide: "Join us" is a promotion but "Rejoin us" and "Join usual suspects" are
  // not. "Follow" counts when a handle comes after it, even across a no-break space, and not at
  // the end of "Analysts follow".
  const Case cases[] = {
      {"Join us for live coverage", true},
      {"JOIN US", true},
      {"Subscribe to our channel", true},
      {"Please follow @deskwire for more", true},
      {"Follow\u00a0@deskwire", true},
      {"Unions join talks on wages", false},
      {"A follow-up on the rate decision", false},
      {"Streaming service adds subscribers", false},
      {"Analysts follow", false},
      {"Rejoin us", false},
      {"Join usual suspects", false},
      {"join our", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.headline);
    EXPECT_EQ(is_channel_promotion(c.headline), c.promotion);
    // The rule must also act inside post_to_news_item, so each headline is checked through both
    // functions.
    EXPECT_EQ(post_to_news_item(post(c.headline), channel(), "W", site).has_value(), !c.promotion);
  }
  EXPECT_FALSE(post_to_news_item(post(""), channel(), "W", site));
}

TEST(ExtractCashtags, Table) {
  struct Case {
    std::string text;
    std::vector<std::string> symbols;
  };
  // A tag is one to five letters. A sixth letter voids it, so "$ABCDEF" gives nothing rather than
  // ABCDE, while a digit or an apostrophe merely ends it. Duplicates are found after upper-casing,
  // so "$aapl $AAPL" counts once.
  const Case cases[] = {
      {"$A $ab. $ABCDE", {"A", "AB", "ABCDE"}},
      {"$ABCDEF and $1 and $100", {}},
      {"$AB1 $aapl's", {"AB", "AAPL"}},
      {"$aapl $AAPL $msft $tsla $nvda", {"AAPL", "MSFT", "TSLA", "NVDA"}},
      {"$A$B", {"A", "B"}},
      {"$", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(extract_cashtags(c.text), c.symbols);
  }
  const auto item = post_to_news_item(post("$aapl $AAPL $msft $tsla $nvda"), channel(), "W", site);
  ASSERT_TRUE(item);
  // The limit of three belongs to the item: extract_cashtags returns all four symbols for this
  // same text.
  EXPECT_EQ(item->symbols, (std::vector<std::string>{"AAPL", "MSFT", "TSLA"}));
}

// The two fixed modes override the wording: a calm text comes out Breaking under AlwaysBreaking,
// and "BREAKING: war declared" comes out Normal under AlwaysNormal.
TEST(PostToNewsItem, ImpactFollowsTheChannelMode) {
  const std::string calm = "Quarterly newsletter published";
  EXPECT_EQ(post_to_news_item(post(calm), channel(ChannelImpactMode::AlwaysBreaking), "W", site)->impact,
            NewsImpact::Breaking);
  EXPECT_EQ(post_to_news_item(post("BREAKING: war declared"), channel(ChannelImpactMode::AlwaysNormal), "W", site)->impact,
            NewsImpact::Normal);
  EXPECT_EQ(post_to_news_item(post(calm), channel(ChannelImpactMode::Keyword), "W", site)->impact, NewsImpact::Normal);
}

TEST(TitleOrFallback, Table) {
  domain::TelegramChannel c{"  user ", "  Desk  ", domain::NewsDelivery::Off, ChannelImpactMode::Keyword};
  EXPECT_EQ(title_or_fallback(c, "Page"), "Desk");
  c.display_name = "   ";
  EXPECT_EQ(title_or_fallback(c, " Page "), "Page");
  // A page title of spaces counts as missing. The last resort is the stored user name, which keeps
  // its spaces, unlike the two titles before it.
  EXPECT_EQ(title_or_fallback(c, "  "), "  user ");
  EXPECT_EQ(title_or_fallback(c, std::nullopt), "  user ");
}

// One ellipsis at the end of a line goes if white space stands before it, so "kept..." and a lone
// "..." stay and "x ... ..." loses just one. Blank lines are dropped, while leading spaces are
// kept.
TEST(SplitLines, Table) {
  EXPECT_EQ(split_lines("Read more ...\nkept..."), "Read more\nkept...");
  EXPECT_EQ(split_lines("..."), "...");
  EXPECT_EQ(split_lines("tail \u2026  "), "tail");
  EXPECT_EQ(split_lines("  lead\n\nx ... ..."), "  lead\n\nx ...");
}

}  // namespace
}  // namespace kova::provider::telegram
