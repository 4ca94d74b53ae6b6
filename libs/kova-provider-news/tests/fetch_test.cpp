// The feed fetch and the guarded article fetch against loopback fakes.
#include <gtest/gtest.h>
#include <netdb.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <thread>

#include "kova/async/runtime.hpp"
#include "kova/async/task.hpp"
#include "kova/log/log.hpp"
#include "kova/provider/news/article.hpp"
#include "kova/provider/http_clients.hpp"
#include "kova/provider/news/client.hpp"
#include "kova/testkit/fake_server.hpp"
#include "kova/testkit/tcp_fake.hpp"
#include "kova/testkit/time_limit.hpp"
#include "reader_pool.hpp"

namespace kova::provider::news {
namespace {

using testkit::FakeServer;
using testkit::RecordedRequest;
using testkit::Reply;
using namespace std::chrono_literals;

std::string fixture(const std::string& name) {
  // Binary, so that the bytes of a fixture in another charset are served exactly as they lie in
  // the file. A file that cannot be opened gives an empty string and no failure here; the test
  // then fails at what it expects of the answer.
  std::ifstream in(std::string(KOVA_TEST_DIR) + "/fixtures/" + name, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::shared_ptr<const CatalogIndex> tiny_catalog() {
  return std::make_shared<const CatalogIndex>(catalog::index_rows(
      {CatalogRow{.id = "a", .name = "Wire", .url = "https://feeds.example/markets.rss", .category = "markets"},
       CatalogRow{.id = "b", .name = "Paper", .url = "https://www.paper.example/rss", .category = "world"}}));
}

// The address is tried first and the fallbacks after it in the order given. The fixed name and
// region are what the first test looks for on the items it gets back.
NewsSource source(std::string url, std::vector<std::string> fallbacks = {}) {
  return NewsSource{.name = "Wire", .url = std::move(url), .fallback_urls = std::move(fallbacks),
                    .category = "markets", .source_type = "wire", .region = "us"};
}

// Members are destroyed in reverse order: the client first, then the runtime, and the server last,
// so the fake is still there while the runtime winds up. SetUp needs the server already listening,
// as its address goes into the client's options.
class FeedFetch : public ::testing::Test {
 protected:
  void SetUp() override {
    auto made = new_client("Mozilla/5.0 (compatible; KovaZirurur/1.0)", tiny_catalog(),
                           NewsClientOptions{.feed_base = server.base_url()});
    ASSERT_TRUE(made.has_value());
    client = *made;
  }
  std::expected<std::vector<domain::NewsItem>, std::string> fetch(const NewsSource& s,
                                                                   async::CancellationToken token = {}) {
    // The dereference takes off the layer `block_on` puts around the result; what is left is the
    // fetch's own answer, the items or the text of its error.
    return *kova::testkit::block_on(runtime, fetch_feed(*client, s, token));
  }

  FakeServer server;
  async::Runtime runtime{async::RuntimeOptions{2, 1}};
  std::shared_ptr<const NewsClient> client;
};

TEST_F(FeedFetch, ItemsOfAFeedWithTheRequestThePartNames) {
  server.route("GET", "/feeds.example/markets.rss", Reply::text(fixture("feed_rss.xml"), "application/rss+xml"));
  auto items = fetch(source("https://feeds.example/markets.rss"));
  ASSERT_TRUE(items.has_value()) << items.error();
  ASSERT_EQ(items->size(), 3u);
  EXPECT_EQ((*items)[0].headline, "Apple beats estimates again");
  // The name and the region match what `source` put into the NewsSource that was asked.
  EXPECT_EQ((*items)[0].source, "Wire");
  EXPECT_EQ((*items)[0].region, "us");
  // Relative links resolve against the feed's own address, not the fake's.
  EXPECT_EQ((*items)[1].url, "https://feeds.example/markets/fed-holds?ref=rss&x=1");
  EXPECT_EQ((*items)[1].impact, domain::NewsImpact::High);
  const auto seen = server.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].header("Accept"), std::string(kFeedAccept));
  EXPECT_EQ(seen[0].header("User-Agent"), "Mozilla/5.0 (compatible; KovaZirurur/1.0)");
}

TEST_F(FeedFetch, DocumentsOfEveryKindAndNone) {
  server.route("GET", "/f.example/rdf", Reply::text(fixture("feed_rdf.xml"), "application/rdf+xml"));
  server.route("GET", "/f.example/atom", Reply::text(fixture("feed_atom.xml"), "application/atom+xml"));
  server.route("GET", "/f.example/sitemap", Reply::text(fixture("feed_sitemap.xml"), "application/xml"));
  server.route("GET", "/f.example/page", Reply::text(fixture("page.html"), "text/html"));
  server.route("GET", "/f.example/broken", Reply::text(fixture("feed_broken.xml"), "text/xml"));
  server.route("GET", "/f.example/cp1252", Reply::text(fixture("feed_cp1252.xml"), "text/xml"));
  struct Case {
    std::string path;
    std::size_t items;
  };
  // The broken document must still give four items, so a fault in a feed's markup does not lose
  // the whole feed. The page is kept out of this table because it has to end in an error, not in a
  // count of zero.
  for (const Case& c : {Case{"rdf", 2}, Case{"atom", 2}, Case{"sitemap", 1}, Case{"broken", 4}, Case{"cp1252", 1}}) {
    SCOPED_TRACE(c.path);
    auto items = fetch(source("https://f.example/" + c.path));
    ASSERT_TRUE(items.has_value()) << items.error();
    EXPECT_EQ(items->size(), c.items);
  }
  // A page that is no feed is not a quiet feed.
  EXPECT_EQ(fetch(source("https://f.example/page")).error(), "that feed's answer could not be read as RSS or Atom");
  EXPECT_EQ(fetch(source("https://f.example/sitemap"))->at(0).symbols, (std::vector<std::string>{"XOM", "AAPL"}));
}

// Whatever a feed's answer holds, what is read is UTF-8, in the charset its Content-Type
// names; a quiet feed is a success, an answer that is no feed an error, and a fallback address
// is tried after it.
TEST_F(FeedFetch, CharsetOfTheAnswerAndUnreadableAnswers) {
  // Seven bytes beyond ASCII and one space. In KOI8-R each of the seven is one Cyrillic letter. As
  // UTF-8 none of them starts a valid sequence, because the byte after it is never a continuation
  // byte, so the undeclared copy reads as seven replacement characters, three before the space and
  // four after it.
  const std::string koi8 = "<rss><channel><item><title>\xeb\xc1\xcb \xc4\xc5\xcc\xc1</title></item></channel></rss>";
  server.route("GET", "/f.example/koi8", Reply::text(koi8, "application/rss+xml; charset=\"KOI8-R\""));
  server.route("GET", "/f.example/raw", Reply::text(koi8, "application/rss+xml"));
  // A channel with a title and no items: well formed, so it is an empty success, unlike the empty
  // body and the document cut off inside a tag below.
  server.route("GET", "/f.example/quiet", Reply::text("<rss><channel><title>Q</title></channel></rss>", "text/xml"));
  server.route("GET", "/f.example/empty", Reply::text("", "text/xml"));
  server.route("GET", "/f.example/cut", Reply::text("<?xml version=\"1.0\"?><rss><channel><item><ti", "text/xml"));
  server.route("GET", "/f.example/atom", Reply::text(fixture("feed_atom.xml"), "application/atom+xml"));
  auto koi = fetch(source("https://f.example/koi8"));
  ASSERT_TRUE(koi.has_value()) << koi.error();
  ASSERT_EQ(koi->size(), 1u);
  EXPECT_EQ(koi->at(0).headline, "\u041a\u0430\u043a \u0434\u0435\u043b\u0430");
  // Undeclared, the bytes read as UTF-8 with U+FFFD for what is not.
  auto raw = fetch(source("https://f.example/raw"));
  ASSERT_TRUE(raw.has_value()) << raw.error();
  ASSERT_EQ(raw->size(), 1u);
  EXPECT_EQ(raw->at(0).headline, "\ufffd\ufffd\ufffd \ufffd\ufffd\ufffd\ufffd");

  auto quiet = fetch(source("https://f.example/quiet"));
  ASSERT_TRUE(quiet.has_value()) << quiet.error();
  EXPECT_TRUE(quiet->empty());
  for (const char* path : {"empty", "cut"}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(fetch(source(std::string("https://f.example/") + path)).error(),
              "that feed's answer could not be read as RSS or Atom");
  }
  // A successful status with an unreadable body still counts as a failed address, so the fallback
  // is asked and its two items are the answer.
  auto fallback = fetch(source("https://f.example/empty", {"https://f.example/atom"}));
  ASSERT_TRUE(fallback.has_value()) << fallback.error();
  EXPECT_EQ(fallback->size(), 2u);
}

TEST_F(FeedFetch, StatusTextsAndTheLastErrorWins) {
  server.route("GET", "/f.example/limited", Reply::status_only(429));
  server.route("GET", "/f.example/down", Reply::status_only(503));
  server.route("GET", "/f.example/gone", Reply::status_only(404));
  log::Capture capture;
  EXPECT_EQ(fetch(source("https://f.example/limited")).error(), "that feed is rate-limiting us");
  // The first address is rate-limited and the second is down; the caller is told of the 503, the
  // later of the two, and nothing of the 429.
  EXPECT_EQ(fetch(source("https://f.example/limited", {"https://f.example/down"})).error(), "that feed answered 503");
  EXPECT_EQ(fetch(source("https://f.example/gone")).error(), "that feed answered 404");
  // A status is an answer, even a bad one. This event is for requests that got none or whose
  // redirect was refused, as the tests further down show, so these four fetches leave no such
  // line.
  EXPECT_TRUE(capture.events("feed_request_failed").empty());
}

TEST_F(FeedFetch, FallbacksAndRepeatedNeighbours) {
  server.route("GET", "/f.example/gone", Reply::status_only(404));
  server.route("GET", "/f.example/ok", Reply::text(fixture("feed_atom.xml"), "application/atom+xml"));
  auto items = fetch(source("https://f.example/gone", {"https://f.example/ok"}));
  ASSERT_TRUE(items.has_value());
  EXPECT_EQ(items->size(), 2u);

  // A repeat right after the address is skipped; one further down is tried again.
  const auto before = server.request_count();
  // The addresses in order are gone, gone, down, gone. The second equals the one just before it
  // and is skipped; the fourth equals an earlier one but not its neighbour, so it is asked again.
  // That makes three requests, and the last of them supplies the 404.
  auto failed = fetch(source("https://f.example/gone", {"https://f.example/gone", "https://f.example/down",
                                                        "https://f.example/gone"}));
  EXPECT_EQ(failed.error(), "that feed answered 404");
  EXPECT_EQ(server.request_count() - before, 3u);
}

TEST_F(FeedFetch, BodyCapWithAndWithoutLength) {
  struct Case {
    std::size_t bytes;
    bool declare_length;
    bool ok;
  };
  // The cap is inclusive: a body of exactly kFeedBodyCap bytes is read and one byte more is
  // refused. Both sizes run with a declared length and without one, where the size is known only
  // by counting what arrives.
  for (const Case& c : {Case{kFeedBodyCap, true, true}, Case{kFeedBodyCap, false, true},
                        Case{kFeedBodyCap + 1, true, false}, Case{kFeedBodyCap + 1, false, false}}) {
    SCOPED_TRACE(std::to_string(c.bytes) + (c.declare_length ? " with length" : " chunked"));
    Reply reply;
    reply.stream_bytes = c.bytes;
    reply.declare_length = c.declare_length;
    server.route("GET", "/f.example/big", std::move(reply));
    auto items = fetch(source("https://f.example/big"));
    if (c.ok) {
      // Read to its end; the generated bytes are no feed.
      EXPECT_EQ(items.error(), "that feed's answer could not be read as RSS or Atom");
    } else {
      EXPECT_EQ(items.error(), "that feed's response is too large");
    }
  }
  server.route("GET", "/f.example/ok", Reply::text(fixture("feed_atom.xml"), "application/atom+xml"));
  // The route still holds the last case, one byte over the cap with no declared length, so this
  // shows that a body found too large moves the fetch on to the fallback.
  auto fallback = fetch(source("https://f.example/big", {"https://f.example/ok"}));
  ASSERT_TRUE(fallback.has_value());
  EXPECT_EQ(fallback->size(), 2u);
}

TEST_F(FeedFetch, UnreachableFirstAddressIsLoggedAndTheFallbackAnswers) {
  // A client whose time limit is short: the first address never answers.
  auto http = http::Client::builder().timeout(300ms).build();
  ASSERT_TRUE(http.has_value());
  // Put together by hand because the short limit belongs to the HTTP client passed in. The list of
  // domains is left empty, which does not keep a feed from being fetched.
  NewsClient quick(std::move(*http), tiny_catalog(), {}, NewsClientOptions{.feed_base = server.base_url()});
  Reply silent;
  silent.never = true;
  server.route("GET", "/f.example/silent", std::move(silent));
  server.route("GET", "/f.example/ok", Reply::text(fixture("feed_atom.xml"), "application/atom+xml"));
  log::Capture capture;
  auto items = *runtime.block_on(
      fetch_feed(quick, source("https://f.example/silent", {"https://f.example/ok"}), async::CancellationToken{}));
  ASSERT_TRUE(items.has_value()) << items.error();
  EXPECT_EQ(items->size(), 2u);
  const auto lines = capture.events("feed_request_failed");
  // One line for two addresses: the silent one is logged, the fallback that answered is not. The
  // line carries the address as the source gives it, not the loopback address it was routed to.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].line.find("url=https://f.example/silent"), std::string::npos) << lines[0].line;
  EXPECT_NE(lines[0].line.find("error="), std::string::npos);
  EXPECT_EQ(lines[0].target, "kova.news");
  auto alone = *runtime.block_on(fetch_feed(quick, source("https://f.example/silent"), async::CancellationToken{}));
  EXPECT_EQ(alone.error(), "that feed could not be reached");
}

TEST_F(FeedFetch, ARefusedConnectionIsLoggedWithTheClientsWords) {
  std::string closed;
  {
    // Starting a fake and ending it at the closing brace gives an address at which a server has
    // just stopped listening, so the connection is refused at once and does not run into a time
    // limit.
    FakeServer gone;  // its port is free again once it is gone
    closed = gone.base_url();
  }
  auto refused = new_client("Mozilla/5.0 (compatible; KovaZirurur/1.0)", tiny_catalog(),
                            NewsClientOptions{.feed_base = closed});
  ASSERT_TRUE(refused.has_value());
  log::Capture capture;
  auto items = *runtime.block_on(fetch_feed(**refused, source("https://f.example/feed"), async::CancellationToken{}));
  EXPECT_EQ(items.error(), "that feed could not be reached");
  const auto lines = capture.events("feed_request_failed");
  ASSERT_EQ(lines.size(), 1u);
  // The opening quote is part of the searched text, so the next quote found after it is the one
  // that closes the field. Were there no words after the colon, that quote would stand exactly at
  // the end of `kind` and the comparison below, which wants it further on, would fail.
  const std::string_view kind = "error=\"connection failed: ";
  const auto at = lines[0].line.find(kind);
  ASSERT_NE(at, std::string::npos) << lines[0].line;
  // The client's words follow the kind, before the closing quote.
  EXPECT_GT(lines[0].line.find('"', at + kind.size()), at + kind.size()) << lines[0].line;
}

// A redirect to an address with user info is refused as a page's is: the other host is never
// asked (so never handed the name and password), the feed is named unreachable with the reason,
// and its fallback is tried as after any other failure. A redirect without user info to the same
// host is followed.
TEST_F(FeedFetch, ARedirectCarryingCredentialsIsRefusedBeforeItIsSent) {
  // A second loopback address makes this another host with a request count of its own, which is
  // how the test tells a refused redirect from one that was sent and failed.
  FakeServer other({.address = "127.0.0.2"});
  other.route("GET", "/feed", Reply::text(fixture("feed_rss.xml"), "application/rss+xml"));
  const std::string host = other.base_url().substr(std::string_view("http://").size());
  struct Case {
    std::string location;
    bool refused;
  };
  // An '@' in the authority is enough to refuse, even with an empty name and an empty password
  // before it. The last row has its '@' in the query, where it is plain text, so that redirect is
  // followed.
  const Case cases[] = {
      {"http://u:p@" + host + "/feed", true},
      {"http://u@" + host + "/feed", true},
      {"http://:@" + host + "/feed?x=1", true},
      {"http://" + host + "/feed", false},
      {"http://" + host + "/feed?u=a@b", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.location);
    server.route("GET", "/f.example/moved", Reply::redirect(302, c.location));
    const std::size_t asked_before = other.request_count();
    log::Capture capture;
    auto items = fetch(source("https://f.example/moved"));
    if (!c.refused) {
      ASSERT_TRUE(items.has_value()) << items.error();
      EXPECT_EQ(items->size(), 3u);
      // The count grows by exactly one when the redirect is followed and must stay the same when
      // it is refused. The route on the first server is set anew for each row, so the rows do not
      // depend on each other.
      EXPECT_EQ(other.request_count(), asked_before + 1);
      continue;
    }
    ASSERT_FALSE(items.has_value()) << items->size() << " items";
    EXPECT_EQ(items.error(), "that feed redirected to an address carrying a name or password");
    EXPECT_EQ(other.request_count(), asked_before);
    const auto lines = capture.events("feed_request_failed");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].line.find("url=https://f.example/moved"), std::string::npos) << lines[0].line;
    EXPECT_NE(lines[0].line.find("redirect refused: to an address carrying a name or password"), std::string::npos)
        << lines[0].line;
    // The log names the address that was asked and the reason, but the name and password from the
    // Location must not be written there.
    EXPECT_EQ(lines[0].line.find("u:p"), std::string::npos) << lines[0].line;
  }
  server.route("GET", "/f.example/moved", Reply::redirect(302, cases[0].location));
  server.route("GET", "/f.example/ok", Reply::text(fixture("feed_atom.xml"), "application/atom+xml"));
  auto fallback = fetch(source("https://f.example/moved", {"https://f.example/ok"}));
  ASSERT_TRUE(fallback.has_value()) << fallback.error();
  EXPECT_EQ(fallback->size(), 2u);
}

