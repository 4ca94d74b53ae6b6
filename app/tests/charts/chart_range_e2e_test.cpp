// Chart bars near the edge of the decimal range, through the real executable against loopback
// fakes of LSE and Yahoo: heikin-ashi bars of daily prices whose sums leave the range (fresh and
// from the cache), and a four-hour chart whose hourly volumes sum past the range, which fails LSE's
// answer as malformed and comes from the keyless feed; the process answers throughout.
#include <gtest/gtest.h>

#include <string>

#include "kova/testkit/fake_server.hpp"
#include "test_support.hpp"

namespace kova::app {
namespace {

using testkit::Reply;

std::string history_request(const std::string& window, const std::string& interval, bool heikin_ashi) {
  return R"({"request":{"instrument":{"id":"equity:AAPL","symbol":"AAPL","displayName":"Apple","assetClass":"equity",)"
         R"("currency":"USD","exchange":null,"contractMultiplier":"1"},"providerSymbol":"AAPL","providerDataset":"stocks",)"
         R"("interval":")" + interval + R"(","window":)" + window + R"(,"includeHeikinAshi":)" +
         (heikin_ashi ? "true" : "false") + "}}";
}

// Prices of 3e28: any two of them sum past the decimal range.
const char* kLargeDailyCandles = R"([
  {"date": "2026-01-06T14:30:00Z", "open": 30000000000000000000000000000, "high": 30000000000000000000000000000,
   "low": 30000000000000000000000000000, "close": 30000000000000000000000000000, "volume": 1},
  {"date": "2026-01-05T14:30:00Z", "open": 30000000000000000000000000000, "high": 30000000000000000000000000000,
   "low": 30000000000000000000000000000, "close": 30000000000000000000000000000, "volume": 1}
])";

// Two hours of one four-hour bucket, each with a volume of 5e28.
const char* kLargeVolumeHours = R"([
  {"date": "2026-01-05T15:30:00Z", "open": 10, "high": 11, "low": 9, "close": 10, "volume": 50000000000000000000000000000},
  {"date": "2026-01-05T14:30:00Z", "open": 10, "high": 11, "low": 9, "close": 10, "volume": 50000000000000000000000000000}
])";

const char* kYahooChart =
    R"({"chart":{"result":[{"meta":{"currency":"USD","symbol":"AAPL","exchangeName":"NMS","gmtoffset":-18000},)"
    R"("timestamp":[1767364200,1767623400],"indicators":{"quote":[{"open":[90,91],"high":[92,93],"low":[89,90],)"
    R"("close":[91,92],"volume":[500,600]}]}}],"error":null}})";

TEST(ChartRangeEndToEnd, HeikinAshiAndBucketsOfFiguresNearTheDecimalRange) {
  testkit::FakeServer lse;
  testkit::FakeServer yahoo;
  lse.route("GET", "/vault/candles", Reply::json(kLargeDailyCandles));
  yahoo.route("GET", "/v8/finance/chart/AAPL", Reply::json(kYahooChart));
  test_support::HeadlessApp kova({.endpoints = {{"lse.rest", lse.base_url() + "/vault"},
                                                {"lse.stream", lse.ws_url()},
                                                {"yahoo", yahoo.base_url()}}});
  ASSERT_TRUE(kova.wait_ready()) << kova.err();
  ASSERT_TRUE(kova.call("set_provider_credential",
                        R"({"input":{"providerId":"londonStrategicEdge","fieldId":"apiKey","value":"lse-e2e"}})")
                  .ok);

  const std::string ytd = R"({"kind":"daily","range":"ytd"})";
  for (const char* round : {"fresh", "cached"}) {
    SCOPED_TRACE(round);
    auto daily = kova.call("get_chart_history", history_request(ytd, "oneDay", true));
    ASSERT_TRUE(daily.ok) << daily.line;
    EXPECT_EQ(daily.result.find("provider")->as_string(), "londonStrategicEdge");
    const auto* ha = daily.result.find("heikinAshiBars");
    ASSERT_TRUE(ha && ha->is_array()) << daily.line;
    ASSERT_EQ(ha->as_array().size(), 2u);
    for (const char* key : {"open", "high", "low", "close"}) {
      EXPECT_EQ(ha->as_array()[1].find(key)->find("value")->as_string(), "30000000000000000000000000000") << key;
    }
  }

  lse.route("GET", "/vault/candles", Reply::json(kLargeVolumeHours));
  const std::string january = R"({"kind":"range","start":"2026-01-01T00:00:00Z","end":"2026-02-01T00:00:00Z"})";
  auto four_hours = kova.call("get_chart_history", history_request(january, "fourHours", true));
  ASSERT_TRUE(four_hours.ok) << four_hours.line;
  EXPECT_EQ(four_hours.result.find("provider")->as_string(), "yFinance");
  ASSERT_EQ(four_hours.result.find("warnings")->as_array().size(), 1u) << four_hours.line;
  EXPECT_EQ(four_hours.result.find("warnings")->as_array()[0].as_string(),
            "LSE is unavailable; bars come from the keyless directory feed.");
  EXPECT_TRUE(kova.wait_err("event=chart_history_outage_fallback"));

  // Without the keyless feed the chart fails as LSE's malformed answer.
  yahoo.route("GET", "/v8/finance/chart/AAPL", Reply::status_only(503));
  const std::string february = R"({"kind":"range","start":"2026-01-02T00:00:00Z","end":"2026-02-01T00:00:00Z"})";
  auto failed = kova.call("get_chart_history", history_request(february, "fourHours", false));
  ASSERT_FALSE(failed.ok) << failed.line;
  EXPECT_TRUE(kova.call("get_health").ok);
}

}  // namespace
}  // namespace kova::app
