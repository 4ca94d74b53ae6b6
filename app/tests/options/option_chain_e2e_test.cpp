// The option commands end to end: the real executable on the headless front end against loopback
// fakes of Yahoo, LSE and Alpaca, with credentials stored through the credential command.
#include <gtest/gtest.h>

#include "kova/app/test_support/headless_app.hpp"
#include "kova/testkit/fake_server.hpp"

namespace kova::app {
namespace {

using testkit::Reply;

// All three fakes answer with this one contract, so the rows can be matched across providers. The
// symbol packs ticker, date, side and strike in thousandths: 270115 is 2027-01-15, C a call, and
// 00150000 / 1000 = 150, the same strike the replies carry.
constexpr const char* kCall = "AAPL270115C00150000";

// The expiration is in epoch seconds at UTC midnight: 1799971200 / 86400 = 20833 days, which is
// 2027-01-15. It has to agree with the date in kCall, the LSE reply and the expiry requested
// later.
std::string yahoo_answer() {
  return std::string(R"({"optionChain":{"result":[{"expirationDates":[1799971200],"quote":{"regularMarketPrice":187.2},)"
                     R"("options":[{"expirationDate":1799971200,"calls":[{"contractSymbol":")") +
         kCall + R"(","strike":150,"bid":38,"ask":39,"openInterest":100}],"puts":[]}]}]}})";
}

// Values are pasted into the JSON unescaped, so they must hold no quotes or backslashes. A failed
// ASSERT leaves just this helper; the calling test carries on.
void store(test_support::HeadlessApp& kova, const char* provider, const char* field, const char* value) {
  auto stored = kova.call("set_provider_credential", std::string(R"({"input":{"providerId":")") + provider +
                                                         R"(","fieldId":")" + field + R"(","value":")" + value + R"("}})");
  ASSERT_TRUE(stored.ok) << stored.line;
}

TEST(OptionCommandsEndToEnd, ChainsFromEachSkeletonAndLatestQuotes) {
  // Declared before the app, so they are destroyed after it and outlive its connections.
  testkit::FakeServer yahoo, lse, alpaca;
  yahoo.route("GET", "/", Reply::text("ok").with_header("Set-Cookie", "B=1; Path=/"));
  yahoo.route("GET", "/v1/test/getcrumb", Reply::text("crumb"));
  yahoo.route("GET", "/v7/finance/options/AAPL", Reply::json(yahoo_answer()));
  // The /vault prefix matches the one appended to the lse.rest endpoint below.
  lse.route("GET", "/vault/options/chain",
            Reply::json(std::string(R"({"data":[{"expiration":"2027-01-15","type":"call","strike":"150","symbol":")") +
                        kCall + R"("}]})"));
  alpaca.route("GET", "/v1beta1/options/snapshots/AAPL",
               Reply::json(std::string(R"({"snapshots":{")") + kCall + R"(":{"latestQuote":{"bp":"38.10","ap":"38.30"}}}})"));
  // Unlike the snapshot reply, this one carries a time, which the quotes command must hand back as
  // observedAt.
  alpaca.route("GET", "/v1beta1/options/quotes/latest",
               Reply::json(std::string(R"({"quotes":{")") + kCall + R"(":{"bp":"38.10","ap":"38.30","t":"2026-12-17T15:00:00Z"}}})"));
  test_support::HeadlessApp kova({.endpoints = {{"yahoo", yahoo.base_url()},
                                                {"lse.rest", lse.base_url() + "/vault"},
                                                {"alpaca.data", alpaca.base_url()}}});
  ASSERT_TRUE(kova.wait_ready());

  // Runs before any credential is stored, since storing the LSE key changes which provider
  // answers.
  auto keyless = kova.call("get_option_chain", R"({"request":{"ticker":"AAPL"}})");
  ASSERT_TRUE(keyless.ok) << keyless.line;
  EXPECT_EQ(keyless.result.find("provider")->as_string(), "yFinance");
  EXPECT_EQ(keyless.result.find("warnings")->as_array()[1].as_string(),
            "LSE is not configured; using the keyless fallback chain.");

  // Missing credentials are a successful answer with configured set to false, not a failed
  // command.
  auto unconfigured = kova.call("get_option_quotes", std::string(R"({"request":{"symbols":[")") + kCall + R"("]}})");
  ASSERT_TRUE(unconfigured.ok) << unconfigured.line;
  EXPECT_FALSE(unconfigured.result.find("configured")->as_bool());

  store(kova, "londonStrategicEdge", "apiKey", "lse-e2e");
  // Alpaca needs two fields, an id and a secret, each stored by its own call.
  store(kova, "alpaca", "apiKeyId", "alpaca-id-e2e");
  store(kova, "alpaca", "secretKey", "alpaca-secret-e2e");
  auto merged = kova.call("get_option_chain", R"({"request":{"ticker":"AAPL","expiry":"2027-01-15"}})");
  ASSERT_TRUE(merged.ok) << merged.line;
  EXPECT_EQ(merged.result.find("provider")->as_string(), "londonStrategicEdge");
  EXPECT_EQ(merged.result.find("quoteProvider")->as_string(), "alpaca");
  // back() is the latest request the fake received, so these header checks must come before the
  // next command.
  EXPECT_EQ(lse.requests().back().header("x-api-key"), "lse-e2e");
  EXPECT_EQ(alpaca.requests().back().header("APCA-API-KEY-ID"), "alpaca-id-e2e");
  EXPECT_TRUE(kova.wait_err("event=chain_snapshots_loaded ticker=AAPL"));

  auto quotes = kova.call("get_option_quotes", std::string(R"({"request":{"symbols":[")") + kCall + R"("]}})");
  ASSERT_TRUE(quotes.ok) << quotes.line;
  ASSERT_EQ(quotes.result.find("quotes")->as_array().size(), 1U);
  // The value can only come from the "t" of the latest-quotes route.
  EXPECT_EQ(quotes.result.find("quotes")->as_array()[0].find("observedAt")->as_string(), "2026-12-17T15:00:00Z");
  // Checked after both Alpaca-backed commands have used the secret, so the captured log covers its
  // use.
  EXPECT_EQ(kova.err().find("alpaca-secret-e2e"), std::string::npos);

  // The same ticker succeeded above; the added spot field is what makes the request fail.
  auto invalid = kova.call("get_option_chain", R"({"request":{"ticker":"AAPL","spot":187.2}})");
  EXPECT_FALSE(invalid.ok);
}

}  // namespace
}  // namespace kova::app
