// The HTTP client against the loopback fake: answers, limits, caps, redirects, cookies,
// cancellation and TLS.
#include <boost/asio.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "kova/async/cancellation.hpp"

#include "kova/async/task.hpp"
#include "kova/http/client.hpp"
#include "kova/testkit/fake_server.hpp"
#include "kova/testkit/test_certificates.hpp"
#include "test_support.hpp"

namespace asio = boost::asio;
using namespace std::chrono_literals;
using namespace kova;
using http::testing::run;
using testkit::FakeServer;
using testkit::Reply;

namespace {

// For settings that are expected to build; refused ones are tested on build() directly. The check
// is an EXPECT because gtest's ASSERT macros return without a value and so need a void function.
http::Client make(http::ClientBuilder builder) {
  auto client = builder.build();
  EXPECT_TRUE(client.has_value());
  return std::move(*client);
}

// Covers the way of a request from builder and Request to the wire: the relative path is put
// behind base_url, query values are encoded, and default headers are merged with the request's
// own.
TEST(HttpClient, SendsAgentHeadersQueryAndBodyAndReadsTheAnswer) {
  FakeServer server;
  server.route("GET", "/v1/quote", Reply::json(R"({"ok":1})").with_header("X-Rate", "9"));
  // Echoing the body shows the encoded form as the server received it.
  server.route("POST", "/form", [](const testkit::RecordedRequest& r) { return Reply::text("echo:" + r.body); });
  auto client = make(http::Client::builder()
                         .user_agent("kova-zirurur/0.1")
                         .default_header("Accept", "application/json")
                         .default_header("X-Api-Key", "k1")
                         .base_url(server.base_url())
                         .timeout(5s));

  auto res = run(client.send(http::Request::get("/v1/quote")
                                 .with_query("symbols", "AAPL,MSFT")
                                 .with_query("q", "a b&c")
                                 .with_header("X-Api-Key", "k2")));
  ASSERT_TRUE(res) << res.error().text();
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, R"({"ok":1})");
  EXPECT_EQ(res->header("x-rate"), "9");
  // The response's url is the full address that was asked. The comma becomes %2C, the space %20
  // and the ampersand %26, so the ampersand in the value cannot be read as a separator.
  EXPECT_EQ(res->url, server.base_url() + "/v1/quote?symbols=AAPL%2CMSFT&q=a%20b%26c");

  auto form = run(client.send(http::Request::post_form("/form", {{"crumb", "x/y"}, {"n", "1"}})));
  ASSERT_TRUE(form);
  EXPECT_EQ(form->body, "echo:crumb=x%2Fy&n=1");

  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].header("User-Agent"), "kova-zirurur/0.1");
  EXPECT_EQ(seen[0].header("Accept"), "application/json");
  EXPECT_EQ(seen[0].header("X-Api-Key"), "k2");  // the request's header wins
  EXPECT_EQ(seen[0].query, "symbols=AAPL%2CMSFT&q=a%20b%26c");
  EXPECT_EQ(seen[1].header("Content-Type"), "application/x-www-form-urlencoded");
  // An answered request must leave nothing registered in the client, and this is checked right
  // after the last answer without waiting.
  EXPECT_EQ(client.active_transfers(), 0u);
}

// A 429 comes back as a normal result, so the first assertion holds. Only error_for_status turns
// it into an Error, whose text adds the number to the kind.
TEST(HttpClient, StatusesAreAnswersAndErrorForStatusNamesThem) {
  FakeServer server;
  server.route("GET", "/limited", Reply::status_only(429));
  auto client = make(http::Client::builder().base_url(server.base_url()));
  auto res = run(client.get("/limited"));
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 429);
  auto status = res->error_for_status();
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().kind, http::ErrorKind::Status);
  EXPECT_EQ(status.error().text(), "unexpected status 429");
}

// /never gives no answer and /slow gives one after 5s, both far past the 150ms limit. The transfer
// must be gone by the time the error is returned.
TEST(HttpClient, RequestPastItsLimitTimesOutAndLeavesNoTransferBehind) {
  FakeServer server;
  server.route("GET", "/never", Reply{.never = true});
  server.route("GET", "/slow", Reply::text("late").after(5s));
  auto client = make(http::Client::builder().base_url(server.base_url()).timeout(150ms));
  for (const char* path : {"/never", "/slow"}) {
    SCOPED_TRACE(path);
    auto res = run(client.get(path));
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error().kind, http::ErrorKind::TimedOut);
    EXPECT_EQ(client.active_transfers(), 0u);
  }
  // The timed-out connections were closed, not kept.
  EXPECT_TRUE(testkit::wait_until([&] { return server.open_connections() == 0; }));

  // A per-request limit overrides the client's.
  auto quick = make(http::Client::builder().base_url(server.base_url()));
  // This client has no limit of its own, so the timeout can come only from the request.
  http::Request req = http::Request::get("/never");
  req.timeout = 100ms;
  auto res = run(quick.send(std::move(req)));
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().kind, http::ErrorKind::TimedOut);
}

