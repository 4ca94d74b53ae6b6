// The trade-updates session: what a frame says, the back-off, and the session against a loopback
// WebSocket fake (authorized and listening, fills in text and binary frames, a drop and the
// reconnect, refused credentials, cancellation).
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "kova/async/runtime.hpp"
#include "kova/async/task.hpp"
#include "kova/json/parse.hpp"
#include "kova/log/log.hpp"
#include "kova/provider/alpaca/trade_updates.hpp"
#include "kova/testkit/fake_server.hpp"

namespace kova::provider::alpaca::trade_updates {
namespace {

using namespace std::chrono_literals;
using testkit::Frame;
using testkit::FrameKind;

constexpr const char* kAuthorized = R"({"stream":"authorization","data":{"status":"authorized","action":"authenticate"}})";
constexpr const char* kUnauthorized =
    R"({"stream":"authorization","data":{"status":"unauthorized","action":"authenticate"}})";
constexpr const char* kListening = R"({"stream":"listening","data":{"streams":["trade_updates"]}})";
constexpr const char* kFill = R"({"stream":"trade_updates","data":{"event":"fill","order":{"id":"o1"}}})";

TEST(TradeUpdateFrames, Signals) {
  EXPECT_EQ(read_frame(kAuthorized), std::vector<Signal>{Signal::Authorized});
  EXPECT_EQ(read_frame(kUnauthorized), std::vector<Signal>{Signal::Unauthorized});
  EXPECT_EQ(read_frame(kListening), std::vector<Signal>{Signal::Listening});
  EXPECT_EQ(read_frame(kFill), std::vector<Signal>{Signal::TradeUpdate});
  EXPECT_EQ(read_frame(std::string("[") + kListening + "," + kFill + "]"),
            (std::vector<Signal>{Signal::Listening, Signal::TradeUpdate}));
  EXPECT_EQ(read_frame(R"({"stream":"authorization","data":{"status":"maybe"}})"), std::vector<Signal>{Signal::Other});
  EXPECT_EQ(read_frame(R"({"stream":7})"), std::vector<Signal>{Signal::Other});
  EXPECT_EQ(read_frame("[1]"), std::vector<Signal>{Signal::Other});
  EXPECT_TRUE(read_frame("not json").empty());
  EXPECT_TRUE(read_frame("").empty());
}

// Read from the tokens as a parsed document would say it: the last of a repeated key counts,
// other keys and values of any shape are passed over, and a frame that is not one JSON text
// says nothing at all, though its first messages read.
TEST(TradeUpdateFrames, TokensSayWhatTheDocumentSays) {
  struct Case {
    std::string frame;
    std::vector<Signal> signals;
  };
  const std::string deep = std::string(200, '[') + std::string(200, ']');
  const Case cases[] = {
      {R"({"stream":"listening","stream":"trade_updates"})", {Signal::TradeUpdate}},
      {R"({"data":{"status":"authorized"},"x":[{"stream":"listening"}],"stream":"authorization"})",
       {Signal::Authorized}},
      {R"({"stream":"authorization","data":{"status":"authorized"},"data":{"status":"unauthorized"}})",
       {Signal::Unauthorized}},
      {R"({"stream":"authorization","data":{"status":"authorized"},"data":[]})", {Signal::Other}},
      {R"({"stream":"authorization","data":{"status":{"x":"authorized"}}})", {Signal::Other}},
      {R"({"stream":"trade_updates","stream":null})", {Signal::Other}},
      {R"([{},[],"s",null,{"stream":"trade_updates"}])", {Signal::Other, Signal::Other, Signal::Other, Signal::Other,
                                                           Signal::TradeUpdate}},
      {R"([[{"stream":"trade_updates"}]])", {Signal::Other}},
      {R"([{"stream":"trade_updates"},{"stream":"trade_updates"})", {}},
      {R"([{"stream":"trade_updates"}] x)", {}},
      {R"({"stream":"trade_updates"}{"stream":"trade_updates"})", {}},
      {R"({"stream":"trade_updates","data":{"x":)", {}},
      {"[" + deep + "]", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.frame.substr(0, 80));
    EXPECT_EQ(read_frame(c.frame), c.signals);
  }
}

TEST(TradeUpdateFrames, BackOffDoublesToThirtySeconds) {
  EXPECT_EQ(backoff(0), 1s);
  EXPECT_EQ(backoff(1), 2s);
  EXPECT_EQ(backoff(4), 16s);
  EXPECT_EQ(backoff(5), 30s);
  EXPECT_EQ(backoff(40), 30s);
}

// The client frames the fake read, as text.
struct Fake {
  explicit Fake(bool authorize = true, std::atomic<bool>* drop_when_listening = nullptr) {
    testkit::WsRoute route;
    if (drop_when_listening) {
      route.close_after_reply = [drop_when_listening](const Frame& frame) {
        return drop_when_listening->load() && frame.data.find("listen") != std::string::npos;
      };
    }
    route.on_message = [authorize](const Frame& frame) -> std::vector<Frame> {
      auto v = json::parse(frame.data);
      if (!v || !v->is_object()) return {};
      const auto* action = v->find("action");
      if (!action || !action->is_string()) return {};
      if (action->as_string() == "auth") return {Frame{FrameKind::Text, authorize ? kAuthorized : kUnauthorized}};
      // Alpaca answers on binary frames as often as on text ones.
      if (action->as_string() == "listen") return {Frame{FrameKind::Binary, kListening}};
      return {};
    };
    server.websocket("/stream", std::move(route));
  }
  SessionOptions options() const {
    SessionOptions o;
    o.url = server.ws_url() + "/stream";
    o.key_id = "key-1";
    o.secret = "s3cr3t";
    o.connect_timeout = 2s;
    return o;
  }
  testkit::FakeServer server;
};

TEST(TradeUpdateSession, ListensAndWakesOnEachUpdateThenReconnectsAfterADrop) {
  Fake fake;
  async::Runtime runtime;
  log::Capture capture;
  std::atomic<int> woken{0};
  async::CancellationToken token;
  auto session = runtime.spawn(run_session(fake.options(), [&] { ++woken; }, token));
  ASSERT_TRUE(testkit::wait_until([&] { return capture.events("trade_updates_listening").size() == 1; }));
  auto sent = fake.server.ws_received();
  ASSERT_EQ(sent.size(), 2u);
  auto auth = json::parse(sent[0].data).value();
  EXPECT_EQ(auth.find("action")->as_string(), "auth");
  EXPECT_EQ(auth.find("key")->as_string(), "key-1");
  EXPECT_EQ(auth.find("secret")->as_string(), "s3cr3t");
  auto listen = json::parse(sent[1].data).value();
  EXPECT_EQ(listen.find("action")->as_string(), "listen");
  EXPECT_EQ(listen.find("data")->find("streams")->as_array().at(0).as_string(), "trade_updates");

  fake.server.ws_send_all(Frame{FrameKind::Text, kFill});
  fake.server.ws_send_all(Frame{FrameKind::Binary, kFill});
  fake.server.ws_send_all(Frame{FrameKind::Text, "garbage"});
  ASSERT_TRUE(testkit::wait_until([&] { return woken.load() == 2; }));

  // A frame larger than any update is refused and named once; the next update is read on the
  // same connection.
  std::string huge = "[";
  for (int i = 0; i < 200'000; ++i) huge += R"({"stream":"trade_updates"},)";
  huge.back() = ']';
  fake.server.ws_send_all(Frame{FrameKind::Text, huge});
  fake.server.ws_send_all(Frame{FrameKind::Text, kFill});
  ASSERT_TRUE(testkit::wait_until([&] { return woken.load() == 3; }));
  EXPECT_EQ(capture.events("trade_updates_message_refused").size(), 1u);
  EXPECT_EQ(fake.server.accepted_connections(), 1u);

  fake.server.ws_close_all(1001, "going away");
  ASSERT_TRUE(testkit::wait_until([&] { return capture.events("trade_updates_listening").size() == 2; }, 5s));
  EXPECT_EQ(capture.events("trade_updates_dropped").size(), 1u);
  EXPECT_EQ(fake.server.accepted_connections(), 2u);
  for (const auto& line : capture.lines()) {
    EXPECT_EQ(line.find("s3cr3t"), std::string::npos);
    EXPECT_EQ(line.find("key-1"), std::string::npos);
  }

  token.cancel();
  EXPECT_EQ(session.join_blocking().value(), SessionEnd::Cancelled);
}

// A peer that accepts, authorises and lists the stream, then closes it at once: every listening
// connection that drops straight away counts as a drop in a row, so the waits grow to the cap
// instead of starting over at each dial; once the peer lets the stream stay up the schedule's
// steady time, the next drop waits the first wait again. (The schedule is shortened here.)
TEST(TradeUpdateSession, ADropRightAfterListeningDoesNotStartTheBackOffOver) {
  std::atomic<bool> dropping{true};
  Fake fake(true, &dropping);
  async::Runtime runtime;
  log::Capture capture;
  auto options = fake.options();
  options.reconnect = {.first = 20ms, .cap = 80ms, .steady = 1s, .jitter = async::Duration::zero()};
  async::CancellationToken token;
  auto session = runtime.spawn(run_session(std::move(options), nullptr, token));
  auto waits = [&] {
    std::vector<std::string> out;
    for (const auto& e : capture.events("trade_updates_dropped")) out.push_back(e.line.substr(e.line.find("retry_ms=")));
    return out;
  };
  ASSERT_TRUE(testkit::wait_until([&] { return waits().size() >= 5; }, 10s));
  dropping = false;
  const std::vector<std::string> grown = {"retry_ms=20", "retry_ms=40", "retry_ms=80", "retry_ms=80", "retry_ms=80"};
  const auto seen = waits();
  EXPECT_EQ(std::vector<std::string>(seen.begin(), seen.begin() + 5), grown);
  EXPECT_GE(capture.events("trade_updates_listening").size(), 5u);  // each of those connections listened

  // Up past the steady time, then dropped: a first drop again.
  const std::size_t listened = capture.events("trade_updates_listening").size();
  ASSERT_TRUE(testkit::wait_until([&] { return capture.events("trade_updates_listening").size() > listened; }, 10s));
  const std::size_t dropped = waits().size();
  std::this_thread::sleep_for(1100ms);
  EXPECT_EQ(waits().size(), dropped);  // the stream stayed up
  fake.server.ws_close_all(1001, "going away");
  ASSERT_TRUE(testkit::wait_until([&] { return waits().size() > dropped; }, 10s));
  EXPECT_EQ(waits().at(dropped), "retry_ms=20");
  token.cancel();
  EXPECT_EQ(session.join_blocking().value(), SessionEnd::Cancelled);
}

TEST(TradeUpdateSession, RefusedCredentialsEndTheSession) {
  Fake fake(false);
  async::Runtime runtime;
  log::Capture capture;
  auto end = runtime.block_on(run_session(fake.options(), nullptr, {})).value();
  EXPECT_EQ(end, SessionEnd::Unauthorized);
  EXPECT_EQ(capture.events("trade_updates_unauthorized").size(), 1u);
  EXPECT_EQ(fake.server.accepted_connections(), 1u);
}

TEST(TradeUpdateSession, ACancelWhileNobodyListensEndsTheWait) {
  testkit::FakeServer nothing;  // no WebSocket route: every upgrade fails
  async::Runtime runtime;
  SessionOptions o;
  o.url = nothing.ws_url() + "/stream";
  o.key_id = "k";
  o.secret = "s";
  async::CancellationToken token;
  auto session = runtime.spawn(run_session(std::move(o), nullptr, token));
  ASSERT_TRUE(testkit::wait_until([&] { return nothing.accepted_connections() >= 1; }));
  token.cancel();
  EXPECT_EQ(session.join_blocking().value(), SessionEnd::Cancelled);
}

}  // namespace
}  // namespace kova::provider::alpaca::trade_updates
