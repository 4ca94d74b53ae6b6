// End to end: the news commands through the real executable, with the feed hosts, article pages
// and the SEC directory served by one loopback HTTPS fake: a live feed subscription with its
// first snapshot and first live merge, a feed in another charset across a restart, stories whose
// headlines have no letter across a restart, the catalogue, the reader view, and saved stories.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "kova/json/json.hpp"
#include "kova/testkit/fake_server.hpp"
#include "kova/text/utf8.hpp"
#include "test_support.hpp"

namespace kova::app {
namespace {

using testkit::Reply;

// The refusals are compared with this as printed text, so key order and spacing count as much as
// the values. Subscriptions, saved stories, the reader view and the headline search share it for
// input they reject.
constexpr const char* kInvalid =
    R"({"code":"market_request_invalid","message":"The market-data request is invalid.","retryable":false})";

// Cuts the raw result out of an answer line, so that a test can check the exact text the
// executable wrote. Five characters skip the key itself and the sixth taken off the length is the
// line's closing brace, so the result has to be the last member. For {"id":1,"ok":true} the key is
// at 8 and the line has 18 characters: 18 - 8 - 6 = 4 characters from 13, "true". A line without
// the key gives an empty text.
std::string raw_ok(const test_support::CallAnswer& answer) {
  const auto at = answer.line.find("\"ok\":");
  return at == std::string::npos ? std::string() : answer.line.substr(at + 5, answer.line.size() - at - 6);
}

struct NewsFake {
  // Declared before the application because the initialiser of kova reads this server's base URL
  // and certificate. Members are destroyed in reverse order, so the application goes first and the
  // fake outlives it.
  testkit::FakeServer server{{.tls = true}};
  test_support::HeadlessApp kova{{.endpoints = {{"news", server.base_url()}, {"sec", server.base_url()}},
                                  .extra_ca_pem = server.ca_pem()}};

  NewsFake() {
    // The lexicon loader asks the SEC directory; an empty one tags nothing.
    server.route("GET", "/files/company_tickers.json", Reply::json("{}"));
  }
  // "host:port" of the fake, as pages on it are addressed.
  std::string authority() const {
    auto base = server.base_url();
    return base.substr(base.find("://") + 3);
  }
};

// Runs one subscription through its whole life: the acknowledgement, the snapshot, the first
// merge, a pause, and the end. It then uses the same process, which now holds a merged feed, for a
// later subscriber and for the limits on the subscription's id.
TEST(NewsEndToEnd, FeedSubscriptionSendsTheSnapshotThenTheFirstLiveMerge) {
  NewsFake f;
  // One default feed answers; the other 52 answer 404.
  f.server.route("GET", "/feeds.bloomberg.com/markets/news.rss",
                 Reply::text(R"(<?xml version="1.0"?><rss version="2.0"><channel><title>Markets</title>
<item><title>Fed holds rates steady</title><link>https://www.bloomberg.com/news/fed-holds</link>
<description>The central bank kept its target range.</description>
<pubDate>Fri, 02 Jan 2026 14:00:00 GMT</pubDate></item></channel></rss>)",
                             "application/rss+xml"));
  ASSERT_TRUE(f.kova.wait_ready()) << f.kova.err();

