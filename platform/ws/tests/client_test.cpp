// The WebSocket client against the loopback fake: frames, ping/pong, close handshake,
// limits, cancellation and TLS.
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <time.h>

#include <atomic>
#include <cstdio>
#include <limits>
#include <mutex>
#include <optional>
#include <random>
#include <thread>
#include <vector>

#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <gtest/gtest.h>

#include "kova/async/clock.hpp"
#include "kova/async/runtime.hpp"
#include "kova/async/select.hpp"
#include "kova/async/task.hpp"
#include "kova/testkit/fake_server.hpp"
#include "kova/testkit/tcp_fake.hpp"
#include "kova/ws/client.hpp"

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace kova;
using testkit::FakeServer;
using testkit::Frame;
using testkit::FrameKind;
using testkit::WsRoute;

namespace {

// Runs the task on a strand of an io_context that `threads` threads run. With more than one,
// the caller and the connection's strand live on different threads, as tasks do in the
// application.
template <typename T>
T run(asio::awaitable<T> task, int threads = 1) {
  asio::io_context ioc;
  std::optional<T> out;
  std::exception_ptr error;
  asio::co_spawn(asio::make_strand(ioc), std::move(task), [&](std::exception_ptr e, T value) {
    error = e;
    if (!e) out.emplace(std::move(value));
  });
  std::vector<std::thread> runners;
  for (int i = 1; i < threads; ++i) runners.emplace_back([&] { ioc.run(); });
  ioc.run();
  for (auto& t : runners) t.join();
  if (error) std::rethrow_exception(error);
  return std::move(*out);
}

ws::Options options(const FakeServer& server, std::string path) {
  ws::Options o;
  o.url = server.ws_url() + path;
  o.connect_timeout = 2s;
  o.read_timeout = 5s;  // a lost frame fails the test instead of hanging it
  return o;
}

TEST(WsClient, SecretTextGoesOutAsAnOrdinaryTextFrame) {
  FakeServer server;
  server.websocket("/stream", WsRoute{.greeting = {Frame{FrameKind::Text, "welcome"}}});
  auto o = options(server, "/stream");
  const std::string frame = R"({"action":"auth","key":"id","secret":"a secret longer than a short string"})";
  auto echoed = run([&]() -> asio::awaitable<ws::Message> {
    auto conn = co_await ws::Connection::connect(o);
    if (!conn) throw std::runtime_error(conn.error().text());
    (void)co_await conn->read();
    auto sent = co_await conn->send_secret_text(frame);
    if (!sent) throw std::runtime_error(sent.error().text());
    auto back = co_await conn->read();
    (void)co_await conn->close();
    co_return *back;
  }());
  EXPECT_EQ(echoed.kind, ws::MessageKind::Text);
  EXPECT_EQ(echoed.data, frame);
  auto unconnected = run([&]() -> asio::awaitable<ws::Result<void>> {
    co_return co_await ws::Connection().send_secret_text(frame);
  }());
  ASSERT_FALSE(unconnected.has_value());
  EXPECT_EQ(unconnected.error().kind, ws::ErrorKind::Closed);
}

TEST(WsClient, TextAndBinaryFramesBothWays) {
  FakeServer server;
  server.websocket("/stream", WsRoute{.greeting = {Frame{FrameKind::Text, "welcome"}}});
  auto o = options(server, "/stream?v=1");
  o.user_agent = "kova-zirurur/0.1";
  o.headers = {{"Authorization", "Bearer t"}};
  auto seen = run([&]() -> asio::awaitable<std::vector<ws::Message>> {
    std::vector<ws::Message> out;
    auto conn = co_await ws::Connection::connect(o);
    if (!conn) throw std::runtime_error(conn.error().text());
    out.push_back(*co_await conn->read());
    (void)co_await conn->send_text(R"({"action":"subscribe"})");
    out.push_back(*co_await conn->read());
    (void)co_await conn->send_binary(std::string("\x00\x01\xff", 3));
    out.push_back(*co_await conn->read());
    (void)co_await conn->close();
    co_return out;
  }());
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].kind, ws::MessageKind::Text);
  EXPECT_EQ(seen[0].data, "welcome");
  EXPECT_EQ(seen[1].data, R"({"action":"subscribe"})");
  EXPECT_EQ(seen[2].kind, ws::MessageKind::Binary);
  EXPECT_EQ(seen[2].data, std::string("\x00\x01\xff", 3));
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].target, "/stream?v=1");
  EXPECT_EQ(requests[0].header("User-Agent"), "kova-zirurur/0.1");
  EXPECT_EQ(requests[0].header("Authorization"), "Bearer t");
  ASSERT_EQ(server.ws_received().size(), 2u);
  EXPECT_EQ(server.ws_received()[1].kind, FrameKind::Binary);
}

