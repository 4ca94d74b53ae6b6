// The outside-service layer against loopback fakes: the status table and its overrides, the
// body cap, credentials across redirects, the failure log, pacing on a manual clock and
// retries with Retry-After.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <vector>

#include "kova/async/clock.hpp"
#include "kova/async/runtime.hpp"
#include "kova/async/task.hpp"
#include "kova/log/log.hpp"
#include "kova/provider/pacer.hpp"
#include "kova/provider/rest_endpoint.hpp"
#include "kova/testkit/fake_server.hpp"
#include "kova/testkit/gzip.hpp"

namespace kova::provider {
namespace {

using namespace std::chrono_literals;
using testkit::FakeServer;
using testkit::Reply;
using Kind = ProviderErrorKind;

// The base address lets the tests pass a bare path such as "/q". The CA is needed only for a fake
// that serves TLS.
http::Client client_for(const FakeServer& server, std::optional<std::string> ca = std::nullopt) {
  auto b = http::Client::builder();
  b.base_url(server.base_url()).timeout(10s);
  if (ca) b.ca_pem(*ca);
  return b.build().value();
}

RestEndpointOptions options(ProviderId provider, std::size_t cap = 1 << 20) {
  RestEndpointOptions o;
  o.provider = provider;
  o.body_cap = cap;
  o.log = {"kova.test", "request_failed", "url", FailureLog::Address::Site};
  return o;
}

struct RestEndpointTest : ::testing::Test {
  async::Runtime rt{{.worker_threads = 2}};
  // Unwraps two layers. The outer one says that the task ran to its end and is checked here; the
  // inner one is the endpoint's own result, which the tests judge. The token is new and never
  // cancelled, so no failure seen through this helper comes from cancelling.
  RestResult send(const RestEndpoint& endpoint, http::Request request, RestCall call = {}) {
    auto done = rt.block_on(endpoint.send(std::move(request), async::CancellationToken(), std::move(call)));
    EXPECT_TRUE(done.has_value());
    return std::move(*done);
  }
};

TEST_F(RestEndpointTest, StatusTableWithProviderRows) {
  FakeServer server;
  // The wanted status travels in the query: for "s=404", substr(2) skips "s=" and leaves "404".
  // One route can then serve the whole table.
  server.route("GET", "/status", [](const testkit::RecordedRequest& r) {
    return Reply::status_only(std::stoi(r.query.substr(2)));
  });
  // A provider whose rows differ from the common ones.
  auto own = StatusTable::standard();
  // map replaces single rows of the standard table and answer(304) turns a failure into a success.
  // Rows that are not named keep their common rule, which is why 403 and 409 are the same in both
  // columns.
  own.map(401, {Kind::Unauthorized, true}).map(404, {Kind::InstrumentNotFound, false}).answer(304);
  const RestEndpoint common(client_for(server), options(ProviderId::Cftc));
  auto with_rows = options(ProviderId::YFinance);
  with_rows.statuses = own;
  const RestEndpoint provider(client_for(server), with_rows);
  struct Case {
    int status;
    std::optional<ErrorRule> common;  // none: answered
    std::optional<ErrorRule> own;
  };
  const Case cases[] = {
      {200, std::nullopt, std::nullopt},
      {204, std::nullopt, std::nullopt},
      {304, ErrorRule{Kind::Unavailable, true}, std::nullopt},
      {400, ErrorRule{Kind::InvalidRequest, false}, ErrorRule{Kind::InvalidRequest, false}},
      {401, ErrorRule{Kind::Unauthorized, false}, ErrorRule{Kind::Unauthorized, true}},
      {403, ErrorRule{Kind::Unauthorized, false}, ErrorRule{Kind::Unauthorized, false}},
      {404, ErrorRule{Kind::InvalidRequest, false}, ErrorRule{Kind::InstrumentNotFound, false}},
      {409, ErrorRule{Kind::Unavailable, true}, ErrorRule{Kind::Unavailable, true}},
      {429, ErrorRule{Kind::RateLimited, true}, ErrorRule{Kind::RateLimited, true}},
      {500, ErrorRule{Kind::Unavailable, true}, ErrorRule{Kind::Unavailable, true}},
      {503, ErrorRule{Kind::Unavailable, true}, ErrorRule{Kind::Unavailable, true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    // The same status goes through both endpoints, so a row that leaked from one table into the
    // other would show up at once.
    for (const auto& [endpoint, expected] : {std::pair{&common, c.common}, std::pair{&provider, c.own}}) {
      auto got = send(*endpoint, http::Request::get("/status").with_query("s", std::to_string(c.status)));
      if (!expected) {
        ASSERT_TRUE(got) << got.error().error.text();
        EXPECT_EQ(got->status, c.status);
        continue;
      }
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().failure, RestFailure::Status);
      EXPECT_EQ(got.error().status, c.status);
      // The provider in the error comes from the endpoint's options, Cftc for the common one and
      // YFinance for the other.
      EXPECT_EQ(got.error().error,
                (ProviderError{expected->retryable, *endpoint->provider(), expected->kind}));
    }
  }
}

TEST_F(RestEndpointTest, BodyCapFailsTheSameWayForEveryShapeOfBody) {
  constexpr std::size_t cap = 4096;
  FakeServer server;
  // The cap is inclusive: 4096 bytes pass and 4097 fail. The two bodies differ by that one byte so
  // that an off-by-one in the comparison is caught.
  const std::string at(cap, 'a');
  const std::string over(cap + 1, 'a');
  // A chunked answer carries no Content-Length, so its size is known only by counting while it is
  // read.
  auto chunked = [](std::string body) {
    Reply r = Reply::json(std::move(body));
    r.chunked = true;
    return r;
  };
  // The cap counts decoded bytes. 4097 equal letters compress to far less than 4096, so a check of
  // the size on the wire would let them through.
  auto gzipped = [](std::string body) {
    return Reply::json(testkit::gzip(body)).with_header("Content-Encoding", "gzip");
  };
  server.route("GET", "/under", Reply::json(std::string(cap - 1, 'a')));
  server.route("GET", "/at", Reply::json(at));
  server.route("GET", "/over", Reply::json(over));
  server.route("GET", "/at-chunked", chunked(at));
  server.route("GET", "/over-chunked", chunked(over));
  server.route("GET", "/at-gzip", gzipped(at));
  server.route("GET", "/over-gzip", gzipped(over));
  server.route("GET", "/bomb", Reply::json(testkit::gzip_zeros(1024)).with_header("Content-Encoding", "gzip"));
  // Offers 256 MiB (256 << 20 bytes), so that reading to the end first and checking the size
  // afterwards would show in the byte count at the end of the test.
  server.route("GET", "/stream", Reply{.stream_bytes = std::size_t{256} << 20});
  // An oversized body follows the rule for unreadable ones: the kind stays MalformedResponse and
  // only the retryable flag follows the option. Running both values shows that the flag is not
  // fixed.
  for (const bool retryable : {true, false}) {
    auto o = options(ProviderId::LondonStrategicEdge, cap);
    o.failures.unreadable_retryable = retryable;
    const RestEndpoint endpoint(client_for(server), o);
    for (const char* path : {"/under", "/at", "/at-chunked", "/at-gzip"}) {
      SCOPED_TRACE(path);
      auto got = send(endpoint, http::Request::get(path));
      ASSERT_TRUE(got) << got.error().error.text();
      EXPECT_LE(got->body.size(), cap);
    }
    // Starts after the good requests and is new for each pass, so the five events counted below
    // belong to the five oversized paths.
    log::Capture capture;
    for (const char* path : {"/over", "/over-chunked", "/over-gzip", "/bomb", "/stream"}) {
      SCOPED_TRACE(path);
      auto got = send(endpoint, http::Request::get(path));
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().failure, RestFailure::TooLarge);
      EXPECT_EQ(got.error().error, (ProviderError{retryable, ProviderId::LondonStrategicEdge, Kind::MalformedResponse}));
    }
    EXPECT_EQ(capture.events("response_too_large").size(), 5u);
    // An oversized body has an event of its own. Writing request_failed as well would report one
    // failure twice.
    EXPECT_TRUE(capture.events("request_failed").empty());
  }
  // The two passes offered 512 MiB in all. Staying under 64 MiB shows that the client stops
  // reading soon after the cap; the margin leaves room for data already in the socket buffers.
  EXPECT_LT(server.streamed_bytes(), std::size_t{64} << 20);
  // A call may name its own cap (a document, a media file).
  const RestEndpoint endpoint(client_for(server), options(ProviderId::SecEdgar, cap));
  RestCall call;
  // The call's cap of 4097 replaces the endpoint's 4096, so the body that failed above now fits
  // exactly.
  call.body_cap = cap + 1;
  EXPECT_TRUE(send(endpoint, http::Request::get("/over"), call));
}

TEST_F(RestEndpointTest, SecretHeadersNeverLeaveTheirOrigin) {
  struct Case {
    const char* name;
    // Sets up both fakes, since a redirect to the second one needs its base address, which is
    // known only once it runs.
    std::function<void(FakeServer& first, FakeServer& second)> routes;
    bool answered;
    bool redirected;  // refused as a redirect to another address
  };
  const Case cases[] = {
      {"same origin",
       [](FakeServer& a, FakeServer&) {
         a.route("GET", "/q", Reply::redirect(302, "/r"));
         a.route("GET", "/r", Reply::json("{}"));
       },
       true, false},
      // A keyed request is not carried to another host: its keyless answer is not the service's.
      {"other host",
       [](FakeServer& a, FakeServer& b) {
         a.route("GET", "/q", Reply::redirect(302, b.base_url() + "/r"));
         b.route("GET", "/r", Reply::json("{}"));
       },
       false, true},
      {"A to B to B",
       [](FakeServer& a, FakeServer& b) {
         a.route("GET", "/q", Reply::redirect(302, b.base_url() + "/r"));
         b.route("GET", "/r", Reply::redirect(302, "/s"));
         b.route("GET", "/s", Reply::json("{}"));
       },
       false, true},
      {"loop", [](FakeServer& a, FakeServer&) { a.route("GET", "/q", Reply::redirect(302, "/q")); }, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeServer first;
    FakeServer second;
    c.routes(first, second);
    auto o = options(ProviderId::LondonStrategicEdge);
    o.secret_headers.add("x-api-key", "lse-key");
    // Only the origin of this address counts. The path /vault matches none of the requests, and
    // the key is still sent to /q and /r.
    o.secret_origin = first.base_url() + "/vault";
    const RestEndpoint endpoint(client_for(first), o);
    log::Capture capture;
    auto got = send(endpoint, http::Request::get(first.base_url() + "/q"));
    EXPECT_EQ(got.has_value(), c.answered);
    if (!got) {
      EXPECT_EQ(got.error().redirected(), c.redirected);
    }
    // Holds for the hops after the first one too: in the same-origin case the key must arrive at
    // /q and again at /r.
    for (const auto& r : first.requests()) EXPECT_EQ(r.header("x-api-key"), "lse-key");
    if (c.redirected) {
      // Refusing has to come before connecting. A check made after the second host had been asked
      // would already have given the request away.
      EXPECT_EQ(second.request_count(), 0u);
    }
    for (const auto& r : second.requests()) EXPECT_FALSE(r.header("x-api-key").has_value());
    for (const auto& line : capture.lines()) EXPECT_EQ(line.find("lse-key"), std::string::npos) << line;
  }
  // An address of another origin never gets them, not even on its first hop.
  FakeServer own;
  FakeServer other;
  other.route("GET", "/q", Reply::json("{}"));
  auto o = options(ProviderId::Alpaca);
  o.secret_headers.add("APCA-API-KEY-ID", "id");
  o.secret_origin = own.base_url();
  const RestEndpoint endpoint(client_for(own), o);
  // Here the address itself points elsewhere and there is no redirect. The request goes out and is
  // answered, but without the key, because its origin is not secret_origin.
  ASSERT_TRUE(send(endpoint, http::Request::get(other.base_url() + "/q")));
  EXPECT_FALSE(other.requests().front().header("APCA-API-KEY-ID").has_value());
}

TEST_F(RestEndpointTest, RedirectFromHttpsToHttpFailsAsATransportFailure) {
  FakeServer secure({.tls = true});
  FakeServer plain;
  // Leads from TLS to plain HTTP, where the key would travel unencrypted.
  secure.route("GET", "/q", Reply::redirect(302, plain.base_url() + "/r"));
  plain.route("GET", "/r", Reply::json("{}"));
  auto o = options(ProviderId::Finnhub);
  o.secret_headers.add("X-Finnhub-Token", "fh-key");
  o.secret_origin = secure.base_url();
  const RestEndpoint endpoint(client_for(secure, secure.ca_pem()), o);
  log::Capture capture;
  auto got = send(endpoint, http::Request::get("/q"));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().failure, RestFailure::Transport);
  // The cause tells this refusal apart from a connection that could not be made, which is a
  // Transport failure too.
  EXPECT_EQ(got.error().cause, http::ErrorKind::RedirectRefused);
  // Asking again would only be sent down again.
  EXPECT_EQ(got.error().error, (ProviderError{false, ProviderId::Finnhub, Kind::Unavailable, true}));
  EXPECT_EQ(plain.request_count(), 0u);
  // One line for one request, so the refused redirect is not logged once as a redirect and again
  // as a failure.
  ASSERT_EQ(capture.events("request_failed").size(), 1u);
}

// A keyed request, and one with a body, redirected to another port: the other host gets
// nothing, the failure says it was a redirect to another address under the provider's rule, and
// a retry rule does not ask again.
TEST_F(RestEndpointTest, ARedirectToAnotherAddressIsItsOwnFailure) {
  struct Case {
    const char* name;
    bool keyed;
    bool body;
  };
  // Either a key or a body is enough to stop the redirect. The first two rows test them one at a
  // time and the third together.
  const Case cases[] = {{"keyed GET", true, false}, {"keyless POST", false, true}, {"keyed POST", true, true}};
  for (const auto& c : cases) {
    // By the HTTP standard, 307 and 308 keep the method and the body, so following one would post
    // the same order to the other host.
    for (const int status : {307, 308}) {
      SCOPED_TRACE(std::string(c.name) + ", " + std::to_string(status));
      FakeServer own;
      FakeServer other;
      own.route("*", "/q", Reply::redirect(status, other.base_url() + "/q"));
      other.route("*", "/q", Reply::json(R"({"account":"PA1"})"));
      auto o = options(ProviderId::Alpaca);
      if (c.keyed) o.secret_headers.add("APCA-API-KEY-ID", "alpaca-id");
      o.secret_origin = own.base_url();
      // Allows three attempts and lists both statuses on purpose. The single request counted below
      // then shows that a redirect failure overrides the retry rule, not that the rule had nothing
      // to match.
      o.retry = RetryRule{3, {307, 308}};
      o.failures.redirected = {Kind::InvalidRequest, false};
      const RestEndpoint endpoint(client_for(own), o);
      log::Capture capture;
      auto request = c.body ? http::Request::post("/q", R"({"qty":"1"})", "application/json") : http::Request::get("/q");
      auto got = send(endpoint, std::move(request));
      ASSERT_FALSE(got);
      EXPECT_TRUE(got.error().redirected());
      EXPECT_EQ(got.error().failure, RestFailure::Transport);
      // The kind and the first flag come from failures.redirected set above. The last flag marks
      // the error as a redirect, so it can still be recognised when only the ProviderError is
      // passed on.
      EXPECT_EQ(got.error().error, (ProviderError{false, ProviderId::Alpaca, Kind::InvalidRequest, true}));
      // The first host did receive the request, but it answered with a redirect, so the failure is
      // not reported as one that may have been acted on.
      EXPECT_FALSE(got.error().sent);
      EXPECT_EQ(own.request_count(), 1u);
      EXPECT_EQ(other.request_count(), 0u);
      for (const auto& line : capture.lines()) EXPECT_EQ(line.find("alpaca-id"), std::string::npos) << line;
    }
  }
  EXPECT_EQ(redirect_text("LSE"), "LSE answered with a redirect to another address");
}

// A redirect the client does not follow (300, 305, 399 with a Location, or any 3xx a request
// declines) is named as a redirect under the provider's rule, never asked again; a 3xx that says
// nowhere to go, or 304, is the status it is; a table that answers 3xx hands the answer over.
TEST_F(RestEndpointTest, EveryRedirectTheClientDoesNotFollowIsNamedAsOne) {
  struct Case {
    int status;
    bool location;
    bool follows;      // the request follows redirects
    bool answers_3xx;  // the status table hands 300-399 to the caller
    bool redirected;
  };
  // The last three rows are the limits of the rule: 302 without a Location names no target, 304 is
  // no redirect even with a Location, and the answered 300 is handed over as a success.
  const Case cases[] = {
      {300, true, true, false, true},   {305, true, true, false, true},   {399, true, true, false, true},
      {307, true, false, false, true},  {302, false, true, false, false}, {304, true, true, false, false},
      {300, true, true, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + (c.location ? " with" : " without") + " a Location" +
                 (c.follows ? "" : ", not followed") + (c.answers_3xx ? ", answered" : ""));
    FakeServer own;
    FakeServer other;
    Reply reply = Reply::status_only(c.status);
    // The target is another origin with a route that would answer, so a redirect followed by
    // mistake would show up in that fake's request count.
    if (c.location) reply.headers = {{"Location", other.base_url() + "/q"}};
    own.route("GET", "/q", reply);
    other.route("GET", "/q", Reply::json("{}"));
    auto o = options(ProviderId::Finnhub);
    o.secret_headers.add("X-Finnhub-Token", "fh-key");
    o.secret_origin = own.base_url();
    // Lists the status of each row, so the rule alone would ask again. For the rows named as
    // redirects the count below must still be 1.
    o.retry = RetryRule{3, {300, 302, 304, 305, 307, 399}};
    o.failures.redirected = {Kind::InvalidRequest, false};
    if (c.answers_3xx) o.statuses.answer(300, 399);
    const RestEndpoint endpoint(client_for(own), o);
    auto request = http::Request::get("/q");
    request.follow_redirects = c.follows;
    log::Capture capture;
    auto got = send(endpoint, std::move(request));
    EXPECT_EQ(other.request_count(), 0u);
    // Logged as the redirect it is, once; any other answer is the caller's to log.
    const auto lines = capture.lines("kova.test");
    // Only a redirect failure writes a line here. A plain error status such as the bare 302 comes
    // back without a log entry, and the caller decides what to write.
    if (c.redirected) {
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_TRUE(lines[0].starts_with("event=request_failed url=")) << lines[0];
      EXPECT_TRUE(lines[0].ends_with(" error=\"redirect refused: a " + std::to_string(c.status) + " is not followed\""))
          << lines[0];
    } else {
      EXPECT_TRUE(lines.empty()) << lines.front();
    }
    if (c.answers_3xx) {
      ASSERT_TRUE(got);
      EXPECT_EQ(got->status, c.status);
      // An answered status has no error to look at, so the checks below do not apply.
      continue;
    }
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().redirected(), c.redirected);
    // The redirect was never tried, so the failure is Status. One that the client starts to follow
    // and then refuses is Transport with the cause RedirectRefused.
    EXPECT_EQ(got.error().failure, RestFailure::Status);
    EXPECT_EQ(got.error().status, c.status);
    if (c.redirected) {
      EXPECT_EQ(got.error().error, (ProviderError{false, ProviderId::Finnhub, Kind::InvalidRequest, true}));
      EXPECT_EQ(own.request_count(), 1u);
    }
  }
}

TEST_F(RestEndpointTest, TransportFailuresAreLoggedWithoutQueryOrSecret) {
  // Borrows a port from a fake that is then destroyed. Nothing listens there any more, so
  // connecting fails without an outside address.
  std::uint16_t dead = 0;
  {
    FakeServer gone;
    dead = gone.port();
  }
  const std::string base = "http://127.0.0.1:" + std::to_string(dead);
  auto o = options(ProviderId::DoltHub);
  o.secret_headers.add("Authorization", "Bearer hidden");
  o.secret_origin = base;
  o.failures.transport = {Kind::Unavailable, false};
  // This client has no base address, so the requests below spell out the full one.
  const RestEndpoint endpoint(http::Client::builder().connect_timeout(2s).build().value(), o);
  log::Capture capture;
  // Puts query text in by both ways, in the address itself and through with_query, since the log
  // must drop both.
  auto got = send(endpoint, http::Request::get(base + "/sql?q=select+secret").with_query("crumb", "c1"));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().error, (ProviderError{false, ProviderId::DoltHub, Kind::Unavailable}));
  EXPECT_EQ(got.error().cause, http::ErrorKind::Connect);
  EXPECT_FALSE(got.error().in_body);
  // No connection was made, so nothing can have reached the service and a caller may repeat the
  // request without doing it twice.
  EXPECT_FALSE(got.error().sent);
  auto lines = capture.lines("kova.test");
  ASSERT_EQ(lines.size(), 1u);
  // The port is missing along with the query, as the Site form leaves both out.
  EXPECT_TRUE(lines[0].starts_with("event=request_failed url=http://127.0.0.1/sql error=")) << lines[0];
  for (const char* hidden : {"select", "crumb", "c1", "hidden"}) EXPECT_EQ(lines[0].find(hidden), std::string::npos);

