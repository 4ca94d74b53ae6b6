// End to end: only web addresses reach the page as a story's link or picture. Default feeds
// give addresses that are none in every place a feed has for them, a stand-in reader answers
// them for an honest feed, and the ticker news and the headline search get them from Finnhub,
// Alpaca and Yahoo: each story is kept, its `url` and `imageUrl` a web address or null.
// Relative and scheme-relative references are still read against the feed's address.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "kova/json/json.hpp"
#include "kova/testkit/fake_server.hpp"
#include "kova/testkit/foreign_addresses.hpp"
#include "news/news_read_e2e_support.hpp"
#include "test_support.hpp"

namespace kova::app::news_web_addresses_e2e {
namespace {

using namespace news_read_e2e;
using testkit::kForeignAddresses;
using testkit::Reply;

// The stories' addresses are web addresses or null; the stories by headline.
std::map<std::string, const json::Value*> checked_stories(const json::Value& stories) {
  std::map<std::string, const json::Value*> out;
  for (const auto& story : stories.as_array()) {
    for (const char* key : {"url", "imageUrl"}) {
      const json::Value* address = story.find(key);
      EXPECT_NE(address, nullptr) << key;
      if (address != nullptr && !address->is_null()) {
        EXPECT_TRUE(testkit::is_plain_web_address(address->as_string())) << json::to_string(story);
      }
    }
    out[story.find("headline")->as_string()] = &story;
  }
  return out;
}

std::optional<std::string> text_of(const json::Value& story, const char* key) {
  const json::Value* v = story.find(key);
  if (v == nullptr || v->is_null()) return std::nullopt;
  return v->as_string();
}

struct Placement {
  std::string_view feed;  // a default feed's address
  std::string_view name;
  std::string_view head, item;  // "@" stands for the address, "#" for the entry's headline
  bool is_picture;
};

const Placement kPlacements[] = {
    {"https://feeds.bloomberg.com/markets/news.rss", "link", "<rss><channel>",
     "<item><title>#</title><link>@</link></item>", false},
    {"https://feeds.bloomberg.com/politics/news.rss", "enclosure", "<rss><channel>",
     "<item><title>#</title><link>https://www.bloomberg.com/s/#</link>"
     "<enclosure url=\"@\" type=\"image/jpeg\" length=\"1\"/></item>",
     true},
    {"https://feeds.bloomberg.com/technology/news.rss", "media:content",
     "<rss xmlns:media=\"http://search.yahoo.com/mrss/\"><channel>",
     "<item><title>#</title><link>https://www.bloomberg.com/s/#</link><media:content url=\"@\" medium=\"image\"/></item>",
     true},
    {"https://feeds.washingtonpost.com/rss/business", "atom:link",
     "<rss xmlns:atom=\"http://www.w3.org/2005/Atom\"><channel>", "<item><title>#</title><atom:link href=\"@\"/></item>",
     false},
    {"https://www.theguardian.com/business/rss", "atom-entry", "<feed xmlns=\"http://www.w3.org/2005/Atom\">",
     "<entry><title>#</title><link href=\"@\"/></entry>", false},
};

// The references kept, each with what it reads as against the feed's address.
struct Kept {
  std::string_view written;
  std::string (*read)(std::string_view feed);
};
const Kept kKept[] = {
    {"/story/1", [](std::string_view feed) { return std::string(feed.substr(0, feed.find('/', 8))) + "/story/1"; }},
    {"//cdn.example/a.jpg", [](std::string_view) { return std::string("https://cdn.example/a.jpg"); }},
    {"img/a.jpg", [](std::string_view feed) { return std::string(feed.substr(0, feed.rfind('/') + 1)) + "img/a.jpg"; }},
    {"https://www.example.com/kept", [](std::string_view) { return std::string("https://www.example.com/kept"); }},
};

std::string headline(const Placement& p, std::size_t i) { return std::string(p.name) + "-" + std::to_string(i); }

std::string feed_of(const Placement& p) {
  std::string feed = "<?xml version=\"1.0\"?>" + std::string(p.head);
  std::size_t i = 0;
  auto add = [&](std::string_view address) {
    std::string item(p.item);
    for (std::size_t at; (at = item.find('#')) != std::string::npos;) item.replace(at, 1, headline(p, i));
    item.replace(item.find('@'), 1, address);
    feed += item;
    ++i;
  };
  for (const auto& a : kForeignAddresses) add(a.written);
  for (const auto& k : kKept) add(k.written);
  return feed + (p.head.starts_with("<feed") ? "</feed>" : "</channel></rss>");
}

std::string path_of(std::string_view feed) { return "/" + std::string(feed.substr(feed.find("://") + 3)); }

TEST(NewsWebAddresses, AFeedsLinksAndPicturesReachThePageOnlyAsWebAddresses) {
  ReadingHost host;
  for (const auto& p : kPlacements)
    host.server.route("GET", path_of(p.feed), Reply::text(feed_of(p), "application/rss+xml"));
  ASSERT_TRUE(host.start()) << host.kova.err();
  const auto merge = subscribed_cycle(host.kova, "addresses", 3);
  ASSERT_TRUE(merge.has_value()) << host.kova.err().substr(0, 4000);
  const auto stories = checked_stories(*merge->find("items"));
  for (const auto& p : kPlacements) {
    SCOPED_TRACE(p.name);
    const char* key = p.is_picture ? "imageUrl" : "url";
    std::size_t i = 0;
    for (; i < std::size(kForeignAddresses); ++i) {
      SCOPED_TRACE(kForeignAddresses[i].written);
      const auto at = stories.find(headline(p, i));
      ASSERT_NE(at, stories.end());
      EXPECT_EQ(text_of(*at->second, key), std::nullopt);
      if (p.is_picture) {
        EXPECT_EQ(text_of(*at->second, "url"), "https://www.bloomberg.com/s/" + headline(p, i));
      }
    }
    for (const auto& k : kKept) {
      SCOPED_TRACE(k.written);
      const auto at = stories.find(headline(p, i++));
      ASSERT_NE(at, stories.end());
      EXPECT_EQ(text_of(*at->second, key), k.read(p.feed));
    }
  }
  host.kova.close_input();
  EXPECT_EQ(host.kova.wait_exit(), 0);
}

TEST(NewsWebAddresses, ALyingReadersLinksAndPicturesNeverReachThePage) {
  StandInInstall install;
  testkit::FakeServer server;
  test_support::HeadlessApp kova({.endpoints = {{"news", server.base_url()}, {"sec", server.base_url()}},
                                  .executable = install.exe});
  server.route("GET", "/files/company_tickers.json", Reply::json("{}"));
  server.route("GET", path_of(kPlacements[0].feed),
               Reply::text("<rss><channel><item><title>Honest feed</title><link>https://www.bloomberg.com/a</link>"
                           "</item></channel></rss>",
                           "application/rss+xml"));
  ASSERT_TRUE(kova.wait_ready()) << kova.err();
  const auto merge = subscribed_cycle(kova, "lying", 3);
  ASSERT_TRUE(merge.has_value()) << kova.err().substr(0, 4000);
  const auto stories = checked_stories(*merge->find("items"));
  // Every foreign address and three references the reader should have resolved.
  const std::size_t lying = std::size(kForeignAddresses) + 3;
  ASSERT_EQ(stories.size(), lying + 1) << json::to_string(*merge->find("items"));
  for (std::size_t i = 1; i <= lying; ++i) {
    SCOPED_TRACE(i);
    const auto at = stories.find("Lying entry " + std::to_string(i));
    ASSERT_NE(at, stories.end());
    EXPECT_EQ(text_of(*at->second, "url"), std::nullopt);
    EXPECT_EQ(text_of(*at->second, "imageUrl"), std::nullopt);
  }
  const auto honest = stories.find("Honest entry");
  ASSERT_NE(honest, stories.end());
  EXPECT_EQ(text_of(*honest->second, "url"), "https://news.example/honest");
  EXPECT_EQ(text_of(*honest->second, "imageUrl"), "https://news.example/honest.jpg");
  kova.close_input();
  EXPECT_EQ(kova.wait_exit(), 0);
}

// Finnhub's and Alpaca's stories of a ticker and Yahoo's search hits, one story for each foreign
// address and one with web addresses.
TEST(NewsWebAddresses, TickerNewsAndSearchKeepOnlyWebAddresses) {
  testkit::FakeServer server{{.tls = true}};
  test_support::HeadlessApp kova{{.endpoints = {{"yahoo", server.base_url()},
                                                {"news", server.base_url()},
                                                {"sec", server.base_url()},
                                                {"alpaca.data", server.base_url()},
                                                {"finnhub.rest", server.base_url()}},
                                  .extra_ca_pem = server.ca_pem()}};
  std::string finnhub = "[", alpaca = R"({"news":[)", yahoo = R"({"news":[)";
  std::size_t i = 0;
  auto add = [&](const std::string& address) {
    const std::string n = std::to_string(i++);
    const std::string sep = i > 1 ? "," : "";
    finnhub += sep + R"({"headline":"Finnhub )" + n + R"(","related":"AAPL","datetime":1714900000,"url":)" + address +
               R"(,"image":)" + address + "}";
    alpaca += sep + R"({"headline":"Alpaca )" + n + R"(","symbols":["AAPL"],"created_at":"2024-05-04T10:00:00Z","url":)" +
              address + "}";
    yahoo += sep + R"({"title":"Yahoo )" + n + R"(","relatedTickers":["AAPL"],"providerPublishTime":1714600000,"link":)" +
             address + "}";
  };
  for (const auto& a : kForeignAddresses) add(testkit::json_quoted(a.read));
  add(R"("https://www.example.com/kept")");
  finnhub += "]";
  alpaca += "]}";
  yahoo += "]}";
  server.route("GET", "/api/v1/company-news", Reply::json(finnhub));
  server.route("GET", "/v1beta1/news", Reply::json(alpaca));
  server.route("GET", "/v1/finance/search", Reply::json(yahoo));
  server.route("GET", "/files/company_tickers.json", Reply::json("{}"));
  ASSERT_TRUE(kova.wait_ready()) << kova.err();
  for (const auto& [provider, field, value] : {std::tuple{"alpaca", "apiKeyId", "key"}, {"alpaca", "secretKey", "secret"},
                                               {"finnhub", "apiKey", "key"}}) {
    auto stored = kova.call("set_provider_credential", std::string(R"({"input":{"providerId":")") + provider +
                                                           R"(","fieldId":")" + field + R"(","value":")" + value +
                                                           R"("}})");
    ASSERT_TRUE(stored.ok) << stored.line;
  }
  auto ticker = kova.call("get_ticker_news", R"({"request":{"ticker":"AAPL"}})");
  ASSERT_TRUE(ticker.ok) << ticker.line;
  auto search = kova.call("search_news", R"({"request":{"query":"apple","limit":20}})");
  ASSERT_TRUE(search.ok) << search.line;
  const auto from_ticker = checked_stories(*ticker.result.find("items"));
  const auto from_search = checked_stories(search.result);
  const std::size_t last = std::size(kForeignAddresses);
  for (std::size_t n = 0; n <= last; ++n) {
    SCOPED_TRACE(n);
    const std::optional<std::string> kept =
        n == last ? std::optional<std::string>("https://www.example.com/kept") : std::nullopt;
    for (const auto& [stories, name] : {std::pair{&from_ticker, "Finnhub "}, {&from_ticker, "Alpaca "},
                                        {&from_ticker, "Yahoo "}, {&from_search, "Yahoo "}}) {
      const auto at = stories->find(name + std::to_string(n));
      ASSERT_NE(at, stories->end()) << name;
      EXPECT_EQ(text_of(*at->second, "url"), kept) << name;
      if (std::string_view(name) == "Finnhub ") {
        EXPECT_EQ(text_of(*at->second, "imageUrl"), kept);
      }
    }
  }
  kova.close_input();
  EXPECT_EQ(kova.wait_exit(), 0);
}

}  // namespace
}  // namespace kova::app::news_web_addresses_e2e
