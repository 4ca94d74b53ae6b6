// The hub's Alpaca news stream against a loopback WebSocket fake on a manual clock: the frames
// sent, posts merged with their article texts, refused keys, stream errors and the back-off.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "kova/async/runtime.hpp"
#include "kova/async/task.hpp"
#include "kova/provider/alpaca/news.hpp"
#include "kova/provider/news/catalog.hpp"
#include "kova/provider/news/client.hpp"
#include "kova/testkit/fake_server.hpp"
#include "news/alpaca_news_stream.hpp"
#include "news/news_hub.hpp"
#include "test_support.hpp"

namespace kova::app {
namespace {

using namespace std::chrono_literals;
using testkit::Frame;
using testkit::FrameKind;

// Runs the hub's news stream through whole sessions: the fixture's fake greets, answers the key
// pair with a text chosen by the test, and answers the subscription with frames chosen by the
// test. What the stream did is then read in two places, the hub's feed behind its lock and the
// frames the fake recorded. The stream works on the runtime's threads, so tests poll for a state
// before they check details. start() has to come before status(), which needs the source's entry
// in the feed.
const std::string kStory =
    R"({"T":"n","id":1,"headline":" Acme wins contract ","summary":"A deal.","author":"a","created_at":"2026-01-02T10:00:00Z",)"
    R"("updated_at":"2026-01-02T10:00:00Z","url":"https://www.benzinga.com/acme","content":"<p>)" +
    std::string(450, 'x') + R"(</p>","symbols":["acme"],"source":"benzinga"})";

// Members are destroyed in reverse order, so the hub goes before the runtime it points to, and the
// store's pointer before the directory its files are in.
struct StreamFixture {
  test_support::TempDir dir;
  std::shared_ptr<storage::Store> store = test_support::open_test_store(dir.path());
  async::Runtime runtime{async::RuntimeOptions{2, 2, nullptr}};
  testkit::FakeServer alpaca;
  async::CancellationToken app_token;
  std::shared_ptr<NewsHub> hub;

  // `after_subscribe` is what the server sends once it got the subscription.
  explicit StreamFixture(std::vector<Frame> after_subscribe, std::string auth_answer = R"([{"T":"success","msg":"authenticated"}])") {
    testkit::WsRoute route;
    route.greeting = {Frame{FrameKind::Text, R"([{"T":"success","msg":"connected"}])"}};
    // The answers are captured by value because the handler runs long after the constructor's
    // parameters are gone. The quotes in the searched text make it match the JSON value and not a
    // part of another word.
    route.on_message = [after_subscribe, auth_answer](const Frame& f) -> std::vector<Frame> {
      if (f.data.find("\"auth\"") != std::string::npos) return {Frame{FrameKind::Text, auth_answer}};
      if (f.data.find("\"subscribe\"") != std::string::npos) return after_subscribe;
      return {};
    };
    alpaca.websocket("/v1beta1/news", route);
    auto catalog = provider::news::catalog::load_catalog();
    hub = news_feed::create_hub(*provider::news::new_client("agent", catalog), catalog, store);
    hub->alpaca_stream_base = alpaca.ws_url();
    // This URL is also the key of the stream's entry in the feed's source table, which status()
    // looks up.
    hub->alpaca_stream_url = alpaca.ws_url() + "/v1beta1/news";
    // A plain pointer: the hub does not own the runtime, so the fixture has to keep it alive while
    // the stream runs.
    hub->runtime = &runtime;
  }
  ~StreamFixture() {
    // Cancelled first, so the stream's reconnecting task is told to end before its runtime shuts
    // down; both happen before any member is destroyed.
    app_token.cancel();
    runtime.shutdown();
  }
  // A copy would share a hub whose runtime pointer leads into the other fixture.
  StreamFixture(const StreamFixture&) = delete;
  StreamFixture& operator=(const StreamFixture&) = delete;

  void start() {
    // The secret holds a quote character, so the key pair frame shows whether it is escaped as
    // JSON.
    news_feed::start_alpaca_stream(hub, provider::alpaca::NewsStreamClient("key-id", "se\"cret", alpaca.ws_url()),
                                   app_token);
  }
  news_feed::NewsSourceStatus status() {
    auto feed = hub->feed.lock();
    // The entry is copied while the feed is locked. at() throws for a missing key.
    return (*feed)->sources.at(hub->alpaca_stream_url);
  }
  std::size_t items() { return (*hub->feed.lock())->items.size(); }
  // Sessions that sent the key pair.
  std::size_t logins() {
    std::size_t n = 0;
    // Counts over all sessions, since the fake keeps the frames of earlier ones; each match adds
    // 1.
    for (const auto& frame : alpaca.ws_received()) n += frame.data.find("\"auth\"") != std::string::npos;
    return n;
  }
};