  // The call's own event and fields; a quiet call writes nothing.
  RestCall call;
  call.log_event = "chain_request_failed";
  // The call's fields take the place of the url field: the line reads ticker=AAPL and then the
  // error, with no address in it.
  call.log_fields = {{"ticker", "AAPL"}};
  (void)send(endpoint, http::Request::get(base + "/x"), call);
  RestCall quiet;
  quiet.quiet = true;
  (void)send(endpoint, http::Request::get(base + "/x"), quiet);
  lines = capture.lines("kova.test");
  // Three requests have failed by now but only two lines exist, so the quiet call added none.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(lines[1].starts_with("event=chain_request_failed ticker=AAPL error=")) << lines[1];
}

// The status decides first: an error status whose body breaks off or stalls is that status,
// retried as it is, whether a broken body otherwise counts as unreadable or as no answer; a
// good status whose body breaks off stays the broken body's.
TEST_F(RestEndpointTest, AnErrorStatusWhoseBodyBreaksOffIsThatStatus) {
  struct Case {
    int status;
    bool stalled;
    bool broken_body_unreadable;
    Kind kind;
    RestFailure failure;
    // How often the server is asked: 2 where the retry rule lists the status, 1 for 404 and for
    // 200, which it does not list.
    std::size_t requests;
  };
  const Case cases[] = {
      {500, false, true, Kind::Unavailable, RestFailure::Status, 2},
      {503, true, true, Kind::Unavailable, RestFailure::Status, 2},
      {503, false, false, Kind::Unavailable, RestFailure::Status, 2},
      {429, true, true, Kind::RateLimited, RestFailure::Status, 2},
      {404, false, true, Kind::InvalidRequest, RestFailure::Status, 1},
      {200, false, true, Kind::MalformedResponse, RestFailure::Unreadable, 1},
      {200, true, true, Kind::MalformedResponse, RestFailure::Unreadable, 1},
      {200, false, false, Kind::Unavailable, RestFailure::Transport, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.status) + (c.stalled ? " stalled" : " cut") +
                 (c.broken_body_unreadable ? " unreadable" : " transport"));
    FakeServer server;
    Reply reply = Reply::text(std::string(400, 'x'));
    reply.status = c.status;
    // The status line and headers arrive whole, then only 10 of the 400 body bytes. The failure
    // therefore comes after the status is known.
    reply.cut_after = 10;
    // When held, the connection stays open and silent until the client's time limit; otherwise it
    // closes at the cut. The two reach the client as different errors but must end alike.
    reply.hold_after_cut = c.stalled;
    server.route("GET", "/q", reply);
    auto o = options(ProviderId::LondonStrategicEdge);
    // Decides only the rows with a good status: true gives MalformedResponse and Unreadable, false
    // gives Unavailable and Transport. For 503 both values give the same Status failure.
    o.failures.broken_body_unreadable = c.broken_body_unreadable;
    // Two attempts in all, with pauses held to 1 ms so that the retried rows add almost no
    // waiting.
    o.retry = RetryRule{2, {429, 500, 503}, 1ms, 1ms, 1ms, false};
    // A stalled body ends only through this limit. At 400 ms a retried row waits for it twice, so
    // a longer one would slow the test.
    const RestEndpoint endpoint(http::Client::builder().base_url(server.base_url()).timeout(400ms).build().value(), o);
    auto got = send(endpoint, http::Request::get("/q"));
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().error.kind, c.kind);
    EXPECT_EQ(got.error().failure, c.failure);
    if (c.failure == RestFailure::Status) {
      EXPECT_EQ(got.error().status, c.status);
    }
    EXPECT_EQ(server.request_count(), c.requests);
  }
}

