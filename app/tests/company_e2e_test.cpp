// End to end: the company commands through the real executable against a Yahoo fake.
#include <gtest/gtest.h>

#include <string>

#include "kova/testkit/fake_server.hpp"
#include "test_support.hpp"

namespace kova::app {
namespace {

using testkit::Reply;

// A Yahoo stand-in with a working cookie page and crumb.
struct YahooFake {
  // The routes are registered on construction, so they are in place before app() can start a
  // process that asks for them. The cookie is marked Secure, which is why the server has to speak
  // TLS.
  YahooFake() {
    server.route("GET", "/", Reply::text("ok").with_header("Set-Cookie", "A=1; Path=/; Secure"));
    server.route("GET", "/v1/test/getcrumb", Reply::text("crumb-e2e"));
  }
  // The app is pointed at the fake and given its CA certificate, without which the TLS handshake
  // would fail. The fake must outlive the returned app, so tests declare it first.
  test_support::HeadlessApp app() {
    return test_support::HeadlessApp({.endpoints = {{"yahoo", server.base_url()}}, .extra_ca_pem = server.ca_pem()});
  }
  std::size_t count(std::string_view path) const {
    std::size_t n = 0;
    for (const auto& r : server.requests()) n += r.path == path ? 1 : 0;
    return n;
  }
  // Declared last, yet ready for use in the constructor, since members are initialised before the
  // constructor's body runs.
  testkit::FakeServer server{testkit::ServerOptions{.tls = true}};
};

// The market price is wrapped in an object with a "raw" field while the target price is a bare
// number, so the answer mixes both shapes.
constexpr std::string_view kProfile =
    R"({"quoteSummary":{"result":[{"price":{"longName":"Microsoft Corporation","quoteType":"EQUITY",)"
    R"("currency":"USD","regularMarketPrice":{"raw":410.5}},"assetProfile":{"sector":"Technology",)"
    R"("longBusinessSummary":"Makes software."},"financialData":{"targetMeanPrice":480}}],"error":null}})";

TEST(CompanyEndToEnd, ProfileAsksYahooEveryTime) {
  YahooFake yahoo;
  yahoo.server.route("GET", "/v10/finance/quoteSummary/MSFT", Reply::json(std::string(kProfile)));
  auto kova = yahoo.app();
  ASSERT_TRUE(kova.wait_ready()) << kova.err();

  for (int i = 0; i < 2; ++i) {
    // The padded lower-case ticker must become MSFT before the request is made, because only that
    // path has a route.
    auto answer = kova.call("get_company_profile", R"({"request":{"ticker":" msft "}})");
    ASSERT_TRUE(answer.ok) << answer.line;
    EXPECT_EQ(answer.result.find("ticker")->as_string(), "MSFT");
    EXPECT_EQ(answer.result.find("quoteType")->as_string(), "equity");
    // The provider's sector "Technology" is translated to another name, so this is not a plain
    // copy of the served text.
    EXPECT_EQ(answer.result.find("general")->find("sector")->as_string(), "Information Technology");
    EXPECT_EQ(answer.result.find("snapshot")->find("price")->as_string(), "410.5");
    EXPECT_TRUE(answer.result.find("warnings")->as_array().empty());
  }
  EXPECT_EQ(yahoo.count("/v10/finance/quoteSummary/MSFT"), 2u);  // no cache
  // Read before the calls below add more requests. The cookie comes back as its name and value
  // only, without the attributes it was set with.
  const auto asked = yahoo.server.requests().back();
  EXPECT_EQ(asked.header("Cookie"), "A=1");

  // The request is an array here and its symbol starts with a caret. The code must be the one for
  // an invalid request, not the one for an unknown instrument.
  auto refused = kova.call("get_company_profile", R"({"request":["^GSPC"]})");
  ASSERT_FALSE(refused.ok);
  EXPECT_EQ(refused.result.find("code")->as_string(), "market_request_invalid") << refused.line;

  // A successful answer with an empty result list counts as an unknown instrument, not as a
  // provider failure.
  yahoo.server.route("GET", "/v10/finance/quoteSummary/NOPE", Reply::json(R"({"quoteSummary":{"result":[]}})"));
  auto missing = kova.call("get_company_profile", R"({"request":{"ticker":"nope"}})");
  ASSERT_FALSE(missing.ok);
  EXPECT_EQ(missing.result.find("code")->as_string(), "instrument_not_found") << missing.line;

  yahoo.server.route("GET", "/v10/finance/quoteSummary/BUSY", Reply::status_only(429));
  auto limited = kova.call("get_company_profile", R"({"request":{"ticker":"BUSY"}})");
  ASSERT_FALSE(limited.ok);
  EXPECT_EQ(limited.result.find("code")->as_string(), "provider_rate_limited") << limited.line;
  // Closing the input is what lets the process end, so it must come before the wait. The refused
  // calls above must not change the exit code.
  kova.close_input();
  EXPECT_EQ(kova.wait_exit(), 0);
}

}  // namespace
}  // namespace kova::app
