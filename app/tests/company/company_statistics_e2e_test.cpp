// End to end: the statistics, ratio-analysis and dividends commands through the real
// executable against an LSE fake (catalogue, candles, reference tables) and a Yahoo fake.
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "kova/testkit/fake_server.hpp"
#include "kova/timetext/timetext.hpp"
#include "test_support.hpp"

namespace kova::app {
namespace {

using namespace std::chrono;
using testkit::Reply;

// `count` weekday candles ending 2026-11-30, newest first as the vendor sends them; the close
// rises by one a day from `first`.
std::string candles(int count, int first) {
  // Filled backwards from the last day, so index 0 is the newest. The start day is a Monday and is
  // kept; 300 weekdays are 60 weeks and reach back to 2025-10-07, more than the twelve months the
  // tests ask for.
  std::vector<sys_days> days_kept;
  for (sys_days day = sys_days(2026y / November / 30); static_cast<int>(days_kept.size()) < count; day -= days(1)) {
    const weekday wd(day);
    if (wd != Saturday && wd != Sunday) days_kept.push_back(day);
  }
  std::string out = "[";
  for (std::size_t i = 0; i < days_kept.size(); ++i) {
    // With candles(300, 100) the newest close is 100 + 300 - 1 - 0 = 399 and the oldest, at i =
    // 299, is 100.
    const int close = first + count - 1 - static_cast<int>(i);
    if (i > 0) out += ",";
    // Open, high, low and close are the same number, so a test can work with the close alone.
    out += R"({"date":")" + kova::timetext::format_date(year_month_day(days_kept[i])) + R"(T20:00:00Z","open":)" +
           std::to_string(close) + R"(,"high":)" + std::to_string(close) + R"(,"low":)" + std::to_string(close) +
           R"(,"close":)" + std::to_string(close) + R"(,"volume":1000})";
  }
  return out + "]";
}

// The two servers and the routes the tests share. An app started by app() talks to these servers,
// so the Fakes object has to outlive it; a test adds further routes before it starts the app.
struct Fakes {
  Fakes() {
    lse.route("GET", "/vault/catalog", Reply::json(R"([
      {"dataset": "stocks", "symbol": "AAPL", "name": "Apple Inc.", "currency": "USD", "country": "US"},
      {"dataset": "stocks", "symbol": "SPY", "name": "SPDR S&P 500", "currency": "USD", "country": "US"},
      {"dataset": "stocks", "symbol": "QQQ", "name": "Invesco QQQ", "currency": "USD", "country": "US"}
    ])"));
    lse.route("GET", "/vault/candles", [](const testkit::RecordedRequest& r) {
      // Both series have the same 300 dates and differ only in level, so the ticker and the
      // benchmark overlap fully.
      if (r.query.find("symbol=AAPL") != std::string::npos) return Reply::json(candles(300, 100));
      if (r.query.find("symbol=SPY") != std::string::npos) return Reply::json(candles(300, 400));
      return Reply::status_only(503);  // QQQ does not load
    });
  }
  test_support::HeadlessApp app() {
    // The Yahoo fake speaks TLS with a certificate of its own authority, which the executable must
    // be told to accept or its requests would fail in the handshake.
    return test_support::HeadlessApp({.endpoints = {{"lse.rest", lse.base_url() + "/vault"},
                                                    {"lse.stream", lse.ws_url()},
                                                    {"yahoo", yahoo.base_url()}},
                                      .extra_ca_pem = yahoo.ca_pem()});
  }
  // Counts candle requests only. Catalogue and reference requests are left out, so comparing two
  // counts tells whether closes were loaded again.
  std::size_t candle_requests() const {
    std::size_t n = 0;
    for (const auto& r : lse.requests()) n += r.path == "/vault/candles" ? 1 : 0;
    return n;
  }
  testkit::FakeServer lse;
  testkit::FakeServer yahoo{testkit::ServerOptions{.tls = true}};
};

// An ASSERT in a helper leaves only the helper: the calling test records the failure and goes on.
// It also requires the helper to return void.
void store_key(test_support::HeadlessApp& kova) {
  auto stored = kova.call("set_provider_credential",
                          R"({"input":{"providerId":"londonStrategicEdge","fieldId":"apiKey","value":"lse-e2e"}})");
  ASSERT_TRUE(stored.ok) << stored.line;
}

// Only for refused answers: the result of find is dereferenced unchecked, so "code" has to be
// there.
std::string code(const test_support::CallAnswer& a) { return a.result.find("code")->as_string(); }

TEST(CompanyStatisticsEndToEnd, StatisticsNeedTheKeyAndReuseTheLoadedCloses) {
  Fakes fakes;
  auto kova = fakes.app();
  ASSERT_TRUE(kova.wait_ready()) << kova.err();
  // The leading blank and the lower case are part of the test; the answer below has to name AAPL.
  const std::string year = R"({"request":{"ticker":" aapl","window":{"kind":"trailing","months":12}}})";
  auto unconfigured = kova.call("get_company_statistics", year);
  ASSERT_FALSE(unconfigured.ok);
  EXPECT_EQ(code(unconfigured), "provider_unconfigured");
  store_key(kova);

  auto answer = kova.call("get_company_statistics", year, "main", seconds(60));
  ASSERT_TRUE(answer.ok) << answer.line;
  EXPECT_EQ(answer.result.find("ticker")->as_string(), "AAPL");
  EXPECT_EQ(answer.result.find("name")->as_string(), "Apple Inc.");
  // The end is the date of the newest candle, not the day on which the test runs.
  EXPECT_EQ(answer.result.find("end")->as_string(), "2026-11-30");
  const auto& benchmarks = answer.result.find("benchmarks")->as_array();
  // SPY and QQQ are both tried. QQQ gets a 503, which costs one benchmark and adds a note but does
  // not fail the command.
  ASSERT_EQ(benchmarks.size(), 1u);
  EXPECT_EQ(benchmarks[0].find("symbol")->as_string(), "SPY");
  EXPECT_EQ(answer.result.find("warnings")->as_array().at(0).as_string(),
            "QQQ did not load; no correlation against it.");
  // Taken after the first answer, so it includes the failed QQQ requests; the next window must not
  // add to it.
  const auto asked = fakes.candle_requests();

  // The request may also be an array with the fields in order, ticker first and then window.
  auto between = kova.call("get_company_statistics",
                           R"({"request":["AAPL",{"kind":"between","start":"2026-10-01","end":"2026-10-31"}]})");
  ASSERT_TRUE(between.ok) << between.line;
  EXPECT_EQ(between.result.find("start")->as_string(), "2026-10-01");
  EXPECT_EQ(between.result.find("window")->find("kind")->as_string(), "between");
  // No candle was asked for: October is cut out of the closes already held, and QQQ is not tried
  // again either.
  EXPECT_EQ(fakes.candle_requests(), asked);

  auto too_long = kova.call("get_company_statistics",
                            R"({"request":{"ticker":"AAPL","window":{"kind":"trailing","months":61}}})");
  // The key is stored and the closes are held, so this refusal comes from the length of 61 months
  // alone.
  ASSERT_FALSE(too_long.ok);
  EXPECT_EQ(code(too_long), "market_request_invalid");
  kova.close_input();
  EXPECT_EQ(kova.wait_exit(), 0);
}

TEST(CompanyStatisticsEndToEnd, RatioAnalysisWithAndWithoutABenchmark) {
  Fakes fakes;
  auto kova = fakes.app();
  ASSERT_TRUE(kova.wait_ready()) << kova.err();
  store_key(kova);

  auto alone = kova.call("get_ratio_analysis",
                         R"({"request":{"ticker":" aapl ","benchmark":"  ","period":"oneYear","rollingWindow":0}})",
                         "main", seconds(60));
  ASSERT_TRUE(alone.ok) << alone.line;
  EXPECT_EQ(alone.result.find("security")->find("symbol")->as_string(), "AAPL");
  const auto& warnings = alone.result.find("warnings")->as_array();
  // A benchmark of blanks counts as none. It gives a sentence in the warnings and a reason in
  // place of the ratio, while the security is still analysed.
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].as_string(), "No benchmark. Type a symbol to compare against.");
  EXPECT_EQ(alone.result.find("ratioUnavailable")->as_string(), "No benchmark loaded.");
  // The requested window of 0 is raised to 5, the shortest that is used.
  EXPECT_EQ(alone.result.find("rollingWindow")->number_text(), "5");