TEST_F(FeedFetch, CancelledBeforeTheAnswer) {
  Reply silent;
  silent.never = true;
  server.route("GET", "/f.example/silent", std::move(silent));
  async::CancellationToken token;
  // Cancelled before the fetch begins, so the route that never answers cannot hold the test up.
  // The result is "cancelled" although a fallback is listed: cancelling ends the fetch and is not
  // treated as a failed address.
  token.cancel();
  EXPECT_EQ(fetch(source("https://f.example/silent", {"https://f.example/other"}), token).error(), "cancelled");
}

// The feeds have room of their own for what waits for their readers: with every page frame taken
// a feed is read; with its own room full it is answered that its reader is busy (never that it is
// no feed), and read once there is room again.
TEST_F(FeedFetch, FeedsWaitInRoomOfTheirOwn) {
  server.route("GET", "/feeds.example/markets.rss", Reply::text(fixture("feed_rss.xml"), "application/rss+xml"));
  const auto wire = source("https://feeds.example/markets.rss");
  // A frame holds its place in the room for as long as it lives, so keeping them in the vector is
  // what keeps the room full, and clearing the vector is what gives the places back.
  std::vector<reader::Frame> pages;
  while (!reader::page_room().full()) pages.push_back(reader::wire_text_frame("<p>x</p>", "https://wire.example/s"));
  const auto beside_pages = fetch(wire);
  ASSERT_TRUE(beside_pages.has_value()) << beside_pages.error();
  EXPECT_EQ(beside_pages->size(), 3u);
  pages.clear();

  std::vector<reader::Frame> feeds;
  while (!reader::feed_room().full()) feeds.push_back(reader::feed_frame("<rss/>", "https://feeds.example/x", ""));
  // The loop gets the full number of places, so the feed read just above has already given its own
  // place back.
  EXPECT_EQ(feeds.size(), reader::kFeedFramesAtOnce);
  {
    log::Capture capture;
    // The fallback differs by its query, so it is not skipped as a repeated neighbour. The request
    // count checked below is then telling: one request from the first fetch and one from this one
    // make two, and asking the fallback would make three.
    const auto no_room = fetch(source("https://feeds.example/markets.rss", {"https://feeds.example/markets.rss?b"}));
    ASSERT_FALSE(no_room.has_value());
    EXPECT_EQ(no_room.error(), "the feed reader is busy; that feed is read again at its next refresh");
    EXPECT_TRUE(capture.events("feed_unreadable").empty());
    // A busy reader is no answer about the feed: its fallback is not asked for it.
    EXPECT_EQ(server.request_count(), 2u);
  }
  // The places must be free again before the next fetch, which would otherwise be answered busy as
  // well.
  feeds.clear();
  const auto again = fetch(wire);
  ASSERT_TRUE(again.has_value()) << again.error();
  EXPECT_EQ(again->size(), 3u);
}