  // The spaces around the id are part of it. They come back unchanged in the acknowledgement, and
  // the calls further down show that "w1" without them is a different subscription.
  auto acked = f.kova.call("subscribe_news", R"({"input":{"subscriptionId":" w1 ","active":true},"onEvent":{"$channel":3}})");
  ASSERT_TRUE(acked.ok) << acked.line;
  // The default selection has 53 feeds, the same number the catalogue test counts as recommended.
  // A change to the recommended feeds has to be carried through the counts in both tests.
  EXPECT_EQ(raw_ok(acked), R"({"subscriptionId":" w1 ","feedCount":53})");
  auto events = f.kova.wait_channel(3, 2, std::chrono::seconds(20));
  ASSERT_EQ(events.size(), 2u) << f.kova.rest();
  // The snapshot: every selected source, nothing fetched yet.
  EXPECT_TRUE(events[0].find("reset")->as_bool());
  // Before the first merge a subscriber can tell that it holds no news yet: live is false and both
  // times are null. The sources are nevertheless listed in full, each with no items, no success
  // and no error.
  EXPECT_FALSE(events[0].find("live")->as_bool());
  EXPECT_TRUE(events[0].find("items")->as_array().empty());
  EXPECT_TRUE(events[0].find("fetchedAt")->is_null());
  EXPECT_TRUE(events[0].find("storedAt")->is_null());
  ASSERT_EQ(events[0].find("sources")->as_array().size(), 53u);
  // The expected object is parsed and printed again by the same writer, so the way the literal is
  // split and spaced here does not matter. The index also fixes this feed's place as second in the
  // list.
  EXPECT_EQ(json::to_string(events[0].find("sources")->as_array()[1]),
            json::to_string(*json::parse(R"({"name":"Bloomberg Markets","url":"https://feeds.bloomberg.com/markets/news.rss",)"
                                         R"("tier":"priority","items":0,"lastSuccessAt":null,"error":null})")));
  const auto& live = events[1];
  EXPECT_TRUE(live.find("reset")->as_bool());  // the first merge since start-up
  EXPECT_TRUE(live.find("live")->as_bool());
  // A merge from the network has a fetch time and no stored time. A feed brought back from disk is
  // recognised by the opposite sign, a storedAt that is set, which the restart test looks for.
  EXPECT_TRUE(live.find("fetchedAt")->is_string());
  EXPECT_TRUE(live.find("storedAt")->is_null());
  const auto& sources = live.find("sources")->as_array();
  ASSERT_EQ(sources.size(), 53u);
  // Counts the sources that report an error, leaving out the one feed that has a route. That feed
  // is checked in its own branch, and 52 failures beside it account for the 53 sources.
  std::size_t failed = 0;
  for (const auto& s : sources) {
    if (s.find("url")->as_string() == "https://feeds.bloomberg.com/markets/news.rss") {
      EXPECT_EQ(s.find("tier")->as_string(), "priority");
      EXPECT_EQ(json::to_string(*s.find("items")), "1");
      EXPECT_TRUE(s.find("error")->is_null());
    } else if (s.find("error")->is_string()) {
      ++failed;
    }
  }
  EXPECT_EQ(failed, 52u);
  const auto& items = live.find("items")->as_array();
  ASSERT_EQ(items.size(), 1u);
  // The whole story is pinned, with the fields the feed does not give. The id is a literal, so
  // nothing that changes between runs, such as the time of the fetch, may enter into it. The
  // feed's GMT date comes out as an ISO time with a zero offset, and symbols is empty because the
  // fake's ticker directory is empty.
  EXPECT_EQ(json::to_string(items[0]),
            json::to_string(*json::parse(R"({"id":"5da8bd549e41c3a1","headline":"Fed holds rates steady",
              "summary":"The central bank kept its target range.","url":"https://www.bloomberg.com/news/fed-holds",
              "source":"Bloomberg Markets","sourceKind":"rss","category":"markets","sourceType":"broadcast","region":"us",
              "publishedAt":"2026-01-02T14:00:00+00:00","symbols":[],"imageUrl":null,"impact":"high"})")))
      << json::to_string(items[0]);
  // The feeds were asked with the feed client's agent.
  bool agent_seen = false;
  // The flag is set anew by each request for this path, so the latest one decides. With no such
  // request it stays false and the expectation fails.
  for (const auto& r : f.server.requests())
    if (r.path == "/feeds.bloomberg.com/markets/news.rss")
      agent_seen = r.header("User-Agent").value_or("") == "Mozilla/5.0 (compatible; KovaZirurur/1.0)";
  EXPECT_TRUE(agent_seen);

  // These four answers say whether a subscription with exactly that id exists. The order matters:
  // the first unsubscribe finds it and answers true, and the second finds nothing and answers
  // false without being an error.
  EXPECT_EQ(json::to_string(f.kova.call("set_news_activity", R"({"input":{"subscriptionId":" w1 ","active":false}})").result), "true");
  EXPECT_EQ(json::to_string(f.kova.call("set_news_activity", R"({"input":{"subscriptionId":"w1","active":true}})").result), "false");
  EXPECT_EQ(json::to_string(f.kova.call("unsubscribe_news", R"({"input":{"subscriptionId":" w1 "}})").result), "true");
  EXPECT_EQ(json::to_string(f.kova.call("unsubscribe_news", R"({"input":{"subscriptionId":" w1 "}})").result), "false");

  // A second subscriber gets the whole feed at once.
  auto again = f.kova.call("subscribe_news", R"({"input":{"subscriptionId":"w2","active":false},"onEvent":{"$channel":4}})");
  ASSERT_TRUE(again.ok) << again.line;
  auto first = f.kova.wait_channel(4, 1);
  ASSERT_EQ(first.size(), 1u);
  EXPECT_TRUE(first[0].find("reset")->as_bool());
  // Unlike the very first snapshot, this one is already live and has the story, although the
  // subscriber that started the fetch has left. The merged feed belongs to the process and not to
  // a subscription.
  EXPECT_TRUE(first[0].find("live")->as_bool());
  EXPECT_EQ(first[0].find("items")->as_array().size(), 1u);

  // An id of spaces only counts as empty, and 129 characters are one too many. Together with the
  // accepted id of 128 below, this holds the limit from both sides.
  const std::string refusals[] = {
      R"({"input":{"subscriptionId":"   ","active":true},"onEvent":{"$channel":5}})",
      R"({"input":{"subscriptionId":")" + std::string(129, 'a') + R"(","active":true},"onEvent":{"$channel":6}})",
  };
  for (const auto& args : refusals) {
    SCOPED_TRACE(args);
    EXPECT_EQ(json::to_string(f.kova.call("subscribe_news", args).result), kInvalid);
  }
  auto longest = f.kova.call("subscribe_news",
                             R"({"input":{"subscriptionId":")" + std::string(128, 'a') + R"(","active":true},"onEvent":{"$channel":7}})");
  EXPECT_TRUE(longest.ok) << longest.line;
  auto alerts = f.kova.call("subscribe_news_alerts", R"({"onEvent":{"$channel":8}})");
  ASSERT_TRUE(alerts.ok) << alerts.line;
  EXPECT_EQ(json::to_string(alerts.result), "true");
}

// A refresh that the calls began is not dropped by the end of the input that follows them at
// once: its stories reach the channel before the executable ends, or, when the feed does not
// answer within the grace the page reads get, its source says that it was not read.
TEST(NewsEndToEnd, TheEndOfTheInputKeepsTheRefreshItsCallsBegan) {
  const std::string bloomberg = "https://feeds.bloomberg.com/markets/news.rss";
  // read says which of the two endings is expected: the story delivered, or the source marked as
  // not read. Both have to end with exit code 0 and with two payloads on the channel.
  struct Case {
    const char* what;
    Reply feed;
    bool read;
  };
  const Case cases[] = {
      {"the feed answers", Reply::text(R"(<?xml version="1.0"?><rss version="2.0"><channel><title>Markets</title>
<item><title>Fed holds rates steady</title><link>https://www.bloomberg.com/news/fed-holds</link>
<pubDate>Fri, 02 Jan 2026 14:00:00 GMT</pubDate></item></channel></rss>)",
                                       "application/rss+xml"),
       true},
      {"the feed never answers", Reply{.never = true}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testkit::FakeServer server{{.tls = true}};
    // The catch-all has to come first. A route added later takes precedence, so the two specific
    // ones below still answer while any other address gets a 404.
    server.route("GET", "/*", Reply::status_only(404));
    server.route("GET", "/files/company_tickers.json", Reply::json("{}"));
    server.route("GET", "/feeds.bloomberg.com/markets/news.rss", c.feed);
    test_support::HeadlessApp kova{{.endpoints = {{"news", server.base_url()}, {"sec", server.base_url()}},
                                    .extra_ca_pem = server.ca_pem()}};
    ASSERT_TRUE(kova.wait_ready()) << kova.err();
    // Narrows the selection to the one feed under test. The refresh then depends on that feed
    // alone, and the payload lists exactly one source.
    auto saved = kova.call("save_application_settings",
                           R"({"input":{"settings":{"news":{"feeds":[")" + bloomberg + R"("]}}}})");
    ASSERT_TRUE(saved.ok) << saved.line;
    // Sent without waiting for the answer, so that the input can be closed directly behind it. The
    // id 90 is picked by hand because the answer has to be recognised later among the raw output
    // lines.
    kova.send(R"({"id":90,"window":"main","cmd":"subscribe_news",)"
              R"("args":{"input":{"subscriptionId":"w1","active":true},"onEvent":{"$channel":3}}})");
    kova.close_input();
    // The output is gone through only after the process has ended, so a missing payload means that
    // it was never written and not that it was late.
    EXPECT_EQ(kova.wait_exit(std::chrono::seconds(60)), 0) << kova.err();

    std::vector<json::Value> payloads;
    bool answered = false;
    std::istringstream lines(kova.rest());
    for (std::string line; std::getline(lines, line);) {
      auto parsed = json::parse(line);
      if (!parsed) continue;
      // The comma in the prefix keeps channel 3 from matching channel 30. Output lines that are
      // not JSON have been passed over above.
      if (line.starts_with("{\"channel\":3,")) payloads.push_back(*parsed->find("payload"));
      if (line.starts_with("{\"id\":90,\"ok\":")) answered = true;
    }
    EXPECT_TRUE(answered) << kova.rest();
    // This has to stop the test when it fails, because the checks below take the last payload as
    // the refresh. With the snapshot alone they would be reading the wrong message.
    ASSERT_EQ(payloads.size(), 2u) << kova.rest();  // the snapshot, then the refresh
    const auto& sources = payloads.back().find("sources")->as_array();
    ASSERT_EQ(sources.size(), 1u);
    EXPECT_EQ(sources[0].find("url")->as_string(), bloomberg);
    if (c.read) {
      EXPECT_TRUE(sources[0].find("lastSuccessAt")->is_string()) << json::to_string(sources[0]);
      EXPECT_TRUE(sources[0].find("error")->is_null()) << json::to_string(sources[0]);
      const auto& items = payloads.back().find("items")->as_array();
      ASSERT_EQ(items.size(), 1u);
      EXPECT_EQ(items[0].find("headline")->as_string(), "Fed holds rates steady");
    } else {
      // A feed cut off by the closing still gets its refresh payload. Its source has no success
      // time and names the closing as the reason, so a subscriber can tell it from a feed that was
      // read and had no stories.
      EXPECT_TRUE(sources[0].find("lastSuccessAt")->is_null()) << json::to_string(sources[0]);
      EXPECT_EQ(json::to_string(*sources[0].find("error")), "\"not read: the application was closing\"");
      EXPECT_TRUE(payloads.back().find("items")->as_array().empty());
    }
  }
}

// A refresh cut off by the end of the input keeps every answer it had: the feed that answered is
// read, the one that answered 404 says so, and only the one still waiting is not read.
TEST(NewsEndToEnd, TheEndOfTheInputKeepsTheAnswersItHad) {
  const std::string good = "https://feeds.bloomberg.com/markets/news.rss";
  const std::string missing = "https://api.axios.com/feed/";
  const std::string stalled = "https://www.lemonde.fr/en/rss/une.xml";
  testkit::FakeServer server{{.tls = true}};
  server.route("GET", "/*", Reply::status_only(404));
  server.route("GET", "/files/company_tickers.json", Reply::json("{}"));
  server.route("GET", "/feeds.bloomberg.com/markets/news.rss",
               Reply::text(R"(<?xml version="1.0"?><rss version="2.0"><channel><title>Markets</title>
<item><title>Fed holds rates steady</title><link>https://www.bloomberg.com/news/fed-holds</link>
<pubDate>Fri, 02 Jan 2026 14:00:00 GMT</pubDate></item></channel></rss>)",
                           "application/rss+xml"));
  // This feed accepts the request and never answers, so its read is the one still open when the
  // input ends.
  server.route("GET", "/www.lemonde.fr/en/rss/une.xml", Reply{.never = true});
  test_support::HeadlessApp kova{{.endpoints = {{"news", server.base_url()}, {"sec", server.base_url()}},
                                  .extra_ca_pem = server.ca_pem()}};
  ASSERT_TRUE(kova.wait_ready()) << kova.err();
  // Three feeds for three outcomes: one with a story, one that falls to the catch-all's 404, and
  // one that stalls. The map of errors further down expects exactly these three addresses.
  auto saved = kova.call("save_application_settings", R"({"input":{"settings":{"news":{"feeds":[")" + good +
                                                          R"(",")" + missing + R"(",")" + stalled + R"("]}}}})");
  ASSERT_TRUE(saved.ok) << saved.line;
  kova.send(R"({"id":90,"window":"main","cmd":"subscribe_news",)"
            R"("args":{"input":{"subscriptionId":"w1","active":true},"onEvent":{"$channel":3}}})");
  // The input ends once the 404 is in, while the stalled feed still waits.
  const auto asked = [&](std::string_view path) {
    for (const auto& r : server.requests())
      if (r.path == path) return true;
    return false;
  };
  ASSERT_TRUE(testkit::wait_until(
      [&] { return asked("/api.axios.com/feed/") && asked("/www.lemonde.fr/en/rss/une.xml"); },
      std::chrono::seconds(60)))
      << kova.err();
  kova.close_input();
  EXPECT_EQ(kova.wait_exit(std::chrono::seconds(60)), 0) << kova.err();

  std::vector<json::Value> payloads;
  std::istringstream lines(kova.rest());
  for (std::string line; std::getline(lines, line);) {
    auto parsed = json::parse(line);
    if (parsed && line.starts_with("{\"channel\":3,")) payloads.push_back(*parsed->find("payload"));
  }
  ASSERT_EQ(payloads.size(), 2u) << kova.rest();  // the snapshot, then the refresh
  // Keyed by address, so the order of the sources does not matter, while a missing or an extra
  // source makes the maps differ. The values are printed JSON, which is why the expected messages
  // have quotes inside them and the feed that was read has a bare null.
  std::map<std::string, std::string> error_of;
  for (const auto& s : payloads.back().find("sources")->as_array())
    error_of[s.find("url")->as_string()] = json::to_string(*s.find("error"));
  EXPECT_EQ(error_of, (std::map<std::string, std::string>{{good, "null"},
                                                          {missing, "\"that feed answered 404\""},
                                                          {stalled, "\"not read: the application was closing\""}}));
  // The story of the feed that answered is delivered even though the refresh as a whole was cut
  // short.
  ASSERT_EQ(payloads.back().find("items")->as_array().size(), 1u);
}

