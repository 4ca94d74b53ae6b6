// End to end: get_quote through the real executable, priced by the LSE fake, and by the Yahoo
// fake when the LSE answers nothing usable.
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kova/testkit/fake_server.hpp"
#include "kova/testkit/userinfo_spellings.hpp"
#include "test_support.hpp"

namespace kova::app {
namespace {

using testkit::Reply;

const char* const kApple =
    R"({"id":"equity:XNAS:AAPL","symbol":"AAPL","displayName":"Apple Inc.","assetClass":"equity",)"
    R"("currency":"USD","exchange":"NASDAQ","contractMultiplier":"1"})";

const char* const kDailyCandles = R"([
  {"timestamp":"2024-03-06","open":170.10,"high":172.00,"low":169.50,"close":171.25,"volume":51234567},
  {"timestamp":"2024-03-05","open":169.00,"high":170.50,"low":168.00,"close":170.00,"volume":48000000}])";

// A five-day daily chart as Yahoo answers it: the last close is 170.12.
const char* const kYahooChart =
    R"({"chart":{"result":[{"meta":{"currency":"USD","symbol":"AAPL","exchangeName":"NMS",)"
    R"("regularMarketPrice":170.12,"regularMarketTime":1709672400,"regularMarketVolume":95132355,)"
    R"("hasPrePostMarketData":false,"gmtoffset":-18000},"timestamp":[1709562600,1709649000],)"
    R"("indicators":{"quote":[{"open":[176.15,170.76],"high":[176.90,172.04],"low":[173.79,169.62],)"
    R"("close":[175.10,170.12],"volume":[81510100,95132355]}]}}],"error":null}})";

std::string quote_args() { return std::string(R"({"request":{"instrument":)") + kApple + R"(,"providerSymbol":"AAPL"}})"; }

struct QuoteFixture : ::testing::Test {
  testkit::FakeServer fake;
  void serve_lse(bool healthy) {
    if (!healthy) {
      fake.route("GET", "/vault/candles", Reply::status_only(500));
      return;
    }
    fake.route("GET", "/vault/candles", [](const testkit::RecordedRequest& r) {
      // The minute candles are empty: the daily close is the last price.
      if (r.query.find("timeframe=1m") != std::string::npos) return Reply::json("[]");
      return Reply::json(kDailyCandles);
    });
  }
  void serve_yahoo() { fake.route("GET", "/v8/finance/chart/AAPL", Reply::json(kYahooChart)); }
};

TEST_F(QuoteFixture, PrimaryThenKeylessFallback) {
  serve_lse(true);
  serve_yahoo();
  test_support::HeadlessApp kova({.endpoints = {{"lse.rest", fake.base_url() + "/vault"}, {"yahoo", fake.base_url()}}});
  ASSERT_TRUE(kova.wait_ready()) << kova.err();

  // Without a key the primary provider is not configured.
  auto unconfigured = kova.call("get_quote", quote_args());
  ASSERT_FALSE(unconfigured.ok) << unconfigured.line;
  EXPECT_EQ(unconfigured.result.find("code")->as_string(), "provider_unconfigured");

  auto stored = kova.call("set_provider_credential",
                          R"({"input":{"providerId":"londonStrategicEdge","fieldId":"apiKey","value":"lse-key"}})");
  ASSERT_TRUE(stored.ok) << stored.line;

  auto primary = kova.call("get_quote", quote_args());
  ASSERT_TRUE(primary.ok) << primary.line;
  EXPECT_EQ(primary.result.find("provider")->as_string(), "londonStrategicEdge");
  EXPECT_EQ(primary.result.find("last")->find("value")->as_string(), "171.25");
  EXPECT_EQ(primary.result.find("previousClose")->find("value")->as_string(), "170.00");
  EXPECT_EQ(primary.result.find("instrument")->find("symbol")->as_string(), "AAPL");
  // Both prices in the instrument's currency; an empty minute answer is no stale quote, however
  // old the daily row.
  EXPECT_EQ(primary.result.find("last")->find("currency")->as_string(), "USD");
  EXPECT_EQ(primary.result.find("previousClose")->find("currency")->as_string(), "USD");
  EXPECT_FALSE(primary.result.find("stale")->as_bool()) << primary.line;

  // The LSE fails: the keyless provider prices it.
  serve_lse(false);
  auto fallback = kova.call("get_quote", quote_args());
  ASSERT_TRUE(fallback.ok) << fallback.line;
  EXPECT_EQ(fallback.result.find("provider")->as_string(), "yFinance");
  EXPECT_EQ(fallback.result.find("last")->find("value")->as_string(), "170.12");

  // Both fail: an outage, not a missing instrument.
  fake.route("GET", "/v8/finance/chart/AAPL", Reply::status_only(500));
  auto nothing = kova.call("get_quote", quote_args());
  ASSERT_FALSE(nothing.ok) << nothing.line;
  EXPECT_EQ(nothing.result.find("code")->as_string(), "provider_unavailable");

  // A bond is refused before any request.
  const std::size_t before = fake.request_count();
  auto refused = kova.call("get_quote", R"({"request":{"instrument":{"id":"bond:T","symbol":"T","displayName":"T",)"
                                        R"("assetClass":"bond","currency":"USD","exchange":null,)"
                                        R"("contractMultiplier":"1"},"providerSymbol":"T"}})");
  ASSERT_FALSE(refused.ok);
  EXPECT_EQ(refused.result.find("code")->as_string(), "market_request_invalid");
  EXPECT_EQ(fake.request_count(), before);
}

