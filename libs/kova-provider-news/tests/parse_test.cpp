// Feed documents through parse_feed, and entries to news items.
#include "kova/provider/news/parse.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "kova/provider/news/catalog.hpp"
#include "kova/provider/news/text_rules.hpp"
#include "kova/text/utf8.hpp"

namespace kova::provider::news::parse {
namespace {

// Checks how raw feed bytes become entries and how an entry becomes a news item. Most tests build
// a document, from a file through fixture or from a snippet through rss_item and atom_entry, pass
// it to parse_feed with the feed's own URL, and compare fields of the returned FeedEntry list. An
// empty optional means the document is no feed, while an empty list means a feed with nothing to
// report, and the tests hold the two apart. content_type_charset and resolve_url are also called
// directly, and the last test covers entry_to_news_item. The tests share no state, so they can run
// in any order.
std::string fixture(const std::string& name) {
  // Binary mode hands the parser the bytes as stored, with no newline translation, so the charset
  // is judged on the real content.
  std::ifstream in(std::string(KOVA_TEST_DIR) + "/fixtures/" + name, std::ios::binary);
  std::stringstream s;
  // A file that can't be opened yields an empty string, not an error. parse_feed returns nullopt
  // for that, so a test that calls value() on the result throws std::bad_optional_access and fails
  // there.
  s << in.rdbuf();
  return s.str();
}

// Entries come back newest first with undated ones last: 6 March, 5 March, then the story without
// a date.
TEST(ParseFeed, Rss) {
  const auto entries = parse_feed(fixture("feed_rss.xml"), "https://wire.example/rss/all.xml").value();
  ASSERT_EQ(entries.size(), 3u);  // the untitled item is dropped
  EXPECT_EQ(entries[0].title, "Apple beats estimates again");
  EXPECT_EQ(entries[0].link, "https://wire.example/apple");
  // parse_feed keeps a summary that equals the title; dropping the repeat is left to
  // entry_to_news_item.
  EXPECT_EQ(entries[0].summary, "Apple beats estimates again");
  EXPECT_EQ(entries[0].published_at, "2024-03-06T14:00:00+00:00");
  EXPECT_EQ(entries[0].image_url, "https://img.example/apple.png");

  EXPECT_EQ(entries[1].title, "Fed holds rates steady as AT&T's peers & rivals rally");
  EXPECT_EQ(entries[1].link, "https://wire.example/markets/fed-holds?ref=rss&x=1");
  // Escaped HTML read as HTML: the escaped reference in it is a reference.
  EXPECT_EQ(entries[1].summary, "The central bank kept its target. & more");
  EXPECT_EQ(entries[1].published_at, "2024-03-05T14:07:09+00:00");
  EXPECT_EQ(entries[1].image_url, "https://img.example/fed.jpg");

  // No DTD is processed: the declared entity stays as text.
  EXPECT_EQ(entries[2].title, "Undated story &boom;");
  // A missing date is an empty string, not a made-up time, and it sorts after every dated entry
  // here.
  EXPECT_EQ(entries[2].published_at, "");
}

// No format is passed in: parse_feed has to tell RDF, RSS, Atom and sitemaps apart from the
// document itself.
TEST(ParseFeed, Rdf) {
  const auto entries = parse_feed(fixture("feed_rdf.xml"), "https://bank.example/rss/index.rdf").value();
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].title, "Speech by the President");
  EXPECT_EQ(entries[0].link, "https://bank.example/rss/press/2.html");
  EXPECT_EQ(entries[1].title, "Monetary policy decision");
  EXPECT_EQ(entries[1].published_at, "2024-03-07T12:15:00+00:00");
  EXPECT_EQ(entries[1].summary, "The Governing Council decided to keep rates unchanged.");
}

