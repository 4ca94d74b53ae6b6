// A request with a body or a credential follows redirects within the origin of its first URL
// only: a redirect elsewhere is refused before anything reaches the other host.
#include <gtest/gtest.h>

#include <functional>

#include "kova/async/task.hpp"
#include "kova/http/client.hpp"
#include "kova/testkit/fake_server.hpp"
#include "test_support.hpp"

using namespace kova;
using http::testing::run;
using testkit::FakeServer;
using testkit::RecordedRequest;
using testkit::Reply;

namespace {

http::Client make(http::ClientBuilder builder = http::Client::builder()) {
  auto client = builder.build();
  EXPECT_TRUE(client.has_value());
  return std::move(*client);
}

// The first server answers every method at /start with the redirect; both answer /end.
struct Pair {
  FakeServer a;
  FakeServer b;
  Pair(int status, bool same_origin) {
    const std::string to = same_origin ? a.base_url() + "/end" : b.base_url() + "/end";
    a.route("*", "/start", Reply::redirect(status, to));
    a.route("*", "/end", Reply::text("at a"));
    b.route("*", "/end", Reply::text("at b"));
  }
};

http::Request with_body(http::Method method, std::string url) {
  http::Request r = http::Request::post(std::move(url), R"({"code":"123456"})", "application/json");
  r.method = method;
  return r;
}

TEST(HttpRedirectOrigin, ARequestWithABodyStaysAtItsOrigin) {
  const http::Method methods[] = {http::Method::Post, http::Method::Put, http::Method::Patch, http::Method::Delete};
  for (const http::Method method : methods) {
    for (const int status : {301, 302, 303, 307, 308}) {
      SCOPED_TRACE(std::string(http::method_text(method)) + " answered " + std::to_string(status));
      auto client = make();
      {
        Pair servers(status, false);
        auto res = run(client.send(with_body(method, servers.a.base_url() + "/start")));
        ASSERT_FALSE(res);
        EXPECT_EQ(res.error().kind, http::ErrorKind::RedirectRefused);
        EXPECT_TRUE(res.error().other_origin);
        EXPECT_EQ(res.error().detail, "to another origin " + *http::origin_of(servers.b.base_url()));
        EXPECT_EQ(servers.a.request_count(), 1u);
        EXPECT_EQ(servers.b.request_count(), 0u);
      }
      {
        // At its own origin the redirect is followed as before: 303 (and 301/302 after a POST)
        // goes on as a GET without the body, the others keep method and body.
        Pair servers(status, true);
        auto res = run(client.send(with_body(method, servers.a.base_url() + "/start")));
        ASSERT_TRUE(res) << res.error().text();
        EXPECT_EQ(res->body, "at a");
        ASSERT_EQ(servers.a.request_count(), 2u);
        const RecordedRequest second = servers.a.requests()[1];
        const bool as_get = status == 303 || ((status == 301 || status == 302) && method == http::Method::Post);
        EXPECT_EQ(second.method, as_get ? "GET" : std::string(http::method_text(method)));
        EXPECT_EQ(second.body, as_get ? "" : R"({"code":"123456"})");
      }
    }
  }
}

// A key in any part of the request: the other host is never asked, so its answer (made without
// the key) cannot pass for the service's.
TEST(HttpRedirectOrigin, ARequestWithACredentialStaysAtItsOrigin) {
  struct Case {
    const char* name;
    std::function<void(http::Request&)> mark;
    bool cookie_default;  // the client sends a default Cookie
    bool followed;
  };
  const std::vector<Case> cases = {
      {"secret header", [](http::Request& r) { r.secret_headers.add("X-Api-Key", "k1"); }, false, false},
      {"Authorization header", [](http::Request& r) { r.headers.emplace_back("authorization", "Bearer t1"); }, false, false},
      {"Cookie header", [](http::Request& r) { r.headers.emplace_back("Cookie", "s=1"); }, false, false},
      {"client's default Cookie", [](http::Request&) {}, true, false},
      {"key in the query",
       [](http::Request& r) {
         r.query.emplace_back("token", "k1");
         r.secret_query = true;
       },
       false, false},
      {"a secret body", [](http::Request& r) { r.secret_body = true; }, false, false},
      {"nothing: a plain GET follows", [](http::Request&) {}, false, true},
      {"a plain query is no credential", [](http::Request& r) { r.query.emplace_back("symbol", "AAPL"); }, false, true},
  };
  for (const auto& c : cases) {
    for (const int status : {302, 307, 308}) {
      SCOPED_TRACE(std::string(c.name) + ", " + std::to_string(status));
      Pair servers(status, false);
      auto builder = http::Client::builder();
      if (c.cookie_default) builder.default_header("Cookie", "session=s1");
      auto client = make(builder);
      auto request = http::Request::get(servers.a.base_url() + "/start");
      c.mark(request);
      auto res = run(client.send(std::move(request)));
      EXPECT_EQ(servers.a.request_count(), 1u);
      if (c.followed) {
        ASSERT_TRUE(res) << res.error().text();
        EXPECT_EQ(res->body, "at b");
        EXPECT_EQ(servers.b.request_count(), 1u);
      } else {
        ASSERT_FALSE(res);
        EXPECT_EQ(res.error().kind, http::ErrorKind::RedirectRefused);
        EXPECT_TRUE(res.error().other_origin);
        EXPECT_FALSE(res.error().sent);
        EXPECT_EQ(servers.b.request_count(), 0u);
      }
    }
  }
}

// Another port, another scheme or another host name is another origin; a hook that follows
// everything does not widen the rule.
TEST(HttpRedirectOrigin, EveryOtherOriginIsRefusedWhateverThePolicy) {
  FakeServer a;
  FakeServer b;
  const std::string port = std::to_string(a.port());
  a.route("*", "/to-localhost", Reply::redirect(307, "http://localhost:" + port + "/end"));
  a.route("*", "/to-https", Reply::redirect(307, "https://127.0.0.1:" + port + "/end"));
  a.route("*", "/to-port", Reply::redirect(307, b.base_url() + "/end"));
  a.route("*", "/to-self", Reply::redirect(307, "http://127.0.0.1:" + port + "/end"));
  a.route("*", "/end", Reply::text("at a"));
  b.route("*", "/end", Reply::text("at b"));
  const std::pair<const char*, http::RedirectPolicy> policies[] = {
      {"limited", http::RedirectPolicy::limited(10)},
      {"hook that follows everything",
       http::RedirectPolicy::custom([](const http::RedirectHop&) { return http::RedirectAction::Follow; })},
  };
  for (const auto& [name, policy] : policies) {
    for (const char* path : {"/to-localhost", "/to-https", "/to-port"}) {
      SCOPED_TRACE(std::string(name) + ", " + path);
      auto client = make(http::Client::builder().redirect(policy));
      auto res = run(client.send(with_body(http::Method::Post, a.base_url() + path)));
      ASSERT_FALSE(res);
      EXPECT_EQ(res.error().kind, http::ErrorKind::RedirectRefused);
    }
    // The same origin written out in full is no other origin.
    auto client = make(http::Client::builder().redirect(policy));
    auto res = run(client.send(with_body(http::Method::Post, a.base_url() + "/to-self")));
    ASSERT_TRUE(res) << res.error().text();
    EXPECT_EQ(res->body, "at a");
  }
  EXPECT_EQ(b.request_count(), 0u);
}

// The caller may let a body without a credential follow elsewhere; a credential still keeps it.
TEST(HttpRedirectOrigin, ABodyMayLeaveItsOriginOnlyWhenItsCallerSaysSo) {
  for (const int status : {307, 308}) {
    SCOPED_TRACE(status);
    auto client = make();
    {
      Pair servers(status, false);
      auto request = with_body(http::Method::Post, servers.a.base_url() + "/start");
      request.body_may_leave_origin = true;
      auto res = run(client.send(std::move(request)));
      ASSERT_TRUE(res) << res.error().text();
      EXPECT_EQ(res->body, "at b");
      ASSERT_EQ(servers.b.request_count(), 1u);
      EXPECT_EQ(servers.b.requests()[0].method, "POST");
      EXPECT_EQ(servers.b.requests()[0].body, R"({"code":"123456"})");
    }
    {
      Pair servers(status, false);
      auto request = with_body(http::Method::Post, servers.a.base_url() + "/start");
      request.body_may_leave_origin = true;
      request.secret_headers.add("X-Api-Key", "k1");
      auto res = run(client.send(std::move(request)));
      ASSERT_FALSE(res);
      EXPECT_EQ(res.error().kind, http::ErrorKind::RedirectRefused);
      EXPECT_EQ(servers.b.request_count(), 0u);
    }
  }
}

// A streamed answer follows the same rule before any of its head is handed over.
TEST(HttpRedirectOrigin, AStreamedRequestWithABodyStaysAtItsOrigin) {
  Pair servers(307, false);
  auto client = make();
  const std::string url = servers.a.base_url() + "/start";
  auto failure = run([&]() -> async::Task<std::optional<http::Error>> {
    auto stream = co_await client.send_streamed(with_body(http::Method::Post, url), {});
    if (stream) co_return std::nullopt;
    co_return stream.error();
  }());
  ASSERT_TRUE(failure.has_value());
  EXPECT_EQ(failure->kind, http::ErrorKind::RedirectRefused);
  EXPECT_EQ(servers.b.request_count(), 0u);
}

}  // namespace
