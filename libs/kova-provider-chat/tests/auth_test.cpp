// The community endpoint's checks, the auth answers' reading, and the auth exchanges against a
// loopback backend.
#include <gtest/gtest.h>

#include <limits>

#include "kova/async/runtime.hpp"
#include "kova/async/task.hpp"
#include "kova/json/parse.hpp"
#include "kova/log/log.hpp"
#include "kova/provider/chat/auth.hpp"
#include "kova/testkit/fake_server.hpp"

namespace kova::provider::chat {
namespace {

using auth::classify_failure;
using auth::parse_retry_after;
using testkit::Reply;

// Checks the endpoint parsing, the pure readers of auth answers and the complete auth exchanges.
// The first tests run tables of input and expected result through one function each. The later
// ones start a FakeServer, point a ChatBackend at it, run each coroutine to its end with block_on,
// and then inspect both the result and the requests the server recorded.
TEST(ChatEndpoint, FromParts) {
  struct Case {
    std::string_view url, key;
    std::optional<EndpointError> error;
    // Compared only when error is empty, so the failing rows leave it blank.
    std::string_view base;
  };
  const Case cases[] = {
      {"https://x.example.com", "k", std::nullopt, "https://x.example.com"},
      {"  https://x.example.com///  ", " k ", std::nullopt, "https://x.example.com"},
      {"http://x.example.com", "k", EndpointError::NotHttps, ""},
      {"HTTPS://x.example.com", "k", EndpointError::NotHttps, ""},
      {"https://", "k", EndpointError::NotHttps, ""},
      {"/", "k", EndpointError::NotConfigured, ""},
      {"https://x.example.com", "  ", EndpointError::NotConfigured, ""},
      {"https://x.example.com/a?b", "k", EndpointError::Malformed, ""},
      {"https://x.example.com/#a", "k", EndpointError::Malformed, ""},
      {"https://x.exa mple.com", "k", EndpointError::Malformed, ""},
  };
  for (const auto& c : cases) {
    // Names the row's url in a failure message, since all rows share the same assertions.
    SCOPED_TRACE(std::string(c.url));
    auto e = endpoint_from_parts(c.url, c.key);
    if (c.error) {
      ASSERT_FALSE(e);
      EXPECT_EQ(e.error(), *c.error);
    } else {
      ASSERT_TRUE(e);
      EXPECT_EQ(e->base_url, c.base);
      // Both accepted rows end in the same key, which shows that the blanks around " k " are
      // trimmed.
      EXPECT_EQ(e->anon_key, "k");
    }
  }
  EXPECT_EQ(display_text(EndpointError::NotConfigured), "the community endpoint is not configured");
  EXPECT_EQ(display_text(EndpointError::NotHttps), "the community endpoint must be https");
  EXPECT_EQ(display_text(EndpointError::Malformed), "the community endpoint is malformed");
  // The test environment's loopback entry may be plain http.
  EXPECT_TRUE(endpoint_from_parts("http://127.0.0.1:9", "k", SchemeRule::HttpOrHttps));
}

// Only a whole number of seconds that fits 32 bits is accepted: 4294967295 is read, 4294967296 is
// not. One leading plus is allowed but not alone, and the date form of the header gives no value.
TEST(ChatAuth, RetryAfter) {
  struct Case {
    std::string_view header;
    std::optional<std::uint32_t> seconds;
  };
  const Case cases[] = {{"30", 30},
                        {"+45", 45},
                        {"-5", std::nullopt},
                        {"Wed, 21 Oct 2015 07:28:00 GMT", std::nullopt},
                        {"", std::nullopt},
                        {"4294967295", 4294967295u},
                        {"4294967296", std::nullopt},
                        {"3 0", std::nullopt},
                        {"+", std::nullopt}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.header));
    EXPECT_EQ(parse_retry_after(c.header), c.seconds);
  }
}