TEST(NewsClientBuild, CatalogueDomainsAndRouting) {
  auto made = new_client("agent", tiny_catalog());
  ASSERT_TRUE(made.has_value());
  EXPECT_EQ((*made)->domains(), (std::vector<std::string>{"feeds.example", "paper.example"}));
  // Without a `feed_base` an address is left as it is. With one, the scheme is dropped and the
  // host becomes the first part of the path; the slash that ends the base does not lead to a
  // double slash.
  EXPECT_EQ((*made)->route("https://a.example/x?y=1"), "https://a.example/x?y=1");
  auto routed = new_client("agent", tiny_catalog(), NewsClientOptions{.feed_base = "http://127.0.0.1:9/"});
  EXPECT_EQ((*routed)->route("https://a.example/x?y=1"), "http://127.0.0.1:9/a.example/x?y=1");
  // A line break cannot stand in a header's value, so this agent makes the creation itself fail,
  // with an error and no client.
  EXPECT_EQ(new_client("bad\nagent", tiny_catalog()).error(), "the news client could not be created");
}

// ---- the article fetch ----

std::string article_page(const std::string& text) {
  return "<html><head><title>Story</title></head><body><article><p>" + text + "</p></article></body></html>";
}
// Sixty numbered sentences, long enough to be read as an article where the one-line teaser below
// is not. The numbers run from 0 to 59, so a test can look for the last one to see that the end of
// the text survived.
std::string long_text() {
  std::string t;
  for (int i = 0; i < 60; ++i) t += "Sentence number " + std::to_string(i) + " of the story. ";
  return t;
}

