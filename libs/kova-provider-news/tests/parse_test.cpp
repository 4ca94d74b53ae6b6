// Feed documents through parse_feed, and entries to news items.
#include "kova/provider/news/parse.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "kova/provider/news/catalog.hpp"
#include "kova/provider/news/text_rules.hpp"

namespace kova::provider::news::parse {
namespace {

std::string fixture(const std::string& name) {
  std::ifstream in(std::string(KOVA_TEST_DIR) + "/fixtures/" + name, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(ParseFeed, Rss) {
  const auto entries = parse_feed(fixture("feed_rss.xml"), "https://wire.example/rss/all.xml");
  ASSERT_EQ(entries.size(), 3u);  // the untitled item is dropped
  EXPECT_EQ(entries[0].title, "Apple beats estimates again");
  EXPECT_EQ(entries[0].link, "https://wire.example/apple");
  EXPECT_EQ(entries[0].summary, "Apple beats estimates again");
  EXPECT_EQ(entries[0].published_at, "2024-03-06T14:00:00+00:00");
  EXPECT_EQ(entries[0].image_url, "https://img.example/apple.png");

  EXPECT_EQ(entries[1].title, "Fed holds rates steady as AT&T's peers & rivals rally");
  EXPECT_EQ(entries[1].link, "https://wire.example/markets/fed-holds?ref=rss&x=1");
  EXPECT_EQ(entries[1].summary, "The central bank kept its target. &amp; more");  // decoded once only
  EXPECT_EQ(entries[1].published_at, "2024-03-05T14:07:09+00:00");
  EXPECT_EQ(entries[1].image_url, "https://img.example/fed.jpg");

  // No DTD is processed: the declared entity stays as text.
  EXPECT_EQ(entries[2].title, "Undated story &boom;");
  EXPECT_EQ(entries[2].published_at, "");
}

TEST(ParseFeed, Rdf) {
  const auto entries = parse_feed(fixture("feed_rdf.xml"), "https://bank.example/rss/index.rdf");
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].title, "Speech by the President");
  EXPECT_EQ(entries[0].link, "https://bank.example/rss/press/2.html");
  EXPECT_EQ(entries[1].title, "Monetary policy decision");
  EXPECT_EQ(entries[1].published_at, "2024-03-07T12:15:00+00:00");
  EXPECT_EQ(entries[1].summary, "The Governing Council decided to keep rates unchanged.");
}

TEST(ParseFeed, Atom) {
  const auto entries = parse_feed(fixture("feed_atom.xml"), "https://tech.example/feeds/main.atom");
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[1].title, "Chip maker soars");
  EXPECT_EQ(entries[1].link, "https://tech.example/stories/chip?src=atom");  // rel alternate, resolved
  EXPECT_EQ(entries[1].published_at, "2024-03-09T08:30:00+00:00");  // published before updated
  EXPECT_EQ(entries[1].summary, "Shares jumped after results.");
  EXPECT_EQ(entries[1].image_url, "https://img.example/chip.jpg");
  EXPECT_EQ(entries[0].title, "Cloud outage hits banks");
  EXPECT_EQ(entries[0].summary, "Several banks reported problems.");
  EXPECT_EQ(entries[0].published_at, "2024-03-10T05:00:00+00:00");
}

TEST(ParseFeed, NewsSitemap) {
  const auto entries = parse_feed(fixture("feed_sitemap.xml"), "https://wire.example/news-sitemap.xml");
  ASSERT_EQ(entries.size(), 1u);  // the url without a news title has no headline
  EXPECT_EQ(entries[0].title, "Oil prices climb as supply tightens");
  EXPECT_EQ(entries[0].link, "https://wire.example/article/oil-prices");
  EXPECT_EQ(entries[0].published_at, "2024-03-11T16:00:00+00:00");
  EXPECT_EQ(entries[0].symbols, (std::vector<std::string>{"XOM", "AAPL"}));
  EXPECT_EQ(entries[0].image_url, "https://img.example/oil.jpg");
}

TEST(ParseFeed, UnreadableAndPartialDocuments) {
  EXPECT_TRUE(parse_feed(fixture("page.html"), "https://x.example/").empty());
  EXPECT_TRUE(parse_feed("", "https://x.example/").empty());
  EXPECT_TRUE(parse_feed("not xml at all", "https://x.example/").empty());
  EXPECT_TRUE(parse_feed("<sitemapindex><sitemap><loc>https://x/1</loc></sitemap></sitemapindex>", "https://x/").empty());
  // What was read before the syntax error is kept, the title of the broken item included.
  const auto entries = parse_feed(fixture("feed_broken.xml"), "https://x.example/");
  ASSERT_EQ(entries.size(), 4u);
  EXPECT_EQ(entries[0].title, "Three");
  EXPECT_EQ(entries[2].title, "One");
  EXPECT_EQ(entries[3].title, "Four");
}

TEST(ParseFeed, OtherCharsets) {
  const auto entries = parse_feed(fixture("feed_cp1252.xml"), "https://wire.example/");
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].title, "\u201cCaf\u00e9\u201d prices \u2013 up");
  const std::string latin1 =
      "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><rss><channel><item><title>Z\xfcrich</title></item></channel></rss>";
  EXPECT_EQ(parse_feed(latin1, "https://x/").at(0).title, "Z\u00fcrich");
  // UTF-16 with a byte-order mark.
  std::string utf16 = "\xff\xfe";
  for (char c : std::string("<rss><channel><item><title>Wide</title></item></channel></rss>")) {
    utf16.push_back(c);
    utf16.push_back('\0');
  }
  EXPECT_EQ(parse_feed(utf16, "https://x/").at(0).title, "Wide");
}