// A body cut after the status came in is a transport failure that says the service answered.
TEST_F(RestEndpointTest, ABodyCutAfterTheStatusIsATransportFailureInTheBody) {
  FakeServer server;
  auto reply = Reply::json(R"({"id":"a-1","status":"accepted"})");
  reply.cut_after = 8;
  server.route("POST", "/v2/orders", reply);
  const RestEndpoint endpoint(client_for(server), options(ProviderId::Alpaca));
  log::Capture capture;
  auto got = send(endpoint, http::Request::post("/v2/orders", "{}", "application/json"));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().failure, RestFailure::Transport);
  // options() leaves the broken-body rule at its default, so the cut counts as Transport here and
  // not as Unreadable.
  EXPECT_TRUE(got.error().in_body);
}

// A request that went out and got no answer in time may have been acted on: the failure says so.
TEST_F(RestEndpointTest, ATimeOutAfterTheRequestWentOutSaysItWasSent) {
  FakeServer server;
  server.route("POST", "/v2/orders", Reply{.never = true});
  // The short limit is the only thing that ends the request, since the route never answers.
  const RestEndpoint endpoint(http::Client::builder().base_url(server.base_url()).timeout(300ms).build().value(),
                              options(ProviderId::Alpaca));
  auto got = send(endpoint, http::Request::post("/v2/orders", "{}", "application/json"));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().failure, RestFailure::Transport);
  EXPECT_EQ(got.error().cause, http::ErrorKind::TimedOut);
  // The time ran out after the request was on its way. Sending the order again on this error could
  // place it twice, which is why it differs from a failed connection, where sent is false.
  EXPECT_TRUE(got.error().sent);
  EXPECT_FALSE(got.error().in_body);
}

