// The drawn corpus itself: the same document for the same index, runs of openers in 45 % of
// the documents, and every construct it is meant to hold held by some of its documents.
#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <string_view>

#include "news/news_corpus.hpp"

namespace kova::app::news_corpus {
namespace {

TEST(NewsCorpus, DocumentsAreDrawnFromTheirIndexAlone) {
  EXPECT_EQ(document(12'345), document(12'345));
  EXPECT_NE(document(12'345), document(12'346));
}

TEST(NewsCorpus, TheCorpusHoldsWhatItIsMeantTo) {
  constexpr std::size_t kDocuments = 4'000;
  // The NUL entry gives its length because a view built from the bare literal would stop at the
  // NUL and be empty, and an empty string is found in every document.
  constexpr std::string_view kConstructs[] = {
      "<svg>", "<math>", "<foreignObject>", "<desc>", "<title>", "<annotation-xml encoding=\"text/html\">",
      "<mi>", "<mo>", "<mn>", "<ms>", "<mtext>", "<select", "<option", "<template", "<frameset", "<html",
      "<body", "</a>", "</b>", "</nobr>", "<table", "<td", "<form", "<![CDATA[", "&#x", "&amp;", "<!--",
      "<!DOCTYPE", "<svg><td>", "<math><tfoot>", std::string_view("\0", 1),
  };
  std::size_t with_run = 0;
  std::size_t found[std::size(kConstructs)] = {};
  for (std::size_t i = 0; i < kDocuments; ++i) {
    const Drawn d = draw(i);
    if (d.opener_run > 0) {
      ++with_run;
      EXPECT_GE(d.opener_run, 520u);
      EXPECT_LE(d.opener_run, 1'500u);
      // The shortest run allowed, 520, needs at least 1,042 bytes of html.
      EXPECT_GE(d.html.size(), 2 * d.opener_run + 2);
    }
    // Each find adds 0 or 1, so found[k] counts documents holding the construct, not its
    // occurrences.
    for (std::size_t k = 0; k < std::size(kConstructs); ++k) found[k] += d.html.find(kConstructs[k]) != std::string::npos;
  }
  // Passes for about 1,680 to 1,920 documents with a run out of 4,000.
  EXPECT_NEAR(static_cast<double>(with_run) / kDocuments, 0.45, 0.03);
  for (std::size_t k = 0; k < std::size(kConstructs); ++k) {
    EXPECT_GE(found[k], 10u) << kConstructs[k];
  }
}

TEST(NewsCorpus, EscapedMarkupCarriesNoMarkupOfItsOwn) {
  // Unescaping once gives back the markup; NUL and 0x01 come back as the reference &#xFFFD;, while
  // tab, line breaks and UTF-8 bytes pass unchanged.
  const struct {
    std::string_view html;
    std::string_view escaped;
  } kCases[] = {
      {"<b>&amp;</b>", "&lt;b&gt;&amp;amp;&lt;/b&gt;"},
      {std::string_view("a\0b\x01", 4), "a&amp;#xFFFD;b&amp;#xFFFD;"},
      {"\t\r\n\xc3\xa9", "\t\r\n\xc3\xa9"},
  };
  for (const auto& c : kCases) EXPECT_EQ(xml_escaped(c.html), c.escaped);
}

}  // namespace
}  // namespace kova::app::news_corpus
