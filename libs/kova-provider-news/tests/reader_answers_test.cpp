// What the reader process answers of pages and feeds an honest read gives in full: the same as
// the read in this process, every text well-formed and kept as the application keeps it; and
// what it keeps of a read once it is answered.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "kova/provider/news/article.hpp"
#include "kova/provider/news/catalog.hpp"
#include "kova/provider/news/parse.hpp"
#include "kova/provider/news/text_rules.hpp"
#include "kova/testkit/foreign_addresses.hpp"
#include "kova/text/utf8.hpp"
#include "page_read.hpp"
#include "page_reader.hpp"
#include "reader_pool.hpp"
#include "view_tags.hpp"

namespace kova::provider::news {
namespace {

const bool kReaderProgram = (reader::use_program(KOVA_PAGE_READER), true);

auto soon() { return std::chrono::steady_clock::now() + kArticleReadLimit; }

constexpr std::size_t kHuge = std::size_t{3} << 19;  // 1.5 MiB

std::string article_text() {
  std::string text;
  for (int i = 0; i < 8; ++i) text += "<p>The committee kept its target range and said inflation had eased a little.</p>";
  return text;
}

PageRead both_roads(const PageToRead& page) {
  const PageRead here = read_page_now(page, {});
  const PageRead there = reader::read_page_through(page, soon(), {});
  EXPECT_EQ(there, here);
  return there;
}

std::vector<FeedEntry> both_roads(std::string_view feed, std::string_view charset = {}) {
  const auto here = parse::parse_feed(feed, "https://feeds.example/f", charset);
  const auto there = reader::read_feed_through(feed, "https://feeds.example/f", charset, soon(), {});
  EXPECT_TRUE(there.has_value());
  if (!there) return {};
  EXPECT_EQ(*there, here);
  return there->value_or(std::vector<FeedEntry>{});
}

TEST(ReaderAnswers, AReferencePastTheCodePointsReadsAsAReplacement) {
  // The parser writes such a reference as one byte that is not UTF-8.
  const std::string body = "<title>&#11111111111</title>";
  ASSERT_EQ(body.size(), 28u);
  const PageRead read = both_roads({.body = body, .url = "https://a.example/x", .page_url = "https://a.example/x"});
  ASSERT_TRUE(read.view.has_value());
  EXPECT_EQ(read.view->title, "\uFFFD");
  EXPECT_TRUE(read.view->blocked);

  const PageRead in_text = both_roads({.body = "<p>{&#11111111111}{&#111111111111;}</p>" + article_text(),
                                       .url = "https://a.example/x",
                                       .page_url = "https://a.example/x"});
  ASSERT_TRUE(in_text.view.has_value());
  EXPECT_TRUE(in_text.view->html.starts_with("<p>{\uFFFD}{\uFFFD}</p>")) << in_text.view->html.substr(0, 80);
}

// The address a page was read from is the one kova asked about, whatever its bytes (a redirect
// may name one that is not UTF-8).
TEST(ReaderAnswers, TheAddressesAreTheOnesAsked) {
  const PageRead read = both_roads({.body = "<html><head><title>Caf\xc3\xa9</title></head>" + article_text(),
                                    .url = "https://a.example/x",
                                    .page_url = "https://a.example/caf\xe9"});
  ASSERT_TRUE(read.view.has_value());
  EXPECT_EQ(read.view->resolved_url, "https://a.example/caf\xe9");
  EXPECT_FALSE(read.view->blocked);
}

// Numeric references of every kind html5lib's tokenizer cases hold, escaped in feed titles: each
// reads as the HTML standard says.
TEST(ReaderAnswers, NumericReferencesInFeedTitlesRead) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"&#0000;", "\uFFFD"},          {"&#x0000;", "\uFFFD"},      {"&#x110000;", "\uFFFD"},
      {"&#11111111111", "\uFFFD"},    {"&#11111111111;", "\uFFFD"}, {"&#111111111111", "\uFFFD"},
      {"&#xFFFFFFFFFF;", "\uFFFD"},   {"&#xD800;", "\uFFFD"},      {"&#xDFFF;", "\uFFFD"},
      {"&#x80;", "\u20AC"},           {"&#x9F;", "\u0178"},        {"&#x10FFFF;", "\U0010FFFF"},
      {"&#65;", "A"},                 {"&#x41", "A"},              {"&#x1F600;", "\U0001F600"},
      {"&#1114111;", "\U0010FFFF"},   {"&#1114112;", "\uFFFD"},    {"&#x0D;", "\r"},
      {"&#1111111111", "\uFFFD"},     {"&#111111111111111111111", "\uFFFD"},
      {"&#xFFFFFFFFFFFFFFFF;", "\uFFFD"},
  };
  // As many to a feed as a feed read keeps.
  for (std::size_t first = 0; first < cases.size(); first += parse::kEntriesKept) {
    const std::size_t last = std::min(cases.size(), first + parse::kEntriesKept);
    std::string feed = "<?xml version=\"1.0\"?><rss><channel>";
    for (std::size_t i = first; i < last; ++i) {
      std::string escaped;
      for (char c : cases[i].first) escaped += c == '&' ? std::string("&amp;") : std::string(1, c);
      feed += "<item><title>" + std::to_string(i) + " x" + escaped + "y</title></item>";
    }
    feed += "</channel></rss>";
    const auto entries = both_roads(feed);
    ASSERT_EQ(entries.size(), last - first);
    for (std::size_t i = first; i < last; ++i) {
      SCOPED_TRACE(cases[i].first);
      const std::string wanted = cases[i].second == "\r" ? " " : cases[i].second;
      EXPECT_EQ(entries[i - first].title, std::to_string(i) + " x" + wanted + "y");
    }
  }
}

