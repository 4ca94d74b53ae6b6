// The option visuals commands (strike flow, gamma exposure, volatility surface) end to end: the real executable on the headless front end against a
// loopback fake of the keyless Yahoo chain.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "kova/app/test_support/headless_app.hpp"
#include "kova/testkit/fake_server.hpp"
#include "option_surface_fake.hpp"

namespace kova::app {
namespace {

using testkit::Reply;

// One expiry (2027-01-15) with two strikes on each side.
std::string yahoo_chain() {
  // The expected figures below rest on these numbers: call open interest is 250 + 900 = 1150, put
  // open interest 60 + 10 = 70. Spot at 187.2 lies close to 190 and far from 150, which lets a
  // narrow range drop one strike.
  return R"({"optionChain":{"result":[{"expirationDates":[1799971200],"quote":{"regularMarketPrice":187.2},)"
         R"("options":[{"expirationDate":1799971200,)"
         R"("calls":[{"contractSymbol":"AAPL270115C00150000","strike":150,"volume":500,"openInterest":250},)"
         R"({"contractSymbol":"AAPL270115C00190000","strike":190,"volume":20,"openInterest":900}],)"
         R"("puts":[{"contractSymbol":"AAPL270115P00150000","strike":150,"volume":30,"openInterest":60},)"
         R"({"contractSymbol":"AAPL270115P00190000","strike":190,"volume":0,"openInterest":10}]}]}]}})";
}

TEST(OptionVisualsEndToEnd, StrikeFlowAndGammaExposureFromTheKeylessChain) {
  // Declared before the app, so the server is listening when its address is passed on and is
  // destroyed after the app.
  testkit::FakeServer yahoo;
  yahoo.route("GET", "/", Reply::text("ok").with_header("Set-Cookie", "B=1; Path=/"));
  yahoo.route("GET", "/v1/test/getcrumb", Reply::text("crumb"));
  yahoo.route("GET", "/v7/finance/options/AAPL", Reply::json(yahoo_chain()));
  test_support::HeadlessApp kova({.endpoints = {{"yahoo", yahoo.base_url()}}});
  ASSERT_TRUE(kova.wait_ready());

  // The padded lower-case ticker must come back as AAPL, which is also the only chain path the
  // fake serves.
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
  // Settling at 150 costs 10 * 40 = 400 for the 190 put; settling at 190 costs 250 * 40 = 10000
  // for the 150 call. The answer is a strike that the rows themselves no longer hold.
  EXPECT_EQ(r.find("maxPain")->as_string(), "150.000000");  // the whole base chain, not the range
  // Totals, unlike max pain, follow the range: 900 + 10 from the 190 row, not the 1220 of the
  // whole chain.
  EXPECT_EQ(r.find("totals")->find("totalOpenInterest")->as_string(), "910.000000");
  EXPECT_EQ(r.find("levels")->find("callResistance")->find("strike")->as_string(), "190.000000");

  // A range of 50 percent spans 93.6 to 280.8, so both strikes stay in.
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
  // The chain lists a single expiry, which therefore holds all the open interest.
  EXPECT_EQ(g.find("percentOpenInterestExpiring")->as_string(), "100.000000");
  // Checks that a regime is given as text, without fixing which one.
  EXPECT_TRUE(g.find("regime")->is_string());
  EXPECT_EQ(g.find("underlyingPrice")->as_string(), "187.200000");

  // The other fields hold accepted values, so the refusal is down to the ticker. The error code is
  // looked for in the raw answer line.
  auto bad = kova.call("get_option_strike_flow",
                       R"({"request":{"ticker":"$","scope":"all","rangePct":10,"chartStrikes":10,)"
                       R"("metric":"volume","side":"calls"}})");
  EXPECT_FALSE(bad.ok);
  EXPECT_NE(bad.line.find("market_request_invalid"), std::string::npos) << bad.line;
}

// The fake lists three expiries and answers the third with text that is not JSON. The call must
// still succeed on the two readable ones and report the third as a warning.
TEST(OptionVisualsEndToEnd, VolatilitySurfaceFromTheKeylessChain) {
  testkit::FakeServer yahoo;
  option_surface_fake::serve(yahoo);
  test_support::HeadlessApp kova({.endpoints = {{"yahoo", yahoo.base_url()}}});
  ASSERT_TRUE(kova.wait_ready());

  auto answer = kova.call("get_option_volatility_surface",
                          R"({"request":{"ticker":" spy","metric":"gamma","axis":"delta"}})");
  ASSERT_TRUE(answer.ok) << answer.line;
  const auto& r = answer.result;
  EXPECT_EQ(r.find("ticker")->as_string(), "SPY");
  EXPECT_EQ(r.find("provider")->as_string(), "yFinance");
  EXPECT_EQ(r.find("underlyingPrice")->as_string(), "100.000000");
  EXPECT_FALSE(r.find("gated")->as_bool());
  // Four calls and four puts for each of the two expiries. The strike 100 counts twice here, as a
  // call and as a put, but once among the strikes.
  EXPECT_EQ(r.find("quotesUsed")->number_text(), "16");  // eight contracts in each loaded smile
  EXPECT_EQ(r.find("quotesDropped")->number_text(), "0");
  const auto& expiries = r.find("expiries")->as_array();
  ASSERT_EQ(expiries.size(), 2U);
  EXPECT_EQ(expiries[0].find("expiry")->as_string(), "2027-01-15");
  EXPECT_EQ(expiries[1].find("expiry")->as_string(), "2027-02-19");
  EXPECT_EQ(expiries[0].find("strikes")->as_array().size(), 7U);  // 80 .. 120, 100 once
  // Both expiries list the same strikes, so merging them adds none.
  EXPECT_EQ(r.find("strikes")->as_array().size(), 7U);
  EXPECT_EQ(r.find("termStructure")->as_array().size(), 2U);
  // At strike 100, the spot, call and put both carry the plain level of their expiry, so the term
  // structure rises from the first to the second.
  EXPECT_EQ(r.find("termShape")->as_string(), "contango");  // 20.0 to 22.0
  const auto& mesh = *r.find("mesh");
  EXPECT_EQ(mesh.find("rows")->number_text(), "2");
  // Two rows with 100 values make 50 points a row, and every value has its own position.
  EXPECT_EQ(mesh.find("values")->as_array().size(), 100U);
  EXPECT_EQ(mesh.find("positions")->as_array().size(), 100U);
  // On the delta axis spot falls in the middle.
  EXPECT_EQ(mesh.find("spotPosition")->as_string(), "0.500000");
  const auto& warnings = r.find("warnings")->as_array();
  std::vector<std::string> texts;
  for (const auto& w : warnings) texts.push_back(w.as_string());
  EXPECT_TRUE(std::is_sorted(texts.begin(), texts.end()));
  // Other warnings may stand beside these two, so each is counted by its exact text; a count of 1
  // rules out a repeat as well as a gap.
  EXPECT_EQ(std::count(texts.begin(), texts.end(), "Expiry 2027-03-19 is temporarily unavailable."), 1);
  // The test stores no credentials for a quote provider and the fake's contracts have no bid or
  // ask, so the volatilities come from the chain itself. This goes with gated being false above.
  EXPECT_EQ(std::count(texts.begin(), texts.end(),
                       "No quote provider painted these chains; the surface stands on the chain provider's own "
                       "volatility figures, ungated."),
            1);

  auto bad = kova.call("get_option_volatility_surface", R"({"request":{"ticker":"$","metric":"iv","axis":"strike"}})");
  EXPECT_FALSE(bad.ok);
  EXPECT_NE(bad.line.find("market_request_invalid"), std::string::npos) << bad.line;
  // The strike flow command accepts "both" as a metric, this one does not. Just the failure is
  // checked, not its code.
  auto unknown = kova.call("get_option_volatility_surface", R"({"request":{"ticker":"SPY","metric":"both","axis":"strike"}})");
  EXPECT_FALSE(unknown.ok);
}

}  // namespace
}  // namespace kova::app
