// The price stream against a loopback price server: sessions (sign-in, subscription diffs,
// ticks, stale and connected, silence, refusals, back-pressure) and the pool (planning,
// rebuilds, refusal of 401 symbols and its recovery, fatal key refusal, stopping).
#include <gtest/gtest.h>

#include "kova/async/clock.hpp"
#include "kova/async/task.hpp"
#include "kova/log/log.hpp"
#include "kova/provider/lse/realtime/pool.hpp"
#include "kova/provider/lse/realtime/session.hpp"
#include "kova/provider/lse/realtime/stream_endpoint.hpp"
#include "price_server.hpp"
#include "test_support.hpp"

namespace kova::provider::lse::realtime {
namespace {

using namespace std::chrono_literals;
using testkit::wait_until;
constexpr ProviderId kLse = ProviderId::LondonStrategicEdge;

domain::RealtimeInstrument entry(std::string provider_symbol) {
  domain::RealtimeInstrument r;
  r.instrument.symbol = provider_symbol;
  r.provider_symbol = std::move(provider_symbol);
  return r;
}

StreamDemand demand_of(std::initializer_list<const char*> symbols) {
  StreamDemand out;
  for (const char* s : symbols) out.push_back(entry(s));
  return out;
}

StreamDemand numbered(std::size_t n) {
  StreamDemand out;
  for (std::size_t i = 0; i < n; ++i) out.push_back(entry("S" + std::to_string(1000 + i)));
  return out;
}

std::ptrdiff_t index_of(const std::vector<std::string>& texts, const std::string& text) {
  auto it = std::find(texts.begin(), texts.end(), text);
  return it == texts.end() ? -1 : it - texts.begin();
}

// Channels and a server around one session or one pool.
struct Stream {
  std::shared_ptr<async::ManualClock> clock;
  async::Runtime runtime;
  testkit::FakeServer server;
  StreamAccess access;
  async::watch::Sender<StreamDemand> demand_tx;
  async::watch::Receiver<StreamDemand> demand_rx;
  async::mpsc::Sender<StreamTick> tick_tx;
  async::mpsc::Receiver<StreamTick> tick_rx;
  async::watch::Sender<StreamStatus> status_tx;
  async::watch::Receiver<StreamStatus> status_rx;
  async::CancellationToken stop;

  Stream(StreamDemand demand, test::PriceServerOptions server_options = {}, std::size_t tick_room = 1024,
         std::shared_ptr<async::ManualClock> c = nullptr)
      : Stream(std::move(demand), tick_room, std::move(c), async::watch::channel<StreamDemand>(StreamDemand{}),
               async::mpsc::channel<StreamTick>(tick_room), async::watch::channel<StreamStatus>(StreamStatus{})) {
    server.websocket("/", test::price_server(server_options));
  }

  StreamState state() const { return status_rx.borrow()->state; }
  std::optional<std::string> message() const {
    auto m = status_rx.borrow()->message_text();
    return m ? std::optional<std::string>(std::string(*m)) : std::nullopt;
  }
  std::vector<std::string> ticks_received() {
    std::vector<std::string> out;
    while (auto t = tick_rx.try_recv()) out.push_back(t->symbol);
    return out;
  }
  async::JoinHandle<SessionEnd> session() {
    return runtime.spawn(run_session(access, demand_rx, tick_tx, status_tx, stop));
  }