// One body comes in chunks without a length and the other declares its length, so the cap is
// tested with and without advance notice of the size.
TEST(HttpClient, BodyOverItsCapIsRefusedWithoutBeingReadWhole) {
  constexpr std::size_t total = 256u << 20;
  FakeServer server;
  server.route("GET", "/chunked", Reply{.stream_bytes = total});
  server.route("GET", "/declared", Reply{.stream_bytes = total, .declare_length = true});
  auto client = make(http::Client::builder().base_url(server.base_url()).max_body_bytes(64 * 1024));
  for (const char* path : {"/chunked", "/declared"}) {
    SCOPED_TRACE(path);
    auto res = run(client.get(path));
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error().kind, http::ErrorKind::TooLarge);
    // The server sees the close a little after the client gives up, so its connection count is
    // polled instead of read once.
    EXPECT_TRUE(testkit::wait_until([&] { return server.open_connections() == 0; }, 10s));
  }
  // A quarter of the body is 64 MiB, far above the 64 KiB cap. The margin leaves room for bytes
  // the server wrote into socket buffers before it noticed the close.
  EXPECT_LT(server.streamed_bytes(), total / 4);
  EXPECT_EQ(client.active_transfers(), 0u);

  // A body within the cap is read.
  server.route("GET", "/small", Reply{.stream_bytes = 1000});
  auto res = run(client.get("/small"));
  ASSERT_TRUE(res) << res.error().text();
  EXPECT_EQ(res->body.size(), 1000u);
}

// The Location values mix relative paths and a full address, yet the hook is expected to see full
// addresses in `from` and `to` each time.
TEST(HttpClient, RedirectHookSeesEveryHop) {
  FakeServer server;
  server.route("GET", "/a", Reply::redirect(302, "/b"));
  server.route("GET", "/b", Reply::redirect(301, server.base_url() + "/c"));
  server.route("GET", "/c", Reply::redirect(307, "/d"));
  server.route("GET", "/d", Reply::text("end"));
  // Declared before the client, so it outlives the hook that holds a reference to it.
  std::vector<http::RedirectHop> hops;
  auto client = make(http::Client::builder().base_url(server.base_url()).redirect(
      http::RedirectPolicy::custom([&](const http::RedirectHop& hop) {
        hops.push_back(hop);
        return http::RedirectAction::Follow;
      })));
  auto res = run(client.get("/a"));
  ASSERT_TRUE(res) << res.error().text();
  EXPECT_EQ(res->body, "end");
  EXPECT_EQ(res->redirects, 3u);
  EXPECT_EQ(res->url, server.base_url() + "/d");
  ASSERT_EQ(hops.size(), 3u);
  const std::string base = server.base_url();
  EXPECT_EQ(hops[0].status, 302);
  EXPECT_EQ(hops[0].from, base + "/a");
  EXPECT_EQ(hops[0].to, base + "/b");
  // Hops are counted from 1, so the second entry has hop 2.
  EXPECT_EQ(hops[1].hop, 2u);
  EXPECT_EQ(hops[2].to, base + "/d");
  // `before` holds the addresses already asked, in order and including the one that sent this
  // redirect, but not the target. That makes three entries for the third hop.
  EXPECT_EQ(hops[2].before, (std::vector<std::string>{base + "/a", base + "/b", base + "/c"}));
}

// The way from /a to /c takes two redirects, which is why a limit of two succeeds and a limit of
// one fails at /b's answer.
TEST(HttpClient, RedirectPolicies) {
  FakeServer server;
  server.route("GET", "/a", Reply::redirect(302, "/b"));
  server.route("GET", "/b", Reply::redirect(302, "/c"));
  server.route("GET", "/c", Reply::text("end"));
  server.route("POST", "/post", Reply::redirect(303, "/c"));
  struct Case {
    const char* name;
    http::RedirectPolicy policy;
    // For a case with a status here, the error field is left at {} and not read.
    int status;  // 0: an error
    http::ErrorKind error;
  };
  const Case cases[] = {
      {"none answers the redirect", http::RedirectPolicy::none(), 302, {}},
      {"limit of two follows both", http::RedirectPolicy::limited(2), 200, {}},
      {"limit of one fails", http::RedirectPolicy::limited(1), 0, http::ErrorKind::TooManyRedirects},
      {"hook stops at the second hop",
       http::RedirectPolicy::custom([](const http::RedirectHop& h) {
         // Hop 2 is the redirect sent by /b. Stopping there makes that 302 the answer, whereas
         // Refuse below ends in an error.
         return h.hop == 2 ? http::RedirectAction::Stop : http::RedirectAction::Follow;
       }),
       302, {}},
      {"hook refuses", http::RedirectPolicy::custom([](const http::RedirectHop&) { return http::RedirectAction::Refuse; }),
       0, http::ErrorKind::RedirectRefused},
  };
  // The policy is part of the client's settings, so each case builds a client of its own against
  // the same server.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto client = make(http::Client::builder().base_url(server.base_url()).redirect(c.policy));
    auto res = run(client.get("/a"));
    if (c.status == 0) {
      ASSERT_FALSE(res);
      EXPECT_EQ(res.error().kind, c.error);
    } else {
      ASSERT_TRUE(res) << res.error().text();
      EXPECT_EQ(res->status, c.status);
    }
  }
  // A POST answered with 303 goes on as a GET without its body.
  auto client = make(http::Client::builder().base_url(server.base_url()));
  // The body was sent to /post, and the checks below look at the last recorded request, the one to
  // /c.
  auto res = run(client.send(http::Request::post("/post", "x=1", "application/x-www-form-urlencoded")));
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, "end");
  EXPECT_EQ(server.requests().back().method, "GET");
  EXPECT_EQ(server.requests().back().body, "");
}