// An address in each place a feed gives a story's link or picture: only a web address is kept
// of it, resolved against the feed as before; the entry itself is kept.
TEST(ReaderAnswers, AFeedsLinksAndPicturesAreWebAddressesOrNone) {
  struct Placement {
    std::string_view name;
    std::string_view head, item;  // "@" stands for the address, "#" for the entry's number
    bool is_picture;
  };
  const Placement placements[] = {
      {"link", "<rss><channel>", "<item><title>#</title><link>@</link></item>", false},
      {"enclosure", "<rss><channel>",
       "<item><title>#</title><link>/s/#</link><enclosure url=\"@\" type=\"image/jpeg\" length=\"1\"/></item>", true},
      {"media:content", "<rss xmlns:media=\"http://search.yahoo.com/mrss/\"><channel>",
       "<item><title>#</title><link>/s/#</link><media:content url=\"@\" medium=\"image\"/></item>", true},
      {"atom:link", "<rss xmlns:atom=\"http://www.w3.org/2005/Atom\"><channel>",
       "<item><title>#</title><atom:link href=\"@\"/></item>", false},
      {"atom entry", "<feed xmlns=\"http://www.w3.org/2005/Atom\">", "<entry><title>#</title><link href=\"@\"/></entry>",
       false},
  };
  // Relative and scheme-relative references, and web addresses, as the feed reader kept them.
  const std::pair<std::string_view, std::string_view> kept[] = {
      {"/story/1", "https://feeds.example/story/1"},
      {"//cdn.example/a.jpg", "https://cdn.example/a.jpg"},
      {"img/a.jpg?w=1&amp;h=2", "https://feeds.example/img/a.jpg?w=1&h=2"},
      {" HTTPS://News.Example/A", "https://news.example/A"},
      {"http://127.0.0.1:8080/x", "http://127.0.0.1:8080/x"},
  };
  for (const auto& p : placements) {
    SCOPED_TRACE(p.name);
    std::vector<std::pair<std::string_view, std::string_view>> cases;
    for (const auto& a : testkit::kForeignAddresses) cases.emplace_back(a.written, "");
    for (const auto& k : kept) cases.push_back(k);
    std::string feed = std::string(p.head);
    for (std::size_t i = 0; i < cases.size(); ++i) {
      std::string item(p.item);
      for (std::size_t at; (at = item.find('#')) != std::string::npos;) item.replace(at, 1, std::to_string(i));
      item.replace(item.find('@'), 1, cases[i].first);
      feed += item;
    }
    feed += p.head.starts_with("<feed") ? "</feed>" : "</channel></rss>";
    const auto entries = both_roads(feed);
    ASSERT_EQ(entries.size(), cases.size()) << feed;
    for (std::size_t i = 0; i < cases.size(); ++i) {
      SCOPED_TRACE(cases[i].first);
      EXPECT_EQ(entries[i].title, std::to_string(i));
      EXPECT_EQ(p.is_picture ? entries[i].image_url : entries[i].link, cases[i].second);
      if (p.is_picture) {
        EXPECT_EQ(entries[i].link, "https://feeds.example/s/" + std::to_string(i));
      } else {
        EXPECT_EQ(entries[i].image_url, "");
      }
      const domain::NewsItem item = entry_to_news_item(entries[i], NewsSource{.name = "Feed"});
      EXPECT_EQ(item.headline, std::to_string(i));
      EXPECT_EQ(p.is_picture ? item.image_url : item.url,
                cases[i].second.empty() ? std::nullopt : std::optional<std::string>(cases[i].second));
    }
  }
}