// First the fixed catalogue, then one story saved, listed, and removed again. The steps on saved
// stories build on each other: the refused and the ineffective calls in the middle must leave the
// single saved row in place.
TEST(NewsEndToEnd, CatalogueAndSavedStories) {
  NewsFake f;
  ASSERT_TRUE(f.kova.wait_ready()) << f.kova.err();
  auto catalog = f.kova.call("get_news_catalog");
  ASSERT_TRUE(catalog.ok) << catalog.line;
  const auto& feeds = catalog.result.find("feeds")->as_array();
  EXPECT_EQ(feeds.size(), 282u);
  // The two flags are counted by adding the booleans, each true being 1. The ids are collected by
  // address for the lookups below.
  std::size_t recommended = 0, priority = 0;
  std::map<std::string, std::string> id_of;
  for (const auto& feed : feeds) {
    recommended += feed.find("recommended")->as_bool();
    priority += feed.find("priority")->as_bool();
    const auto id = feed.find("id")->as_string();
    EXPECT_TRUE(id.size() == 10 || id.size() == 11) << id;
    id_of[feed.find("url")->as_string()] = id;
  }
  EXPECT_EQ(recommended, 53u);
  EXPECT_EQ(priority, 23u);
  // Looking up an address that is not in the catalogue gives an empty id, so a feed that has gone
  // shows up as a plain mismatch here.
  EXPECT_EQ(id_of["https://fortune.com/feed/fortune-feeds/?id=3230629"], "fortunem01");
  EXPECT_EQ(id_of["https://journals.plos.org/plosone/feed/atom"], "plosonej01");

  const std::string draft =
      R"({"id":"a1","headline":"Fed holds","source":"Wire","url":"https://x.example/a","summary":null,)"
      R"("symbols":["SPY"],"category":"markets","publishedAt":"2026-01-02T14:00:00+00:00"})";
  // Saving answers with the complete list of saved stories and not only with the row just added,
  // so the size is checked before the row is read.
  auto saved = f.kova.call("set_news_saved", R"({"input":{"item":)" + draft + R"(,"saved":true}})");
  ASSERT_TRUE(saved.ok) << saved.line;
  ASSERT_EQ(saved.result.as_array().size(), 1u);
  const auto& row = saved.result.as_array()[0];
  EXPECT_EQ(row.find("id")->as_string(), "a1");
  // A story saved without a summary answers an empty text, never null.
  EXPECT_EQ(json::to_string(*row.find("summary")), R"("")");
  EXPECT_TRUE(row.find("savedAt")->is_string());
  auto listed = f.kova.call("list_saved_news");
  ASSERT_TRUE(listed.ok) << listed.line;
  // The printed lists have to be equal to the last character, savedAt included. The time is
  // therefore fixed when the story is saved and not worked out when the list is read.
  EXPECT_EQ(json::to_string(listed.result), json::to_string(saved.result));
  auto unsaved_unknown = f.kova.call(
      "set_news_saved", R"({"input":{"item":)" + std::string(R"({"id":"zz","headline":"h","source":"s","url":"u",)"
                                                               R"("symbols":[],"category":"c","publishedAt":"p"})") +
                            R"(,"saved":false}})");
  ASSERT_TRUE(unsaved_unknown.ok) << unsaved_unknown.line;
  // Removing a story that was never saved is no error. The answer is the list as it stands, still
  // with the one story in it.
  EXPECT_EQ(unsaved_unknown.result.as_array().size(), 1u);
  auto blank = f.kova.call(
      "set_news_saved", R"({"input":{"item":)" + std::string(R"({"id":" ","headline":"h","source":"s","url":"u",)"
                                                               R"("symbols":[],"category":"c","publishedAt":"p"})") +
                            R"(,"saved":true}})");
  // An id of one space is refused as an invalid request, in contrast to the unknown id above,
  // which is well formed and merely matches nothing.
  EXPECT_EQ(json::to_string(blank.result), kInvalid);
  auto removed = f.kova.call("set_news_saved", R"({"input":{"item":)" + draft + R"(,"saved":false}})");
  ASSERT_TRUE(removed.ok) << removed.line;
  EXPECT_EQ(json::to_string(removed.result), "[]");
}