// The status decides most rows, but a 401 also depends on its body: "otp expired" means a rejected
// code, while "OTP" or an empty body means signed out. A 429 without a delay falls back to 60
// seconds. For refusals the text comes from the body, where "message" wins over "error" and a
// non-string "msg" is passed over.
TEST(ChatAuth, ClassifiesFailures) {
  struct Case {
    int status;
    // The delay as parse_retry_after would give it; empty when the header is missing or
    // unreadable.
    std::optional<std::uint32_t> retry;
    std::string_view body;
    AuthError expected;
  };
  const Case cases[] = {
      {400, std::nullopt, "anything", {AuthErrorKind::CodeRejected}},
      {403, std::nullopt, "", {AuthErrorKind::CodeRejected}},
      {401, std::nullopt, R"({"msg":"otp expired"})", {AuthErrorKind::CodeRejected}},
      {401, std::nullopt, "Token is invalid", {AuthErrorKind::CodeRejected}},
      {401, std::nullopt, "OTP", {AuthErrorKind::SignedOut}},  // case-sensitive
      {401, std::nullopt, "", {AuthErrorKind::SignedOut}},
      {429, 30, "", {AuthErrorKind::RateLimited, 30}},
      {429, std::nullopt, "", {AuthErrorKind::RateLimited, 60}},
      {503, std::nullopt, "", {AuthErrorKind::Unreachable}},
      {418, std::nullopt, R"({"message":"teapot"})", {AuthErrorKind::Refused, 0, "teapot"}},
      {422, std::nullopt, R"({"msg":"bad address"})", {AuthErrorKind::Refused, 0, "bad address"}},
      {404, std::nullopt, R"({"message":"m","error":"e"})", {AuthErrorKind::Refused, 0, "m"}},
      {404, std::nullopt, R"({"msg":3,"error":"e"})", {AuthErrorKind::Refused, 0, "e"}},
      {404, std::nullopt, R"({"error_description":""})", {AuthErrorKind::Refused, 0, ""}},
      {404, std::nullopt, "plain text", {AuthErrorKind::Refused, 0, "the community refused the request"}},
      {404, std::nullopt, "[]", {AuthErrorKind::Refused, 0, "the community refused the request"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.status << " " << c.body);
    EXPECT_EQ(classify_failure(c.status, c.retry, c.body), c.expected);
  }
}

// A missing or null expires_in means 3600 seconds, and a negative one is kept, giving an expiry in
// the past. A fraction, a string or a number beyond 64 bits makes the whole body unreadable, as do
// a missing token, a missing user id, a repeated key and trailing text.
TEST(ChatAuth, TokenBodies) {
  // A fixed clock makes the expiry exact: expires_in 60 has to give 1'700'000'060.
  constexpr std::int64_t now = 1'700'000'000;
  struct Case {
    std::string_view body;
    bool readable;
    // Looked at only for readable rows, so the others leave it at 0.
    std::int64_t expires_at = 0;
  };
  const std::int64_t max = std::numeric_limits<std::int64_t>::max();
  const Case cases[] = {
      {R"({"access_token":"a","refresh_token":"r","expires_in":60,"user":{"id":"u","email":"e@x.io"}})", true, now + 60},
      {R"({"refresh_token":"r","user":{"id":"u"},"access_token":"a","extra":[1,{"x":2}]})", true, now + 3600},
      {R"({"access_token":"a","refresh_token":"r","expires_in":null,"user":{"id":"u","email":null}})", true, now + 3600},
      {R"({"access_token":"a","refresh_token":"r","expires_in":-5,"user":{"id":"u"}})", true, now - 5},
      // A lifetime near the limit saturates instead of wrapping round.
      {R"({"access_token":"a","refresh_token":"r","expires_in":9223372036854775807,"user":{"id":"u"}})", true, max},
      {R"({"access_token":"a","refresh_token":"r","expires_in":3600.0,"user":{"id":"u"}})", false},
      {R"({"access_token":"a","refresh_token":"r","expires_in":"60","user":{"id":"u"}})", false},
      {R"({"access_token":"a","refresh_token":"r","expires_in":9223372036854775808,"user":{"id":"u"}})", false},
      {R"({"access_token":"a","refresh_token":"r"})", false},
      {R"({"access_token":"a","refresh_token":"r","user":null})", false},
      {R"({"access_token":"a","user":{"id":"u"}})", false},
      {R"({"access_token":"a","access_token":"b","refresh_token":"r","user":{"id":"u"}})", false},
      {R"({"access_token":"a","refresh_token":"r","user":{"email":"e@x.io"}})", false},
      {R"({"access_token":"a","refresh_token":"r","user":{"id":"u"}} x)", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.body));
    auto user = auth::signed_in_from_body(c.body, now);
    // Fatal on a mismatch, because the lines below use either the error or the value according to
    // this outcome.
    ASSERT_EQ(user.has_value(), c.readable);
    if (!user) {
      EXPECT_EQ(user.error().kind, AuthErrorKind::Unreadable);
      continue;
    }
    EXPECT_EQ(user->user_id, "u");
    EXPECT_EQ(user->access_token.view(), "a");
    EXPECT_EQ(user->refresh_token.view(), "r");
    EXPECT_EQ(user->expires_at, c.expires_at);
  }
}

