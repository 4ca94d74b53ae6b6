// Reader views: structured data, text blocks, bot checks, teasers, wire HTML and the cut.
#include "kova/provider/news/article.hpp"

#include <gtest/gtest.h>

#include "kova/text/utf8.hpp"

namespace kova::provider::news::article {
namespace {

// Builds text of exactly `chars` bytes, so that tests can compare text lengths to the character:
// nine letters and a blank, over and over, then cut. words(399) makes 40 groups, 400 bytes, and
// loses the last blank to the cut; words(420) fits 42 groups exactly, so its last blank becomes a
// letter and the last word has ten. The letter tells texts of one page apart.
std::string words(std::size_t chars, char letter = 'w') {
  std::string out;
  while (out.size() < chars) out += std::string(9, letter) + " ";
  out.resize(chars);
  // words(0) leaves the string empty, and back() may not be called on an empty string.
  if (!out.empty() && out.back() == ' ') out.back() = letter;  // no blank at the end to collapse
  return out;
}

TEST(BodyParagraphs, LinesBecomeEscapedParagraphs) {
  // Each line is trimmed before it is wrapped, so the "\r" of a CRLF goes with the blanks, and a
  // line with nothing left gives no paragraph at all.
  EXPECT_EQ(body_paragraphs("First line\n\n  Tom & Jerry  \r\nlast"), "<p>First line</p><p>Tom &amp; Jerry</p><p>last</p>");
  EXPECT_EQ(body_paragraphs(" \n\t\n"), "");
  EXPECT_EQ(body_paragraphs(""), "");
}

TEST(JsonLdArticle, GraphWalkedAndShortBodiesRefused) {
  // Only the first 420 characters of this go into the document. The second line is spelled out
  // again there, in a raw string, so its "\n" is a JSON escape that becomes a line break only when
  // the JSON is read.
  const std::string body = words(420) + "\nSecond <para>";
  const std::string doc = R"({"@context":"https://schema.org","@graph":[{"@type":"WebPage","name":"x"},)"
                          R"({"@type":["NewsArticle"],"headline":"Big story","articleBody":")" +
                          body.substr(0, 420) + R"(\nSecond <para>","author":[{"name":"A. Writer"},{"name":"B. Other"}],)"
                                                R"("datePublished":"2024-03-05T10:00:00Z"}]})";
  // The article is the second node of "@graph" and its "@type" is an array, so both the walk past
  // the WebPage and the array form are needed to find it.
  auto found = json_ld_article(doc);
  ASSERT_TRUE(found.has_value());
  EXPECT_EQ(found->headline, "Big story");
  EXPECT_EQ(found->byline, "A. Writer, B. Other");
  EXPECT_EQ(found->published_at, "2024-03-05T10:00:00Z");
  EXPECT_EQ(found->html, "<p>" + body.substr(0, 420) + "</p><p>Second &lt;para&gt;</p>");

  // The shortest body taken is 400 characters: 399 is refused and 400 accepted. Length does not
  // help a wrong type, as the Recipe with 900 shows.
  EXPECT_FALSE(json_ld_article(R"({"@type":"NewsArticle","articleBody":")" + words(399) + R"("})").has_value());
  EXPECT_TRUE(json_ld_article(R"({"@type":"Article","articleBody":")" + words(400) + R"("})").has_value());
  EXPECT_FALSE(json_ld_article(R"({"@type":"Recipe","articleBody":")" + words(900) + R"("})").has_value());
  EXPECT_FALSE(json_ld_article("not json").has_value());
}

