// The EDGAR client against a loopback HTTPS fake: the agent, the status table, the redirect
// walk (three hops followed, the fourth refused, off-host and downgrade hops not followed),
// the URL rules; the request pacing on a manual clock.
#include "kova/provider/edgar/client.hpp"
#include "kova/provider/edgar/thirteen_f.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "kova/async/clock.hpp"
#include "kova/async/runtime.hpp"
#include "kova/async/task.hpp"
#include "kova/log/log.hpp"
#include "kova/provider/edgar/values.hpp"
#include "kova/testkit/fake_server.hpp"
#include "kova/testkit/time_limit.hpp"

namespace kova::provider::edgar {
namespace {

using namespace std::chrono_literals;

ProviderError err(ProviderErrorKind kind, bool retryable = false) { return edgar_error(kind, retryable); }

// One runtime, one TLS fake and one client per test. The client is declared last and so is
// destroyed first, while the runtime and the server still stand.
struct Fixture {
  async::Runtime runtime{async::RuntimeOptions{2, 2, nullptr}};
  testkit::FakeServer server{{.tls = true}};
  std::shared_ptr<EdgarClient> client;

  // The cap is a parameter so that a test of the size limit can work with a few kilobytes.
  explicit Fixture(std::size_t max_json_bytes = kMaxJsonBytes) {
    EdgarClientOptions options;
    options.max_json_bytes = max_json_bytes;
    options.user_agent = "Kova Zirurur ops@example.org";
    // The three roles on one fake; the data role on its own path space keeps them apart.
    options.endpoints = EdgarEndpoints{server.base_url(), server.base_url() + "/data", server.base_url() + "/efts"};
    // The client is given the fake's own certificate authority; without it the TLS handshake with
    // the loopback server would have no trusted root.
    options.ca_pem = server.ca_pem();
    auto built = EdgarClient::create(options);
    EXPECT_TRUE(built);
    client = *built;
  }
  // Runs the coroutine to its end on the fixture's runtime, so that a test reads as a plain call.
  // The outer result of block_on is dereferenced here, and the provider result inside it is what
  // the test compares.
  Fetched<std::string> text(std::string url) {
    return *kova::testkit::block_on(runtime, fetch_text(*client, std::move(url), async::CancellationToken{}));
  }
  Fetched<json::Value> json(std::string url) {
    return *kova::testkit::block_on(runtime, get_json(*client, std::move(url), async::CancellationToken{}));
  }
};

TEST(EdgarClient, SendsTheContactAgentAndReadsJson) {
  Fixture f;
  f.server.route("GET", "/files/company_tickers.json", testkit::Reply::json(R"({"b":1,"a":[true]})"));
  auto answer = f.json(f.client->archive_url("/files/company_tickers.json"));
  ASSERT_TRUE(answer && *answer);
  // The reply lists "b" before "a", so finding "a" at index 0 shows that members are not kept in
  // order of arrival.
  EXPECT_EQ((*answer)->as_object()[0].key, "a");
  EXPECT_EQ(f.server.requests().at(0).header("User-Agent"), "Kova Zirurur ops@example.org");
  EXPECT_EQ(default_user_agent().rfind("Kova Zirurur ", 0), 0u);
  EXPECT_NE(default_user_agent().find('@'), std::string::npos);
}

// Three kinds of outcome are told apart: a body for 200, an empty optional for 404 and an error
// for the rest. Among the errors, 503 is marked retryable and 410 is not, although both are
// Unavailable.
TEST(EdgarClient, StatusTable) {
  struct Case {
    int status;
    Fetched<std::string> expected;
  };
  const std::vector<Case> cases{
      {200, std::optional<std::string>("body")},
      {404, std::optional<std::string>()},
      {400, std::unexpected(err(ProviderErrorKind::InvalidRequest))},
      {401, std::unexpected(err(ProviderErrorKind::Unauthorized))},
      {403, std::unexpected(err(ProviderErrorKind::Unauthorized))},
      {429, std::unexpected(err(ProviderErrorKind::RateLimited))},
      {503, std::unexpected(err(ProviderErrorKind::Unavailable, true))},
      {410, std::unexpected(err(ProviderErrorKind::Unavailable, false))},
      {302, std::unexpected(err(ProviderErrorKind::InvalidRequest))},  // no Location: not followed
  };
  Fixture f;
  log::Capture capture;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    // Each status gets a path of its own, so the routes stay apart on the one server.
    const std::string path = "/s" + std::to_string(c.status);
    auto reply = testkit::Reply::text("body");
    reply.status = c.status;
    f.server.route("GET", path, reply);
    EXPECT_EQ(f.text(f.client->archive_url(path)), c.expected);
  }
  // An answer with a status, even a refusing one, leaves no request_failed event; the redirect
  // tests below show cases that do.
  EXPECT_TRUE(capture.events("request_failed").empty());
}

TEST(EdgarClient, JsonThatIsNotJsonIsMalformed) {
  Fixture f;
  // The fixture puts the data role under /data, so data_url("/x.json") arrives at the server as
  // /data/x.json.
  f.server.route("GET", "/data/x.json", testkit::Reply::text("<html>"));
  EXPECT_EQ(f.json(f.client->data_url("/x.json")), Fetched<json::Value>(std::unexpected(err(ProviderErrorKind::MalformedResponse))));
}

// A JSON answer is read to its cap and no further, whatever its shape: at the cap it parses,
// one byte more is refused before anything is parsed.
TEST(EdgarClient, JsonAnswersStopAtTheirCap) {
  constexpr std::size_t cap = 4096;
  Fixture f(cap);
  // The frame around the filler takes 8 bytes, six before it and two after. For 4096 bytes the
  // filler is 4088 characters, and the document is exactly as long as asked.
  const auto sized = [](std::size_t bytes) { return "{\"a\":\"" + std::string(bytes - 8, 'x') + "\"}"; };
  f.server.route("GET", "/data/at.json", testkit::Reply::json(sized(cap)));
  f.server.route("GET", "/data/over.json", testkit::Reply::json(sized(cap + 1)));
  // The same body of one byte too many, sent in chunks, so the client has no Content-Length to go
  // by and must notice the cap while reading.
  auto chunked = testkit::Reply::json(sized(cap + 1));
  chunked.chunked = true;
  f.server.route("GET", "/data/chunked.json", chunked);
  auto endless = testkit::Reply::json("");
  // 64 MiB, far beyond the 4096-byte cap, for a body that must be given up part way.
  endless.stream_bytes = std::size_t{64} << 20;
  f.server.route("GET", "/data/endless.json", endless);

  auto at = f.json(f.client->data_url("/at.json"));
  ASSERT_TRUE(at && *at);
  const Fetched<json::Value> refused = std::unexpected(err(ProviderErrorKind::MalformedResponse));
  for (const char* path : {"/over.json", "/chunked.json", "/endless.json"}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(f.json(f.client->data_url(path)), refused);
  }
}

TEST(EdgarClient, FollowsThreeHopsBetweenSecHostsAndRefusesTheFourth) {
  Fixture f;
  const auto base = f.server.base_url();
  // The hops mix absolute and relative targets and the statuses 302, 301 and 307, and they pass
  // through the path spaces of the three roles.
  f.server.route("GET", "/r1", testkit::Reply::redirect(302, base + "/data/r2"));
  f.server.route("GET", "/data/r2", testkit::Reply::redirect(301, "/efts/r3"));
  f.server.route("GET", "/efts/r3", testkit::Reply::redirect(307, base + "/end"));
  f.server.route("GET", "/end", testkit::Reply::text("arrived"));
  EXPECT_EQ(f.text(base + "/r1"), Fetched<std::string>(std::optional<std::string>("arrived")));
  // The first request and three hops make four.
  EXPECT_EQ(f.server.request_count(), 4u);

  // The end of the chain now redirects as well, which makes /beyond the fourth hop. The error is
  // the retryable Unavailable, not the InvalidRequest of a hop refused for its target.
  f.server.route("GET", "/end", testkit::Reply::redirect(302, base + "/beyond"));
  f.server.route("GET", "/beyond", testkit::Reply::text("never"));
  log::Capture capture;
  EXPECT_EQ(f.text(base + "/r1"), Fetched<std::string>(std::unexpected(err(ProviderErrorKind::Unavailable, true))));
  const auto logged = capture.events("request_failed");
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0].target, "kova.edgar");
  // The event names the URL first asked for, not the hop at which the walk stopped.
  EXPECT_NE(logged[0].line.find("url=" + base + "/r1"), std::string::npos);
  EXPECT_NE(logged[0].line.find("too many redirects"), std::string::npos);
  // The requests seen by the server show that the fourth target was never asked for, which the
  // error alone would not prove.
  for (const auto& r : f.server.requests()) EXPECT_NE(r.path, "/beyond");
}