// A price that cannot be read (out of range, thirty digits, NaN) is an unreadable answer about an
// instrument that exists, never "No matching instrument was found.": from the primary, whatever
// the fallback says, and from the fallback when the primary has nothing.
TEST_F(QuoteFixture, AnUnreadablePriceIsNotAMissingInstrument) {
  test_support::HeadlessApp kova({.endpoints = {{"lse.rest", fake.base_url() + "/vault"}, {"yahoo", fake.base_url()}}});
  ASSERT_TRUE(kova.wait_ready()) << kova.err();
  auto stored = kova.call("set_provider_credential",
                          R"({"input":{"providerId":"londonStrategicEdge","fieldId":"apiKey","value":"lse-key"}})");
  ASSERT_TRUE(stored.ok) << stored.line;
  fake.route("GET", "/v8/finance/chart/AAPL", Reply::status_only(404));
  for (const std::string price : {"1e400", "123456789012345678901234567890", "NaN"}) {
    SCOPED_TRACE(price);
    fake.route("GET", "/vault/candles", [price](const testkit::RecordedRequest& r) {
      if (r.query.find("timeframe=1m") != std::string::npos) return Reply::json("[]");
      return Reply::json(R"([{"timestamp":"2024-03-06","open":170.10,"high":172.00,"low":169.50,"close":)" + price +
                         R"(,"volume":51234567}])");
    });
    auto unreadable = kova.call("get_quote", quote_args());
    ASSERT_FALSE(unreadable.ok) << unreadable.line;
    EXPECT_EQ(unreadable.result.find("code")->as_string(), "provider_unavailable") << unreadable.line;
  }

  // The LSE has no row; Yahoo's price cannot be read and it has no bar to stand in.
  fake.route("GET", "/vault/candles", Reply::json("[]"));
  fake.route("GET", "/v8/finance/chart/AAPL",
             Reply::json(R"({"chart":{"result":[{"meta":{"currency":"USD","regularMarketPrice":1e400,)"
                         R"("regularMarketTime":1709672400},"indicators":{"quote":[{}]}}],"error":null}})"));
  auto from_yahoo = kova.call("get_quote", quote_args());
  ASSERT_FALSE(from_yahoo.ok) << from_yahoo.line;
  EXPECT_EQ(from_yahoo.result.find("code")->as_string(), "provider_unavailable") << from_yahoo.line;

  // Nobody has it: that is a missing instrument.
  fake.route("GET", "/v8/finance/chart/AAPL", Reply::status_only(404));
  auto missing = kova.call("get_quote", quote_args());
  ASSERT_FALSE(missing.ok) << missing.line;
  EXPECT_EQ(missing.result.find("code")->as_string(), "instrument_not_found") << missing.line;
}