TEST(WsClient, PingsArePongedBothWays) {
  FakeServer server;
  server.websocket("/s", WsRoute{});
  auto pongs = run([&]() -> asio::awaitable<std::pair<std::size_t, std::size_t>> {
    auto conn = co_await ws::Connection::connect(options(server, "/s"));
    if (!conn) throw std::runtime_error(conn.error().text());
    (void)co_await conn->ping("hb");
    (void)co_await conn->send_text("after ping");
    auto echo = co_await conn->read();  // the pong came before the echo
    if (!echo) throw std::runtime_error(echo.error().text());
    server.ws_ping_all("server hb");
    server.ws_send_all(Frame{FrameKind::Text, "after server ping"});
    auto next = co_await conn->read();  // answered the ping while reading
    if (!next || next->data != "after server ping") throw std::runtime_error("unexpected frame");
    co_return std::pair{conn->pongs_received(), conn->pings_received()};
  }());
  EXPECT_EQ(pongs.first, 1u);
  EXPECT_EQ(pongs.second, 1u);
  EXPECT_TRUE(testkit::wait_until([&] { return server.ws_pongs_received() == 1; }));
}

TEST(WsClient, CloseHandshakeFromEitherSide) {
  FakeServer server;
  server.websocket("/s", WsRoute{});
  auto closed_by_server = run([&]() -> asio::awaitable<ws::Result<ws::Message>> {
    auto conn = co_await ws::Connection::connect(options(server, "/s"));
    if (!conn) throw std::runtime_error(conn.error().text());
    testkit::wait_until([&] { return server.ws_sessions() == 1; });
    server.ws_close_all(4001, "going away");
    co_return co_await conn->read();
  }());
  ASSERT_FALSE(closed_by_server);
  EXPECT_EQ(closed_by_server.error().kind, ws::ErrorKind::Closed);
  EXPECT_EQ(closed_by_server.error().close_code, 4001);
  EXPECT_EQ(closed_by_server.error().close_reason, "going away");

  auto closed_by_client = run([&]() -> asio::awaitable<std::pair<bool, ws::Result<ws::Message>>> {
    auto conn = co_await ws::Connection::connect(options(server, "/s"));
    if (!conn) throw std::runtime_error(conn.error().text());
    auto closed = co_await conn->close(1000, "done");
    auto after = co_await conn->read();
    co_return std::pair{closed.has_value() && !conn->is_open(), std::move(after)};
  }());
  EXPECT_TRUE(closed_by_client.first);
  ASSERT_FALSE(closed_by_client.second);
  EXPECT_EQ(closed_by_client.second.error().kind, ws::ErrorKind::Closed);
  EXPECT_TRUE(testkit::wait_until([&] { return server.ws_sessions() == 0; }));
}

