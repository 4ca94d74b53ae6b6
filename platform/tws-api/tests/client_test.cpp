// The socket client against a loopback host written byte by byte in this file: the handshake
// and its failures, routing of answers to their subscriptions, a dropped connection, an
// oversized frame and shutdown.
#include <gtest/gtest.h>

#include <cerrno>
#include <map>
#include <mutex>

#include "kova/async/clock.hpp"
#include "kova/async/runtime.hpp"
#include "kova/async/task.hpp"
#include "kova/testkit/fake_server.hpp"
#include "kova/testkit/tcp_fake.hpp"
#include "kova/tws/client.hpp"

using namespace std::chrono_literals;
using namespace kova;
using namespace kova::tws;

namespace {

// Frames the fields without using FieldWriter, so the tests do not rest on the encoder's own
// framing. The length covers the body only: {"53", "1"} gives 00 00 00 05 and then five bytes.
std::string frame(std::initializer_list<std::string_view> fields) {
  std::string body;
  for (auto f : fields) {
    body.append(f);
    body.push_back('\0');
  }
  std::string out(4, '\0');
  const auto n = body.size();
  out[0] = static_cast<char>(n >> 24);
  out[1] = static_cast<char>((n >> 16) & 0xFF);
  out[2] = static_cast<char>((n >> 8) & 0xFF);
  out[3] = static_cast<char>(n & 0xFF);
  return out + body;
}

// How the host treats a new client. CloseAfterApi hangs up on the opening bytes, Silent reads the
// version range but sends no greeting, Version99 greets with 99 instead of 176, and Refuse326
// greets normally but answers the start request with error 326.
enum class Hello { Normal, CloseAfterApi, Silent, Version99, Refuse326 };

// A host that reads the handshake and the request frames with its own parsing and answers by
// script. Handlers run on the fake's thread.
class Host {
 public:
  explicit Host(Hello hello = Hello::Normal)
      : hello_(hello), fake_(testkit::TcpHandlers{.on_data = [this](testkit::TcpConnection& c, std::string_view b) {
          on_data(c, b);
        }}) {}

  std::uint16_t port() const { return fake_.port(); }
  // Returns a copy made under the lock, because on_data() appends to the list on another thread.
  std::vector<std::vector<std::string>> requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }
  // Sends the bytes unchanged, so a test can push half a frame or a malformed header.
  void push(std::string bytes) {
    fake_.each_connection([&](testkit::TcpConnection& c) { c.send(bytes); });
  }
  void reset() {
    fake_.each_connection([](testkit::TcpConnection& c) { c.reset(); });
  }
  testkit::TcpFake& fake() { return fake_; }

 private:
  // TCP may split or join what the client wrote, so bytes gather in a buffer per connection. The
  // greeting is handled first and the request frames after it, each only once it is complete.
  void on_data(testkit::TcpConnection& c, std::string_view bytes) {
    auto& buf = buffers_[c.id()];
    buf.append(bytes);
    if (!greeted_[c.id()]) {
      // Eight bytes are "API", a NUL and the length of the version range. The explicit size 4
      // keeps the NUL in the compared string, which would otherwise stop at "API".
      if (buf.size() < 8 || buf.compare(0, 4, std::string("API\0", 4)) != 0) return;
      if (hello_ == Hello::CloseAfterApi) {
        c.close();
        return;
      }
      const std::size_t n = (static_cast<unsigned char>(buf[4]) << 24) | (static_cast<unsigned char>(buf[5]) << 16) |
                            (static_cast<unsigned char>(buf[6]) << 8) | static_cast<unsigned char>(buf[7]);
      if (buf.size() < 8 + n) return;
      offered_ = buf.substr(8, n);
      // Only the greeting is removed; a request that came in the same read stays in the buffer for
      // the loop below.
      buf.erase(0, 8 + n);
      greeted_[c.id()] = true;
      if (hello_ == Hello::Silent) return;
      // The greeting frame holds just the version and the connection time, with no message number
      // in front.
      c.send(frame({hello_ == Hello::Version99 ? "99" : "176", "20260105 10:00:00 EST"}));
    }
    // One read can hold several requests. An incomplete last one stays in the buffer until more
    // bytes arrive.
    while (buf.size() >= 4) {
      const std::size_t n = (static_cast<unsigned char>(buf[0]) << 24) | (static_cast<unsigned char>(buf[1]) << 16) |
                            (static_cast<unsigned char>(buf[2]) << 8) | static_cast<unsigned char>(buf[3]);
      if (buf.size() < 4 + n) return;
      std::vector<std::string> fields;
      std::string cur;
      for (std::size_t i = 4; i < 4 + n; ++i) {
        // Each NUL closes a field, and exchange leaves cur empty for the next one, so two NULs in
        // a row give an empty field.
        if (buf[i] == '\0') {
          fields.push_back(std::exchange(cur, {}));
        } else {
          cur.push_back(buf[i]);
        }
      }
      buf.erase(0, 4 + n);
      {
        // The request is recorded before it is answered, so a test that has seen the answer also
        // finds the request in the list.
        std::lock_guard lock(mu_);
        requests_.push_back(fields);
      }
      // 71 is the start request. The accounts list (15) and the first valid order id (9) answer
      // it, as the client expects at the start of a session.
      if (fields.at(0) == "71") {
        if (hello_ == Hello::Refuse326) {
          c.send(frame({"4", "2", "-1", "326",
                        "Unable to connect as the client id is already in use. Retry with a unique client id."}));
          continue;
        }
        c.send(frame({"15", "1", "DU111,DU222"}));
        c.send(frame({"9", "1", "1"}));
      }
    }
  }