TEST(EdgarClient, AFailedRequestIsLoggedWithItsQuery) {
  EdgarClientOptions options;
  options.user_agent = "Kova Zirurur ops@example.org";
  // The test counts on nothing listening on port 1 of the loopback address, so the connection
  // itself fails and no status comes back.
  options.endpoints = EdgarEndpoints{"https://127.0.0.1:1", "https://127.0.0.1:1", "https://127.0.0.1:1"};
  auto client = EdgarClient::create(options).value();
  async::Runtime runtime{async::RuntimeOptions{2, 2, nullptr}};
  log::Capture capture;
  auto filers = *runtime.block_on(thirteen_f_filers(*client, "berkshire", async::CancellationToken{}));
  ASSERT_FALSE(filers);
  const auto logged = capture.events("request_failed");
  ASSERT_EQ(logged.size(), 1u);
  // The head of the line is compared up to "error=", with the query in full; the error text behind
  // it is left open.
  EXPECT_TRUE(logged[0].line.starts_with(
      "event=request_failed url=https://127.0.0.1:1/LATEST/search-index?q=&forms=13F-HR&entityName=berkshire error="))
      << logged[0].line;
}

TEST(EdgarClient, RedirectOffTheSecHostsOrDownToHttpIsNotFollowed) {
  Fixture f;
  const auto plain = "http://127.0.0.1:" + std::to_string(f.server.port()) + "/x";
  f.server.route("GET", "/off", testkit::Reply::redirect(302, "https://example.org/x"));
  f.server.route("GET", "/down", testkit::Reply::redirect(302, plain));
  // A 300 is walked as any other redirect; a 3xx without a Location is no redirect at all.
  f.server.route("GET", "/multiple", testkit::Reply::redirect(300, "https://example.org/x"));
  f.server.route("GET", "/nowhere", testkit::Reply::status_only(399));
  log::Capture capture;
  // A refused redirect is the plain InvalidRequest with the redirected flag set. The /nowhere case
  // below expects the same kind without the flag.
  ProviderError redirected = err(ProviderErrorKind::InvalidRequest);
  redirected.redirected = true;
  for (std::string path : {"/off", "/down", "/multiple"}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(f.text(f.server.base_url() + path), Fetched<std::string>(std::unexpected(redirected)));
  }
  EXPECT_EQ(f.text(f.server.base_url() + "/nowhere"),
            Fetched<std::string>(std::unexpected(err(ProviderErrorKind::InvalidRequest))));
  // One request per path. The target of /down has the same port as the fake, so a followed hop
  // could have shown up here as a fifth.
  EXPECT_EQ(f.server.request_count(), 4u);
  const auto logged = capture.events("request_failed");
  // The three refused redirects are logged; the 399 without a Location is not.
  ASSERT_EQ(logged.size(), 3u);
  EXPECT_EQ(logged[2].line, "event=request_failed url=" + f.server.base_url() +
                                "/multiple error=\"redirect refused: a 300 off the SEC hosts or down to http\"");
}