// A reader that answers addresses that are no web addresses (and references it should have
// resolved) for links and pictures: they are left out on arrival, the entries kept.
TEST(ReaderAnswers, ALyingReadersLinksAndPicturesThatAreNoWebAddressesAreLeftOut) {
  reader::use_program(KOVA_PAGE_READER_STANDIN);
  const auto answered = reader::read_feed_through("<rss><channel><item><title>Honest feed</title></item></channel></rss>",
                                                  "https://feeds.example/f", {}, soon(), {});
  reader::use_program(KOVA_PAGE_READER);
  ASSERT_TRUE(answered.has_value());
  ASSERT_TRUE(answered->has_value());
  const auto& entries = **answered;
  ASSERT_EQ(entries.size(), std::size(testkit::kForeignAddresses) + 4);
  for (std::size_t i = 0; i + 1 < entries.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(entries[i].title, "Lying entry " + std::to_string(i + 1));
    EXPECT_EQ(entries[i].link, "");
    EXPECT_EQ(entries[i].image_url, "");
  }
  EXPECT_EQ(entries.back().title, "Honest entry");
  EXPECT_EQ(entries.back().link, "https://news.example/honest");
  EXPECT_EQ(entries.back().image_url, "https://news.example/honest.jpg");
}

TEST(ReaderAnswers, AFeedCutInItsLastTextKeepsItsLastByte) {
  {
    const auto entries = both_roads("<?xml version=\"1.0\"?><rss><channel><item><title>Price in \xE2\x82\xAC");
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].title, "Price in \u20AC");
  }
  {
    // Cut after the escape to JIS X 0208: the decoder ends there without an error.
    const auto entries = both_roads(
        "<?xml version=\"1.0\" encoding=\"ISO-2022-JP\"?><rss><channel><item><title>Tokyo \x1b$B8=:_\x1b(B close \x1b$B");
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].title, "Tokyo \u73fe\u5728 close");
  }
  {
    // Cut in the middle of a character: the standard's one replacement.
    const auto entries = both_roads("<?xml version=\"1.0\"?><rss><channel><item><title>Price in \xE2\x82");
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].title, "Price in \uFFFD");
  }
}