  Hello hello_;
  std::mutex mu_;
  std::vector<std::vector<std::string>> requests_;
  std::map<std::size_t, std::string> buffers_;
  std::map<std::size_t, bool> greeted_;
  std::string offered_;
  // Declared last, so it is built after the state its handler uses and destroyed before that
  // state.
  testkit::TcpFake fake_;
};

// 3170 is the client id, which comes back as the third field of the start request.
ConnectOptions options(std::uint16_t port) { return ConnectOptions{"127.0.0.1", port, 3170}; }

// The temporary options live until the awaited connect has finished, because they belong to the
// same full expression.
async::Task<std::expected<std::shared_ptr<Client>, Error>> connect_to(std::uint16_t port) {
  co_return co_await Client::connect(options(port));
}

// Checks both directions: the client takes version, time and order id from the host's frames, and
// the host has received a start request that ends in an empty capabilities field.
TEST(TwsClient, HandshakeStartsTheSessionAtTheHostsVersion) {
  Host host;
  async::Runtime rt;
  auto client = rt.block_on(connect_to(host.port())).value();
  ASSERT_TRUE(client) << client.error().text;
  EXPECT_EQ((*client)->server_version(), 176);
  EXPECT_EQ((*client)->connection_time(), "20260105 10:00:00 EST");
  EXPECT_EQ((*client)->first_valid_order_id(), 1);
  EXPECT_EQ(host.requests().at(0), (std::vector<std::string>{"71", "2", "3170", ""}));
  rt.block_on((*client)->shutdown()).value();
}

