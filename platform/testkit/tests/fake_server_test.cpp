// The fake answers its routes, records what it got and serves TLS that the test CA verifies.
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <gtest/gtest.h>
#include <sys/socket.h>

#include "kova/testkit/fake_server.hpp"
#include "kova/testkit/tcp_fake.hpp"
#include "kova/testkit/test_certificates.hpp"

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = beast::http;
using tcp = asio::ip::tcp;
using namespace kova::testkit;

namespace {

// Sends one request, waits for its whole answer and leaves the connection open, so a test can call
// it again on the same stream. It takes a plain socket or a TLS stream alike. Network errors throw
// and so fail the test.
template <typename Stream>
bhttp::response<bhttp::string_body> exchange(Stream& stream, bhttp::verb verb, const std::string& target,
                                             std::string body = {}) {
  bhttp::request<bhttp::string_body> req{verb, target, 11};
  req.set(bhttp::field::host, "127.0.0.1");
  req.set("X-Test", "yes");
  req.body() = std::move(body);
  // Sets Content-Length from the body, so it has to follow the body's assignment.
  req.prepare_payload();
  bhttp::write(stream, req);
  beast::flat_buffer buffer;
  bhttp::response<bhttp::string_body> res;
  bhttp::read(stream, buffer, res);
  return res;
}

// A fake listens on the loopback address it is given, IPv4 or IPv6, and names it in its address;
// any other address is refused.
TEST(FakeServer, ListensOnTheLoopbackAddressItIsGiven) {
  struct Case {
    const char* address;
    const char* base;
  };
  for (const Case& c : {Case{"127.0.0.2", "http://127.0.0.2:"}, Case{"::1", "http://[::1]:"}}) {
    SCOPED_TRACE(c.address);
    // Port 0 leaves the choice of port to the system, so a failure here speaks of the address and
    // not of a port in use.
    if (!can_listen(c.address, 0)) continue;  // no IPv6 loopback on this machine
    FakeServer server({.address = c.address});
    server.route("GET", "/a", Reply::text("here"));
    EXPECT_EQ(server.base_url(), c.base + std::to_string(server.port()));
    asio::io_context ioc;
    tcp::socket socket(ioc);
    socket.connect(tcp::endpoint(asio::ip::make_address(c.address), server.port()));
    EXPECT_EQ(exchange(socket, bhttp::verb::get, "/a").body(), "here");
    boost::system::error_code ec;
    tcp::socket other(ioc);
    other.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), server.port()), ec);
    // Refused, or taken by something else that listens there, never by the fake.
    if (!ec) {
      // The first socket accounts for one accepted connection, so a count above 1 would mean the
      // fake took this one too. The wait gives an accept on another thread time to show up.
      EXPECT_FALSE(wait_until([&] { return server.accepted_connections() > 1; }, std::chrono::seconds(1)));
    }
  }
  // Two wildcard addresses, one outside the loopback range and one that does not parse: each has
  // to make the constructor throw.
  for (const char* refused : {"0.0.0.0", "::", "10.0.0.1", "not an address"}) {
    SCOPED_TRACE(refused);
    EXPECT_THROW(FakeServer({.address = refused}), std::invalid_argument);
  }
}

TEST(FakeServer, AnswersRoutesAndRecordsRequests) {
  FakeServer server;
  server.route("GET", "/a", Reply::json(R"({"ok":true})").with_header("X-Extra", "1"));
  // This reply is computed from the request, while the other routes return a fixed one.
  server.route("POST", "/b", [](const RecordedRequest& r) { return Reply::text("got " + r.body); });
  server.route("GET", "/gone", Reply::status_only(410));

  asio::io_context ioc;
  tcp::socket socket(ioc);
  socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), server.port()));
  // The query takes no part in matching the route: "/a?x=1" is answered by "/a", and the record
  // below holds the two parts separately.
  auto a = exchange(socket, bhttp::verb::get, "/a?x=1");
  EXPECT_EQ(a.result_int(), 200u);
  EXPECT_EQ(a.body(), R"({"ok":true})");
  EXPECT_EQ(a["X-Extra"], "1");
  EXPECT_EQ(exchange(socket, bhttp::verb::post, "/b", "hello").body(), "got hello");
  EXPECT_EQ(exchange(socket, bhttp::verb::get, "/gone").result_int(), 410u);
  EXPECT_EQ(exchange(socket, bhttp::verb::get, "/nothing").result_int(), 404u);

  auto recorded = server.requests();
  // The request answered with 404 is recorded as well, which makes four.
  ASSERT_EQ(recorded.size(), 4u);
  EXPECT_EQ(recorded[0].method, "GET");
  EXPECT_EQ(recorded[0].path, "/a");
  EXPECT_EQ(recorded[0].query, "x=1");
  // Sent as X-Test and looked up in lower case: the lookup ignores case.
  EXPECT_EQ(recorded[0].header("x-test"), "yes");
  EXPECT_EQ(recorded[1].body, "hello");
  // All four requests went over one socket, so the fake kept the connection open between them,
  // after the 404 too.
  EXPECT_EQ(server.accepted_connections(), 1u);
}

