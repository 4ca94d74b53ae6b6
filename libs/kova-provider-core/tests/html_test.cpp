// HTML text helpers: tag stripping, escaping, entity decoding and the allow-list sanitiser.
#include <string>

#include <gtest/gtest.h>

#include "kova/provider/html.hpp"

namespace kova::provider::html {
namespace {

// Runs tables of input and expected text through the HTML helpers, with SCOPED_TRACE naming the
// input that failed. The two cleaning functions differ in what they promise: sanitize_html writes
// the allowed markup anew, while remove_active_content cuts pieces out and leaves the remaining
// bytes alone. The same input can therefore have a different expected text in each table.
struct Case {
  std::string input;
  std::string expected;
};

// A ">" is dropped even outside a tag, so "a > b" keeps both its spaces. After a "<" everything up
// to the next ">" goes, a second "<" included: "x<a <b> y" becomes "x y". Entities are left
// undecoded, and white space at either end is trimmed.
TEST(Html, StripTags) {
  const Case cases[] = {
      {" <b>Hi</b> there ", "Hi there"},
      {"a > b", "a  b"},
      {" > ", ""},
      {"x<a <b> y", "x y"},
      {"<p>Tom &amp; Jerry</p>", "Tom &amp; Jerry"},
      {"no tags", "no tags"},
      {"\n\t<br/>", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(strip_tags(c.input), c.expected);
  }
}

// Both kinds of quote are escaped along with the ampersand and angle brackets, so the result also
// fits inside a quoted attribute; the accented letter passes through unchanged.
TEST(Html, EscapeText) {
  EXPECT_EQ(escape_text(R"(a"b&c'd<e>f é)"), "a&quot;b&amp;c&#39;d&lt;e&gt;f é");
}

TEST(Html, DecodeEntities) {
  // What cannot be decoded stays as written. In "a & b &amp; c" the first "&" pairs with the only
  // ";", and the name between them, " b &amp", is unknown, so the whole run is kept, the real
  // entity included. In the "fish" case that name is eleven bytes long, over the limit, so the
  // scan moves on and finds "&amp;". Decoding is a single pass: "&amp;lt;" ends as "&lt;", not as
  // "<".
  const Case cases[] = {
      {"&#65;", "A"},
      {"&#x41;", "A"},
      {"&#X41;", "A"},
      {"&#+65;", "A"},
      {"&#x+41;", "A"},
      {"&#-65;", "&#-65;"},
      {"&#x110000;", "&#x110000;"},
      {"&#xD800;", "&#xD800;"},
      {"&#0;", "\xEF\xBF\xBD"},  // controls become U+FFFD
      {"&#x1F;", "\xEF\xBF\xBD"},
      {"&#9;&#10;&#13;", "\t\n\r"},  // but tab, line feed and carriage return stay
      {"&AMP;", "&AMP;"},
      {"&nbsp;", " "},
      {"&;", "&;"},
      {"&#;", "&#;"},
      {"&#x;", "&#x;"},
      {"&#6a;", "&#6a;"},
      {"a & b", "a & b"},
      {"fish & chips &amp; more", "fish & chips & more"},  // the ";" is 12 bytes away
      {"a & b &amp; c", "a & b &amp; c"},
      {"&amp;lt;", "&lt;"},
      {"&#000000065;", "A"},            // nine digits are still read
      {"&#0000000065;", "&#0000000065;"},  // an eleven-byte name is never decoded
      {"&#4294967296;", "&#4294967296;"},
      {"&hellip;&mdash;&euro;&trade;", "\u2026\u2014\u20ac\u2122"},
      {"&ldquo;q&rdquo; &lsquo;s&rsquo; &laquo;&raquo;", "\u201cq\u201d \u2018s\u2019 \u00ab\u00bb"},
      {"&bull;&middot;&deg;&reg;&copy;&pound;&yen;&cent;&times;&ndash;",
       "\u2022\u00b7\u00b0\u00ae\u00a9\u00a3\u00a5\u00a2\u00d7\u2013"},
      {"&lt;&gt;&quot;&apos;", "<>\"'"},
      {"tail &", "tail &"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(decode_entities(c.input), c.expected);
  }
}

TEST(Html, SanitizeRemovesActiveContentAndKeepsTheText) {
  // Active elements go together with their content, and one that is not closed takes the rest of
  // the input with it. An unknown tag loses only its tags, and names are compared whole: "linkage"
  // and "formula" keep their text although they begin with "link" and "form". A refused address
  // costs the attribute, not the element, and a space or tab inside "javascript:" does not hide
  // it. Since the markup is written anew, src=x gains quotes and the table gains a tbody.
  const Case cases[] = {
      {"<p>a</p><SCRIPT type=\"x\">alert(1)</SCRIPT><p>b</p>", "<p>a</p><p>b</p>"},
      {"<p>a</p><script>never closed <p>b</p>", "<p>a</p>"},
      {"<p>a</p><iframe src=\"https://x\">f</iframe><object>o</object><embed src=x>", "<p>a</p>"},
      {"<form action=\"https://x\">in <b>x</b></form><p>b</p>", "<p>b</p>"},
      {"<link rel=stylesheet href=x><base href=\"https://evil/\"><p>t</p>", "<p>t</p>"},
      {"<linkage>kept text</linkage>", "kept text"},
      {"<a href=\"https://x.com/a?b=1&amp;c=2\" onclick=\"steal()\">go</a>",
       "<a href=\"https://x.com/a?b=1&amp;c=2\">go</a>"},
      {"<img src=x onerror=alert(1)>", "<img src=\"x\">"},
      {"<img/onerror=\"alert(1)\"src=\"a.png\">", "<img src=\"a.png\">"},
      {"<p onmouseover = \"x()\">t</p>", "<p>t</p>"},
      {"<a href=\"javascript:alert(1)\">j</a>", "<a>j</a>"},
      {"<a href=\" java\tscript:alert(1)\">j</a>", "<a>j</a>"},
      {"<a href=\"mailto:a@b.c\">m</a>", "<a href=\"mailto:a@b.c\">m</a>"},
      {"<img src=\"data:image/png;base64,iVBO\">", "<img src=\"data:image/png;base64,iVBO\">"},
      {"<img src=\"data:image/svg+xml;base64,PHN2Zz4=\">", "<img>"},
      {"<a href=\"data:text/html,<script>x</script>\">d</a>", "<a>d</a>"},
      {"<div style=\"background:url(javascript:x)\" class=\"c\">s</div>", "<div>s</div>"},
      {"<svg><script>x</script></svg><math>m</math>t", "t"},
      {"<p>1 &lt; 2 &amp; 3</p>", "<p>1 &lt; 2 &amp; 3</p>"},
      {"<style>p{}</style><!-- note --><table><tr><td colspan=2>c</td></tr></table>",
       "<table><tbody><tr><td colspan=\"2\">c</td></tr></tbody></table>"},
      {"<formula>f</formula>", "f"},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(sanitize_html(c.input), c.expected);
  }
}

}  // namespace
}  // namespace kova::provider::html

namespace kova::provider::html {
namespace {

// Active content leaves the text; every other byte stays as it was written.
TEST(Html, RemoveActiveContentKeepsEverythingElseAsWritten) {
  // Nested elements are counted: the inner form's end tag does not end the outer one, so "still"
  // goes too. A self-closed svg takes out only itself, and "scripts" is not taken for "script". A
  // style attribute stays when it only sets a colour and goes when it holds a url(). Quotes, or
  // their absence, stay as they came, unlike in the sanitize_html table.
  const Case cases[] = {
      // Kept byte for byte: the frame, the head, quotes of either kind, comments, classes.
      {"<html><head><title>10-K</title></head><body><p class='x' id=a>A &amp; B</p><!-- c --></body></html>",
       "<html><head><title>10-K</title></head><body><p class='x' id=a>A &amp; B</p><!-- c --></body></html>"},
      {"<a href='https://www.sec.gov/x.htm'>x</a> a < b <td width=\"5%\">", 
       "<a href='https://www.sec.gov/x.htm'>x</a> a < b <td width=\"5%\">"},
      // Elements taken out with their content, in any case, nested or not.
      {"a<SCRIPT type='x'>if (a</b) alert(1)</script >b", "ab"},
      {"a<form action=x><form><input></form>still</form>b", "ab"},
      {"a<iframe src=x><p>no</p></iframe>b<object><embed src=y></object>c", "abc"},
      {"a<svg><script>alert(2)</script></svg>b<svg/>c<math></math>d", "abcd"},
      {"<head><style>body{background:url(http://e/x)}</style><meta http-equiv=refresh content=0>"
       "<link rel=stylesheet href=x><base href=http://e/></head>",
       "<head></head>"},
      {"a<scripts>b</scripts>c", "a<scripts>b</scripts>c"},
      // Attributes taken out, the rest of the tag as written.
      {"<img/src=\"x.png\"/onerror=alert(1)>", "<img/src=\"x.png\">"},
      {"<p id='i1' ONCLICK=\"go()\" style='color:red'>", "<p id='i1' style='color:red'>"},
      {"<div style=\"background:url(https://e/t.png)\" class=k>", "<div class=k>"},
      {"<a href=javascript:alert(1)>u</a><a href=\"  JaVaScRiPt:alert(1)\">q</a>", "<a>u</a><a>q</a>"},
      {"<a href=\"#item7\">7</a><a href=\"mailto:ir@x.com\">m</a><img src='data:image/png;base64,AA=='>",
       "<a href=\"#item7\">7</a><a href=\"mailto:ir@x.com\">m</a><img src='data:image/png;base64,AA=='>"},
      {"<img src=\"data:text/html,<b>\" alt=x>", "<img alt=x>"},
      // Whatever follows an element or tag left open is not shown.
      {"a<script>alert(1)", "a"},
      {"a<p title=\"open", "a"},
      {"a<!-- open", "a"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(remove_active_content(c.input), c.expected);
  }
}

}  // namespace
}  // namespace kova::provider::html