  auto paired = kova.call("get_ratio_analysis",
                          R"({"request":["AAPL","spy","sixMonths",65535]})", "main", seconds(60));
  ASSERT_TRUE(paired.ok) << paired.line;
  // 65535, the largest 16-bit value, is brought down to 500. Together with the 0 above this shows
  // that the window is clamped and not refused.
  EXPECT_EQ(paired.result.find("rollingWindow")->number_text(), "500");
  EXPECT_EQ(paired.result.find("benchmark")->find("name")->as_string(), "SPDR S&P 500");
  EXPECT_EQ(paired.result.find("end")->as_string(), "2026-11-30");
  EXPECT_FALSE(paired.result.find("ratio")->as_array().empty());

  // Each request has one wrong field: the "^" in the benchmark, then the capital in "OneYear",
  // where the accepted spelling is "oneYear".
  for (const char* request : {R"({"request":{"ticker":"AAPL","benchmark":"^GSPC","period":"oneYear","rollingWindow":60}})",
                              R"({"request":{"ticker":"AAPL","benchmark":"SPY","period":"OneYear","rollingWindow":60}})"}) {
    auto refused = kova.call("get_ratio_analysis", request);
    EXPECT_FALSE(refused.ok) << refused.line;
  }
  kova.close_input();
  EXPECT_EQ(kova.wait_exit(), 0);
}