TEST(AlpacaNewsStream, SendsTheKeyPairAndSubscriptionThenMergesPostsWithTheirTexts) {
  // The story arrives in a binary frame, which has to be read just as a text one.
  StreamFixture f({Frame{FrameKind::Text, R"([{"T":"subscription","news":["*"]}])"},
                   Frame{FrameKind::Binary, "[" + kStory + "]"}});
  f.start();
  ASSERT_TRUE(testkit::wait_until([&] { return f.items() == 1; }));
  const auto received = f.alpaca.ws_received();
  // Stops the test before the two indexed reads below if a frame is missing.
  ASSERT_GE(received.size(), 2u);
  EXPECT_EQ(received[0].data, R"({"action":"auth","key":"key-id","secret":"se\"cret"})");
  EXPECT_EQ(received[1].data, R"({"action":"subscribe","news":["*"]})");
  const auto status = f.status();
  EXPECT_EQ(status.name, "Alpaca News Stream");
  EXPECT_EQ(status.tier, domain::NewsFeedTier::Alpaca);
  EXPECT_EQ(status.items, 1u);
  EXPECT_FALSE(status.error.has_value());
  const auto item = (*f.hub->feed.lock())->items.front();
  // The post's headline has a space at each end and its symbol is in lower case; the feed holds
  // them trimmed and in upper case.
  EXPECT_EQ(item.headline, "Acme wins contract");
  EXPECT_EQ(item.symbols, (std::vector<std::string>{"ACME"}));
  EXPECT_EQ(item.source_kind, domain::NewsSourceKind::Alpaca);
  // The reader view comes from the text the post carried.
  auto view = news_feed::article_from_wire(*f.hub, "https://www.benzinga.com/acme/?x=1");
  ASSERT_TRUE(view.has_value());
  // 450 is the count of x characters alone, without the paragraph tags around them.
  EXPECT_EQ(view->text_length, 450u);
  news_feed::stop_alpaca_stream(*f.hub);
  EXPECT_EQ(f.status().error, "not configured");
}

TEST(AlpacaNewsStream, RefusedKeysStopForGoodAndSayWhy) {
  StreamFixture f({}, R"([{"T":"error","code":401,"msg":"auth failed"}])");
  f.start();
  ASSERT_TRUE(testkit::wait_until([&] { return f.status().error.has_value(); }));
  EXPECT_EQ(f.status().error, "Alpaca rejected the stored credentials");
  EXPECT_EQ(f.logins(), 1u);  // the task ended with the error text: no retry
}

TEST(AlpacaNewsStream, AStreamErrorDropsTheRestOfItsFrameAndReconnectsAfterTheBackOff) {
  // A different headline, so merging this post would raise the item count to 2.
  const std::string second = R"({"T":"n","headline":"Second story","created_at":"2026-01-02T11:00:00Z","symbols":[]})";
  StreamFixture f({Frame{FrameKind::Text, "[" + kStory + R"(,{"T":"error","code":406,"msg":"limit"},)" + second + "]"}});
  f.start();
  ASSERT_TRUE(testkit::wait_until([&] { return f.items() == 1; }));
  // The back-off (about a second) and a second session.
  ASSERT_TRUE(testkit::wait_until([&] { return f.logins() == 2; }, std::chrono::seconds(10)));
  EXPECT_EQ(f.items(), 1u);  // the repeated story changed nothing; the second never came
}

}  // namespace
}  // namespace kova::app

namespace kova::app {
namespace {

TEST(AlpacaNewsStream, HandshakeErrorCodesStopOrRetry) {
  struct Case {
    std::string answer;
    // True when the code counts as refused keys; false when the session is tried again.
    bool stops;
  };
  const Case cases[] = {
      {R"([{"T":"error","code":402,"msg":"auth failed"}])", true},
      {R"([{"T":"error","code":409,"msg":"insufficient subscription"}])", true},
      {R"([{"T":"error","code":406,"msg":"connection limit exceeded"}])", false},
      {R"([{"T":"error","msg":"no code"}])", false},
      {R"({"T":"error","code":500})", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    // A fixture per case, so logins and source errors start from nothing.
    StreamFixture f({}, c.answer);
    f.start();
    if (c.stops) {
      ASSERT_TRUE(testkit::wait_until([&] { return f.status().error.has_value(); }));
      // The same sentence for each stopping code: the server's own message, such as the one about
      // the subscription, is not passed on.
      EXPECT_EQ(f.status().error, "Alpaca rejected the stored credentials");
      EXPECT_EQ(f.logins(), 1u);
    } else {
      // Another session after the back-off; the source shows no refusal.
      ASSERT_TRUE(testkit::wait_until([&] { return f.logins() >= 2; }, std::chrono::seconds(10)));
      EXPECT_FALSE(f.status().error.has_value());
    }
  }
}

TEST(AlpacaNewsStream, ARestartKeepsTheSourceAndAStopMarksItNotConfigured) {
  // No subscription confirmation is sent here; the story is merged without it.
  StreamFixture f({Frame{FrameKind::Text, "[" + kStory + "]"}});
  f.start();
  ASSERT_TRUE(testkit::wait_until([&] { return f.items() == 1; }));
  f.start();  // the key pair stored again: a new session, the same source entry
  ASSERT_TRUE(testkit::wait_until([&] { return f.logins() == 2; }));
  EXPECT_EQ(f.status().items, 1u);
  EXPECT_EQ(f.items(), 1u);  // the same story again changes nothing
  news_feed::stop_alpaca_stream(*f.hub);
  news_feed::stop_alpaca_stream(*f.hub);  // nothing runs: the source is still marked
  EXPECT_EQ(f.status().error, "not configured");
  // A copy taken under the lock. Two starts and two stops must leave the URL in the order once.
  const auto order = (*f.hub->feed.lock())->source_order;
  EXPECT_EQ(std::count(order.begin(), order.end(), f.hub->alpaca_stream_url), 1);
}

}  // namespace
}  // namespace kova::app
