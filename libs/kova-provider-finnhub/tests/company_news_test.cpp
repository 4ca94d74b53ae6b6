// Finnhub company news: the answer's reader, the date window, and the client against a loopback
// fake (query order, the key header, status sentences, unusable keys).
#include <gtest/gtest.h>

#include <string>

#include "kova/async/runtime.hpp"
#include "kova/async/task.hpp"
#include "kova/provider/finnhub/company_news.hpp"
#include "kova/testkit/fake_server.hpp"

namespace kova::provider::finnhub {
namespace {

using testkit::Reply;

// Checks the reader and the date window as plain calls, then drives the client through a real HTTP
// exchange with a local fake server. FinnhubFixture joins the pieces for the request tests: a test
// registers a route, fetch builds a client and blocks on the coroutine, and the test inspects the
// result or the recorded request. Routes must be registered before fetch is called. The
// unreachable case bypasses fetch because it needs another base URL.
TEST(FinnhubNewsRows, ReadStrictlyWithDefaults) {
  auto rows = read_company_news(
      R"([{"headline":"Apple beats","related":"AAPL,MSFT","datetime":1714571100,"image":"i","x":null},{}] )");
  ASSERT_TRUE(rows.has_value());
  ASSERT_EQ(rows->size(), 2u);
  EXPECT_EQ((*rows)[0].headline, "Apple beats");
  EXPECT_EQ((*rows)[0].related, "AAPL,MSFT");
  EXPECT_EQ((*rows)[0].datetime, 1714571100);
  EXPECT_EQ((*rows)[1], FinnhubNewsRow{});
  EXPECT_TRUE(read_company_news("[]").has_value());
  // The less obvious refusals are 5.0, whole in value but written with a fraction,
  // 9223372036854775808, one above INT64_MAX, and a row given as an array of seven values in field
  // order.
  const char* failing[] = {
      R"([{"datetime":1.7e9}])",       R"([{"datetime":"1714571100"}])", R"([{"datetime":null}])",
      R"([{"datetime":5.0}])",         R"([{"image":null}])",           R"([{"headline":"a","headline":"b"}])",
      R"({"headline":"a"})",           R"(null)",                       R"([1])",
      R"([{"related":["AAPL"]}])",     R"([] x)",                       R"([["h","s","u","src",1,"i","r"]])",                       R"([{"datetime":9223372036854775808}])",
  };
  for (const char* body : failing) {
    SCOPED_TRACE(body);
    EXPECT_FALSE(read_company_news(body).has_value());
  }
  // Both ends of the 64-bit range must be accepted, which together with the refusal above fixes
  // the limit exactly.
  auto extremes = read_company_news(R"([{"datetime":-9223372036854775808},{"datetime":9223372036854775807}])");
  ASSERT_TRUE(extremes.has_value());
  EXPECT_EQ((*extremes)[1].datetime, INT64_MAX);
}

TEST(FinnhubDateWindow, CountsWholeDaysBackInUtc) {
  timetext::Instant at = *timetext::parse_rfc3339("2026-12-15T23:59:59Z");
  // Back from 15 December, 15 days reach 30 November, 30 more 31 October and 31 more 30 September;
  // the remaining 14 give 16 September.
  EXPECT_EQ(finnhub_date_window(90, at), (DateWindow{"2026-09-16", "2026-12-15"}));
  EXPECT_EQ(finnhub_date_window(0, at), (DateWindow{"2026-12-15", "2026-12-15"}));
  // Midnight is the first instant of its day, so "to" must stay on 2 March; 2026 has no 29
  // February, so seven days back is the 23rd.
  EXPECT_EQ(finnhub_date_window(7, *timetext::parse_rfc3339("2026-03-02T00:00:00Z")),
            (DateWindow{"2026-02-23", "2026-03-02"}));
}

TEST(FinnhubClient, RefusesKeysWithControlBytes) {
  EXPECT_FALSE(finnhub_client("ab\ncd", "http://127.0.0.1:1").has_value());
  EXPECT_FALSE(finnhub_client("ab\x7f", "http://127.0.0.1:1").has_value());
  EXPECT_TRUE(finnhub_client("ab\tcd", "http://127.0.0.1:1").has_value());
  EXPECT_TRUE(finnhub_client(" key\n", "http://127.0.0.1:1").has_value());  // trailing newline trimmed
}

// Each instance owns its runtime and server, so routes and recorded requests do not carry over
// between tests.
struct FinnhubFixture {
  async::Runtime runtime{async::RuntimeOptions{2, 2, nullptr}};
  testkit::FakeServer finnhub;