// Reads one page served by the fake, then goes through the two kinds of refusal. A request that is
// malformed, blank or too long is invalid, while a proper address that cannot be read gives
// news_article_unavailable.
TEST(NewsEndToEnd, ReaderViewOfAPageAndItsRefusals) {
  NewsFake f;
  std::string body;
  for (int i = 0; i < 6; ++i)
    body += "<p>Paragraph " + std::to_string(i) + " of the story tells the reader what happened at the meeting and why.</p>";
  f.server.route("GET", "/story", Reply::text("<html><head><title>Story</title></head><body><nav>Menu</nav><article>" +
                                                  body + "</article></body></html>",
                                              "text/html"));
  f.server.route("GET", "/gone", Reply::status_only(404));
  ASSERT_TRUE(f.kova.wait_ready()) << f.kova.err();

  const std::string url = "https://" + f.authority() + "/story";
  auto view = f.kova.call("get_news_article", R"({"request":{"url":")" + url + R"("}})");
  ASSERT_TRUE(view.ok) << view.line;
  EXPECT_EQ(view.result.find("url")->as_string(), url);
  EXPECT_FALSE(view.result.find("blocked")->as_bool());
  // The paragraphs are numbered 0 to 5, so finding the last one shows that the article was not cut
  // short. The navigation text must be gone from the same HTML.
  EXPECT_NE(view.result.find("html")->as_string().find("Paragraph 5"), std::string::npos);
  EXPECT_EQ(view.result.find("html")->as_string().find("Menu"), std::string::npos);

  // An empty reason means that only the code is checked and the message is left open, as for the
  // page that answers 404.
  struct Refusal {
    std::string url;
    std::string reason;
  };
  const Refusal refusals[] = {
      {"https://" + f.authority() + "/gone", ""},
      {"ftp://files.example/a", "an article URL must use http or https"},
      {"https://www.bloomberg.com/news/story", "that publisher could not be reached"},  // not replaced here
      {"https://unknown-site.example/story", "that host is not one this application will fetch"},
  };
  for (const auto& r : refusals) {
    SCOPED_TRACE(r.url);
    auto answer = f.kova.call("get_news_article", R"({"request":{"url":")" + r.url + R"("}})");
    ASSERT_FALSE(answer.ok) << answer.line;
    EXPECT_EQ(answer.result.find("code")->as_string(), "news_article_unavailable");
    if (!r.reason.empty()) {
      EXPECT_EQ(answer.result.find("message")->as_string(), r.reason);
    }
  }
  // The refusals are also logged on standard error with their reason. The test waits for that
  // line, as the log is a separate stream from the answers.
  EXPECT_TRUE(f.kova.wait_err("event=article_refused reason="));
  EXPECT_EQ(json::to_string(f.kova.call("get_news_article", R"({"request":{"url":"   "}})").result), kInvalid);
  // Too long an address is an invalid request, and says why in the article road's words.
  for (const std::size_t bytes : {2'049u, 100'000u}) {
    SCOPED_TRACE(bytes);
    // The address before the letters is 31 bytes long: 8 for the scheme, 17 for the host and 6 for
    // the path. For 2,049 bytes that leaves 2,018 letters, one byte over the limit.
    const std::string url = "https://www.bloomberg.com/news/" + std::string(bytes - 31, 'a');
    EXPECT_EQ(json::to_string(f.kova.call("get_news_article", R"({"request":{"url":")" + url + R"("}})").result),
              R"({"code":"market_request_invalid","message":"an article URL must be at most 2,048 bytes",)"
              R"("retryable":false})");
  }
  // One of 2,048 bytes is fetched as any other.
  const auto longest = f.kova.call(
      "get_news_article", R"({"request":{"url":"https://www.bloomberg.com/news/)" + std::string(2'048 - 31, 'a') + R"("}})");
  // The message is the proof here. It is the one a shorter address of this publisher gets above,
  // so the address passed the length check and the fetch was tried.
  EXPECT_EQ(longest.result.find("message")->as_string(), "that publisher could not be reached") << longest.line;
}

}  // namespace
}  // namespace kova::app

