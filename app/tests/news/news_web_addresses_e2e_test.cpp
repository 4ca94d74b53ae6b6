// End to end: only web addresses reach the page as a story's link or picture. Default feeds
// give addresses that are none in every place a feed has for them, a stand-in reader answers
// them for an honest feed, and the ticker news and the headline search get them from Finnhub,
// Alpaca and Yahoo: each story is kept, its `url` and `imageUrl` a web address or null. That
// holds for hosts no resolver can name, ports past 65535 and controls as for other schemes;
// ordinary addresses (ports, IPv4 and IPv6 hosts, names in other scripts) are kept. Relative and
// scheme-relative references are still read against the feed's address, written as URLs are.
// Saved stories are saved only with a web address and listed only with one.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kova/json/json.hpp"
#include "kova/storage/store.hpp"
#include "kova/testkit/fake_server.hpp"
#include "kova/testkit/foreign_addresses.hpp"
#include "news/news_read_e2e_support.hpp"
#include "test_support.hpp"

namespace kova::app::news_web_addresses_e2e {
namespace {

using namespace news_read_e2e;
using testkit::kForeignAddresses;
using testkit::kMalformedWebAddresses;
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

// A feed of the placement with one entry for each address.
std::string feed_with(const Placement& p, const std::vector<std::string_view>& addresses) {
  std::string feed = "<?xml version=\"1.0\"?>" + std::string(p.head);
  for (std::size_t i = 0; i < addresses.size(); ++i) {
    std::string item(p.item);
    for (std::size_t at; (at = item.find('#')) != std::string::npos;) item.replace(at, 1, headline(p, i));
    item.replace(item.find('@'), 1, addresses[i]);
    feed += item;
  }
  return feed + (p.head.starts_with("<feed") ? "</feed>" : "</channel></rss>");
}

std::string feed_of(const Placement& p) {
  std::vector<std::string_view> addresses;
  for (const auto& a : kForeignAddresses) addresses.push_back(a.written);
  for (const auto& k : kKept) addresses.push_back(k.written);
  return feed_with(p, addresses);
}

// What the merge tells of one feed: read, or why not.
std::string feed_state(const json::Value& merge, std::string_view feed) {
  for (const auto& source : merge.find("sources")->as_array()) {
    if (source.find("url")->as_string() == feed) return "the feed: " + json::to_string(source);
  }
  return "the feed is not in the merge's sources";
}

std::string path_of(std::string_view feed) { return "/" + std::string(feed.substr(feed.find("://") + 3)); }

TEST(NewsWebAddresses, AFeedsLinksAndPicturesReachThePageOnlyAsWebAddresses) {
  // Over plain HTTP: the five feeds are fetched at once, and their TLS set-up on a loaded machine
  // is what once kept a fetch past the client's limit (the feed missing, "could not be reached").
  ReadingHost host(false);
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
      ASSERT_NE(at, stories.end()) << feed_state(*merge, p.feed) << "\n" << log_warnings(host.kova).substr(0, 4000);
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

// Addresses of the web that are kept, as written in a feed or a provider's answer, and as the
// page is given them: the scheme in any case, ports, IPv4 and IPv6 hosts, a name in other
// scripts (by its ASCII form) and escapes in the path.
struct Ordinary {
  std::string_view written, kept;
};
const Ordinary kOrdinary[] = {
    {"HTTPS://www.example.com/upper", "https://www.example.com/upper"},
    {"http://www.example.com:80/p80", "http://www.example.com/p80"},
    {"https://www.example.com:443/p443", "https://www.example.com/p443"},
    {"http://www.example.com:8080/p8080", "http://www.example.com:8080/p8080"},
    {"http://127.0.0.1:8080/v4", "http://127.0.0.1:8080/v4"},
    {"http://[::1]/v6", "http://[::1]/v6"},
    {"https://b\xc3\xb6rse.example/idn", "https://xn--brse-5qa.example/idn"},
    {"https://xn--brse-5qa.example/ace", "https://xn--brse-5qa.example/ace"},
    {"https://www.example.com/a%20b/%E2%82%AC", "https://www.example.com/a%20b/%E2%82%AC"},
};

// Every place a feed has for a story's address, each in a default feed of its own.
const Placement kEveryPlacement[] = {
    kPlacements[0],
    {"https://www.forbes.com/business/feed/", "guid", "<rss><channel>",
     "<item><title>#</title><guid>@</guid></item>", false},
    kPlacements[1],
    kPlacements[2],
    {"https://www.economist.com/finance-and-economics/rss.xml", "media:thumbnail",
     "<rss xmlns:media=\"http://search.yahoo.com/mrss/\"><channel>",
     "<item><title>#</title><link>https://www.bloomberg.com/s/#</link><media:thumbnail url=\"@\"/></item>", true},
    kPlacements[3],
    kPlacements[4],
};

// A port past 65535, a C1 or bidirectional control, a host no resolver can name: left out in
// every placement, the story kept; the ordinary addresses kept. A link is read as a URL parser
// reads it and written as a URL is: a space in its path escaped, and "jav&#x09;ascript:" (the
// tab dropped) a script address, left out.
TEST(NewsWebAddresses, AFeedsHostsPortsAndControlsAreReadInEveryPlacement) {
  std::vector<std::string_view> addresses;
  for (const auto& a : testkit::kMalformedWebAddresses) addresses.push_back(a.written);
  for (const auto& o : kOrdinary) addresses.push_back(o.written);
  addresses.push_back("https://www.example.com/a b");
  addresses.push_back("jav&#x09;ascript:alert(7)");
  ASSERT_LE(addresses.size(), 20U);  // the entries a feed keeps
  // Over plain HTTP, as the test above: seven feeds fetched at once, whose TLS set-up on a loaded
  // machine could keep a fetch past the client's limit.
  ReadingHost host(false);
  for (const auto& p : kEveryPlacement)
    host.server.route("GET", path_of(p.feed), Reply::text(feed_with(p, addresses), "application/rss+xml"));
  ASSERT_TRUE(host.start()) << host.kova.err();
  const auto merge = subscribed_cycle(host.kova, "hosts", 3);
  ASSERT_TRUE(merge.has_value()) << host.kova.err().substr(0, 4000);
  const auto stories = checked_stories(*merge->find("items"));
  for (const auto& p : kEveryPlacement) {
    SCOPED_TRACE(p.name);
    const char* key = p.is_picture ? "imageUrl" : "url";
    std::vector<std::optional<std::string>> wanted;
    for (std::size_t i = 0; i < std::size(testkit::kMalformedWebAddresses); ++i) wanted.emplace_back();
    for (const auto& o : kOrdinary) wanted.emplace_back(std::string(o.kept));
    wanted.emplace_back("https://www.example.com/a%20b");
    wanted.emplace_back();
    for (std::size_t i = 0; i < addresses.size(); ++i) {
      SCOPED_TRACE(addresses[i]);
      const auto at = stories.find(headline(p, i));
      ASSERT_NE(at, stories.end()) << feed_state(*merge, p.feed) << "\n" << log_warnings(host.kova).substr(0, 4000);
      EXPECT_EQ(text_of(*at->second, key), wanted[i]);
      if (p.is_picture) {
        EXPECT_EQ(text_of(*at->second, "url"), "https://www.bloomberg.com/s/" + headline(p, i));
      }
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

// An address as a provider answers it (its JSON string, quotes included) and what the page is
// given for it (none: the story without it).
struct Answered {
  std::string json;
  std::optional<std::string> kept;
};

// Finnhub's and Alpaca's stories of a ticker and Yahoo's search hits, one story of each for each
// address.
void ticker_news_and_search_keep(const std::vector<Answered>& addresses) {
  // Over plain HTTP, as the feeds' tests: the five layers' TLS set-ups at once could keep every
  // fetch past the clients' connect limits on a loaded machine, and what is tested is the answers.
  testkit::FakeServer server;
  test_support::HeadlessApp kova{{.endpoints = {{"yahoo", server.base_url()},
                                                {"news", server.base_url()},
                                                {"sec", server.base_url()},
                                                {"alpaca.data", server.base_url()},
                                                {"finnhub.rest", server.base_url()}}}};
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
  for (const auto& a : addresses) add(a.json);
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
  for (std::size_t n = 0; n < addresses.size(); ++n) {
    SCOPED_TRACE(addresses[n].json);
    const std::optional<std::string>& kept = addresses[n].kept;
    for (const auto& [stories, name] : {std::pair{&from_ticker, "Finnhub "}, {&from_ticker, "Alpaca "},
                                        {&from_ticker, "Yahoo "}, {&from_search, "Yahoo "}}) {
      const auto at = stories->find(name + std::to_string(n));
      ASSERT_NE(at, stories->end()) << name << " from " << json::to_string(*ticker.result.find("sources"));
      EXPECT_EQ(text_of(*at->second, "url"), kept) << name;
      if (std::string_view(name) == "Finnhub ") {
        EXPECT_EQ(text_of(*at->second, "imageUrl"), kept);
      }
    }
  }
  kova.close_input();
  EXPECT_EQ(kova.wait_exit(), 0);
}

TEST(NewsWebAddresses, TickerNewsAndSearchKeepOnlyWebAddresses) {
  std::vector<Answered> addresses;
  for (const auto& a : kForeignAddresses) addresses.push_back({testkit::json_quoted(a.read), std::nullopt});
  addresses.push_back({R"("https://www.example.com/kept")", "https://www.example.com/kept"});
  ticker_news_and_search_keep(addresses);
}

// Hosts, ports and characters: the malformed ones left out, the ordinary ones kept.
TEST(NewsWebAddresses, TickerNewsAndSearchReadTheHostAndThePort) {
  std::vector<Answered> addresses;
  for (const auto& a : kMalformedWebAddresses) addresses.push_back({testkit::json_quoted(a.read), std::nullopt});
  for (const auto& o : kOrdinary) addresses.push_back({testkit::json_quoted(o.written), std::string(o.kept)});
  ticker_news_and_search_keep(addresses);
  // Escaped hosts and ports with leading zeros, handed on as one text, the one the open command opens.
  std::vector<Answered> escaped;
  for (const auto& a : testkit::kEscapedWebAddresses)
    escaped.push_back({testkit::json_quoted(a.written), std::string(a.serialised)});
  ticker_news_and_search_keep(escaped);
}

// The addresses of a saved story that are no web addresses: the foreign and the malformed ones,
// a NUL, references without a scheme and other schemes.
std::vector<std::string> refused_story_addresses() {
  using namespace std::string_literals;
  std::vector<std::string> out;
  for (const auto& a : kForeignAddresses) out.emplace_back(a.read);
  for (const auto& a : kMalformedWebAddresses) out.emplace_back(a.read);
  for (std::string other : {"https://news.example/a\0b"s, "//evil.example/x"s, "/relative/x"s,
                            "javascript://news.example/%0Aalert(1)"s, "blob:https://news.example/1"s,
                            "ftp://files.example/a"s})
    out.push_back(std::move(other));
  return out;
}

std::string saved_args(const std::string& id, std::string_view url, bool saved) {
  return R"({"input":{"item":{"id":")" + id + R"(","headline":"Story )" + id + R"(","source":"Wire","url":)" +
         testkit::json_quoted(url) +
         R"(,"summary":null,"symbols":["AAPL"],"category":"markets","publishedAt":"2026-12-01T10:00:00Z"},"saved":)" +
         (saved ? "true" : "false") + "}}";
}

// The saved list by id: each address a web address or empty.
std::map<std::string, std::string> saved_urls(const json::Value& list) {
  std::map<std::string, std::string> out;
  for (const auto& story : list.as_array()) {
    const std::string url = story.find("url")->as_string();
    if (!url.empty()) {
      EXPECT_TRUE(testkit::is_plain_web_address(url)) << json::to_string(story);
    }
    out[story.find("id")->as_string()] = url;
  }
  return out;
}

// A story is saved with a web address or refused; what the database holds from an older version
// (or a hand) leaves it only as a web address, the story listed without one, before and after a
// restart; a story listed so is still removed.
TEST(NewsWebAddresses, SavedStoriesKeepOnlyWebAddresses) {
  const auto refused = refused_story_addresses();
  ASSERT_EQ(refused.size(), 26U);
  test_support::TempDir dir;
  const std::filesystem::path root = dir.path() / "data root";
  std::filesystem::create_directories(root);
  {
    auto store = test_support::open_test_store(root);
    for (std::size_t i = 0; i <= refused.size(); ++i) {
      const std::string id = "old-" + std::to_string(i);
      const std::string url = i < refused.size() ? refused[i] : "https://news.example/old";
      auto written = store->with_connection([&](storage::Connection& c) {
        return c.execute(
            "INSERT INTO saved_news(id, headline, source, url, summary, symbols_json, category, published_at, saved_at) "
            "VALUES (?1, ?2, 'Wire', ?3, '', '[]', 'markets', '2026-11-01T10:00:00Z', ?4)",
            {id, "Old " + id, url, "2026-11-02T10:00:" + std::string(i < 10 ? "0" : "") + std::to_string(i) + "Z"});
      });
      ASSERT_TRUE(written && *written == 1);
    }
  }
  const auto check_listed = [&](const std::map<std::string, std::string>& urls) {
    for (std::size_t i = 1; i < refused.size(); ++i) {
      SCOPED_TRACE(refused[i]);
      const auto at = urls.find("old-" + std::to_string(i));
      ASSERT_NE(at, urls.end());
      EXPECT_EQ(at->second, "");
    }
    EXPECT_EQ(urls.count("old-0"), 0U);
    EXPECT_EQ(urls.at("old-" + std::to_string(refused.size())), "https://news.example/old");
    EXPECT_EQ(urls.at("upper"), "https://news.example/a");
    EXPECT_EQ(urls.at("idn"), "https://xn--brse-5qa.example/a");
    for (std::size_t i = 0; i < refused.size(); ++i) EXPECT_EQ(urls.count("new-" + std::to_string(i)), 0U);
  };
  {
    test_support::HeadlessApp kova({.folder = dir.path()});
    ASSERT_TRUE(kova.wait_ready()) << kova.err();
    for (std::size_t i = 0; i < refused.size(); ++i) {
      SCOPED_TRACE(refused[i]);
      auto saved = kova.call("set_news_saved", saved_args("new-" + std::to_string(i), refused[i], true));
      ASSERT_FALSE(saved.ok) << saved.line;
      EXPECT_EQ(json::to_string(saved.result),
                test_support::command_error_text("external_link_refused", "That is not a web address.", false));
    }
    ASSERT_TRUE(kova.call("set_news_saved", saved_args("upper", "  HTTPS://News.Example/a", true)).ok);
    auto idn = kova.call("set_news_saved", saved_args("idn", "https://b\xc3\xb6rse.example/a", true));
    ASSERT_TRUE(idn.ok) << idn.line;
    saved_urls(idn.result);
    // Listed without its address, the story is removed by its id.
    auto removed = kova.call("set_news_saved", saved_args("old-0", "", false));
    ASSERT_TRUE(removed.ok) << removed.line;
    auto listed = kova.call("list_saved_news");
    ASSERT_TRUE(listed.ok) << listed.line;
    check_listed(saved_urls(listed.result));
    kova.close_input();
    ASSERT_EQ(kova.wait_exit(), 0);
  }
  test_support::HeadlessApp again({.folder = dir.path()});
  ASSERT_TRUE(again.wait_ready()) << again.err();
  auto listed = again.call("list_saved_news");
  ASSERT_TRUE(listed.ok) << listed.line;
  check_listed(saved_urls(listed.result));
  again.close_input();
  EXPECT_EQ(again.wait_exit(), 0);
}

}  // namespace
}  // namespace kova::app::news_web_addresses_e2e
