// The option visuals commands (strike flow, gamma exposure) end to end: the real executable on the headless front end against a
// loopback fake of the keyless Yahoo chain.
#include <gtest/gtest.h>

#include "kova/app/test_support/headless_app.hpp"
#include "kova/testkit/fake_server.hpp"

namespace kova::app {
namespace {

using testkit::Reply;

// One expiry (2027-01-15) with two strikes on each side.
std::string yahoo_chain() {
  return R"({"optionChain":{"result":[{"expirationDates":[1799971200],"quote":{"regularMarketPrice":187.2},)"
         R"("options":[{"expirationDate":1799971200,)"
         R"("calls":[{"contractSymbol":"AAPL270115C00150000","strike":150,"volume":500,"openInterest":250},)"
         R"({"contractSymbol":"AAPL270115C00190000","strike":190,"volume":20,"openInterest":900}],)"
         R"("puts":[{"contractSymbol":"AAPL270115P00150000","strike":150,"volume":30,"openInterest":60},)"
         R"({"contractSymbol":"AAPL270115P00190000","strike":190,"volume":0,"openInterest":10}]}]}]}})";
}

TEST(OptionVisualsEndToEnd, StrikeFlowAndGammaExposureFromTheKeylessChain) {
  testkit::FakeServer yahoo;
  yahoo.route("GET", "/", Reply::text("ok").with_header("Set-Cookie", "B=1; Path=/"));
  yahoo.route("GET", "/v1/test/getcrumb", Reply::text("crumb"));
  yahoo.route("GET", "/v7/finance/options/AAPL", Reply::json(yahoo_chain()));
  test_support::HeadlessApp kova({.endpoints = {{"yahoo", yahoo.base_url()}}});
  ASSERT_TRUE(kova.wait_ready());

  auto flow = kova.call("get_option_strike_flow",
                        R"({"request":{"ticker":" aapl ","expiry":"2027-01-15","scope":"expiry","rangePct":3,)"
                        R"("chartStrikes":100,"metric":"both","side":"both"}})");
  ASSERT_TRUE(flow.ok) << flow.line;
  const auto& r = flow.result;
  EXPECT_EQ(r.find("ticker")->as_string(), "AAPL");
  EXPECT_EQ(r.find("expiration")->as_string(), "2027-01-15");
  EXPECT_EQ(r.find("provider")->as_string(), "yFinance");
  EXPECT_EQ(r.find("underlyingPrice")->as_string(), "187.200000");
  // rangePct 3 is held at 5: 177.84 .. 196.56 keeps the 190 strike alone
  ASSERT_EQ(r.find("rows")->as_array().size(), 1U);
  EXPECT_EQ(r.find("rows")->as_array()[0].find("strike")->as_string(), "190.000000");
  EXPECT_EQ(r.find("maxPain")->as_string(), "150.000000");  // the whole base chain, not the range
  EXPECT_EQ(r.find("totals")->find("totalOpenInterest")->as_string(), "910.000000");
  EXPECT_EQ(r.find("levels")->find("callResistance")->find("strike")->as_string(), "190.000000");

  auto gex = kova.call("get_option_gamma_exposure",
                       R"({"request":{"ticker":"aapl","scope":"all","rangePct":50,"chartStrikes":8,)"
                       R"("convention":"longCalls"}})");
  ASSERT_TRUE(gex.ok) << gex.line;
  const auto& g = gex.result;
  EXPECT_EQ(g.find("ticker")->as_string(), "AAPL");
  ASSERT_EQ(g.find("scopeExpiries")->as_array().size(), 1U);
  EXPECT_EQ(g.find("scopeExpiries")->as_array()[0].as_string(), "2027-01-15");
  ASSERT_EQ(g.find("rows")->as_array().size(), 2U);  // both strikes carry open interest
  EXPECT_EQ(g.find("totals")->find("callOpenInterest")->as_string(), "1150.000000");
  EXPECT_EQ(g.find("percentOpenInterestExpiring")->as_string(), "100.000000");
  EXPECT_TRUE(g.find("regime")->is_string());
  EXPECT_EQ(g.find("underlyingPrice")->as_string(), "187.200000");

  auto bad = kova.call("get_option_strike_flow",
                       R"({"request":{"ticker":"$","scope":"all","rangePct":10,"chartStrikes":10,)"
                       R"("metric":"volume","side":"calls"}})");
  EXPECT_FALSE(bad.ok);
  EXPECT_NE(bad.line.find("market_request_invalid"), std::string::npos) << bad.line;
}

}  // namespace
}  // namespace kova::app