namespace kova::app {
namespace {

// Covers what the search sends to the provider, how it cleans up the stories that come back, and
// how it reports bad input and a failing provider.
TEST(NewsEndToEnd, HeadlineSearch) {
  testkit::FakeServer yahoo{{.tls = true}};
  test_support::HeadlessApp kova{{.endpoints = {{"yahoo", yahoo.base_url()}, {"news", yahoo.base_url()}},
                                  .extra_ca_pem = yahoo.ca_pem()}};
  // Of these five stories two are kept. The third repeats the first one's headline once the spaces
  // are trimmed, the fourth has no link and the fifth has a blank title. The times are 10:00 for
  // the first story and 11:00 for the second, and the result is sorted newest first.
  yahoo.route("GET", "/v1/finance/search", Reply::json(R"({"quotes":[],"news":[
    {"title":"  Older story ","publisher":"Wire","link":"https://x.example/1","providerPublishTime":1767348000,
     "relatedTickers":["brk.b"," aapl ","."]},
    {"title":"Newer story","link":"https://x.example/2","providerPublishTime":1767351600},
    {"title":"Older story","publisher":"Copy","link":"https://x.example/3","providerPublishTime":1767355200},
    {"title":"No link","publisher":"Wire","providerPublishTime":1767355200},
    {"title":"   ","link":"https://x.example/4","providerPublishTime":1}]})"));
  ASSERT_TRUE(kova.wait_ready()) << kova.err();
  auto found = kova.call("search_news", R"({"request":{"query":"  fed  ","limit":0}})");
  ASSERT_TRUE(found.ok) << found.line;
  const auto asked = yahoo.requests().back();
  // The query is trimmed before it is sent, and the limit of 0 is raised to 1. The searches below
  // complete the range: no limit asks for 10 stories and 500 is lowered to 20.
  EXPECT_EQ(asked.query, "q=fed&quotesCount=0&newsCount=1&listsCount=0&enableFuzzyQuery=false");
  ASSERT_EQ(found.result.as_array().size(), 1u);  // limit 0 asks for one and keeps one
  auto all = kova.call("search_news", R"({"request":{"query":"fed"}})");
  ASSERT_TRUE(all.ok) << all.line;
  EXPECT_EQ(yahoo.requests().back().query, "q=fed&quotesCount=0&newsCount=10&listsCount=0&enableFuzzyQuery=false");
  const auto& items = all.result.as_array();
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0].find("headline")->as_string(), "Newer story");
  // A story without a publisher gets this name as its source.
  EXPECT_EQ(items[0].find("source")->as_string(), "Yahoo Finance");
  EXPECT_EQ(items[0].find("publishedAt")->as_string(), "2026-01-02T11:00:00+00:00");
  EXPECT_EQ(items[1].find("headline")->as_string(), "Older story");
  EXPECT_EQ(items[1].find("source")->as_string(), "Wire");  // the first of the headline wins
  // Symbols are trimmed, put in capitals and cut at the dot: "brk.b" becomes BRK and " aapl "
  // becomes AAPL. A lone "." leaves nothing and is dropped.
  EXPECT_EQ(json::to_string(*items[1].find("symbols")), R"(["BRK","AAPL"])");
  EXPECT_EQ(items[1].find("sourceKind")->as_string(), "yahoo");
  auto many = kova.call("search_news", R"({"request":{"query":"fed","limit":500}})");
  ASSERT_TRUE(many.ok) << many.line;
  EXPECT_EQ(yahoo.requests().back().query, "q=fed&quotesCount=0&newsCount=20&listsCount=0&enableFuzzyQuery=false");

  EXPECT_EQ(json::to_string(kova.call("search_news", R"({"request":{"query":"   "}})").result), kInvalid);
  // 81 characters are refused and the 80 below are accepted, so the limit is checked on both
  // sides.
  EXPECT_EQ(json::to_string(kova.call("search_news", R"({"request":{"query":")" + std::string(81, 'a') + R"("}})").result),
            kInvalid);
  EXPECT_TRUE(kova.call("search_news", R"({"request":{"query":")" + std::string(80, 'a') + R"("}})").ok);
  const std::string unavailable = test_support::command_error_text("provider_unavailable", "Market data is temporarily unavailable.", true);
  // Being throttled and being down look the same to the caller: one general error, without the
  // provider's status.
  for (const int status : {429, 503}) {
    SCOPED_TRACE(status);
    yahoo.route("GET", "/v1/finance/search", Reply::status_only(status));
    EXPECT_EQ(json::to_string(kova.call("search_news", R"({"request":{"query":"fed"}})").result), unavailable);
  }
  // Here news is an object where a list is expected. An answer of the wrong shape is reported like
  // a provider that is down and not as a search without results.
  yahoo.route("GET", "/v1/finance/search", Reply::json(R"({"news":{}})"));
  EXPECT_EQ(json::to_string(kova.call("search_news", R"({"request":{"query":"fed"}})").result), unavailable);
}

}  // namespace
}  // namespace kova::app