TEST_F(RestEndpointTest, CancelledBeforeOrDuringTheRequest) {
  FakeServer server;
  server.route("GET", "/never", Reply{.never = true});
  auto o = options(ProviderId::SecEdgar);
  o.failures.cancelled = {Kind::Cancelled, false};
  const RestEndpoint endpoint(client_for(server), o);
  async::CancellationToken fired;
  // The token is cancelled before send is called. The request count of 0 below shows that it is
  // checked before anything goes out.
  fired.cancel();
  auto early = rt.block_on(endpoint.send(http::Request::get("/never"), fired));
  // Cancelling is an ordinary result: the task itself ends well, so the outer layer holds a value,
  // and only the inner one is an error.
  ASSERT_TRUE(early && !*early);
  EXPECT_EQ(early->error().failure, RestFailure::Cancelled);
  EXPECT_EQ(early->error().error, (ProviderError{false, ProviderId::SecEdgar, Kind::Cancelled}));
  EXPECT_EQ(server.request_count(), 0u);
  async::CancellationToken token;
  auto pending = rt.spawn(endpoint.send(http::Request::get("/never"), token));
  // Waits until the server has the request. Without this the cancel could come before the send,
  // and the second half would test the first case again.
  ASSERT_TRUE(server.wait_for_requests(1));
  token.cancel();
  auto late = pending.join_blocking();
  ASSERT_TRUE(late && !*late);
  EXPECT_EQ(late->error().failure, RestFailure::Cancelled);
}

