// End to end: every catalogue feed answering with a redirect to an address that carries a name
// and password. The feed road refuses it as the page road does: the other host is never asked
// (so never handed the credentials), and each feed says why, as its log line does.
#include <gtest/gtest.h>

#include <chrono>
#include <set>
#include <string>
#include <vector>

#include "kova/json/json.hpp"
#include "kova/testkit/fake_server.hpp"
#include "test_support.hpp"

namespace kova::app {
namespace {

using testkit::Reply;

constexpr std::string_view kReason = "redirect refused: to an address carrying a name or password";

TEST(NewsFeedRedirects, ARedirectCarryingCredentialsIsRefusedForEveryFeedAndNothingIsSent) {
  testkit::FakeServer other({.address = "127.0.0.2"});
  other.route("GET", "/*", Reply::text(R"(<?xml version="1.0"?><rss version="2.0"><channel><title>T</title>
<item><title>Should never be read</title><link>https://www.bloomberg.com/news/x</link></item></channel></rss>)",
                                       "application/rss+xml"));
  const std::string elsewhere = other.base_url().substr(std::string_view("http://").size());
  testkit::FakeServer feeds;
  feeds.route("GET", "/*", Reply::redirect(302, "http://u:p@" + elsewhere + "/feed"));
  feeds.route("GET", "/files/company_tickers.json", Reply::json("{}"));
  test_support::HeadlessApp kova{{.endpoints = {{"news", feeds.base_url()}, {"sec", feeds.base_url()}}}};
  ASSERT_TRUE(kova.wait_ready()) << kova.err();

  auto acked = kova.call("subscribe_news", R"({"input":{"subscriptionId":"w1","active":true},"onEvent":{"$channel":3}})");
  ASSERT_TRUE(acked.ok) << acked.line;
  auto events = kova.wait_channel(3, 2, std::chrono::seconds(60));
  ASSERT_EQ(events.size(), 2u) << kova.rest();
  const auto& sources = events[1].find("sources")->as_array();
  ASSERT_EQ(sources.size(), 53u);
  std::set<std::string> feed_urls;
  for (const auto& s : sources) {
    SCOPED_TRACE(s.find("url")->as_string());
    feed_urls.insert(s.find("url")->as_string());
    ASSERT_TRUE(s.find("error")->is_string());
    EXPECT_EQ(s.find("error")->as_string(), "that feed redirected to an address carrying a name or password");
    EXPECT_EQ(json::to_string(*s.find("items")), "0");
  }
  EXPECT_EQ(other.request_count(), 0u);

  // Each feed is named with the reason, and the credentials are in no line.
  const std::string err = kova.err();
  std::set<std::string> named;
  for (std::size_t at = err.find("event=feed_request_failed"); at != std::string::npos;
       at = err.find("event=feed_request_failed", at + 1)) {
    const std::string line = err.substr(at, err.find('\n', at) - at);
    EXPECT_NE(line.find(kReason), std::string::npos) << line;
    const auto url = line.find("url=");
    if (url != std::string::npos) named.insert(line.substr(url + 4, line.find(' ', url) - url - 4));
  }
  for (const auto& url : feed_urls) EXPECT_TRUE(named.contains(url)) << url;
  EXPECT_EQ(err.find("u:p@"), std::string::npos);
  EXPECT_EQ(err.find("dTpw"), std::string::npos);
  kova.close_input();
  EXPECT_EQ(kova.wait_exit(), 0) << kova.err();
}

}  // namespace
}  // namespace kova::app
