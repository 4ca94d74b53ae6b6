// The REST exchange against a loopback fake: headers, the status table, 429 retries with
// their pauses, spacing, cancellation, transport failures, and the row envelope.
#include <gtest/gtest.h>

#include <atomic>

#include "kova/async/clock.hpp"
#include "kova/async/task.hpp"
#include "kova/log/log.hpp"
#include "kova/provider/lse/client.hpp"
#include "kova/testkit/fake_server.hpp"
#include "test_support.hpp"

namespace kova::provider::lse {
namespace {

using namespace std::chrono_literals;
using test::parse;

// The REST client is run against a fake TLS server on loopback while a manual clock stands in for
// time. A test starts a call, waits until the client sleeps on the clock, and then moves the clock
// by hand, so pauses are checked to the millisecond without real waiting. That order matters: time
// moved before the sleeper is registered would not count towards its pause. Requests of one client
// share a lock and a spacing of 200 ms, which is why a second call needs the clock moved.
constexpr ProviderId kLse = ProviderId::LondonStrategicEdge;

// The clock is declared before the runtime because the runtime's initializer reads it. Members are
// destroyed in reverse order, so the fixture lets go of the client before the server and runtime
// go down.
struct Fixture {
  std::shared_ptr<async::ManualClock> clock = std::make_shared<async::ManualClock>();
  async::Runtime runtime{async::RuntimeOptions{2, 2, clock}};
  testkit::FakeServer server{{.tls = true}};
  std::shared_ptr<LseClient> client;