// The stored key goes to the LSE origin only: the vendor's fake redirects the candles to a
// second fake, which is never asked, and whose keyless candles are not taken for LSE's.
TEST_F(QuoteFixture, TheLseKeyStaysWithTheLseOrigin) {
  testkit::FakeServer moved;
  moved.route("GET", "/moved/candles", [](const testkit::RecordedRequest& r) {
    if (r.query.find("timeframe=1m") != std::string::npos) return Reply::json("[]");
    return Reply::json(kDailyCandles);
  });
  fake.route("GET", "/vault/candles", [&moved](const testkit::RecordedRequest& r) {
    return Reply::redirect(302, moved.base_url() + "/moved/candles?" + r.query);
  });
  test_support::HeadlessApp kova({.endpoints = {{"lse.rest", fake.base_url() + "/vault"}, {"yahoo", fake.base_url()}}});
  ASSERT_TRUE(kova.wait_ready()) << kova.err();
  auto stored = kova.call("set_provider_credential",
                          R"({"input":{"providerId":"londonStrategicEdge","fieldId":"apiKey","value":"lse-key"}})");
  ASSERT_TRUE(stored.ok) << stored.line;

  auto quote = kova.call("get_quote", quote_args());
  // LSE has no answer, and the Yahoo stand-in here knows no such chart.
  ASSERT_FALSE(quote.ok) << quote.line;
  EXPECT_EQ(quote.line.find("171.25"), std::string::npos) << quote.line;
  EXPECT_EQ(moved.accepted_connections(), 0u);
  for (const auto& r : fake.requests()) {
    if (r.path == "/vault/candles") {
      EXPECT_EQ(r.header("x-api-key"), "lse-key");
    }
  }
  EXPECT_EQ(kova.err().find("lse-key"), std::string::npos);
}

// The LSE has no row and Yahoo's chart is redirected where Kova does not follow: to a name and
// password in every spelling, or with a status the client does not follow. That is no missing
// instrument: each quote says the provider redirected, is not worth asking again, and nothing
// reaches the other host.
TEST_F(QuoteFixture, ARefusedChartRedirectIsNoMissingInstrument) {
  testkit::FakeServer other({.address = "127.0.0.2"});
  other.route("*", "/*", Reply::json(kYahooChart));
  const std::string host = other.base_url().substr(std::string_view("http://").size());
  std::vector<std::pair<int, std::string>> redirects;
  for (auto& spelling : testkit::userinfo_spellings(host, "/v8/finance/chart/AAPL")) redirects.emplace_back(302, spelling);
  for (const int status : {300, 305, 399})
    redirects.emplace_back(status, other.base_url() + "/v8/finance/chart/AAPL");
  fake.route("GET", "/vault/candles", Reply::json("[]"));
  test_support::HeadlessApp kova({.endpoints = {{"lse.rest", fake.base_url() + "/vault"}, {"yahoo", fake.base_url()}}});
  ASSERT_TRUE(kova.wait_ready()) << kova.err();
  auto stored = kova.call("set_provider_credential",
                          R"({"input":{"providerId":"londonStrategicEdge","fieldId":"apiKey","value":"lse-key"}})");
  ASSERT_TRUE(stored.ok) << stored.line;
  for (const auto& [status, location] : redirects) {
    SCOPED_TRACE(std::to_string(status) + " " + location);
    fake.route("GET", "/v8/finance/chart/AAPL", Reply::redirect(status, location));
    auto quote = kova.call("get_quote", quote_args());
    ASSERT_FALSE(quote.ok) << quote.line;
    EXPECT_EQ(quote.result.find("code")->as_string(), "provider_unavailable") << quote.line;
    EXPECT_EQ(quote.result.find("message")->as_string(),
              "Market data is temporarily unavailable. The market-data provider answered with a redirect to another "
              "address, which Kova does not follow.")
        << quote.line;
    EXPECT_FALSE(quote.result.find("retryable")->as_bool()) << quote.line;
  }
  EXPECT_EQ(other.accepted_connections(), 0u);
  // Where Yahoo has no chart, it still has no such instrument.
  fake.route("GET", "/v8/finance/chart/AAPL", Reply::status_only(404));
  auto missing = kova.call("get_quote", quote_args());
  ASSERT_FALSE(missing.ok) << missing.line;
  EXPECT_EQ(missing.result.find("code")->as_string(), "instrument_not_found") << missing.line;
}

}  // namespace
}  // namespace kova::app