TEST(ReaderAnswers, LongFieldsOfAPageAreCutAsKept) {
  const std::string huge(kHuge, 'w');
  // Three bytes a character, so that the cut falls inside one.
  std::string wide;
  while (wide.size() < kHuge) wide += "\u20AC";
  struct Case {
    const char* name;
    std::string head;
    std::optional<std::string> domain::NewsArticleView::*field;
  };
  const std::vector<Case> cases = {
      {"title", "<title>" + wide + "</title>", &domain::NewsArticleView::title},
      {"og:title", "<meta property=og:title content=\"" + huge + "\">", &domain::NewsArticleView::title},
      {"author", "<meta name=author content=\"" + wide + "\">", &domain::NewsArticleView::byline},
      {"published time", "<meta property=article:published_time content=\"" + huge + "\">",
       &domain::NewsArticleView::published_at},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string body = "<html><head>" + c.head + "</head><body><article>" + article_text() + "</article></body></html>";
    const PageRead read = both_roads({.body = body, .url = "https://a.example/x", .page_url = "https://a.example/x"});
    ASSERT_TRUE(read.view.has_value());
    const auto& kept = (*read.view).*(c.field);
    ASSERT_TRUE(kept.has_value());
    EXPECT_LE(kept->size(), kTextBytesKept);
    EXPECT_GT(kept->size(), kTextBytesKept - 3);
    EXPECT_TRUE(text::is_valid_utf8(*kept));
    EXPECT_TRUE(c.head.find(*kept) != std::string::npos);
    EXPECT_FALSE(read.view->blocked);
  }
  const PageRead site = both_roads({.body = "<meta property=og:site_name content=\"" + huge + "\">" + article_text(),
                                    .url = "https://a.example/x",
                                    .page_url = "https://a.example/x"});
  ASSERT_TRUE(site.view.has_value());
  EXPECT_EQ(site.view->site, std::string(kTextBytesKept, 'w'));
}