namespace kova::app {
namespace {

// Every line the executable wrote until the channel delivered n messages, each checked to be
// UTF-8 before it is read as JSON; the channel's payloads, oldest first.
std::vector<json::Value> channel_payloads_of_valid_lines(test_support::HeadlessApp& kova, std::uint64_t channel,
                                                         std::size_t n) {
  std::vector<json::Value> payloads;
  // The trailing comma makes the number match as a whole, so channel 5 does not take in the
  // messages of channel 50.
  const std::string prefix = "{\"channel\":" + std::to_string(channel) + ",";
  while (payloads.size() < n) {
    // The first cycle reads every default feed and its fallbacks: slow on a busy machine.
    const std::string line = kova.next_line(std::chrono::seconds(60));
    // No line within the wait ends the loop early. The caller can get fewer than n payloads and
    // has to check the size before it uses them.
    if (line.empty()) break;
    // Each line read here is checked, also those of other channels and plain answers, though only
    // the wanted channel's payloads are kept. These are EXPECT checks because a function that
    // returns a value cannot use the ASSERT macros.
    EXPECT_TRUE(text::is_valid_utf8(line)) << line;
    auto parsed = json::parse(line);
    EXPECT_TRUE(parsed.has_value()) << line;
    if (parsed && line.starts_with(prefix)) payloads.push_back(*parsed->find("payload"));
  }
  return payloads;
}

// The first live merge of a run over the folder, in which the Bloomberg markets feed answers with
// `feed` (of that Content-Type) and every other address with `others`; the run then ends with
// its input. None when no merge came.
std::optional<json::Value> first_live_merge(const test_support::TempDir& folder, const std::string& feed,
                                            const std::string& content_type, Reply others) {
  testkit::FakeServer server{{.tls = true}};
  // Later routes win.
  server.route("GET", "/*", std::move(others));
  server.route("GET", "/files/company_tickers.json", Reply::json("{}"));
  server.route("GET", "/feeds.bloomberg.com/markets/news.rss", Reply::text(feed, content_type));
  test_support::HeadlessApp kova{{.endpoints = {{"news", server.base_url()}, {"sec", server.base_url()}},
                                  .extra_ca_pem = server.ca_pem(),
                                  .folder = folder.path()}};
  EXPECT_TRUE(kova.wait_ready()) << kova.err();
  auto acked = kova.call("subscribe_news", R"({"input":{"subscriptionId":"w1","active":true},"onEvent":{"$channel":3}})");
  EXPECT_TRUE(acked.ok) << acked.line;
  // The helper below checks only the lines it reads itself, so the answer to the call is checked
  // here.
  EXPECT_TRUE(text::is_valid_utf8(acked.line));
  auto events = channel_payloads_of_valid_lines(kova, 3, 2);
  kova.close_input();
  // The run has ended before the function returns, which lets the caller start a second executable
  // over the same folder.
  EXPECT_EQ(kova.wait_exit(), 0) << kova.err();
  if (events.size() != 2) {
    ADD_FAILURE() << events.size() << " payloads";
    return std::nullopt;
  }
  // The first payload is the snapshot from before the fetch, and the second is the merge the
  // caller wants.
  return std::move(events[1]);
}

// The feed a restarted executable over the same folder hands a new subscriber before any feed
// host answers (each answers 404): the first payload of its channel, none when it sent nothing.
std::optional<json::Value> feed_after_restart(const test_support::TempDir& folder) {
  testkit::FakeServer quiet{{.tls = true}};
  // With 404 as the answer to every address, stories in the first payload can only have come from
  // the folder.
  quiet.route("GET", "/*", Reply::status_only(404));
  test_support::HeadlessApp again{{.endpoints = {{"news", quiet.base_url()}, {"sec", quiet.base_url()}},
                                   .extra_ca_pem = quiet.ca_pem(),
                                   .folder = folder.path()}};
  EXPECT_TRUE(again.wait_ready()) << again.err();
  auto acked = again.call("subscribe_news", R"({"input":{"subscriptionId":"w1","active":false},"onEvent":{"$channel":5}})");
  EXPECT_TRUE(acked.ok) << acked.line;
  auto first = channel_payloads_of_valid_lines(again, 5, 1);
  if (first.empty()) {
    ADD_FAILURE() << again.rest();
    return std::nullopt;
  }
  return std::move(first.front());
}

// A feed in KOI8-R reads as its words on every line of standard output, its two stories stay
// two, and they come back from the stored feed after a restart; a feed whose answer is a web
// page says so.
TEST(NewsEndToEnd, AFeedInKoi8RReadsAsUtf8AndSurvivesARestart) {
  // Both runs work on this folder, so it is declared outside the inner block and outlives them.
  test_support::TempDir folder("kova-news-koi8");
  const std::string bloomberg = "https://feeds.bloomberg.com/markets/news.rss";
  // KOI8-R, named by the answer's Content-Type only: "Рынок растёт" and "Курс рубля", the
  // summary "Первая строка<br>вторая".
  const std::string feed =
      "<?xml version=\"1.0\"?><rss version=\"2.0\"><channel><title>Markets</title>"
      "<item><title>\xf2\xd9\xce\xcf\xcb \xd2\xc1\xd3\xd4\xa3\xd4</title><link>https://www.bloomberg.com/news/1</link>"
      "<description>\xf0\xc5\xd2\xd7\xc1\xd1 \xd3\xd4\xd2\xcf\xcb\xc1&lt;br&gt;\xd7\xd4\xcf\xd2\xc1\xd1</description>"
      "<pubDate>Fri, 02 Jan 2026 14:00:00 GMT</pubDate></item>"
      "<item><title>\xeb\xd5\xd2\xd3 \xd2\xd5\xc2\xcc\xd1</title><link>https://www.bloomberg.com/news/2</link>"
      "<pubDate>Fri, 02 Jan 2026 13:00:00 GMT</pubDate></item></channel></rss>";
  std::string stored_id;
  {
    // Every other default feed answers with a web page.
    const auto merged = first_live_merge(folder, feed, "application/rss+xml; charset=KOI8-R",
                                         Reply::text("<!doctype html><html><body><p>Welcome</p></body></html>", "text/html"));
    ASSERT_TRUE(merged.has_value());
    const auto& live = *merged;
    const auto& items = live.find("items")->as_array();
    ASSERT_EQ(items.size(), 2u) << json::to_string(live);
    // The feed has one byte for each Cyrillic letter. The five bytes f2 d9 ce cf cb have to arrive
    // as the five letters of the first word, which take ten bytes in UTF-8.
    EXPECT_EQ(items[0].find("headline")->as_string(), "\u0420\u044b\u043d\u043e\u043a \u0440\u0430\u0441\u0442\u0451\u0442");
    // The escaped br tag in the description becomes a single space, so the two lines do not run
    // together into one word.
    EXPECT_EQ(items[0].find("summary")->as_string(),
              "\u041f\u0435\u0440\u0432\u0430\u044f \u0441\u0442\u0440\u043e\u043a\u0430 \u0432\u0442\u043e\u0440\u0430\u044f");
    EXPECT_EQ(items[1].find("headline")->as_string(), "\u041a\u0443\u0440\u0441 \u0440\u0443\u0431\u043b\u044f");
    EXPECT_NE(items[0].find("id")->as_string(), items[1].find("id")->as_string());
    stored_id = items[0].find("id")->as_string();
    // Counts the sources that were given the web page and say that it is no feed. At least one is
    // required and not an exact number, so a source that reports some other error does not fail
    // the test.
    std::size_t unreadable = 0;
    for (const auto& s : live.find("sources")->as_array()) {
      if (s.find("url")->as_string() == bloomberg) {
        EXPECT_TRUE(s.find("error")->is_null());
        EXPECT_TRUE(s.find("lastSuccessAt")->is_string());
      } else if (s.find("error")->is_string() &&
                 s.find("error")->as_string() == "that feed's answer could not be read as RSS or Atom") {
        EXPECT_TRUE(s.find("lastSuccessAt")->is_null()) << json::to_string(s);
        ++unreadable;
      }
    }
    EXPECT_GT(unreadable, 0u);
  }
  // The second run answers with the stored stories before any feed is asked.
  const auto first = feed_after_restart(folder);
  ASSERT_TRUE(first.has_value());
  EXPECT_TRUE(first->find("storedAt")->is_string()) << json::to_string(*first);
  const auto& restored = first->find("items")->as_array();
  ASSERT_EQ(restored.size(), 2u) << json::to_string(*first);
  // The id has to survive the restart, not only the words, since a saved or displayed story is
  // known by it.
  EXPECT_EQ(restored[0].find("id")->as_string(), stored_id);
  EXPECT_EQ(restored[0].find("headline")->as_string(), "\u0420\u044b\u043d\u043e\u043a \u0440\u0430\u0441\u0442\u0451\u0442");
}

TEST(NewsEndToEnd, StoriesWhoseHeadlinesHaveNoLetterAreAllListedAndComeBackAfterARestart) {
  // The first two headlines are the same bytes as in the KOI8-R test, but this time nothing names
  // the charset. A comparison of headlines by their letters would find none in any of the three
  // and take them for one story.
  test_support::TempDir folder("kova-news-letterless");
  // An 8-bit feed that names no charset: its headlines read as U+FFFD only. A third headline is
  // symbols only; every story has its own link.
  const std::string feed =
      "<?xml version=\"1.0\"?><rss version=\"2.0\"><channel><title>Markets</title>"
      "<item><title>\xf2\xd9\xce\xcf\xcb \xd2\xc1\xd3\xd4\xa3\xd4</title><link>https://www.bloomberg.com/news/1</link>"
      "<pubDate>Fri, 02 Jan 2026 14:00:00 GMT</pubDate></item>"
      "<item><title>\xeb\xd5\xd2\xd3 \xd2\xd5\xc2\xcc\xd1</title><link>https://www.bloomberg.com/news/2</link>"
      "<pubDate>Fri, 02 Jan 2026 13:00:00 GMT</pubDate></item>"
      "<item><title>+++ !!!</title><link>https://www.bloomberg.com/news/3</link>"
      "<pubDate>Fri, 02 Jan 2026 12:00:00 GMT</pubDate></item></channel></rss>";
  std::vector<std::string> ids;
  {
    const auto merged = first_live_merge(folder, feed, "application/rss+xml", Reply::status_only(404));
    ASSERT_TRUE(merged.has_value());
    const auto& items = merged->find("items")->as_array();
    ASSERT_EQ(items.size(), 3u) << json::to_string(*merged);
    for (const auto& item : items) ids.push_back(item.find("id")->as_string());
    // The first two stories are recognised by their links because their headlines are no longer
    // readable. The checks also fix the order, newest first.
    EXPECT_EQ(items[0].find("url")->as_string(), "https://www.bloomberg.com/news/1");
    EXPECT_EQ(items[1].find("url")->as_string(), "https://www.bloomberg.com/news/2");
    EXPECT_EQ(items[2].find("headline")->as_string(), "+++ !!!");
    EXPECT_NE(ids[0], ids[1]);
    EXPECT_NE(ids[0], ids[2]);
    EXPECT_NE(ids[1], ids[2]);
  }
  const auto first = feed_after_restart(folder);
  ASSERT_TRUE(first.has_value());
  const auto& restored = first->find("items")->as_array();
  ASSERT_EQ(restored.size(), 3u) << json::to_string(*first);
  // Compared position by position, so both the ids and the order of the stored stories have to
  // match the live merge.
  for (std::size_t i = 0; i < restored.size(); ++i) EXPECT_EQ(restored[i].find("id")->as_string(), ids[i]);
}

}  // namespace
}  // namespace kova::app