// Each case gets its own host and runtime, so nothing carries over from the failure before it. The
// version case also checks the numbers behind the sentence: 99 offered, 100 required.
TEST(TwsClient, HandshakeFailuresSayWhy) {
  struct Case {
    Hello hello;
    Error::Kind kind;
    std::string text;
  };
  const Case cases[] = {
      {Hello::CloseAfterApi, Error::Kind::ConnectionReset, "the host closed the connection"},
      {Hello::Version99, Error::Kind::ServerVersion, "this host speaks version 99 and 100 is needed for the API connection"},
      {Hello::Refuse326, Error::Kind::Rejected,
       "Unable to connect as the client id is already in use. Retry with a unique client id."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Host host(c.hello);
    async::Runtime rt;
    auto client = rt.block_on(connect_to(host.port())).value();
    ASSERT_FALSE(client);
    EXPECT_EQ(client.error().kind, c.kind);
    EXPECT_EQ(error_text(client.error()), c.text);
    if (c.kind == Error::Kind::ServerVersion) {
      EXPECT_EQ(client.error().required_version, 100);
      EXPECT_EQ(client.error().actual_version, 99);
    }
  }
}

// The port comes from a host that is destroyed at the end of the inner block, so the number was
// just in use but nobody listens on it when the client connects.
TEST(TwsClient, NothingListeningIsAnOperatingSystemRefusal) {
  std::uint16_t port = 0;
  {
    Host gone;
    port = gone.port();
  }
  async::Runtime rt;
  auto client = rt.block_on(connect_to(port)).value();
  ASSERT_FALSE(client);
  EXPECT_EQ(client.error().kind, Error::Kind::Io);
  EXPECT_EQ(client.error().os_error, ECONNREFUSED);
}

// The host never greets, so only the time limit can end the attempt. With a manual clock the 8
// seconds pass at once.
TEST(TwsClient, ASilentHostWaitsForTheCallersLimit) {
  Host host(Hello::Silent);
  auto clock = std::make_shared<async::ManualClock>();
  async::Runtime rt(async::RuntimeOptions{.clock = clock});
  // The port is a parameter and not a capture: a coroutine copies its parameters into its own
  // frame, while captures would go away with the temporary lambda.
  auto attempt = rt.spawn([](std::uint16_t port) -> async::Task<bool> {
    auto connecting = connect_to(port);
    auto result = co_await async::with_timeout(std::move(connecting), 8s);
    co_return !result.has_value();
  }(host.port()));
  // The limit must be waiting on the clock before time moves. Advancing earlier would set its
  // deadline 8 s after the new time, and the attempt would not end.
  ASSERT_TRUE(clock->wait_for_sleepers(1));
  clock->advance(8s);
  EXPECT_TRUE(attempt.join_blocking().value());
}

// Collects up to n deliveries but stops when the subscription ends, so the result can be shorter.
// Tests check the size before they index into it. The subscription is held by reference and must
// outlive the task.
async::Task<std::vector<Delivery>> take(Subscription& s, std::size_t n) {
  std::vector<Delivery> out;
  while (out.size() < n) {
    auto d = co_await s.next();
    if (!d) break;
    out.push_back(std::move(*d));
  }
  co_return out;
}

// Unwraps a delivery that must be a message of type M. An Error or another message type makes
// std::get throw, which fails the test.
template <class M>
const M& message(const Delivery& d) {
  return std::get<M>(std::get<Inbound>(d));
}

// Every subscription is made before the host pushes anything, so each message already has a reader
// to go to. The pushes mix the targets on purpose: request id, order 7, feeds and notices.
TEST(TwsClient, AnswersReachTheirSubscriptions) {
  Host host;
  async::Runtime rt;
  auto client = rt.block_on(connect_to(host.port())).value().value();
  const std::int32_t id = client->next_request_id();
  auto summary = client->subscribe_request(id);
  auto order = client->subscribe_order(7);
  auto feed = client->subscribe(Feed::OpenOrders);
  auto accounts = client->subscribe(Feed::ManagedAccounts);
  auto notices = client->take_notices().value();
  // The notices can be taken only once; a second call gets nothing.
  EXPECT_FALSE(client->take_notices());

  const std::string sid = std::to_string(id);
  host.push(frame({"63", "1", sid, "DU111", "NetLiquidation", "1000", "USD"}));
  host.push(frame({"4", "2", sid, "321", "Error validating request"}));
  // This one status for order 7 is expected in two places: in the order's own subscription and in
  // the open orders feed.
  host.push(frame({"3", "7", "Submitted", "0", "100", "0", "701", "0", "0", "3170", "", "0"}));
  host.push(frame({"4", "2", "7", "399", "Order Message: warning"}));
  // Id -1 belongs to no request or order, so the message becomes a notice.
  host.push(frame({"4", "2", "-1", "2104", "Market data farm connection is OK"}));
  host.push(frame({"4", "2", "999", "200", "No security definition"}));  // no subscription: a notice
  host.push(frame({"15", "1", "DU111"}));
  host.push(frame({"64", "1", sid}));

  // The three deliveries are value, error and end, so an error for a request does not close its
  // subscription.
  auto s = rt.block_on(take(summary, 3)).value();
  ASSERT_EQ(s.size(), 3u);
  EXPECT_EQ(message<AccountSummaryMsg>(s[0]).value, "1000");
  EXPECT_EQ(message<ErrorMsg>(s[1]).code, 321);
  EXPECT_TRUE(std::holds_alternative<AccountSummaryEndMsg>(std::get<Inbound>(s[2])));

  auto o = rt.block_on(take(order, 2)).value();
  ASSERT_EQ(o.size(), 2u);
  EXPECT_EQ(message<OrderStatusMsg>(o[0]).perm_id, 701);
  EXPECT_EQ(message<ErrorMsg>(o[1]).code, 399);
  auto f = rt.block_on(take(feed, 1)).value();
  EXPECT_EQ(message<OrderStatusMsg>(f.at(0)).status, "Submitted");

  // The session's own accounts list arrived before this subscription; only the later one shows.
  EXPECT_EQ(message<ManagedAccountsMsg>(rt.block_on(take(accounts, 1)).value().at(0)).accounts, "DU111");

  // Notices keep the order of arrival: 2104 was pushed before 200.
  auto n = rt.block_on(take(notices, 2)).value();
  ASSERT_EQ(n.size(), 2u);
  EXPECT_EQ(message<ErrorMsg>(n[0]).code, 2104);
  EXPECT_EQ(message<ErrorMsg>(n[1]).code, 200);
  rt.block_on(client->shutdown()).value();
}

// subscribe_answer() readers wait in line for an end message, while a plain subscribe() just sees
// the whole feed.
TEST(TwsClient, AnOpenOrdersEndAnswersTheOldestRequestStillWaiting) {
  Host host;
  async::Runtime rt;
  auto client = rt.block_on(connect_to(host.port())).value().value();
  // The first reader stopped at its order; the second request goes out before the first's end.
  auto first = client->subscribe_answer(Feed::OpenOrders);
  auto second = client->subscribe_answer(Feed::OpenOrders);
  auto every = client->subscribe(Feed::OpenOrders);
  // The first end belongs to the oldest waiting reader, first. The order status and the second end
  // then complete second.
  host.push(frame({"53", "1"}));
  host.push(frame({"3", "7", "Submitted", "0", "100", "0", "701", "0", "0", "3170", "", "0"}));
  host.push(frame({"53", "1"}));

  // Two deliveries, not three: the earlier end is kept from second, since it would look like an
  // empty answer to its own request.
  auto s = rt.block_on(take(second, 2)).value();
  ASSERT_EQ(s.size(), 2u);
  EXPECT_EQ(message<OrderStatusMsg>(s[0]).perm_id, 701);
  EXPECT_TRUE(std::holds_alternative<OpenOrderEndMsg>(std::get<Inbound>(s[1])));
  // Having had its end, first still receives what follows, so it sees end, order and end.
  auto f = rt.block_on(take(first, 3)).value();
  ASSERT_EQ(f.size(), 3u);
  EXPECT_TRUE(std::holds_alternative<OpenOrderEndMsg>(std::get<Inbound>(f[0])));
  EXPECT_EQ(rt.block_on(take(every, 3)).value().size(), 3u);
  rt.block_on(client->shutdown()).value();
}

TEST(TwsClient, ADroppedConnectionEndsEverySubscription) {
  Host host;
  async::Runtime rt;
  auto client = rt.block_on(connect_to(host.port())).value().value();
  auto positions = client->subscribe(Feed::Positions);
  auto notices = client->take_notices().value();
  host.reset();
  // Asks for two but expects one: the error comes as the last delivery, and then the subscription
  // ends.
  auto p = rt.block_on(take(positions, 2)).value();
  ASSERT_EQ(p.size(), 1u);
  EXPECT_EQ(std::get<Error>(p[0]).kind, Error::Kind::ConnectionReset);
  EXPECT_FALSE(client->is_open());
  // The notice feed just ends; a request after the end writes nothing.
  EXPECT_TRUE(rt.block_on(take(notices, 1)).value().empty());
  auto sent = rt.block_on(client->send(encode_req_positions())).value();
  ASSERT_FALSE(sent);
  EXPECT_FALSE(sent.error().written);
  // A subscription made afterwards learns the end at once.
  auto late = client->subscribe(Feed::Positions);
  EXPECT_EQ(std::get<Error>(rt.block_on(take(late, 1)).value().at(0)).kind, Error::Kind::ConnectionReset);
}

TEST(TwsClient, AnOversizedFrameEndsTheSessionAsAProtocolFault) {
  Host host;
  async::Runtime rt;
  auto client = rt.block_on(connect_to(host.port())).value().value();
  auto positions = client->subscribe(Feed::Positions);
  // The header reads 0x01000001, which is 16777217, one byte more than 16 MiB. No body follows, so
  // the client must fail on the length alone. The explicit size keeps the zero bytes in the
  // string.
  host.push(std::string("\x01\x00\x00\x01", 4));
  auto p = rt.block_on(take(positions, 1)).value();
  ASSERT_EQ(p.size(), 1u);
  EXPECT_EQ(std::get<Error>(p[0]).kind, Error::Kind::Protocol);
  EXPECT_EQ(std::get<Error>(p[0]).text, "a frame of 16777217 bytes is over the limit");
}

// The limit covers only the time from the start of a frame to its end. The test looks at a slow
// but complete frame, at silence between frames, and at a frame that never finishes.
TEST(TwsClient, AFrameStoppedHalfWayEndsTheConnectionAfter8Seconds) {
  Host host;
  auto clock = std::make_shared<async::ManualClock>();
  async::Runtime rt(async::RuntimeOptions{.clock = clock});
  auto client = rt.block_on(connect_to(host.port())).value().value();
  auto accounts = client->subscribe(Feed::ManagedAccounts);
  auto positions = client->subscribe(Feed::Positions);

  // A frame in two parts 1 s apart reads whole.
  const std::string whole = frame({"15", "1", "DU333"});
  // Six bytes are the four of the length and the text "15", so the frame stops inside its body.
  host.push(whole.substr(0, 6));
  // The client reads on its own thread. Waiting until its deadline shows on the clock makes sure
  // that the time added next counts against it.
  ASSERT_TRUE(testkit::wait_until([&] { return clock->next_deadline() == clock->now() + 8s; }));
  clock->advance(1s);
  host.push(whole.substr(6));
  EXPECT_EQ(message<ManagedAccountsMsg>(rt.block_on(take(accounts, 1)).value().at(0)).accounts, "DU333");
  // A complete frame must take its deadline away, or the 60 seconds below would end the session.
  ASSERT_TRUE(testkit::wait_until([&] { return !clock->next_deadline().has_value(); }));
  // Silence between frames has no limit.
  clock->advance(60s);
  EXPECT_TRUE(client->is_open());

  // A header announcing 5,000 bytes, then two of them, then nothing.
  host.push(std::string("\x00\x00\x13\x88", 4) + "ab");
  ASSERT_TRUE(testkit::wait_until([&] { return clock->next_deadline() == clock->now() + 8s; }));
  // Seven seconds stay inside the limit and one more reaches it exactly, so the two checks pin the
  // limit to 8 seconds.
  clock->advance(7s);
  EXPECT_TRUE(client->is_open());
  clock->advance(1s);
  auto p = rt.block_on(take(positions, 1)).value();
  ASSERT_EQ(p.size(), 1u);
  EXPECT_EQ(std::get<Error>(p[0]).kind, Error::Kind::ConnectionReset);
  EXPECT_EQ(std::get<Error>(p[0]).text, "the host stopped in the middle of a message");
  EXPECT_FALSE(client->is_open());
  // The client keeps the same error that it delivered to its subscribers.
  EXPECT_EQ(client->end_reason(), std::get<Error>(p[0]));
  rt.block_on(client->wait_closed()).value();
}

TEST(TwsClient, ShutdownClosesTheSocketAndTellsSubscribers) {
  Host host;
  async::Runtime rt;
  auto client = rt.block_on(connect_to(host.port())).value().value();
  auto positions = client->subscribe(Feed::Positions);
  ASSERT_TRUE(rt.block_on(client->send(encode_req_positions())).value());
  // The host records requests on another thread, so the test waits for the second one; the first
  // is the start request.
  ASSERT_TRUE(testkit::wait_until([&] { return host.requests().size() == 2; }));
  EXPECT_EQ(host.requests().at(1), (std::vector<std::string>{"61", "1"}));
  rt.block_on(client->shutdown()).value();
  // An orderly shutdown also reaches subscribers as an error, but with its own kind, so they can
  // tell it from a lost connection.
  EXPECT_EQ(std::get<Error>(rt.block_on(take(positions, 1)).value().at(0)).kind, Error::Kind::Shutdown);
  ASSERT_TRUE(testkit::wait_until([&] { return host.fake().open_connections() == 0; }));
}

}  // namespace