TEST(WsClient, LimitsAndCancellation) {
  FakeServer server;
  server.websocket("/quiet", WsRoute{});
  server.websocket("/stuck", WsRoute{.never_accept = true});
  server.websocket("/big", WsRoute{.greeting = {Frame{FrameKind::Text, std::string(100, 'x')}}});

  auto quiet = options(server, "/quiet");
  quiet.read_timeout = 100ms;
  auto timed_out = run([&]() -> asio::awaitable<std::pair<ws::Result<ws::Message>, bool>> {
    auto conn = co_await ws::Connection::connect(quiet);
    if (!conn) throw std::runtime_error(conn.error().text());
    auto r = co_await conn->read();
    co_return std::pair{std::move(r), conn->is_open()};
  }());
  ASSERT_FALSE(timed_out.first);
  EXPECT_EQ(timed_out.first.error().kind, ws::ErrorKind::TimedOut);
  EXPECT_FALSE(timed_out.second);

  auto stuck = options(server, "/stuck");
  stuck.connect_timeout = 150ms;
  auto never = run(ws::Connection::connect(stuck));
  ASSERT_FALSE(never);
  EXPECT_EQ(never.error().kind, ws::ErrorKind::TimedOut);

  auto big = options(server, "/big");
  big.max_message_bytes = 10;
  auto too_large = run([&]() -> asio::awaitable<ws::Result<ws::Message>> {
    auto conn = co_await ws::Connection::connect(big);
    if (!conn) throw std::runtime_error(conn.error().text());
    co_return co_await conn->read();
  }());
  ASSERT_FALSE(too_large);
  EXPECT_EQ(too_large.error().kind, ws::ErrorKind::TooLarge);

  // A token fired from another thread ends a pending read and a pending connect.
  for (const char* path : {"/quiet", "/stuck"}) {
    SCOPED_TRACE(path);
    async::CancellationToken parent;
    const std::size_t before = server.request_count();
    std::thread canceller([&] {
      server.wait_for_requests(before + 1);
      parent.cancel();
    });
    auto o = options(server, path);
    o.connect_timeout = 5s;
    auto cancelled = run([&]() -> asio::awaitable<ws::ErrorKind> {
      auto token = parent.child_token();
      auto conn = co_await ws::Connection::connect(o, token);
      if (!conn) co_return conn.error().kind;
      auto r = co_await conn->read(token);
      co_return r ? ws::ErrorKind::Io : r.error().kind;
    }());
    canceller.join();
    EXPECT_EQ(cancelled, ws::ErrorKind::Cancelled);
  }
  EXPECT_TRUE(testkit::wait_until([&] { return server.open_connections() == 0; }));
}

