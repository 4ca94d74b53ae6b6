// End to end: the executable with one library it opens at run time broken (a file of its soname
// that is no library, first on the library path): the HTTP library, the Unicode library, the
// HTML library. Each road that needs it answers with the library's name and the loader's reason,
// in its own form; kova stays up and answers get_health.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>

#include "kova/json/json.hpp"
#include "kova/libicu/library.hpp"
#include "kova/testkit/fake_server.hpp"
#include "test_support.hpp"

namespace kova::app {
namespace {

using namespace std::chrono_literals;
using testkit::Reply;

std::string answer_text(const json::Value& v, std::string_view key) {
  const auto* f = v.find(key);
  return f && f->is_string() ? f->as_string() : std::string();
}

// A folder holding a file named `soname` that the loader cannot map, and the executable linked
// into it beside a page reader that runs the built one with that folder first on its library
// path (the reader starts without kova's environment).
struct BrokenLibrary {
  explicit BrokenLibrary(const std::string& soname) {
    std::ofstream(folder.path() / soname) << "no library here\n";
    std::error_code linked;
    std::filesystem::create_hard_link(test_support::kova_executable(), exe, linked);
    if (linked) std::filesystem::copy_file(test_support::kova_executable(), exe);
    const auto reader = folder.path() / "kova-page-reader";
    std::ofstream(reader) << "#!/bin/sh\nLD_LIBRARY_PATH='" << folder.path().string() << "' exec '"
                          << (test_support::kova_executable().parent_path() / "kova-page-reader").string() << "'\n";
    std::filesystem::permissions(reader, std::filesystem::perms::owner_all);
  }
  test_support::TempDir folder{"kova-broken-library"};
  std::filesystem::path exe = folder.path() / "kova";
};

// The services every road below asks: a feed in windows-1251, a story, the SEC's tickers and a
// filing, a chart for the quote's keyless fallback.
struct Services {
  Services() {
    feeds.route("GET", "/*",
                Reply::text("<?xml version=\"1.0\"?><rss version=\"2.0\"><channel><title>t</title><item><title>"
                            "\xcf\xf0\xe8\xe2\xe5\xf2</title><link>https://news.example/a</link></item></channel></rss>",
                            "application/rss+xml; charset=windows-1251"));
    feeds.route("GET", "/story", Reply::text("<html><body><article><p>" + std::string(400, 'w') +
                                             "</p></article></body></html>", "text/html"));
    std::string cyrillic;
    for (int i = 0; i < 80; ++i) cyrillic += "\xcf\xf0\xe8\xe2\xe5\xf2 ";
    feeds.route("GET", "/story1251", Reply::text("<html><body><article><p>" + cyrillic + "</p></article></body></html>",
                                                 "text/html; charset=windows-1251"));
    feeds.route("GET", "/files/company_tickers.json", Reply::json("{}"));
    feeds.route("GET", "/Archives/edgar/data/1/000000000126000001/d.htm",
                Reply::text("<html><body><p>Filed.</p></body></html>", "text/html"));
    feeds.route("GET", "/vault/candles", Reply::status_only(500));
    feeds.route("GET", "/v8/finance/chart/AAPL", Reply::status_only(500));
  }
  testkit::FakeServer feeds;
};

struct Answers {
  std::string feed;     // the source's error, empty when it read
  std::string page;     // the refusal's message, empty when it read
  std::string page_1251;  // the same of a page in windows-1251
  std::string quote;    // the refusal's message
  std::string filing;   // the refusal's message, empty when it read
  bool healthy = false;
  std::size_t asked = 0;  // requests the services received
};

// Runs every road once with `soname` broken.
Answers run_roads(const std::string& soname) {
  Answers out;
  BrokenLibrary broken(soname);
  Services s;
  const std::string base = s.feeds.base_url();
  test_support::HeadlessApp kova({.endpoints = {{"news", base}, {"sec", base}, {"yahoo", base}, {"lse.rest", base + "/vault"}},
                                  .env = {{"LD_LIBRARY_PATH", broken.folder.path().string()}},
                                  .executable = broken.exe});
  EXPECT_TRUE(kova.wait_ready()) << kova.err();

  auto catalog = kova.call("get_news_catalog");
  EXPECT_TRUE(catalog.ok) << catalog.line;
  std::string feed_url;
  for (const auto& feed : catalog.result.find("feeds")->as_array()) {
    feed_url = answer_text(feed, "url");
    if (feed_url.find('?') == std::string::npos) break;
  }
  auto stored = kova.call("save_application_settings",
                          R"({"input":{"settings":{"news":{"feeds":[")" + feed_url + R"("]}}}})");
  EXPECT_TRUE(stored.ok) << stored.line;
  auto acked = kova.call("subscribe_news", R"({"input":{"subscriptionId":"w1","active":true},"onEvent":{"$channel":3}})");
  EXPECT_TRUE(acked.ok) << acked.line;
  const auto events = kova.wait_channel(3, 2, 60s);
  if (events.size() == 2) {
    for (const auto& source : events[1].find("sources")->as_array()) {
      if (answer_text(source, "url") == feed_url) out.feed = answer_text(source, "error");
    }
  } else {
    ADD_FAILURE() << "no feed cycle: " << kova.rest();
  }

  auto page = kova.call("get_news_article", R"({"request":{"url":")" + base + R"(/story"}})");
  out.page = page.ok ? std::string() : answer_text(page.result, "message");
  auto page_1251 = kova.call("get_news_article", R"({"request":{"url":")" + base + R"(/story1251"}})");
  out.page_1251 = page_1251.ok ? std::string() : answer_text(page_1251.result, "message");

  auto key = kova.call("set_provider_credential",
                       R"({"input":{"providerId":"londonStrategicEdge","fieldId":"apiKey","value":"lse-key"}})");
  EXPECT_TRUE(key.ok) << key.line;
  auto quote = kova.call("get_quote",
                         R"({"request":{"instrument":{"id":"equity:XNAS:AAPL","symbol":"AAPL","displayName":"Apple Inc.",)"
                         R"("assetClass":"equity","currency":"USD","exchange":"NASDAQ","contractMultiplier":"1"},)"
                         R"("providerSymbol":"AAPL"}})");
  EXPECT_FALSE(quote.ok) << quote.line;
  out.quote = answer_text(quote.result, "message");

  auto filing = kova.call("get_filing_document",
                          R"({"request":{"url":")" + base + R"(/Archives/edgar/data/1/000000000126000001/d.htm"}})");
  out.filing = filing.ok ? std::string() : answer_text(filing.result, "message");

  auto health = kova.call("get_health");
  out.healthy = health.ok;
  kova.close_input();
  EXPECT_EQ(kova.wait_exit(), 0);
  out.asked = s.feeds.request_count();
  return out;
}

TEST(UnopenedLibrariesEndToEnd, WithoutTheHttpLibraryEveryRoadSaysSo) {
  const Answers a = run_roads("libcurl.so.4");
  constexpr std::string_view kSaid = "the HTTP library could not be opened: cannot load libcurl.so.4";
  EXPECT_TRUE(a.feed.starts_with(kSaid)) << a.feed;
  EXPECT_TRUE(a.page.starts_with(kSaid)) << a.page;
  EXPECT_TRUE(a.quote.starts_with("Market data is temporarily unavailable. The HTTP library could not be opened: "
                                  "cannot load libcurl.so.4"))
      << a.quote;
  EXPECT_TRUE(a.filing.starts_with("Market data is temporarily unavailable. The HTTP library could not be opened: "
                                   "cannot load libcurl.so.4"))
      << a.filing;
  EXPECT_TRUE(a.healthy);
  EXPECT_EQ(a.asked, 0u);
}

// A feed and a page in windows-1251 are read through ICU's converters (the feed's items' ids
// through its case mapping too); a page in ASCII and a filing's document need neither.
TEST(UnopenedLibrariesEndToEnd, WithoutTheUnicodeLibraryAFeedAndAPageSaySo) {
  const std::string soname = kova::libicu::kSoname;
  const Answers a = run_roads(soname);
  EXPECT_TRUE(a.feed.starts_with("the Unicode library could not be opened: cannot load " + soname)) << a.feed;
  EXPECT_TRUE(a.page_1251.starts_with("the Unicode library could not be opened: cannot load " + soname)) << a.page_1251;
  EXPECT_EQ(a.page, "");
  EXPECT_EQ(a.filing, "");
  EXPECT_TRUE(a.healthy);
}

// The reader parses pages and feeds with it; a filing's document is read without it.
TEST(UnopenedLibrariesEndToEnd, WithoutTheHtmlLibraryEveryPageAndFeedSaysSo) {
  const Answers a = run_roads("libgumbo.so.1");
  constexpr std::string_view kSaid = "the page reader cannot read, since the HTML library could not be opened: "
                                     "cannot load libgumbo.so.1";
  EXPECT_EQ(a.feed.substr(0, a.feed.find(':')), "that feed could not be read") << a.feed;
  EXPECT_NE(a.feed.find(kSaid), std::string::npos) << a.feed;
  EXPECT_EQ(a.page.substr(0, a.page.find(':')), "that page could not be read") << a.page;
  EXPECT_NE(a.page.find(kSaid), std::string::npos) << a.page;
  EXPECT_EQ(a.filing, "");
  EXPECT_TRUE(a.healthy);
}

}  // namespace
}  // namespace kova::app
