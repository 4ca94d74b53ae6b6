// Page trees: ordinary pages pass the nesting cap untouched, deep pages are cut to 512 levels
// and still read, a stopped parse gives nothing.
#include "page.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

#include "kova/provider/news/article.hpp"
#include "page_reader.hpp"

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

TEST(BoundNesting, ElementsPastTheCapAreWrittenAsComments) {
  // <html>, <body> and the level kept for what is left out: one more element fits under a cap of 4,
  // and the tags left out one after another share a comment.
  EXPECT_EQ(bound_nesting("<div><span><b>x<i>y</i></b>z</span></div>", 4), "<div><!---->x<!---->y<!---->z<!----></div>");
  EXPECT_EQ(bound_nesting("<div><div><div>x</div>y</div>z</div>w", 4), "<div><!---->x<!---->y<!---->z</div>w");
  // Scripts and void elements take no level that stays open: they are kept.
  EXPECT_EQ(bound_nesting("<div><div><script>a<b</script>t</div></div>", 4), "<div><!----><script>a<b</script>t<!----></div>");
  EXPECT_EQ(bound_nesting("<div><div><br><img src=a>t</div></div>", 4), "<div><!----><br><img src=a>t<!----></div>");
  // End tags in svg's character data are text; a special element stops an end tag of another.
  EXPECT_EQ(bound_nesting("<div><div><svg><![CDATA[</div></div>]]><g><g><g>x", 6),
            "<div><div><svg><![CDATA[</div></div>]]><!---->x");
  EXPECT_EQ(bound_nesting("<span><div></span><span><div></span><span>x", 5), "<span><div></span><!---->x");
}

// The elements named `tag` under `n` with their depth (n is 1) and text.
std::vector<std::pair<std::size_t, std::string>> found(const GumboNode* n, GumboTag tag) {
  std::vector<std::pair<std::size_t, std::string>> out;
  std::vector<std::pair<const GumboNode*, std::size_t>> stack{{n, 1}};
  while (!stack.empty()) {
    auto [at, depth] = stack.back();
    stack.pop_back();
    if (tag_of(at) == tag) {
      std::string text;
      append_text(at, text, false);
      out.emplace_back(depth, text);
    }
    const auto& kids = children_of(at);
    for (unsigned i = kids.length; i > 0; --i) {
      if (holds_children(child(at, i - 1))) stack.emplace_back(child(at, i - 1), depth + 1);
    }
  }
  return out;
}

TEST(BoundNesting, ElementsPastTheCapKeepTheirIdentityAtTheCap) {
  const std::string page = "<html><body>" + repeat("<div>", 600) + "<p class=\"last one\">Bottom <i>x</i> paragraph</p>" +
                           "<h2>Heading</h2>" + repeat("</div>", 600) + "<p>after</p>";
  const auto tree = Tree::parse(page);
  ASSERT_TRUE(tree.has_value());
  EXPECT_EQ(tree->depth(), kMaxDepth);
  const auto paragraphs = found(tree->root(), GUMBO_TAG_P);
  ASSERT_EQ(paragraphs.size(), 2U);
  EXPECT_EQ(paragraphs[0], std::make_pair(kMaxDepth, std::string("Bottom  paragraph")));
  EXPECT_EQ(paragraphs[1], std::make_pair(std::size_t{3}, std::string("after")));
  // Its nested element sits beside it at the cap, in document order; its attributes are kept.
  EXPECT_EQ(found(tree->root(), GUMBO_TAG_I), (std::vector<std::pair<std::size_t, std::string>>{{kMaxDepth, "x"}}));
  EXPECT_EQ(found(tree->root(), GUMBO_TAG_H2), (std::vector<std::pair<std::size_t, std::string>>{{kMaxDepth, "Heading"}}));
  const GumboNode* p = nullptr;
  for_each_element(tree->root(), [&](const GumboNode* n) {
    if (tag_of(n) == GUMBO_TAG_P && !p) p = n;
    return true;
  });
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(attr(p, "class"), "last one");
}

