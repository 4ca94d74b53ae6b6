// The xFeed kind against a loopback Nitter stand-in, on a manual clock: a script's request
// refreshes a feed that no X view keeps fresh (once, however many ask together), reads a fresh
// one as it is, filters it, and says in its notes why an answer is thin.
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>

#include "core/state.hpp"
#include "kova/async/clock.hpp"
#include "kova/async/runtime.hpp"
#include "kova/async/task.hpp"
#include "kova/json/json.hpp"
#include "kova/testkit/fake_server.hpp"
#include "python/host.hpp"
#include "social/x_feed.hpp"
#include "test_support.hpp"

namespace kova::app::python_host {
namespace {

using namespace std::chrono_literals;

// Builds a feed of one post. The id also serves as the last digit of the seconds in pubDate, so it
// has to be a single digit: "1" gives 10:00:01. The text goes into the XML unescaped.
std::string feed(const std::string& handle, const std::string& id, const std::string& text) {
  return "<rss><channel><title>Name / @" + handle + "</title><item><title>" + text + "</title><creator>@" + handle +
         "</creator><pubDate>Thu, 05 Mar 2026 10:00:0" + id + " GMT</pubDate><guid>https://n/" + handle + "/status/" +
         id + "</guid></item></channel></rss>";
}

// The clock is declared before the runtime because the runtime's options take it, so time in these
// tests moves only when a test advances it.
struct XFeedKind : ::testing::Test {
  test_support::TempDir dir{"kova-xfeed-kind"};
  testkit::FakeServer nitter;
  std::shared_ptr<async::ManualClock> clock = std::make_shared<async::ManualClock>();
  async::Runtime runtime{async::RuntimeOptions{2, 1, clock}};
  AppState state{AppConfig{}};

  // Guards first_account_feed, which a test may replace while the server's handler reads it.
  std::mutex mu;
  std::string first_account_feed = feed("NickTimiraos", "1", "Fed holds $SPY");  // empty: 404

  // Call it before the first request: a feed already read is answered from its copy until that
  // goes stale, so a later change would not show.
  void answer_first_account(std::string body) {
    std::lock_guard lock(mu);
    first_account_feed = std::move(body);
  }

  void SetUp() override {
    // The first default account answers; the other nine are unknown there.
    nitter.route("GET", "/*", [this](const testkit::RecordedRequest& r) {
      std::lock_guard lock(mu);
      // The whole path is compared, so a request for another account gets the 404 too.
      if (r.path != "/NickTimiraos/rss" || first_account_feed.empty()) return testkit::Reply::status_only(404);
      return testkit::Reply::text(first_account_feed, "application/rss+xml");
    });
    auto built = x_feed::build_service(test_support::open_test_store(dir.path()), dir.path(),
                                       x_feed::ServiceOptions{nitter.base_url(), "https://media.example/"});
    ASSERT_TRUE(built);
    state.x_feed_slot().offer(std::move(*built));
  }
  // Counts refreshes by the first account's requests alone; the other nine accounts' requests in
  // the same refresh would inflate the number.
  std::size_t reads() const {
    std::size_t n = 0;
    for (const auto& r : nitter.requests()) n += r.path == "/NickTimiraos/rss";
    return n;
  }
  // Two layers are unwrapped: the runtime's outcome, then the handler's own answer or error text.
  // A failure is recorded without ending the test, and a null value is returned.
  json::Value ask(std::string_view args) {
    auto answer = runtime.block_on(handle_widget_request(state, "xFeed", json::parse(args).value()));
    EXPECT_TRUE(answer && *answer) << (answer && !*answer ? answer->error() : "");
    return answer && *answer ? **answer : json::Value();
  }
};

TEST_F(XFeedKind, AStaleFeedIsRefreshedOnceThenReadUntilTenMinutesHavePassed) {
  // Two requests at once on a feed never read: one refreshes, the other then reads its copy.
  auto first = runtime.spawn(handle_widget_request(state, "xFeed", json::Value(json::Object{})));
  // Spawned before the first is joined, so that the two can overlap; joining first would test only
  // the reading of a fresh copy.
  auto second = runtime.spawn(handle_widget_request(state, "xFeed", json::Value(json::Object{})));
  auto a = first.join_blocking();
  auto b = second.join_blocking();
  ASSERT_TRUE(a && *a && b && *b);
  EXPECT_EQ(reads(), 1u);
  for (const auto* reply : {&**a, &**b}) {
    EXPECT_FALSE(reply->find("fetchedAt")->is_null());
    EXPECT_EQ(json::to_string(*reply->find("buffered")), "1");
    // Nine accounts failed, yet there is no note: their errors stand in their own entries.
    EXPECT_TRUE(reply->find("note")->is_null());
    const auto& accounts = reply->find("accounts")->as_array();
    ASSERT_EQ(accounts.size(), 10u);
    // The whole entry is compared, but the display name is taken from the reply itself, so its
    // value is not pinned here.
    EXPECT_EQ(json::to_string(accounts[0]), R"({"displayName":")" + accounts[0].find("displayName")->as_string() +
                                                R"(","error":null,"handle":"NickTimiraos","posts":1})");
    EXPECT_FALSE(accounts[1].find("error")->is_null());
  }