// A message over the cap is dropped as it arrives and named once; the connection goes on with
// the next message. The cap is exact, and a refused message may span many reads of the socket.
TEST(WsClient, AMessageOverTheCapIsDroppedAndTheNextOneRead) {
  constexpr std::size_t kCap = 1000;
  FakeServer server;
  server.websocket("/mixed", WsRoute{.greeting = {
                                         Frame{FrameKind::Text, std::string(kCap + 1, 'a')},
                                         Frame{FrameKind::Text, std::string(kCap, 'b')},
                                         Frame{FrameKind::Binary, std::string(300'000, 'c')},
                                         Frame{FrameKind::Binary, "after"},
                                     }});
  auto o = options(server, "/mixed");
  o.max_message_bytes = kCap;
  struct Step {
    bool too_large;
    ws::MessageKind kind;
    std::string data;
  };
  auto steps = run([&]() -> asio::awaitable<std::vector<std::pair<ws::Result<ws::Message>, bool>>> {
    auto conn = co_await ws::Connection::connect(o);
    if (!conn) throw std::runtime_error(conn.error().text());
    std::vector<std::pair<ws::Result<ws::Message>, bool>> out;
    for (int i = 0; i < 4; ++i) {
      auto r = co_await conn->read();
      out.emplace_back(std::move(r), conn->is_open());
    }
    co_return out;
  }());
  const Step expected[] = {
      {true, ws::MessageKind::Text, {}},
      {false, ws::MessageKind::Text, std::string(kCap, 'b')},
      {true, ws::MessageKind::Binary, {}},
      {false, ws::MessageKind::Binary, "after"},
  };
  ASSERT_EQ(steps.size(), std::size(expected));
  for (std::size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE(i);
    const auto& [read, open] = steps[i];
    EXPECT_TRUE(open);
    if (expected[i].too_large) {
      ASSERT_FALSE(read);
      EXPECT_EQ(read.error().kind, ws::ErrorKind::TooLarge);
      EXPECT_NE(read.error().text().find("over the limit of 1000"), std::string::npos) << read.error().text();
    } else {
      ASSERT_TRUE(read) << read.error().text();
      EXPECT_EQ(read->kind, expected[i].kind);
      EXPECT_EQ(read->data, expected[i].data);
    }
  }
}

// Processor time of the calling thread, which runs the connection in these tests.
double thread_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// A message costs its bytes however it is framed: 1,000 one-byte fragments are read whole, and
// 10 MiB of one-byte frames (under the byte cap) are refused for their count and read through
// at the cost of a few bytes' parsing each, the message after them read on the same connection.
// Over TLS too, where every frame's bytes come through the decryption first.
TEST(WsClient, AMessageOfManyFragmentsCostsItsBytes) {
  constexpr std::size_t kFlood = 10u * 1024 * 1024;
  for (const bool tls : {false, true}) {
    SCOPED_TRACE(tls ? "wss" : "ws");
    FakeServer server({.tls = tls});
    server.websocket("/frames", WsRoute{.greeting = {
                                            Frame{FrameKind::Text, std::string(1000, 'f'), 1},
                                            Frame{FrameKind::Binary, std::string(kFlood, 'x'), 1},
                                            Frame{FrameKind::Text, std::string(1025, 'g'), 1},
                                            Frame{FrameKind::Text, "after", 0},
                                        }});
    auto o = options(server, "/frames");
    if (tls) o.ca_pem = server.ca_pem();
    o.read_timeout = 60s;
    struct Seen {
      std::vector<ws::Result<ws::Message>> reads;
      double flood_seconds = 0;
      bool open = false;
    };
    auto seen = run([&]() -> asio::awaitable<Seen> {
      auto conn = co_await ws::Connection::connect(o);
      if (!conn) throw std::runtime_error(conn.error().text());
      Seen out;
      out.reads.push_back(co_await conn->read());
      const double before = thread_seconds();
      out.reads.push_back(co_await conn->read());
      out.flood_seconds = thread_seconds() - before;
      out.reads.push_back(co_await conn->read());
      out.reads.push_back(co_await conn->read());
      out.open = conn->is_open();
      co_return out;
    }());
    ASSERT_EQ(seen.reads.size(), 4u);
    ASSERT_TRUE(seen.reads[0]) << seen.reads[0].error().text();
    EXPECT_EQ(seen.reads[0]->data, std::string(1000, 'f'));
    ASSERT_FALSE(seen.reads[1]);
    EXPECT_EQ(seen.reads[1].error().kind, ws::ErrorKind::TooLarge);
    EXPECT_NE(seen.reads[1].error().text().find(std::to_string(kFlood) + " fragments"), std::string::npos)
        << seen.reads[1].error().text();
    EXPECT_NE(seen.reads[1].error().text().find("over the limit of 1024 fragments"), std::string::npos);
    ASSERT_FALSE(seen.reads[2]);
    EXPECT_NE(seen.reads[2].error().text().find("1025 fragments"), std::string::npos) << seen.reads[2].error().text();
    ASSERT_TRUE(seen.reads[3]) << seen.reads[3].error().text();
    EXPECT_EQ(seen.reads[3]->data, "after");
    EXPECT_TRUE(seen.open);
    std::printf("[ figures  ] %s: 10 MiB of one-byte frames read through in %.3f processor-seconds\n",
                tls ? "wss" : "ws", seen.flood_seconds);
    // Far above what it costs, far below what a cost per frame of the socket's reads would be.
    EXPECT_LT(seen.flood_seconds, 3.0);
  }
}

// A server of raw bytes: it answers the upgrade with 101 and `frames` in the same packet, and
// keeps what the client sends after its request (its frames, unmasked).
struct RawServer {
  std::mutex mu;
  std::string request;
  std::string after;  // the client's frames, as sent (masked)
  std::string frames;
  testkit::TcpFake fake{{.on_data = [this](testkit::TcpConnection& c, std::string_view bytes) {
    std::lock_guard lock(mu);
    if (request.find("\r\n\r\n") != std::string::npos) {
      after.append(bytes);
      return;
    }
    request.append(bytes);
    if (request.find("\r\n\r\n") == std::string::npos) return;
    const std::string_view name = "Sec-WebSocket-Key: ";
    const auto at = request.find(name) + name.size();
    const std::string key = request.substr(at, request.find("\r\n", at) - at) + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
    unsigned char digest[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char*>(key.data()), key.size(), digest);
    unsigned char accept[64];
    const int n = EVP_EncodeBlock(accept, digest, SHA_DIGEST_LENGTH);
    c.send("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
           "Sec-WebSocket-Accept: " +
           std::string(reinterpret_cast<const char*>(accept), static_cast<std::size_t>(n)) + "\r\n\r\n" + frames);
  }}};

  explicit RawServer(std::string first_frames) : frames(std::move(first_frames)) {}
  ws::Options options() const {
    ws::Options o;
    o.url = "ws://127.0.0.1:" + std::to_string(fake.port()) + "/raw";
    o.connect_timeout = 2s;
    o.read_timeout = 5s;
    return o;
  }
  // The client's first frame after the upgrade, unmasked: its first byte, then its payload.
  std::optional<std::pair<unsigned, std::string>> client_frame() {
    std::lock_guard lock(mu);
    if (after.size() < 6) return std::nullopt;
    const std::size_t len = static_cast<unsigned char>(after[1]) & 0x7F;
    if (len > 125 || after.size() < 6 + len) return std::nullopt;
    std::string payload = after.substr(6, len);
    for (std::size_t i = 0; i < len; ++i) payload[i] = static_cast<char>(payload[i] ^ after[2 + (i & 3)]);
    return std::pair{static_cast<unsigned>(static_cast<unsigned char>(after[0])), payload};
  }
};

// A server that writes its first frames in the same packet as the upgrade's answer: they are
// read first, a ping among them answered with its payload.
TEST(WsClient, FramesThatCameWithTheUpgradeAreReadFirst) {
  RawServer server(std::string("\x81\x05" "first" "\x89\x02" "hb" "\x01\x02" "se" "\x80\x04" "cond", 21));
  auto seen = run([&]() -> asio::awaitable<std::pair<std::vector<std::string>, std::size_t>> {
    auto conn = co_await ws::Connection::connect(server.options());
    if (!conn) throw std::runtime_error(conn.error().text());
    std::vector<std::string> out;
    for (int i = 0; i < 2; ++i) {
      auto r = co_await conn->read();
      out.push_back(r ? r->data : r.error().text());
    }
    co_return std::pair{out, conn->pings_received()};
  }());
  EXPECT_EQ(seen.first, (std::vector<std::string>{"first", "second"}));
  EXPECT_EQ(seen.second, 1u);
  ASSERT_TRUE(testkit::wait_until([&] { return server.client_frame().has_value(); }));
  EXPECT_EQ(*server.client_frame(), (std::pair<unsigned, std::string>{0x8A, "hb"}));
}

// The peer's close is answered with its code; a frame that breaks the protocol ends the
// connection with a close of code 1002 (protocol error), as an Io failure naming the breach.
TEST(WsClient, ClosesAndBreachesAreAnsweredWithCloseFrames) {
  struct Case {
    const char* name;
    std::string frames;
    ws::ErrorKind kind;
    std::string close_payload;
  };
  const Case cases[] = {
      {"peer's close", std::string("\x88\x04\x0f\xa1" "ok", 6), ws::ErrorKind::Closed, std::string("\x0f\xa1", 2)},
      {"reserved bit", std::string("\xc1\x01x", 3), ws::ErrorKind::Io, std::string("\x03\xea", 2)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawServer server(c.frames);
    auto read = run([&]() -> asio::awaitable<ws::Result<ws::Message>> {
      auto conn = co_await ws::Connection::connect(server.options());
      if (!conn) throw std::runtime_error(conn.error().text());
      co_return co_await conn->read();
    }());
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().kind, c.kind) << read.error().text();
    if (c.kind == ws::ErrorKind::Closed) {
      EXPECT_TRUE(read.error().close_frame);
      EXPECT_EQ(read.error().close_code, 4001);
      EXPECT_EQ(read.error().close_reason, "ok");
    } else {
      EXPECT_NE(read.error().text().find("protocol error: a frame with reserved bits set"), std::string::npos)
          << read.error().text();
    }
    ASSERT_TRUE(testkit::wait_until([&] { return server.client_frame().has_value(); }));
    EXPECT_EQ(*server.client_frame(), (std::pair<unsigned, std::string>{0x88, c.close_payload}));
  }
}

TEST(WsClient, TlsWithTheTestCa) {
  FakeServer server({.tls = true});
  server.websocket("/secure", WsRoute{.greeting = {Frame{FrameKind::Text, "tls ok"}}});
  auto o = options(server, "/secure");
  EXPECT_TRUE(o.url.starts_with("wss://"));
  o.ca_pem = server.ca_pem();
  auto greeting = run([&]() -> asio::awaitable<ws::Result<ws::Message>> {
    auto conn = co_await ws::Connection::connect(o);
    if (!conn) co_return std::unexpected(conn.error());
    co_return co_await conn->read();
  }());
  ASSERT_TRUE(greeting) << greeting.error().text();
  EXPECT_EQ(greeting->data, "tls ok");

  o.ca_pem.reset();
  auto refused = run(ws::Connection::connect(o));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, ws::ErrorKind::Tls);

  // The process-wide extra anchor is trusted beside the system's authorities.
  ws::set_extra_trust_anchor(server.ca_pem());
  auto extra = run([&]() -> asio::awaitable<ws::Result<ws::Message>> {
    auto conn = co_await ws::Connection::connect(o);
    if (!conn) co_return std::unexpected(conn.error());
    co_return co_await conn->read();
  }());
  ws::set_extra_trust_anchor(std::nullopt);
  ASSERT_TRUE(extra) << extra.error().text();
  EXPECT_EQ(extra->data, "tls ok");
}

TEST(WsClient, BadAddressesAndRefusals) {
  FakeServer server;
  std::uint16_t dead_port = 0;
  {
    FakeServer gone;
    dead_port = gone.port();
  }
  struct Case {
    std::string url;
    ws::ErrorKind kind;
  };
  const Case cases[] = {
      {"http://127.0.0.1/x", ws::ErrorKind::InvalidUrl},
      {"ws://", ws::ErrorKind::InvalidUrl},
      {"ws://127.0.0.1:99999/", ws::ErrorKind::InvalidUrl},
      {"ws://user@127.0.0.1/", ws::ErrorKind::InvalidUrl},
      {"ws://127.0.0.1:" + std::to_string(dead_port) + "/", ws::ErrorKind::Connect},
      {server.ws_url() + "/no-such-route", ws::ErrorKind::Handshake},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    ws::Options o;
    o.url = c.url;
    o.connect_timeout = 2s;
    auto r = run(ws::Connection::connect(o));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, c.kind);
  }
}

