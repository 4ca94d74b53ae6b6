// Page trees: ordinary pages pass the nesting cap untouched, deep pages are cut to 512 levels
// and still read, a stopped parse gives nothing.
#include "page.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "kova/provider/news/article.hpp"

namespace kova::provider::news::page {
namespace {

std::string repeat(std::string_view piece, std::size_t times) {
  std::string out;
  out.reserve(piece.size() * times);
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

std::string words(std::size_t count) { return repeat("story words ", count); }

std::string fixture(const std::string& name) {
  std::ifstream in(std::string(KOVA_TEST_DIR) + "/fixtures/" + name, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(BoundNesting, OrdinaryPagesAreLeftAsWritten) {
  const std::string cases[] = {
      fixture("page.html"),
      // Elements the parser closes itself: an ordinary page never piles them up.
      "<ul>" + repeat("<li>item <b>bold</b>", 800) + "</ul>",
      "<body>" + repeat("<p>para <i>x</i>", 800) + "</body>",
      "<table>" + repeat("<tr><td>a<td>b", 800) + "</table>",
      "<dl>" + repeat("<dt>term<dd>text", 800) + "</dl>",
      "<select>" + repeat("<option>one", 800) + "</select>",
      repeat("<h2>a<h3>b", 400),
      // Void elements, self-closing svg, script and style text, comments and quoted ">".
      repeat("<br><img src=x><input value='a>b'><hr/>", 800),
      "<svg>" + repeat("<path d=\"M0 0\"/>", 800) + "</svg>",
      "<script>var s = \"" + repeat("<div>", 800) + "\";</script>",
      "<script><!--<script>" + repeat("<div>", 800) + "</script>--></script>",
      "<style>" + repeat("p > a {}", 800) + "</style>",
      "<textarea>" + repeat("<span>", 800) + "</textarea>",
      "<!--" + repeat("<div>", 800) + "-->",
      "<svg><![CDATA[" + repeat("</div>", 800) + "]]></svg>",
      repeat("<span>a</span><div>b</div>", 800),
      repeat("<div>", 500) + "deep but under the cap" + repeat("</div>", 500),
      "<p>a < b and c <3 d</p><p>x</p>",
  };
  for (const auto& page : cases) {
    SCOPED_TRACE(page.substr(0, 80));
    EXPECT_EQ(bound_nesting(page), page);
  }
}

TEST(BoundNesting, ElementsPastTheCapAreUnwrapped) {
  // <html> and <body> are the first two levels; two more elements fit under a cap of 4.
  EXPECT_EQ(bound_nesting("<div><span><b>x<i>y</i></b>z</span></div>", 4), "<div><span>xyz</span></div>");
  EXPECT_EQ(bound_nesting("<div><div><div>x</div>y</div>z</div>w", 4), "<div><div>xy</div>z</div>w");
  // A script past the cap goes whole, so that its text is not read as the page's.
  EXPECT_EQ(bound_nesting("<div><div><script>a<b</script>t</div></div>", 4), "<div><div>t</div></div>");
  // End tags in svg's character data are text; a special element stops an end tag of another.
  EXPECT_EQ(bound_nesting("<div><div><svg><![CDATA[</div></div>]]><g><g><g>x", 6),
            "<div><div><svg><![CDATA[</div></div>]]><g>x");
  EXPECT_EQ(bound_nesting("<span><div></span><span><div></span><span>x", 5), "<span><div></span><span></span><span>x");
  // Void elements take no level.
  EXPECT_EQ(bound_nesting("<div><div><br><img src=a>t</div></div>", 4), "<div><div><br><img src=a>t</div></div>");
}

struct Deep {
  std::string name;
  std::string page;
  bool story_under_the_cap = true;  // the paragraph itself opens within 512 levels
};

std::vector<Deep> deep_pages() {
  constexpr std::size_t kLevels = 100'000;
  return {
      {"spans", "<html><body><article><p>" + words(60) + repeat("<span>", kLevels) + "deep text" +
                    repeat("</span>", kLevels) + "</p></article></body></html>"},
      {"divs", "<html><body><article><p>" + words(60) + "</p>" + repeat("<div>", kLevels) + "deep text" +
                   repeat("</div>", kLevels) + "</article></body></html>"},
      {"unclosed divs", "<article><p>" + words(60) + "</p>" + repeat("<div>x", kLevels)},
      {"self-closed divs", "<article><p>" + words(60) + "</p>" + repeat("<div/>", kLevels)},
      {"divs behind spans", repeat("<span><div>", kLevels / 2) + "<p>" + words(60) + "</p>", false},
      {"cells", repeat("<table><tr><td>", kLevels / 3) + "<p>" + words(60) + "</p>", false},
      // Formatting elements the parser opens again after each paragraph.
      {"reopened formatting", [] {
         std::string p;
         for (int i = 0; i < 3000; ++i) p += "<p><b id=b" + std::to_string(i) + "></p>x";
         return p + "<p>" + words(60) + "</p>";
       }(), false},
  };
}

TEST(DeepPages, AreCutTo512LevelsAndStillRead) {
  for (const auto& deep : deep_pages()) {
    SCOPED_TRACE(deep.name);
    const auto tree = Tree::parse(deep.page);
    ASSERT_TRUE(tree.has_value());
    EXPECT_LE(tree->depth(), kMaxDepth);
    std::string text;
    append_text(tree->root(), text, false);
    EXPECT_NE(text.find(words(60)), std::string::npos);
    const auto view = article::extract_article(deep.page, "https://www.example.com/a", "https://www.example.com/a");
    const auto wire = article::truncate_text(deep.page, "https://www.example.com/a");
    if (deep.story_under_the_cap) {
      EXPECT_FALSE(view.blocked);
      EXPECT_NE(view.html.find("story words"), std::string::npos);
      ASSERT_TRUE(wire.has_value());
      EXPECT_NE(wire->html.find("story words"), std::string::npos);
    }
  }
}

TEST(DeepPages, TextPastTheCapStaysInItsParagraph) {
  const std::string spans = deep_pages()[0].page;
  const auto view = article::extract_article(spans, "https://www.example.com/a", "https://www.example.com/a");
  EXPECT_NE(view.html.find("story words deep text</p>"), std::string::npos);
}

TEST(StoppedParse, GivesNoTree) {
  const std::string page = repeat("<p>some text <b>bold</b> and <a href=x>a link</a></p>", 20'000);
  async::CancellationToken cancelled;
  cancelled.cancel();
  EXPECT_FALSE(Tree::parse(page, StopWhen{.token = cancelled}).has_value());
  EXPECT_FALSE(Tree::parse(page, StopWhen{.deadline = std::chrono::steady_clock::now()}).has_value());
  EXPECT_TRUE(Tree::parse(page, StopWhen{}).has_value());
}

}  // namespace
}  // namespace kova::provider::news::page
