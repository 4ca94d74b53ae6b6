// The nesting pass held to the parser: over the inputs of the shared tree-construction cases and
// the parser's own tricky constructs, each alone and each around deep nesting, the tree gumbo
// builds from the pass's output is never deeper than the cap, and an input below the cap comes
// out byte for byte.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "kova/json/parse.hpp"
#include "kova/json/value.hpp"
#include "page.hpp"

namespace kova::provider::news::page {
namespace {

std::string repeat(std::string_view piece, std::size_t times) {
  std::string out;
  out.reserve(piece.size() * times);
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

struct Case {
  std::string name;
  std::string input;
};

// html5lib's tree-construction inputs (fixtures/README.md says where they come from).
std::vector<Case> corpus() {
  std::ifstream in(std::string(KOVA_TEST_DIR) + "/fixtures/html_tree_construction_inputs.jsonl", std::ios::binary);
  std::vector<Case> cases;
  std::string line;
  while (std::getline(in, line)) {
    auto value = json::parse(line);
    if (!value) continue;
    cases.push_back({value->find("file")->as_string() + " #" + value->find("case")->number_text(),
                     value->find("input")->as_string()});
  }
  return cases;
}

// The constructs where a reading of the markup can part from the parser's.
std::vector<Case> constructs() {
  return {
      {"svg mi style", "<svg><mi><style>"},
      {"math annotation-xml style", "<math><annotation-xml><style>"},
      {"svg font style", "<svg><font><style>"},
      {"math title style", "<math><title><style>"},
      {"script escape ended at once", "<script><!--><script></script>"},
      {"script double escape", "<script><!--<script></script>x</script>"},
      {"script escape dashes", "<script><!-- -- --!> <script>--></script>"},
      {"svg desc style", "<svg><desc><style>x</style></desc></svg>"},
      {"svg foreignObject", "<svg><foreignObject><div><style>x</style></div></foreignObject></svg>"},
      {"svg title", "<svg><title><textarea>"},
      {"math mi mglyph style", "<math><mi><mglyph><style>"},
      {"annotation-xml html", "<math><annotation-xml encoding=\"text/html\"><style>"},
      {"annotation-xml xhtml", "<math><annotation-xml encoding=application/XHTML+xml><xmp>"},
      {"annotation-xml svg", "<math><annotation-xml><svg><style>"},
      {"font breaks out", "<svg><font color=red><style>"},
      {"font size breaks out", "<math><font size=2><textarea>"},
      {"svg in math", "<math><svg><style>"},
      {"cdata", "<svg><![CDATA[<style>]]><g>"},
      {"html cdata is a comment", "<div><![CDATA[<style>]]>"},
      {"open comment", "<!-- <div>"},
      {"comment ends early", "<!--><style>"},
      {"comment bang", "<!-- --!><style>"},
      {"open quote", "<div title=\"<style>"},
      {"open single quote", "<div title='a>"},
      {"unquoted value", "<div title=a\"b><style>"},
      {"textarea", "<textarea><div></textarea>"},
      {"title", "<title><div></title>"},
      {"xmp", "<xmp><div></xmp>"},
      {"iframe", "<iframe><div></iframe>"},
      {"noembed", "<noembed><div></noembed>"},
      {"noframes", "<noframes><div></noframes>"},
      {"noscript", "<noscript><style></style>"},
      {"plaintext", "<plaintext>"},
      {"select style", "<select><style></select>"},
      {"select title", "<select><title></select>"},
      {"select plaintext", "<select><plaintext></select>"},
      {"select textarea", "<select><textarea></textarea>"},
      {"select script", "<select><script></script></select>"},
      {"select in table", "<table><tr><td><select><td><style>"},
      {"select option", "<select><option><optgroup><option></select>"},
      {"table in table", "<table><table><table>"},
      {"table style", "<table><style></style>"},
      {"table textarea", "<table><textarea></textarea></table>"},
      {"table cells", "<table><tr><td><table><tr><td>"},
      {"table caption", "<table><caption><div>"},
      {"table colgroup", "<table><colgroup><style></style>"},
      {"table foster", "<table><div><tr><td>"},
      {"table form", "<table><form><tr><td>"},
      {"template", "<template><td><div></template>"},
      {"template table", "<template><tr><td><style>"},
      {"frameset", "<frameset><style></style>"},
      {"frameset after div", "<div><frameset><style></style>"},
      {"frameset after text", "x<frameset><style></style>"},
      {"frameset after space reference", "&#32;<frameset><style></style>"},
      {"frameset after nbsp", "&nbsp;<frameset><style></style>"},
      {"frameset noframes", "<frameset><noframes><frameset></noframes>"},
      {"formatting", "<b><i><u><s><em><strong><p>x</b>y"},
      {"formatting distinct", repeat("<b id=x1><i class=y>", 10) + "<p>z"},
      {"adoption", "<a><div><a><div><a>"},
      {"nobr", "<nobr><nobr><nobr>"},
      {"form in form", "<form><form><form>"},
      {"button", "<button><button>"},
      {"li", "<ul><li><div><li>"},
      {"headings", "<h1><h2><h3>"},
      {"object", "<object><b><p>x</object>"},
      {"body attributes", "<body><body>"},
      {"end tags", "</div></span></p></br>"},
      {"svg end tag", "<svg><g></svg></g>"},
      {"svg p", "<svg><g></p><g>"},
      {"math self-closing", "<math/><div>"},
      // Cases the drawn documents below once found.
      {"math select read as a select", "<math><select><annotation-xml encoding=text/html><select><textarea><template>"},
      {"form end closes a paragraph", "<form><p></form><g><annotation-xml><annotation-xml encoding=text/html>"},
      {"template end leaves an object's marker", "<template><nobr><a><object></template><font>"},
      {"object end past annotation-xml", "<object><math><annotation-xml></object><object><option><mglyph>"},
      {"adoption above math", "</svg><b><!--><h1><br><math><g></frameset></table></b><svg><desc><option>"},
      {"form end in a template", "<mo><b><form><colgroup></frameset><mtext><template><li><h1><form><svg/><mtext></form><b id=1></div>"},
      {"template and frameset", "<template><form><svg></xmp></template><frameset><h1><svg><p>"},
      {"svg td read as a cell", "<svg><td><foreignObject><table></table><style><!--<caption></style>"},
      // The mode read off an svg or math element named as a table's part or a select, kept until
      // the parser next sets one, where a select or a table closes.
      {"svg caption read as a caption", "<table><svg><caption><desc><select>" + repeat("<table><tr><td>", 3)},
      {"svg td read as a cell at a select", "<table><svg><td><desc><select><td><div>x"},
      {"svg th read as a cell at a table", "<svg><th><desc><table></table><tr><td><div>"},
      {"svg tr read as a row", "<table><svg><tr><desc><select><td><div>x"},
      {"svg tbody read as a table body", "<table><svg><tbody><desc><select><td><div>x"},
      {"math thead read as a table body", "<math><thead><annotation-xml encoding=text/html><table></table><tr><td>"},
      {"math tfoot in a table", "<table><math><tfoot><mi><select><caption><td><div>"},
      {"svg table read as a table", "<svg><table><desc><table></table><tr><td><table>"},
      {"svg colgroup read as a column group", "<table><svg><colgroup><desc><select><table><tr><td></colgroup></div>x"},
      {"math colgroup read as a column group", "<math><colgroup><mtext><table></table><col><template><div>"},
      {"svg select read as a select", "<svg><select><desc><table></table><option><textarea><div>x<style><p>"},
      {"svg select in a cell", "<table><tr><td><svg><select><desc><table></table><option><option>x"},
      {"math select and an option", "<math><select><mo><table></table><optgroup><option><script><p></script>"},
      {"svg caption then a table part", "<table><svg><caption><desc><select></caption><tr><td>x"},
      {"svg td then a table's end", "<table><svg><td><desc><select></tbody><caption><i>x"},
      // Cases longer drawn documents found.
      {"svg template passed over", "<svg><colgroup><template><foreignObject><select><textarea><template><div>"},
      {"table end closes a template's row", "<select><template><template><tr><math></table><template><annotation-xml encoding=text/html><mtext></template></template>"},
      {"html in a column group", "<div><table><colgroup><html><template><tfoot><td><g><annotation-xml encoding=text/html><a><script>"},
      {"math tr ignores a caption's end", "<table><caption><math><tr><mi><select></caption><div>"},
      {"svg tbody read as a table body, then a template", "<svg><tbody><foreignObject><table><table><template><body><tbody><math><g><mi>"},
      {"math tbody closed by name", "<template><tbody><math><tbody><mi><select></tbody><textarea>"},
      {"svg td closed by name", "<table><tr><td><svg><td><desc></td><g>"},
      {"svg tbody closed by name", "<table><tbody><svg><tbody><desc></tbody><g>"},
      {"svg template closed by name", "<template><svg><template><desc></template><g>"},
      {"adoption takes an element off the stack", "<nobr><span><p><nobr></p><svg></span><xmp>"},
      {"math html read as after the head", "<table><math><html><annotation-xml encoding=text/html><select>"},
      {"svg frameset read as a frameset", "<svg><frameset><script><mi><title><select><textarea></title><tfoot><tbody><html><mtext><td><plaintext><th>"},
  };
}

// A page below the cap comes out as it is, but for the tags gumbo would stop the process at.
void expect_kept(const std::string& input, std::size_t cap) {
  const Bounded bounded = bound_page(input, cap, std::pmr::get_default_resource());
  if (bounded.dropped == 0) {
    EXPECT_EQ(std::string_view(bounded.text), input);
  }
}

std::size_t gumbo_depth(const std::string& bytes) {
  GumboOptions options = kGumboDefaultOptions;
  options.max_errors = 0;
  GumboOutput* out = gumbo_parse_with_options(&options, bytes.data(), bytes.size());
  const std::size_t depth = depth_of(out->root);
  gumbo_destroy_output(&options, out);
  return depth;
}

// Deep nesting before and after an input, so that it is read near the cap and past it.
std::vector<std::pair<std::string, std::string>> wrapped(const std::string& input, std::size_t levels,
                                                         std::size_t cap) {
  return {
      {"before divs", input + repeat("<div>", levels)},
      {"before spans", input + repeat("<span>x", levels)},
      {"before cells", input + repeat("<table><tr><td>", levels / 3)},
      {"before formatting", input + [&] {
         std::string p;
         for (std::size_t i = 0; i < levels / 4; ++i) p += "<b id=f" + std::to_string(i) + "><p>x";
         return p;
       }()},
      {"near the cap", repeat("<div>", cap - 12) + input + repeat("<div>", levels)},
      {"after divs", repeat("<div>", levels) + input + repeat("<div>", levels)},
      {"inside svg", repeat("<svg><g>", levels / 2) + input + repeat("<div>", levels)},
  };
}

// The pass's reading does not depend on where the cap is; a lower one than the page reader's
// keeps gumbo's own work on the deep trees small.
void check(const Case& c, std::size_t cap) {
  SCOPED_TRACE(c.name + ": " + c.input.substr(0, 200));
  expect_kept(c.input, cap);
  for (const auto& [how, page] : wrapped(c.input, cap * 5 / 2, cap)) {
    SCOPED_TRACE(how);
    EXPECT_LE(gumbo_depth(bound_nesting(page, cap)), cap);
  }
}

TEST(NestingPass, ReadsTheSharedTreeConstructionInputsAsTheParserDoes) {
  const auto cases = corpus();
  ASSERT_EQ(cases.size(), 1604U);
  for (const auto& c : cases) check(c, 96);
}

TEST(NestingPass, ReadsTheParsersTrickyConstructsAsTheParserDoes) {
  for (const auto& c : constructs()) {
    check(c, 96);
    check(c, kMaxDepth);
  }
}

// Documents of up to `most` pieces drawn from those of the constructs above.
void check_drawn_documents(std::uint32_t seed, int documents, std::size_t most) {
  const std::vector<std::string> pieces = {
      "<svg>", "<math>", "<mi>", "<mo>", "<mtext>", "<annotation-xml>", "<annotation-xml encoding=text/html>",
      "<foreignObject>", "<desc>", "<title>", "</title>", "<style>", "</style>", "<script>", "</script>", "<!--",
      "-->", "<!-->", "<textarea>", "</textarea>", "<xmp>", "</xmp>", "<font>", "<font color=1>", "<b>", "<b id=1>",
      "</b>", "<a>", "</a>", "<p>", "</p>", "<div>", "</div>", "<span>", "</span>", "<table>", "</table>", "<tr>",
      "<td>", "</td>", "<caption>", "<colgroup>", "<select>", "</select>", "<option>", "<template>", "</template>",
      "<frameset>", "</frameset>", "<noframes>", "</noframes>", "<form>", "</form>", "<li>", "<nobr>", "<object>",
      "</object>", "<![CDATA[", "]]>", "x", " ", "&#32;", "<g>", "</svg>", "</math>", "<mglyph>", "<br>", "<plaintext>",
      "<input type=hidden>", "<body>", "<h1>", "<button>", "<iframe>", "</iframe>", "<svg/>", "<th>", "<tbody>",
      "<thead>", "</tr>", "</caption>", "</colgroup>", "<col>", "</tbody>", "<optgroup>", "<html>", "</desc>"};
  std::mt19937 draw(seed);
  std::uniform_int_distribution<std::size_t> piece(0, pieces.size() - 1), count(1, most);
  constexpr std::size_t kCap = 64;
  for (int n = 0; n < documents; ++n) {
    std::string input;
    for (std::size_t k = count(draw); k > 0; --k) input += pieces[piece(draw)];
    SCOPED_TRACE(input);
    expect_kept(input, kCap);
    for (const auto& [how, page] : wrapped(input, kCap * 5 / 2, kCap)) {
      SCOPED_TRACE(how);
      EXPECT_LE(gumbo_depth(bound_nesting(page, kCap)), kCap);
    }
  }
}

// The same documents on every run.
TEST(NestingPass, ReadsDocumentsMadeOfTrickyPiecesAsTheParserDoes) { check_drawn_documents(20'261'228, 3'000, 12); }

// Many more of them, and longer, by hand: KOVA_NESTING_SEEDS=<first>:<count> draws 3,000
// documents from each of `count` seeds from `first` on (some seconds a seed; KOVA_TEST_LIMIT
// raises the test's limit).
TEST(NestingPass, ReadsDocumentsOfTheSeedsAskedFor) {
  const char* seeds = std::getenv("KOVA_NESTING_SEEDS");
  if (!seeds) GTEST_SKIP() << "KOVA_NESTING_SEEDS is not set";
  const std::string text(seeds);
  const std::size_t colon = text.find(':');
  ASSERT_NE(colon, std::string::npos);
  const auto first = static_cast<std::uint32_t>(std::stoul(text.substr(0, colon)));
  const auto count = static_cast<std::uint32_t>(std::stoul(text.substr(colon + 1)));
  for (std::uint32_t k = 0; k < count && !HasFailure(); ++k) {
    SCOPED_TRACE("seed " + std::to_string(first + k));
    check_drawn_documents(first + k, 3'000, 32);
  }
}

// Where gumbo's mode read off svg or math has it pop to an HTML select or cell that is not open,
// it stops the process: the tag is left out and the rest is read as the parser reads it.
TEST(NestingPass, LeavesOutTheTagsTheParserStopsAt) {
  const std::vector<std::string> inputs = {
      "<table><tr><td><svg><select><desc><table></table><td>x",
      "<table><tr><td><svg><select><desc><table></table><caption>x",
      "<table><tr><td><svg><select><desc><table></table></tr>x",
      "<table><tr><td><svg><select><desc><table></table></table><table><tr><td>x",
      "<table><svg><td><desc><select></table>x",
      "<table><tr><svg><th><desc><select></tr>x",
  };
  for (const auto& input : inputs) {
    SCOPED_TRACE(input);
    const Bounded bounded = bound_page(input, 96, std::pmr::get_default_resource());
    EXPECT_GE(bounded.dropped, 1U);
    EXPECT_LE(gumbo_depth(std::string(bounded.text)), 96U);
    const std::string page = input + repeat("<div>", 1'000);
    EXPECT_LE(gumbo_depth(bound_nesting(page, 96)), 96U);
    const auto tree = Tree::parse(page);
    ASSERT_TRUE(tree.has_value());
    EXPECT_LE(tree->depth(), kMaxDepth);
  }
}

TEST(NestingPass, HoldsTheTrickyConstructsAroundAHundredThousandLevels) {
  for (const auto& c : constructs()) {
    SCOPED_TRACE(c.name);
    const std::string page = c.input + repeat("<div>", 100'000);
    const std::string bounded = bound_nesting(page);
    EXPECT_LE(gumbo_depth(bounded), kMaxDepth);
    const auto tree = Tree::parse(page);
    ASSERT_TRUE(tree.has_value());
    EXPECT_LE(tree->depth(), kMaxDepth);
  }
}

}  // namespace
}  // namespace kova::provider::news::page
