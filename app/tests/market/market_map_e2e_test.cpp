// End to end: get_intraday_market_map through the real executable, the index list, fund
// holdings and spark quotes served by one loopback fake; a second call within the minute is
// answered without a request.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <string_view>

#include "kova/testkit/fake_server.hpp"
#include "test_support.hpp"

namespace kova::app {
namespace {

using testkit::Reply;

const char* const kConstituents = "/datasets/s-and-p-500-companies/main/data/constituents.csv";
const char* const kHoldings = "/us/products/239726/ishares-core-s-p-500-etf/latest-holdings.csv";
constexpr int kMembers = 500;

// AAPL, then S001 .. S499.
std::string ticker(int i) {
  if (i == 0) return "AAPL";
  std::string digits = std::to_string(i);
  return "S" + std::string(3 - digits.size(), '0') + digits;
}

std::string constituents_csv() {
  std::string text = "Symbol,Security,GICS Sector,GICS Sub-Industry,Headquarters Location,Date added,CIK,Founded\n";
  for (int i = 0; i < kMembers; ++i) {
    text += ticker(i) + ",Company " + std::to_string(i) + ",Information Technology,Application Software," +
            "\"Town, State\",2000-01-01," + std::to_string(1000 + i) + ",1900\n";
  }
  return text;
}

std::string holdings_csv() {
  std::string text = "iShares Core S&P 500 ETF\nFund Holdings as of,\"Dec 16, 2026\"\n\n";
  text += "Ticker,Name,Sector,Asset Class,Market Value,Weight (%),Notional Value\n";
  for (int i = 0; i < kMembers; ++i) text += ticker(i) + ",NAME,X,Equity,\"1,000.00\",0.20,1\n";
  return text + "USD,USD CASH,Cash and/or Derivatives,Cash,1,0.10,1\n\n\"The fund's closing notes.\"\n";
}

// Every symbol asked for: AAPL up 2 percent, every other member up 1, the index up 0.5.
Reply spark(const testkit::RecordedRequest& r) {
  const auto start = r.query.find("symbols=");
  if (start == std::string::npos) return Reply::status_only(400);
  std::string list = r.query.substr(start + 8, r.query.find('&', start) - start - 8);
  for (auto [from, to] : {std::pair{"%2C", ","}, std::pair{"%2c", ","}, std::pair{"%5E", "^"}, std::pair{"%5e", "^"}}) {
    for (auto at = list.find(from); at != std::string::npos; at = list.find(from)) list.replace(at, 3, to);
  }
  std::string body = "{";
  std::string_view rest = list;
  while (!rest.empty()) {
    const auto comma = rest.find(',');
    const std::string symbol(rest.substr(0, comma));
    rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
    const bool index = symbol.starts_with("^");
    const std::string close = symbol == "AAPL" ? "102" : index ? "5025" : "101";
    const std::string previous = index ? "5000" : "100";
    if (body.size() > 1) body += ",";
    body += "\"" + symbol + "\":{\"symbol\":\"" + symbol + "\",\"close\":[" + close + "],\"previousClose\":" +
            previous + "}";
  }
  return Reply::json(body + "}");
}

std::size_t requests_to(const testkit::FakeServer& fake, std::string_view path) {
  std::size_t n = 0;
  for (const auto& r : fake.requests()) n += r.path == path ? 1 : 0;
  return n;
}

TEST(IntradayMarketMapEndToEnd, MapAnsweredThenReusedWithinTheMinute) {
  testkit::FakeServer fake;
  fake.route("GET", kConstituents, Reply::text(constituents_csv(), "text/csv"));
  fake.route("GET", kHoldings, Reply::text(holdings_csv(), "text/csv"));
  fake.route("GET", "/v8/finance/spark", testkit::Handler(spark));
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
  EXPECT_EQ(gainers->as_array().front().find("ticker")->as_string(), "AAPL");
  const auto spark_requests = requests_to(fake, "/v8/finance/spark");
  EXPECT_GE(spark_requests, 1u);

  auto again = kova.call("get_intraday_market_map", R"({"request":{"index":"sp500"}})");
  ASSERT_TRUE(again.ok) << again.line.substr(0, 400);
  EXPECT_EQ(again.result, first.result);
  EXPECT_EQ(requests_to(fake, "/v8/finance/spark"), spark_requests);
  EXPECT_EQ(requests_to(fake, kConstituents), 1u);
}

}  // namespace
}  // namespace kova::app