TEST(RetryPause, RetryAfterStepsAndClamps) {
  // Without a usable header the pause is step times (attempt + 1): 750 ms for attempt 0 and 1500
  // ms for attempt 1. A header pause is held between 500 ms and 5 s, so "0" becomes 500 ms and
  // "30" becomes 5 s.
  RetryRule rule;
  rule.max_attempts = 3;
  rule.step = 750ms;
  rule.min_pause = 500ms;
  rule.max_pause = 5s;
  struct Case {
    std::optional<std::string_view> header;
    std::size_t attempt;
    async::Duration pause;
  };
  // A minus sign, a date, a lone plus and a number too large for 64 bits all fall back to the
  // step. 18446744073709551615 is the largest 64-bit value: it still counts as a number and must
  // be cut to 5 s without overflowing. "3" at attempt 1 stays 3 s, so the header is not
  // multiplied.
  const Case cases[] = {
      {std::nullopt, 0, 750ms}, {std::nullopt, 1, 1500ms}, {"0", 0, 500ms},       {"30", 0, 5s},
      {"+2", 0, 2s},            {"-2", 0, 750ms},          {"", 1, 1500ms},       {"+", 0, 750ms},
      {"Wed, 21 Oct 2015 07:28:00 GMT", 0, 750ms},        {"99999999999999999999", 0, 750ms},
      {"18446744073709551615", 0, 5s},                    {"3", 1, 3s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header.value_or("(none)"));
    EXPECT_EQ(retry_pause(rule, c.header, c.attempt), c.pause);
  }
}