 private:
  Stream(StreamDemand demand, std::size_t, std::shared_ptr<async::ManualClock> c,
         std::pair<async::watch::Sender<StreamDemand>, async::watch::Receiver<StreamDemand>> d,
         std::pair<async::mpsc::Sender<StreamTick>, async::mpsc::Receiver<StreamTick>> t,
         std::pair<async::watch::Sender<StreamStatus>, async::watch::Receiver<StreamStatus>> s)
      : clock(std::move(c)),
        runtime(async::RuntimeOptions{2, 2, clock}),
        access{std::make_shared<const secret_store::SecretBytes>(secret_store::SecretBytes::copy_of("stream-key")),
               StreamConnect{}},
        demand_tx(std::move(d.first)),
        demand_rx(std::move(d.second)),
        tick_tx(std::move(t.first)),
        tick_rx(std::move(t.second)),
        status_tx(std::move(s.first)),
        status_rx(std::move(s.second)) {
    access.connect.url = server.ws_url();
    demand_tx.send_replace(std::move(demand));
    demand_rx.borrow_and_update();
  }
};

TEST(LseStreamSession, SignsInSubscribesForwardsAndFollowsTheDemand) {
  log::Capture capture;
  Stream s(demand_of({"aapl", " AAPL ", "msft"}));
  auto session = s.session();
  std::vector<std::string> ticks;
  ASSERT_TRUE(wait_until([&] {
    for (auto& t : s.ticks_received()) ticks.push_back(t);
    return ticks.size() == 2;
  }));
  std::sort(ticks.begin(), ticks.end());
  EXPECT_EQ(ticks, (std::vector<std::string>{"AAPL", "MSFT"}));
  EXPECT_EQ(s.state(), StreamState::Connected);
  auto frames = test::received_texts(s.server);
  ASSERT_EQ(frames.size(), 3u);
  EXPECT_EQ(frames[0], R"({"action":"auth","api_key":"stream-key"})");
  EXPECT_NE(index_of(frames, R"({"action":"subscribe","symbol":"AAPL"})"), -1);
  EXPECT_EQ(capture.events("authenticated").at(0).line, "event=authenticated symbols=AAPL,MSFT");

  // A frame larger than any tick is named once and passed over; the tick after it is read.
  s.server.ws_send_all(test::text_frame("[" + std::string(400'000, '1') + "]"));
  s.server.ws_send_all(test::text_frame(R"({"type":"tick","symbol":"MSFT","ts":1700000001,"price":"101.5"})"));
  ASSERT_TRUE(wait_until([&] { return !s.ticks_received().empty(); }));
  EXPECT_EQ(capture.events("message_refused").size(), 1u);
  EXPECT_EQ(s.state(), StreamState::Connected);

  s.demand_tx.send_replace(demand_of({"MSFT", "nvda"}));
  ASSERT_TRUE(wait_until([&] { return test::received_texts(s.server).size() == 5; }));
  frames = test::received_texts(s.server);
  EXPECT_EQ(frames[3], R"({"action":"unsubscribe","symbol":"AAPL"})");
  EXPECT_EQ(frames[4], R"({"action":"subscribe","symbol":"NVDA"})");
  ASSERT_TRUE(wait_until([&] { return capture.events("subscriptions_synchronized").size() == 2; }));
  EXPECT_EQ(capture.events("subscriptions_synchronized")[1].line,
            "event=subscriptions_synchronized added=NVDA removed=AAPL holding=MSFT,NVDA");
  ASSERT_TRUE(wait_until([&] { return !capture.events("server_unsubscribed").empty(); }));
  EXPECT_EQ(capture.events("server_unsubscribed")[0].line,
            "event=server_unsubscribed symbol=\"Some(\\\"AAPL\\\")\" count=None max=None");

  s.demand_tx.send_replace({});
  auto end = *session.join_blocking();
  EXPECT_EQ(end.kind, SessionEnd::Kind::Idle);
}

TEST(LseStreamSession, StopEndsTheSession) {
  Stream s(demand_of({"AAPL"}));
  auto session = s.session();
  ASSERT_TRUE(wait_until([&] { return s.state() == StreamState::Connected; }));
  s.stop.cancel();
  EXPECT_EQ(session.join_blocking()->kind, SessionEnd::Kind::Shutdown);
}

TEST(LseStreamSession, FailuresCarryTheirKindAndSentence) {
  struct Case {
    const char* name;
    testkit::WsRoute route;
    bool refused_connection;
    ProviderError error;
    std::optional<std::string> message;
  };
  testkit::WsRoute not_json;
  not_json.greeting = {test::text_frame("hello")};
  testkit::WsRoute closing;
  closing.greeting = {test::text_frame(R"({"type":"welcome"})")};
  closing.close_after_greeting = true;
  testkit::WsRoute bad_tick;
  bad_tick.greeting = {test::text_frame(R"({"type":"tick","symbol":"A","ts":1,"price":null})")};
  const Case cases[] = {
      {"key refused", test::price_server({.refuse_code = "INVALID_KEY"}), false,
       ProviderError{false, kLse, ProviderErrorKind::Unauthorized},
       "The price server rejected the LSE API key. Check it in the KEYS widget."},
      {"not JSON", not_json, false, ProviderError{true, kLse, ProviderErrorKind::MalformedResponse}, std::nullopt},
      {"server close", closing, false, ProviderError{true, kLse, ProviderErrorKind::Unavailable},
       "The price server closed the connection."},
      {"bad tick", bad_tick, false, ProviderError{true, kLse, ProviderErrorKind::MalformedResponse}, std::nullopt},
      {"refused connection", {}, true, ProviderError{true, kLse, ProviderErrorKind::Unavailable}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Stream s(demand_of({"AAPL"}));
    s.server.websocket("/", c.route);
    if (c.refused_connection) s.access.connect.url = "ws://127.0.0.1:1";
    auto end = *s.session().join_blocking();
    ASSERT_EQ(end.kind, SessionEnd::Kind::Failed);
    EXPECT_EQ(end.error, c.error);
    if (c.refused_connection) {
      ASSERT_TRUE(end.message);
      EXPECT_TRUE(end.message->starts_with("The price server could not be reached (")) << *end.message;
    } else if (c.message) {
      ASSERT_TRUE(end.message);
      EXPECT_EQ(*end.message, *c.message);
    } else {
      EXPECT_FALSE(end.message);
    }
  }
}

TEST(LseStreamSession, SignInThatNeverComesEndsAfterTwelveSeconds) {
  log::Capture capture;
  Stream s(demand_of({"AAPL"}), {.sign_in = false}, 1024, std::make_shared<async::ManualClock>());
  auto session = s.session();
  ASSERT_TRUE(wait_until([&] { return !s.server.ws_received().empty(); }));  // the auth frame went out
  ASSERT_TRUE(s.clock->wait_for_sleepers(1));
  s.clock->advance(11s);
  EXPECT_FALSE(session.is_finished());
  s.clock->advance(1s);
  auto end = *session.join_blocking();
  ASSERT_EQ(end.kind, SessionEnd::Kind::Failed);
  EXPECT_EQ(*end.message,
            "The price server accepted the connection but did not answer the sign-in within 12 seconds.");
  ASSERT_EQ(capture.events("authentication_timed_out").size(), 1u);
  EXPECT_NE(capture.events("authentication_timed_out")[0].line.find(" after=12s"), std::string::npos);
}

TEST(LseStreamSession, SilenceTurnsStaleATickRecoversAndLongSilenceReconnects) {
  Stream s(demand_of({"AAPL"}), {}, 1024, std::make_shared<async::ManualClock>());
  auto session = s.session();
  ASSERT_TRUE(wait_until([&] { return s.ticks_received().size() == 1; }));
  const auto beat = [&] {
    ASSERT_TRUE(s.clock->wait_for_sleepers(1));
    const auto pings = test::received_texts(s.server).size();
    s.clock->advance(25s);
    ASSERT_TRUE(wait_until([&] { return test::received_texts(s.server).size() > pings || session.is_finished(); }));
  };
  beat();  // 25 s of quiet: only a ping
  EXPECT_EQ(s.state(), StreamState::Connected);
  EXPECT_EQ(test::received_texts(s.server).back(), R"({"action":"ping"})");
  beat();  // 50 s: stale
  EXPECT_EQ(s.state(), StreamState::Stale);
  EXPECT_EQ(s.message(),
            "The price server has sent nothing for 45 seconds. The prices shown are the last ones it sent.");
  s.server.ws_send_all(test::text_frame(R"({"type":"tick","symbol":"aapl","ts":1700000001,"price":"1"})"));
  ASSERT_TRUE(wait_until([&] { return s.state() == StreamState::Connected; }));
  ASSERT_EQ(s.ticks_received(), std::vector<std::string>{"AAPL"});
  for (int i = 0; i < 4 && !session.is_finished(); ++i) beat();
  auto end = *session.join_blocking();
  ASSERT_EQ(end.kind, SessionEnd::Kind::Failed);
  EXPECT_EQ(end.error.kind, ProviderErrorKind::Unavailable);
  EXPECT_TRUE(end.message->starts_with("The price server has sent nothing for ")) << *end.message;
}

TEST(LseStreamSession, AFullTickChannelHoldsTheSessionUntilStop) {
  Stream s(demand_of({"A", "B", "C"}), {}, 1);
  auto session = s.session();
  ASSERT_TRUE(wait_until([&] { return s.tick_rx.size() == 1 && test::received_texts(s.server).size() == 4; }));
  EXPECT_FALSE(session.is_finished());
  s.stop.cancel();
  EXPECT_EQ(session.join_blocking()->kind, SessionEnd::Kind::Shutdown);
}

TEST(LseStreamPool, PlansSortedDistinctGroupsOfSixteen) {
  auto plan = plan_connections(demand_of({"msft", "aapl", " AAPL ", "AAPL", "  "}));
  ASSERT_EQ(plan.size(), 1u);
  ASSERT_EQ(plan[0].size(), 2u);
  EXPECT_EQ(plan[0][0].provider_symbol, "AAPL");  // the last of the equal keys
  EXPECT_EQ(plan_symbols(plan), (std::vector<std::string>{"AAPL", "MSFT"}));
  EXPECT_TRUE(plan_connections(demand_of({" ", ""})).empty());
  EXPECT_EQ(plan_connections(numbered(16)).size(), 1u);
  EXPECT_EQ(plan_connections(numbered(17)).size(), 2u);
  EXPECT_EQ(plan_connections(numbered(400)).size(), 25u);
  EXPECT_EQ(plan_connections(numbered(401)).size(), 26u);
  EXPECT_EQ(refusal_for(26),
            "Too many symbols are streaming at once: 26 connections are needed and this provider allows 25. Close a "
            "widget to bring the live prices back.");
}

TEST(LseStreamPool, AggregateStatus) {
  auto msg = std::make_shared<const std::string>("lost");
  using S = StreamStatus;
  const auto c = S::of(StreamState::Connected);
  struct Case {
    std::vector<S> connections;
    S expected;
  };
  const Case cases[] = {
      {{c, c}, c},
      {{c, S::of(StreamState::Reconnecting, msg)}, S::of(StreamState::Reconnecting, msg)},
      {{S::of(StreamState::Stale), S::of(StreamState::Reconnecting, msg)}, S::of(StreamState::Stale, msg)},
      {{c, S::of(StreamState::Closed)}, S::of(StreamState::Reconnecting)},
      {{c, S::of(StreamState::Connecting)}, S::of(StreamState::Connecting)},
  };
  for (const auto& k : cases) EXPECT_EQ(aggregate_status(k.connections), k.expected);
}

TEST(LseStreamPool, RebuildsWhenTheConnectionCountChangesAndStops) {
  log::Capture capture;
  Stream s(numbered(16));
  auto pool = s.runtime.spawn(run_pool(s.access, s.demand_rx, s.tick_tx, std::move(s.status_tx), s.stop));
  ASSERT_TRUE(wait_until([&] { return s.state() == StreamState::Connected; }));
  EXPECT_EQ(s.server.ws_sessions(), 1u);
  auto more = numbered(16);
  more.push_back(entry("A0"));  // sorts first: every later symbol moves
  s.demand_tx.send_replace(more);
  ASSERT_TRUE(wait_until([&] { return !capture.events("pool_rebuilding").empty(); }));
  EXPECT_EQ(capture.events("pool_rebuilding")[0].line, "event=pool_rebuilding from_connections=1 to_connections=2");
  ASSERT_TRUE(wait_until([&] {
    return capture.events("pool_opening").size() == 2 && s.server.ws_sessions() == 2 &&
           s.state() == StreamState::Connected;
  }));
  EXPECT_NE(capture.events("pool_opening")[1].line.find("connections=2 "), std::string::npos);
  auto same_count = more;
  same_count.push_back(entry("A1"));
  s.demand_tx.send_replace(same_count);
  ASSERT_TRUE(wait_until([&] { return !capture.events("demand_synchronized_in_place").empty(); }));
  EXPECT_EQ(capture.events("demand_synchronized_in_place")[0].line,
            "event=demand_synchronized_in_place connections=2 symbols=18");
  s.stop.cancel();
  EXPECT_TRUE(*pool.join_blocking());
  EXPECT_EQ(s.state(), StreamState::Closed);
  EXPECT_FALSE(s.message());
}

TEST(LseStreamPool, RefusesFourHundredAndOneSymbolsThenRecovers) {
  Stream s(numbered(401));
  auto pool = s.runtime.spawn(run_pool(s.access, s.demand_rx, s.tick_tx, std::move(s.status_tx), s.stop));
  ASSERT_TRUE(wait_until([&] { return s.state() == StreamState::Closed && s.message(); }));
  EXPECT_EQ(s.message(), refusal_for(26));
  EXPECT_EQ(s.server.ws_sessions(), 0u);
  s.demand_tx.send_replace(demand_of({"AAPL"}));
  std::vector<std::string> ticks;
  ASSERT_TRUE(wait_until([&] {
    for (auto& t : s.ticks_received()) ticks.push_back(t);
    return !ticks.empty() && s.state() == StreamState::Connected;
  }));
  EXPECT_EQ(ticks, std::vector<std::string>{"AAPL"});
  { auto closed = std::move(s.demand_tx); }  // the hub lets go of the demand
  EXPECT_TRUE(*pool.join_blocking());
  EXPECT_EQ(s.state(), StreamState::Closed);
}

TEST(LseStreamPool, ARefusedKeyEndsTheWholeStream) {
  Stream s(numbered(20), {.refuse_code = "INVALID_KEY"});
  auto pool = s.runtime.spawn(run_pool(s.access, s.demand_rx, s.tick_tx, std::move(s.status_tx), s.stop));
  auto result = *pool.join_blocking();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), (ProviderError{false, kLse, ProviderErrorKind::Unauthorized}));
  EXPECT_EQ(s.state(), StreamState::Closed);
  EXPECT_EQ(s.message(), "The price server rejected the LSE API key. Check it in the KEYS widget.");
}

TEST(LseStreamPool, AForwarderStuckOnAFullQueueGivesWayToStop) {
  async::Runtime runtime(async::RuntimeOptions{2, 2, nullptr});
  auto [queue_tx, queue_rx] = async::mpsc::channel<std::pair<std::size_t, StreamStatus>>(1);
  auto [status_tx, status_rx] = async::watch::channel<StreamStatus>(StreamStatus{});
  async::CancellationToken stop;
  auto forwarder = runtime.spawn(forward_status(std::move(status_rx), 0, stop, queue_tx));
  for (int i = 0; i < 50; ++i) {  // a flapping connection; nobody reads the queue
    status_tx.send_replace(StreamStatus::of(i % 2 ? StreamState::Connected : StreamState::Reconnecting));
  }
  ASSERT_TRUE(wait_until([&] { return queue_rx.size() == 1; }));
  status_tx.send_replace(StreamStatus::of(StreamState::Stale));
  stop.cancel();
  EXPECT_TRUE(forwarder.join_blocking());
}

TEST(LseStreamEndpoint, CatalogueIsASetOfStreamSymbols) {
  log::Capture capture;
  async::Runtime runtime(async::RuntimeOptions{2, 2, nullptr});
  testkit::FakeServer server;
  testkit::WsRoute route = test::price_server();
  auto answer = route.on_message;
  route.on_message = [answer](const testkit::Frame& f) -> std::vector<testkit::Frame> {
    if (f.data.find("list_symbols") != std::string::npos) {
      return {test::text_frame(
          R"({"type":"symbols","symbols":[{"symbol":" msft "},{"symbol":"MSFT"},{"symbol":"msft"},{"symbol":"BRK.b"},{"symbol":"  "}]})")};
    }
    return answer(f);
  };
  server.websocket("/", route);
  LseStreamEndpoint endpoint(secret_store::SecretBytes::copy_of("k"), StreamConnect{server.ws_url()});
  EXPECT_EQ(endpoint.id(), kLse);
  auto set = *runtime.block_on(endpoint.stream_catalogue({}));
  ASSERT_TRUE(set);
  EXPECT_EQ(*set, (SymbolSet{"MSFT", "BRK.B"}));
  EXPECT_EQ(capture.events("catalogue_loaded").at(0).line, "event=catalogue_loaded symbols=2");

  LseStreamEndpoint refused(secret_store::SecretBytes::copy_of("k"), StreamConnect{"ws://127.0.0.1:1"});
  EXPECT_FALSE(*runtime.block_on(refused.stream_catalogue({})));
  EXPECT_EQ(capture.events("catalogue_unavailable").at(0).line, "event=catalogue_unavailable kind=Unavailable");
}

}  // namespace
}  // namespace kova::provider::lse::realtime
