// The addresses of feed entries through parse_feed: links, permalink guids, Atom hrefs, sitemap
// locations and pictures keep every "&" of their query, bare or escaped, in RSS, RDF and Atom.
#include <gtest/gtest.h>

#include <string>

#include "kova/provider/news/parse.hpp"

namespace kova::provider::news::parse {
namespace {

constexpr std::string_view kQuery = "https://example.com/a?id=1&region=us&section=2&copy=1";

struct Case {
  const char* name;
  std::string document;
  std::string link;
};

std::string rss_item(const std::string& inside) {
  return "<?xml version=\"1.0\"?><rss version=\"2.0\"><channel><title>T</title><item><title>Story</title>" + inside +
         "</item></channel></rss>";
}

std::string rdf_item(const std::string& inside) {
  return "<?xml version=\"1.0\"?><rdf:RDF xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\" "
         "xmlns=\"http://purl.org/rss/1.0/\"><item><title>Story</title>" +
         inside + "</item></rdf:RDF>";
}

std::string atom_entry(const std::string& inside) {
  return "<?xml version=\"1.0\"?><feed xmlns=\"http://www.w3.org/2005/Atom\"><title>T</title><entry><title>Story</title>" +
         inside + "</entry></feed>";
}

const std::string kBare(kQuery);
const std::string kEscaped = "https://example.com/a?id=1&amp;region=us&amp;section=2&amp;copy=1";
const std::string kNumeric = "https://example.com/a?id=1&#38;region=us&#x26;section=2&#38;copy=1";

TEST(FeedAddresses, KeepTheQueryAsTheFeedWroteIt) {
  const std::string want(kQuery);
  const Case cases[] = {
      {"rss link bare", rss_item("<link>" + kBare + "</link>"), want},
      {"rss link escaped", rss_item("<link>" + kEscaped + "</link>"), want},
      {"rss link numeric", rss_item("<link>" + kNumeric + "</link>"), want},
      {"rss link in cdata", rss_item("<link><![CDATA[" + kBare + "]]></link>"), want},
      {"rss link around white space", rss_item("<link>\n  " + kBare + "\n</link>"), want},
      {"rss guid bare", rss_item("<guid>" + kBare + "</guid>"), want},
      {"rss guid escaped", rss_item("<guid isPermaLink=\"true\">" + kEscaped + "</guid>"), want},
      {"rss atom link bare", rss_item("<atom:link xmlns:atom=\"http://www.w3.org/2005/Atom\" href=\"" + kBare + "\"/>"), want},
      {"rss atom link escaped", rss_item("<atom:link xmlns:atom=\"http://www.w3.org/2005/Atom\" href=\"" + kEscaped + "\"/>"),
       want},
      {"rdf link bare", rdf_item("<link>" + kBare + "</link>"), want},
      {"rdf link escaped", rdf_item("<link>" + kEscaped + "</link>"), want},
      {"atom href bare", atom_entry("<link rel=\"alternate\" href=\"" + kBare + "\"/>"), want},
      {"atom href escaped", atom_entry("<link href=\"" + kEscaped + "\"/>"), want},
      // Only what XML defines is a reference in an address: an HTML name stays as written, and
      // an escaped "&amp;" is decoded once.
      {"html names stay", rss_item("<link>https://example.com/?a=&copy;&reg&nbsp;</link>"),
       "https://example.com/?a=&copy;&reg&nbsp;"},
      // Decoded once, then written as a URL is: what a query may not hold percent-encoded.
      {"escaped once", rss_item("<link>https://example.com/?q=&amp;amp;&lt;&gt;&quot;&apos;</link>"),
       "https://example.com/?q=&amp;%3C%3E%22%27"},
      {"numeric without semicolon", rss_item("<link>https://example.com/?a=&#38b&#0;c</link>"),
       "https://example.com/?a=&#38b&#0;c"},
      // Read as a URL parser reads it: a tab or a line break inside dropped, so that a script
      // address stays one and is left out; a space is the path's own, written escaped; a C1
      // control is no white space to collapse but the address's own, left out with it.
      {"tab inside a scheme", rss_item("<link>jav&#x09;ascript:alert(1)</link>"), ""},
      {"line break inside a scheme", rss_item("<link>java&#x0A;script:alert(1)</link>"), ""},
      {"tab inside a scheme, atom", atom_entry("<link href=\"jav&#x09;ascript:alert(1)\"/>"), ""},
      {"space in a relative path", rss_item("<link>a b/c</link>"), "https://example.com/a%20b/c"},
      {"space in an absolute path", atom_entry("<link href=\"https://example.com/a b\"/>"), "https://example.com/a%20b"},
      {"C1 control in a path", rss_item("<link>https://example.com/a\xc2\x85" "b</link>"), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto entries = parse_feed(c.document, "https://example.com/feed.xml");
    ASSERT_TRUE(entries.has_value());
    ASSERT_EQ(entries->size(), 1u);
    EXPECT_EQ((*entries)[0].link, c.link);
  }
}

TEST(FeedAddresses, SitemapLocationsAndPicturesKeepTheirQueryToo) {
  const std::string want(kQuery);
  const std::string sitemap =
      "<?xml version=\"1.0\"?><urlset xmlns=\"http://www.sitemaps.org/schemas/sitemap/0.9\" "
      "xmlns:news=\"http://www.google.com/schemas/sitemap-news/0.9\" "
      "xmlns:image=\"http://www.google.com/schemas/sitemap-image/1.1\"><url><loc>" +
      kBare + "</loc><news:news><news:title>Story</news:title></news:news><image:image><image:loc>" + kEscaped +
      "</image:loc></image:image></url></urlset>";
  const auto mapped = parse_feed(sitemap, "https://example.com/sitemap.xml").value();
  ASSERT_EQ(mapped.size(), 1u);
  EXPECT_EQ(mapped[0].link, want);
  EXPECT_EQ(mapped[0].image_url, want);

  const std::string pictured = rss_item("<link>https://example.com/s</link><media:content "
                                        "xmlns:media=\"http://search.yahoo.com/mrss/\" url=\"" + kBare +
                                        "\" medium=\"image\"/>");
  const auto pictures = parse_feed(pictured, "https://example.com/feed.xml").value();
  ASSERT_EQ(pictures.size(), 1u);
  EXPECT_EQ(pictures[0].image_url, want);
  const std::string enclosed = rss_item("<link>https://example.com/s</link><enclosure type=\"image/jpeg\" url=\"" +
                                        kEscaped + "\"/>");
  EXPECT_EQ(parse_feed(enclosed, "https://example.com/feed.xml").value()[0].image_url, want);
}

TEST(FeedAddresses, TitlesAndSummariesStillReadHtmlReferences) {
  const auto entries = parse_feed(rss_item("<link>" + kBare + "</link><description>A &amp;copy; B &reg; C</description>"),
                                  "https://example.com/feed.xml")
                           .value();
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].summary, "A \u00a9 B \u00ae C");
}

}  // namespace
}  // namespace kova::provider::news::parse
