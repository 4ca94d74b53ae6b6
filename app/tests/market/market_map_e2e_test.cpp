// End to end: get_intraday_market_map through the real executable, the index list, fund
// holdings and spark quotes served by one loopback fake; a second call within the minute is
// answered without a request.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <string_view>

#include "kova/testkit/fake_server.hpp"
#include "market_map_fake.hpp"
#include "test_support.hpp"

namespace kova::app {
namespace {

using testkit::Reply;

// Runs the real executable against one fake server and asks for the same market map twice. The
// first answer is checked field by field against the data the fake serves, and the number of spark
// requests it took is noted. The second answer must equal the first while the fake's request log
// shows no growth, which proves reuse rather than an identical reload.
std::size_t requests_to(const testkit::FakeServer& fake, std::string_view path) {
  std::size_t n = 0;
  for (const auto& r : fake.requests()) n += r.path == path ? 1 : 0;
  return n;
}

TEST(IntradayMarketMapEndToEnd, MapAnsweredThenReusedWithinTheMinute) {
  testkit::FakeServer fake;
  market_map_fake::serve(fake);
  test_support::HeadlessApp kova({.endpoints = {{"yahoo", fake.base_url()}, {"marketmap", fake.base_url()}}});
  ASSERT_TRUE(kova.wait_ready()) << kova.err();

  auto first = kova.call("get_intraday_market_map", R"({"request":{"index":"sp500"}})");
  ASSERT_TRUE(first.ok) << first.line.substr(0, 400);
  EXPECT_EQ(first.result.find("index")->as_string(), "sp500");
  EXPECT_EQ(first.result.find("provider")->as_string(), "yFinance");
  EXPECT_FALSE(first.result.find("stale")->as_bool());
  EXPECT_EQ(first.result.find("memberCount")->number_text(), "500");
  EXPECT_EQ(first.result.find("holdingsAsOf")->as_string(), "Dec 16, 2026");
  const auto* gainers = first.result.find("gainers");
  ASSERT_TRUE(gainers != nullptr && !gainers->as_array().empty()) << first.line.substr(0, 400);
  // AAPL goes from 100 to 102, up 2 percent, while the other members go from 100 to 101, so it
  // must lead the gainers.
  EXPECT_EQ(gainers->as_array().front().find("ticker")->as_string(), "AAPL");
  // Noted rather than fixed, since the members may be asked for in several batches.
  const auto spark_requests = requests_to(fake, "/v8/finance/spark");
  EXPECT_GE(spark_requests, 1u);

  auto again = kova.call("get_intraday_market_map", R"({"request":{"index":"sp500"}})");
  ASSERT_TRUE(again.ok) << again.line.substr(0, 400);
  EXPECT_EQ(again.result, first.result);
  EXPECT_EQ(requests_to(fake, "/v8/finance/spark"), spark_requests);
  // One request over both calls, so the member list was not fetched again either.
  EXPECT_EQ(requests_to(fake, market_map_fake::kConstituents), 1u);
}

}  // namespace
}  // namespace kova::app
