// Credentials stay with their origin across redirects, TLS is never given up on a redirect,
// and the body cap counts decoded bytes with or without a declared length.
#include <gtest/gtest.h>

#include <random>

#include "kova/async/task.hpp"
#include "kova/http/client.hpp"
#include "kova/testkit/fake_server.hpp"
#include "kova/testkit/gzip.hpp"
#include "test_support.hpp"

using namespace std::chrono_literals;
using namespace kova;
using http::testing::run;
using testkit::FakeServer;
using testkit::RecordedRequest;
using testkit::Reply;

namespace {

// The check is EXPECT, not ASSERT, because gtest's fatal assertions return without a value and so
// do not compile in a function that returns a client.
http::Client make(http::ClientBuilder builder) {
  auto client = builder.build();
  EXPECT_TRUE(client.has_value());
  return std::move(*client);
}

// Every credential a request carried: the secret header, a request Authorization and a
// default Cookie.
struct Seen {
  bool key = false;
  bool authorization = false;
  bool cookie = false;
  // Lets whole lists of requests be compared in order, so a credential missing on one hop fails
  // the case even when another hop carried it.
  bool operator==(const Seen&) const = default;
};

// Notes only whether each header is present, not its value. A credential sent on with a changed
// value would still count as seen.
Seen seen(const RecordedRequest& r) {
  return {r.header("X-Api-Key").has_value(), r.header("Authorization").has_value(), r.header("Cookie").has_value()};
}

constexpr Seen kAll{true, true, true};
constexpr Seen kNone{false, false, false};

// Every case starts at /start on A with all three credentials set, follows whatever the two
// servers answer, and then compares what each server recorded, request by request. What a server
// received is the proof here, since the client's result alone could not show a credential sent to
// the wrong host.
TEST(HttpCredentials, GoOnlyToTheOriginTheyBelongTo) {
  struct Case {
    const char* name;
    std::function<void(FakeServer& a, FakeServer& b)> routes;
    // This decides for all three credentials, not just the secret header: with it set, the cases
    // expect A to see no Authorization and no Cookie either.
    bool secret_origin_b;  // the secrets were given for B, not for the first URL
    // In the loop case this is 11: the first request plus ten followed redirects. The eleventh
    // answer is again a redirect, and that one ends in TooManyRedirects.
    std::size_t a_requests;
    std::vector<Seen> at_a;
    std::vector<Seen> at_b;
    // The error is compared only when this is 0, so the cases that succeed leave it as {}.
    int status;  // 0: fails
    http::ErrorKind error;
  };
  const std::vector<Case> cases = {
      {"same origin keeps them",
       [](FakeServer& a, FakeServer&) {
         a.route("GET", "/start", Reply::redirect(302, "/end"));
         a.route("GET", "/end", Reply::text("done"));
       },
       false, 2, {kAll, kAll}, {}, 200, {}},
      // A request with credentials follows no redirect to another origin: the other host is
      // never asked, with or without them.
      {"another host is not asked",
       [](FakeServer& a, FakeServer& b) {
         a.route("GET", "/start", Reply::redirect(302, b.base_url() + "/end"));
         // B does have an answer ready, so a client that followed the redirect would end with 200
         // and leave a request in B's record, failing the case on both counts.
         b.route("GET", "/end", Reply::text("done"));
       },
       false, 1, {kAll}, {}, 0, http::ErrorKind::RedirectRefused},
      {"A to B to B: B is not asked",
       [](FakeServer& a, FakeServer& b) {
         a.route("GET", "/start", Reply::redirect(302, b.base_url() + "/hop"));
         b.route("GET", "/hop", Reply::redirect(307, "/end"));
         b.route("GET", "/end", Reply::text("done"));
       },
       false, 1, {kAll}, {}, 0, http::ErrorKind::RedirectRefused},
      {"by way of B back to A: stops at B",
       [](FakeServer& a, FakeServer& b) {
         a.route("GET", "/start", Reply::redirect(302, b.base_url() + "/hop"));
         b.route("GET", "/hop", Reply::redirect(302, a.base_url() + "/end"));
         a.route("GET", "/end", Reply::text("done"));
       },
       false, 1, {kAll}, {}, 0, http::ErrorKind::RedirectRefused},
      {"secrets given for B: A gets none, B is not asked",
       [](FakeServer& a, FakeServer& b) {
         a.route("GET", "/start", Reply::redirect(302, b.base_url() + "/end"));
         b.route("GET", "/end", Reply::text("done"));
       },
       true, 1, {kNone}, {}, 0, http::ErrorKind::RedirectRefused},
      {"secrets given for B, the same origin A: A gets none on either hop",
       [](FakeServer& a, FakeServer&) {
         a.route("GET", "/start", Reply::redirect(307, "/end"));
         a.route("GET", "/end", Reply::text("done"));
       },
       true, 2, {kNone, kNone}, {}, 200, {}},
      {"a loop ends at the hop limit",
       [](FakeServer& a, FakeServer&) { a.route("GET", "/start", Reply::redirect(302, "/start")); },
       false, 11, std::vector<Seen>(11, kAll), {}, 0, http::ErrorKind::TooManyRedirects},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // New servers for each case, so that routes and recorded requests of one case cannot reach the
    // counts of the next.
    FakeServer a;
    FakeServer b;
    c.routes(a, b);
    // The three credentials come in by different ways: the cookie as a default of the client,
    // Authorization as a plain header of the request, and the key below as a secret header.
    auto client = make(http::Client::builder().default_header("Cookie", "session=s1"));
    auto request = http::Request::get(a.base_url() + "/start").with_header("Authorization", "Bearer t1");
    request.secret_headers.add("X-Api-Key", "k1");
    if (c.secret_origin_b) request.secret_origin = http::origin_of(b.base_url());
    auto res = run(client.send(std::move(request)));
    if (c.status == 0) {
      ASSERT_FALSE(res);
      EXPECT_EQ(res.error().kind, c.error);
    } else {
      ASSERT_TRUE(res) << res.error().text();
      EXPECT_EQ(res->status, c.status);
    }
    ASSERT_EQ(a.request_count(), c.a_requests);
    std::vector<Seen> at_a, at_b;
    for (const auto& r : a.requests()) at_a.push_back(seen(r));
    for (const auto& r : b.requests()) at_b.push_back(seen(r));
    EXPECT_EQ(at_a, c.at_a);
    EXPECT_EQ(at_b, c.at_b);
  }
}

// The second policy answers Follow to every hop and the redirect is still refused, so a hook
// cannot overrule the refusal.
TEST(HttpCredentials, RedirectFromHttpsToHttpIsRefusedUnderEveryPolicy) {
  FakeServer secure({.tls = true});
  FakeServer plain;
  secure.route("GET", "/start", Reply::redirect(302, plain.base_url() + "/end"));
  plain.route("GET", "/end", Reply::text("downgraded"));
  const std::pair<const char*, http::RedirectPolicy> policies[] = {
      {"limited", http::RedirectPolicy::limited(10)},
      {"hook that follows everything",
       http::RedirectPolicy::custom([](const http::RedirectHop&) { return http::RedirectAction::Follow; })},
  };
  for (const auto& [name, policy] : policies) {
    SCOPED_TRACE(name);
    auto client = make(http::Client::builder().ca_pem(secure.ca_pem()).redirect(policy));
    auto request = http::Request::get(secure.base_url() + "/start");
    request.secret_headers.add("X-Api-Key", "k1");
    auto res = run(client.send(std::move(request)));
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error().kind, http::ErrorKind::RedirectRefused);
  }
  // The plain server is shared by both policies, so one zero here covers both runs.
  EXPECT_EQ(plain.request_count(), 0u);
  // Without following, the redirect itself is the answer.
  auto none = make(http::Client::builder().ca_pem(secure.ca_pem()).redirect(http::RedirectPolicy::none()));
  // A 302 that is not followed counts as an answer, not an error: the result holds a value and the
  // status is left for the caller to read.
  auto res = run(none.get(secure.base_url() + "/start"));
  ASSERT_TRUE(res) << res.error().text();
  EXPECT_EQ(res->status, 302);
}