  explicit Fixture(std::string key = "test-key") {
    // The base carries the "/vault" prefix, so routes are registered with it while calls pass the
    // path without it. The server's own CA is handed over so that the client accepts its
    // certificate.
    auto built = LseClient::create(key, LseClientOptions{{server.base_url() + "/vault", "wss://127.0.0.1:1"},
                                                         server.ca_pem()});
    // An ASSERT macro can't be used in a constructor, since it returns from the function.
    EXPECT_TRUE(built);
    client = *built;
  }
  // The call is spawned and its handle returned, which leaves the test thread free to move the
  // clock meanwhile.
  async::JoinHandle<ProviderResult<json::Value>> get(std::string path, QueryPairs query = {},
                                                     async::CancellationToken token = {}) {
    return runtime.spawn(client->get(std::move(path), std::move(query), std::move(token)));
  }
  // This fits just the first request of a client. A later one would sleep out the spacing while
  // this thread blocks, and nothing would move the clock.
  ProviderResult<json::Value> get_now(std::string path) { return *get(std::move(path)).join_blocking(); }
};

TEST(LseRestClient, SendsTheKeyAgentAndEncodedQuery) {
  Fixture f;
  f.server.route("GET", "/vault/candles", testkit::Reply::json(R"([1])"));
  auto answer = *f.get("/candles", {{"symbol", "BRK B"}, {"dataset", "stocks&x"}}).join_blocking();
  ASSERT_TRUE(answer);
  const auto request = f.server.requests().at(0);
  EXPECT_EQ(request.header("x-api-key"), "test-key");
  EXPECT_EQ(request.header("User-Agent"), "kova-zirurur/0.1");
  // A blank is sent as %20, and the ampersand is escaped so that it can't split the value into a
  // second pair.
  EXPECT_EQ(request.query, "symbol=BRK%20B&dataset=stocks%26x");
}

TEST(LseRestClient, StatusTable) {
  struct Case {
    int status;
    std::string body;
    std::optional<ProviderError> error;
  };
  // A success status is not enough, the body must parse as JSON: "null" passes and "<html>" is
  // malformed. Client errors are final, while the malformed, 503 and 302 cases may be retried by
  // the caller.
  const Case cases[] = {
      {200, "null", std::nullopt},
      {201, "{}", std::nullopt},
      {200, "", ProviderError{true, kLse, ProviderErrorKind::MalformedResponse}},
      {200, "<html>", ProviderError{true, kLse, ProviderErrorKind::MalformedResponse}},
      {400, "{}", ProviderError{false, kLse, ProviderErrorKind::InvalidRequest}},
      {404, "{}", ProviderError{false, kLse, ProviderErrorKind::InvalidRequest}},
      {401, "{}", ProviderError{false, kLse, ProviderErrorKind::Unauthorized}},
      {403, "{}", ProviderError{false, kLse, ProviderErrorKind::Unauthorized}},
      {503, "{}", ProviderError{true, kLse, ProviderErrorKind::Unavailable}},
      {302, "{}", ProviderError{true, kLse, ProviderErrorKind::Unavailable}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    // Each case gets a fresh client and server: a second probe on the same client would wait for
    // the clock, and the request count has to start from zero.
    Fixture f;
    f.server.route("GET", "/vault/usage", testkit::Reply{.status = c.status, .body = c.body});
    auto probe = *f.runtime.spawn(f.client->probe({})).join_blocking();
    if (c.error) {
      ASSERT_FALSE(probe);
      EXPECT_EQ(probe.error(), *c.error);
    } else {
      EXPECT_TRUE(probe);
    }
    EXPECT_EQ(f.server.request_count(), 1u);  // no retry outside 429
  }
}

TEST(LseRestClient, RetriesRateLimitedAnswersAfterGrowingPauses) {
  Fixture f;
  // The counter is atomic so that the handler may run on a thread other than the test's.
  std::atomic<int> calls{0};
  f.server.route("GET", "/vault/catalog", [&](const testkit::RecordedRequest&) {
    // Calls 1 and 2 are turned away and call 3 is answered.
    return ++calls <= 2 ? testkit::Reply::status_only(429) : testkit::Reply::json("[4]");
  });
  auto call = f.get("/catalog");
  ASSERT_TRUE(f.server.wait_for_requests(1));
  // The request reaching the server doesn't mean that the client is already in its pause, so wait
  // for the sleeper before moving the clock.
  ASSERT_TRUE(f.clock->wait_for_sleepers(1));
  f.clock->advance(749ms);
  EXPECT_EQ(f.clock->sleepers(), 1u);  // the first pause is 750 ms
  f.clock->advance(1ms);
  ASSERT_TRUE(f.server.wait_for_requests(2));
  // The retry adds no spacing wait of its own, as 750 ms have passed since the last start; the
  // sleeper seen here is the next pause.
  ASSERT_TRUE(f.clock->wait_for_sleepers(1));
  f.clock->advance(1499ms);
  EXPECT_EQ(f.clock->sleepers(), 1u);  // the second is 1,500 ms
  f.clock->advance(1ms);
  auto answer = *call.join_blocking();
  ASSERT_TRUE(answer);
  EXPECT_EQ(*answer, parse("[4]"));
  EXPECT_EQ(f.server.request_count(), 3u);
}

TEST(LseRestClient, ThreeRateLimitedAnswersGiveRateLimited) {
  Fixture f;
  f.server.route("GET", "/vault/usage", testkit::Reply::status_only(429).with_header("Retry-After", "0"));
  auto call = f.get("/usage");
  // Three attempts have two pauses between them. The third refusal is returned at once, without
  // another sleep.
  for (int pause = 0; pause < 2; ++pause) {
    ASSERT_TRUE(f.clock->wait_for_sleepers(1));
    f.clock->advance(500ms);  // "0" is raised to the 500 ms floor
  }
  auto answer = *call.join_blocking();
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), (ProviderError{true, kLse, ProviderErrorKind::RateLimited}));
  EXPECT_EQ(f.server.request_count(), 3u);
}

TEST(LseRestClient, RetryAfterForms) {
  struct Case {
    std::optional<std::string_view> header;
    std::size_t attempt;
    std::chrono::milliseconds pause;
  };
  // The attempt counts from zero and matters when the header can't be used: 750 ms, then 1500 ms.
  // A usable number is held between 500 ms and 5 s, so "30" gives 5 s. A negative number, a date
  // or a number too big to read falls back to the attempt's pause; the big one is not cut to 5 s.
  const Case cases[] = {
      {std::nullopt, 0, 750ms}, {std::nullopt, 1, 1500ms}, {"0", 0, 500ms},   {"30", 0, 5s},
      {"+2", 0, 2s},            {"-2", 0, 750ms},          {"+", 1, 1500ms}, {"Wed, 21 Oct 2015 07:28:00 GMT", 0, 750ms},
      {"99999999999999999999999", 0, 750ms},               {"", 0, 750ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header.value_or("(none)"));
    EXPECT_EQ(rate_limit_pause(c.header, c.attempt), c.pause);
  }
}

TEST(LseRestClient, RequestsAreSpacedAfterTheLastResponse) {
  Fixture f;
  f.server.route("GET", "/vault/usage", testkit::Reply::json("{}"));
  // The clock stands still during this call, so its start and its answer fall on the same instant,
  // and the 200 ms below count from either.
  ASSERT_TRUE(f.get_now("/usage"));
  auto second = f.get("/usage");
  ASSERT_TRUE(f.clock->wait_for_sleepers(1));
  f.clock->advance(199ms);
  EXPECT_EQ(f.clock->sleepers(), 1u);
  // At 199 ms nothing has been sent yet; the last millisecond releases the request.
  EXPECT_EQ(f.server.request_count(), 1u);
  f.clock->advance(1ms);
  EXPECT_TRUE(*second.join_blocking());
  EXPECT_EQ(f.server.request_count(), 2u);
}

TEST(LseRestClient, CancellingAWaitForTheLockLeavesItUsable) {
  Fixture f;
  f.server.route("GET", "/vault/usage", testkit::Reply::json("{}"));
  ASSERT_TRUE(f.get_now("/usage"));
  auto holder = f.get("/usage");  // holds the lock through its spacing pause
  ASSERT_TRUE(f.clock->wait_for_sleepers(1));
  async::CancellationToken token;
  // The token is passed by value, yet cancelling the original reaches the call: copies share one
  // state.
  auto waiter = f.get("/usage", {}, token);
  token.cancel();
  // This returns without the clock moving, so a cancelled waiter doesn't have to wait for the
  // holder to finish.
  auto cancelled = *waiter.join_blocking();
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error(), (ProviderError{true, kLse, ProviderErrorKind::Cancelled}));
  f.clock->advance(200ms);
  EXPECT_TRUE(*holder.join_blocking());
  // A third call gets through after its own spacing pause, which shows that the cancelled waiter
  // left nothing locked.
  auto after = f.get("/usage");
  ASSERT_TRUE(f.clock->wait_for_sleepers(1));
  f.clock->advance(200ms);
  EXPECT_TRUE(*after.join_blocking());
}