TEST(ExtractArticle, StructuredDataFirst) {
  const std::string page = R"(<html><head><title>Page title</title>
    <meta property="og:site_name" content="The Example"><meta name="author" content="Meta Author">
    <script type="application/ld+json">{"@type":"NewsArticle","headline":"LD headline","articleBody":")" +
                           words(500) + R"(","datePublished":"2024-03-05"}</script></head>
    <body><article><p>short</p></article></body></html>)";
  // The body's own article is just "short", so 500 characters can come only from the structured
  // data. The two addresses differ in their query, so a mix-up of url and resolved_url would show.
  const auto view = extract_article(page, "https://www.example.com/a?x=1", "https://www.example.com/a");
  EXPECT_FALSE(view.blocked);
  EXPECT_EQ(view.url, "https://www.example.com/a?x=1");
  EXPECT_EQ(view.resolved_url, "https://www.example.com/a");
  EXPECT_EQ(view.site, "The Example");
  EXPECT_EQ(view.title, "LD headline");
  // The structured data names no author, so the byline comes from the meta element, while its
  // headline goes before the page's title element.
  EXPECT_EQ(view.byline, "Meta Author");
  EXPECT_EQ(view.published_at, "2024-03-05");
  EXPECT_EQ(view.html, "<p>" + words(500) + "</p>");
  EXPECT_EQ(view.text_length, 500u);
  EXPECT_TRUE(view.notes.empty());
}

TEST(ExtractArticle, TextBlocksOfTheArticleWithoutBoxes) {
  // The texts that must stay out use letters of their own: n for the navigation, s for the share
  // bar, r for the related box. The navigation has 600 characters, more than the whole article, so
  // choosing by length alone would pick the wrong part.
  const std::string page = R"(<html><head><title>Plain</title><meta property="og:title" content="OG title"></head><body>
    <nav><p>)" + words(600, 'n') + R"(</p></nav>
    <article><h2>Sub head</h2><p>)" + words(300) + R"(</p>
      <div class="share-bar"><p>Share this )" + words(200, 's') + R"(</p></div>
      <blockquote>Quoted & said</blockquote><ul><li>)" + words(120) + R"(</li></ul>
      <aside class="related"><p>)" + words(300, 'r') + R"(</p></aside>
      <time datetime="2024-03-05T10:00:00Z">Tuesday</time><span class="byline">By Someone</span>
    </article></body></html>)";
  const auto view = extract_article(page, "https://news.example.org/story", "https://news.example.org/story");
  EXPECT_FALSE(view.blocked);
  EXPECT_EQ(view.title, "OG title");
  EXPECT_EQ(view.byline, "By Someone");
  EXPECT_EQ(view.published_at, "2024-03-05T10:00:00Z");
  // With no og:site_name on the page, the site is the host of the address.
  EXPECT_EQ(view.site, "news.example.org");
  EXPECT_EQ(view.html, "<h2>Sub head</h2><p>" + words(300) + "</p><blockquote>Quoted &amp; said</blockquote><ul><li>" +
                           words(120) + "</li></ul>");
  // The count is of text as read, not of HTML: "Sub head" is 8 and "Quoted & said" 13, its
  // ampersand counting one though the HTML holds "&amp;". The date and the byline add nothing,
  // which makes 441.
  EXPECT_EQ(view.text_length, 8u + 300 + 13 + 120);
}

TEST(ExtractArticle, DensestContainerWithoutAnArticleElement) {
  const std::string page = "<html><body><div id=\"menu\"><p>Home</p></div><div class=\"content\"><p>" + words(250) +
                           "</p><p>" + words(250) + "</p></div></body></html>";
  const auto view = extract_article(page, "https://a.example/x", "https://a.example/x");
  EXPECT_FALSE(view.blocked);
  // 250 + 250: the menu's "Home" is not in the count, nor is anything added for the gap between
  // the paragraphs.
  EXPECT_EQ(view.text_length, 500u);
  EXPECT_EQ(view.html, "<p>" + words(250) + "</p><p>" + words(250) + "</p>");
}

TEST(ExtractArticle, TeasersAndBotChecksAreBlocked) {
  const auto teaser = extract_article("<html><body><article><p>Subscribe to read.</p></article></body></html>",
                                      "https://a.example/x", "https://a.example/x");
  EXPECT_TRUE(teaser.blocked);
  EXPECT_EQ(teaser.html, "");
  EXPECT_EQ(teaser.notes, std::vector<std::string>{std::string(kNoTextNote)});

  // 900 characters are more than the 500 that pass as an article above, so here the title alone
  // makes the page a bot check.
  const auto bot = extract_article("<html><head><title>Just a moment...</title></head><body><p>" + words(900) +
                                       "</p></body></html>",
                                   "https://a.example/x", "https://a.example/x");
  EXPECT_TRUE(bot.blocked);
  EXPECT_EQ(bot.html, "");
  EXPECT_EQ(bot.notes, std::vector<std::string>{std::string(kBotCheckNote)});
}