// Time stands still until a test calls advance(). The clock is declared before the runtime because
// members are built in that order and the runtime is given the clock.
struct ManualClockTest : ::testing::Test {
  std::shared_ptr<async::ManualClock> clock = std::make_shared<async::ManualClock>();
  async::Runtime rt{{.worker_threads = 2, .clock = clock}};
};

TEST_F(ManualClockTest, PacerSpacesStartsAndNeverWaitsForAnswers) {
  // The limit of 8 is above the six tasks, so with no place ever given back only the gap can hold
  // a start up.
  Pacer pacer({.min_gap = 200ms, .max_in_flight = 8});
  std::mutex mu;
  std::vector<async::Duration> starts;
  std::vector<PacerSlot> held;  // silent answers: nobody releases a place
  const auto origin = clock->now();
  std::vector<async::JoinHandle<void>> tasks;
  for (int i = 0; i < 6; ++i) {
    // The lambda takes parameters instead of capturing. A coroutine keeps its parameters in its
    // own frame, while captures live in the lambda object, which is gone before the task resumes.
    tasks.push_back(rt.spawn([](Pacer& pacer, std::mutex& mu, std::vector<async::Duration>& starts,
                                std::vector<PacerSlot>& held, async::Instant origin) -> async::Task<void> {
      auto slot = co_await pacer.admit(async::CancellationToken());
      std::lock_guard lock(mu);
      starts.push_back(async::now() - origin);
      held.push_back(std::move(*slot));
    }(pacer, mu, starts, held, origin)));
  }
  auto started = [&] {
    std::lock_guard lock(mu);
    return starts.size();
  };
  // Time moves only after start n is recorded and the next task is asleep. Advancing earlier could
  // let a task read the clock after the step and record a start 200 ms late.
  for (std::size_t n = 1; n < 6; ++n) {
    ASSERT_TRUE(testkit::wait_until([&] { return started() == n; }));
    ASSERT_TRUE(clock->wait_for_sleepers(1));
    clock->advance(200ms);
  }
  for (auto& t : tasks) ASSERT_TRUE(t.join_blocking());
  std::lock_guard lock(mu);
  EXPECT_EQ(starts, (std::vector<async::Duration>{0ms, 200ms, 400ms, 600ms, 800ms, 1000ms}));
}

