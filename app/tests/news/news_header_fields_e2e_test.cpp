// End to end: a Content-Type given on several lines, or as a list on one, names a page's and a
// feed's charset as a browser reads it (the last media type's, an earlier one's carried to a last
// of the same type that names none); a page in an encoding no text is read in says so, naming it,
// whether its header or its <meta> names it.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "kova/json/json.hpp"
#include "kova/testkit/fake_server.hpp"
#include "news/news_read_e2e_support.hpp"
#include "test_support.hpp"

namespace kova::app::news_header_fields_e2e {
namespace {

using namespace news_read_e2e;
using testkit::Reply;

// Three headlines in windows-1251, and what they are.
struct Words {
  std::string bytes, text;
};
const Words kWords[] = {
    {"\xD0\xFB\xED\xEE\xEA\x20\xE0\xEA\xF6\xE8\xE9\x20\xF0\xE0\xF1\xF2\xE5\xF2", "Рынок акций растет"},
    {"\xCA\xF3\xF0\xF1\x20\xF0\xF3\xE1\xEB\xFF\x20\xEA\xF0\xE5\xEF\xED\xE5\xF2", "Курс рубля крепнет"},
    {"\xCD\xE5\xF4\xF2\xFC\x20\xE4\xEE\xF0\xEE\xE6\xE0\xE5\xF2", "Нефть дорожает"},
};

// The Content-Type lines of each answer: each names windows-1251 as a browser reads it.
std::vector<std::vector<std::string>> content_types(const std::string& type) {
  return {
      {type + "; charset=koi8-r", type + "; charset=windows-1251"},
      {type + "; charset=koi8-r, " + type + "; charset=windows-1251"},
      {type + "; charset=windows-1251", type},
  };
}

Reply answer(std::string body, const std::vector<std::string>& lines) {
  Reply reply = Reply::text(std::move(body), lines.front());
  for (std::size_t i = 1; i < lines.size(); ++i) reply.headers.emplace_back("Content-Type", lines[i]);
  return reply;
}

std::string page_of(const std::string& words) {
  std::string page = "<!DOCTYPE html><html><head><title>" + words + "</title></head><body><article>";
  for (int i = 0; i < 40; ++i) page += "<p>" + words + "</p>";
  return page + "</article></body></html>";
}

TEST(NewsHeaderFields, APagesRepeatedContentTypeNamesItsCharsetAsABrowserReadsIt) {
  ReadingHost host;
  const auto types = content_types("text/html");
  for (std::size_t i = 0; i < types.size(); ++i)
    host.server.route("GET", "/page/" + std::to_string(i), answer(page_of(kWords[i].bytes), types[i]));
  ASSERT_TRUE(host.start()) << host.kova.err();
  for (std::size_t i = 0; i < types.size(); ++i) {
    SCOPED_TRACE(types[i].front());
    const TimedAnswer read = host.article("/page/" + std::to_string(i));
    ASSERT_TRUE(read.answer.ok) << read.answer.line.substr(0, 600);
    EXPECT_EQ(read.answer.result.find("title")->as_string(), kWords[i].text);
    EXPECT_NE(read.answer.result.find("html")->as_string().find("<p>" + kWords[i].text + "</p>"), std::string::npos);
  }
  host.kova.close_input();
  EXPECT_EQ(host.kova.wait_exit(), 0);
}

TEST(NewsHeaderFields, AFeedsRepeatedContentTypeNamesItsCharsetAsABrowserReadsIt) {
  ReadingHost host;
  ASSERT_TRUE(host.start()) << host.kova.err();
  auto catalog = host.kova.call("get_news_catalog");
  ASSERT_TRUE(catalog.ok) << catalog.line;
  std::vector<std::string> feeds;
  for (const auto& feed : catalog.result.find("feeds")->as_array()) {
    const std::string url = feed.find("url")->as_string();
    if (url.starts_with("https://") && url.find('?') == std::string::npos) feeds.push_back(url);
    if (feeds.size() == std::size(kWords)) break;
  }
  ASSERT_EQ(feeds.size(), std::size(kWords));
  const auto types = content_types("application/rss+xml");
  for (std::size_t i = 0; i < feeds.size(); ++i) {
    const std::string feed = "<?xml version=\"1.0\"?><rss version=\"2.0\"><channel><title>t</title><item><title>" +
                             kWords[i].bytes + "</title><link>https://news.example/" + std::to_string(i) +
                             "</link><pubDate>Fri, 02 Jan 2026 1" + std::to_string(i) +
                             ":00:00 GMT</pubDate></item></channel></rss>";
    // A feed is asked at its host and path under the news endpoint.
    host.server.route("GET", "/" + feeds[i].substr(std::string_view("https://").size()), answer(feed, types[i]));
  }
  std::string list;
  for (const auto& f : feeds) list += (list.empty() ? "\"" : ",\"") + f + "\"";
  auto stored = host.kova.call("save_application_settings", R"({"input":{"settings":{"news":{"feeds":[)" + list + "]}}}}");
  ASSERT_TRUE(stored.ok) << stored.line;
  const auto cycle = subscribed_cycle(host.kova, "w1", 3);
  ASSERT_TRUE(cycle.has_value()) << host.kova.rest();
  std::vector<std::string> headlines;
  for (const auto& item : cycle->find("items")->as_array()) headlines.push_back(item.find("headline")->as_string());
  for (std::size_t i = 0; i < feeds.size(); ++i) {
    SCOPED_TRACE(types[i].front());
    EXPECT_NE(std::find(headlines.begin(), headlines.end(), kWords[i].text), headlines.end())
        << json::to_string(*cycle);
  }
  host.kova.close_input();
  EXPECT_EQ(host.kova.wait_exit(), 0);
}

// Each label of the replacement encoding, by the header (as written, in any case) and by the two
// forms of <meta>: the page says which encoding it is written in, not that its text was not found.
TEST(NewsHeaderFields, APageInAnEncodingNoTextIsReadInSaysSo) {
  const std::vector<std::string> labels = {"csiso2022kr", "hz-gb-2312", "iso-2022-cn", "iso-2022-cn-ext",
                                           "iso-2022-kr", "replacement"};
  struct Case {
    std::string path, content_type, head, named;
  };
  std::vector<Case> cases;
  for (const auto& label : labels) {
    cases.push_back({"/h/" + label, "text/html; charset=" + label, "", label});
    cases.push_back({"/m/" + label, "text/html", "<meta charset=\"" + label + "\">", label});
    cases.push_back({"/e/" + label, "text/html",
                     "<meta http-equiv=\"Content-Type\" content=\"text/html; charset=" + label + "\">", label});
  }
  cases.push_back({"/upper", "text/html; charset=\" ISO-2022-KR\"", "", "iso-2022-kr"});
  cases.push_back({"/lines", "text/html; charset=windows-1251", "", "hz-gb-2312"});
  ReadingHost host;
  for (const auto& c : cases) {
    // Bytes that would read as text in HZ-GB-2312 itself.
    std::string body = page_of("~{<:Ky2;S{#,~}");
    if (!c.head.empty()) body.insert(body.find("<title>"), c.head);
    Reply reply = Reply::text(std::move(body), c.content_type);
    if (c.path == "/lines") reply.headers.emplace_back("Content-Type", "text/html; charset=hz-gb-2312");
    host.server.route("GET", c.path, std::move(reply));
  }
  // A page in an encoding that reads is read as before.
  host.server.route("GET", "/read", Reply::text(page_of(kWords[0].bytes), "text/html; charset=windows-1251"));
  ASSERT_TRUE(host.start()) << host.kova.err();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const TimedAnswer read = host.article(c.path);
    ASSERT_FALSE(read.answer.ok) << read.answer.line.substr(0, 600);
    EXPECT_EQ(message_of(read), "that page is written in " + c.named + ", an encoding that cannot be read");
    EXPECT_EQ(read.answer.result.find("code")->as_string(), "news_article_unavailable");
  }
  const TimedAnswer read = host.article("/read");
  ASSERT_TRUE(read.answer.ok) << read.answer.line.substr(0, 600);
  EXPECT_EQ(read.answer.result.find("title")->as_string(), kWords[0].text);
  host.kova.close_input();
  EXPECT_EQ(host.kova.wait_exit(), 0);
}

}  // namespace
}  // namespace kova::app::news_header_fields_e2e