// An upgrade answered with anything but 101 ends at that answer's head, plain and over TLS: the
// status is said, a redirect is named as one, and a body that never ends or never comes is not
// waited for (a body that stops after its first piece would hold the upgrade to its 30 s limit).
TEST(WsClient, AnUpgradeAnsweredWithARedirectEndsAtItsHead) {
  constexpr std::size_t kEndless = std::numeric_limits<std::size_t>::max();
  struct Case {
    const char* name;
    int status;
    bool location;
    std::optional<std::size_t> stream_bytes;  // none: the short body "moved"
    std::chrono::milliseconds chunk_delay{0};
    bool redirected;
  };
  const Case cases[] = {
      {"307, a short body", 307, true, std::nullopt, 0ms, true},
      {"307, an endless chunked body", 307, true, kEndless, 0ms, true},
      {"302, a body that stops after its first piece", 302, true, kEndless, 1h, true},
      {"300, an endless chunked body", 300, true, kEndless, 0ms, true},
      {"305", 305, true, std::nullopt, 0ms, true},
      {"399", 399, true, kEndless, 0ms, true},
      {"302 with no Location", 302, false, kEndless, 0ms, false},
      {"403, an endless body", 403, false, kEndless, 1h, false},
  };
  for (const bool tls : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (tls ? ", wss" : ", ws"));
      FakeServer server({.tls = tls});
      testkit::Reply reply;
      reply.status = c.status;
      if (c.location) reply.headers = {{"Location", server.base_url() + "/elsewhere"}};
      if (c.stream_bytes) {
        reply.stream_bytes = c.stream_bytes;
      } else {
        reply.body = "moved";
      }
      reply.chunk_delay = c.chunk_delay;
      server.route("GET", "/s", reply);
      auto o = options(server, "/s");
      o.connect_timeout = 30s;
      if (tls) o.ca_pem = server.ca_pem();
      auto r = run(ws::Connection::connect(o));
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind, ws::ErrorKind::Handshake) << r.error().text();
      EXPECT_EQ(r.error().status, c.status);
      EXPECT_EQ(r.error().redirected, c.redirected);
      if (c.redirected) {
        EXPECT_NE(r.error().text().find("redirect (" + std::to_string(c.status) + ")"), std::string::npos);
      }
      // Nothing more is asked for: the redirect is not followed.
      EXPECT_EQ(server.request_count(), 1u);
      EXPECT_TRUE(testkit::wait_until([&] { return server.open_connections() == 0; }));
    }
  }
}

