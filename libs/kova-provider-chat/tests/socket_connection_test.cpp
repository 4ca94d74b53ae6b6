// The realtime connection on a manual clock against a loopback socket: opening refs, heartbeats,
// the quiet limit, token pushes, presence, channel ends, cancellation and the reconnect loop.
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <limits>
#include <mutex>

#include "kova/async/clock.hpp"
#include "kova/async/runtime.hpp"
#include "kova/async/task.hpp"
#include "kova/json/parse.hpp"
#include "kova/log/log.hpp"
#include "kova/provider/chat/auth.hpp"
#include "kova/provider/chat/socket.hpp"
#include "kova/testkit/fake_server.hpp"

namespace kova::provider::chat::socket {
namespace {

using namespace std::chrono_literals;
using testkit::wait_until;
using Kind = ChatSocketEvent::Kind;

// Stands in for the session's token store. Tests call push() and lookups() from their own thread
// while the connection runs on the runtime's threads, so every member is reached under mu_. In the
// reconnect test the lookup count also tells how many connection attempts have begun.
class FakeTokens final : public TokenSource {
 public:
  // Each lookup takes the next token; none left: no token.
  void push(std::string token, std::int64_t lifetime) {
    std::lock_guard lock(mu_);
    tokens_.emplace_back(std::move(token), lifetime);
  }
  std::size_t lookups() const {
    std::lock_guard lock(mu_);
    return lookups_;
  }
  async::Task<std::optional<SocketToken>> access_token_valid_for(async::Duration) override {
    // The lock may be held to the end because this coroutine never suspends between taking it and
    // co_return.
    std::lock_guard lock(mu_);
    ++lookups_;
    if (tokens_.empty()) co_return std::nullopt;
    auto [text, lifetime] = tokens_.front();
    // The last token stays in the queue and answers every later lookup too, so nullopt comes back
    // only when nothing was pushed.
    if (tokens_.size() > 1) tokens_.pop_front();
    // The expiry counts from the lookup, not from push(): a token pushed with 400 has 400 seconds
    // left whenever it is handed out.
    co_return SocketToken{secret_store::SecretBytes::copy_of(text), auth::unix_now() + lifetime};
  }

 private:
  mutable std::mutex mu_;
  std::deque<std::pair<std::string, std::int64_t>> tokens_;
  std::size_t lookups_ = 0;
};

// Reads one top-level string of a JSON frame. Unparsable text, a missing key and a non-string
// value all give "", so a ref sent as a number would look the same as no ref.
std::string field(const testkit::Frame& f, std::string_view key) {
  auto v = json::parse(f.data);
  if (!v || !v->find(key) || !v->find(key)->is_string()) return {};
  return v->find(key)->as_string();
}

// Everything one connection needs, with the test holding the far ends: the server, the clock, the
// presence sender and the event receiver. The default message handler captures `this`, so the
// object has to stay where it was built.
struct Socket {
  std::shared_ptr<async::ManualClock> clock = std::make_shared<async::ManualClock>();
  // The runtime is built from `clock`, which must therefore be declared before it. Timers of the
  // connection then come due only when a test advances that clock.
  async::Runtime rt{async::RuntimeOptions{2, 2, clock}};
  testkit::FakeServer server;
  std::shared_ptr<FakeTokens> tokens = std::make_shared<FakeTokens>();
  async::watch::Sender<PresenceFlag> presence_tx;
  async::watch::Receiver<PresenceFlag> presence_rx;
  // Optional so that a test can destroy the reading end alone, while the sender and the loop live
  // on.
  std::optional<async::mpsc::Receiver<ChatSocketEvent>> events_rx;
  async::mpsc::Sender<ChatSocketEvent> events_tx;
  async::CancellationToken cancel;
  std::mutex mu;
  // Set before start(), when no frame can arrive yet; the handler reads it under `mu`.
  bool answer_heartbeats = true;