TEST(ParseFeed, Atom) {
  const auto entries = parse_feed(fixture("feed_atom.xml"), "https://tech.example/feeds/main.atom").value();
  // Newest first again, so the 10 March story is at index 0 and the 9 March one at index 1.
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
  const auto entries = parse_feed(fixture("feed_sitemap.xml"), "https://wire.example/news-sitemap.xml").value();
  ASSERT_EQ(entries.size(), 1u);  // the url without a news title has no headline
  EXPECT_EQ(entries[0].title, "Oil prices climb as supply tightens");
  EXPECT_EQ(entries[0].link, "https://wire.example/article/oil-prices");
  EXPECT_EQ(entries[0].published_at, "2024-03-11T16:00:00+00:00");
  // Vector equality covers order as well as content, so sorting the symbols would fail here: XOM
  // stands before AAPL.
  EXPECT_EQ(entries[0].symbols, (std::vector<std::string>{"XOM", "AAPL"}));
  EXPECT_EQ(entries[0].image_url, "https://img.example/oil.jpg");
}

TEST(ParseFeed, UnreadableAndPartialDocuments) {
  // None of these is a feed: none reads as one (not as a feed without entries).
  EXPECT_EQ(parse_feed(fixture("page.html"), "https://x.example/"), std::nullopt);
  EXPECT_EQ(parse_feed("", "https://x.example/"), std::nullopt);
  EXPECT_EQ(parse_feed("not xml at all", "https://x.example/"), std::nullopt);
  // A sitemap index lists other sitemaps, not articles, so it counts as no feed. A urlset differs:
  // even an empty one reads as a feed in UnreadableIsNotQuiet.
  EXPECT_EQ(parse_feed("<sitemapindex><sitemap><loc>https://x/1</loc></sitemap></sitemapindex>", "https://x/"),
            std::nullopt);
  // What was read before the syntax error is kept, the title of the broken item included.
  const auto entries = parse_feed(fixture("feed_broken.xml"), "https://x.example/").value();
  ASSERT_EQ(entries.size(), 4u);
  EXPECT_EQ(entries[0].title, "Three");
  EXPECT_EQ(entries[2].title, "One");
  EXPECT_EQ(entries[3].title, "Four");
}

TEST(ParseFeed, OtherCharsets) {
  const auto entries = parse_feed(fixture("feed_cp1252.xml"), "https://wire.example/").value();
  ASSERT_EQ(entries.size(), 1u);
  // Curly quotes and the en dash have codes in windows-1252 (0x93, 0x94, 0x96) that are control
  // codes in ISO-8859-1, so reading such bytes as strict Latin-1 would lose them.
  EXPECT_EQ(entries[0].title, "\u201cCaf\u00e9\u201d prices \u2013 up");
  // The byte 0xFC is U+00FC in this charset. The escape ends at the "r" because that is no hex
  // digit; before a letter from a to f the literal would have to be split in two.
  const std::string latin1 =
      "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><rss><channel><item><title>Z\xfcrich</title></item></channel></rss>";
  EXPECT_EQ(parse_feed(latin1, "https://x/").value().at(0).title, "Z\u00fcrich");
  // UTF-16 with a byte-order mark.
  std::string utf16 = "\xff\xfe";
  // Writes each ASCII character as its code followed by a zero byte, which is little-endian UTF-16
  // and matches the mark FF FE: "<" becomes 3C 00. This works for ASCII text alone.
  for (char c : std::string("<rss><channel><item><title>Wide</title></item></channel></rss>")) {
    utf16.push_back(c);
    utf16.push_back('\0');
  }
  // The second byte after the mark's pair is already zero, so the document must be read by its
  // length and not up to a terminator.
  EXPECT_EQ(parse_feed(utf16, "https://x/").value().at(0).title, "Wide");
}