// A request can decline the client's redirects for itself: the redirect is its answer and the
// other address is never asked, while the client's other requests still follow.
TEST(HttpClient, ARequestThatDeclinesRedirectsGetsTheRedirectAsItsAnswer) {
  FakeServer elsewhere;
  elsewhere.route("*", "/taken", Reply::text("taken"));
  FakeServer server;
  // A followed 307 keeps its method, so the routes take any method: if the POST were followed
  // after all, it would succeed at the other server and be seen in its records.
  server.route("*", "/move", Reply::redirect(307, elsewhere.base_url() + "/taken"));
  auto client = make(http::Client::builder().base_url(server.base_url()));
  http::Request post = http::Request::post("/move", "{}", "application/json");
  post.follow_redirects = false;
  auto declined = run(client.send(std::move(post)));
  ASSERT_TRUE(declined) << declined.error().text();
  EXPECT_EQ(declined->status, 307);
  EXPECT_EQ(declined->redirects, 0u);
  EXPECT_TRUE(elsewhere.requests().empty());

  // The same client follows the same redirect for a plain GET, which shows that declining it
  // changed nothing beyond the one request.
  auto followed = run(client.get("/move"));
  ASSERT_TRUE(followed) << followed.error().text();
  EXPECT_EQ(followed->body, "taken");
  EXPECT_EQ(elsewhere.requests().size(), 1u);
}

// A failure tells whether the request had gone out: a server may have acted on one that timed
// out waiting for its answer, never on one that found nobody listening.
TEST(HttpClient, AFailureTellsWhetherTheRequestHadGoneOut) {
  // /move answers with a 307 that leads to /never, so the time runs out on the second hop; `sent`
  // has to be true there as well as for the direct request.
  FakeServer server;
  server.route("POST", "/never", Reply{.never = true});
  server.route("POST", "/move", Reply::redirect(307, "/never"));
  auto client = make(http::Client::builder().base_url(server.base_url()).timeout(300ms));
  for (const char* path : {"/never", "/move"}) {
    SCOPED_TRACE(path);
    auto waited = run(client.send(http::Request::post(path, "{}", "application/json")));
    ASSERT_FALSE(waited);
    EXPECT_EQ(waited.error().kind, http::ErrorKind::TimedOut);
    EXPECT_TRUE(waited.error().sent);
  }

  // The inner server is given a port and closes it at the end of the scope, which leaves an
  // address where nobody listens.
  std::uint16_t dead_port = 0;
  {
    FakeServer gone;
    dead_port = gone.port();
  }
  // A full address is used as it stands and base_url is not put in front, so this request goes to
  // the dead port.
  auto refused = run(client.send(
      http::Request::post("http://127.0.0.1:" + std::to_string(dead_port) + "/x", "{}", "application/json")));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, http::ErrorKind::Connect);
  EXPECT_FALSE(refused.error().sent);
}

// A request says when it goes out: once its connection is set up, its TLS handshake done (so
// never to a host that is not trusted or not there), before the service reads it; again on a
// reused connection and for each hop of a followed redirect.
TEST(HttpClient, ARequestSaysWhenItGoesOut) {
  // The count is raised by on_sending and copied by the /b handler when it has the request, so the
  // two can be compared in time.
  FakeServer server({.tls = true});
  // Atomic because the callback and the server's handler may run on other threads than the test.
  // The -1 below can only remain if the handler never ran.
  std::atomic<int> out{0};
  std::atomic<int> out_when_read{-1};
  server.route("GET", "/a", Reply::redirect(302, "/b"));
  server.route("GET", "/b", [&](const testkit::RecordedRequest&) {
    out_when_read = out.load();
    return Reply::text("end");
  });
  auto request = [&](std::string url) {
    auto r = http::Request::get(std::move(url));
    r.on_sending = [&] { ++out; };
    return r;
  };
  auto trusted = make(http::Client::builder().base_url(server.base_url()).ca_pem(server.ca_pem()));
  auto walked = run(trusted.send(request("/a")));
  ASSERT_TRUE(walked) << walked.error().text();
  EXPECT_EQ(walked->body, "end");
  // One call for /a and one for /b. The handler also saw 2, so the second call came before the
  // server had read the second request.
  EXPECT_EQ(out.load(), 2);
  EXPECT_EQ(out_when_read.load(), 2);
  auto again = run(trusted.send(request("/b")));
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_EQ(out.load(), 3);
  // Three requests over one accepted connection, which proves that the third callback was made on
  // a reused one.
  EXPECT_EQ(server.accepted_connections(), 1u);

  // This client is not given the test CA, so its handshake fails and the request never goes out.
  auto untrusted = make(http::Client::builder().base_url(server.base_url()));
  auto refused = run(untrusted.send(request("/b")));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, http::ErrorKind::Tls);
  std::uint16_t dead_port = 0;
  {
    FakeServer gone;
    dead_port = gone.port();
  }
  auto nobody = run(trusted.send(request("http://127.0.0.1:" + std::to_string(dead_port) + "/b")));
  ASSERT_FALSE(nobody);
  EXPECT_EQ(nobody.error().kind, http::ErrorKind::Connect);
  // Still 3 after two failures, one in the TLS handshake and one with nobody listening.
  EXPECT_EQ(out.load(), 3);
}

