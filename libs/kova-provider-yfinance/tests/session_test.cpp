// The Yahoo session: cookie choice, crumb rules, reuse until 1,200 s, one shared refresh,
// statuses, cancellation, and the failure log.
#include <gtest/gtest.h>

#include <thread>

#include "kova/async/cancellation.hpp"
#include "kova/async/task.hpp"
#include "kova/http/message.hpp"
#include "kova/log/log.hpp"
#include "kova/provider/yfinance/session.hpp"
#include "yahoo_fake.hpp"

namespace kova::provider::yfinance {
namespace {

using namespace std::chrono_literals;
using testing::YahooFake;
using testkit::Reply;

http::Response with_cookies(std::initializer_list<std::string> values) {
  http::Response response;
  for (const auto& v : values) response.headers.emplace_back("Set-Cookie", v);
  return response;
}

TEST(YahooSession, FirstCookiePairFollowsTheSelectionRules) {
  struct Case {
    std::string name;
    http::Response response;
    std::optional<std::string> expected;
  };
  const std::string pair_2048 = "A=" + std::string(2046, 'x');
  const std::string pair_2049 = "B=" + std::string(2047, 'x');
  const Case cases[] = {
      {"attributes dropped, later values ignored", with_cookies({"A=1; Path=/; Secure", "B=2"}), "A=1"},
      {"byte above 0x7E skipped", with_cookies({"A=\xC3\xA9; Path=/", "B=2; Path=/"}), "B=2"},
      {"blank value skipped", with_cookies({"   ", "C=3"}), "C=3"},
      {"no semicolon: the whole value trimmed", with_cookies({"  D=4  "}), "D=4"},
      {"2,048 bytes accepted", with_cookies({pair_2048}), pair_2048},
      {"2,049 bytes skipped", with_cookies({pair_2049}), std::nullopt},
      {"tab inside the pair skipped", with_cookies({"E=\t5", "F=6"}), "F=6"},
      {"value starting with a semicolon", with_cookies({"; Path=/"}), std::nullopt},
      {"a bare token is a pair too", with_cookies({"token; Path=/", "G=7"}), "token"},
      {"no Set-Cookie at all", http::Response{}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(first_cookie_pair(c.response), c.expected);
  }
  // The option chain session keeps to name=value pairs.
  EXPECT_EQ(first_cookie_pair(with_cookies({"token; Path=/", "G=7"}), 4096, true), "G=7");
}

TEST(YahooSession, ABareCookieTokenIsSentForTheCrumb) {
  YahooFake fake;
  fake.server().route("GET", "/", Reply::text("ok").with_header("Set-Cookie", "abc"));
  fake.server().route("GET", "/v1/test/getcrumb", Reply::text("crumb"));
  auto pair = fake.run(fake.session().credentials(async::CancellationToken()));
  ASSERT_TRUE(pair.has_value());
  EXPECT_EQ(fake.server().requests().back().header("Cookie"), "abc");
}

TEST(YahooSession, CrumbAndStatusRules) {
  struct Case {
    std::string body;
    std::optional<std::string> crumb;
  };
  const Case cases[] = {
      {" abc\n", "abc"},
      {std::string(200, 'c'), std::string(200, 'c')},
      {std::string(201, 'c'), std::nullopt},
      {"", std::nullopt},
      {"  \n", std::nullopt},
      {"ab\tc", std::nullopt},
      {"ab\xC2\x85" "c", std::nullopt},  // U+0085 inside
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    EXPECT_EQ(crumb_from_body(c.body), c.crumb);
  }
  struct Status {
    int status;
    std::optional<ProviderErrorKind> kind;
  };
  const Status statuses[] = {{200, std::nullopt},
                             {204, std::nullopt},
                             {299, std::nullopt},
                             {300, ProviderErrorKind::Unavailable},
                             {404, ProviderErrorKind::Unavailable},
                             {401, ProviderErrorKind::Unauthorized},
                             {429, ProviderErrorKind::RateLimited}};
  for (const auto& s : statuses) {
    SCOPED_TRACE(s.status);
    const auto got = classify_status(s.status);
    if (!s.kind) {
      EXPECT_TRUE(got.has_value());
    } else {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error(), (ProviderError{true, ProviderId::YFinance, *s.kind}));
    }
  }
}

TEST(YahooSession, FetchesOnceAndReusesThePairUntil1200Seconds) {
  YahooFake fake;
  // The cookie page answering 404 still serves its cookie.
  fake.server().route("GET", "/", Reply::status_only(404).with_header("Set-Cookie", "B=abc; Expires=x; Path=/"));
  fake.server().route("GET", "/v1/test/getcrumb", Reply::text("  abc\n"));
  const auto session = fake.session();

  auto first = fake.run(session.credentials(async::CancellationToken()));
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->cookie, "B=abc");
  EXPECT_EQ(first->crumb, "abc");
  const auto crumb_request = fake.server().requests().back();
  EXPECT_EQ(crumb_request.header("Cookie"), "B=abc");
  EXPECT_EQ(crumb_request.header("User-Agent"), std::string(clients::kBrowserAgent127));