// A reset reply reads the request, records it and ends the connection with RST, no answer byte;
// each request records its connection and its place there.
TEST(FakeServer, ResetsTheConnectionOnceTheRequestIsRead) {
  FakeServer server;
  server.route("GET", "/a", Reply::text("a"));
  server.route("POST", "/die", Reply::reset_connection());
  asio::io_context ioc;
  tcp::socket first(ioc);
  first.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), server.port()));
  EXPECT_EQ(exchange(first, bhttp::verb::get, "/a").body(), "a");
  // Built by hand because exchange would go on to read an answer and throw when none comes.
  bhttp::request<bhttp::string_body> req{bhttp::verb::post, "/die", 11};
  req.set(bhttp::field::host, "127.0.0.1");
  req.body() = "order";
  req.prepare_payload();
  bhttp::write(first, req);
  // Bounded: a fake that kept the connection open would fail the read with EAGAIN after 10 s.
  const timeval limit{10, 0};
  ::setsockopt(first.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  char byte = 0;
  boost::system::error_code ec;
  // An orderly close would also give 0 bytes, but with the error eof; only an RST gives
  // connection_reset.
  EXPECT_EQ(first.read_some(asio::buffer(&byte, 1), ec), 0u);
  EXPECT_EQ(ec, asio::error::connection_reset) << ec.message();
  tcp::socket second(ioc);
  second.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), server.port()));
  EXPECT_EQ(exchange(second, bhttp::verb::get, "/a").body(), "a");

  const auto recorded = server.requests();
  ASSERT_EQ(recorded.size(), 3u);
  EXPECT_EQ(recorded[1].body, "order");
  // Pairs of connection and place on it, both counted from 1. The "/die" request is {1, 2}, second
  // on the first socket, and the request after the reset is {2, 1}.
  const std::pair<std::size_t, std::size_t> places[] = {{1, 1}, {1, 2}, {2, 1}};
  for (std::size_t i = 0; i < recorded.size(); ++i) {
    EXPECT_EQ(recorded[i].connection, places[i].first) << i;
    EXPECT_EQ(recorded[i].on_connection, places[i].second) << i;
  }
}

// A trickled body arrives a byte a read, whole, its length announced or chunked.
TEST(FakeServer, TrickledBodiesComeAByteAtATime) {
  // With the length announced the answer carries Content-Length, without it the body is chunked.
  // The client must get the same three bytes, status and Location either way.
  for (const bool announced : {true, false}) {
    SCOPED_TRACE(announced ? "announced" : "chunked");
    FakeServer server;
    server.route("GET", "/slow", Reply::redirect(307, "/next").trickled(3, std::chrono::milliseconds(1), announced));
    asio::io_context ioc;
    tcp::socket socket(ioc);
    socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), server.port()));
    const auto res = exchange(socket, bhttp::verb::get, "/slow");
    EXPECT_EQ(res.result_int(), 307u);
    EXPECT_EQ(res[bhttp::field::location], "/next");
    EXPECT_EQ(res.body(), "mmm");
    EXPECT_EQ(res.has_content_length(), announced);
    EXPECT_EQ(res.chunked(), !announced);
  }
}

TEST(FakeServer, ServesFixtureFiles) {
  FakeServer server;
  server.route("GET", "/f", Reply::file(KOVA_TEST_DIR "/fixtures/hello.json"));
  // Naming a missing file is no error at this point: it shows when the request comes, as a 500.
  server.route("GET", "/missing", Reply::file(KOVA_TEST_DIR "/fixtures/none.json"));
  asio::io_context ioc;
  tcp::socket socket(ioc);
  socket.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), server.port()));
  // The newline at the end belongs to the fixture: the file is served byte for byte.
  EXPECT_EQ(exchange(socket, bhttp::verb::get, "/f").body(), "{\"hello\":\"world\"}\n");
  EXPECT_EQ(exchange(socket, bhttp::verb::get, "/missing").result_int(), 500u);
}

