// End to end: the company commands through the real executable against a Yahoo fake.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "kova/json/json.hpp"
#include "kova/testkit/fake_server.hpp"
#include "kova/testkit/foreign_addresses.hpp"
#include "test_support.hpp"

namespace kova::app {
namespace {

using testkit::Reply;

// A Yahoo stand-in with a working cookie page and crumb.
struct YahooFake {
  // Members are built before this body runs, so `server` is ready to take routes. The cookie is
  // marked Secure, which is why the fake serves TLS.
  YahooFake() {
    server.route("GET", "/", Reply::text("ok").with_header("Set-Cookie", "A=1; Path=/; Secure"));
    server.route("GET", "/v1/test/getcrumb", Reply::text("crumb-e2e"));
  }
  // The fake's own CA is handed to the app, or its TLS connection would be refused. The app calls
  // back into `server`, so declare the fake before the app and it will outlive it.
  test_support::HeadlessApp app() {
    return test_support::HeadlessApp({.endpoints = {{"yahoo", server.base_url()}}, .extra_ca_pem = server.ca_pem()});
  }
  // Compares the path alone, so requests that differ only in their query are counted together.
  std::size_t count(std::string_view path) const {
    std::size_t n = 0;
    for (const auto& r : server.requests()) n += r.path == path ? 1 : 0;
    return n;
  }
  testkit::FakeServer server{testkit::ServerOptions{.tls = true}};
};

// The price and the target are JSON numbers here, while the app answers with decimal text.
constexpr std::string_view kProfile =
    R"({"quoteSummary":{"result":[{"price":{"longName":"Microsoft Corporation","quoteType":"EQUITY",)"
    R"("currency":"USD","regularMarketPrice":{"raw":410.5}},"assetProfile":{"sector":"Technology",)"
    R"("longBusinessSummary":"Makes software."},"financialData":{"targetMeanPrice":480}}],"error":null}})";

TEST(CompanyEndToEnd, ProfileAsksYahooEveryTime) {
  YahooFake yahoo;
  yahoo.server.route("GET", "/v10/finance/quoteSummary/MSFT", Reply::json(std::string(kProfile)));
  auto kova = yahoo.app();
  ASSERT_TRUE(kova.wait_ready()) << kova.err();

  // The same question twice, so that the request count below shows whether the second answer was
  // fetched again. The ticker is padded and in small letters to check that it is trimmed and put
  // in capitals.
  for (int i = 0; i < 2; ++i) {
    auto answer = kova.call("get_company_profile", R"({"request":{"ticker":" msft "}})");
    ASSERT_TRUE(answer.ok) << answer.line;
    EXPECT_EQ(answer.result.find("ticker")->as_string(), "MSFT");
    EXPECT_EQ(answer.result.find("quoteType")->as_string(), "equity");
    // Yahoo's "Technology" is translated to the app's own sector name.
    EXPECT_EQ(answer.result.find("general")->find("sector")->as_string(), "Information Technology");
    EXPECT_EQ(answer.result.find("snapshot")->find("price")->as_string(), "410.5");
    EXPECT_TRUE(answer.result.find("warnings")->as_array().empty());
  }
  EXPECT_EQ(yahoo.count("/v10/finance/quoteSummary/MSFT"), 2u);  // no cache
  const auto asked = yahoo.server.requests().back();
  // Only the name and value of the cookie are sent back; Path and Secure are instructions to the
  // client.
  EXPECT_EQ(asked.header("Cookie"), "A=1");

  // The request must be an object, so an array is refused as invalid whatever it contains.
  auto refused = kova.call("get_company_profile", R"({"request":["^GSPC"]})");
  ASSERT_FALSE(refused.ok);
  EXPECT_EQ(refused.result.find("code")->as_string(), "market_request_invalid") << refused.line;

  // Yahoo answers with success and an empty list here, and the app has to turn that into a
  // not-found error by itself.
  yahoo.server.route("GET", "/v10/finance/quoteSummary/NOPE", Reply::json(R"({"quoteSummary":{"result":[]}})"));
  auto missing = kova.call("get_company_profile", R"({"request":{"ticker":"nope"}})");
  ASSERT_FALSE(missing.ok);
  EXPECT_EQ(missing.result.find("code")->as_string(), "instrument_not_found") << missing.line;

  // HTTP 429 gets its own code, so a caller can tell "try later" from "no such ticker".
  yahoo.server.route("GET", "/v10/finance/quoteSummary/BUSY", Reply::status_only(429));
  auto limited = kova.call("get_company_profile", R"({"request":{"ticker":"BUSY"}})");
  ASSERT_FALSE(limited.ok);
  EXPECT_EQ(limited.result.find("code")->as_string(), "provider_rate_limited") << limited.line;
  // Closing the input is what asks the app to stop. An exit code of 0 shows that it ended normally
  // after the errors above.
  kova.close_input();
  EXPECT_EQ(kova.wait_exit(), 0);
}

// A company's site is a web address or an empty text; the rest of the profile is kept.
TEST(CompanyEndToEnd, ASiteThatIsNoWebAddressIsLeftOut) {
  YahooFake yahoo;
  std::vector<std::pair<std::string, std::string>> sites;  // as Yahoo gives it, as kova keeps it
  // The first of each pair is already a quoted JSON string, because it is pasted unchanged into
  // the reply below. An empty second text means the address must be left out.
  for (const auto& a : testkit::kForeignAddresses) sites.emplace_back(testkit::json_quoted(a.read), "");
  for (const auto& a : testkit::kMalformedWebAddresses) sites.emplace_back(testkit::json_quoted(a.read), "");
  // The leading space is trimmed and the bare host gains its root path.
  sites.emplace_back(R"(" https://www.microsoft.com")", "https://www.microsoft.com/");
  // The scheme goes to small letters, the host to its ASCII form, and port 443 is dropped as the
  // default for https.
  sites.emplace_back(R"("HTTPS://börse.example:443/")", "https://xn--brse-5qa.example/");
  for (std::size_t i = 0; i < sites.size(); ++i) {
    // Each case gets its own ticker, WA, WB and so on, and with it its own route. The scheme has
    // letters for 26 cases.
    const std::string ticker = std::string("W") + static_cast<char>('A' + i);
    yahoo.server.route("GET", "/v10/finance/quoteSummary/" + ticker,
                       Reply::json(R"({"quoteSummary":{"result":[{"price":{"longName":"Site )" + ticker +
                                   R"(","quoteType":"EQUITY","currency":"USD"},"assetProfile":{"sector":"Technology",)"
                                   R"("website":)" + sites[i].first + "}}]}}"));
  }
  auto kova = yahoo.app();
  ASSERT_TRUE(kova.wait_ready()) << kova.err();
  for (std::size_t i = 0; i < sites.size(); ++i) {
    const std::string ticker = std::string("W") + static_cast<char>('A' + i);
    SCOPED_TRACE(sites[i].first);
    auto answer = kova.call("get_company_profile", R"({"request":{"ticker":")" + ticker + R"("}})");
    ASSERT_TRUE(answer.ok) << answer.line;
    // This refers into `answer`, which lives until the end of the loop body.
    const json::Value& general = *answer.result.find("general");
    EXPECT_EQ(general.find("webUrl")->as_string(), sites[i].second) << answer.line;
    // A refused address must not cost the rest of the profile, so the sector is checked in every
    // case.
    EXPECT_EQ(general.find("sector")->as_string(), "Information Technology");
  }
  kova.close_input();
  EXPECT_EQ(kova.wait_exit(), 0);
}

TEST(CompanyEndToEnd, EarningsAreCachedAndOwnershipTakesLseInsiderRows) {
  YahooFake yahoo;
  yahoo.server.route("GET", "/v10/finance/quoteSummary/MSFT",
                     Reply::json(R"({"quoteSummary":{"result":[{"price":{"longName":"Microsoft Corporation",)"
                                 R"("currency":"USD"},"institutionOwnership":{"ownershipList":[{"organization":)"
                                 R"("Fund Co","position":{"raw":5}}]}}]}})"));
  // This fake speaks plain HTTP, so only Yahoo's CA is passed to the app.
  testkit::FakeServer lse;
  lse.route("GET", "/vault/ref/insider_trades",
            Reply::json(R"([{"transaction_date":"2024-05-10","transaction_type":"P-Purchase",)"
                        R"("securities_transacted":1000,"price":12.5,"reporting_name":"Lse Insider"}])"));
  // The endpoint includes the "/vault" prefix and the app appends its own path to it, which is why
  // the routes start with /vault/ref.
  test_support::HeadlessApp kova({.endpoints = {{"yahoo", yahoo.server.base_url()}, {"lse.rest", lse.base_url() + "/vault"}},
                                  .extra_ca_pem = yahoo.server.ca_pem()});
  ASSERT_TRUE(kova.wait_ready()) << kova.err();

  for (int i = 0; i < 2; ++i) {
    auto earnings = kova.call("get_company_earnings", R"({"request":{"ticker":"msft"}})");
    ASSERT_TRUE(earnings.ok) << earnings.line;
    EXPECT_EQ(earnings.result.find("name")->as_string(), "Microsoft Corporation");
    // No stale reason on either answer: the cached one still counts as fresh.
    EXPECT_TRUE(earnings.result.find("staleReason")->is_null());
  }
  EXPECT_EQ(yahoo.count("/v10/finance/quoteSummary/MSFT"), 1u);  // the second came from the cache

  // Without an LSE key: Yahoo's rows and the note asking for one.
  auto yahoo_only = kova.call("get_company_ownership", R"({"request":{"ticker":"MSFT"}})");
  ASSERT_TRUE(yahoo_only.ok) << yahoo_only.line;
  EXPECT_EQ(yahoo_only.result.find("errors")->as_array().at(0).find("message")->as_string(),
            "Add an LSE API key for trade prices and post-trade holdings on insider filings.");
  // Without a key the app does not contact LSE at all, instead of asking and being turned down.
  EXPECT_EQ(lse.request_count(), 0u);

  // The key is stored after the first ownership answer was cached, to see whether that changes
  // what is served.
  auto stored = kova.call("set_provider_credential",
                          R"({"input":{"providerId":"londonStrategicEdge","fieldId":"apiKey","value":"lse-e2e"}})");
  ASSERT_TRUE(stored.ok) << stored.line;
  // " msft" is trimmed and put in capitals, so it finds the answer cached for MSFT.
  auto with_lse = kova.call("get_company_ownership", R"({"request":{"ticker":" msft"}})");
  ASSERT_TRUE(with_lse.ok) << with_lse.line;
  // The first answer is still cached for the hour.
  EXPECT_EQ(lse.request_count(), 0u);
  // The cached answer comes back whole, including the note that asks for a key, although one is
  // now stored.
  EXPECT_EQ(with_lse.result.find("errors")->as_array().size(), 1u);

  // A slash is not allowed in a ticker, and this one is refused with the same code as a malformed
  // request.
  auto refused = kova.call("get_company_ownership", R"({"request":{"ticker":"A/B"}})");
  ASSERT_FALSE(refused.ok);
  EXPECT_EQ(refused.result.find("code")->as_string(), "market_request_invalid");
  kova.close_input();
  EXPECT_EQ(kova.wait_exit(), 0);
}

TEST(CompanyEndToEnd, OwnershipWithAStoredLseKey) {
  YahooFake yahoo;
  // The reply has a name but no holders, so the only insider rows can come from LSE.
  yahoo.server.route("GET", "/v10/finance/quoteSummary/BRK.B",
                     Reply::json(R"({"quoteSummary":{"result":[{"price":{"longName":"Berkshire"}}]}})"));
  testkit::FakeServer lse;
  lse.route("GET", "/vault/ref/insider_trades",
            Reply::json(R"([{"transaction_date":"2024-05-10","transaction_type":"P-Purchase",)"
                        R"("securities_transacted":1000,"price":12.5,"reporting_name":"Lse Insider"}])"));
  test_support::HeadlessApp kova({.endpoints = {{"yahoo", yahoo.server.base_url()}, {"lse.rest", lse.base_url() + "/vault"}},
                                  .extra_ca_pem = yahoo.server.ca_pem()});
  ASSERT_TRUE(kova.wait_ready()) << kova.err();
  // Stored before the first ownership call. Done the other way round, an answer made without the
  // key would be cached and the rows from LSE would not appear.
  auto stored = kova.call("set_provider_credential",
                          R"({"input":{"providerId":"londonStrategicEdge","fieldId":"apiKey","value":"lse-e2e"}})");
  ASSERT_TRUE(stored.ok) << stored.line;
  auto ownership = kova.call("get_company_ownership", R"({"request":{"ticker":"brk.b"}})");
  ASSERT_TRUE(ownership.ok) << ownership.line;
  // With a key stored and rows returned, LSE is named as the source of the insider trades.
  EXPECT_EQ(ownership.result.find("insiderSource")->as_string(), "lse");
  const auto& trade = ownership.result.find("insiderTrades")->as_array().at(0);
  EXPECT_EQ(trade.find("value")->as_string(), "12500.0");  // 1000 x 12.5, exact
  EXPECT_EQ(trade.find("name")->as_string(), "Lse Insider");
  // No holders: the one note.
  EXPECT_EQ(ownership.result.find("errors")->as_array().at(0).find("layer")->as_string(), "holders");
  // Stops the test here if nothing was asked, because back() on an empty list is undefined.
  ASSERT_GE(lse.request_count(), 1u);
  const auto asked = lse.requests().back();
  // The target includes the query, so this checks the ticker as sent: "brk.b" was put in capitals
  // and its dot kept.
  EXPECT_EQ(asked.target, "/vault/ref/insider_trades?symbol=BRK.B");
  // The key travels in a header and does not appear in the target checked above.
  EXPECT_EQ(asked.header("x-api-key"), "lse-e2e");
  kova.close_input();
  EXPECT_EQ(kova.wait_exit(), 0);
}

TEST(CompanyEndToEnd, FinancialsFromTheSecCompanyFacts) {
  testkit::FakeServer sec{testkit::ServerOptions{.tls = true}};
  // The app first looks up the ticker here to get the company's number, which it needs for the
  // second address.
  sec.route("GET", "/files/company_tickers.json",
            Reply::json(R"({"0":{"cik_str":320193,"ticker":"AAPL","title":"Apple Inc."}})"));
  // The number is padded to ten digits in the path: 320193 becomes CIK0000320193. The single fact
  // is a 10-K figure for a full year, so it lands in the annual rows.
  sec.route("GET", "/api/xbrl/companyfacts/CIK0000320193.json",
            Reply::json(R"({"cik":320193,"entityName":"Apple Inc.","facts":{"us-gaap":{"Revenues":{"units":{"USD":[)"
                        R"({"form":"10-K","start":"2023-01-01","end":"2023-12-31","frame":"CY2023","val":1000}]}}}}})"));
  // One endpoint setting covers both the ticker list and the company facts, so a single fake
  // serves them.
  test_support::HeadlessApp kova({.endpoints = {{"sec", sec.base_url()}}, .extra_ca_pem = sec.ca_pem()});
  ASSERT_TRUE(kova.wait_ready()) << kova.err();
  for (int i = 0; i < 2; ++i) {
    auto answer = kova.call("get_company_financials", R"({"request":{"ticker":" aapl "}})");
    ASSERT_TRUE(answer.ok) << answer.line;
    EXPECT_EQ(answer.result.find("ticker")->as_string(), "AAPL");
    const auto& annual = answer.result.find("income")->find("annual")->as_array();
    ASSERT_EQ(annual.size(), 1u) << answer.line;
    // The filing's "Revenues" tag becomes totalRevenue, and the number is returned as text.
    EXPECT_EQ(annual[0].find("values")->find("totalRevenue")->as_string(), "1000");
  }
  // Counts the facts path only, so the ticker list request does not disturb the figure.
  std::size_t facts = 0;
  for (const auto& r : sec.requests()) facts += r.path == "/api/xbrl/companyfacts/CIK0000320193.json" ? 1 : 0;
  EXPECT_EQ(facts, 1u);  // the second answer came from the cache

  // BRK.B is not in the ticker list. That is an answer with a warning, not an error: the ticker
  // stands in for the name and the fiscal year is taken to end in December.
  auto none = kova.call("get_company_financials", R"({"request":{"ticker":"BRK.B"}})");
  ASSERT_TRUE(none.ok) << none.line;
  EXPECT_EQ(none.result.find("name")->as_string(), "BRK.B");
  EXPECT_EQ(none.result.find("fiscalYearEndMonth")->number_text(), "12");
  EXPECT_EQ(none.result.find("warnings")->as_array().at(0).as_string(), "no SEC filings on file for this security");
  kova.close_input();
  EXPECT_EQ(kova.wait_exit(), 0);
}

}  // namespace
}  // namespace kova::app