TEST(LseRestClient, TransportFailureLogsOnceWithoutTheQuery) {
  auto clock = std::make_shared<async::ManualClock>();
  async::Runtime runtime{async::RuntimeOptions{2, 2, clock}};
  // The capture has to exist before the request is made, or the record would be missed.
  log::Capture capture;
  auto client = *LseClient::create("secret-key-123", LseClientOptions{{"http://127.0.0.1:1/vault", "ws://127.0.0.1:1"}, {}});
  // No one moves the clock here, so the answer also shows that a failed connection is not followed
  // by a retry pause.
  auto answer = *runtime.spawn(client->get("/candles", {{"symbol", "AAPL"}}, {})).join_blocking();
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), (ProviderError{true, kLse, ProviderErrorKind::Unavailable}));
  const auto records = capture.events("request_failed");
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].target, "kova.lse");
  // The blank after the path is part of the match: it proves that the path ends there, with no
  // query behind it.
  EXPECT_NE(records[0].line.find("path=/candles "), std::string::npos) << records[0].line;
  EXPECT_EQ(records[0].line.find("AAPL"), std::string::npos);
  EXPECT_EQ(records[0].line.find("secret-key-123"), std::string::npos);
}

TEST(LseRestClient, KeysThatCannotBeHeaderValuesAreRefused) {
  // A line break, the delete character and a zero byte are each refused. The last is built by
  // count, because a literal would end at the zero.
  for (std::string key : {std::string("a\nb"), std::string("a\x7f"), std::string(1, '\0')}) {
    auto built = LseClient::create(key, {});
    ASSERT_FALSE(built);
    EXPECT_EQ(built.error(), (ProviderError{false, kLse, ProviderErrorKind::InvalidRequest}));
  }
  // A tab and bytes above 0x7f are allowed.
  EXPECT_TRUE(LseClient::create("a\tb\xc3\xa9", {}));
  EXPECT_TRUE(LseClient::create("", {}));
}

