// Quote-summary requests through the session: reuse, one retry after a rejection, answers.
#include <gtest/gtest.h>

#include "kova/provider/yfinance/quote_summary.hpp"
#include "yahoo_fake.hpp"

namespace kova::provider::yfinance {
namespace {

using namespace std::chrono_literals;
using testing::fixture_reply;
using testing::YahooFake;
using testkit::Reply;

// The comma between the two modules is percent-encoded on the wire, so the query check in the
// first test expects it as %2C.
constexpr const char* kModules = "earnings,earningsHistory";

TEST(YahooQuoteSummary, ReusesTheSessionAndSendsTheQuery) {
  YahooFake fake;
  // Sets up the cookie page and the crumb answer. The checks below expect what it hands out: the
  // cookie A=1 and the crumb crumb-1.
  fake.serve_session();
  fake.server().route("GET", "/v10/finance/quoteSummary/AAPL", fixture_reply("quote_summary_aapl.json"));
  const auto session = fake.session();
  auto first = fake.run(quote_summary_with_session_retry(session, "AAPL", kModules, async::CancellationToken()));
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->find("price")->find("symbol")->as_string(), "AAPL");  // the first element only
  // Only the fake clock moves. A session ten seconds old must still be used as it is, so the
  // second call may not fetch a new cookie or crumb.
  fake.clock().advance(10s);
  ASSERT_TRUE(fake.run(quote_summary_with_session_retry(session, "AAPL", kModules, async::CancellationToken())));
  EXPECT_EQ(fake.count("/"), 1u);
  EXPECT_EQ(fake.count("/v1/test/getcrumb"), 1u);
  const auto request = fake.server().requests().back();
  // The fake's port is known only at run time, so the expected value is built here, with the colon
  // between host and port encoded as %3A.
  const auto domain = "127.0.0.1%3A" + std::to_string(fake.server().port());
  EXPECT_EQ(request.query, "modules=earnings%2CearningsHistory&formatted=false&corsDomain=" + domain +
                               "&lang=en-US&region=US&crumb=crumb-1");
  EXPECT_EQ(request.header("Cookie"), "A=1");
}

// One round is cookie page, crumb and summary, three requests. The first 401 discards the session
// and runs the whole round again, the second is final: 2 x 3 = 6.
TEST(YahooQuoteSummary, RejectedTwiceAfterSixRequests) {
  YahooFake fake;
  fake.serve_session();
  fake.server().route("GET", "/v10/finance/quoteSummary/AAPL", Reply::status_only(401));
  const auto session = fake.session();
  auto got = fake.run(quote_summary_with_session_retry(session, "AAPL", kModules, async::CancellationToken()));
  EXPECT_EQ(got.error(), (ProviderError{true, ProviderId::YFinance, ProviderErrorKind::Unauthorized}));
  EXPECT_EQ(fake.server().request_count(), 6u);
}

TEST(YahooQuoteSummary, ARefusedCrumbIsFetchedOnceMore) {
  YahooFake fake;
  fake.serve_session();
  // Registered after serve_session, so this answer takes the place of the working crumb. The
  // summary route below would succeed, which shows that the failure comes from the crumb alone.
  fake.server().route("GET", "/v1/test/getcrumb", Reply::status_only(401));
  fake.server().route("GET", "/v10/finance/quoteSummary/AAPL", fixture_reply("quote_summary_aapl.json"));
  auto got =
      fake.run(quote_summary_with_session_retry(fake.session(), "AAPL", kModules, async::CancellationToken()));
  EXPECT_EQ(got.error(), (ProviderError{true, ProviderId::YFinance, ProviderErrorKind::Unauthorized}));
  EXPECT_EQ(fake.server().request_count(), 4u);  // two cookie-and-crumb rounds, no summary request
}

TEST(YahooQuoteSummary, AnswersWithoutAResultAndOtherFailures) {
  struct Case {
    Reply reply;
    ProviderError error;
    std::size_t summary_requests;
  };
  const ProviderError not_found{false, ProviderId::YFinance, ProviderErrorKind::InstrumentNotFound};
  // A null result, an empty list and a body without quoteSummary all count as an unknown
  // instrument, while a body that is not JSON is malformed. Each case expects one summary request,
  // because only a 401 leads to a second round.
  const Case cases[] = {
      {Reply::json(R"({"quoteSummary":{"result":null,"error":{"code":"Not Found"}}})"), not_found, 1},
      {Reply::json(R"({"quoteSummary":{"result":[]}})"), not_found, 1},
      {Reply::json(R"({"other":1})"), not_found, 1},
      {Reply::text("<html/>"), {true, ProviderId::YFinance, ProviderErrorKind::MalformedResponse}, 1},
      {Reply::status_only(429), {true, ProviderId::YFinance, ProviderErrorKind::RateLimited}, 1},
      {Reply::status_only(500), {true, ProviderId::YFinance, ProviderErrorKind::Unavailable}, 1},
  };
  for (const auto& c : cases) {
    // A new fake for each case keeps the request counts and the session of one case out of the
    // next.
    YahooFake fake;
    fake.serve_session();
    fake.server().route("GET", "/v10/finance/quoteSummary/MSFT", Reply(c.reply));
    auto got =
        fake.run(quote_summary_with_session_retry(fake.session(), "MSFT", kModules, async::CancellationToken()));
    EXPECT_EQ(got.error(), c.error);
    EXPECT_EQ(fake.count("/v10/finance/quoteSummary/MSFT"), c.summary_requests);
  }
  // Trimming and upper-casing need no server. A symbol that is blank after trimming is refused
  // instead of becoming an empty path segment.
  EXPECT_EQ(normalize_symbol("  msft ").value(), "MSFT");
  EXPECT_EQ(normalize_symbol("   ").error(), (ProviderError{false, ProviderId::YFinance, ProviderErrorKind::InvalidRequest}));
}

}  // namespace
}  // namespace kova::provider::yfinance