// A backend whose refresh tokens rotate: a used one is refused with 400.
struct RotatingAuth {
  testkit::FakeServer server;
  // Guards issued and current, which the handler reads and changes together on each token request.
  std::mutex mu;
  int issued = 0;
  // The one refresh token accepted at the moment; a successful exchange replaces it.
  std::string current = "r0";

  RotatingAuth() {
    // The handler captures this, so the object has to stay in place as long as its server can call
    // it.
    server.route("POST", "/auth/v1/token", [this](const testkit::RecordedRequest& r) {
      auto body = json::parse(r.body);
      std::lock_guard lock(mu);
      // A body that does not parse or has no refresh_token is refused just like a used token. The
      // order of the checks keeps the later lookups from touching a missing value.
      if (!body || !body->find("refresh_token") || body->find("refresh_token")->as_string() != current) {
        Reply refused = Reply::json(R"({"error":"invalid_grant"})");
        refused.status = 400;
        return refused;
      }
      // The first success sets issued to 1 and hands out "a1" with "r1"; from then on "r0" is
      // refused.
      ++issued;
      current = "r" + std::to_string(issued);
      return Reply::json(R"({"access_token":"a)" + std::to_string(issued) + R"(","refresh_token":")" + current +
                         R"(","expires_in":3600,"user":{"id":"u1","email":"u@x.io"}})");
    });
  }
};

TEST(ChatAuth, ExchangesCarryTheKeyAndSortedBodies) {
  // Created before the first exchange, so the log check at the end covers all of them.
  log::Capture capture;
  testkit::FakeServer server;
  server.route("POST", "/auth/v1/otp", Reply::json("{}"));
  // Leaves out expires_in and email, both optional: the sign-in must still succeed, with no email.
  server.route("POST", "/auth/v1/verify",
               Reply::json(R"({"access_token":"acc","refresh_token":"ref","user":{"id":"u1"}})"));
  server.route("POST", "/auth/v1/logout", Reply::status_only(204));
  ChatBackend backend(ChatEndpoint{server.base_url(), "anon-key"}, *http::Client::create({}));
  async::Runtime rt(async::RuntimeOptions{2, 2, nullptr});
  ASSERT_TRUE(*rt.block_on(auth::request_code(backend, "a@b.io", {})));
  auto user = *rt.block_on(auth::verify_code(backend, "a@b.io", "123456", {}));
  ASSERT_TRUE(user);
  EXPECT_EQ(user->access_token.view(), "acc");
  EXPECT_EQ(user->email, std::nullopt);
  (void)rt.block_on(auth::sign_out(backend, "acc", {}));

  const auto requests = server.requests();
  // Fatal, because the checks below index the first three requests.
  ASSERT_EQ(requests.size(), 3u);
  // Compared as exact text, so the order of the keys matters as well as their values.
  EXPECT_EQ(requests[0].body, R"({"create_user":true,"email":"a@b.io"})");
  EXPECT_EQ(requests[1].body, R"({"email":"a@b.io","token":"123456","type":"email"})");
  for (const auto& r : requests) {
    EXPECT_EQ(r.header("apikey"), "anon-key");
  }
  EXPECT_EQ(requests[0].header("content-type"), "application/json");
  // Asking for a code happens before there is a session, so only the key goes along; signing out
  // carries the access token.
  EXPECT_EQ(requests[0].header("authorization"), std::nullopt);
  EXPECT_EQ(requests[2].header("authorization"), "Bearer acc");
  EXPECT_EQ(requests[2].body, "");
  // Neither the access token nor the key may show up in a log line. The search is for a bare
  // substring, so a logged word such as "access" would fail it too.
  for (const auto& line : capture.lines()) {
    EXPECT_EQ(line.find("acc"), std::string::npos) << line;
    EXPECT_EQ(line.find("anon-key"), std::string::npos) << line;
  }
}

