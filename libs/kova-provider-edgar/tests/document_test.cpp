// The filing-document scanners and the page assembly: one table per function from the edge
// lists, and a hostile filing whose cleaned page, read back by gumbo, can run nothing.
#include "kova/provider/edgar/document.hpp"

#include <gtest/gtest.h>
#include <gumbo.h>

#include <string>
#include <vector>

namespace kova::provider::edgar {
namespace {

using namespace document;

constexpr std::string_view kOrigin = "https://www.sec.gov";

// Copies the views into strings so that the results can be compared with plain string lists.
std::vector<std::string> strings(const std::vector<std::string_view>& views) {
  return std::vector<std::string>(views.begin(), views.end());
}

TEST(FilingDocumentScanners, TagsElementsAndAttributes) {
  // The ends are trimmed, the tags and the lone ">" go, and the two spaces around that ">" both
  // stay. Entities are not decoded here.
  EXPECT_EQ(text_without_tags("  a > b <i>c</i> &amp; "), "a  b c &amp;");
  // The name is matched as a prefix, so <br> opens an element for "b" and </body closes it, which
  // gives the second result. Nesting is not counted: the first closing tag ends the third content,
  // and the 5 is left out.
  EXPECT_EQ(strings(element_contents("<b>1</b><br><body x>2</body><b>3<b>4</b>5</b>", "b")),
            (std::vector<std::string>{"1", "<body x>2", "3<b>4"}));
  // An element that is never closed runs to the end of the text.
  EXPECT_EQ(strings(element_contents("<td>open", "td")), std::vector<std::string>{"open"});
  // The name must stand whole, in either case, directly before "=" and a quoted value. That rules
  // out data-src, the unquoted b and the spaced "d"; the last value has no closing quote and is
  // dropped.
  EXPECT_EQ(strings(attribute_values(R"(<img data-src="a" src=b SRC='c' src = "d" src="e" src="f)", "src")),
            (std::vector<std::string>{"c", "e"}));
  EXPECT_EQ(find_ignoring_case("xxDocument Format Files", "document format"), std::optional<std::size_t>(2));
  // Without a <TEXT> marker the input comes back unchanged, final newline included. With one, the
  // content is trimmed, and a missing end marker means it runs to the end.
  EXPECT_EQ(submission_text("<html>plain</html>\n"), "<html>plain</html>\n");
  EXPECT_EQ(submission_text("head<TEXT>\n  <p>x</p>\n</Text>tail"), "<p>x</p>");
  EXPECT_EQ(submission_text("<text> rest "), "rest");
}

TEST(FilingDocumentScanners, LinksAndAddresses) {
  const std::string base = "https://www.sec.gov/Archives/edgar/data/1/000000000125000001";
  struct Case {
    std::string value, expected;
  };
  // Absolute addresses keep their case, a leading slash joins to the origin, and a bare name joins
  // to the base folder. A fragment is returned with its leading spaces, while a data address is
  // trimmed.
  const Case links[] = {
      {"HTTPS://Example.com/A", "HTTPS://Example.com/A"},
      {"/Archives/x.htm", "https://www.sec.gov/Archives/x.htm"},
      {"d10k.htm", base + "/d10k.htm"},
      {"  #frag", "  #frag"},
      {" data:image/png;base64,xx ", "data:image/png;base64,xx"},
      {"", ""},
  };
  for (const auto& c : links) EXPECT_EQ(resolve_link(kOrigin, c.value, base), c.expected) << c.value;

  // The document path ends at "&", so the xbrl parameter and the fragment fall away. A path that
  // does not begin with a slash, or a viewer address in upper case, leaves the link as it was.
  const Case viewer[] = {
      {"https://www.sec.gov/ix?doc=/Archives/edgar/data/1/2/a.htm&xbrl=1#x", "https://www.sec.gov/Archives/edgar/data/1/2/a.htm"},
      {"https://www.sec.gov/ix.xhtml?doc=/Archives/a.htm", "https://www.sec.gov/Archives/a.htm"},
      {"https://www.sec.gov/ix?doc=#x", "https://www.sec.gov/ix?doc=#x"},
      {"https://www.sec.gov/ix?doc=Archives/a.htm", "https://www.sec.gov/ix?doc=Archives/a.htm"},
      {"https://www.sec.gov/IX?DOC=/Archives/a.htm", "https://www.sec.gov/IX?DOC=/Archives/a.htm"},
  };
  for (const auto& c : viewer) EXPECT_EQ(unwrap_ixbrl_viewer_link(kOrigin, c.value), c.expected) << c.value;

  // The folder must be exactly eighteen digits, split as 10, 2 and 6 to form the accession number:
  // 0000320193-25-000079. The refusals below have seventeen digits, a letter in the last place,
  // and no file after the folder. An address that already ends in -index.htm is returned without
  // that check.
  EXPECT_EQ(filing_index_url(kOrigin, "https://www.sec.gov/Archives/edgar/data/320193/000032019325000079/aapl.htm"),
            "https://www.sec.gov/Archives/edgar/data/320193/000032019325000079/0000320193-25-000079-index.htm");
  EXPECT_EQ(filing_index_url(kOrigin, "https://x/Archives/edgar/data/1/00003201932500007/a.htm"), std::nullopt);
  EXPECT_EQ(filing_index_url(kOrigin, "https://x/Archives/edgar/data/1/00003201932500007a/a.htm"), std::nullopt);
  EXPECT_EQ(filing_index_url(kOrigin, "https://x/Archives/edgar/data/1/000032019325000079"), std::nullopt);
  EXPECT_EQ(filing_index_url(kOrigin, "https://x/y/0001-25-1-index.htm"), "https://x/y/0001-25-1-index.htm");

  EXPECT_TRUE(is_archive_document_url(kOrigin, "https://www.sec.gov/Archives/edgar/data/1/2/a.htm"));
  EXPECT_TRUE(is_archive_document_url(kOrigin, "https://www.sec.gov/ix?doc=/Archives/edgar/data/1/2/a.htm"));
  EXPECT_FALSE(is_archive_document_url(kOrigin, "https://www.sec.gov/cgi-bin/browse-edgar"));
  // This address begins with the full text of kOrigin, so a bare prefix test would accept it. The
  // origin has to end where the host ends.
  EXPECT_FALSE(is_archive_document_url(kOrigin, "https://www.sec.gov.evil/Archives/edgar/data/1"));
  EXPECT_EQ(document_file_name("https://h/0001/form10k.htm?x=1"), "form10k.htm");
  EXPECT_EQ(image_media_type("Image/PNG; charset=binary", "x"), "image/png");
  // A field given on several lines, joined: the last media type that parses counts.
  EXPECT_EQ(image_media_type("image/png, image/webp", "x"), "image/webp");
  // The last type that parses is text/html, which is no image, so the earlier image/png is not
  // used and the file extension decides.
  EXPECT_EQ(image_media_type("image/png, text/html", "chart.jpg"), "image/jpeg");
  EXPECT_EQ(image_media_type("image/", "chart.png"), "image/png");
  EXPECT_EQ(image_media_type("application/octet-stream", "chart.JPEG#top"), "image/jpeg");
  EXPECT_EQ(image_media_type("", "logo.gif"), "image/gif");
  // An extension that is not recognised falls back to image/gif, so the function has an answer
  // even without a usable header or name.
  EXPECT_EQ(image_media_type("", "scan.tif"), "image/gif");
  // The last character takes two bytes. A limit of 3 would split it, so the cut moves back to 2; a
  // limit of 4 fits it whole.
  EXPECT_EQ(truncate_at_char_boundary("ab\xc3\xa9", 3), "ab");
  EXPECT_EQ(truncate_at_char_boundary("ab\xc3\xa9", 4), "ab\xc3\xa9");
}

TEST(FilingDocumentScanners, IndexPageRows) {
  const std::string index_url = "https://www.sec.gov/Archives/edgar/data/1/000000000125000001/0000000001-25-000001-index.htm";
  // The rows cover the reasons to leave a document out: an image, a .txt file, extra text after
  // the link, no link, an index page, the type COVER, a repeated address and a table under Data
  // Files. The row with an empty type stays in.
  const std::string page = R"(<html><p>Document Format Files</p><table>
<tr><th>Seq</th><th>Description</th><th>Document</th><th>Type</th></tr>
<tr><td>10</td><td>Exhibit</td><td><a href="ex10.htm">ex10.htm</a></td><td>ex-10.1</td></tr>
<tr><td>1</td><td>Annual report</td><td><a href="/ix?doc=/Archives/edgar/data/1/000000000125000001/main.htm">main.htm</a></td><td>10-K</td></tr>
<tr><td>2</td><td>EX-99 press</td><td><a href="press.htm">press.htm</a></td><td></td></tr>
<tr><td></td><td>Letter</td><td><a href="letter.htm">letter.htm</a></td><td>EX-99.2</td></tr>
<tr><td>3</td><td>Graphic</td><td><a href="chart.jpg">chart.jpg</a></td><td>EX-99.3</td></tr>
<tr><td>4</td><td>Full text</td><td><a href="full.txt">full.txt</a></td><td>EX-99.4</td></tr>
<tr><td>5</td><td>Labelled</td><td><a href="lab.htm">lab.htm</a> iXBRL</td><td>EX-99.5</td></tr>
<tr><td>6</td><td>No link</td><td>nolink.htm</td><td>EX-99.6</td></tr>
<tr><td>7</td><td>Index</td><td><a href="x-index.htm">x-index.htm</a></td><td>EX-99.7</td></tr>
<tr><td>8</td><td>Cover</td><td><a href="cover.htm">cover.htm</a></td><td>COVER</td></tr>
<tr><td>9</td><td>Again</td><td><a href="ex10.htm">ex10.htm</a></td><td>EX-10.1</td></tr>
</table><p>Data Files</p><table>
<tr><td>11</td><td>XBRL</td><td><a href="data.htm">data.htm</a></td><td>EX-101.INS</td></tr>
</table></html>)";
  const std::string folder = "https://www.sec.gov/Archives/edgar/data/1/000000000125000001/";
  const auto rows = index_documents(kOrigin, page, index_url);
  // Rows are ordered by sequence as a number, so 10 follows 2, and a missing sequence becomes the
  // largest 32-bit value and goes last. Of the two ex10.htm rows the first on the page is kept,
  // with sequence 10 and not 9. Types are put in upper case, and the viewer link is unwrapped.
  EXPECT_EQ(rows, (std::vector<IndexDocument>{
                      {folder + "main.htm", "10-K", "main.htm", 1, "Annual report"},
                      {folder + "press.htm", "", "press.htm", 2, "EX-99 press"},
                      {folder + "ex10.htm", "EX-10.1", "ex10.htm", 10, "Exhibit"},
                      {folder + "letter.htm", "EX-99.2", "letter.htm", 0xFFFFFFFFu, "Letter"},
                  }));
  EXPECT_TRUE(index_documents(kOrigin, "<table></table>", index_url).empty());
}

TEST(FilingPageAssembly, RewritingImagesAndParts) {
  const std::string doc_url = "https://www.sec.gov/Archives/edgar/data/1/2/main.htm";
  // Quoted src and href values are rewritten against the folder of doc_url, inside the quotes they
  // had. The data-src, the unquoted value, the fragment and the value with no closing quote are
  // copied as they stand.
  EXPECT_EQ(absolutize_links(kOrigin,
                             R"(<img data-src="a.png" src=b.png SRC='c.png'><a href="#top">t</a><a href="/x">x</a><img src="open)",
                             doc_url),
            R"(<img data-src="a.png" src=b.png SRC='https://www.sec.gov/Archives/edgar/data/1/2/c.png'><a href="#top">t</a><a href="https://www.sec.gov/x">x</a><img src="open)");
  // The place in the text decides, not the order of the names. The result is the offset 2 and the
  // length of "HREF=", 5, so their sum points at the value.
  EXPECT_EQ(earliest_attribute("a HREF=1 src=2", 0, {"src", "href"}), (std::pair<std::size_t, std::size_t>{2, 5}));

  // An image is known by its extension, in either case and before any query, and not by its tag:
  // the input counts and the svg does not. A repeated source is listed once.
  EXPECT_EQ(image_sources(R"(<img src="A.PNG?x=1"><img src="a.svg"><img src="A.PNG?x=1"><input src="b.gif"><img src=".png">)"),
            (std::vector<std::string>{"A.PNG?x=1", "b.gif", ".png"}));
  // A source without an entry in the map is emptied, the script's included, so no src is left
  // pointing outside the page.
  EXPECT_EQ(embed_images(R"(<img src="a.png"><img src="b.jpg"><script src="x.js"></script>)",
                         {{"a.png", "data:image/png;base64,AA=="}}),
            R"(<img src="data:image/png;base64,AA=="><img src=""><script src=""></script>)");

  // A single part is returned as it is and its title goes unused; an empty list still gives a
  // complete, empty page.
  EXPECT_EQ(combine_parts({{"only", "<html><body>x</body></html>"}}), "<html><body>x</body></html>");
  EXPECT_EQ(combine_parts({}), "<html><head></head><body></body></html>");
  // The head contents are gathered into one head, and the separator before the second part shows
  // that part's title, escaped. A part without a body tag is used whole.
  const auto joined = combine_parts({{"one", "<html><head><style>a{}</style></head><body>first</body></html>"},
                                     {"EX-99 \xE2\x80\x94 R&D <\"x\">", "second without body"}});
  EXPECT_EQ(joined,
            "<html><head><style>a{}</style></head><body>first<div data-kova-filing-part=\"separator\" "
            "style=\"margin:36px 0 24px;padding-top:18px;border-top:1px solid #2a2a2a;font:700 13px "
            "sans-serif;letter-spacing:.08em;text-transform:uppercase;\">EX-99 \xE2\x80\x94 R&amp;D &lt;&quot;x&quot;&gt;"
            "</div>second without body</body></html>");
}

TEST(FilingPageAssembly, ItemNumbersAndOutline) {
  struct Case {
    std::string_view text;
    std::optional<std::string> number;
  };
  // The number must begin with a digit after "Item" and a space. A final dot is dropped while the
  // one inside 2.02 stays, and a no-break space (C2 A0) ends the number as a plain space does.
  const Case numbers[] = {{"Item 1A. Risk Factors", "1A"}, {"item 1a", "1A"},       {"ITEM 7.", "7"},
                          {"Item 2.02 Results", "2.02"},   {"Item 1A\xC2\xA0x", "1A"}, {"Items 1 and 2", std::nullopt},
                          {"Item A", std::nullopt},        {"Item .5", std::nullopt}, {"Part I", std::nullopt}};
  for (const auto& c : numbers) EXPECT_EQ(parse_item_number(c.text), c.number) << c.text;
  EXPECT_EQ(shorten_title(std::string(75, 'x')), std::string(60, 'x'));

  const std::string toc = R"(<table>
<tr><td><a href="#i1">Item 1.</a></td><td><a href="#i1">Business</a></td></tr>
<tr><td><a href="#i1a">Item 1A. Risk Factors</a></td><td><a href="#other">x</a></td><td><a href="#i1a">12</a></td></tr>
<tr><td><a href="#i1b">Item 1</a></td><td><a href="#i1b">Again</a></td></tr>
<tr><td><a href="#i2">Item 2</a></td><td><a href="#i2">...</a></td></tr>
<tr><td><a href="#i3">Item 3</a></td><td><a href="#i3">)" + std::string(75, 'T') + R"(</a></td></tr>
</table><h2>Item 9 - never read</h2>)";
  // Links with the same target form one section: the first gives the number, a later one the
  // title, so 1A is titled "12". The second Item 1 is dropped, a title of dots alone becomes
  // empty, and 75 characters are cut to 60. As the links gave items, the h2 is not read.
  EXPECT_EQ(item_sections(toc), (std::vector<ItemSection>{{"1", "Business", "i1"},
                                                          {"1A", "12", "i1a"},
                                                          {"2", "", "i2"},
                                                          {"3", std::string(60, 'T'), "i3"}}));
  const std::string headings =
      "<b>ITEM 7A - Quantitative Disclosures</b><p>text</p><b>Item 1: Bold title.</b><h2>Item 1 \xE2\x80\x94 Heading title</h2>";
  // Without links the bold texts and headings are read instead, and no anchor is known. For Item 1
  // the h2 wins over the bold text before it, and Item 1 comes out ahead of 7A although it stands
  // later on the page.
  EXPECT_EQ(item_sections(headings), (std::vector<ItemSection>{{"1", "Heading title", std::nullopt},
                                                               {"7A", "Quantitative Disclosures", std::nullopt}}));
}

// Every element, attribute and address of a parsed page.
void collect(const GumboNode* node, std::vector<std::string>& problems, std::vector<std::string>& ids) {
  if (node->type != GUMBO_NODE_ELEMENT) return;
  const GumboElement& el = node->v.element;
  const std::string tag = gumbo_normalized_tagname(el.tag);
  // Anything outside the HTML namespace is a problem whatever its name, which also catches
  // elements nested in svg or math.
  for (std::string_view bad : {"script", "iframe", "object", "embed", "form", "meta", "link", "svg", "math", "base",
                               "style", "frame", "frameset", "applet"})
    if (tag == bad || el.tag_namespace != GUMBO_NAMESPACE_HTML) problems.push_back("element " + tag);
  for (unsigned i = 0; i < el.attributes.length; ++i) {
    const auto* attr = static_cast<const GumboAttribute*>(el.attributes.data[i]);
    std::string name = attr->name;
    std::string value = attr->value;
    // Lowering the value lets the searches below ignore case. The cast is needed because tolower
    // is undefined for a negative char. Ids are taken from attr->value instead, to keep their
    // case.
    for (auto& c : value) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (name.starts_with("on")) problems.push_back("attribute " + name);
    if (name == "id") ids.push_back(attr->value);
    if (value.find("javascript:") != std::string::npos || value.find("vbscript:") != std::string::npos ||
        value.find("url(") != std::string::npos || value.find("expression") != std::string::npos)
      problems.push_back("value " + value);
    // An empty src is allowed because embed_images leaves one behind for an image it has no data
    // for.
    if (name == "src" && !value.empty() && !value.starts_with("data:image/")) problems.push_back("src " + value);
  }
  for (unsigned i = 0; i < el.children.length; ++i)
    collect(static_cast<const GumboNode*>(el.children.data[i]), problems, ids);
}

// The cleaning takes only the active content out: the joined page keeps its frame, the head
// texts of its parts and the quotes its links were written with.
TEST(FilingPageAssembly, CleaningKeepsTheFrameTheHeadsAndTheQuotes) {
  const std::string main_doc =
      "<html><head><title>10-K</title><style>p{margin:0}</style></head><body>"
      "<p class='lead'><a href='b.htm'>B</a></p><script>x()</script></body></html>";
  // A td outside a table would be dropped by an HTML parser. Its survival below shows that the
  // cleaning does not rebuild the page from a parsed tree.
  const std::string exhibit = "<html><head><title>EX-21</title></head><body><td width=\"5%\">21</td></body></html>";
  // One part: its page as written.
  EXPECT_EQ(html_to_text(combine_parts({{"EX-21", absolutize_links(kOrigin, exhibit, "https://www.sec.gov/a/e.htm")}})),
            exhibit);
  // Links are made absolute before the parts are joined, since a part's own address is the base
  // for its relative links and the joined page has no single base.
  const std::string page =
      html_to_text(combine_parts({{"Document", absolutize_links(kOrigin, main_doc, "https://www.sec.gov/a/m.htm")},
                                  {"EX-21", exhibit}}));
  EXPECT_TRUE(page.starts_with("<html><head><title>10-K</title><title>EX-21</title></head><body>")) << page;
  EXPECT_TRUE(page.ends_with("</body></html>")) << page;
  EXPECT_NE(page.find("<p class='lead'><a href='https://www.sec.gov/a/b.htm'>B</a></p>"), std::string::npos) << page;
  EXPECT_NE(page.find("<td width=\"5%\">21</td>"), std::string::npos) << page;
  EXPECT_EQ(page.find("x()"), std::string::npos);
  EXPECT_EQ(page.find("<style"), std::string::npos);
}

TEST(FilingPageAssembly, AHostileFilingRunsNothing) {
  // The raw string needs the delimiter h because the text contains a bracket followed by a quote,
  // as in alert(1)", which would end a plain one.
  const std::string hostile = R"h(<html><head><meta http-equiv="refresh" content="0;url=https://evil.example/">
<script>alert(1)</script><style>body{background:url(https://evil.example/x)}</style></head><body>
<p id="item1" style="color:red;margin:0">Item 1</p>
<img/src="x.png"/onerror=alert(1)>
<a href=javascript:alert(1)>unquoted</a>
<a href="  JaVaScRiPt:alert(1)">quoted</a>
<svg><script>alert(2)</script></svg>
<div style="background:url(https://evil.example/track.png)">styled</div>
<div style="width:expression(alert(3))">ie</div>
<iframe src="https://evil.example/"></iframe>
<object data="x.swf"></object><form action="https://evil.example/"><input name=a></form>
<img src="chart.png" onload="alert(4)">
</body></html>)h";
  const std::string page = combine_parts({{"Document", hostile}, {"EX-99 \xE2\x80\x94 b.htm", "<body><p id=\"b\">b</p></body>"}});
  // Cleaning runs on the joined page, so both parts and the separator go through it. The images
  // are embedded afterwards, and x.png, which has no data, cannot keep its address.
  std::string cleaned = html_to_text(page);
  cleaned = embed_images(cleaned, {{"chart.png", "data:image/png;base64,AA=="}});
  // The tree points into cleaned, which must stay unchanged while it is in use. collect copies
  // what it reports, so the tree can be destroyed before the checks.
  GumboOutput* parsed = gumbo_parse(cleaned.c_str());
  std::vector<std::string> problems, ids;
  collect(parsed->root, problems, ids);
  gumbo_destroy_output(&kGumboDefaultOptions, parsed);
  EXPECT_TRUE(problems.empty()) << ::testing::PrintToString(problems) << "\n" << cleaned;
  EXPECT_EQ(ids, (std::vector<std::string>{"item1", "b"}));
  // A style without url( or expression is kept whole, so the cleaning does not simply strip all
  // styling.
  EXPECT_NE(cleaned.find("style=\"color:red;margin:0\""), std::string::npos);
  EXPECT_NE(cleaned.find("data-kova-filing-part=\"separator\""), std::string::npos);
  EXPECT_NE(cleaned.find("src=\"data:image/png;base64,AA==\""), std::string::npos);
}

}  // namespace
}  // namespace kova::provider::edgar
