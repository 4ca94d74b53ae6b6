// End to end: get_company_peers through the real executable, the peers priced by an LSE fake.
#include <gtest/gtest.h>

#include <string>

#include "kova/testkit/fake_server.hpp"
#include "test_support.hpp"

namespace kova::app {
namespace {

using testkit::Reply;

TEST(CompanyPeersEndToEnd, TablePeersPricedThroughTheStoredLseKey) {
  testkit::FakeServer lse;
  lse.route("GET", "/vault/catalog", Reply::json(R"([
    {"dataset": "stocks", "symbol": "ALRM", "name": "Alarm.com Holdings", "currency": "USD", "country": "US"}
  ])"));
  // Only ALRM has candles; another symbol gets a 404, so a price in the answer can come from no
  // other peer.
  lse.route("GET", "/vault/candles", [](const testkit::RecordedRequest& r) {
    if (r.query.find("symbol=ALRM") == std::string::npos) return Reply::status_only(404);
    // The minute candles are empty: the daily close is the last price.
    if (r.query.find("timeframe=1m") != std::string::npos) return Reply::json("[]");
    return Reply::json(R"([{"timestamp":"2024-03-06","open":50,"high":56,"low":49,"close":55,"volume":1000},)"
                       R"({"timestamp":"2024-03-05","open":49,"high":51,"low":48,"close":50,"volume":900}])");
  });
  // Both endpoints lead to the same fake, so its request count covers the calls to either
  // provider.
  test_support::HeadlessApp kova({.endpoints = {{"lse.rest", lse.base_url() + "/vault"}, {"yahoo", lse.base_url()}}});
  ASSERT_TRUE(kova.wait_ready()) << kova.err();

  // Without an LSE key even a ticker the table does not cover is refused.
  auto unconfigured = kova.call("get_company_peers", R"({"request":{"ticker":"ZZZZZZ"}})");
  // ZZZZZZ has no peers to price, so this refusal shows that the key is checked before the table's
  // answer is given.
  ASSERT_FALSE(unconfigured.ok) << unconfigured.line;
  EXPECT_EQ(unconfigured.result.find("code")->as_string(), "provider_unconfigured");
  auto refused = kova.call("get_company_peers", R"({"request":{"ticker":"A/B"}})");
  ASSERT_FALSE(refused.ok) << refused.line;
  // Still no key is stored, yet the code is about the request: the ticker's form is checked before
  // the key.
  EXPECT_EQ(refused.result.find("code")->as_string(), "market_request_invalid");

  auto stored = kova.call("set_provider_credential",
                          R"({"input":{"providerId":"londonStrategicEdge","fieldId":"apiKey","value":"lse-e2e"}})");
  ASSERT_TRUE(stored.ok) << stored.line;

  // Not covered (a "-" passes the check but no subject holds one): no peers, the table's date.
  for (const char* ticker : {"zzzzzz", "BRK-B"}) {
    auto none = kova.call("get_company_peers", std::string(R"({"request":{"ticker":")") + ticker + R"("}})");
    ASSERT_TRUE(none.ok) << none.line;
    EXPECT_TRUE(none.result.find("peers")->as_array().empty());
    EXPECT_EQ(none.result.find("asOf")->as_string(), "2026-08-23");
  }
  // Storing the key and answering for uncovered tickers sent nothing. This must stay ahead of the
  // covered tickers below, whose peers may be priced over the network.
  EXPECT_EQ(lse.request_count(), 0u);

  // The table covers the large companies too, four peers each.
  for (const char* ticker : {"MSFT", "NVDA", "JPM"}) {
    auto covered = kova.call("get_company_peers", std::string(R"({"request":{"ticker":")") + ticker + R"("}})");
    ASSERT_TRUE(covered.ok) << covered.line;
    // The fake's catalogue does not list these peers, and still the rows come back: a missing
    // price does not shorten the answer.
    EXPECT_EQ(covered.result.find("peers")->as_array().size(), 4u) << covered.line;
  }

  // Blanks and lower case are removed from the key before the lookup, so " adt " finds ADT.
  auto peers = kova.call("get_company_peers", R"({"request":{"ticker":" adt "}})");
  ASSERT_TRUE(peers.ok) << peers.line;
  EXPECT_EQ(peers.result.find("ticker")->as_string(), "ADT");
  const auto& rows = peers.result.find("peers")->as_array();
  ASSERT_EQ(rows.size(), 4u) << peers.line;
  // These three peers have an empty ticker in the table. The answer turns it into null, gives no
  // price and keeps the row in its place, so the listed peer stays at index 2.
  for (std::size_t i : {0u, 1u, 3u}) {
    SCOPED_TRACE(i);
    EXPECT_TRUE(rows[i].find("ticker")->is_null());
    EXPECT_TRUE(rows[i].find("quote")->is_null());
    EXPECT_TRUE(rows[i].find("changePercent")->is_null());
    EXPECT_EQ(rows[i].find("state")->as_string(), "unavailable");
  }
  EXPECT_EQ(rows[0].find("name")->as_string(), "Vivint");
  EXPECT_EQ(rows[3].find("name")->as_string(), "SimpliSafe");
  const auto& listed = rows[2];
  EXPECT_EQ(listed.find("ticker")->as_string(), "ALRM");
  // The name is the table's own, not the longer one in the fake's catalogue.
  EXPECT_EQ(listed.find("name")->as_string(), "Alarm.com");
  EXPECT_EQ(listed.find("state")->as_string(), "ready") << peers.line;
  EXPECT_EQ(listed.find("realtimeInstrument")->find("providerSymbol")->as_string(), "ALRM") << peers.line;
  // The change is taken between the two daily closes: (55 - 50) / 50 = 10 percent, written without
  // decimals.
  EXPECT_EQ(listed.find("changePercent")->as_string(), "10") << peers.line;  // 50 -> 55
  // The input is closed before the wait, so that the process can finish by itself and report its
  // exit code.
  kova.close_input();
  EXPECT_EQ(kova.wait_exit(), 0);
}

}  // namespace
}  // namespace kova::app