  clock->advance(600s);
  (void)ask("{}");
  EXPECT_EQ(reads(), 1u);  // ten minutes exactly is still fresh
  // 601 s since the read, one past the limit.
  clock->advance(1s);
  (void)ask("{}");
  EXPECT_EQ(reads(), 2u);
}

TEST_F(XFeedKind, FiltersLimitsAndNotes) {
  answer_first_account("<rss><channel><title>Nick / @NickTimiraos</title>"
                                    "<item><title>Fed holds $SPY</title><creator>@NickTimiraos</creator>"
                                    "<pubDate>Thu, 05 Mar 2026 10:00:02 GMT</pubDate><guid>https://n/a/status/2</guid></item>"
                                    "<item><title>RT by @NickTimiraos: rates $TLT</title><creator>@some_trader</creator>"
                                    "<pubDate>Thu, 05 Mar 2026 10:00:01 GMT</pubDate><guid>https://n/b/status/1</guid></item>"
                                    "</channel></rss>");
  auto all = ask(R"({"limit":0})");
  // The count is taken before the limit applies: two posts match, one is returned.
  EXPECT_EQ(json::to_string(*all.find("matched")), "2");
  EXPECT_EQ(all.find("posts")->as_array().size(), 1u);  // 0 asks for one

  // The handle matches a post's creator whatever its case, so only the retweet is found, and the
  // note gives the handle in lower case.
  auto by_author = ask(R"({"handle":"@Some_Trader"})");
  EXPECT_EQ(json::to_string(*by_author.find("matched")), "1");
  EXPECT_EQ(by_author.find("note")->as_string(),
            "@some_trader is not one of the accounts the reader follows, so the feed carries none of its own posts; "
            "only retweets of it by a followed account can appear");

  // Both filters must hold, each ignoring case: post 2 has $SPY and "Fed", post 1 has neither.
  auto by_symbol = ask(R"({"symbol":"$spy","query":"FED"})");
  ASSERT_EQ(by_symbol.find("posts")->as_array().size(), 1u);
  EXPECT_EQ(by_symbol.find("posts")->as_array()[0].find("id")->as_string(), "2");
  EXPECT_TRUE(by_symbol.find("note")->is_null());

  // Sent without ask(), which would record the expected refusal as a failure.
  auto refused = runtime.block_on(handle_widget_request(state, "xFeed", json::parse(R"({"handle":"a b"})").value()));
  ASSERT_TRUE(refused && !*refused);
  EXPECT_EQ(refused->error(), "'a b' is not an X handle");
}

TEST_F(XFeedKind, AFeedWithoutPostsSaysSo) {
  // An empty body turns the first account's answer into a 404, so no account yields a post; the
  // request itself still succeeds.
  answer_first_account("");
  auto reply = ask("{}");
  EXPECT_EQ(reply.find("note")->as_string(), "the followed accounts have answered with no posts");
  EXPECT_EQ(json::to_string(*reply.find("posts")), "[]");
}

}  // namespace
}  // namespace kova::app::python_host