  // Needs a key that finnhub_client accepts: EXPECT_TRUE records a failure but does not return,
  // and the client is dereferenced right after.
  std::expected<std::vector<FinnhubNewsRow>, std::string> fetch(std::string_view key,
                                                                async::CancellationToken token = {}) {
    auto client = finnhub_client(key, finnhub.base_url());
    EXPECT_TRUE(client.has_value());
    // The client and token are parameters, not captures, so they live in the coroutine frame. That
    // keeps the reference taken by fetch_company_news valid across the await.
    auto call = [](FinnhubClient c, async::CancellationToken t)
        -> async::Task<std::expected<std::vector<FinnhubNewsRow>, std::string>> {
      // Named before the await: GCC 12 frees a braced temporary argument of an awaited call twice.
      DateWindow window{"2026-09-16", "2026-12-15"};
      auto fetching = fetch_company_news(c, "AAPL", std::move(window), std::move(t));
      co_return co_await std::move(fetching);
    };
    return *runtime.spawn(call(std::move(*client), std::move(token))).join_blocking();
  }
};

TEST(FinnhubClient, AsksCompanyNewsWithTheTrimmedKey) {
  FinnhubFixture f;
  f.finnhub.route("GET", "/api/v1/company-news", Reply::json(R"([{"headline":"h","datetime":1}])"));
  auto rows = f.fetch("  fh-key \n");
  ASSERT_TRUE(rows.has_value());
  ASSERT_EQ(rows->size(), 1u);
  const auto request = f.finnhub.requests().at(0);
  // The comparison covers the order of the pairs too, which follows the with_query calls.
  EXPECT_EQ(request.query, "symbol=AAPL&from=2026-09-16&to=2026-12-15");
  EXPECT_EQ(request.header("X-Finnhub-Token"), "fh-key");
  EXPECT_EQ(request.header("User-Agent"), "kova-zirurur/0.1");
}

TEST(FinnhubClient, FailuresBecomeTheirSentences) {
  struct Case {
    Reply reply;
    std::string sentence;
  };
  // The first four cases fail on the status, the last two on the body: an object in place of the
  // array, and a "datetime" with an exponent.
  const Case cases[] = {
      {Reply::status_only(401), "Finnhub rejected the stored key"},
      {Reply::status_only(403), "Finnhub refused the request: company news is not on this key's plan"},
      {Reply::status_only(429), "Finnhub is rate-limiting this key; its per-minute budget is spent"},
      {Reply::status_only(500), "Finnhub answered 500"},
      {Reply::json(R"({"error":"x"})"), "Finnhub's response could not be read"},
      {Reply::json(R"([{"datetime":1.7e9}])"), "Finnhub's response could not be read"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sentence);
    FinnhubFixture f;
    f.finnhub.route("GET", "/api/v1/company-news", c.reply);
    auto rows = f.fetch("k");
    ASSERT_FALSE(rows.has_value());
    EXPECT_EQ(rows.error(), c.sentence);
  }
}

TEST(FinnhubClient, UnreachableAndCancelled) {
  FinnhubFixture f;
  std::string closed;
  {
    // Lives only for this block, so the address it leaves in closed has no server behind it when
    // the request is made.
    testkit::FakeServer gone;
    closed = gone.base_url();
  }
  auto client = finnhub_client("k", closed);
  ASSERT_TRUE(client.has_value());
  auto call = [](FinnhubClient c, async::CancellationToken t)
      -> async::Task<std::expected<std::vector<FinnhubNewsRow>, std::string>> {
    DateWindow window{"a", "b"};
    auto fetching = fetch_company_news(c, "AAPL", std::move(window), std::move(t));
    co_return co_await std::move(fetching);
  };
  auto unreachable = *f.runtime.spawn(call(std::move(*client), {})).join_blocking();
  EXPECT_EQ(unreachable.error(), "Finnhub could not be reached");

  async::CancellationToken cancelled;
  cancelled.cancel();
  // The route would answer with a valid empty array, so the failure expected below can only come
  // from the token, cancelled before the call.
  f.finnhub.route("GET", "/api/v1/company-news", Reply::json("[]"));
  auto answer = f.fetch("k", cancelled);
  ASSERT_FALSE(answer.has_value());
  EXPECT_EQ(answer.error(), "cancelled");
}

}  // namespace
}  // namespace kova::provider::finnhub