TEST(EdgarClient, UrlsOutsideTheSecBasesAreRefusedUnsent) {
  Fixture f;
  const auto base = f.server.base_url();
  const auto port = std::to_string(f.server.port());
  // In turn: the wrong scheme, a host that merely begins like the base, the base without its port,
  // the base without a path, and user information in front of the host.
  for (const std::string& url : std::vector<std::string>{"http://127.0.0.1:" + port + "/a", base + ".evil.example/a",
                                                         "https://127.0.0.1/a", base,
                                                         "https://user@127.0.0.1:" + port + "/a"}) {
    SCOPED_TRACE(url);
    EXPECT_EQ(f.text(url), Fetched<std::string>(std::unexpected(err(ProviderErrorKind::InvalidRequest))));
  }
  // The refusal comes before sending, so the fake has seen nothing.
  EXPECT_EQ(f.server.request_count(), 0u);
  // Default endpoints stand for the real hosts here. A match on the leading text alone would let
  // the second URL through, and the third differs just in its scheme.
  EXPECT_TRUE(is_sec_url(EdgarEndpoints{}, "https://www.sec.gov/Archives/x"));
  EXPECT_FALSE(is_sec_url(EdgarEndpoints{}, "https://www.sec.gov.example/x"));
  EXPECT_FALSE(is_sec_url(EdgarEndpoints{}, "http://www.sec.gov/x"));
}