TEST(ReaderAnswers, ConsentFormsAreKeptAsPosted) {
  std::string many = "<form action=/consent method=post>";
  for (int i = 0; i < 5'000; ++i) many += "<input type=hidden name=f" + std::to_string(i) + " value=v" + std::to_string(i) + ">";
  many += "<button name=agree value=yes>Accept all</button></form>";
  const PageToRead page{.body = many,
                        .url = "https://www.paper.example/a",
                        .page_url = "https://consent.paper.example/a",
                        .consent_wanted = true,
                        .consent_host = true};
  const PageRead read = both_roads(page);
  ASSERT_TRUE(read.consent.has_value());
  ASSERT_EQ(read.consent->fields.size(), kConsentFieldsKept);
  EXPECT_EQ(read.consent->fields.back(), (std::pair<std::string, std::string>{"f255", "v255"}));
  EXPECT_TRUE(read.consent->agrees);

  const std::string body = "<form action=/consent method=post><input type=hidden name=token value=\"" +
                           std::string(kHuge, 't') + "\"><button name=agree value=yes>Accept all</button></form>";
  PageToRead one = page;
  one.body = body;
  const PageRead long_value = both_roads(one);
  ASSERT_TRUE(long_value.consent.has_value());
  ASSERT_EQ(long_value.consent->fields.size(), 2u);
  EXPECT_EQ(long_value.consent->fields[0].second, std::string(kConsentValueBytesKept, 't'));
  EXPECT_EQ(long_value.consent->fields[1], (std::pair<std::string, std::string>{"agree", "yes"}));

  // A form kova could not post is no consent to answer: the next one is.
  const std::string unpostable =
      "<form action=\"javascript:consent()\"><button>Accept all</button></form>"
      "<form action=\"/consent?" + std::string(kConsentActionBytesKept, 'q') + "\"><button>Accept all</button></form>"
      "<form action=/consent/ok method=post><button name=agree value=yes>Accept all</button></form>";
  one.body = unpostable;
  const PageRead next = both_roads(one);

  ASSERT_TRUE(next.consent.has_value());
  EXPECT_EQ(next.consent->action, "https://consent.paper.example/consent/ok");
}

TEST(ReaderAnswers, LongFieldsOfAFeedAreCutAsKept) {
  const std::string huge_link = "https://wire.example/" + std::string(kHuge, 'a');
  auto feed_of = [](const std::string& item) {
    return "<?xml version=\"1.0\"?><rss><channel><item>" + item +
           "<pubDate>Tue, 05 Mar 2024 10:20:09 GMT</pubDate></item></channel></rss>";
  };
  auto one = [&](const std::string& item) {
    const auto entries = both_roads(feed_of(item));
    EXPECT_EQ(entries.size(), 1u);
    return entries.empty() ? FeedEntry{} : entries[0];
  };
  EXPECT_EQ(one("<title>" + std::string(kHuge, 't') + "</title>").title, std::string(kTextBytesKept, 't'));
  // An address past what is kept would lead somewhere else cut: it is none.
  EXPECT_EQ(one("<title>link</title><link>" + huge_link + "</link>").link, "");
  EXPECT_EQ(one("<title>guid</title><guid>" + huge_link + "</guid>").link, "");
  const FeedEntry enclosure =
      one("<title>enclosure</title><link>https://wire.example/e</link><enclosure type=\"image/png\" url=\"" + huge_link +
          "\"/>");
  EXPECT_EQ(enclosure.link, "https://wire.example/e");
  EXPECT_EQ(enclosure.image_url, "");
  EXPECT_EQ(one("<title>summary</title><description>" + std::string(kHuge, 's') + "</description>").summary,
            std::string(kSummaryChars, 's'));
  // A summary that is the title stays the title, so that the item has none.
  const FeedEntry same = one("<title>" + std::string(kHuge, 'x') + "</title><description>" + std::string(kHuge, 'x') +
                             "</description>");
  EXPECT_EQ(same.summary, same.title);
  EXPECT_EQ(entry_to_news_item(same, NewsSource{.name = "Wire", .url = "https://feeds.example/f"}).summary,
            std::nullopt);
}

TEST(ReaderAnswers, ANewsSitemapOfManyTickersKeepsTheFirst) {
  std::string tickers;
  for (int i = 0; i < 300; ++i) tickers += (i ? ", NYSE:T" : "NYSE:T") + std::to_string(i);
  tickers += ", NASDAQ:" + std::string(40, 'L');
  const std::string sitemap =
      "<?xml version=\"1.0\"?><urlset xmlns=\"http://www.sitemaps.org/schemas/sitemap/0.9\" "
      "xmlns:news=\"http://www.google.com/schemas/sitemap-news/0.9\"><url><loc>https://wire.example/s</loc><news:news>"
      "<news:title>Three hundred names</news:title><news:publication_date>2024-03-05T10:20:09Z</news:publication_date>"
      "<news:stock_tickers>" + tickers + "</news:stock_tickers></news:news></url></urlset>";
  const auto entries = both_roads(sitemap);
  ASSERT_EQ(entries.size(), 1u);
  ASSERT_EQ(entries[0].symbols.size(), parse::kSymbolsKept);
  EXPECT_EQ(entries[0].symbols.front(), "T0");
  EXPECT_EQ(entries[0].symbols.back(), "T" + std::to_string(parse::kSymbolsKept - 1));
}

// A view past the cap of its HTML is cut where this process cuts it: between blocks, or in a
// first block longer than the cap alone at a character outside a reference.
TEST(ReaderAnswers, LongViewsAreCutAsThisProcessCutsThem) {
  const std::string unit = "Rates & \"spreads\" \u20AC <moved> a l\u00f6t. ";
  std::string paragraph;
  while (paragraph.size() < article::kReaderHtmlCap / 3) paragraph += unit;
  std::string many = "<article>";
  for (int i = 0; i < 5; ++i) many += (i % 2 ? "<h3>" : "<p>") + paragraph + (i % 2 ? "</h3>" : "</p>");
  many += "</article>";
  std::string one = "<article><blockquote>";
  while (one.size() < article::kReaderHtmlCap + 4096) one += unit;
  one += "</blockquote></article>";
  for (std::size_t shift = 0; shift < 6; ++shift) {
    // The cut falls at each byte of a character and of a reference in turn.
    for (const std::string& body : {many, one.substr(0, 22) + std::string(shift, 'x') + one.substr(22)}) {
      const PageRead read = both_roads({.body = body, .url = "https://a.example/x", .page_url = "https://a.example/x"});
      ASSERT_TRUE(read.view.has_value());
      EXPECT_LE(read.view->html.size(), article::kReaderHtmlCap);
      EXPECT_EQ(read.view->notes, std::vector<std::string>{std::string(article::kCutShortNote)});
      const auto wire = article::truncate_text(body, "https://wire.example/s", page::StopWhen{});
      EXPECT_EQ(reader::read_wire_text_through(body, "https://wire.example/s", soon(), {}), wire);
    }
  }
}

// The words of one read are not in the process once the next is answered: the request is
// cleared after its answer.
TEST(ReaderAnswers, AReadLeavesNoWordsOfItsPageInTheProcess) {
  const std::string marker = "unmistakable-words-of-the-first-page";
  // Its words at its end, past where the next request's bytes reach.
  std::string first = article_text();
  while (first.size() < (std::size_t{1} << 20)) first += "<!-- padding of the first page -->";
  first += "<div data-note=\"" + marker + "\"></div>";
  ASSERT_TRUE(reader::read_wire_text_through(first, "https://wire.example/1", soon(), {}).has_value());
  ASSERT_TRUE(reader::read_wire_text_through(article_text(), "https://wire.example/2", soon(), {}).has_value());
  const auto idle = reader::page_pool().idle();
  ASSERT_EQ(idle.size(), 1u);
  const pid_t pid = idle.front();
  std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
  const int mem = ::open(("/proc/" + std::to_string(pid) + "/mem").c_str(), O_RDONLY | O_CLOEXEC);
  if (mem < 0) GTEST_SKIP() << "this system does not let a process read its child's memory";
  std::size_t scanned = 0;
  bool found = false;
  for (std::string line; std::getline(maps, line) && !found;) {
    std::istringstream fields(line);
    std::string range, perms;
    fields >> range >> perms;
    if (perms.size() < 2 || perms[0] != 'r' || perms[1] != 'w') continue;
    const auto dash = range.find('-');
    const std::uint64_t from = std::stoull(range.substr(0, dash), nullptr, 16);
    const std::uint64_t to = std::stoull(range.substr(dash + 1), nullptr, 16);
    std::string bytes(to - from, '\0');
    const ssize_t got = ::pread(mem, bytes.data(), bytes.size(), static_cast<off_t>(from));
    if (got <= 0) continue;
    bytes.resize(static_cast<std::size_t>(got));
    scanned += bytes.size();
    found = bytes.find(marker) != std::string::npos;
  }
  ::close(mem);
  EXPECT_GT(scanned, 0u);
  EXPECT_FALSE(found);
}

using kova::provider::news::test_support::only_view_tags;

// A reader that answers active markup in every place an answer has: its texts reach the view
// escaped, and a block, a level or a form address no read gives refuses the answer.
TEST(ReaderAnswers, ActiveMarkupOfAReaderNeverReachesTheView) {
  reader::use_program(KOVA_PAGE_READER_STANDIN);
  const auto wire = reader::read_wire_text_through(article_text(), "https://wire.example/escaped", soon(), {});
  ASSERT_TRUE(wire.has_value());
  const auto page = reader::read_page_through(
      {.body = article_text(), .url = "https://a.example/escaped", .page_url = "https://a.example/escaped"}, soon(), {});
  ASSERT_TRUE(page.view.has_value());
  for (const auto* view : {&*wire, &*page.view}) {
    EXPECT_TRUE(only_view_tags(view->html)) << view->html;
    EXPECT_TRUE(view->html.starts_with("<p>&lt;p&gt;x&lt;/p&gt;&lt;img src=x onerror=alert(1)&gt;&lt;script&gt;"))
        << view->html.substr(0, 200);
    EXPECT_NE(view->html.find("<h2>&lt;h2 onmouseover=alert(12)&gt;Heading&lt;/h2&gt;</h2>"), std::string::npos);
  }
  for (const char* how : {"unknown-kind", "level", "level-paragraph", "old-html"}) {
    SCOPED_TRACE(how);
    EXPECT_EQ(reader::read_wire_text_through(article_text(), std::string("https://wire.example/") + how, soon(), {}),
              std::nullopt);
    const std::string url = std::string("https://a.example/") + how;
    EXPECT_EQ(reader::read_page_through({.body = "", .url = url, .page_url = url}, soon(), {}), PageRead{});
  }
  for (const char* how : {"consent-script", "consent-data"}) {
    SCOPED_TRACE(how);
    const std::string url = std::string("https://a.example/") + how;
    EXPECT_EQ(reader::read_page_through({.body = "", .url = url, .page_url = url, .consent_wanted = true}, soon(), {}),
              PageRead{});
  }
  reader::use_program(KOVA_PAGE_READER);
}

}  // namespace
}  // namespace kova::provider::news