  fake.clock().advance(1199s + 900ms);
  EXPECT_TRUE(fake.run(session.credentials(async::CancellationToken())).has_value());
  EXPECT_EQ(fake.count("/v1/test/getcrumb"), 1u);  // reused at 1,199.9 s

  fake.clock().advance(100ms);
  EXPECT_TRUE(fake.run(session.credentials(async::CancellationToken())).has_value());
  EXPECT_EQ(fake.count("/v1/test/getcrumb"), 2u);  // fetched anew at 1,200 s
  EXPECT_EQ(fake.count("/"), 2u);
}

TEST(YahooSession, ConcurrentCallersShareOneRefresh) {
  YahooFake fake;
  fake.server().route("GET", "/", Reply::text("ok").with_header("Set-Cookie", "A=1"));
  // A slow crumb keeps the first refresh running while the others arrive.
  fake.server().route("GET", "/v1/test/getcrumb", Reply::text("shared").after(200ms));
  const auto session = fake.session();
  std::vector<async::JoinHandle<ProviderResult<SessionCredentials>>> calls;
  for (int i = 0; i < 5; ++i) calls.push_back(fake.runtime().spawn(session.credentials(async::CancellationToken())));
  for (auto& call : calls) {
    auto got = call.join_blocking();
    ASSERT_TRUE(got.has_value());
    ASSERT_TRUE(got->has_value());
    EXPECT_EQ((*got)->crumb, "shared");
  }
  EXPECT_EQ(fake.count("/"), 1u);
  EXPECT_EQ(fake.count("/v1/test/getcrumb"), 1u);
}

TEST(YahooSession, FailuresKeepTheStoredPairAndSayWhy) {
  struct Case {
    std::string name;
    std::optional<std::string> cookie;  // none: no Set-Cookie
    Reply crumb;
    ProviderErrorKind kind;
  };
  const Case cases[] = {
      {"no cookie", std::nullopt, Reply::text("abc"), ProviderErrorKind::MalformedResponse},
      {"crumb 401", "A=1", Reply::status_only(401), ProviderErrorKind::Unauthorized},
      {"crumb 429", "A=1", Reply::status_only(429), ProviderErrorKind::RateLimited},
      {"crumb 503", "A=1", Reply::status_only(503), ProviderErrorKind::Unavailable},
      {"crumb too long", "A=1", Reply::text(std::string(201, 'c')), ProviderErrorKind::MalformedResponse},
      {"crumb past the body cap", "A=1", Reply::text(std::string(100'000, 'c')), ProviderErrorKind::MalformedResponse},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    YahooFake fake;
    auto page = Reply::text("ok");
    if (c.cookie) page.headers.emplace_back("Set-Cookie", *c.cookie);
    fake.server().route("GET", "/", std::move(page));
    fake.server().route("GET", "/v1/test/getcrumb", Reply::text("old"));
    const auto session = fake.session();
    if (c.cookie) {
      ASSERT_TRUE(fake.run(session.credentials(async::CancellationToken())).has_value());
    }
    fake.clock().advance(1300s);  // the stored pair is stale now
    fake.server().route("GET", "/v1/test/getcrumb", Reply(c.crumb));
    auto got = fake.run(session.credentials(async::CancellationToken()));
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error(), (ProviderError{true, ProviderId::YFinance, c.kind}));
    if (c.cookie) {
      ASSERT_TRUE(session.stored().has_value());
      EXPECT_EQ(session.stored()->crumb, "old");  // a failed refresh leaves the stale pair in place
    } else {
      EXPECT_EQ(fake.count("/v1/test/getcrumb"), 0u);
    }
  }
}

// The cookie page may answer any status with the cookie, a redirect too; a redirect without one,
// and a crumb answered with a redirect the client does not follow, are named as redirects, not
// worth asking again, and logged.
TEST(YahooSession, ARedirectWithoutTheCookieIsNamedAsOne) {
  const ProviderError redirected{false, ProviderId::YFinance, ProviderErrorKind::Unavailable, true};
  for (const int status : {300, 305, 399}) {
    SCOPED_TRACE(status);
    YahooFake fake;
    const std::string elsewhere = "https://127.0.0.1:1/";
    fake.server().route("GET", "/", Reply::redirect(status, elsewhere));
    fake.server().route("GET", "/v1/test/getcrumb", Reply::text("crumb"));
    log::Capture capture;
    auto got = fake.run(fake.session().credentials(async::CancellationToken()));
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error(), redirected);
    EXPECT_EQ(fake.count("/v1/test/getcrumb"), 0u);
    const auto lines = capture.events("request_failed");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].line.find("redirect refused: a " + std::to_string(status)), std::string::npos) << lines[0].line;

    fake.server().route("GET", "/", Reply::redirect(status, elsewhere).with_header("Set-Cookie", "A=1"));
    fake.server().route("GET", "/v1/test/getcrumb", Reply::redirect(status, elsewhere));
    got = fake.run(fake.session().credentials(async::CancellationToken()));
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error(), redirected);
    EXPECT_EQ(fake.count("/v1/test/getcrumb"), 1u);