TEST(EdgarClient, BodiesContentTypesAndTheBuildRules) {
  Fixture f;
  // Neither \xff nor \xfe can occur in UTF-8. Each of the two bytes is replaced by its own U+FFFD,
  // written EF BF BD, and the text around them stays.
  f.server.route("GET", "/bad.txt", testkit::Reply::text("ok\xff\xfe!", "text/plain"));
  EXPECT_EQ(f.text(f.server.base_url() + "/bad.txt"),
            Fetched<std::string>(std::optional<std::string>("ok\xEF\xBF\xBD\xEF\xBF\xBD!")));
  // A reply without a content type must give an empty text and still count as a body.
  testkit::Reply bare;
  bare.body = "x";
  f.server.route("GET", "/bare", bare);
  auto body = *f.runtime.block_on(fetch_bytes(*f.client, f.server.base_url() + "/bare", async::CancellationToken{}));
  ASSERT_TRUE(body && *body);
  EXPECT_EQ((*body)->content_type, "");

  // An empty agent, one with a line feed and one with the DEL character are refused when the
  // client is built. A line feed inside a header value would end the header early.
  for (const std::string& agent : std::vector<std::string>{"", "Kova\nZirurur a@b", "a\x7f@b"}) {
    EdgarClientOptions options;
    options.user_agent = agent;
    auto built = EdgarClient::create(options);
    ASSERT_FALSE(built);
    EXPECT_EQ(built.error(), err(ProviderErrorKind::InvalidRequest));
  }
  // Bytes beyond ASCII and a tab are accepted, so the rule on control characters must leave these
  // two cases alone.
  EdgarClientOptions high;
  high.user_agent = "Kova Zirurur \xc3\xa9t\xc3\xa9@example.org\tx";
  EXPECT_TRUE(EdgarClient::create(high));
}

TEST(EdgarValues, QueryEncodingCiksAndDecimals) {
  // A space becomes %20 and not '+', and '&' is escaped so that it cannot start a new parameter.
  EXPECT_EQ(encode_query_value("Berkshire Hathaway & Co"), "Berkshire%20Hathaway%20%26%20Co");
  EXPECT_EQ(encode_query_value("A-1.b_c~"), "A-1.b_c~");
  EXPECT_EQ(encode_query_value("\xc3\xa9"), "%C3%A9");
  EXPECT_EQ(encode_query_value("SC 13D"), "SC%2013D");

  // Digits are picked out of surrounding text and padded to ten. Eleven digits, zeros alone and a
  // text without digits give no CIK.
  struct CikCase {
    std::string_view in;
    std::optional<std::string> out;
  };
  const CikCase ciks[] = {{"320193", "0000320193"}, {" CIK 0000320193 ", "0000320193"}, {"1-2a3", "0000000123"},
                          {"12345678901", std::nullopt}, {"0000", std::nullopt}, {"abc", std::nullopt},
                          {"", std::nullopt}};
  for (const auto& c : ciks) EXPECT_EQ(normalize_cik(c.in), c.out) << c.in;

  EXPECT_EQ(parse_decimal_text("1234567"), Decimal(1234567));
  EXPECT_EQ(parse_decimal_text("1.5E3"), Decimal(1500));
  // from_scaled(-250, 2) is -250 with two decimal places, that is -2.50.
  EXPECT_EQ(parse_decimal_text("-2.50"), *Decimal::from_scaled(-250, 2));
  EXPECT_FALSE(parse_decimal_text(""));
  EXPECT_FALSE(parse_decimal_text("n/a"));
  // The underscore is refused although the decimal type by itself would skip it.
  EXPECT_FALSE(parse_decimal_text("1_000"));
  // The quote and the angle brackets go, while the letters between them stay.
  EXPECT_EQ(sanitize_form_type("SC 13D/A\"><script>"), "SC 13D/Ascript");
}