TEST(CompanyStatisticsEndToEnd, DividendsFromLseWithYahooSplits) {
  Fakes fakes;
  // These routes are added before the app starts. LSE has two dividends and, just below, an empty
  // split list, which sends the loader to Yahoo for splits.
  fakes.lse.route("GET", "/vault/ref/dividends",
                  Reply::json(R"([{"effective_date":"2026-11-07","dividend_amount":0.26,"currency":"USD"},)"
                              R"({"effective_date":"2026-08-08","dividend_amount":0.26,"currency":"USD"}])"));
  fakes.lse.route("GET", "/vault/ref/stock_splits", Reply::json("[]"));
  // The stamp 1598832000 is 2020-08-31 at midnight UTC, and the offset is 0. The split has only
  // the text "4:1", with no numerator or denominator, and is answered as "4/1".
  fakes.yahoo.route("GET", "/v8/finance/chart/AAPL",
                    Reply::json(R"({"chart":{"result":[{"meta":{"gmtoffset":0},"events":{"splits":)"
                                R"({"1598832000":{"date":1598832000,"splitRatio":"4:1"}}}}]}})"));
  auto kova = fakes.app();
  ASSERT_TRUE(kova.wait_ready()) << kova.err();
  auto unconfigured = kova.call("get_company_dividends", R"({"request":{"ticker":"AAPL"}})");
  ASSERT_FALSE(unconfigured.ok);
  EXPECT_EQ(code(unconfigured), "provider_unconfigured");
  store_key(kova);

  // The first round loads and the second has to give the same answer; the request count after the
  // loop shows where the second came from.
  for (int i = 0; i < 2; ++i) {
    auto answer = kova.call("get_company_dividends", R"({"request":[" aapl"]})", "main", seconds(60));
    ASSERT_TRUE(answer.ok) << answer.line;
    EXPECT_EQ(answer.result.find("ticker")->as_string(), "AAPL");
    EXPECT_EQ(answer.result.find("source")->as_string(), "Deruvo Zodariduv Izod reference data");
    const auto& payments = answer.result.find("payments")->as_array();
    ASSERT_EQ(payments.size(), 2u);
    EXPECT_EQ(payments[0].find("exDate")->as_string(), "2026-11-07");
    EXPECT_EQ(answer.result.find("splits")->as_array().at(0).find("ratio")->as_string(), "4/1");
    // The price is dated by the newest daily candle.
    EXPECT_EQ(answer.result.find("price")->find("asOf")->as_string(), "2026-11-30");
  }
  std::size_t yahoo_asked = 0;
  for (const auto& r : fakes.yahoo.requests()) {
    // Only requests that ask for dividend events count, so other calls to the same fake do not
    // disturb the check.
    yahoo_asked += r.target.find("events=div") != std::string::npos ? 1 : 0;
  }
  EXPECT_EQ(yahoo_asked, 1u);  // corporate actions: the second answer came from the cache

  // Blanks around a ticker are trimmed, as " aapl" shows, but one inside it makes the request
  // invalid.
  auto refused = kova.call("get_company_dividends", R"({"request":{"ticker":"A B"}})");
  ASSERT_FALSE(refused.ok);
  EXPECT_EQ(code(refused), "market_request_invalid");
  kova.close_input();
  EXPECT_EQ(kova.wait_exit(), 0);
}

}  // namespace
}  // namespace kova::app