// Beast allows one write in flight: tasks sending at once take turns instead of hanging.
TEST(WsClient, TasksSendingAtOnceAllFinish) {
  FakeServer server;
  server.websocket("/s", WsRoute{});
  constexpr int kTasks = 3, kFrames = 20;
  const std::size_t frame_bytes = 512 * 1024;
  auto sent = run([&]() -> asio::awaitable<int> {
    using namespace asio::experimental::awaitable_operators;
    auto conn = co_await ws::Connection::connect(options(server, "/s"));
    if (!conn) throw std::runtime_error(conn.error().text());
    int ok = 0;
    auto sender = [&](char fill) -> asio::awaitable<void> {
      for (int i = 0; i < kFrames; ++i) {
        if (co_await conn->send_binary(std::string(frame_bytes, fill))) ++ok;
      }
    };
    co_await (sender('a') && sender('b') && sender('c'));
    // A close asked for while nothing is written goes out after the frames.
    (void)co_await conn->close();
    co_return ok;
  }());
  EXPECT_EQ(sent, kTasks * kFrames);
  // The fake has every frame, whole: no two writes were interleaved.
  for (int polls = 0; server.ws_received().size() < static_cast<std::size_t>(kTasks * kFrames) && polls < 5000; ++polls)
    std::this_thread::yield();
  const auto frames = server.ws_received();
  ASSERT_EQ(frames.size(), static_cast<std::size_t>(kTasks * kFrames));
  for (const auto& f : frames) {
    ASSERT_EQ(f.data.size(), frame_bytes);
    EXPECT_EQ(f.data.find_first_not_of(f.data[0]), std::string::npos);
  }
}

}  // namespace