// An admission, with when it came after `origin`.
async::Task<std::pair<async::Duration, PacerSlot>> admit(Pacer& pacer, async::Instant origin) {
  auto slot = co_await pacer.admit(async::CancellationToken());
  co_return std::pair{async::now() - origin, std::move(*slot)};
}

// A request that goes out after its admission (its connection set up first) spaces the next
// start from when it went out, also when it goes out while the next one waits; one that says so
// before the next admission moves nothing.
TEST_F(ManualClockTest, PacerSpacesTheNextStartFromWhenARequestWentOut) {
  // A limit of 0 means no limit on places: the first slot is kept throughout, and the later
  // admissions wait only for the gap.
  Pacer pacer({.min_gap = 110ms, .max_in_flight = 0});
  const auto origin = clock->now();
  auto first = rt.block_on(admit(pacer, origin));
  ASSERT_TRUE(first);
  EXPECT_EQ(first->first, 0ms);
  ASSERT_TRUE(first->second.sent_marker());
  clock->advance(30ms);
  first->second.sent_marker()();  // out at 30 ms

  auto second = rt.spawn(admit(pacer, origin));
  ASSERT_TRUE(clock->wait_for_sleepers(1));
  // The first was admitted at 0 ms but went out at 30 ms, so the next start is due at 30 + 110 =
  // 140 ms rather than at 110 ms.
  EXPECT_EQ(clock->next_deadline(), origin + 140ms);
  clock->advance(110ms);
  auto second_in = second.join_blocking();
  ASSERT_TRUE(second_in);
  EXPECT_EQ(second_in->first, 140ms);

  auto third = rt.spawn(admit(pacer, origin));
  ASSERT_TRUE(clock->wait_for_sleepers(1));
  // The second has not said when it went out, so its admission counts: 140 + 110 = 250 ms.
  EXPECT_EQ(clock->next_deadline(), origin + 250ms);
  clock->advance(60ms);
  const auto marker = second_in->second.sent_marker();
  second_in->second = PacerSlot();  // the marker outlives its slot
  marker();  // out at 200 ms, while the third waits
  // The clock reaches 250 ms, the third's old deadline. It wakes, finds that the second went out
  // at 200 ms, and sleeps again until 200 + 110 = 310 ms.
  clock->advance(50ms);
  ASSERT_TRUE(clock->wait_for_sleepers(1));
  EXPECT_EQ(clock->next_deadline(), origin + 310ms);
  EXPECT_FALSE(third.is_finished());
  clock->advance(60ms);
  auto third_in = third.join_blocking();
  ASSERT_TRUE(third_in);
  EXPECT_EQ(third_in->first, 310ms);
  first->second.sent_marker()();  // long before the last admission: nothing moves

  auto fourth = rt.spawn(admit(pacer, origin));
  ASSERT_TRUE(clock->wait_for_sleepers(1));
  // Counted from the third's admission: 310 + 110 = 420 ms. The late call of the first marker at
  // 310 ms has added nothing.
  EXPECT_EQ(clock->next_deadline(), origin + 420ms);
  clock->advance(110ms);
  auto fourth_in = fourth.join_blocking();
  ASSERT_TRUE(fourth_in);
  EXPECT_EQ(fourth_in->first, 420ms);
}

// A request that said it would tell when it goes out holds the next admission until it has gone
// out (the gap then counted from there), until its slot is dropped unsent, or for at most the
// longest set-up wait.
TEST_F(ManualClockTest, PacerWaitsForAnAnnouncedRequestToGoOut) {
  Pacer pacer({.min_gap = 110ms, .max_in_flight = 0});
  const auto origin = clock->now();
  auto first = rt.block_on(admit(pacer, origin));
  ASSERT_TRUE(first);
  // From here on the gap alone is not enough to let the next one in; the pacer also waits for this
  // slot's marker or its end.
  first->second.will_mark_sent();

  // Still setting up at 110 ms: the second waits until the first goes out at 300 ms.
  auto second = rt.spawn(admit(pacer, origin));
  ASSERT_TRUE(clock->wait_for_sleepers(1));
  // Now the gap of 110 ms is over. The second wakes, sees that the first has not gone out, and
  // goes back to sleep.
  clock->advance(110ms);
  ASSERT_TRUE(clock->wait_for_sleepers(1));
  clock->advance(190ms);
  EXPECT_FALSE(second.is_finished());
  first->second.sent_marker()();
  // The worker sets the new deadline of 300 + 110 = 410 ms some time after the marker is called,
  // so the test polls for it instead of reading it once.
  ASSERT_TRUE(testkit::wait_until([&] { return clock->next_deadline() == origin + 410ms; }));
  clock->advance(110ms);
  auto second_in = second.join_blocking();
  ASSERT_TRUE(second_in);
  EXPECT_EQ(second_in->first, 410ms);
  second_in->second.will_mark_sent();

  // The second ends without going out at 600 ms: the third goes then.
  auto third = rt.spawn(admit(pacer, origin));
  ASSERT_TRUE(clock->wait_for_sleepers(1));
  // The clock goes from 410 to 600 ms. The gap ended at 520 ms, so only the announced second
  // request still holds the third back.
  clock->advance(190ms);
  ASSERT_TRUE(clock->wait_for_sleepers(1));
  EXPECT_FALSE(third.is_finished());
  // Dropping the slot wakes the third without any step of the clock. It starts at 600 ms with no
  // new gap, since the second never went out.
  second_in->second = PacerSlot();
  auto third_in = third.join_blocking();
  ASSERT_TRUE(third_in);
  EXPECT_EQ(third_in->first, 600ms);
  third_in->second.will_mark_sent();

  // The third never tells: the fourth waits the longest set-up wait, no more.
  auto fourth = rt.spawn(admit(pacer, origin));
  ASSERT_TRUE(clock->wait_for_sleepers(1));
  // The clock is at 710 ms, where the gap is over. The fourth now waits for the set-up limit,
  // which counts from the third's admission at 600 ms and not from now.
  clock->advance(110ms);
  ASSERT_TRUE(
      testkit::wait_until([&] { return clock->next_deadline() == origin + 600ms + Pacer::kLongestSetUpWait; }));
  // The 110 ms already passed are taken off, so the clock lands exactly on the deadline.
  clock->advance(Pacer::kLongestSetUpWait - 110ms);
  auto fourth_in = fourth.join_blocking();
  ASSERT_TRUE(fourth_in);
  EXPECT_EQ(fourth_in->first, 600ms + Pacer::kLongestSetUpWait);
}