// A silent vendor holds back no request beyond the spacing of starts: six calls start 200 ms
// apart although none of them is ever answered.
TEST(LseRestClient, SilentAnswersHoldBackOnlyTheSpacing) {
  Fixture f;
  f.server.route("GET", "/vault/usage", testkit::Reply{.never = true});
  // The tokens are the way to end these calls, since the server never answers them.
  std::vector<async::CancellationToken> tokens(6);
  std::vector<async::JoinHandle<ProviderResult<json::Value>>> calls;
  for (auto& token : tokens) calls.push_back(f.get("/usage", {}, token));
  // Each round sees one more request arrive and the next call asleep, then moves the clock by one
  // spacing. Five rounds release calls two to six.
  for (std::size_t started = 1; started < 6; ++started) {
    ASSERT_TRUE(f.server.wait_for_requests(started));
    ASSERT_TRUE(f.clock->wait_for_sleepers(1));
    EXPECT_EQ(f.server.request_count(), started);
    f.clock->advance(kRequestSpacing);
  }
  ASSERT_TRUE(f.server.wait_for_requests(6));
  // Without this the joins below would block forever.
  for (auto& token : tokens) token.cancel();
  for (auto& call : calls) {
    auto answer = *call.join_blocking();
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().kind, ProviderErrorKind::Cancelled);
  }
}

// The key goes to the REST base's origin only: a keyed request follows no redirect to another
// host (that host's keyless answer is not LSE's), and one down to plain http is refused too;
// neither is worth asking again, and both are logged.
TEST(LseRestClient, RedirectsNeverTakeTheKeyAlong) {
  Fixture f;
  testkit::FakeServer other{{.tls = true}};
  testkit::FakeServer plain;
  other.route("GET", "/elsewhere", testkit::Reply::json("{}"));
  plain.route("GET", "/elsewhere", testkit::Reply::json("{}"));
  f.server.route("GET", "/vault/usage", testkit::Reply::redirect(302, other.base_url() + "/elsewhere"));
  f.server.route("GET", "/vault/catalog", testkit::Reply::redirect(302, plain.base_url() + "/elsewhere"));
  // As the client's first request this needs no clock, unlike the second one below.
  auto elsewhere = f.get_now("/usage");
  ASSERT_FALSE(elsewhere);
  EXPECT_EQ(elsewhere.error(), (ProviderError{false, kLse, ProviderErrorKind::Unavailable, true}));
  // The redirect is refused before anything is sent, so the other host doesn't even see a request
  // without the key.
  EXPECT_EQ(other.request_count(), 0u);
  EXPECT_EQ(f.server.requests()[0].header("x-api-key"), "test-key");

  // The capture starts after the first refusal, so the single record counted below belongs to the
  // second.
  log::Capture capture;
  auto refused = f.runtime.spawn(f.client->get("/catalog", {}, {}));
  ASSERT_TRUE(f.clock->wait_for_sleepers(1));  // the spacing since the first start
  f.clock->advance(kRequestSpacing);
  auto answer = *refused.join_blocking();
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), (ProviderError{false, kLse, ProviderErrorKind::Unavailable, true}));
  EXPECT_EQ(plain.request_count(), 0u);
  ASSERT_EQ(capture.events("request_failed").size(), 1u);
  EXPECT_EQ(capture.events("request_failed")[0].line.find("test-key"), std::string::npos);
}

TEST(LseRestClient, RowEnvelope) {
  struct Case {
    const char* json;
    const char* rows;
  };
  // An empty array doesn't end the search: "rows" is passed over for "data". Envelopes may be
  // nested, as in results.items, and "data" wins over "bars" even when its rows lie one level
  // deeper. An unknown key or a bare string gives an empty list, not an error.
  const Case cases[] = {
      {R"({"rows":[],"data":[1,2]})", "[1,2]"},
      {R"({"results":{"items":[3]}})", "[3]"},
      {R"({"other":[5]})", "[]"},
      {R"([4])", "[4]"},
      {R"("text")", "[]"},
      {R"({"bars":[6],"data":{"rows":[7]}})", "[7]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    EXPECT_EQ(json::Value(unwrap_row_envelope(parse(c.json))), parse(c.rows));
  }
}

}  // namespace
}  // namespace kova::provider::lse