// Request starts on a manual clock: 0, 110 and 220 ms for three at once; a cancelled wait keeps
// the last start.
TEST(RequestPacer, SpacesStartsAndACancelledWaitKeepsTheLastStart) {
  auto clock = std::make_shared<async::ManualClock>();
  async::Runtime runtime{async::RuntimeOptions{2, 2, clock}};
  // The pacing under test is the one in the client's own endpoint options, so a change of the
  // spacing there shows up in the times below.
  const auto pacing = edgar_endpoint_options().pacing;
  ASSERT_TRUE(pacing);
  Pacer pacer(*pacing);
  const auto t0 = clock->now();
  std::vector<async::JoinHandle<async::Duration>> starts;
  for (int i = 0; i < 3; ++i) {
    // The lambda captures nothing and takes what it needs as parameters. Parameters live in the
    // coroutine frame, while captures would belong to a closure that is gone once this statement
    // ends.
    starts.push_back(runtime.spawn([](Pacer& p, std::shared_ptr<async::ManualClock> c,
                                      async::Instant origin) -> async::Task<async::Duration> {
      auto turn = co_await p.admit(async::CancellationToken{});
      EXPECT_TRUE(turn);
      co_return c->now() - origin;
    }(pacer, clock, t0)));
  }
  // Two steps are enough for three requests, since the first is admitted at 0 ms without a wait.
  for (int step = 0; step < 2; ++step) {
    // The clock may move on only after a request sleeps on it. An earlier advance could pass
    // before the wait was set up, and the measured times would shift.
    ASSERT_TRUE(clock->wait_for_sleepers(1));
    // The request that got its turn reads the clock before the clock moves on.
    ASSERT_TRUE(testkit::wait_until([&] {
      return std::count_if(starts.begin(), starts.end(), [](const auto& h) { return h.is_finished(); }) == step + 1;
    }));
    clock->advance(110ms);
  }
  std::vector<async::Duration> got;
  for (auto& h : starts) got.push_back(*h.join_blocking());
  // The three tasks run at the same time and may get their turns in any order, so the times are
  // sorted before the comparison.
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, (std::vector<async::Duration>{0ms, 110ms, 220ms}));

  // 50 ms after the last start a request waits; cancelled, it leaves the start at 220 ms.
  clock->advance(50ms);
  async::CancellationToken token;
  // The clock stands at 270 ms and the next start is due at 330 ms, so this request has to wait
  // and can be cancelled while asleep.
  auto cancelled = runtime.spawn(pacer.admit(token));
  ASSERT_TRUE(clock->wait_for_sleepers(1));
  token.cancel();
  EXPECT_FALSE(*cancelled.join_blocking());
  // The clock now stands at 290 ms, which leaves 40 ms of the 110 ms spacing.
  clock->advance(20ms);  // 70 ms since the last start
  auto next = runtime.spawn(pacer.admit(async::CancellationToken{}));
  ASSERT_TRUE(clock->wait_for_sleepers(1));
  // 290 + 40 is 330 ms, exactly 110 ms after the start at 220 ms. Had the cancelled request kept
  // its turn at 330 ms, this one would be due at 440 ms and the join below would not return.
  clock->advance(40ms);
  EXPECT_TRUE(*next.join_blocking());
  EXPECT_EQ(clock->now() - t0, async::Duration(330ms));
  // Two seconds later there is no wait at all.
  clock->advance(2s);
  // The clock is not moved during this call, so it returns only if the request is admitted at
  // once.
  EXPECT_TRUE(*runtime.block_on(pacer.admit(async::CancellationToken{})));
}

}  // namespace
}  // namespace kova::provider::edgar