TEST(FakeServer, TlsVerifiesAgainstTheTestCa) {
  FakeServer server({.tls = true});
  server.route("GET", "/s", Reply::text("secure"));
  EXPECT_TRUE(server.base_url().starts_with("https://127.0.0.1:"));

  asio::io_context ioc;
  asio::ssl::context ctx(asio::ssl::context::tls_client);
  // The test CA is the only authority given to this context, so the handshake passes only if the
  // server's certificate chains to it.
  ctx.add_certificate_authority(asio::buffer(server.ca_pem()));
  ctx.set_verify_mode(asio::ssl::verify_peer);
  asio::ssl::stream<tcp::socket> stream(ioc, ctx);
  // verify_peer checks the chain alone. This callback adds the check that the certificate is made
  // out to the address connected to.
  stream.set_verify_callback(asio::ssl::host_name_verification("127.0.0.1"));
  stream.next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), server.port()));
  stream.handshake(asio::ssl::stream_base::client);
  EXPECT_EQ(exchange(stream, bhttp::verb::get, "/s").body(), "secure");

  // Without the CA the handshake is refused.
  asio::ssl::context bare(asio::ssl::context::tls_client);
  bare.set_verify_mode(asio::ssl::verify_peer);
  asio::ssl::stream<tcp::socket> other(ioc, bare);
  other.next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), server.port()));
  beast::error_code ec;
  // The overload with an error code turns the expected failure into a value to check, where the
  // other would throw.
  other.handshake(asio::ssl::stream_base::client, ec);
  EXPECT_TRUE(ec);
}

TEST(FakeServer, WebSocketEchoesGreetsAndRecords) {
  FakeServer server;
  // The server sends the greeting on its own after the handshake, so the first read returns it
  // before the client has written anything.
  server.websocket("/ws", WsRoute{.greeting = {Frame{FrameKind::Text, "hello"}}});
  asio::io_context ioc;
  beast::websocket::stream<tcp::socket> ws(ioc);
  ws.next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), server.port()));
  ws.handshake("127.0.0.1", "/ws");
  beast::flat_buffer buffer;
  ws.read(buffer);
  EXPECT_EQ(beast::buffers_to_string(buffer.data()), "hello");
  // read appends to the buffer, so without this the echo would be compared with "hello" still in
  // front of it.
  buffer.clear();
  // The default kind is text. Sending binary shows that the echo keeps the kind of the message,
  // not just its bytes.
  ws.binary(true);
  ws.write(asio::buffer(std::string("\x01\x02", 2)));
  ws.read(buffer);
  EXPECT_FALSE(ws.got_text());
  EXPECT_EQ(beast::buffers_to_string(buffer.data()), std::string("\x01\x02", 2));
  // Only the client's message counts: the greeting went the other way.
  ASSERT_EQ(server.ws_received().size(), 1u);
  server.ws_close_all(1001, "bye");
  buffer.clear();
  beast::error_code ec;
  // The server's close frame ends the read with the error closed, and its code can then be read
  // from reason().
  ws.read(buffer, ec);
  EXPECT_EQ(ec, beast::websocket::error::closed);
  EXPECT_EQ(ws.reason().code, 1001);
}

// The bytes of a server's frames, by the WebSocket wire's header layout: FIN and the opcode, then
// the length in 7 bits, or 126 and 16 bits, or 127 and 64 bits (big-endian), no mask.
TEST(FakeServer, ServerWireFramesAMessageAsItsFragmentBytesSay) {
  // The sizes force the longer length forms: 200 is above 125, the most that 7 bits may state
  // here, and 70,000 is above the 65,535 that fit in 16 bits.
  const std::string two_hundred(200, 'y');
  const std::string seventy_thousand(70'000, 'z');
  struct Case {
    const char* what;
    Frame frame;
    std::string wire;
  };
  // The third value of a frame is the most bytes per fragment, and 0 means no splitting. "abc" by
  // two gives 01 02 "ab", text without FIN, then 80 01 "c", FIN with the continuation opcode. 200
  // is 00 c8 and 70,000 is 01 11 70 after five zero bytes. The literals are split because a hex
  // escape would swallow the letters a to c after it, and explicit lengths keep the zero bytes in
  // the strings.
  const Case cases[] = {
      {"pieces of two", {FrameKind::Text, "abc", 2}, std::string("\x01\x02" "ab" "\x80\x01" "c", 7)},
      {"one binary frame", {FrameKind::Binary, "abc", 0}, std::string("\x82\x03" "abc", 5)},
      {"an empty message", {FrameKind::Text, "", 5}, std::string("\x81\x00", 2)},
      {"a 16-bit length", {FrameKind::Binary, two_hundred, 0}, std::string("\x82\x7e\x00\xc8", 4) + two_hundred},
      {"a 64-bit length",
       {FrameKind::Text, seventy_thousand, 0},
       std::string("\x81\x7f\x00\x00\x00\x00\x00\x01\x11\x70", 10) + seventy_thousand},
  };
  for (const auto& c : cases) EXPECT_EQ(server_wire(c.frame), c.wire) << c.what;
}

}  // namespace