  // With set_route false the route's on_message is replaced by the heartbeat answerer below. A
  // test that brings its own handler has to pass true, or that handler is lost.
  explicit Socket(testkit::WsRoute route = {}, bool set_route = false)
      : Socket(async::watch::channel<PresenceFlag>(0), async::mpsc::channel<ChatSocketEvent>(event_queue_capacity)) {
    if (!set_route) {
      // Only heartbeats are answered, each with its own ref. The joins get no reply, and tests
      // using this handler still wait for Connected, so that event cannot depend on a join being
      // accepted.
      route.on_message = [this](const testkit::Frame& f) {
        std::lock_guard lock(mu);
        if (field(f, "event") == "heartbeat" && answer_heartbeats) {
          return std::vector<testkit::Frame>{{testkit::FrameKind::Text,
                                              R"({"topic":"phoenix","event":"phx_reply","ref":")" + field(f, "ref") +
                                                  R"(","payload":{"status":"ok","response":{}}})"}};
        }
        return std::vector<testkit::Frame>{};
      };
    }
    server.websocket("/realtime/v1/websocket", std::move(route));
  }

  // A failed ASSERT leaves the test early with the connection still running; cancelling here asks
  // it to stop before the members are destroyed.
  ~Socket() { cancel.cancel(); }

  SocketOptions options() const {
    return SocketOptions{server.ws_url() + "/realtime/v1/websocket?apikey=k&vsn=1.0.0", std::nullopt};
  }
  async::JoinHandle<std::expected<RunEnd, SocketError>> start() {
    return rt.spawn(run_one(options(), tokens, presence_rx, events_tx, cancel));
  }
  // The parameters are taken by value so that the coroutine frame owns them. start() passes a
  // temporary from options(), and the shared_ptr keeps the source alive behind the `*t` reference
  // for the whole run.
  static async::Task<std::expected<RunEnd, SocketError>> run_one(SocketOptions o, std::shared_ptr<FakeTokens> t,
                                                                 async::watch::Receiver<PresenceFlag> p,
                                                                 async::mpsc::Sender<ChatSocketEvent> e,
                                                                 async::CancellationToken c) {
    co_return co_await run_connection(o, "u1", *t, p, e, c);
  }
  // Takes whatever is queued now, without waiting. An event comes out once only, so a caller that
  // still needs it must keep it.
  std::vector<ChatSocketEvent> events() {
    std::vector<ChatSocketEvent> out;
    while (auto e = events_rx->try_recv()) out.push_back(std::move(*e));
    return out;
  }
  // Waits for an event of that kind, keeping the others in `seen`.
  bool wait_event(Kind kind, std::vector<ChatSocketEvent>& seen) {
    // Each poll drains the queue into `seen` and then searches all of `seen`. An event of that
    // kind left from an earlier wait therefore satisfies this one at once, unless the caller
    // clears the vector.
    return wait_until([&] {
      for (auto& e : events()) seen.push_back(std::move(e));
      return std::any_of(seen.begin(), seen.end(), [&](const auto& e) { return e.kind == kind; });
    });
  }
  // Covers all frames since the server started, in the order received, so the counts taken from it
  // only grow.
  std::vector<std::string> refs_of(std::string_view event) const {
    std::vector<std::string> out;
    for (const auto& f : server.ws_received()) {
      if (field(f, "event") == event) out.push_back(field(f, "ref"));
    }
    return out;
  }