// Two clients with a store and one without talk to the same server, so any cookie that crosses
// between them would show in /echo.
TEST(HttpClient, CookiesAreKeptPerClient) {
  FakeServer server;
  server.route("GET", "/set", Reply::text("ok").with_header("Set-Cookie", "A1=abc; Path=/").with_header(
                                  "Set-Cookie", "B=2; Path=/"));
  // Answers with the Cookie header it was sent, or with an empty body when there was none.
  server.route("GET", "/echo", [](const testkit::RecordedRequest& r) { return Reply::text(r.header("Cookie").value_or("")); });
  auto with = make(http::Client::builder().base_url(server.base_url()).cookie_store(true));
  auto other = make(http::Client::builder().base_url(server.base_url()).cookie_store(true));
  auto without = make(http::Client::builder().base_url(server.base_url()));

  auto set = run(with.get("/set"));
  ASSERT_TRUE(set);
  // header_values is used because header() would give the first Set-Cookie alone.
  EXPECT_EQ(set->header_values("set-cookie").size(), 2u);
  EXPECT_EQ(run(with.get("/echo"))->body, "A1=abc; B=2");
  auto copy = with;  // copies share the store
  EXPECT_EQ(run(copy.get("/echo"))->body, "A1=abc; B=2");
  EXPECT_EQ(run(other.get("/echo"))->body, "");
  // The client without a store is sent the same cookies and must not return them on its next
  // request.
  ASSERT_TRUE(run(without.get("/set")));
  EXPECT_EQ(run(without.get("/echo"))->body, "");
}

// A burst wider than one driver's share spreads over the client's lanes: every answer comes back
// to its own request, and a cookie set before goes with each of them.
TEST(HttpClient, AWideBurstIsAnsweredWholeAndCarriesTheCookies) {
  constexpr int kBurst = 48;
  FakeServer server;
  server.route("GET", "/set", Reply::text("ok").with_header("Set-Cookie", "S=1; Path=/"));
  // The body holds the request's target and its cookies, so a mixed-up answer or a missing cookie
  // is visible. The 20ms delay makes the requests of the burst overlap.
  server.route("GET", "/echo", [](const testkit::RecordedRequest& r) {
    return Reply::text(r.target + "|" + r.header("Cookie").value_or("")).after(20ms);
  });
  auto plain = make(http::Client::builder().base_url(server.base_url()));
  auto jar = make(http::Client::builder().base_url(server.base_url()).cookie_store(true));
  // The cookie is fetched to the end before the burst starts, so each of the 48 requests should
  // carry it.
  ASSERT_TRUE(run(jar.get("/set")));
  for (const http::Client* client : {&plain, &jar}) {
    asio::io_context ioc;
    // Sized in advance so that each completion writes its own element and the vector never moves.
    // The completions run inside ioc.run() on this thread, so no lock is needed.
    std::vector<std::string> bodies(kBurst);
    for (int i = 0; i < kBurst; ++i) {
      // The index is captured by value, since the loop has moved on by the time the answer
      // arrives. A failed request leaves its error text in the slot, which then shows up in the
      // comparison.
      asio::co_spawn(ioc, client->get("/echo?i=" + std::to_string(i)), [&, i](std::exception_ptr, http::Result r) {
        bodies[static_cast<std::size_t>(i)] = r ? r->body : r.error().text();
      });
    }
    ioc.run();
    const std::string cookie = client == &jar ? "S=1" : "";
    for (int i = 0; i < kBurst; ++i) EXPECT_EQ(bodies[static_cast<std::size_t>(i)], "/echo?i=" + std::to_string(i) + "|" + cookie);
    EXPECT_EQ(client->active_transfers(), 0u);
  }
}