TEST(ExtractArticle, LongArticlesAreCutBetweenWholeBlocks) {
  std::string page = "<html><body><article>";
  const std::string para = words(1000);
  // Each paragraph is 1000 letters and " & more", 1007 characters of text but 1018 bytes of HTML
  // with "&amp;" and the tags. All 600 come to 610,800 bytes, so this test reaches the cut only
  // while kReaderHtmlCap is below that.
  for (int i = 0; i < 600; ++i) page += "<p>" + para + " &amp; more</p>";
  page += "</article></body></html>";
  const auto view = extract_article(page, "https://a.example/x", "https://a.example/x");
  EXPECT_FALSE(view.blocked);
  EXPECT_LE(view.html.size(), kReaderHtmlCap);
  // A cut inside a paragraph would lose its last word, even if the tag were closed afterwards.
  EXPECT_TRUE(view.html.ends_with("more</p>"));
  EXPECT_EQ(view.notes, std::vector<std::string>{std::string(kCutShortNote)});
  EXPECT_EQ(view.text_length, 600u * 1007);  // the text length is the whole article's
}

TEST(TruncateText, WireHtmlViews) {
  EXPECT_FALSE(truncate_text("<p>" + words(399) + "</p>", "https://x.example/a").has_value());
  auto view = truncate_text("<p>" + words(400) + "</p>", "https://WWW.Wire.example:443/a?b#c");
  ASSERT_TRUE(view.has_value());
  EXPECT_EQ(view->site, "wire.example");
  EXPECT_EQ(view->url, "https://WWW.Wire.example:443/a?b#c");
  EXPECT_EQ(view->title, std::nullopt);
  EXPECT_EQ(view->byline, std::nullopt);
  EXPECT_EQ(view->published_at, std::nullopt);
  EXPECT_FALSE(view->blocked);
  EXPECT_EQ(view->text_length, 400u);
  // Plain text lines are paragraphs.
  auto plain = truncate_text(words(200) + "\n\n" + words(200), "https://x.example/a");
  // Neither paragraph reaches 400 characters alone, so the minimum holds for the whole text and
  // not for each block.
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(plain->html, "<p>" + words(200) + "</p><p>" + words(200) + "</p>");
}

TEST(TruncateText, OneBlockLongerThanTheCapIsCutOutsideMarkupAndClosed) {
  // A single paragraph of escaped ampersands: a cut at the byte limit would split "&amp;".
  std::string text;
  while (text.size() < kReaderHtmlCap) text += "a&b \u00e9 ";
  // The text has at least the cap's bytes even before escaping, and each "a&b é " grows from 7
  // bytes to 11 with "&amp;". As it is one block, no cut between blocks could keep any of it.
  auto view = truncate_text("<p>" + text + "</p>", "https://x.example/a");
  ASSERT_TRUE(view.has_value());
  EXPECT_LE(view->html.size(), kReaderHtmlCap);
  EXPECT_TRUE(view->html.starts_with("<p>"));
  EXPECT_TRUE(view->html.ends_with("</p>"));
  // Takes off the 3 bytes of "<p>" and the 4 of "</p>", 7 in all.
  const std::string inner = view->html.substr(3, view->html.size() - 7);
  // Every reference in the kept text is whole, and the text is still valid UTF-8.
  for (std::size_t at = inner.find('&'); at != std::string::npos; at = inner.find('&', at + 1)) {
    // Near the end compare takes only the bytes that are left, so a reference cut to "&am" counts
    // as different and fails.
    EXPECT_EQ(inner.compare(at, 5, "&amp;"), 0) << at;
  }
  EXPECT_EQ(text::char_count(inner) > 0, true);
  EXPECT_EQ(view->notes, std::vector<std::string>{std::string(kCutShortNote)});
}

}  // namespace
}  // namespace kova::provider::news::article
