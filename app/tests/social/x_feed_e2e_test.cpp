// End to end: the X feed commands through the real executable, with the Nitter instance and the
// media host served by one loopback HTTPS fake; an account whose feed takes longer than 10 s, and
// a subscription asked for while the application shuts down.
#include <gtest/gtest.h>

#include <filesystem>
#include <limits>
#include <string>

#include "kova/json/json.hpp"
#include "kova/testkit/fake_server.hpp"
#include "test_support.hpp"

namespace kova::app {
namespace {

using testkit::Reply;

// Every test starts the application headless against a fake server and judges it by command
// answers, channel events and the requests that reached the server. Feed tests set their routes
// first, because subscribing starts the first refresh; they then wait for two events, the empty
// picture given at subscription and the result of that refresh. Accounts without a route fail with
// 404, so only the routed ones bring posts. Image tests ask for single pictures and look at the
// cache directory as well.
constexpr const char* kInvalid =
    R"({"code":"market_request_invalid","message":"The market-data request is invalid.","retryable":false})";

// Builds a feed with one item that exercises the parsing. The &nbsp; in the title is an entity
// plain XML does not define, the image path holds an encoded slash, and the post id stands only in
// the guid: ".../status/100#m" gives "100".
std::string feed(std::string handle, std::string id) {
  return R"(<?xml version="1.0"?><rss version="2.0" xmlns:dc="http://purl.org/dc/elements/1.1/"><channel>)"
         R"(<title>Nick T / @)" + handle + R"(</title><item><title>Fed&nbsp;holds $SPY</title><dc:creator>@)" + handle +
         R"(</dc:creator><description><![CDATA[<p>x</p><img src="/pic/media%2Fa.jpg">]]></description>)"
         R"(<pubDate>Thu, 05 Mar 2026 14:30:00 GMT</pubDate><guid>https://n/)" + handle + "/status/" + id +
         R"(#m</guid></item></channel></rss>)";
}

// The server is declared first because the application's options take its address and certificate;
// it is also destroyed last, so it is there for as long as the application runs.
struct XFake {
  testkit::FakeServer server{{.tls = true}};
  // The extra certificate lets the application accept the fake's TLS connection.
  test_support::HeadlessApp kova{{.endpoints = {{"x", server.base_url()}}, .extra_ca_pem = server.ca_pem()}};
  // Counts by path without the query, so a request for /media/a.jpg?name=small is counted under
  // /media/a.jpg.
  std::size_t asked(const std::string& path) const {
    std::size_t n = 0;
    for (const auto& r : server.requests()) n += r.path == path;
    return n;
  }
};

TEST(XFeedEndToEnd, SubscribeRefreshActivityAndUnsubscribe) {
  XFake f;
  // The first default account answers; the other nine answer 404.
  f.server.route("GET", "/NickTimiraos/rss", Reply::text(feed("NickTimiraos", "100"), "application/rss+xml"));
  // Commands are sent only once the application reports ready; on failure its error output is
  // shown.
  ASSERT_TRUE(f.kova.wait_ready()) << f.kova.err();

  auto acked = f.kova.call("subscribe_x_feed", R"({"input":{"subscriptionId":"x1","active":true},"onEvent":{"$channel":3}})");
  ASSERT_TRUE(acked.ok) << acked.line;
  EXPECT_NE(acked.line.find(R"("ok":{"subscriptionId":"x1","accountCount":10})"), std::string::npos) << acked.line;
  auto events = f.kova.wait_channel(3, 2, std::chrono::seconds(20));
  ASSERT_EQ(events.size(), 2u) << f.kova.rest();
  // The first event is sent before anything has been fetched: it resets the page but is not live,
  // and it has no posts and no fetch time.
  EXPECT_TRUE(events[0].find("reset")->as_bool());
  EXPECT_FALSE(events[0].find("live")->as_bool());
  EXPECT_TRUE(events[0].find("posts")->as_array().empty());
  EXPECT_TRUE(events[0].find("fetchedAt")->is_null());
  const auto& full = events[1];
  EXPECT_TRUE(full.find("reset")->as_bool());
  EXPECT_TRUE(full.find("live")->as_bool());
  // Failed accounts are listed too, so the page gets all ten sources although one answered.
  ASSERT_EQ(full.find("sources")->as_array().size(), 10u);
  const auto& first = full.find("sources")->as_array()[0];
  EXPECT_EQ(first.find("handle")->as_string(), "NickTimiraos");
  EXPECT_EQ(json::to_string(*first.find("posts")), "1");
  EXPECT_EQ(first.find("instance")->as_string(), f.server.base_url());
  // The second source had no route, so its 404 turns into a message that names its own handle.
  EXPECT_EQ(full.find("sources")->as_array()[1].find("error")->as_string(),
            "@" + full.find("sources")->as_array()[1].find("handle")->as_string() +
                " could not be read. It may not exist, may be suspended, or may have protected posts.");
  const auto& posts = full.find("posts")->as_array();
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_EQ(posts[0].find("text")->as_string(), "Fed holds $SPY");
  // The link is built for x.com from handle and id; the host in the guid is not used.
  EXPECT_EQ(posts[0].find("url")->as_string(), "https://x.com/NickTimiraos/status/100");
  // The feed's /pic/media%2Fa.jpg becomes a decoded /media/a.jpg address on the instance that
  // served the feed.
  EXPECT_EQ(json::to_string(*posts[0].find("images")), "[\"" + f.server.base_url() + "/media/a.jpg\"]");
  bool headers_seen = false;
  for (const auto& r : f.server.requests())
    if (r.path == "/NickTimiraos/rss")
      headers_seen = r.header("User-Agent") == "kova-zirurur/0.1 (+rss)" &&
                     r.header("Accept") == "application/rss+xml, application/xml;q=0.9, text/xml;q=0.8";
  EXPECT_TRUE(headers_seen);

  // A refresh on request reaches the instance again and sends only what is new.
  f.server.route("GET", "/NickTimiraos/rss", Reply::text(feed("NickTimiraos", "101"), "application/rss+xml"));
  EXPECT_EQ(json::to_string(f.kova.call("refresh_x_feed").result), "true");
  auto update = f.kova.wait_channel(3, 1, std::chrono::seconds(20));
  ASSERT_EQ(update.size(), 1u);
  EXPECT_FALSE(update[0].find("reset")->as_bool());
  ASSERT_EQ(update[0].find("posts")->as_array().size(), 1u);
  EXPECT_EQ(update[0].find("posts")->as_array()[0].find("id")->as_string(), "101");
  // One request belongs to the subscription and one to the refresh.
  EXPECT_EQ(f.asked("/NickTimiraos/rss"), 2u);

  // The result tells whether the id was subscribed: false for the unknown "nope", and false for x1
  // once it has been removed.
  EXPECT_EQ(json::to_string(f.kova.call("set_x_feed_activity", R"({"input":{"subscriptionId":"x1","active":false}})").result), "true");
  EXPECT_EQ(json::to_string(f.kova.call("set_x_feed_activity", R"({"input":{"subscriptionId":"nope","active":true}})").result), "false");
  EXPECT_EQ(json::to_string(f.kova.call("unsubscribe_x_feed", R"({"input":{"subscriptionId":"x1"}})").result), "true");
  EXPECT_EQ(json::to_string(f.kova.call("unsubscribe_x_feed", R"({"input":{"subscriptionId":"x1"}})").result), "false");

  // An id of blanks only is refused, and so is one of 129 characters. The 128 characters accepted
  // below are the longest allowed.
  const std::string refusals[] = {
      R"({"input":{"subscriptionId":"   ","active":true},"onEvent":{"$channel":5}})",
      R"({"input":{"subscriptionId":")" + std::string(129, 'a') + R"(","active":true},"onEvent":{"$channel":6}})",
  };
  for (const auto& args : refusals) {
    SCOPED_TRACE(args);
    EXPECT_EQ(json::to_string(f.kova.call("subscribe_x_feed", args).result), kInvalid);
  }
  auto longest = f.kova.call("subscribe_x_feed",
                             R"({"input":{"subscriptionId":")" + std::string(128, 'a') + R"(","active":false},"onEvent":{"$channel":7}})");
  EXPECT_TRUE(longest.ok) << longest.line;
  auto again = f.kova.wait_channel(7, 1);
  ASSERT_EQ(again.size(), 1u);
  // The feed keeps posts across subscriptions: a new subscriber gets 100 and 101 at once, although
  // the instance now serves only 101 and the earlier subscriber is gone.
  EXPECT_EQ(again[0].find("posts")->as_array().size(), 2u);
}

// The instance answers a feed with a redirect whose own body never ends, then with one that
// announces 1 GiB: each is followed (within the instance, then to another port) without its body
// being read, and the feed comes from where it points.
TEST(XFeedEndToEnd, ARedirectsOwnBodyIsNotReadOnTheWayToTheFeed) {
  XFake f;
  testkit::FakeServer mirror{{.tls = true}};
  mirror.route("GET", "/feed", Reply::text(feed("NickTimiraos", "101"), "application/rss+xml"));
  f.server.route("GET", "/moved/rss", Reply::text(feed("NickTimiraos", "100"), "application/rss+xml"));
  Reply endless;
  endless.status = 302;
  endless.headers = {{"Location", f.server.base_url() + "/moved/rss"}};
  // A client that read this body to its end would not get to the feed, and the wait for two events
  // below would run out.
  endless.stream_bytes = std::numeric_limits<std::size_t>::max();
  f.server.route("GET", "/NickTimiraos/rss", endless);
  ASSERT_TRUE(f.kova.wait_ready()) << f.kova.err();

  auto acked = f.kova.call("subscribe_x_feed", R"({"input":{"subscriptionId":"x1","active":true},"onEvent":{"$channel":3}})");
  ASSERT_TRUE(acked.ok) << acked.line;
  auto events = f.kova.wait_channel(3, 2, std::chrono::seconds(20));
  ASSERT_EQ(events.size(), 2u) << f.kova.rest();
  const auto& posts = events[1].find("posts")->as_array();
  ASSERT_EQ(posts.size(), 1u) << json::to_string(events[1]);
  EXPECT_EQ(posts[0].find("id")->as_string(), "100");
  // Some bytes may be sent before the connection is dropped, so the bound is 32 MiB and not zero.
  EXPECT_LT(f.server.streamed_bytes(), std::size_t{32} << 20);

  Reply announced;
  announced.status = 302;
  // A feed may be redirected to another port, unlike a picture, which has to stay on the media
  // host.
  announced.headers = {{"Location", mirror.base_url() + "/feed"}};
  announced.stream_bytes = std::size_t{1} << 30;
  // The length is declared this time, so the client knows from the headers that 1 GiB would
  // follow.
  announced.declare_length = true;
  // Replaces the endless redirect, so the refresh takes the new route and brings post 101 instead
  // of 100.
  f.server.route("GET", "/NickTimiraos/rss", announced);
  EXPECT_EQ(json::to_string(f.kova.call("refresh_x_feed").result), "true");
  auto update = f.kova.wait_channel(3, 1, std::chrono::seconds(20));
  ASSERT_EQ(update.size(), 1u);
  ASSERT_EQ(update[0].find("posts")->as_array().size(), 1u);
  EXPECT_EQ(update[0].find("posts")->as_array()[0].find("id")->as_string(), "101");
  EXPECT_LT(f.server.streamed_bytes(), std::size_t{64} << 20);
}

TEST(XFeedEndToEnd, CatalogueAndImageCache) {
  XFake f;
  f.server.route("GET", "/media/a.jpg", Reply::text("jpeg bytes", "image/jpeg"));
  // 8,388,608 bytes is 8 x 1024 x 1024, the largest picture accepted: this one succeeds, and the
  // same body with one more byte fails.
  std::string exact(8'388'608, 'x');
  f.server.route("GET", "/media/exact.jpg", Reply::text(exact, "image/jpeg"));
  f.server.route("GET", "/media/over.jpg", Reply::text(exact + "x", "image/jpeg"));
  f.server.route("GET", "/media/gone.jpg", Reply::status_only(404));
  // Points away from the media host, so the redirect makes the fetch fail.
  f.server.route("GET", "/media/away.jpg", Reply::redirect(302, "https://127.0.0.1:1/elsewhere"));
  ASSERT_TRUE(f.kova.wait_ready()) << f.kova.err();

  auto catalog = f.kova.call("get_x_catalog");
  ASSERT_TRUE(catalog.ok) << catalog.line;
  // Both counts follow the built-in catalogue and have to change with it.
  EXPECT_EQ(catalog.result.find("accounts")->as_array().size(), 53u);
  EXPECT_EQ(catalog.result.find("categories")->as_array().size(), 16u);

  const std::string base = f.server.base_url();
  auto image = f.kova.call("fetch_x_image", R"({"request":{"url":")" + base + R"(/media/a.jpg"}})");
  ASSERT_TRUE(image.ok) << image.line;
  // The answer is the path of the cached file, not the picture itself.
  const std::filesystem::path path = image.result.as_string();
  EXPECT_EQ(path.parent_path(), f.kova.data_root() / "x-images");
  EXPECT_EQ(path.extension(), ".img");
  EXPECT_TRUE(std::filesystem::exists(path));
  // The second call gives the same path, and the request count of 1 shows that it came from the
  // cache.
  auto cached = f.kova.call("fetch_x_image", R"({"request":{"url":")" + base + R"(/media/a.jpg"}})");
  EXPECT_EQ(cached.result.as_string(), path.string());
  EXPECT_EQ(f.asked("/media/a.jpg"), 1u);
  // The application adds name=small to the request by itself; the caller's address has no query.
  bool small = false;
  for (const auto& r : f.server.requests()) small = small || r.target == "/media/a.jpg?name=small";
  EXPECT_TRUE(small);

  EXPECT_TRUE(f.kova.call("fetch_x_image", R"({"request":{"url":")" + base + R"(/media/exact.jpg"}})").ok);
  // Too large, not found and redirected off the host all end in the same error code, so the caller
  // cannot tell them apart by it.
  for (std::string name : {"over", "gone", "away"}) {
    SCOPED_TRACE(name);
    auto failed = f.kova.call("fetch_x_image", R"({"request":{"url":")" + base + "/media/" + name + R"(.jpg"}})");
    ASSERT_FALSE(failed.ok);
    EXPECT_EQ(failed.result.find("code")->as_string(), "provider_unavailable");
  }
  // These are refused as invalid requests and not as provider failures: a plain http address on
  // another host, the right host name with the wrong port, and a text of 1025 characters.
  const std::string refused[] = {"http://example.com/media/a.jpg", "https://127.0.0.1:1/media/a.jpg", std::string(1025, 'a')};
  for (const auto& url : refused) {
    SCOPED_TRACE(url.substr(0, 40));
    auto failed = f.kova.call("fetch_x_image", R"({"request":{"url":")" + url + R"("}})");
    EXPECT_EQ(json::to_string(failed.result), kInvalid);
  }
  // No partial file is left behind.
  for (const auto& entry : std::filesystem::directory_iterator(f.kova.data_root() / "x-images"))
    EXPECT_EQ(entry.path().extension(), ".img") << entry.path();
}

// A redirect chain that leaves the media host in its middle: the hop off the host is refused
// before it is asked, though the host it names would answer with a picture and send the chain back.
TEST(XFeedEndToEnd, AnImageHopOffTheMediaHostIsNeverAsked) {
  XFake f;
  testkit::FakeServer elsewhere{{.tls = true}};  // the test authority signs it too: it could answer
  const std::string base = f.server.base_url();
  // Sends the chain back to a real picture on the media host. A check of the final address alone
  // would therefore accept it; each hop has to be checked before it is requested.
  elsewhere.route("GET", "/away.jpg", Reply::redirect(302, base + "/media/a.jpg"));
  f.server.route("GET", "/media/a.jpg", Reply::text("jpeg bytes", "image/jpeg"));
  f.server.route("GET", "/media/first.jpg", Reply::redirect(302, base + "/media/second.jpg"));
  f.server.route("GET", "/media/second.jpg", Reply::redirect(302, elsewhere.base_url() + "/away.jpg"));
  ASSERT_TRUE(f.kova.wait_ready()) << f.kova.err();

  auto failed = f.kova.call("fetch_x_image", R"({"request":{"url":")" + base + R"(/media/first.jpg"}})");
  ASSERT_FALSE(failed.ok) << failed.line;
  EXPECT_EQ(failed.result.find("code")->as_string(), "provider_unavailable");
  // The chain is followed on the host through first and second and stops there; a.jpg, which lies
  // beyond the foreign hop, is not requested.
  EXPECT_EQ(f.asked("/media/first.jpg"), 1u);
  EXPECT_EQ(f.asked("/media/second.jpg"), 1u);
  EXPECT_EQ(f.asked("/media/a.jpg"), 0u);
  EXPECT_EQ(elsewhere.request_count(), 0u);
  // Stricter than the request count: it would also show a connection that was opened and then
  // given up before a request.
  EXPECT_EQ(elsewhere.accepted_connections(), 0u);
  std::error_code ec;
  // The error code form is used because the directory may not exist. The iterator then equals the
  // end, and the loop body does not run.
  for (const auto& entry : std::filesystem::directory_iterator(f.kova.data_root() / "x-images", ec))
    ADD_FAILURE() << "cached " << entry.path();
}

TEST(XFeedEndToEnd, AFeedSlowerThanTenSecondsIsThatAccountsFailure) {
  XFake f;
  f.server.route("GET", "/NickTimiraos/rss",
                 Reply::text(feed("NickTimiraos", "100"), "application/rss+xml").after(std::chrono::seconds(12)));
  f.server.route("GET", "/elerianm/rss", Reply::text(feed("elerianm", "200"), "application/rss+xml"));
  ASSERT_TRUE(f.kova.wait_ready()) << f.kova.err();
  auto acked = f.kova.call("subscribe_x_feed", R"({"input":{"subscriptionId":"x1","active":true},"onEvent":{"$channel":3}})");
  ASSERT_TRUE(acked.ok) << acked.line;
  // The second event comes after the slow account has been given up, so the wait is longer than in
  // the other tests.
  auto events = f.kova.wait_channel(3, 2, std::chrono::seconds(40));
  ASSERT_EQ(events.size(), 2u) << f.kova.rest();
  const auto& full = events[1];
  EXPECT_TRUE(full.find("live")->as_bool());
  const auto& sources = full.find("sources")->as_array();
  ASSERT_EQ(sources.size(), 10u);
  std::size_t answered = 0;
  for (const auto& source : sources) {
    const auto handle = source.find("handle")->as_string();
    if (handle == "NickTimiraos") {
      // Only the start is compared, since the rest of the message is whatever the last attempt
      // reported.
      EXPECT_TRUE(source.find("error")->as_string().starts_with(
          "No Nitter instance could serve @NickTimiraos. The last one said: "))
          << json::to_string(source);
      // The account has not been read once, so there is no time of a last success.
      EXPECT_TRUE(source.find("lastSuccessAt")->is_null());
    } else if (handle == "elerianm") {
      EXPECT_TRUE(source.find("error")->is_null()) << json::to_string(source);
      // The counter catches the case where this account is absent from the list, which the checks
      // inside the loop would miss.
      ++answered;
    }
  }
  // The slow account held up only itself: the others were read and their posts shown.
  EXPECT_EQ(answered, 1u) << json::to_string(full);
  // Post 100 belongs to the slow feed, so it must not show up from an answer that came too late.
  for (const auto& post : full.find("posts")->as_array()) EXPECT_NE(post.find("id")->as_string(), "100");
}

TEST(XFeedEndToEnd, SubscribingWhileShuttingDownIsRefusedAndAsksNothing) {
  XFake f;
  ASSERT_TRUE(f.kova.wait_ready()) << f.kova.err();
  // The widget makes a call first, so that its window is in use before the main one goes.
  ASSERT_TRUE(f.kova.call("get_health", "{}", "widget-3").ok);
  // The main window goes while a widget window stays: the application is shutting down.
  auto destroyed = f.kova.call("plugin:window|destroy", "{}", "main");
  ASSERT_TRUE(destroyed.ok) << destroyed.line;
  // Waits for the log line, so that the subscription cannot get ahead of the shutdown.
  ASSERT_TRUE(f.kova.wait_err("event=window_destroyed"));
  auto refused = f.kova.call("subscribe_x_feed",
                             R"({"input":{"subscriptionId":"w1","active":true},"onEvent":{"$channel":8}})", "widget-3");
  ASSERT_FALSE(refused.ok) << refused.line;
  EXPECT_EQ(refused.result.find("code")->as_string(), "application_shutting_down");
  // Half a second of silence on the channel shows that not even the empty first picture was sent.
  EXPECT_TRUE(f.kova.wait_channel(8, 1, std::chrono::milliseconds(500)).empty());
  // Nothing else in this test asks the server, so zero requests means the refused subscription did
  // not start a refresh.
  EXPECT_EQ(f.server.request_count(), 0u);
  // Closing the input lets the process end; exit code 0 shows that the refusal did not disturb an
  // orderly shutdown.
  f.kova.close_input();
  EXPECT_EQ(f.kova.wait_exit(), 0);
}

}  // namespace
}  // namespace kova::app