// Cancels in two ways: by losing a race against a timer, and by a cancellation signal bound to the
// call. In both the transfer must leave the client and the connection must close.
TEST(HttpClient, CancellationRemovesTheTransfer) {
  using namespace asio::experimental::awaitable_operators;
  FakeServer server;
  server.route("GET", "/never", Reply{.never = true});
  server.route("GET", "/late", Reply::text("late but whole").after(300ms));
  auto client = make(http::Client::builder().base_url(server.base_url()));
  // The lambda is called at once and its closure lives until run returns, so the coroutine's
  // captured references stay valid while it is suspended.
  auto outcome = run([&]() -> asio::awaitable<int> {
    asio::steady_timer timer(co_await asio::this_coro::executor, 50ms);
    // The || operator cancels the operation that did not finish first and waits for it to end.
    // Index 0 would be the request and index 1 is the timer.
    auto winner = co_await (client.get("/never") || timer.async_wait(asio::use_awaitable));
    co_return static_cast<int>(winner.index());
  }());
  EXPECT_EQ(outcome, 1);
  EXPECT_TRUE(testkit::wait_until([&] { return client.active_transfers() == 0; }));
  EXPECT_TRUE(testkit::wait_until([&] { return server.open_connections() == 0; }));

  // Cancelled through a signal bound to the call: the result says Cancelled.
  asio::io_context ioc;
  // The signal must outlive the operation bound to its slot, so it is declared before the spawn.
  asio::cancellation_signal signal;
  // Stays empty until the completion handler runs, which tells a call that never completed from
  // one that completed with an error.
  std::optional<http::Result> result;
  asio::co_spawn(ioc, client.get("/never"),
                 asio::bind_cancellation_slot(signal.slot(), [&](std::exception_ptr, http::Result r) {
                   result = std::move(r);
                 }));
  // Starts the coroutine without blocking, so that the request goes out while this thread stays
  // free to wait for it.
  ioc.poll();
  // The first request came from the timer part above, so the second one shows that this call has
  // reached the server. Emitting earlier would test a request that was not yet on its way.
  ASSERT_TRUE(server.wait_for_requests(2));
  signal.emit(asio::cancellation_type::terminal);
  // Returns once the cancelled call has completed and its handler has stored the result.
  ioc.run();
  ASSERT_TRUE(result.has_value());
  ASSERT_FALSE(*result);
  EXPECT_EQ(result->error().kind, http::ErrorKind::Cancelled);
  EXPECT_EQ(client.active_transfers(), 0u);
}

// The request is given a child token while the parent is cancelled, so this also shows that
// cancellation passes down from parent to child.
TEST(HttpClient, CancellationTokenStopsTheRequest) {
  FakeServer server;
  server.route("GET", "/never", Reply{.never = true});
  server.route("GET", "/ok", Reply::text("fine"));
  auto client = make(http::Client::builder().base_url(server.base_url()));
  async::CancellationToken parent;
  auto token = parent.child_token();
  // run blocks the test's thread, so the cancel has to come from another one. It waits until the
  // server has the request, which makes sure that a running transfer is cancelled.
  std::thread canceller([&] {
    server.wait_for_requests(1);
    parent.cancel();
  });
  auto res = run(client.send(http::Request::get("/never"), token));
  // Joined before the first ASSERT, because an early return with a joinable thread would end the
  // whole process.
  canceller.join();
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().kind, http::ErrorKind::Cancelled);
  EXPECT_TRUE(testkit::wait_until([&] { return client.active_transfers() == 0; }));
  EXPECT_TRUE(testkit::wait_until([&] { return server.open_connections() == 0; }));

  // An already fired token sends nothing; a live one lets the answer through.
  auto again = run(client.send(http::Request::get("/ok"), token));
  // /ok would have answered at once, so an error here can only come from the token.
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind, http::ErrorKind::Cancelled);
  auto ok = run(client.send(http::Request::get("/ok"), async::CancellationToken()));
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->body, "fine");
  // One request to /never and one to /ok. The call with the fired token did not reach the server.
  EXPECT_EQ(server.request_count(), 2u);
}