TEST(DeepPages, TheirBottomParagraphIsRead) {
  // 100,000 levels of each, the last element a paragraph of its own.
  const std::string story = "<p>" + words(60) + "</p>";
  const std::pair<std::string, std::string> levels[] = {
      {"div", "<div>"}, {"span", "<span>"}, {"b", "<b>"}, {"table", "<table>"}, {"svg", "<svg>"},
      {"cells", "<table><tr><td>"}, {"svg groups", "<svg><g>"}, {"distinct b", ""}};
  for (const auto& [name, level] : levels) {
    SCOPED_TRACE(name);
    std::string deep;
    if (level.empty()) {
      for (int i = 0; i < 100'000; ++i) deep += "<b id=b" + std::to_string(i) + ">";
    } else {
      deep = repeat(level, 100'000);
    }
    const std::string page = "<html><body><article>" + story + deep + "<p>Bottom paragraph</p></article></body></html>";
    const auto view = article::extract_article(page, "https://www.example.com/a", "https://www.example.com/a");
    EXPECT_FALSE(view.blocked);
    EXPECT_NE(view.html.find("<p>Bottom paragraph</p>"), std::string::npos) << view.html.substr(view.html.size() - 200);
  }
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

TEST(ParseMemory, APageCostsNoMoreThanItsBudget) {
  // Formatting elements with distinct attributes, a paragraph each: the parser reopens every one
  // in each paragraph, so the reopened ones are bounded and the page is read.
  std::string reopened;
  for (int i = 0; i < 3'000; ++i) reopened += "<b id=f" + std::to_string(i) + "><p>x";
  const auto tree = Tree::parse(reopened);
  ASSERT_TRUE(tree.has_value());
  EXPECT_LE(tree->depth(), kMaxDepth);
  EXPECT_EQ(found(tree->root(), GUMBO_TAG_P).size(), 3'000U);
  // An ordinary page under a budget too small for it is refused, not read past it.
  const std::string page = fixture("page.html");
  EXPECT_TRUE(Tree::parse(page, StopWhen{}, kParseBudget).has_value());
  EXPECT_FALSE(Tree::parse(page, StopWhen{}, 64 * 1024).has_value());
  EXPECT_FALSE(Tree::parse(repeat("<p>x</p>", 200'000), StopWhen{}, std::size_t{2} << 20).has_value());
}

// The story, then `fill` up to the 4 MiB body cap, then the bottom paragraph.
std::string up_to_cap(std::string_view open, std::string_view fill, std::string_view close) {
  std::string page = "<html><body><article><p>" + words(60) + "</p>" + std::string(open);
  const std::string end = std::string(close) + "<p>Bottom paragraph</p></article></body></html>";
  while (page.size() + fill.size() + end.size() <= kArticleBodyCap) page += fill;
  return page + end;
}

std::string around_bottom(std::string_view open, std::size_t times, std::string_view close) {
  return "<html><body><article><p>" + words(60) + "</p>" + repeat(open, times) + "<p>Bottom paragraph</p>" +
         repeat(close, times) + "</article></body></html>";
}

TEST(ParseMemory, PagesDenseInElementsWithinTheBodyCapAreRead) {
  // gumbo's nodes take up to 28 times such a page's bytes.
  const std::pair<std::string, std::string> pages[] = {
      {"data table", up_to_cap("<table>", "<tr><td>1.25</td><td>3.50</td><td>AB</td></tr>", "</table>")},
      {"spans", up_to_cap("<div>", "<span class=\"w\">word</span>", "</div>")},
      {"link list", up_to_cap("<nav>", "<a href=\"/news/2026/story\">Headline</a> ", "</nav>")},
      {"nested cells", around_bottom("<table><tr><td>", 100'000, "</td></tr></table>")},
      {"misnested formatting", around_bottom("<b><i>x</b>y</i>", 100'000, "")},
      {"formatting closed in the order opened", around_bottom("<b><i>", 100'000, "</b></i>")},
      {"nested abbr", "<html><body><article><p>" + words(60) + repeat("<abbr>", 600'000) + "</p>" +
                          "<p>Bottom paragraph</p></article></body></html>"},
  };
  for (const auto& [name, page] : pages) {
    SCOPED_TRACE(name);
    EXPECT_LE(page.size(), kArticleBodyCap);
    const auto tree = Tree::parse(page);
    ASSERT_TRUE(tree.has_value());
    EXPECT_LE(tree->memory_peak(), kParseBudget);
    const auto view = article::extract_article(tree->root(), "https://www.example.com/a", "https://www.example.com/a");
    EXPECT_FALSE(view.blocked);
    EXPECT_NE(view.html.find(words(60).substr(0, 100)), std::string::npos);
    EXPECT_NE(view.html.find("<p>Bottom paragraph</p>"), std::string::npos) << view.html.substr(0, 200);
  }
}

// The attributes of the first element named `tag`, in order.
std::vector<std::pair<std::string, std::string>> attributes_of(const GumboNode* root, GumboTag tag) {
  std::vector<std::pair<std::string, std::string>> out;
  for_each_element(root, [&](const GumboNode* n) {
    if (!out.empty()) return false;
    if (tag_of(n) != tag) return true;
    const GumboVector& list = n->v.element.attributes;
    for (unsigned i = 0; i < list.length; ++i) {
      const auto* a = static_cast<const GumboAttribute*>(list.data[i]);
      out.emplace_back(a->name, a->value);
    }
    if (out.empty()) out.emplace_back("", "");
    return false;
  });
  return out;
}

TEST(DuplicateAttributes, TheFirstOfANameIsKeptAsTheTokenizerKeepsIt) {
  std::string many = "<p";
  for (int i = 0; i < 10; ++i) many += " a" + std::to_string(i);
  many += " A0 a5=x class=c id=i a3>t</p>";
  const std::string cases[] = {
      "<p title=x TITLE=y hidden hidden class=byline>t</p>",  // the next name is not read into the duplicate's
      "<p a a b>t</p>",
      "<p a=\"1\"a='2'b=3>t</p>",
      "<p a/a class=c>t</p>",
      "<p a a/>t</p>",
      "<img src=a src=b alt=c/>t",
      many,
      "<p class=a></p id=1 id=2>t",
  };
  for (const auto& page : cases) {
    SCOPED_TRACE(page);
    // gumbo recording its parse errors reads them as the tokenizer does.
    GumboOutput* expected = gumbo_parse(page.c_str());
    const GumboTag tag = page.starts_with("<img") ? GUMBO_TAG_IMG : GUMBO_TAG_P;
    const auto want = attributes_of(expected->root, tag);
    gumbo_destroy_output(&kGumboDefaultOptions, expected);
    const auto tree = Tree::parse(page);
    ASSERT_TRUE(tree.has_value());
    EXPECT_EQ(attributes_of(tree->root(), tag), want);
    std::string text;
    append_text(tree->root(), text, false);
    EXPECT_EQ(text, "t");
  }
  // Each duplicate is written as a space: the rest of the tag reads as before.
  EXPECT_EQ(bound_nesting("<p a A b a=\"x\"/>t"), "<p a   b  />t");
  // The attributes of an element left out at the cap are its first of each name.
  const auto deep = Tree::parse(repeat("<div>", 600) + "<p class=a CLASS=b id=x class=c>t</p>");
  ASSERT_TRUE(deep.has_value());
  EXPECT_EQ(attributes_of(deep->root(), GUMBO_TAG_P),
            (std::vector<std::pair<std::string, std::string>>{{"class", "a"}, {"id", "x"}}));
}

std::string duplicated_attributes(std::size_t times) {
  std::string tag = "<p";
  for (std::size_t i = 0; i < times; ++i) tag += " a";
  return tag + ">";
}

TEST(DuplicateAttributes, AMillionInOneTagAreReadAsOne) {
  const std::string page = "<html><body><article>" + duplicated_attributes(1'000'000) + words(60) + "</p></article>";
  const auto tree = Tree::parse(page);
  ASSERT_TRUE(tree.has_value());
  EXPECT_EQ(attributes_of(tree->root(), GUMBO_TAG_P), (std::vector<std::pair<std::string, std::string>>{{"a", ""}}));
  const auto view = article::extract_article(tree->root(), "https://www.example.com/a", "https://www.example.com/a");
  EXPECT_NE(view.html.find(words(60).substr(0, 100)), std::string::npos);
  // Many attributes of an end tag and of a tag the page ends in are read only to be dropped.
  std::string end_tag = "</p";
  for (int i = 0; i < 100'000; ++i) end_tag += " a";
  const auto ends = Tree::parse("<p>" + words(60) + end_tag + "><p>next" + duplicated_attributes(100'000).substr(0, 150'000));
  ASSERT_TRUE(ends.has_value());
  std::string text;
  append_text(ends->root(), text, false);
  EXPECT_EQ(text, words(60) + "next");
}

TEST(ParseMemory, NoPageThrowsOutOfTheRead) {
  // An element left out at the cap, with a million attributes to put back with it: however little
  // memory the read may take, it ends as a value.
  std::string distinct = "<p";
  for (int i = 0; i < 300'000; ++i) distinct += " a" + std::to_string(i);
  const std::pair<std::string, std::string> pages[] = {
      {"duplicates", repeat("<div>", 600) + duplicated_attributes(1'000'000) + words(60) + "</p>"},
      {"distinct", repeat("<div>", 600) + distinct + ">" + words(60) + "</p>"},
  };
  for (const auto& [name, page] : pages) {
    SCOPED_TRACE(name);
    for (std::size_t mib : {1, 8, 24, 48, 64, 96, 128}) {
      SCOPED_TRACE(mib);
      const auto tree = Tree::parse(page, StopWhen{}, mib << 20);
      if (tree) {
        EXPECT_LE(tree->memory_peak(), mib << 20);
      }
    }
    const auto view = article::extract_article(page, "https://www.example.com/a", "https://www.example.com/a");
    EXPECT_NE(view.html.find(words(60).substr(0, 100)), std::string::npos);
    // Without a clock: what is asked is that the read ends as a value, however long a loaded
    // machine takes over the distinct attributes (the read's time limit has tests of its own).
    const auto wire = article::truncate_text(page, "https://www.example.com/a", StopWhen{});
    ASSERT_TRUE(wire.has_value());
    EXPECT_NE(wire->html.find(words(60).substr(0, 100)), std::string::npos);
  }
}

TEST(ParseMemory, TheTreesTextLivesAsLongAsTheTree) {
  const std::string page = "<html><body><p id=a>one &amp; two</p>" + repeat("<div>", 600) + "<p>deep</p></body></html>";
  std::optional<Tree> tree = Tree::parse(std::string(page));
  ASSERT_TRUE(tree.has_value());
  // The pieces of the source the tree keeps are its own copy, not the page it was given.
  std::vector<std::string> pieces;
  for_each_element(tree->root(), [&](const GumboNode* n) {
    const GumboStringPiece& original = n->v.element.original_tag;
    if (original.length > 0) pieces.emplace_back(original.data, original.length);
    return true;
  });
  Tree moved = std::move(*tree);
  tree.reset();
  std::size_t checked = 0;
  for_each_element(moved.root(), [&](const GumboNode* n) {
    const GumboStringPiece& original = n->v.element.original_tag;
    if (original.length > 0) {
      EXPECT_EQ(std::string(original.data, original.length), pieces[checked++]);
    }
    return true;
  });
  EXPECT_EQ(checked, pieces.size());
  EXPECT_GT(checked, 500U);
}

TEST(StoppedParse, GivesNoTree) {
  const std::string page = repeat("<p>some text <b>bold</b> and <a href=x>a link</a></p>", 20'000);
  async::CancellationToken cancelled;
  cancelled.cancel();
  EXPECT_FALSE(Tree::parse(page, StopWhen{.token = cancelled}).has_value());
  EXPECT_FALSE(Tree::parse(page, StopWhen{.deadline = std::chrono::steady_clock::now()}).has_value());
  EXPECT_TRUE(Tree::parse(page, StopWhen{}).has_value());
  EXPECT_FALSE(Tree::parse(page, StopWhen{.cpu_deadline = process_cpu_time()}).has_value());
}

// A read's CPU time runs down only while this process works: a wait on the clock leaves it.
TEST(StoppedParse, TheCpuClockCountsOnlyWork) {
  const StopWhen stop{.cpu_deadline = process_cpu_time() + std::chrono::milliseconds(30)};
  std::this_thread::sleep_for(std::chrono::milliseconds(120));
  EXPECT_FALSE(stop.reached());
  const auto given_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!stop.reached() && std::chrono::steady_clock::now() < given_up) {
  }
  EXPECT_TRUE(stop.reached());
}

TEST(StoppedParse, EveryStepOfTheReadLooksAtTheClock) {
  async::CancellationToken cancelled;
  cancelled.cancel();
  const StopWhen stop{.token = cancelled};
  // The nesting pass on its own.
  const std::string page = repeat("<p>some text <b>bold</b> and <a href=x>a link</a></p>", 20'000);
  EXPECT_TRUE(bound_page(page, kMaxDepth, std::pmr::get_default_resource(), stop).stopped);
  EXPECT_FALSE(bound_page(page, kMaxDepth, std::pmr::get_default_resource()).stopped);
  // The walks of a tree already parsed, for the reader view and for the stream's text.
  const auto tree = Tree::parse(page);
  ASSERT_TRUE(tree.has_value());
  EXPECT_FALSE(article::extract_article(tree->root(), "https://www.example.com/a", "https://www.example.com/a", stop));
  EXPECT_TRUE(article::extract_article(tree->root(), "https://www.example.com/a", "https://www.example.com/a",
                                       StopWhen{}));
  EXPECT_FALSE(article::truncate_text(page, "https://www.example.com/a", stop).has_value());
}

}  // namespace
}  // namespace kova::provider::news::page