    fake.server().route("GET", "/v1/test/getcrumb", Reply::text("crumb"));
    got = fake.run(fake.session().credentials(async::CancellationToken()));
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->cookie, "A=1");
  }
}

TEST(YahooSession, CancellingWhileTheCrumbIsAwaitedStoresNothing) {
  YahooFake fake;
  fake.server().route("GET", "/", Reply::text("ok").with_header("Set-Cookie", "A=1"));
  testkit::Reply silent;
  silent.never = true;
  fake.server().route("GET", "/v1/test/getcrumb", std::move(silent));
  const auto session = fake.session();
  async::CancellationToken token;
  auto call = fake.runtime().spawn(session.credentials(token));
  ASSERT_TRUE(fake.server().wait_for_requests(2));
  token.cancel();
  auto got = call.join_blocking();
  ASSERT_TRUE(got.has_value());
  ASSERT_FALSE(got->has_value());
  EXPECT_EQ(got->error().kind, ProviderErrorKind::Cancelled);
  EXPECT_FALSE(session.stored().has_value());
}

TEST(YahooSession, FailedRequestIsLoggedWithoutItsQuery) {
  kova::log::Capture capture;
  kova::log::set_level(kova::log::Level::Info);
  http::Error error{http::ErrorKind::Connect, "Connection refused", 0};
  EXPECT_EQ(log_request_failed("https://user@127.0.0.1:8443/v1/test/getcrumb?crumb=secret#x", error),
            (ProviderError{true, ProviderId::YFinance, ProviderErrorKind::Unavailable}));
  EXPECT_EQ(log_request_failed("", error).kind, ProviderErrorKind::Unavailable);
  const auto lines = capture.lines("kova.yfinance");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(lines[0].starts_with("event=request_failed url=https://127.0.0.1/v1/test/getcrumb error="))
      << lines[0];
  EXPECT_EQ(lines[0].find("secret"), std::string::npos);
  EXPECT_TRUE(lines[1].starts_with("event=request_failed url=unknown error=")) << lines[1];
  EXPECT_EQ(loggable_address("https:///path"), "https://unknown/path");
  EXPECT_EQ(loggable_address("http://[::1]:9/a?b"), "http://[::1]/a");
}

TEST(YahooSession, RefreshAfterUnauthorizedRunsTheRequestOnceMore) {
  YahooFake fake;
  fake.serve_session("c1");
  const auto session = fake.session();
  int calls = 0;
  auto attempt = [&](SessionCredentials) -> async::Task<ProviderResult<int>> {
    ++calls;
    co_return std::unexpected(yahoo_error(ProviderErrorKind::Unauthorized));
  };
  auto got = fake.run(session.run_with_refresh<int>(async::CancellationToken(), attempt));
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().kind, ProviderErrorKind::Unauthorized);  // the repeat is final
  EXPECT_EQ(calls, 2);
  EXPECT_EQ(fake.count("/v1/test/getcrumb"), 2u);
}

}  // namespace
}  // namespace kova::provider::yfinance