TEST(ParseFeed, LatestTwentyKeptUndatedDroppedFirst) {
  std::string doc = "<rss><channel>";
  for (int i = 0; i < 25; ++i) {
    doc += "<item><title>Story " + std::to_string(i) + "</title>";
    if (i % 5 != 0) doc += "<pubDate>Tue, 05 Mar 2024 10:" + std::string(i < 10 ? "0" : "") + std::to_string(i) + ":00 GMT</pubDate>";
    doc += "</item>";
  }
  doc += "</channel></rss>";
  const auto entries = parse_feed(doc, "https://x/");
  ASSERT_EQ(entries.size(), 20u);
  EXPECT_EQ(entries[0].title, "Story 24");
  // The five undated stories are the ones dropped.
  EXPECT_EQ(entries[19].title, "Story 1");
  for (const auto& e : entries) EXPECT_FALSE(e.published_at.empty()) << e.title;
}

TEST(ResolveUrl, References) {
  struct Case {
    std::string base, ref, out;
  };
  const Case cases[] = {
      {"https://a.example/x/y.xml", "https://b.example/z", "https://b.example/z"},
      {"https://a.example/x/y.xml", "//c.example/z", "https://c.example/z"},
      {"https://a.example/x/y.xml?q=1", "/root?p", "https://a.example/root?p"},
      {"https://a.example/x/y.xml", "z.html", "https://a.example/x/z.html"},
      {"https://a.example/x/y/z.xml", "../w", "https://a.example/x/w"},
      {"https://a.example", "w", "https://a.example/w"},
      {"https://a.example/x/y.xml", "?q=2", "https://a.example/x/y.xml?q=2"},
      {"https://a.example/x/y.xml#f", "#g", "https://a.example/x/y.xml#g"},
      {"https://a.example/x/", "./", "https://a.example/x/"},
      {"https://a.example/x/", "mailto:a@b", "mailto:a@b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.base + " + " + c.ref);
    EXPECT_EQ(resolve_url(c.base, c.ref), c.out);
  }
}

}  // namespace
}  // namespace kova::provider::news::parse

namespace kova::provider::news {
namespace {

TEST(EntryToNewsItem, FieldsFromEntryAndSource) {
  const NewsSource source{.name = "PR Wire", .url = "https://pr.example/feed", .category = "press-release",
                          .source_type = "press-release", .region = "", .tier = NewsFeedTier::Priority};
  FeedEntry entry{.title = "Breaking: Acme to acquire Widget Co",
                  .link = "https://pr.example/1",
                  .summary = std::string(600, 'x'),
                  .published_at = "2024-03-05T14:07:09+00:00",
                  .symbols = {"ACME"}};
  auto item = entry_to_news_item(entry, source);
  EXPECT_EQ(item.id, headline_fingerprint(entry.title));
  EXPECT_EQ(item.headline, entry.title);
  EXPECT_EQ(item.summary, std::string(500, 'x'));
  EXPECT_EQ(item.url, "https://pr.example/1");
  EXPECT_EQ(item.source, "PR Wire");
  EXPECT_EQ(item.source_kind, domain::NewsSourceKind::Rss);
  EXPECT_EQ(item.category, "press-release");
  EXPECT_EQ(item.source_type, "press-release");
  EXPECT_EQ(item.region, std::nullopt);
  EXPECT_EQ(item.symbols, std::vector<std::string>{"ACME"});
  EXPECT_EQ(item.image_url, std::nullopt);
  EXPECT_EQ(item.impact, domain::NewsImpact::Breaking);

  entry.summary = entry.title;  // a summary that repeats the headline is left out
  EXPECT_EQ(entry_to_news_item(entry, source).summary, std::nullopt);
  entry.summary = "";
  entry.link = "";
  item = entry_to_news_item(entry, source);
  EXPECT_EQ(item.summary, std::nullopt);
  EXPECT_EQ(item.url, std::nullopt);
  entry.summary = std::string(499, 'y') + "\u00e9\u00e9";  // characters, not bytes
  EXPECT_EQ(entry_to_news_item(entry, source).summary, std::string(499, 'y') + "\u00e9");
}

}  // namespace
}  // namespace kova::provider::news
