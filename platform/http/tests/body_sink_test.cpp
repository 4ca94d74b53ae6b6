// A request with a body sink: the final answer's body goes to it piece by piece, in order, and
// the response keeps none of it; the cap counts what it was given; a sink that refuses a piece
// stops the transfer; a redirect's body is never given to it. And IPv6 loopback: an address host
// is fetched as written, a name pinned to an IPv6 address in brackets is fetched there.
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "kova/http/client.hpp"
#include "kova/testkit/fake_server.hpp"
#include "kova/testkit/gzip.hpp"
#include "kova/testkit/tcp_fake.hpp"  // can_listen
#include "test_support.hpp"

using namespace kova;
using namespace std::chrono_literals;
using http::testing::run;
using testkit::FakeServer;
using testkit::Reply;

namespace {

// What a sink was given, and whether it took each piece.
struct Taken {
  std::mutex mu;
  std::string bytes;
  std::size_t pieces = 0;
  std::size_t refuse_past = std::string::npos;  // refuses the piece that would pass this many bytes
};

http::Request with_sink(std::string url, const std::shared_ptr<Taken>& taken) {
  auto request = http::Request::get(std::move(url));
  request.body_sink = [taken](std::string_view piece) {
    std::lock_guard lock(taken->mu);
    if (taken->refuse_past != std::string::npos && taken->bytes.size() + piece.size() > taken->refuse_past) {
      return false;
    }
    taken->bytes.append(piece);
    ++taken->pieces;
    return true;
  };
  return request;
}

std::string counting_body(std::size_t size) {
  std::string body;
  for (std::size_t i = 0; body.size() < size; ++i) body += std::to_string(i) + ",";
  body.resize(size);
  return body;
}

TEST(HttpBodySink, TheSinkHasTheBodyInOrderAndTheResponseKeepsNone) {
  const std::string body = counting_body(3 * 1024 * 1024 + 17);
  FakeServer server;
  server.route("GET", "/length", Reply::text(body, "text/html"));
  Reply chunked = Reply::text(body, "text/html");
  chunked.chunked = true;
  chunked.chunk_bytes = 100'000;
  server.route("GET", "/chunked", chunked);
  server.route("GET", "/gzip", Reply::text(testkit::gzip(body), "text/html").with_header("Content-Encoding", "gzip"));
  server.route("GET", "/empty", Reply::text("", "text/html"));
  // The redirect's own body is not the answer's.
  server.route("GET", "/hop", [](const testkit::RecordedRequest&) {
    Reply r = Reply::text("moved: see /length", "text/html").with_header("Location", "/length");
    r.status = 302;
    return r;
  });
  const auto client = *http::Client::builder().timeout(60s).build();
  struct Case {
    const char* path;
    std::string expected;
  };
  const Case cases[] = {{"/length", body}, {"/chunked", body}, {"/gzip", body}, {"/hop", body}, {"/empty", ""}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto taken = std::make_shared<Taken>();
    auto answer = run(client.send(with_sink(server.base_url() + c.path, taken)));
    ASSERT_TRUE(answer.has_value()) << answer.error().text();
    EXPECT_EQ(answer->status, 200);
    EXPECT_TRUE(answer->body.empty());
    std::lock_guard lock(taken->mu);
    EXPECT_EQ(taken->bytes.size(), c.expected.size());
    EXPECT_TRUE(taken->bytes == c.expected);
    if (!c.expected.empty()) {
      EXPECT_GT(taken->pieces, 1u);
    }
  }
}

TEST(HttpBodySink, TheCapCountsWhatTheSinkWasGivenAndARefusalStopsTheTransfer) {
  FakeServer server;
  Reply endless;
  endless.stream_bytes = std::size_t{1} << 30;  // chunked, no length: only the pieces tell
  server.route("GET", "/endless", endless);
  const auto client = *http::Client::builder().timeout(60s).max_body_bytes(2 * 1024 * 1024).build();

  auto capped = std::make_shared<Taken>();
  auto too_large = run(client.send(with_sink(server.base_url() + "/endless", capped)));
  ASSERT_FALSE(too_large.has_value());
  EXPECT_EQ(too_large.error().kind, http::ErrorKind::TooLarge);
  EXPECT_LE(capped->bytes.size(), std::size_t{2} * 1024 * 1024);

  auto refusing = std::make_shared<Taken>();
  refusing->refuse_past = 256 * 1024;
  auto refused = run(client.send(with_sink(server.base_url() + "/endless", refusing)));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind, http::ErrorKind::Transfer);
  EXPECT_TRUE(refused.error().in_body);
  std::lock_guard lock(refusing->mu);
  EXPECT_LE(refusing->bytes.size(), std::size_t{256} * 1024);
  EXPECT_LT(server.streamed_bytes(), std::size_t{64} << 20);  // the fake was not read to its end
}

TEST(HttpBodySink, ARedirectThatIsTheAnswerKeepsItsShortBodyInTheResponse) {
  FakeServer server;
  server.route("GET", "/moved", [](const testkit::RecordedRequest&) {
    Reply r = Reply::text("moved elsewhere", "text/html").with_header("Location", "/there");
    r.status = 302;
    return r;
  });
  const auto client = *http::Client::builder().timeout(60s).redirect(http::RedirectPolicy::none()).build();
  auto taken = std::make_shared<Taken>();
  auto answer = run(client.send(with_sink(server.base_url() + "/moved", taken)));
  ASSERT_TRUE(answer.has_value()) << answer.error().text();
  EXPECT_EQ(answer->status, 302);
  EXPECT_EQ(answer->body, "moved elsewhere");
  EXPECT_EQ(taken->pieces, 0u);
}

// Both forms of a page on ::1: the address itself, and a name that only a pin resolves (to the
// address in brackets, as libcurl reads it).
TEST(HttpIpv6Loopback, AnAddressHostAndANamePinnedToAnIpv6AddressAreFetched) {
  if (!testkit::can_listen("::1", 0)) GTEST_SKIP() << "no IPv6 loopback here";
  FakeServer server({.address = "::1"});
  server.route("GET", "/page", Reply::text("on six", "text/plain"));
  const std::string port = std::to_string(server.port());
  EXPECT_EQ(server.base_url(), "http://[::1]:" + port);
  const auto client = *http::Client::builder().timeout(60s).build();

  auto literal = run(client.send(http::Request::get(server.base_url() + "/page")));
  ASSERT_TRUE(literal.has_value()) << literal.error().text();
  EXPECT_EQ(literal->body, "on six");

  auto named = http::Request::get("http://six-only.kova-test.invalid:" + port + "/page");
  named.resolve = {"six-only.kova-test.invalid:" + port + ":[::1]"};
  auto pinned = run(client.send(std::move(named)));
  ASSERT_TRUE(pinned.has_value()) << pinned.error().text();
  EXPECT_EQ(pinned->body, "on six");
  ASSERT_EQ(server.request_count(), 2u);
  EXPECT_EQ(server.requests()[1].header("Host"), "six-only.kova-test.invalid:" + port);
}

}  // namespace
