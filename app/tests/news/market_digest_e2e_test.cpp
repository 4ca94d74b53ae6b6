// End to end: get_market_digests through the real executable, with the channel's preview pages
// on a loopback fake that knows no page: the window's pages, the clamp of "days", and refusals of
// a "days" that is no 8-bit count.
#include <gtest/gtest.h>

#include <string>

#include "kova/json/json.hpp"
#include "kova/testkit/fake_server.hpp"
#include "test_support.hpp"

namespace kova::app {
namespace {

TEST(MarketDigestEndToEnd, TheWindowIsAnsweredFromTheArchive) {
  testkit::FakeServer telegram{{.tls = true}};
  test_support::HeadlessApp kova{{.endpoints = {{"telegram.preview", telegram.base_url()}}, .extra_ca_pem = telegram.ca_pem()}};
  ASSERT_TRUE(kova.wait_ready()) << kova.err();
  struct Case {
    std::string days;
    std::size_t pages;
  };
  for (const auto& c : {Case{"0", 1}, Case{"31", 30}, Case{"255", 30}}) {
    SCOPED_TRACE(c.days);
    auto answer = kova.call("get_market_digests", R"({"request":{"days":)" + c.days + "}}");
    ASSERT_TRUE(answer.ok) << answer.line;
    EXPECT_EQ(answer.result.find("channel")->as_string(), "marketnewsdigest");
    EXPECT_EQ(json::to_string(*answer.result.find("days")), std::to_string(std::min<std::size_t>(c.pages, 30)));
    const auto& pages = answer.result.find("pages")->as_array();
    EXPECT_EQ(pages.size(), c.pages);
    EXPECT_TRUE(pages[0].find("morning")->is_null() || pages[0].find("morning")->is_object());
    EXPECT_TRUE(answer.result.find("nextPublish")->find("at")->as_string().ends_with("+00:00"));
    EXPECT_TRUE(answer.result.find("warnings")->is_array());
  }
  for (const std::string bad : {"256", "-1", "2.5"}) {
    SCOPED_TRACE(bad);
    auto refused = kova.call("get_market_digests", R"({"request":{"days":)" + bad + "}}");
    EXPECT_FALSE(refused.ok) << refused.line;
  }
  EXPECT_FALSE(kova.call("get_market_digests", R"({"request":{}})").ok);
}

}  // namespace
}  // namespace kova::app