// The stories are written oldest first, so the result shows that sorting comes before the cut:
// keeping the first twenty as written would lose Story 24.
TEST(ParseFeed, LatestTwentyKeptUndatedDroppedFirst) {
  std::string doc = "<rss><channel>";
  for (int i = 0; i < 25; ++i) {
    doc += "<item><title>Story " + std::to_string(i) + "</title>";
    // Stories 0, 5, 10, 15 and 20 get no date. For the others the minute is the story number,
    // padded to two digits: Story 7 is at 10:07, Story 24 at 10:24.
    if (i % 5 != 0) doc += "<pubDate>Tue, 05 Mar 2024 10:" + std::string(i < 10 ? "0" : "") + std::to_string(i) + ":00 GMT</pubDate>";
    doc += "</item>";
  }
  doc += "</channel></rss>";
  const auto entries = parse_feed(doc, "https://x/").value();
  // 25 items less the 5 undated ones leave exactly the 20 that fit, so a single undated entry kept
  // would push out a dated one.
  ASSERT_EQ(entries.size(), 20u);
  EXPECT_EQ(entries[0].title, "Story 24");
  // The five undated stories are the ones dropped.
  EXPECT_EQ(entries[19].title, "Story 1");
  for (const auto& e : entries) EXPECT_FALSE(e.published_at.empty()) << e.title;
}

// Puts inner into a one-item document without escaping it, so the caller decides whether markup
// arrives as references, as CDATA or as real elements. The prolog comes first because an XML
// declaration is valid only at the very start of a document.
std::string rss_item(std::string_view inner, std::string_view prolog = "") {
  return std::string(prolog) + "<rss version=\"2.0\"><channel><item>" + std::string(inner) +
         "<link>https://x.example/1</link></item></channel></rss>";
}
// The link carries no rel attribute, which in Atom means the same as rel="alternate". The default
// namespace on the root applies to inner as well.
std::string atom_entry(std::string_view inner) {
  return "<feed xmlns=\"http://www.w3.org/2005/Atom\"><entry>" + std::string(inner) +
         "<link href=\"https://x.example/1\"/></entry></feed>";
}
// Writes the label and converts nothing: the caller has to supply bytes in that charset, or
// mismatched ones on purpose, as CharsetOrder does.
std::string declared(std::string_view encoding) {
  return "<?xml version=\"1.0\" encoding=\"" + std::string(encoding) + "\"?>";
}