 private:
  Socket(std::pair<async::watch::Sender<PresenceFlag>, async::watch::Receiver<PresenceFlag>> p,
         std::pair<async::mpsc::Sender<ChatSocketEvent>, async::mpsc::Receiver<ChatSocketEvent>> e)
      : presence_tx(std::move(p.first)),
        presence_rx(std::move(p.second)),
        events_rx(std::move(e.second)),
        events_tx(std::move(e.first)) {}
};

// One run played over 230 s of manual time. The refs form a single sequence across frame kinds:
// joins 1 and 2, first presence 3, first heartbeat 4, the idle presence 5.
TEST(ChatSocketConnection, OpensBeatsPushesTokensAndFollowsPresence) {
  Socket s;
  s.tokens->push("T1", 400);  // refreshed halfway: 200 s in
  // 3600 s of lifetime put the next renewal 3300 s away, far past the end of this test, so exactly
  // one pair of token pushes is expected.
  s.tokens->push("T2", 3600);
  auto run = s.start();
  std::vector<ChatSocketEvent> seen;
  ASSERT_TRUE(s.wait_event(Kind::Connected, seen));
  // The count can settle at exactly three because the clock has not moved yet, so no heartbeat is
  // due.
  ASSERT_TRUE(wait_until([&] { return s.server.ws_received().size() == 3; }));
  auto received = s.server.ws_received();
  EXPECT_EQ(field(received[0], "topic"), "realtime:kova-chat");
  EXPECT_EQ(field(received[0], "ref"), "1");
  EXPECT_EQ(field(received[1], "ref"), "2");
  EXPECT_EQ(field(received[2], "event"), "presence");
  EXPECT_EQ(field(received[2], "ref"), "3");

  // The clock may move only once both sleeps are registered; a sleep begun after the advance would
  // count from the later time and come due too late.
  ASSERT_TRUE(s.clock->wait_for_sleepers(2));
  s.clock->advance(30s);
  ASSERT_TRUE(wait_until([&] { return s.refs_of("heartbeat").size() == 1; }));
  EXPECT_EQ(s.refs_of("heartbeat"), std::vector<std::string>{"4"});

  // The user goes idle: one track frame with the next ref; the same value again writes nothing.
  s.presence_tx.send_replace(1);
  ASSERT_TRUE(wait_until([&] { return s.refs_of("presence").size() == 2; }));
  EXPECT_EQ(s.refs_of("presence").back(), "5");
  // That nothing is written cannot be waited for; the presence count at the end of the test checks
  // it, after many later frames have gone out.
  s.presence_tx.send_replace(1);

  // A change arrives and is handed over.
  s.server.ws_send_all({testkit::FrameKind::Text,
                        R"({"topic":"realtime:kova-chat","event":"postgres_changes","payload":{"data":{"table":)"
                        R"("chat_messages","type":"INSERT","record":{"id":"m1","channel_id":"c","sender_id":"s",)"
                        R"("created_at":"t"}}}})"});
  ASSERT_TRUE(s.wait_event(Kind::MessageInserted, seen));

  // 200 s in, the token is renewed and pushed to both channels, the change topic first.
  // Each tick's answer is read before the clock moves on: a change sent after it comes out
  // only once the answer was taken in, so a busy machine cannot make the server look quiet.
  for (int i = 0; i < 6; ++i) {
    ASSERT_TRUE(s.clock->wait_for_sleepers(2));
    s.clock->advance(30s);
    // One heartbeat was already received before the loop, so round 0 waits for the second and
    // round 5 for the seventh.
    ASSERT_TRUE(wait_until([&] { return s.refs_of("heartbeat").size() == static_cast<std::size_t>(i + 2); }));
    s.server.ws_send_all({testkit::FrameKind::Text,
                          R"({"topic":"realtime:kova-chat","event":"postgres_changes","payload":{"data":{"table":)"
                          R"("chat_messages","type":"INSERT","record":{"id":"m)" +
                              std::to_string(i + 2) + R"(","channel_id":"c","sender_id":"s","created_at":"t"}}}})"});
    // `seen` still holds the insert of the round before, which would end the next wait before this
    // round's change was read.
    seen.clear();
    ASSERT_TRUE(s.wait_event(Kind::MessageInserted, seen));
  }
  ASSERT_TRUE(s.clock->wait_for_sleepers(2));
  // The loop ended at 210 s, already past the renewal at 200 s; these 20 s leave room to spare.
  s.clock->advance(20s);
  ASSERT_TRUE(wait_until([&] { return s.refs_of("access_token").size() == 2; }));
  received = s.server.ws_received();
  std::vector<std::string> pushes;
  for (const auto& f : received) {
    if (field(f, "event") == "access_token") pushes.push_back(field(f, "topic"));
  }
  EXPECT_EQ(pushes, (std::vector<std::string>{"realtime:kova-chat", "realtime:chat-presence"}));
  const auto token_refs = s.refs_of("access_token");
  // The step from 180 s to 210 s crosses both the renewal and a heartbeat, so the test asks only
  // for neighbouring refs and not for fixed numbers.
  EXPECT_EQ(std::stoi(token_refs[1]), std::stoi(token_refs[0]) + 1);
  EXPECT_EQ(s.refs_of("presence").size(), 2u);

  s.cancel.cancel();
  auto ended = *run.join_blocking();
  ASSERT_TRUE(ended);
  // Cancellation is a normal end: it arrives as the value of the expected, not as a SocketError.
  EXPECT_EQ(*ended, RunEnd::Cancelled);
}

