// The preview page scraper: blocks, text conversion, times, photos and the channel title.
#include <gtest/gtest.h>

#include "kova/provider/telegram/parse.hpp"
#include "kova/testkit/foreign_addresses.hpp"

namespace kova::provider::telegram {
namespace {

// Builds small preview pages as strings and checks what the scraper reads from them. block() wraps
// a post's text in the page's markup with a fixed time, puts any extra markup such as a picture
// link before the text, and ends by opening the wrapper of the next message, so that blocks can be
// joined into a page. parse_posts is tested on such pages and, where a part must be absent, on
// markup written out in the test. The channel title and attribute readers get short fragments of
// their own.
std::string block(std::string_view post, std::string_view text_html, std::string_view extra = "") {
  return "<div class=\"tgme_widget_message js-widget_message\" data-post=\"" + std::string(post) +
         "\" data-view=\"x\"><div class=\"tgme_widget_message_bubble\">" + std::string(extra) +
         "<div class=\"tgme_widget_message_text js-message_text\" dir=\"auto\">" + std::string(text_html) +
         "</div><a class=\"tgme_widget_message_date\"><time datetime=\"2026-03-05T14:30:00+00:00\" "
         "class=\"time\">14:30</time></a></div></div><div class=\"tgme_widget_message_wrap js-widget_message_wrap\">";
}

TEST(ParsePosts, BlocksInPageOrderWithTextTimeAndPhoto) {
  const std::string page =
      "<html>" +
      block("wire/10", "Fed holds rates<br/>Second line &amp; more",
            "<a class=\"tgme_widget_message_photo_wrap\" style=\"width:1px;background-image:url('https://cdn.example/p.jpg?a=1&amp;b=2')\"></a>") +
      block("wire/11", "Plain <b>bold</b> text<br>next") + "</html>";
  const auto posts = parse_posts(page);
  // Stops the test here when the count is wrong, since the lines below index into the vector.
  ASSERT_EQ(posts.size(), 2u);
  EXPECT_EQ(posts[0].data_post, "wire/10");
  // Entities are decoded in the text, whereas the picture address below keeps its "&amp;".
  EXPECT_EQ(posts[0].text, "Fed holds rates\nSecond line & more");
  EXPECT_EQ(posts[0].published_at, "2026-03-05T14:30:00+00:00");
  EXPECT_EQ(posts[0].photo_url, "https://cdn.example/p.jpg?a=1&amp;b=2");  // taken verbatim
  EXPECT_EQ(posts[1].text, "Plain bold text\nnext");
  // The first block's picture must not carry over to the second, which has none.
  EXPECT_FALSE(posts[1].photo_url.has_value());
}

TEST(ParsePosts, APictureThatIsNoWebAddressIsLeftOut) {
  // A refused address costs the post its picture only; the text is still read.
  for (const auto& a : testkit::every_refused_address()) {
    SCOPED_TRACE(a.read);
    const std::string page =
        "<html>" +
        block("wire/10", "Fed holds rates",
              "<a class=\"tgme_widget_message_photo_wrap\" style=\"width:1px;background-image:url('" + std::string(a.read) +
                  "')\"></a>") +
        "</html>";
    const auto posts = parse_posts(page);
    ASSERT_EQ(posts.size(), 1u);
    EXPECT_EQ(posts[0].text, "Fed holds rates");
    // The streamed value is evaluated only when the check fails, which is when there is an address
    // to print.
    EXPECT_FALSE(posts[0].photo_url.has_value()) << *posts[0].photo_url;
  }
}

TEST(ParsePosts, TextConversionTable) {
  struct Case {
    std::string html;
    std::string text;  // empty: no post
  };
  // A post that is nothing but a handle, bare or in parentheses, or nothing but emoji gives no
  // post, while "@somechannel." with its full stop and a lone "@" are kept as text. Leading emoji
  // are dropped from a longer text, and several breaks in a row leave one line end.
  const Case cases[] = {
      {"Read more <a href=\"x\">...</a>", "Read more"},
      {"Read more <a href=\"x\">\u2026</a>", "Read more"},
      {"See <a href=\"x\">the <b>report</b></a> now", "See the report now"},
      {"<a href=\"x\">...</a>", ""},
      {"@somechannel", ""},
      {"(@somechannel)", ""},
      {"@somechannel.", "@somechannel."},
      {"News via @desk today", "News via @desk today"},
      {"@", "@"},
      {"()", "()"},
      {"\U0001F525\U0001F525", ""},
      {"\U0001F525 Breaking: oil jumps", "Breaking: oil jumps"},
      {"one<br>two<br/>three", "one\ntwo\nthree"},
      {"tail <br", "tail"},  // kept verbatim, then stripped as an open tag
      {"a<br><br>  <br>b", "a\nb"},
      {"Open <a href=\"x\">link without end", "Open link without end"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.html);
    const auto posts = parse_posts(block("c/1", c.html));
    // An empty text is never returned as a post, so an empty expectation means an empty list.
    if (c.text.empty()) {
      EXPECT_TRUE(posts.empty());
    } else {
      ASSERT_EQ(posts.size(), 1u);
      EXPECT_EQ(posts[0].text, c.text);
    }
  }
}

TEST(ParsePosts, UnusableBlocksAreSkipped) {
  // A class that only begins with the marker starts no block.
  const std::string near_marker =
      "<div class=\"js-widget_message_x\" data-post=\"c/2\"><div class=\"tgme_widget_message_text\">x</div></div>";
  // Without an address there is no post, even though the text is readable.
  const std::string no_data_post =
      "<div class=\"js-widget_message\"><div class=\"tgme_widget_message_text\">x</div></div>";
  const std::string no_text = "<div class=\"js-widget_message\" data-post=\"c/3\"><p>nothing</p></div>";
  // A missing time does not cost the post: it is kept with an empty published_at. The picture
  // address has no quotes around it and is not taken.
  const std::string no_time =
      "<div class=\"js-widget_message\" data-post=\"c/4\"><div class=\"tgme_widget_message_text\">kept</div>"
      "<a class=\"tgme_widget_message_photo_wrap\" style=\"background-image:url(https://no-quotes)\"></a>";
  const std::string wrap = "<div class=\"tgme_widget_message_wrap\"></div>";
  // The usable block stands last, so this also shows that a skipped block does not end the scan.
  const auto posts = parse_posts(near_marker + wrap + no_data_post + wrap + no_text + wrap + no_time);
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].data_post, "c/4");
  EXPECT_EQ(posts[0].published_at, "");
  EXPECT_FALSE(posts[0].photo_url.has_value());
}