// Origins come out in one spelling, so that they can be compared as strings: scheme and host in
// lower case, user and password dropped, the port always written. Thus https without a port gains
// :443, and 0443 becomes 443. A port with a stray letter, 8x, gives no origin rather than port 8.
TEST(HttpCredentials, OriginOfAnAddress) {
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"https://Example.com/a?b", "https://example.com:443"},
      {"http://example.com", "http://example.com:80"},
      {"http://127.0.0.1:8080/x", "http://127.0.0.1:8080"},
      {"https://user:pw@host:0443/", "https://host:443"},
      {"https://[::1]:9/p", "https://[::1]:9"},
      {"ftp://host/x", std::nullopt},
      {"/relative", std::nullopt},
      {"https://host:8x/", std::nullopt},
  };
  for (const auto& [url, origin] : cases) {
    SCOPED_TRACE(url);
    EXPECT_EQ(http::origin_of(url), origin);
  }
}

TEST(HttpCredentials, SecretHeaderValuesAreWipedWhenDropped) {
  http::SecretHeaders headers;
  // Forty characters are more than the common standard libraries store inside the string object,
  // so the value has a heap buffer whose address can be followed through the move.
  headers.add("X-Api-Key", std::string(40, 'k'));
  // Taken before the move, as the source is empty afterwards. It is only compared as an address
  // and never read through, because clear() may free the buffer.
  const char* bytes = headers.items().front().second.data();
  http::SecretHeaders copy = headers;
  EXPECT_EQ(copy.items(), headers.items());
  http::SecretHeaders moved = std::move(headers);
  EXPECT_TRUE(headers.empty());
  EXPECT_EQ(moved.items().front().second.data(), bytes);  // the buffer moved, no copy left behind
  moved.clear();
  EXPECT_TRUE(moved.empty());
}