TEST(ChatSocketConnection, GoesQuietWithoutMessages) {
  Socket s;
  s.answer_heartbeats = false;
  s.tokens->push("T1", 3600);
  auto run = s.start();
  std::vector<ChatSocketEvent> seen;
  ASSERT_TRUE(s.wait_event(Kind::Connected, seen));
  // With heartbeats unanswered the server sends nothing at all. The run must still be asleep at 50
  // s for the third wait to pass, and must have ended by 75 s. Small steps let it run its own
  // timers in between, such as the heartbeat at 30 s.
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(s.clock->wait_for_sleepers(2));
    s.clock->advance(25s);
  }
  auto ended = *run.join_blocking();
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error(), SocketError::WentQuiet);
}

TEST(ChatSocketConnection, RefusedJoinEndsTheChannel) {
  log::Capture capture;
  testkit::WsRoute route;
  route.on_message = [](const testkit::Frame& f) {
    // Ref 1 is the join of the change topic. The presence join, ref 2, stays unanswered, so the
    // refusal of one channel is enough to end the run.
    if (field(f, "ref") != "1") return std::vector<testkit::Frame>{};
    return std::vector<testkit::Frame>{{testkit::FrameKind::Text,
                                        R"({"topic":"realtime:kova-chat","event":"phx_reply","ref":"1",)"
                                        R"("payload":{"status":"error","response":{"reason":"denied"}}})"}};
  };
  Socket s(std::move(route), true);
  s.tokens->push("T1", 3600);
  auto ended = *s.start().join_blocking();
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error(), SocketError::ChannelEnded);
  const auto lines = capture.lines("kova_provider_chat::socket");
  EXPECT_NE(std::find(lines.begin(), lines.end(),
                      "[chat] the community ended a channel: realtime:kova-chat refused the join: denied"),
            lines.end());
}

// A message larger than any the socket needs is passed over and named once; the message after
// it is read on the same connection.
TEST(ChatSocketConnection, AMessageOverTheLimitIsPassedOverAndTheNextRead) {
  log::Capture capture;
  testkit::WsRoute route;
  route.on_message = [](const testkit::Frame& f) {
    if (field(f, "ref") != "1") return std::vector<testkit::Frame>{};
    // Filled until just over max_message_bytes and then closed as valid JSON, so size is the only
    // ground for passing it over. It carries no status, so it could not end the channel itself.
    std::string huge = R"({"topic":"realtime:kova-chat","event":"phx_reply","ref":"1","payload":{"x":[)";
    while (huge.size() <= max_message_bytes) huge += "1,";
    huge += "1]}}";
    return std::vector<testkit::Frame>{{testkit::FrameKind::Text, std::move(huge)},
                                       {testkit::FrameKind::Text,
                                        R"({"topic":"realtime:kova-chat","event":"phx_reply","ref":"1",)"
                                        R"("payload":{"status":"error","response":{"reason":"denied"}}})"}};
  };
  Socket s(std::move(route), true);
  s.tokens->push("T1", 3600);
  auto ended = *s.start().join_blocking();
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error(), SocketError::ChannelEnded);
  // The refusal was the second message, so ChannelEnded shows that reading went on; a single
  // accepted connection rules out that it came after a reconnect.
  EXPECT_EQ(s.server.accepted_connections(), 1u);
  const auto lines = capture.lines("kova_provider_chat::socket");
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) { return l.find("larger than any it needs") != std::string::npos; }),
            1);
}

TEST(ChatSocketConnection, NoSessionAndAnOpenThatNeverAnswers) {
  Socket none;
  auto no_session = *none.start().join_blocking();
  ASSERT_FALSE(no_session);
  EXPECT_EQ(no_session.error(), SocketError::NoSession);
  // No websocket session was opened, so a missing token ends the run before the handshake
  // completes.
  EXPECT_EQ(none.server.ws_sessions(), 0u);

  testkit::WsRoute silent;
  silent.never_accept = true;
  Socket s(std::move(silent), true);
  s.tokens->push("T1", 3600);
  auto run = s.start();
  // Waiting for the accepted connection makes the cancel land while the upgrade is pending, not
  // before the connection was tried.
  ASSERT_TRUE(wait_until([&] { return s.server.accepted_connections() == 1; }));
  s.cancel.cancel();
  auto ended = *run.join_blocking();
  ASSERT_TRUE(ended);
  EXPECT_EQ(*ended, RunEnd::Cancelled);
}