// The same server is asked twice: the client that was given its CA succeeds, and the one with
// default trust fails with Tls instead of some other kind.
TEST(HttpClient, TlsWithTheTestCa) {
  FakeServer server({.tls = true});
  server.route("GET", "/s", Reply::text("secure"));
  auto trusted = make(http::Client::builder().base_url(server.base_url()).ca_pem(server.ca_pem()));
  auto res = run(trusted.get("/s"));
  ASSERT_TRUE(res) << res.error().text();
  EXPECT_EQ(res->body, "secure");

  auto untrusted = make(http::Client::builder().base_url(server.base_url()));
  auto refused = run(untrusted.get("/s"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, http::ErrorKind::Tls);
}

// The process-wide extra anchor is trusted beside the system's authorities and beside ca_pem.
TEST(HttpClient, ExtraTrustAnchorIsAddedToEveryClient) {
  FakeServer server({.tls = true});
  server.route("GET", "/s", Reply::text("secure"));
  // Set before the clients below are built. It holds for the whole process, not for one client.
  http::set_extra_trust_anchor(server.ca_pem());
  auto system_trust = make(http::Client::builder().base_url(server.base_url()));
  auto res = run(system_trust.get("/s"));
  ASSERT_TRUE(res) << res.error().text();
  EXPECT_EQ(res->body, "secure");
  // ca_pem is given another text than the server's own CA, so this covers the anchor together with
  // a CA setting.
  auto other_ca = make(http::Client::builder().base_url(server.base_url()).ca_pem(testkit::test_certificates().cert_pem));
  auto also = run(other_ca.get("/s"));
  // An EXPECT lets the test go on to the next line, which takes the anchor away again for the
  // tests that follow.
  EXPECT_TRUE(also) << also.error().text();
  http::set_extra_trust_anchor(std::nullopt);
  // A client built after the anchor is removed refuses the server again, so the earlier successes
  // were due to the anchor.
  auto again = make(http::Client::builder().base_url(server.base_url()));
  auto refused = run(again.get("/s"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, http::ErrorKind::Tls);
}

TEST(HttpClient, CompressedAnswersAreDecoded) {
  FakeServer server;
  // The fixture is already compressed and is served byte for byte, so the readable JSON below can
  // only come from the client's decoding.
  server.route("GET", "/gz", Reply::file(KOVA_TEST_DIR "/fixtures/quote.json.gz").with_header("Content-Encoding", "gzip"));
  auto client = make(http::Client::builder().base_url(server.base_url()));
  auto res = run(client.get("/gz"));
  ASSERT_TRUE(res) << res.error().text();
  EXPECT_EQ(res->body, R"({"symbol":"AAPL","price":"189.25"})");
  // The client offers encodings without having been told to: neither the builder nor the request
  // sets this header here.
  EXPECT_TRUE(server.requests()[0].header("Accept-Encoding").has_value());
}

// Failures before any answer: nobody listening, a scheme the client does not speak, and settings
// that build() refuses.
TEST(HttpClient, ConnectionFailuresAndBadSettings) {
  std::uint16_t dead_port = 0;
  {
    FakeServer gone;
    dead_port = gone.port();
  }
  auto client = make(http::Client::builder().connect_timeout(2s));
  auto refused = run(client.get("http://127.0.0.1:" + std::to_string(dead_port) + "/x"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, http::ErrorKind::Connect);

  // The address is refused for its scheme, so the kind is InvalidUrl even though nothing may be
  // listening there.
  auto bad_url = run(client.get("ftp://127.0.0.1/x"));
  ASSERT_FALSE(bad_url);
  EXPECT_EQ(bad_url.error().kind, http::ErrorKind::InvalidUrl);

  struct Case {
    const char* name;
    http::ClientBuilder builder;
  };
  // Each builder has one bad setting. The setters accept them silently, and the error has to come
  // from build().
  const Case cases[] = {
      {"line break in a header value", http::Client::builder().default_header("x-api-key", "abc\ndef")},
      {"blank in a header name", http::Client::builder().default_header("x api", "1")},
      {"control character in the agent", http::Client::builder().user_agent("a\rb")},
      {"base url without scheme", http::Client::builder().base_url("127.0.0.1:80")},
      {"CA text without a certificate", http::Client::builder().ca_pem("nonsense")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto built = c.builder.build();
    // Failing early matters because a line break or control character in a header would otherwise
    // only be met when a request is written.
    ASSERT_FALSE(built);
    EXPECT_EQ(built.error().kind, http::ErrorKind::Build);
  }
}

// Each request carries its own number and the server sends the query back, so an answer counts
// only if it reached the request it belongs to.
TEST(HttpClient, ManyConcurrentRequestsOnOneClient) {
  FakeServer server;
  server.route("GET", "/n", [](const testkit::RecordedRequest& r) { return Reply::text(r.query); });
  auto client = make(http::Client::builder().base_url(server.base_url()));
  asio::io_context ioc;
  // A plain int is enough, as the completions all run on the thread that is inside ioc.run().
  int good = 0;
  for (int i = 0; i < 64; ++i) {
    asio::co_spawn(ioc, client.send(http::Request::get("/n").with_query("i", std::to_string(i))),
                   [&, i](std::exception_ptr, http::Result r) {
                     if (r && r->body == "i=" + std::to_string(i)) ++good;
                   });
  }
  ioc.run();
  EXPECT_EQ(good, 64);
  EXPECT_EQ(client.active_transfers(), 0u);
}

// Transfers reuse the handles of finished ones: nothing of a request may reach the next.
TEST(HttpClient, NothingOfOneRequestCarriesIntoTheNext) {
  // The order of the requests matters: each one sets something the next must not inherit, from
  // method, body and headers to a time limit and a body cap.
  FakeServer server;
  server.route("*", "/echo", [](const testkit::RecordedRequest& r) { return Reply::text(r.method + ":" + r.body); });
  server.route("GET", "/never", Reply{.never = true});
  server.route("GET", "/late", Reply::text("late but whole").after(300ms));
  auto client = make(http::Client::builder().base_url(server.base_url()));

  // Leaves behind a method, a body, an ordinary header and a secret one, all of which the last
  // request looks for.
  http::Request put = http::Request::get("/echo").with_header("X-Once", "1");
  put.method = http::Method::Put;
  put.body = "abc";
  put.secret_headers.add("Authorization", "Bearer t");
  auto first = run(client.send(std::move(put)));
  ASSERT_TRUE(first);
  EXPECT_EQ(first->body, "PUT:abc");

  http::Request limited = http::Request::get("/never");
  limited.timeout = 100ms;
  // One byte is less than any later answer with a body, so a cap that was carried over would make
  // the next request fail.
  limited.max_body_bytes = 1;
  auto timed_out = run(client.send(std::move(limited)));
  ASSERT_FALSE(timed_out);
  EXPECT_EQ(timed_out.error().kind, http::ErrorKind::TimedOut);

  // This answer takes 300ms and has 14 bytes. It would break both the 100ms limit and the one-byte
  // cap of the request before.
  auto late = run(client.get("/late"));
  ASSERT_TRUE(late) << late.error().text();
  EXPECT_EQ(late->body, "late but whole");

  auto head = run(client.send(http::Request{.method = http::Method::Head, .url = "/echo"}));
  ASSERT_TRUE(head);
  // The handler would echo "HEAD:", but an answer to HEAD carries no body. If that setting stuck,
  // the GET below would come back empty too.
  EXPECT_TRUE(head->body.empty());

  auto plain = run(client.get("/echo"));
  ASSERT_TRUE(plain) << plain.error().text();
  EXPECT_EQ(plain->body, "GET:");  // neither the method nor the body of before
  const auto seen = server.requests();
  // PUT, /never, /late, HEAD and GET make five, the timed-out one included, so index 4 is the last
  // GET.
  ASSERT_EQ(seen.size(), 5u);
  EXPECT_EQ(seen[4].method, "GET");
  EXPECT_FALSE(seen[4].header("X-Once"));
  EXPECT_FALSE(seen[4].header("Authorization"));
  EXPECT_EQ(client.active_transfers(), 0u);
}

// The connections of a burst stay open for the next one instead of being closed as it drains.
TEST(HttpClient, ConnectionsOfABurstServeTheNext) {
  constexpr int kBurst = 12;
  FakeServer server;
  // Slow enough that the burst's requests overlap, each on a connection of its own.
  server.route("GET", "/slow", Reply::text("ok").after(200ms));
  // Each burst has an io_context of its own that is gone when it returns. Connections that serve a
  // later burst are therefore held by the client, not by the caller's context.
  auto burst = [&](const http::Client& client) {
    asio::io_context ioc;
    int good = 0;
    for (int i = 0; i < kBurst; ++i) {
      asio::co_spawn(ioc, client.get("/slow"), [&](std::exception_ptr, http::Result r) {
        if (r && r->status == 200) ++good;
      });
    }
    ioc.run();
    return good;
  };
  auto client = make(http::Client::builder().base_url(server.base_url()));
  ASSERT_EQ(burst(client), kBurst);
  const std::size_t opened = server.accepted_connections();
  // Proves that the requests did overlap. With a single connection the comparison after the second
  // burst would say little about keeping several open.
  EXPECT_GE(opened, 2u);
  ASSERT_EQ(burst(client), kBurst);
  // The count of accepted connections has not grown, so the second burst ran wholly on those of
  // the first.
  EXPECT_EQ(server.accepted_connections(), opened);

  // A client told to keep fewer closes the rest once the burst is over.
  FakeServer other;
  other.route("GET", "/slow", Reply::text("ok").after(200ms));
  auto few = make(http::Client::builder().base_url(other.base_url()).max_idle_connections(2));
  ASSERT_EQ(burst(few), kBurst);
  // Polled, because the server notices the closes some time after the last answer has been
  // delivered.
  EXPECT_TRUE(testkit::wait_until([&] { return other.open_connections() <= 2; }));
}

}  // namespace

namespace {

// Names under .invalid are reserved and do not resolve, so the request can reach the server only
// through the pin.
TEST(HttpClient, ResolvePinsTheHostToTheGivenAddress) {
  FakeServer server;
  server.route("GET", "/pinned", Reply::text("here"));
  auto client = make(http::Client::builder().timeout(5s));
  const std::string port = std::to_string(server.port());
  const std::string url = "http://pinned.invalid:" + port + "/pinned";
  auto request = http::Request::get(url);
  // The form is host:port:address, as libcurl takes it. The port must be the one in the url for
  // the pin to apply.
  request.resolve = {"pinned.invalid:" + port + ":127.0.0.1"};
  auto res = run(client.send(std::move(request)));
  ASSERT_TRUE(res) << res.error().text();
  EXPECT_EQ(res->body, "here");
  // The pin changes where the connection goes, not what is asked for: the Host header still has
  // the name from the url.
  EXPECT_EQ(server.requests().at(0).header("Host"), "pinned.invalid:" + port);
  // Without the pin the name does not resolve (a fresh client: a pin stays in its client's name cache).
  auto fresh = make(http::Client::builder().timeout(5s));
  auto unpinned = run(fresh.send(http::Request::get(url)));
  ASSERT_FALSE(unpinned);
  EXPECT_EQ(unpinned.error().kind, http::ErrorKind::Connect);
}

// Reads a streamed body to its end; the pieces and the failure, if any.
struct Streamed {
  // Stays 0 when the request failed before the head of an answer arrived.
  int status = 0;
  std::string url;
  std::string body;
  std::size_t pieces = 0;
  // May be set beside a partly filled body, since the transfer can fail after some pieces were
  // read.
  std::optional<http::Error> error;
};

// Path and token are taken by value because the coroutine keeps them across its suspensions. The
// client is held by reference and must live until the coroutine ends; run waits for that.
asio::awaitable<Streamed> read_streamed(const http::Client& client, std::string path, async::CancellationToken token,
                                        std::chrono::milliseconds pause_first = 0ms) {
  Streamed out;
  auto answer = co_await client.send_streamed(http::Request::get(std::move(path)), token);
  if (!answer) {
    out.error = answer.error();
    co_return out;
  }
  out.status = answer->status();
  out.url = answer->url();
  // Waits with the head in hand and the body unread, so that data piles up behind a reader that is
  // not taking it.
  if (pause_first.count() > 0) {
    asio::steady_timer timer(co_await asio::this_coro::executor, pause_first);
    co_await timer.async_wait(asio::use_awaitable);
  }
  for (;;) {
    // There are three outcomes: an error, an empty optional at the end of the body, or a piece.
    // The error must be looked at first, as the optional exists only without one.
    auto chunk = co_await answer->next_chunk(token);
    if (!chunk) {
      out.error = chunk.error();
      co_return out;
    }
    if (!*chunk) co_return out;
    out.body += **chunk;
    ++out.pieces;
  }
}

// The 5000 lines come to 48890 bytes in chunks of 1000, enough for several pieces and well past
// the cap of 10000 used further down.
TEST(HttpClientStreamed, TheBodyArrivesInPiecesAfterTheFinalAnswersHead) {
  FakeServer server;
  std::string body;
  for (int i = 0; i < 5000; ++i) body += "line " + std::to_string(i) + "\n";
  Reply chunked;
  chunked.body = body;
  chunked.chunked = true;
  chunked.chunk_bytes = 1000;
  server.route("GET", "/file", chunked);
  server.route("GET", "/moved", Reply::redirect(302, "/file").with_header("X-Hop", "1"));
  server.route("GET", "/missing", Reply::status_only(404));
  auto client = make(http::Client::builder().base_url(server.base_url()));

  // The reader starts at a redirect, and status, url and body must all be those of /file; the 302
  // itself is never shown to it.
  auto got = run(read_streamed(client, "/moved", async::CancellationToken()));
  ASSERT_FALSE(got.error) << got.error->text();
  EXPECT_EQ(got.status, 200);
  EXPECT_TRUE(got.url.ends_with("/file"));
  EXPECT_EQ(got.body, body);
  EXPECT_GT(got.pieces, 1u);

  auto missing = run(read_streamed(client, "/missing", async::CancellationToken()));
  // A 404 is an answer here too: its body is read to the end without an error.
  EXPECT_FALSE(missing.error);
  EXPECT_EQ(missing.status, 404);

  auto capped = make(http::Client::builder().base_url(server.base_url()).max_body_bytes(10000));
  auto too_large = run(read_streamed(capped, "/file", async::CancellationToken()));
  ASSERT_TRUE(too_large.error);
  EXPECT_EQ(too_large.error->kind, http::ErrorKind::TooLarge);
  // Pieces handed out before the cap was hit stay with the reader, but together they may not
  // exceed it.
  EXPECT_LE(too_large.body.size(), 10000u);
  EXPECT_TRUE(testkit::wait_until([&] { return client.active_transfers() == 0 && capped.active_transfers() == 0; }));
}

// The reader pauses 300ms before its first piece while the server has 12 MiB to send. However the
// transfer is slowed, the full size must arrive without an error.
TEST(HttpClientStreamed, AReaderThatFallsBehindHoldsTheTransferBack) {
  FakeServer server;
  Reply big;
  big.stream_bytes = 12u * 1024 * 1024;
  server.route("GET", "/big", big);
  auto client = make(http::Client::builder().base_url(server.base_url()));
  auto got = run(read_streamed(client, "/big", async::CancellationToken(), 300ms));
  ASSERT_FALSE(got.error) << got.error->text();
  EXPECT_EQ(got.body.size(), 12u * 1024 * 1024);
}

TEST(HttpClientStreamed, TheTokenEndsTheTransferMidBody) {
  FakeServer server;
  Reply slow;
  slow.stream_bytes = 100u * 1024 * 1024;
  // With 100 MiB to send and a pause after each chunk, the body cannot finish before the cancel
  // arrives.
  slow.chunk_delay = 10ms;
  server.route("GET", "/slow", slow);
  auto client = make(http::Client::builder().base_url(server.base_url()));
  async::CancellationToken token;
  std::thread canceller([&] {
    // Waiting for more than 64 KiB places the cancel in the middle of the body, not before the
    // head. The 10s bound keeps the thread from waiting forever if nothing is streamed.
    testkit::wait_until([&] { return server.streamed_bytes() > 64 * 1024; }, 10s);
    token.cancel();
  });
  auto got = run(read_streamed(client, "/slow", token));
  // The thread refers to the server and the token on this stack, so it is joined before any ASSERT
  // can leave the function.
  canceller.join();
  ASSERT_TRUE(got.error);
  // The failure comes out of next_chunk, since the head had long arrived, and it must say
  // Cancelled instead of looking like a normal end of the body.
  EXPECT_EQ(got.error->kind, http::ErrorKind::Cancelled);
  EXPECT_TRUE(testkit::wait_until([&] { return client.active_transfers() == 0; }));
  EXPECT_TRUE(testkit::wait_until([&] { return server.open_connections() == 0; }));
}

}  // namespace
