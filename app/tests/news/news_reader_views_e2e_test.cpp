// End to end: the reader view's HTML is written by the application, never taken from its
// reader. The real executable runs beside a stand-in reader that answers active markup (scripts,
// event attributes, script, data and vbscript addresses, frames, objects, embeds, styles, svg,
// refreshes, forms, a base) everywhere an answer has room for it: in the view's texts it reaches
// the answer as escaped text, and a block, a level, a layout or a consent address no read gives
// costs that read ("that page could not be read", in the log) and nothing else.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <string_view>

#include "kova/json/json.hpp"
#include "kova/testkit/fake_server.hpp"
#include "news/news_read_e2e_support.hpp"
#include "test_support.hpp"
#include "../../libs/kova-provider-news/tests/view_tags.hpp"

namespace kova::app::news_reader_views_e2e {
namespace {

using namespace news_read_e2e;
using testkit::Reply;

using kova::provider::news::test_support::only_view_tags;

TEST(NewsReaderViews, ActiveMarkupOfTheReaderNeverReachesAnAnswer) {
  StandInInstall install;
  testkit::FakeServer server;
  test_support::HeadlessApp kova({.endpoints = {{"news", server.base_url()}, {"sec", server.base_url()}},
                                  .env = {{"KOVA_LOG_LEVEL", "info"}},
                                  .executable = install.exe});
  server.route("GET", "/files/company_tickers.json", Reply::json("{}"));
  server.route("GET", "/a/*", Reply::text("<html><body><p>The page itself.</p></body></html>", "text/html"));
  ASSERT_TRUE(kova.wait_ready()) << kova.err();
  auto article = [&](std::string_view how) {
    return kova.call("get_news_article", R"({"request":{"url":")" + server.base_url() + "/a/" + std::string(how) + R"("}})",
                     "main", std::chrono::seconds(60));
  };

  const auto escaped = article("escaped");
  ASSERT_TRUE(escaped.ok) << escaped.line.substr(0, 600);
  const std::string html = escaped.result.find("html")->as_string();
  // No element but the view's own and no attribute at all: the reader's words are there as text.
  EXPECT_TRUE(only_view_tags(html)) << html;
  for (std::string_view active : {"<script", "<img", "<a ", "<iframe", "<object", "<embed", "<style", "<svg", "<meta",
                                  "<form", "<base", "<div"}) {
    EXPECT_EQ(html.find(active), std::string::npos) << active;
    EXPECT_NE(html.find("&lt;" + std::string(active.substr(1))), std::string::npos) << active;
  }
  EXPECT_TRUE(html.starts_with("<p>&lt;p&gt;x&lt;/p&gt;&lt;img src=x onerror=alert(1)&gt;")) << html.substr(0, 200);
  // The view's other fields are plain text, as the page gave them.
  EXPECT_EQ(escaped.result.find("title")->as_string(), "<script>alert(9)</script>");

  for (std::string_view how : {"unknown-kind", "level", "level-paragraph", "old-html", "consent-script", "consent-data"}) {
    SCOPED_TRACE(how);
    const auto refused = article(how);
    ASSERT_TRUE(refused.answered) << kova.err().substr(0, 2000);
    ASSERT_FALSE(refused.ok) << refused.line.substr(0, 600);
    EXPECT_EQ(error_code(refused), "news_article_unavailable");
    EXPECT_EQ(refused.result.find("message")->as_string(), "that page could not be read");
  }
  const std::string warnings = log_warnings(kova);
  std::size_t malformed = 0;
  for (std::size_t at = warnings.find("malformed"); at != std::string::npos; at = warnings.find("malformed", at + 1)) {
    ++malformed;
  }
  EXPECT_EQ(malformed, 6u) << warnings;
  kova.close_input();
  EXPECT_EQ(kova.wait_exit(), 0);
}

}  // namespace
}  // namespace kova::app::news_reader_views_e2e