TEST(ChatAuth, RefreshRotatesAndAUsedTokenEndsTheSession) {
  RotatingAuth backend_fake;
  ChatBackend backend(ChatEndpoint{backend_fake.server.base_url(), "k"}, *http::Client::create({}));
  async::Runtime rt(async::RuntimeOptions{2, 2, nullptr});
  auto first = *rt.block_on(auth::refresh(backend, "r0", {}));
  ASSERT_TRUE(first);
  EXPECT_EQ(first->refresh_token.view(), "r1");
  // The grant type travels in the query and the body holds the refresh token alone.
  EXPECT_EQ(backend_fake.server.requests().at(0).target, "/auth/v1/token?grant_type=refresh_token");
  EXPECT_EQ(backend_fake.server.requests().at(0).body, R"({"refresh_token":"r0"})");
  // The server now expects "r1", so using "r0" again is answered with 400. For a refresh that
  // means the session has ended, whereas classify_failure reads a plain 400 as a rejected code.
  auto again = *rt.block_on(auth::refresh(backend, "r0", {}));
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind, AuthErrorKind::SessionEnded);
}

// Each route fails in a different way: a rate limit with a delay, a success whose body lacks the
// user, and a 401 on refresh. The last part covers a request that cannot be delivered at all.
TEST(ChatAuth, FailedAnswersAndUnsentRequests) {
  log::Capture capture;
  testkit::FakeServer server;
  server.route("POST", "/auth/v1/otp", Reply::status_only(429).with_header("Retry-After", "+45"));
  server.route("POST", "/auth/v1/verify", Reply::json(R"({"access_token":"a","refresh_token":"r"})"));
  server.route("POST", "/auth/v1/token", Reply::status_only(401));
  ChatBackend backend(ChatEndpoint{server.base_url(), "k"}, *http::Client::create({}));
  async::Runtime rt(async::RuntimeOptions{2, 2, nullptr});
  auto limited = *rt.block_on(auth::request_code(backend, "a@b.io", {}));
  ASSERT_FALSE(limited);
  // The 45 comes from the "+45" header, so this also shows that the header reaches the parser; the
  // fallback would give 60.
  EXPECT_EQ(limited.error(), (AuthError{AuthErrorKind::RateLimited, 45}));
  auto unreadable = *rt.block_on(auth::verify_code(backend, "a@b.io", "1234", {}));
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error().kind, AuthErrorKind::Unreadable);
  auto refused = *rt.block_on(auth::refresh(backend, "r", {}));
  ASSERT_FALSE(refused);
  // A 401 on refresh reports SessionEnded, not the SignedOut that classify_failure gives for an
  // empty 401.
  EXPECT_EQ(refused.error().kind, AuthErrorKind::SessionEnded);

  // Nothing listens there any more.
  std::string closed_base;
  {
    // Lives only in this block: it lends a real loopback address and is destroyed before that
    // address is used.
    testkit::FakeServer gone;
    closed_base = gone.base_url();
  }
  ChatBackend nowhere(ChatEndpoint{closed_base, "k"}, *http::Client::create({}));
  auto unsent = *rt.block_on(auth::refresh(nowhere, "r", {}));
  ASSERT_FALSE(unsent);
  // An undelivered refresh says nothing about the token, so it must not be reported as an ended
  // session.
  EXPECT_EQ(unsent.error().kind, AuthErrorKind::Unreachable);
  bool logged = false;
  // Only the fixed beginning of the line is compared, and one matching line is enough.
  for (const auto& line : capture.lines("kova_provider_chat::auth")) {
    logged = logged || line.starts_with("[chat] refresh failed to send: ");
  }
  EXPECT_TRUE(logged);
}