TEST_F(ManualClockTest, PacerHoldsStartsPastTheLimitInFlightUntilAPlaceIsFree) {
  Pacer pacer({.min_gap = 0ms, .max_in_flight = 2});
  auto first = rt.block_on(pacer.admit(async::CancellationToken()));
  auto second = rt.block_on(pacer.admit(async::CancellationToken()));
  // The outer value says that the task finished, the inner one that a slot was granted.
  ASSERT_TRUE(first && *first);
  ASSERT_TRUE(second && *second);
  async::CancellationToken token;
  auto third = rt.spawn(pacer.admit(token));
  auto fourth = rt.spawn(pacer.admit(async::CancellationToken()));
  token.cancel();  // a caller that gives up while waiting loses nothing for the others
  auto gave_up = third.join_blocking();
  ASSERT_TRUE(gave_up);
  // A cancelled wait ends with no slot, so there is no place for the caller to give back.
  EXPECT_FALSE(*gave_up);
  // Both places are still taken, so the third giving up must not let the fourth in. The release on
  // the next line does, and with a gap of 0 no step of the clock is needed.
  EXPECT_FALSE(fourth.is_finished());
  (*first)->release();
  auto got = fourth.join_blocking();
  ASSERT_TRUE(got && *got);
}

TEST_F(ManualClockTest, RetriesAfterTheRetryAfterPauseThenAnswers) {
  FakeServer server;
  // Atomic because the server's route counts it while the test body resets it further down.
  std::atomic<int> calls{0};
  server.route("GET", "/q", [&](const testkit::RecordedRequest&) {
    return ++calls < 3 ? Reply::status_only(429).with_header("Retry-After", "2") : Reply::json("{\"ok\":1}");
  });
  auto o = options(ProviderId::LondonStrategicEdge);
  // Three attempts, retried on 429 only. The values after that are the step, the shortest and the
  // longest pause, so a Retry-After of 2 s lies within the limits and is used unchanged.
  o.retry = RetryRule{3, {429}, 750ms, 500ms, 5s, true};
  o.pacing = PacerOptions{200ms, 8};
  const RestEndpoint endpoint(client_for(server), o);
  auto pending = rt.spawn(endpoint.send(http::Request::get("/q"), async::CancellationToken()));
  // Covers the two pauses between three attempts. The request must have arrived and the pause
  // begun before time moves, or the step could be spent before the sleep starts. At 1999 ms
  // nothing more may go out; the last 1 ms lets the next attempt start. The pacer's gap of 200 ms
  // is long over by then.
  for (std::size_t n = 1; n <= 2; ++n) {
    ASSERT_TRUE(server.wait_for_requests(n));
    ASSERT_TRUE(clock->wait_for_sleepers(1));
    clock->advance(1999ms);
    EXPECT_EQ(clock->sleepers(), 1u);  // the Retry-After pause, not the 750 ms step
    EXPECT_EQ(server.request_count(), n);
    clock->advance(1ms);
  }
  auto got = pending.join_blocking();
  ASSERT_TRUE(got && *got);
  EXPECT_EQ((*got)->body, "{\"ok\":1}");
  EXPECT_EQ(server.request_count(), 3u);

  // Three 429s: RateLimited after the last attempt, with no pause after it.
  calls = -100;
  auto limited = rt.spawn(endpoint.send(http::Request::get("/q"), async::CancellationToken()));
  ASSERT_TRUE(clock->wait_for_sleepers(1));  // the pacer's gap since the last start
  clock->advance(200ms);
  // Requests 4 and 5 are each followed by a 2 s pause. The sixth is the last attempt, and the
  // clock is not moved after it, so a pause there would leave the join below waiting.
  for (std::size_t n = 4; n <= 5; ++n) {
    ASSERT_TRUE(server.wait_for_requests(n));
    ASSERT_TRUE(clock->wait_for_sleepers(1));
    clock->advance(2s);
  }
  auto failed = limited.join_blocking();
  ASSERT_TRUE(failed && !*failed);
  EXPECT_EQ(failed->error().error, (ProviderError{true, ProviderId::LondonStrategicEdge, Kind::RateLimited}));
  // The header's own text is handed on with the error, so a caller can apply a wait of its own
  // after the attempts are used up.
  EXPECT_EQ(failed->error().retry_after, "2");
  EXPECT_EQ(server.request_count(), 6u);
}

}  // namespace
}  // namespace kova::provider