// The fake listens on a port of its own, which the guard would refuse, so its authority is worked
// out first and then admitted by the client. A test that needs another client replaces `client`,
// and `fetch` uses whichever one is set at that moment.
class ArticleFetch : public ::testing::Test {
 protected:
  void SetUp() override {
    authority = "127.0.0.1:" + std::to_string(server.port());
    make_client({});
  }
  // Builds the client anew with paper.example and the names given, handed over in sorted order
  // whatever order they came in. No `feed_base` is set, so articles are asked at their own
  // addresses.
  void make_client(std::vector<std::string> extra_domains) {
    auto domains = std::vector<std::string>{"paper.example"};
    domains.insert(domains.end(), extra_domains.begin(), extra_domains.end());
    std::sort(domains.begin(), domains.end());
    auto http = http::Client::builder().build();
    client = std::make_shared<NewsClient>(std::move(*http), tiny_catalog(), domains,
                                          NewsClientOptions{.admitted_authorities = {authority}});
  }
  std::string url(const std::string& path) const { return "http://" + authority + path; }
  std::expected<domain::NewsArticleView, std::string> fetch(const std::string& link) {
    return *kova::testkit::block_on(runtime, fetch_article(link, *client, async::CancellationToken{}));
  }

  FakeServer server;
  async::Runtime runtime{async::RuntimeOptions{2, 1}};
  std::string authority;
  std::shared_ptr<NewsClient> client;
};