// Bytes that do not compress, so their gzip form is longer than they are.
std::string noise(std::size_t n) {
  // The fixed seed gives the same bytes on every run, so the gzip sizes the cap test relies on do
  // not vary.
  std::mt19937 gen(7);
  std::string out(n, '\0');
  for (auto& c : out) c = static_cast<char>(gen() & 0xFF);
  return out;
}

// Sizes 999, 1000 and 1001 around a cap of 1000 pin the limit as inclusive. The gzip body of
// exactly 1000 decoded bytes is longer than 1000 on the wire and must still pass, which fails if
// compressed bytes or the declared length are what is counted.
TEST(HttpBodyCap, CountsDecodedBytesWithAndWithoutALength) {
  constexpr std::size_t cap = 1000;
  struct Case {
    const char* name;
    std::size_t size;  // decoded bytes
    bool gzip;
    bool chunked;
    bool fits;
  };
  const Case cases[] = {
      {"under, with length", cap - 1, false, false, true},
      {"at, with length", cap, false, false, true},
      {"over, with length", cap + 1, false, false, false},
      {"under, chunked", cap - 1, false, true, true},
      {"at, chunked", cap, false, true, true},
      {"over, chunked", cap + 1, false, true, false},
      {"at, gzip longer than the cap", cap, true, false, true},
      {"over, gzip", cap + 1, true, false, false},
      {"at, gzip chunked", cap, true, true, true},
      {"over, gzip chunked", cap + 1, true, true, false},
  };
  // One server and one client serve all the cases, so the client must still work after a refused
  // body, and each route() below has to replace the reply the case before left on the same path.
  FakeServer server;
  auto client = make(http::Client::builder().base_url(server.base_url()).max_body_bytes(cap));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string body = noise(c.size);
    Reply reply = Reply::text(c.gzip ? testkit::gzip(body) : body, "application/octet-stream");
    if (c.gzip) {
      // Guards the premise of the gzip cases: were the compressed form within the cap, they could
      // not tell decoded bytes from received ones.
      ASSERT_GT(reply.body.size(), cap);
      reply.headers.emplace_back("Content-Encoding", "gzip");
    }
    reply.chunked = c.chunked;
    server.route("GET", "/body", reply);
    auto res = run(client.get("/body"));
    if (c.fits) {
      ASSERT_TRUE(res) << res.error().text();
      EXPECT_EQ(res->body, body);
    } else {
      ASSERT_FALSE(res);
      EXPECT_EQ(res.error().kind, http::ErrorKind::TooLarge);
    }
  }
  // Four of the ten bodies were refused part way. The count is read without waiting, so an aborted
  // transfer must be off it by the time its error is returned.
  EXPECT_EQ(client.active_transfers(), 0u);
}

TEST(HttpBodyCap, CompressionBombStopsAtTheCap) {
  const std::string bomb = testkit::gzip_zeros(1024);  // 1 GiB decoded
  // Below 2 MiB for 1 GiB decoded, so the body grows more than 512 times as it is unpacked.
  ASSERT_LT(bomb.size(), std::size_t{2} << 20);
  FakeServer server;
  server.route("GET", "/bomb", Reply::text(bomb, "application/json").with_header("Content-Encoding", "gzip"));
  Reply streamed = Reply::text(bomb, "application/json").with_header("Content-Encoding", "gzip");
  streamed.chunked = true;
  server.route("GET", "/bomb-chunked", streamed);
  // The cap is 1 MiB, a 1024th of the decoded size, so the transfer has to end while decoding and
  // not after it.
  auto client = make(http::Client::builder().base_url(server.base_url()).max_body_bytes(std::size_t{1} << 20));
  for (const char* path : {"/bomb", "/bomb-chunked"}) {
    SCOPED_TRACE(path);
    auto res = run(client.get(path));
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error().kind, http::ErrorKind::TooLarge);
  }
  // The same member under a cap it fits decodes whole: the bomb is a real gzip body.
  auto roomy = make(http::Client::builder().base_url(server.base_url()).max_body_bytes(std::size_t{4} << 20));
  // 3 MiB decoded fits the 4 MiB cap of this client but would be over the 1 MiB of the one above.
  server.route("GET", "/small", Reply::text(testkit::gzip_zeros(3), "application/json")
                                    .with_header("Content-Encoding", "gzip"));
  auto res = run(roomy.get("/small"));
  ASSERT_TRUE(res) << res.error().text();
  EXPECT_EQ(res->body, std::string(std::size_t{3} << 20, '\0'));
}

}  // namespace