TEST(ChannelTitle, Table) {
  struct Case {
    std::string head;
    std::optional<std::string> title;
  };
  // Runs of spaces become one, and emoji are removed at both ends together with the variation
  // selector after the sun. "&amp;amp;" comes out as a plain "&", so it is decoded twice. The
  // "Telegram: Contact" title, a title of emoji alone and a missing content attribute all give no
  // title.
  const Case cases[] = {
      {"<meta property=\"og:title\" content=\"Market  Wire\">", "Market Wire"},
      {"<meta property=\"og:title\" content=\"Telegram: Contact @wire\">", std::nullopt},
      {"<meta property=\"og:title\" content=\"\U0001F4C8\u2B50\">", std::nullopt},
      {"<meta property=\"og:title\" content=\"\U0001F4C8 Bulls &amp;amp; Bears \u2600\uFE0F\">", "Bulls & Bears"},
      {"<meta property=\"og:title\">", std::nullopt},
      {"<meta name=\"x\">", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.head);
    EXPECT_EQ(channel_title("<html><head>" + c.head + "</head></html>"), c.title);
  }
}

// The name is matched as a substring, so "data-post" is also found inside "xdata-post". The value
// must stand in double quotes and be closed; otherwise there is none.
TEST(ReadAttribute, SubstringRuleAndDecoding) {
  EXPECT_EQ(read_attribute("<a data-post=\"a&amp;b/1\">", "data-post"), "a&b/1");
  EXPECT_EQ(read_attribute("<a xdata-post=\"v\">", "data-post"), "v");
  EXPECT_EQ(read_attribute("<a data-post=\"open", "data-post"), std::nullopt);
  EXPECT_EQ(read_attribute("<a data-post='v'>", "data-post"), std::nullopt);
}

}  // namespace
}  // namespace kova::provider::telegram