// A caller that gives up on a send or a read just as it finishes on the connection's strand:
// the hand-over of the caller's cancellation to the strand must outlive the call either way.
TEST(WsClient, CallsCancelledAsTheyFinishLeaveNothingBehind) {
  FakeServer server;
  server.websocket("/echo", WsRoute{});
  constexpr int kRounds = 400;
  auto finished = run([&]() -> asio::awaitable<int> {
    using namespace asio::experimental::awaitable_operators;
    auto conn = co_await ws::Connection::connect(options(server, "/echo"));
    if (!conn) throw std::runtime_error(conn.error().text());
    int rounds = 0;
    for (int i = 0; i < kRounds && conn->is_open(); ++i) {
      asio::steady_timer now(co_await asio::this_coro::executor, std::chrono::steady_clock::now());
      (void)co_await (conn->send_text("ping " + std::to_string(i)) || now.async_wait(asio::use_awaitable));
      asio::steady_timer soon(co_await asio::this_coro::executor, std::chrono::steady_clock::now());
      (void)co_await (conn->ping() || soon.async_wait(asio::use_awaitable));
      ++rounds;
    }
    (void)co_await conn->close();
    co_return rounds;
  }(), 4);
  EXPECT_GT(finished, 0);
}

namespace {

class WsCancelAnywhere : public ::testing::TestWithParam<unsigned> {};

// A read of an echoed frame, raced against a short limit or against a ping of the same
// connection (whose end on the connection's strand can cancel the read from there), in a task
// of the runtime that is aborted before it ran, as it waits, as its read ends or after it ended.
TEST_P(WsCancelAnywhere, AbortedReadsNeverEndTheProcess) {
  FakeServer server;
  server.websocket("/echo", WsRoute{});
  async::Runtime rt{{.worker_threads = GetParam(), .blocking_threads = 1}};
  constexpr int kRounds = 1000;
  std::minstd_rand random(11);
  std::atomic<int> reads_done{0};
  int ended = 0;
  for (int round = 0; round < kRounds; ++round) {
    const auto limit = std::chrono::microseconds(random() % 300);
    const bool against_ping = round % 3 == 0;
    auto reader = rt.spawn([](ws::Options o, std::chrono::microseconds limit, bool against_ping,
                              std::atomic<int>& done) -> async::Task<void> {
      auto conn = co_await ws::Connection::connect(std::move(o));
      if (!conn) co_return;
      (void)co_await conn->send_text("x");
      if (against_ping) {
        std::optional<ws::Result<ws::Message>> read;
        std::optional<ws::Result<void>> pinged;
        std::vector<async::Task<void>> waits;
        waits.push_back(async::into(conn->read(), read));
        waits.push_back(async::into(conn->ping(), pinged));
        co_await async::first_of(std::move(waits));
      } else {
        (void)co_await async::with_timeout(conn->read(), limit);
      }
      done.fetch_add(1);
      (void)co_await conn->close();
    }(options(server, "/echo"), limit, against_ping, reads_done));
    switch (round % 4) {
      case 0: break;
      case 1: std::this_thread::yield(); break;
      case 2: testkit::wait_until([&] { return reads_done.load() > ended; }, 2s); break;
      default: testkit::wait_until([&] { return reader.is_finished(); }, 5s); break;
    }
    reader.abort();
    auto outcome = reader.join_blocking();
    if (!outcome) {
      EXPECT_TRUE(outcome.error().is_cancelled()) << outcome.error().text() << " round " << round;
    }
    ended = reads_done.load();
  }
  EXPECT_GT(reads_done.load(), 0);
  EXPECT_TRUE(testkit::wait_until([&] { return server.open_connections() == 0; }));
}

INSTANTIATE_TEST_SUITE_P(Workers, WsCancelAnywhere, ::testing::Values(2u, 15u),
                         [](const auto& info) { return std::to_string(info.param) + "_workers"; });

}  // namespace