// An upgrade answered with a redirect whose body never ends: named at its head, not followed,
// and not read on.
TEST(ChatSocketConnection, AnOpenAnsweredWithARedirectIsNamedAtItsHead) {
  Socket s;
  s.tokens->push("T1", 3600);
  testkit::FakeServer elsewhere;
  testkit::Reply moved = testkit::Reply::redirect(307, elsewhere.base_url() + "/realtime/v1/websocket");
  // If the client read the body to its end, the join below would never return.
  moved.stream_bytes = std::numeric_limits<std::size_t>::max();
  s.server.route("GET", "/moved/realtime/v1/websocket", moved);
  log::Capture capture;
  const SocketOptions o{s.server.ws_url() + "/moved/realtime/v1/websocket?apikey=k&vsn=1.0.0", std::nullopt};
  auto ended = *s.rt.spawn(Socket::run_one(o, s.tokens, s.presence_rx, s.events_tx, s.cancel)).join_blocking();
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error(), SocketError::Redirected);
  EXPECT_EQ(display_text(ended.error()), "the community socket answered with a redirect to another address");
  EXPECT_EQ(s.server.ws_sessions(), 0u);
  // The redirect target is a real second server, so its zero connections prove that the address
  // was not tried.
  EXPECT_EQ(elsewhere.accepted_connections(), 0u);
  const auto lines = capture.lines();
  EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& line) {
    return line.find("[chat] the community socket answered with a redirect (307)") != std::string::npos;
  }));
}

async::Task<void> reconnect(SocketOptions o, std::shared_ptr<FakeTokens> t, async::watch::Receiver<PresenceFlag> p,
                            async::mpsc::Sender<ChatSocketEvent> e, async::CancellationToken c) {
  co_await run_with_reconnect(std::move(o), "u1", std::move(t), std::move(p), std::move(e), std::move(c));
}

TEST(ChatSocketConnection, ReconnectsWithGrowingPausesAndStopsWithTheReader) {
  log::Capture capture;
  const auto level = log::level();
  log::set_level(log::Level::Debug);
  // The log level is global to the process; the destructor puts it back even when an ASSERT
  // returns early.
  struct Restore {
    log::Level level;
    ~Restore() { log::set_level(level); }
  } restore{level};
  Socket s;  // no token: every run ends at once
  auto loop = s.rt.spawn(reconnect(s.options(), s.tokens, s.presence_rx, s.events_tx, s.cancel));
  // Seconds between attempts: doubled from 2 and held at 60, with the cap listed twice to show
  // that it stays.
  const std::vector<int> pauses{2, 4, 8, 16, 32, 60, 60};
  for (std::size_t i = 0; i < pauses.size(); ++i) {
    ASSERT_TRUE(wait_until([&] { return s.tokens->lookups() == i + 1; }));
    ASSERT_TRUE(s.clock->wait_for_sleepers(1));
    // Stops one second short of the pause, then goes 0.25 s past it. For the first pause, 1 s must
    // not bring a second lookup, and 2.25 s must; the wait at the top of the next round sees it.
    s.clock->advance(std::chrono::seconds(pauses[i] - 1));
    EXPECT_EQ(s.tokens->lookups(), i + 1);  // not before its pause
    s.clock->advance(1250ms);  // and its jitter
  }
  ASSERT_TRUE(wait_until([&] { return s.tokens->lookups() == pauses.size() + 1; }));
  const auto events = s.events();
  EXPECT_GE(events.size(), pauses.size());
  for (const auto& e : events) EXPECT_EQ(e.kind, Kind::Reconnecting);
  const auto lines = capture.lines("kova_provider_chat::socket");
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0], "[chat] socket closed: no session to open the community socket with");

  // The reader gone, the loop ends instead of reconnecting for ever.
  s.events_rx.reset();
  // The loop is asleep in a 60 s pause and has to wake before it can end. The cancel token is
  // untouched, so the lost reader is the only thing that can stop it.
  ASSERT_TRUE(s.clock->wait_for_sleepers(1));
  s.clock->advance(61s);  // the pause and its jitter
  EXPECT_TRUE(loop.join_blocking());
}

}  // namespace
}  // namespace kova::provider::chat::socket