// The sign-in and token exchanges follow no redirect, to another port or at the backend itself:
// the code, the address and the tokens reach no other host, and no other host's token answer
// signs anyone in.
TEST(ChatAuth, ARedirectIsRefusedAndNothingFollowsIt) {
  // A complete, readable sign-in: if a redirect were followed, the exchange would succeed and the
  // assertions below would fail.
  const std::string token_answer = R"({"access_token":"acc","refresh_token":"ref","user":{"id":"u1"}})";
  async::Runtime rt(async::RuntimeOptions{2, 2, nullptr});
  // Besides the usual redirect codes, this takes in 300, 305 and 399, so the refusal is not tied
  // to a short list of statuses.
  for (const int status : {307, 308, 302, 300, 305, 399}) {
    for (const bool same_origin : {false, true}) {
      SCOPED_TRACE(std::to_string(status) + (same_origin ? " at the backend" : " to another port"));
      // New servers for each combination, so the request counts below start from zero.
      testkit::FakeServer elsewhere;
      testkit::FakeServer server;
      const std::string to = same_origin ? server.base_url() + "/moved" : elsewhere.base_url() + "/moved";
      for (const char* path : {"/auth/v1/otp", "/auth/v1/verify", "/auth/v1/token", "/auth/v1/logout"}) {
        server.route("POST", path, Reply::redirect(status, to));
      }
      // Registered for "*" because a client that follows a 302 may change the POST into a GET.
      server.route("*", "/moved", Reply::json(token_answer));
      elsewhere.route("*", "/moved", Reply::json(token_answer));
      ChatBackend backend(ChatEndpoint{server.base_url(), "anon-key"}, *http::Client::create({}));
      const AuthError redirected{AuthErrorKind::Refused, 0, std::string(auth::redirect_sentence)};

      auto code = *rt.block_on(auth::request_code(backend, "a@b.io", {}));
      ASSERT_FALSE(code);
      EXPECT_EQ(code.error(), redirected);
      auto verified = *rt.block_on(auth::verify_code(backend, "a@b.io", "123456", {}));
      ASSERT_FALSE(verified);
      EXPECT_EQ(verified.error(), redirected);
      // A redirect does not end the session: the refresh token was not refused.
      auto refreshed = *rt.block_on(auth::refresh(backend, "r0", {}));
      ASSERT_FALSE(refreshed);
      EXPECT_EQ(refreshed.error(), redirected);
      (void)rt.block_on(auth::sign_out(backend, "acc", {}));

      // One request for each of the four exchanges. The result of sign_out is discarded above, so
      // the counts and paths are what show that it followed nothing.
      EXPECT_EQ(server.request_count(), 4u);
      for (const auto& r : server.requests()) EXPECT_NE(r.path, "/moved");
      // Must be zero in both variants; when the target is the backend itself, the path check above
      // is the one that would catch a followed redirect.
      EXPECT_EQ(elsewhere.request_count(), 0u);
    }
  }
  EXPECT_EQ(auth::redirect_sentence, "The community answered with a redirect to another address.");
}

}  // namespace
}  // namespace kova::provider::chat