// Feed snippets as a reader sees them: one row per fault of text or charset.
TEST(ParseFeed, SnippetsReadAsAReaderSeesThem) {
  struct Row {
    const char* what;
    // Holds raw bytes, not necessarily UTF-8. Undeclared KOI8-R gives one U+FFFD for each of its
    // three bytes, whereas the cut sequence E2 82, a valid start of a character, gives one for
    // both bytes.
    std::string document;
    // The same title bytes read differently by format: RSS takes them as HTML and yields "AT&T
    // bold 5 < 6", while an Atom title without a type is plain text and keeps the <b> tags.
    std::string headline;
    // Escaped HTML is decoded twice, first as XML and then as HTML: "&amp;amp;" becomes "&amp;"
    // and then "&". A single pass would leave "Tom &amp; Jerry".
    std::string summary;
    std::string date;
  };
  // The row order matters, since the check after the loop takes the attribute row as rows[17]. In
  // the numeric row, 146 is 0x92 and reads as windows-1252, giving U+2019; zero, the surrogate
  // D800 and 1114112, one past the last code point, become U+FFFD.
  const std::vector<Row> rows{
      // Charsets: the declaration decides, latin1 labels read as windows-1252, and undeclared
      // bytes that are not UTF-8 become U+FFFD.
      {"KOI8-R", rss_item("<title>\xeb\xc1\xcb \xc4\xc5\xcc\xc1</title>", declared("KOI8-R")),
       "\u041a\u0430\u043a \u0434\u0435\u043b\u0430", "", ""},
      {"EUC-JP", rss_item("<title>\xc6\xfc\xcb\xdc</title>", declared("EUC-JP")), "\u65e5\u672c", "", ""},
      {"Shift_JIS", rss_item("<title>\x93\xfa\x96\x7b</title>", declared("Shift_JIS")), "\u65e5\u672c", "", ""},
      {"TIS-620", rss_item("<title>\xe4\xb7\xc2</title>", declared("TIS-620")), "\u0e44\u0e17\u0e22", "", ""},
      {"windows-1255", rss_item("<title>\xf9\xec\xe5\xed</title>", declared("windows-1255")),
       "\u05e9\u05dc\u05d5\u05dd", "", ""},
      {"iso-8859-1 as windows-1252", rss_item("<title>don\x92t \xe9t\xe9</title>", declared("iso-8859-1")),
       "don\u2019t \u00e9t\u00e9", "", ""},
      {"latin1 as windows-1252", rss_item("<title>\x93quoted\x94 \x80</title>", declared("latin1")),
       "\u201cquoted\u201d \u20ac", "", ""},
      {"us-ascii as windows-1252", rss_item("<title>it\x92s</title>", declared("US-ASCII")), "it\u2019s", "", ""},
      {"undeclared KOI8-R", rss_item("<title>\xeb\xc1\xcb</title>"), "\ufffd\ufffd\ufffd", "", ""},
      {"UTF-8 with a stray byte", rss_item("<title>Caf\xc3\xa9 \xff ok</title>", declared("utf-8")),
       "Caf\u00e9 \ufffd ok", "", ""},
      {"byte-order mark and a cut sequence", "\xEF\xBB\xBF" + rss_item("<title>a\xe2\x82</title>"), "a\ufffd", "", ""},
      {"a charset nobody knows", rss_item("<title>plain \xc3\xa9</title>", declared("x-nobody-knows")),
       "plain \u00e9", "", ""},
      // Every named reference of the HTML table, numeric references as HTML reads them.
      {"named references", rss_item("<title>Caf&eacute; &aacute; &uuml; a&zwnj;b &hellip;</title>"),
       "Caf\u00e9 \u00e1 \u00fc a\u200cb \u2026", "", ""},
      {"long and two-character names",
       rss_item("<title>&CounterClockwiseContourIntegral; &NotNestedLessLess; &fjlig;</title>"),
       "\u2233 \u2aa1\u0338 fj", "", ""},
      {"legacy names without a semicolon", rss_item("<title>&copy 2024 &amp co</title>"), "\u00a9 2024 & co", "", ""},
      {"numeric references", rss_item("<title>don&#146;t &#x1F600; &#0; &#xD800; &#1114112; &#65</title>"),
       "don\u2019t \U0001F600 \ufffd \ufffd \ufffd A", "", ""},
      {"what is no reference stays", rss_item("<title>AT&T &bogus; &#; &#x; R&D</title>"), "AT&T &bogus; &#; &#x; R&D",
       "", ""},
      {"references in an attribute", rss_item("<title>t</title><enclosure url=\"https://i.example/a?x=1&amp;y=2&copy=3\" type=\"image/png\"/>"),
       "t", "", ""},
      // Escaped HTML is read as HTML, plain text as text.
      {"Atom text is never stripped", atom_entry("<title type=\"text\">History of the &lt;blink&gt; tag</title>"),
       "History of the <blink> tag", "", ""},
      {"Atom text by default", atom_entry("<title>AT&amp;T &lt;b&gt;bold&lt;/b&gt; 5 &lt; 6</title>"),
       "AT&T <b>bold</b> 5 < 6", "", ""},
      {"RSS title as HTML", rss_item("<title>AT&amp;T &lt;b&gt;bold&lt;/b&gt; 5 &lt; 6</title>"), "AT&T bold 5 < 6", "",
       ""},
      {"references in escaped HTML",
       rss_item("<title>t</title><description>Tom &amp;amp; Jerry don&amp;#146;t &amp;eacute;</description>"), "t",
       "Tom & Jerry don\u2019t \u00e9", ""},
      {"Atom html", atom_entry("<title type=\"html\">Tom &amp;amp; Jerry</title><summary type=\"html\">&lt;p&gt;a &amp;lt; b&lt;/p&gt;</summary>"),
       "Tom & Jerry", "a < b", ""},
      {"Atom xhtml",
       atom_entry("<title type=\"xhtml\"><div xmlns=\"http://www.w3.org/1999/xhtml\">Q&amp;A on &lt;b&gt;</div></title>"),
       "Q&A on <b>", "", ""},
      {"a lone less-than sign is text", rss_item("<title>t</title><description><![CDATA[5 < 6 and x <= y]]></description>"),
       "t", "5 < 6 and x <= y", ""},
      {"CDATA is HTML as written", rss_item("<title><![CDATA[Tom &amp; Jerry <i>again</i>]]></title>"),
       "Tom & Jerry again", "", ""},
      // Words stay apart at line breaks and block elements, never at inline ones.
      {"a line break", rss_item("<title>t</title><description>article byline&lt;br&gt;text</description>"), "t",
       "article byline text", ""},
      {"paragraphs",
       rss_item("<title>t</title><description>&lt;p&gt;First paragraph.&lt;/p&gt;&lt;p&gt;Second line&lt;/p&gt;</description>"),
       "t", "First paragraph. Second line", ""},
      {"list items, cells and headings",
       rss_item("<title>t</title><description><![CDATA[<h2>Head</h2><ul><li>one</li><li>two</li></ul><table><tr><td>a</td><td>b</td></tr></table>]]></description>"),
       "t", "Head one two a b", ""},
      {"inline elements join", rss_item("<title>t</title><description><![CDATA[<b>bo</b>ld <a href=x>li</a>nk<script>x()</script>]]></description>"),
       "t", "bold link", ""},
      {"unescaped markup in RSS", rss_item("<title>t</title><description><p>one</p><p>two &amp; three</p></description>"),
       "t", "one two & three", ""},
      {"a dated story", rss_item("<title>Dated</title><pubDate>Tue, 05 Mar 2024 14:07:09 GMT</pubDate>"), "Dated", "",
       "2024-03-05T14:07:09+00:00"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    const auto entries = parse_feed(row.document, "https://x.example/feed");
    // An ASSERT that fails leaves the whole test, so later rows don't run; the EXPECT lines below
    // let the loop go on.
    ASSERT_TRUE(entries.has_value());
    ASSERT_EQ(entries->size(), 1u);
    const FeedEntry& e = entries->front();
    EXPECT_EQ(e.title, row.headline);
    EXPECT_EQ(e.summary, row.summary);
    EXPECT_EQ(e.published_at, row.date);
    EXPECT_TRUE(kova::text::is_valid_utf8(e.title));
  }
  // The attribute's references are decoded; the legacy name before "=" is not.
  const auto with_image = parse_feed(rows[17].document, "https://x.example/feed");
  EXPECT_EQ(with_image.value().at(0).image_url, "https://i.example/a?x=1&y=2&copy=3");
}

// The HTTP charset comes before the declaration; a byte-order mark before both.
TEST(ParseFeed, CharsetOrder) {
  // The bytes are KOI8-R but the label says windows-1251. Both charsets map all three bytes to
  // Cyrillic letters, so the title shows which label was obeyed.
  const std::string koi8 = rss_item("<title>\xeb\xc1\xcb</title>", declared("windows-1251"));
  EXPECT_EQ(parse_feed(koi8, "https://x/", "koi8-r").value().at(0).title, "\u041a\u0430\u043a");
  // Without the third argument the declaration decides, and the same bytes give three other
  // letters.
  EXPECT_EQ(parse_feed(koi8, "https://x/").value().at(0).title, "\u043b\u0411\u041b");
  const std::string utf8 = "\xEF\xBB\xBF" + rss_item("<title>\xc3\xa9</title>");
  // If the HTTP charset won here, C3 A9 would read as two characters instead of one.
  EXPECT_EQ(parse_feed(utf8, "https://x/", "iso-8859-1").value().at(0).title, "\u00e9");
  // A wide label on bytes that are not wide is a wrong label.
  EXPECT_EQ(parse_feed(rss_item("<title>\xc3\xa9</title>", declared("UTF-16")), "https://x/").value().at(0).title,
            "\u00e9");
}

// Markup nested as deep as a feed's bytes allow reads in bounded time and stack: the HTML
// reader takes the fragment up to its 1,025th "<", plain text is walked without recursion.
TEST(ParseFeed, DeeplyNestedMarkup) {
  std::string opens, closes;
  // 200,000 levels make about 1 MB of opening tags, enough to exhaust an ordinary stack if each
  // level cost a nested call.
  for (int i = 0; i < 200000; ++i) {
    opens += "<div>";
    closes += "</div>";
  }
  // Inside CDATA the XML parser sees plain text, so the nesting reaches the HTML reader alone. The
  // tags are left unclosed here.
  const auto escaped = parse_feed(rss_item("<title>t</title><description><![CDATA[Lead text " + opens + "tail]]></description>"),
                                  "https://x/");
  // "tail" comes after 200,000 tags, far past the limit on "<", so it isn't part of the summary.
  EXPECT_EQ(escaped.value().at(0).summary, "Lead text");
  const auto unescaped =
      parse_feed(rss_item("<title>t</title><description>Lead " + opens + "tail" + closes + "</description>"), "https://x/");
  // Real elements in an RSS description are read as HTML too, so the same limit cuts them,
  // although every tag is closed.
  EXPECT_EQ(unescaped.value().at(0).summary, "Lead");
  const auto plain = parse_feed(atom_entry("<title>Deep " + opens + "title" + closes + "</title>"), "https://x/");
  // An Atom title without a type doesn't go through the HTML reader, so no limit applies and the
  // word beneath all the levels is kept.
  EXPECT_EQ(plain.value().at(0).title, "Deep title");
  // A long summary of ordinary markup keeps its first words.
  std::string many = "<p>First words</p>";
  // Each paragraph holds two "<", so the limit falls after 512 of the 2,001 paragraphs. The check
  // looks at the beginning alone and doesn't depend on where the cut lies.
  for (int i = 0; i < 2000; ++i) many += "<p>more</p>";
  const auto long_html = parse_feed(rss_item("<title>t</title><description><![CDATA[" + many + "]]></description>"),
                                    "https://x/");
  EXPECT_TRUE(long_html.value().at(0).summary.starts_with("First words more more")) << long_html.value().at(0).summary;
}

TEST(ParseFeed, ManyAttributesInOneTag) {
  std::string duplicates = "<p";
  for (int i = 0; i < 1'000'000; ++i) duplicates += " a";
  std::string distinct = "<b";
  // Comparing each new name with all earlier ones would take about 20 billion comparisons for
  // 200,000 names. No assertion measures time, so slow handling shows as a long run.
  for (int i = 0; i < 200'000; ++i) distinct += " a" + std::to_string(i);
  // A quoted ">" past the ones read is still inside the tag.
  std::string quoted = "<p";
  // Ending the tag at the first ">" would spill the rest of the quoted values into the summary.
  for (int i = 0; i < 100; ++i) quoted += " q" + std::to_string(i) + "=\"a>b\"";
  struct Case {
    std::string name, item;
    // A pointer to member lets one loop check the title in some cases and the summary in others.
    std::string FeedEntry::*field;
    std::string text;
  };
  // The markup sits in CDATA because XML itself forbids attributes without a value and repeated
  // names. In the last case the tag never closes, and all of it is dropped, leaving the text
  // before it.
  const Case cases[] = {
      {"duplicates in a description", "<title>t</title><description><![CDATA[" + duplicates + ">Lead text</p>]]></description>",
       &FeedEntry::summary, "Lead text"},
      {"distinct ones in a title", "<title><![CDATA[" + distinct + ">Bold</b> title]]></title>", &FeedEntry::title,
       "Bold title"},
      {"quoted values", "<title>t</title><description><![CDATA[" + quoted + ">Lead</p><p>more]]></description>",
       &FeedEntry::summary, "Lead more"},
      {"the tag the text ends in", "<title>t</title><description><![CDATA[Lead " + duplicates + "]]></description>",
       &FeedEntry::summary, "Lead"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto entries = parse_feed(rss_item(c.item), "https://x/");
    ASSERT_TRUE(entries.has_value());
    ASSERT_EQ(entries->size(), 1U);
    EXPECT_EQ(entries->at(0).*c.field, c.text);
  }
}

TEST(ContentTypeCharset, Parameters) {
  // The label is returned in the case it was written in; the parameter name is matched in any
  // case, as the next line shows.
  EXPECT_EQ(content_type_charset("application/rss+xml; charset=KOI8-R"), "KOI8-R");
  EXPECT_EQ(content_type_charset("text/xml;Charset=\"utf-8\" ; q=1"), "utf-8");
  EXPECT_EQ(content_type_charset("text/xml; format=flowed; charset=windows-1255 "), "windows-1255");
  // As a browser reads it: the last media type's, the lines of the field joined.
  EXPECT_EQ(content_type_charset("text/html; charset=koi8-r, text/html; charset=windows-1251"), "windows-1251");
  // The second media type repeats the first without a charset, so the earlier charset carries
  // over. On the next line the type changes, and the charset is dropped with it.
  EXPECT_EQ(content_type_charset("text/xml; charset=koi8-r, text/xml"), "koi8-r");
  EXPECT_EQ(content_type_charset("text/xml; charset=koi8-r, application/rss+xml"), "");
  EXPECT_EQ(content_type_charset("text/xml"), "");
  EXPECT_EQ(content_type_charset(""), "");
}

// A body that is no feed, or breaks off before its first entry, is unreadable; a readable feed
// without a titled entry is a quiet one.
TEST(ParseFeed, UnreadableIsNotQuiet) {
  // The last two bodies do have a feed's root, but they end before any entry was read, so they
  // count as unreadable too.
  for (const char* body : {"", "   ", "<html><body><p>Hello</p></body></html>", "{\"items\": []}",
                           "<?xml version=\"1.0\"?><rss><channel><item><ti", "<rss><channel><item>"}) {
    SCOPED_TRACE(body);
    EXPECT_EQ(parse_feed(body, "https://x/"), std::nullopt);
  }
  // These are complete documents. A title of spaces counts as no title, so its item is left out
  // and the list is empty.
  for (const char* body : {"<rss><channel><title>Quiet</title></channel></rss>",
                           "<feed xmlns=\"http://www.w3.org/2005/Atom\"><title>Q</title></feed>",
                           "<rss><channel><item><title> </title></item></channel></rss>", "<urlset/>"}) {
    SCOPED_TRACE(body);
    const auto entries = parse_feed(body, "https://x/");
    // Must be an ASSERT: the next line dereferences the optional, which is undefined when it is
    // empty.
    ASSERT_TRUE(entries.has_value());
    EXPECT_TRUE(entries->empty());
  }
  // Cut after a whole entry: the entry read is kept.
  const auto cut = parse_feed("<rss><channel><item><title>Kept</title></item><item><ti", "https://x/");
  // The same broken "<ti" gave nullopt above; here one titled item was already complete, which
  // makes the document readable.
  ASSERT_TRUE(cut.has_value());
  EXPECT_EQ(cut->at(0).title, "Kept");
}

// A relative name replaces the last path segment, so "z.html" against /x/y.xml gives /x/z.html. A
// bare query keeps the path, and a bare fragment keeps the path and replaces the old fragment.
TEST(ResolveUrl, References) {
  struct Case {
    std::string base, ref, out;
  };
  // The characters to encode depend on the part of the URL: a backtick is encoded in the path and
  // the fragment but stays in the query, and braces are encoded in the path. Existing percent
  // escapes aren't encoded again. Tabs and line breaks go before the scheme is looked for, so
  // "jav\tascript:" has a scheme, while "jav ascript:" is a relative path.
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
      // Written as a URL is: a space and the characters a path, query or fragment may not hold
      // percent-encoded; tabs and line breaks dropped as a URL parser drops them.
      {"https://a.example/x/", "jav ascript:alert(1)", "https://a.example/x/jav%20ascript:alert(1)"},
      {"https://a.example/x/", "jav\tascript:alert(1)", "javascript:alert(1)"},
      {"https://a.example/x/", "java\nscript:alert(1)", "javascript:alert(1)"},
      {"https://a.example/x/", "a b\"<>`{}.html?q=\" '<>`#f \"<>`",
       "https://a.example/x/a%20b%22%3C%3E%60%7B%7D.html?q=%22%20%27%3C%3E`#f%20%22%3C%3E%60"},
      {"https://a.example/x/", "/a\\b\\c", "https://a.example/a/b/c"},
      {"https://a.example/x/", "https://b.example/a b?c d", "https://b.example/a%20b?c%20d"},
      {"https://a.example/x/", "//b.example/a b", "https://b.example/a%20b"},
      {"https://a.example/x/", "%20already%2F", "https://a.example/x/%20already%2F"},
      {"https://a.example/x/", "\xc3\xa4", "https://a.example/x/\xc3\xa4"},
      // A control stays for the web-address rule to refuse.
      {"https://a.example/x/", "a\x01" "b", "https://a.example/x/a\x01" "b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.base + " + " + c.ref);
    // resolve_url joins and rewrites but doesn't judge the scheme: mailto: and javascript:
    // references come back as absolute URLs.
    EXPECT_EQ(resolve_url(c.base, c.ref), c.out);
  }
}

}  // namespace
}  // namespace kova::provider::news::parse

namespace kova::provider::news {
namespace {

TEST(EntryToNewsItem, FieldsFromEntryAndSource) {
  // The empty region stands for none and comes out as nullopt below, not as an empty string.
  const NewsSource source{.name = "PR Wire", .url = "https://pr.example/feed", .category = "press-release",
                          .source_type = "press-release", .region = "", .tier = NewsFeedTier::Priority};
  // image_url isn't set, so it keeps its empty default, which the item also reports as nullopt.
  FeedEntry entry{.title = "Breaking: Acme to acquire Widget Co",
                  .link = "https://pr.example/1",
                  .summary = std::string(600, 'x'),
                  .published_at = "2024-03-05T14:07:09+00:00",
                  .symbols = {"ACME"}};
  auto item = entry_to_news_item(entry, source);
  // The id comes from the headline, not from the link or source, so the same title from two feeds
  // would get the same id.
  EXPECT_EQ(item.id, headline_fingerprint(entry.title));
  EXPECT_EQ(item.headline, entry.title);
  // The 600 characters are cut to 500, with no ellipsis added.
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
  // The entry is changed in place, so each step builds on the one before: the link emptied here
  // stays empty for the last check.
  entry.summary = "";
  entry.link = "";
  item = entry_to_news_item(entry, source);
  EXPECT_EQ(item.summary, std::nullopt);
  EXPECT_EQ(item.url, std::nullopt);
  // This makes 501 characters in 503 bytes. Cutting to 500 characters keeps one whole accented
  // letter, 501 bytes in all; cutting at 500 bytes would split it.
  entry.summary = std::string(499, 'y') + "\u00e9\u00e9";  // characters, not bytes
  EXPECT_EQ(entry_to_news_item(entry, source).summary, std::string(499, 'y') + "\u00e9");
}

}  // namespace
}  // namespace kova::provider::news
