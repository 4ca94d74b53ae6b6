// HTML text helpers: tag stripping, escaping, entity decoding and the allow-list sanitiser.
#include <string>

#include <gtest/gtest.h>

#include "kova/provider/html.hpp"

namespace kova::provider::html {
namespace {

struct Case {
  std::string input;
  std::string expected;
};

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

TEST(Html, EscapeText) {
  EXPECT_EQ(escape_text(R"(a"b&c'd<e>f é)"), "a&quot;b&amp;c&#39;d&lt;e&gt;f é");
}

TEST(Html, DecodeEntities) {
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