// Where the test environment asks for it, a page on any loopback address and port is admitted as
// it is; named hosts are not, and without it loopback pages are refused as before.
TEST_F(ArticleFetch, LoopbackPagesAreAdmittedOnAnyAddressAndPortOnlyWhenAsked) {
  server.route("GET", "/plain", Reply::text(article_page(long_text()), "text/html; charset=utf-8"));
  const std::string own = "http://127.0.0.1:" + std::to_string(server.port()) + "/plain";
  auto loopback = std::make_shared<NewsClient>(*http::Client::builder().build(), tiny_catalog(),
                                               std::vector<std::string>{"paper.example"},
                                               NewsClientOptions{.admit_loopback = true});
  auto read = *kova::testkit::block_on(runtime, fetch_article(own, *loopback, async::CancellationToken{}));
  ASSERT_TRUE(read.has_value()) << read.error();
  EXPECT_EQ(read->title, "Story");
  // The same address is asked of two clients: `with` is the error where loopback is admitted,
  // `without` the error from the fixture's client, which admits just its own authority.
  struct Case {
    std::string url;
    std::string with, without;
  };
  const std::vector<Case> cases = {
      {"http://127.0.0.2:1/a", "that publisher could not be reached", "an article URL must use standard web ports"},
      {"http://[::1]:1/a", "that publisher could not be reached", "an article URL must use standard web ports"},
      {"http://localhost:1/a", "an article URL must use standard web ports",
       "an article URL must use standard web ports"},
      {"http://10.0.0.1:1/a", "an article URL must use standard web ports",
       "an article URL must use standard web ports"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(kova::testkit::block_on(runtime, fetch_article(c.url, *loopback, async::CancellationToken{}))->error(),
              c.with);
    EXPECT_EQ(fetch(c.url).error(), c.without);
  }
}

// Pages on IPv6 loopback are fetched where loopback pages are admitted: a page of the address
// itself, and of a name that resolves to IPv6 addresses only (where this machine has one).
TEST_F(ArticleFetch, PagesOnIpv6LoopbackAreFetched) {
  if (!testkit::can_listen("::1", 0)) GTEST_SKIP() << "no IPv6 loopback here";
  FakeServer six({.address = "::1"});
  six.route("GET", "/plain", Reply::text(article_page(long_text()), "text/html"));
  const std::string port = std::to_string(six.port());
  auto loopback = std::make_shared<NewsClient>(*http::Client::builder().build(), tiny_catalog(),
                                               std::vector<std::string>{"paper.example"},
                                               NewsClientOptions{.admit_loopback = true});
  auto read = *kova::testkit::block_on(runtime, fetch_article(six.base_url() + "/plain", *loopback, {}));
  ASSERT_TRUE(read.has_value()) << read.error();
  EXPECT_EQ(read->title, "Story");
  EXPECT_EQ(six.request_count(), 1u);

  // True when the name resolves to at least one address and all of them are IPv6. `all` starts out
  // true, so `any` is needed to keep an empty list from passing; a name that does not resolve
  // gives false and is passed over.
  auto only_ipv6 = [](const char* name) {
    addrinfo* found = nullptr;
    const addrinfo hints{.ai_flags = 0, .ai_family = AF_UNSPEC, .ai_socktype = SOCK_STREAM};
    if (::getaddrinfo(name, nullptr, &hints, &found) != 0) return false;
    bool any = false, all = true;
    for (const addrinfo* a = found; a; a = a->ai_next) {
      any = true;
      all = all && a->ai_family == AF_INET6;
    }
    ::freeaddrinfo(found);
    return any && all;
  };
  for (const char* name : {"ip6-localhost", "ip6-loopback", "localhost6"}) {
    if (!only_ipv6(name)) continue;
    SCOPED_TRACE(name);
    const std::string authority = std::string(name) + ":" + port;
    // This client has no domains and does not admit loopback in general, so the name and port
    // listed here are the sole reason the page may be fetched.
    auto named = std::make_shared<NewsClient>(*http::Client::builder().build(), tiny_catalog(),
                                              std::vector<std::string>{},
                                              NewsClientOptions{.admitted_authorities = {authority}});
    auto by_name = *kova::testkit::block_on(runtime, fetch_article("http://" + authority + "/plain", *named, {}));
    ASSERT_TRUE(by_name.has_value()) << by_name.error();
    EXPECT_EQ(by_name->title, "Story");
    // The request must carry the name that was asked for, not the address it resolved to.
    EXPECT_EQ(six.requests().back().header("Host"), authority);
    break;
  }
}

// A large page goes into its frame's file as it arrives: with half of it sent and the rest held
// back, its first bytes already wait in a file and hardly any in memory; once the rest comes it is
// read whole.
TEST_F(ArticleFetch, ALargePageGoesIntoItsFrameAsItArrives) {
  std::string page = "<html><head><title>Story</title></head><body><article><p>" + long_text() + "</p>";
  while (page.size() < 3'500'000) page += "<p>More of the same words in a paragraph of their own.</p>";
  page += "</article></body></html>";
  const std::string answer = "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: " +
                             std::to_string(page.size()) + "\r\n\r\n";
  // 2,097,152 bytes go out at first, while the page has at least 3,500,000. The declared length is
  // that of the whole page, so after the first part the client goes on waiting for the rest.
  const std::size_t first = std::size_t{2} << 20;
  std::string asked;
  // A request may arrive in several pieces, so they are gathered until the blank line that ends
  // its headers. `whole_before` keeps the answer from being sent a second time if more data
  // follows. The callback refers to `asked`, `answer`, `page` and `first`, which are declared
  // before `host` so that they outlive it.
  testkit::TcpFake host({.on_data = [&](testkit::TcpConnection& c, std::string_view data) {
    const bool whole_before = asked.find("\r\n\r\n") != std::string::npos;
    asked.append(data);
    if (!whole_before && asked.find("\r\n\r\n") != std::string::npos) c.send(answer + page.substr(0, first));
  }});
  const std::string authority = "127.0.0.1:" + std::to_string(host.port());
  client = std::make_shared<NewsClient>(*http::Client::builder().build(), tiny_catalog(), std::vector<std::string>{},
                                        NewsClientOptions{.admitted_authorities = {authority}});
  auto fetching = runtime.spawn(fetch_article("http://" + authority + "/large", *client, async::CancellationToken{}));
  // The mark is 1,048,576 bytes, half of what has been sent, so it can be reached while the second
  // part is still held back. A body gathered in memory first and written out at its end would
  // never reach it, and the wait would run out.
  EXPECT_TRUE(testkit::wait_until([] { return reader::frames_now().spooled_bytes >= (std::size_t{1} << 20); }, 30s));
  EXPECT_LE(reader::frames_now().held_bytes, reader::kHeldFrameAtMost);
  host.each_connection([&](testkit::TcpConnection& c) { c.send(page.substr(first)); });
  const auto read = fetching.join_blocking_for(120s);
  // Three layers have to be there: the join within its time, the task's own result, and the
  // article or its error.
  ASSERT_TRUE(read && *read);
  ASSERT_TRUE(**read) << (**read).error();
  EXPECT_EQ((**read)->title, "Story");
  // The file's bytes are no longer counted once the article is read, so the frame has given up its
  // file by then.
  EXPECT_EQ(reader::frames_now().spooled_bytes, 0u);
}

TEST_F(ArticleFetch, PagesBecomeReaderViews) {
  server.route("GET", "/plain", Reply::text(article_page(long_text()), "text/html; charset=utf-8"));
  // The body is empty, so both the title and the text can come only from the script's JSON.
  server.route("GET", "/ld", Reply::text("<html><head><script type=\"application/ld+json\">{\"@type\":\"NewsArticle\","
                                         "\"headline\":\"LD\",\"articleBody\":\"" + long_text() +
                                             "\"}</script></head><body></body></html>",
                                         "text/html"));
  server.route("GET", "/teaser", Reply::text(article_page("Subscribe to read the rest."), "text/html"));
  auto plain = fetch(url("/plain"));
  ASSERT_TRUE(plain.has_value()) << plain.error();
  EXPECT_FALSE(plain->blocked);
  EXPECT_EQ(plain->title, "Story");
  EXPECT_EQ(plain->resolved_url, url("/plain"));
  EXPECT_EQ(server.requests().at(0).header("User-Agent"), std::string(clients::kBrowserAgent140));
  auto ld = fetch(url("/ld"));
  ASSERT_TRUE(ld.has_value()) << ld.error();
  EXPECT_EQ(ld->title, "LD");
  auto teaser = fetch(url("/teaser"));
  ASSERT_TRUE(teaser.has_value());
  // A page with too little text is a success marked as blocked, with a note for the reader, and
  // not an error.
  EXPECT_TRUE(teaser->blocked);
  EXPECT_EQ(teaser->notes, std::vector<std::string>{std::string(article::kNoTextNote)});
}

TEST_F(ArticleFetch, RefusalsAndFailures) {
  // A 403 is not an error by itself: this page is recognised as a bot check and comes back as a
  // blocked view with its note, while the bare 500 below becomes an error.
  server.route("GET", "/forbidden", [](const RecordedRequest&) {
    Reply r = Reply::text("<html><head><title>Just a moment...</title></head><body></body></html>", "text/html");
    r.status = 403;
    return r;
  });
  server.route("GET", "/error", Reply::status_only(500));
  server.route("GET", "/pdf", Reply::text("%PDF-1.7 ...", "application/pdf"));
  server.route("GET", "/nowhere", Reply::status_only(302));
  // The guard applies to the target of a redirect as it does to the first address: this one leads
  // to a host that is not allowed, the next to a port that is not admitted.
  server.route("GET", "/away", Reply::redirect(302, "https://evil.example/x"));
  server.route("GET", "/ip", Reply::redirect(302, "http://127.0.0.1:1/x"));
  server.route("GET", "/big", Reply::text(std::string(kArticleBodyCap + 1, 'x'), "text/html"));
  // hop0 to hop5 each redirect to the next and hop6 is the article. Starting at hop0 takes six
  // redirects, one too many; starting at hop1 takes five, which is the most that are followed.
  for (int i = 0; i < 6; ++i) {
    server.route("GET", "/hop" + std::to_string(i), Reply::redirect(302, "/hop" + std::to_string(i + 1)));
  }
  server.route("GET", "/hop6", Reply::text(article_page(long_text()), "text/html"));

  auto bot = fetch(url("/forbidden"));
  ASSERT_TRUE(bot.has_value()) << bot.error();
  EXPECT_TRUE(bot->blocked);
  EXPECT_EQ(bot->notes, std::vector<std::string>{std::string(article::kBotCheckNote)});
  EXPECT_EQ(fetch(url("/error")).error(), "that page could not be read");
  EXPECT_EQ(fetch(url("/pdf")).error(), "that link is not a web page");
  EXPECT_EQ(fetch(url("/nowhere")).error(), "that publisher redirected us nowhere");
  EXPECT_EQ(fetch(url("/away")).error(), "that host is not one this application will fetch");
  EXPECT_EQ(fetch(url("/ip")).error(), "an article URL must use standard web ports");
  EXPECT_EQ(fetch(url("/big")).error(), "that page is too large to read here");
  EXPECT_EQ(fetch(url("/hop0")).error(), "that link redirected too many times");
  auto five = fetch(url("/hop1"));  // five redirects are followed
  ASSERT_TRUE(five.has_value()) << five.error();
  EXPECT_EQ(five->resolved_url, url("/hop6"));
}

// Only 301, 302, 303, 307 and 308 are followed: a page answered with any other 3xx and a Location
// on another host is refused with its status, and that host is asked nothing.
TEST_F(ArticleFetch, OnlyTheFiveRedirectsAreFollowed) {
  FakeServer elsewhere({.address = "127.0.0.2"});
  elsewhere.route("GET", "/there", Reply::text(article_page(long_text()), "text/html"));
  // The redirects cross from one loopback address to the other on ports chosen at run time, so a
  // client that admits a single authority would refuse the target before its status mattered.
  auto loopback = std::make_shared<NewsClient>(*http::Client::builder().build(), tiny_catalog(),
                                               std::vector<std::string>{"paper.example"},
                                               NewsClientOptions{.admit_loopback = true});
  struct Case {
    int status;
    bool followed;
  };
  const Case cases[] = {{301, true},  {302, true},  {303, true},  {307, true},  {308, true},
                        {300, false}, {305, false}, {306, false}, {309, false}, {399, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    const std::string path = "/moved-" + std::to_string(c.status);
    // Both kinds of row carry the same valid Location, so the status alone decides whether it is
    // followed.
    server.route("GET", path, Reply::redirect(c.status, elsewhere.base_url() + "/there"));
    const std::size_t asked_before = elsewhere.requests().size();
    auto page = *kova::testkit::block_on(runtime, fetch_article(server.base_url() + path, *loopback, {}));
    if (c.followed) {
      ASSERT_TRUE(page.has_value()) << page.error();
      EXPECT_EQ(page->resolved_url, elsewhere.base_url() + "/there");
      EXPECT_EQ(elsewhere.requests().size(), asked_before + 1);
    } else {
      ASSERT_FALSE(page.has_value());
      EXPECT_EQ(page.error(), "that page answered " + std::to_string(c.status));
      EXPECT_EQ(elsewhere.requests().size(), asked_before);
    }
  }
}

TEST_F(ArticleFetch, ConsentIsAnsweredOnceThenTheArticleIsAskedAgain) {
  // The route answers by cookie: the form until the consent cookie is sent, the article after
  // that. If the cookie set by the POST were lost, the view would be of the form again and not of
  // the article.
  server.route("GET", "/story", [](const RecordedRequest& r) {
    if (r.header("Cookie").value_or("").find("consent=yes") != std::string::npos) {
      return Reply::text(article_page(long_text()), "text/html");
    }
    return Reply::text(
        "<html><body><form method=\"post\" action=\"/consent/collect\"><input type=\"hidden\" name=\"csrf\" "
        "value=\"t0k\"><input type=\"hidden\" name=\"sessionId\" value=\"s1\"><button name=\"reject\" "
        "value=\"all\">Reject all</button><button name=\"agree\" value=\"all\">Accept all</button></form></body></html>",
        "text/html");
  });
  server.route("POST", "/consent/collect", [](const RecordedRequest&) {
    return Reply::redirect(302, "/story").with_header("Set-Cookie", "consent=yes; Path=/");
  });
  auto view = fetch(url("/story"));
  ASSERT_TRUE(view.has_value()) << view.error();
  EXPECT_FALSE(view->blocked);
  const auto seen = server.requests();
  ASSERT_EQ(seen.size(), 4u);  // page, consent post, redirect back, article
  EXPECT_EQ(seen[1].method, "POST");
  // The hidden fields come first, in the order of the page, followed by the name and value of the
  // agreeing button. The rejecting button stands before it in the form and is not sent.
  EXPECT_EQ(seen[1].body, "csrf=t0k&sessionId=s1&agree=all");
}

// A consent page of one form that posts its token and the agreement to `action`.
Reply consent_form(std::string_view action) {
  return Reply::text("<html><body><form method=\"post\" action=\"" + std::string(action) +
                         "\"><input type=\"hidden\" name=\"csrf\" value=\"t0k\"><button name=\"agree\" "
                         "value=\"all\">Accept all</button></form></body></html>",
                     "text/html");
}

// A page that is answered its consent waits 30 s in all for its reads' turns, the first wait
// counted in the second: with every reader busy for 20 s before the consent page is read and again
// after, the article is answered busy about 30 s after it was asked, not 30 s after its consent.
TEST_F(ArticleFetch, TheWaitsOfAConsentPageAndItsArticleAreOneWait) {
  server.route("GET", "/story", [](const RecordedRequest& r) {
    if (r.header("Cookie").value_or("").find("consent=yes") != std::string::npos) {
      return Reply::text(article_page(long_text()), "text/html");
    }
    return consent_form("/consent/collect");
  });
  server.route("POST", "/consent/collect", [](const RecordedRequest&) {
    return Reply::redirect(302, "/story").with_header("Set-Cookie", "consent=yes; Path=/");
  });
  // Each permit is one page read that may run. Taking them until none is left makes every page
  // wait, and the vector holds them until they are handed back one at a time.
  const async::Semaphore& turns = reader::page_turns();
  std::vector<async::SemaphorePermit> held;
  while (auto permit = turns.try_acquire()) held.push_back(std::move(*permit));
  ASSERT_FALSE(held.empty());
  const auto asked = std::chrono::steady_clock::now();
  auto fetching = runtime.spawn(fetch_article(url("/story"), *client, async::CancellationToken{}));
  std::this_thread::sleep_for(20s);
  // In line behind the page: the turn given up by the consent page's read is taken again.
  auto behind = runtime.spawn(turns.acquire());
  // Time for `behind` to join the queue. It has to stand in line before the turn is freed, or the
  // article's read could get that turn as soon as the consent page's read gives it up.
  std::this_thread::sleep_for(500ms);
  // This one turn goes to the consent page, which has waited about 20 s, and then to `behind`.
  // When the article needs a turn none is free, and about 10 s of its 30 s are left.
  held.pop_back();
  const auto answer = fetching.join_blocking_for(120s);
  const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - asked).count();
  ASSERT_TRUE(answer && *answer);
  ASSERT_FALSE(**answer);
  EXPECT_EQ((**answer).error(), "the page reader is busy; ask for that page again");
  const auto seen = server.requests();
  ASSERT_EQ(seen.size(), 4u);  // page, consent post, redirect back, article: which waited and was not read
  EXPECT_EQ(seen[1].method, "POST");
  EXPECT_LT(took, 42.0);  // 30 s and the page's own fetches and read; 50 s were it waited twice
  // The turns belong to the whole process, so they are given back here for the tests that follow,
  // and the task that waited behind is joined before the test's own objects go away.
  held.clear();
  (void)behind.join_blocking_for(10s);
}

// The cookies the page gave before its read waited go with the consent answer and the article
// asked again after it (the fetch keeps them, not a client held open while it waited), and only
// to the host they belong to.
TEST_F(ArticleFetch, TheCookiesOfAPageOutliveItsWaitForAReader) {
  server.route("GET", "/gate", [](const RecordedRequest& r) {
    if (r.header("Cookie").value_or("").find("consent=yes") != std::string::npos) {
      return Reply::text(article_page(long_text()), "text/html");
    }
    return consent_form("/consent/gate")
        .with_header("Set-Cookie", "session=abc; Path=/; HttpOnly");
  });
  server.route("POST", "/consent/gate", [](const RecordedRequest& r) {
    // The POST is accepted only with the session cookie that came with the form, so a fetch that
    // forgot it while the page waited would get a 403 here and never reach the article.
    if (r.header("Cookie").value_or("").find("session=abc") == std::string::npos) return Reply::status_only(403);
    return Reply::redirect(302, "/gate").with_header("Set-Cookie", "consent=yes; Path=/");
  });
  auto view = fetch(url("/gate"));
  ASSERT_TRUE(view.has_value()) << view.error();
  EXPECT_FALSE(view->blocked);
  const auto seen = server.requests();
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_FALSE(seen[0].header("Cookie"));
  EXPECT_EQ(seen[1].header("Cookie"), "session=abc");
  // The session was stored first and the consent after it, and the header keeps that order.
  EXPECT_EQ(seen[3].header("Cookie"), "session=abc; consent=yes");
}

// The one parse of a page serves the consent form and the reader view, however deep the page.
TEST_F(ArticleFetch, DeepPagesStillShowTheirConsentFormAndTheirText) {
  // 100,000 elements, each inside the one before: a walk that used a stack frame for each level
  // could run out of stack. The same run stands before the form, and both before the article and
  // inside its paragraph, so the form and the text are each found past it.
  std::string deep;
  for (int i = 0; i < 100'000; ++i) deep += "<span>";
  for (int i = 0; i < 100'000; ++i) deep += "</span>";
  // The handler keeps its own copy of the markup, since the server may call it at any time while
  // it has the route.
  server.route("GET", "/deep", [deep](const RecordedRequest& r) {
    if (r.header("Cookie").value_or("").find("consent=yes") != std::string::npos) {
      return Reply::text("<html><body>" + deep + "<article><p>" + long_text() + deep + "</p></article></body></html>",
                         "text/html");
    }
    return Reply::text("<html><body>" + deep +
                           "<form method=\"post\" action=\"/consent/deep\"><input type=\"hidden\" name=\"csrf\" "
                           "value=\"t0k\"><button name=\"agree\" value=\"1\">Accept</button></form></body></html>",
                       "text/html");
  });
  server.route("POST", "/consent/deep", [](const RecordedRequest&) {
    return Reply::redirect(302, "/deep").with_header("Set-Cookie", "consent=yes; Path=/");
  });
  auto view = fetch(url("/deep"));
  ASSERT_TRUE(view.has_value()) << view.error();
  EXPECT_FALSE(view->blocked);
  // The last of the sixty sentences has to be there, so the text was not cut short because of the
  // depth around it.
  EXPECT_NE(view->html.find("Sentence number 59"), std::string::npos);
  const auto seen = server.requests();
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[1].body, "csrf=t0k&agree=1");
}

// The stream's article text is read as a page is: the same view as truncate_text, nothing once
// cancelled, and a text as dense in elements as the body cap allows still read.
TEST_F(ArticleFetch, WireTextsAreReadAsPagesAre) {
  const std::string wire = "<p>" + long_text() + "</p>";
  auto read = [&](std::string html, async::CancellationToken token) {
    return *kova::testkit::block_on(runtime, read_wire_text(std::move(html), "https://wire.example/a", token));
  };
  const auto view = read(wire, {});
  ASSERT_TRUE(view.has_value());
  // The view must equal what `truncate_text` gives when called directly on the same text and
  // address, so reading through the fetch's path changes nothing in the result.
  EXPECT_EQ(view->html, article::truncate_text(wire, "https://wire.example/a")->html);
  async::CancellationToken cancelled;
  cancelled.cancel();
  // A cancelled read has no value and gives no reason; `read_kept_text`, tested next, does say
  // why.
  EXPECT_FALSE(read(wire, cancelled).has_value());
  // One span with its letter is 14 bytes, so filling up to 4,000,000 bytes takes more than 280,000
  // elements.
  std::string costly = "<p>" + long_text() + "</p>";
  while (costly.size() < 4'000'000) costly += "<span>x</span>";
  const auto dense = read(costly, {});
  ASSERT_TRUE(dense.has_value());
  EXPECT_NE(dense->html.find(long_text().substr(0, 80)), std::string::npos);
}

// A text kova keeps is read while every page frame is taken (it waits as the text itself), and a
// cancelled read says so rather than giving no view.
TEST_F(ArticleFetch, KeptTextsAreReadWhenThePageFramesAreFull) {
  // Shared ownership keeps the text alive while its read waits, and the same text serves all the
  // reads of this test.
  const auto wire = std::make_shared<const std::string>("<p>" + long_text() + "</p>");
  auto read = [&](async::CancellationToken token) {
    return *kova::testkit::block_on(runtime, read_kept_text(wire, "https://wire.example/a", std::move(token)));
  };
  const auto expected = article::truncate_text(*wire, "https://wire.example/a")->html;
  // The first round runs with the room as it is, the second with it filled. The frames are held by
  // a vector local to the round, so they are given back at its end.
  for (const bool full : {false, true}) {
    SCOPED_TRACE(full);
    std::vector<reader::Frame> pages;
    while (full && !reader::page_room().full()) {
      pages.push_back(reader::wire_text_frame("<p>x</p>", "https://wire.example/s"));
    }
    const auto view = read({});
    ASSERT_TRUE(view.has_value()) << view.error();
    // Two layers: the outer one tells a cancelled read from a finished one, the inner one tells
    // whether the finished read gave a view.
    ASSERT_TRUE(view->has_value());
    EXPECT_EQ((*view)->html, expected);
    async::CancellationToken cancelled;
    cancelled.cancel();
    EXPECT_EQ(read(cancelled), std::unexpected(std::string("cancelled")));
  }
}

TEST_F(ArticleFetch, ConsentPageThatNeverLetsGoIsAnsweredOnlyOnce) {
  server.route("GET", "/wall", Reply::text("<html><body><form method=\"post\" action=\"/consent\"><button>I agree"
                                           "</button></form></body></html>",
                                           "text/html"));
  server.route("POST", "/consent", Reply::redirect(302, "/wall"));
  auto view = fetch(url("/wall"));
  ASSERT_TRUE(view.has_value()) << view.error();
  EXPECT_TRUE(view->blocked);
  // The page, the consent POST, the redirect back and the page asked again make four. The form in
  // that last answer is not posted, so the fetch ends with a blocked view instead of going round.
  EXPECT_EQ(server.request_count(), 4u);
}

TEST_F(ArticleFetch, GuardRowPerReason) {
  // Both names are added to the allowed domains so that their rows get past the list of hosts and
  // are refused by what comes after it: localhost for the address it resolves to, and the other
  // because names under .invalid are reserved and do not resolve.
  make_client({"localhost", "kova-test.invalid"});
  struct Case {
    std::string url;
    std::string reason;
  };
  // 2130706433 is 127 × 16,777,216 + 1, the single-number form of 127.0.0.1.
  // paper.example.evil.example merely begins with an allowed name; to belong to a domain a host
  // has to end in it. The last row has the address of the admitted authority but another port,
  // which is not enough.
  const Case cases[] = {
      {"ftp://www.paper.example/a", "an article URL must use http or https"},
      {"javascript:alert(1)", "an article URL must use http or https"},
      {"https://www.paper.example:8443/a", "an article URL must use standard web ports"},
      {"https:///a", "an article URL is missing a hostname"},
      {"https://user:pw@www.paper.example/a", "an article URL must not carry embedded credentials"},
      {"https://93.184.216.34/a", "that host is not one this application will fetch"},
      {"https://[::1]/a", "that host is not one this application will fetch"},
      {"https://2130706433/a", "that host is not one this application will fetch"},
      {"https://evil.example/a", "that host is not one this application will fetch"},
      {"https://paper.example.evil.example/a", "that host is not one this application will fetch"},
      {"http://localhost/a", "that host is not one this application will fetch"},  // resolves to loopback
      {"https://news.kova-test.invalid/a", "that host could not be resolved"},
      {"http://127.0.0.1:1/a", "an article URL must use standard web ports"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(fetch(c.url).error(), c.reason);
  }
  // An admitted authority on a port where nothing listens.
  client = std::make_shared<NewsClient>(*http::Client::builder().build(), tiny_catalog(), std::vector<std::string>{},
                                        NewsClientOptions{.admitted_authorities = {"127.0.0.1:1"}});
  // Being admitted takes the address past the guard, so the same address that was refused for its
  // port above now fails at the connection.
  EXPECT_EQ(fetch("http://127.0.0.1:1/a").error(), "that publisher could not be reached");
  // A client that cannot be built.
  client = std::make_shared<NewsClient>(*http::Client::builder().build(), tiny_catalog(),
                                        std::vector<std::string>{"paper.example"},
                                        NewsClientOptions{.ca_pem = std::string("not a certificate")});
  // The bad certificate does not stop the NewsClient from being made. It is reported when an
  // article is fetched, since that is where the client for articles is built, and an allowed host
  // is used so that the guard is not what refuses.
  EXPECT_EQ(fetch("https://www.paper.example/a").error(), "the article client could not be created");
}

}  // namespace
}  // namespace kova::provider::news
