// End to end: chart events, chart fundamentals and revenue segments through the real
// executable against Yahoo, SEC (sec_fake.hpp) and LSE fakes.
#include <gtest/gtest.h>

#include <string>

#include "kova/testkit/fake_server.hpp"
#include "sec_fake.hpp"
#include "test_support.hpp"

namespace kova::app {
namespace {

using testkit::Reply;

// Counts requests whose path equals the given one exactly, which is how the tests prove that a
// second call was answered from the cache.
std::size_t count(const testkit::FakeServer& server, std::string_view path) {
  std::size_t n = 0;
  for (const auto& r : server.requests()) n += r.path == path ? 1 : 0;
  return n;
}

// Collects one text field from each item of a list in the answer, in order, so comparing the
// result also checks the sorting. The list and the field must be present in the answer, because
// both lookups are dereferenced directly.
std::vector<std::string> texts(const json::Value& answer, std::string_view list, std::string_view key) {
  std::vector<std::string> out;
  for (const auto& item : answer.find(list)->as_array()) out.push_back(item.find(key)->as_string());
  return out;
}

// One ticker is loaded from several sources, then cut, refused and reloaded in turn. The steps
// depend on each other: the second call relies on the list kept by the first, and the stored key
// comes after the check that LSE was not asked.
TEST(CompanyFundamentalsEndToEnd, ChartEventsFromEverySourceThenCut) {
  // One HTTPS fake stands for the Yahoo and SEC hosts; their paths do not meet.
  testkit::FakeServer yahoo{testkit::ServerOptions{.tls = true}};
  testkit::FakeServer& sec = yahoo;
  yahoo.route("GET", "/", Reply::text("ok").with_header("Set-Cookie", "B=e2e; Path=/"));
  yahoo.route("GET", "/calendar/earnings",
              Reply::text(R"(<html><body><table><tbody><tr data-testid-row="0"><td data-testid-cell="ticker">AAPL</td>)"
                          R"(<td data-testid-cell="startdatetime">May 2, 2024</td><td data-testid-cell="epsestimate">1.50</td>)"
                          R"(<td data-testid-cell="epsactual">1.53</td><td data-testid-cell="epssurprisepct">2.00</td></tr>)"
                          R"(</tbody></table></body></html>)",
                          "text/html"));
  // 1715299200 is midnight UTC on 2024-05-10 and 1598832000 on 2020-08-31. With an offset of 0
  // these are the dates expected in the event ids below.
  yahoo.route("GET", "/v8/finance/chart/AAPL",
              Reply::json(R"({"chart":{"result":[{"meta":{"currency":"USD","symbol":"AAPL","gmtoffset":0},)"
                          R"("timestamp":[1715299200],"events":{"dividends":{"1715299200":{"amount":0.25,"date":1715299200}},)"
                          R"("splits":{"1598832000":{"date":1598832000,"numerator":4,"denominator":1,"splitRatio":"4:1"}}},)"
                          R"("indicators":{"quote":[{"close":[183.05]}]}}],"error":null}})"));
  sec.route("GET", "/files/company_tickers.json", Reply::json(sec_fake::kDirectory));
  // The lists run in parallel: the entries at one index describe one filing. Two 8-Ks share
  // 2024-05-02 and become a single event marked "+1", while the SD filing yields no event.
  sec.route("GET", "/submissions/CIK0000320193.json",
            Reply::json(R"({"name":"Apple Inc.","filings":{"recent":{"form":["8-K","10-Q","8-K","SD"],)"
                        R"("filingDate":["2024-05-02","2024-05-03","2024-05-02","2024-05-01"],)"
                        R"("accessionNumber":["0000320193-24-000060","0000320193-24-000069","0000320193-24-000061","x"],)"
                        R"("primaryDocument":["a.htm","b.htm","c.htm","d.htm"],"reportDate":["","2024-03-30","",""]}}})"));
  testkit::FakeServer lse;
  // 100 shares at 180 make 18,000, shown further down as $18K.
  lse.route("GET", "/vault/ref/insider_trades",
            Reply::json(R"([{"transaction_date":"2024-05-10","transaction_type":"S-Sale",)"
                        R"("securities_transacted":100,"price":180,"reporting_name":"Tim"}])"));
  lse.route("GET", "/vault/ref/dividends", Reply::json("[]"));
  lse.route("GET", "/vault/ref/stock_splits", Reply::json("[]"));
  test_support::HeadlessApp kova({.endpoints = {{"yahoo", yahoo.base_url()}, {"sec", sec.base_url()},
                                                {"lse.rest", lse.base_url() + "/vault"}},
                                  .extra_ca_pem = yahoo.ca_pem()});
  // The executable must report ready before the first call; its error output is attached so that a
  // failed start can be explained.
  ASSERT_TRUE(kova.wait_ready()) << kova.err();

  // The ticker arrives in lower case with blanks and comes back as AAPL. An empty type list asks
  // for all five kinds, as the counts below show.
  auto all = kova.call("get_chart_events", R"({"request":{"ticker":" aapl ","types":[]}})");
  ASSERT_TRUE(all.ok) << all.line;
  EXPECT_EQ(all.result.find("ticker")->as_string(), "AAPL");
  // Events run from oldest to newest; on 2024-05-02 the earnings come before the filing. The id
  // joins kind and date, with the form added for filings.
  EXPECT_EQ(texts(all.result, "events", "id"),
            (std::vector<std::string>{"split:2020-08-31", "earnings:2024-05-02", "filing:2024-05-02:8-K",
                                      "filing:2024-05-03:10-Q", "dividend:2024-05-10"}));
  // The figures are rewritten for display: the estimate 1.50 becomes 1.5 and the surprise 2.00
  // becomes +2%.
  EXPECT_EQ(texts(all.result, "events", "summary"),
            (std::vector<std::string>{"Split 4/1", "EPS 1.53 vs 1.5 est (+2%)", "8-K filed +1", "10-Q filed",
                                      "Dividend 0.25 USD"}));
  // The counts list each asked kind in a fixed order, including insider, which has no event here.
  EXPECT_EQ(texts(all.result, "counts", "type"),
            (std::vector<std::string>{"earnings", "dividend", "split", "filing", "insider"}));
  // A source that cannot be asked adds an error beside the events and does not fail the call.
  // Without a key nothing is sent to LSE, which the next line confirms.
  EXPECT_EQ(texts(all.result, "errors", "message"), std::vector<std::string>{"requires an LSE API key"});
  EXPECT_EQ(lse.request_count(), 0u);

  // Another cut of the kept list asks nobody.
  const auto asked = yahoo.request_count();
  // The positional form of the request: ticker, types, start, end, with null for an open end. The
  // start date is inclusive, so the 10-Q of 2024-05-03 stays and the events of the day before drop
  // out. The repeated "filing" is counted once, and the kinds keep the order of the request.
  auto cut = kova.call("get_chart_events",
                       R"({"request":["AAPL",["filing","earnings","filing"],"2024-05-03",null]})");
  ASSERT_TRUE(cut.ok) << cut.line;
  EXPECT_EQ(texts(cut.result, "events", "id"), std::vector<std::string>{"filing:2024-05-03:10-Q"});
  EXPECT_EQ(texts(cut.result, "counts", "type"), (std::vector<std::string>{"filing", "earnings"}));
  // Insider was not asked for, so its missing key is not reported this time.
  EXPECT_TRUE(cut.result.find("errors")->as_array().empty());
  EXPECT_EQ(yahoo.request_count(), asked);

  struct Refused {
    const char* args;
    const char* code;
  };
  // The first has a month of 13, the second a character that the ticker check refuses. Both reach
  // the command and come back with an error code.
  const Refused refused[] = {
      {R"({"request":{"ticker":"AAPL","types":[],"start":"2024-13-01"}})", "market_request_invalid"},
      {R"({"request":{"ticker":"^GSPC","types":[]}})", "market_request_invalid"},
  };
  for (const auto& r : refused) {
    auto answer = kova.call("get_chart_events", r.args);
    ASSERT_FALSE(answer.ok) << answer.line;
    EXPECT_EQ(answer.result.find("code")->as_string(), r.code);
  }
  // An unknown kind fails earlier, while the arguments are read, so the answer is a plain text and
  // has no code.
  auto unknown_kind = kova.call("get_chart_events", R"({"request":{"ticker":"AAPL","types":["news"]}})");
  ASSERT_FALSE(unknown_kind.ok);
  EXPECT_TRUE(unknown_kind.result.is_string()) << unknown_kind.line;  // the shell's invalid-arguments text

  // With a stored key a new ticker gets its insider days from LSE.
  auto stored = kova.call("set_provider_credential",
                          R"({"input":{"providerId":"londonStrategicEdge","fieldId":"apiKey","value":"lse-e2e"}})");
  ASSERT_TRUE(stored.ok) << stored.line;
  // MSFT has no chart route on the Yahoo fake, yet the errors stay empty because only insider was
  // asked for.
  auto insider = kova.call("get_chart_events", R"({"request":{"ticker":"MSFT","types":["insider"]}})");
  ASSERT_TRUE(insider.ok) << insider.line;
  EXPECT_EQ(texts(insider.result, "events", "summary"), std::vector<std::string>{"1 insider sell \u00b7 $18K"});
  EXPECT_TRUE(insider.result.find("errors")->as_array().empty());
  // The last request LSE received must carry the key exactly as it was stored.
  EXPECT_EQ(lse.requests().back().header("x-api-key"), "lse-e2e");
  // Closing the input is the signal to finish; the exit status is then expected to be 0.
  kova.close_input();
  EXPECT_EQ(kova.wait_exit(), 0);
}

// One fake serves tickers that succeed, fail and are unknown, so the three outcomes can be
// compared within one run.
TEST(CompanyFundamentalsEndToEnd, ChartFundamentalsCachedAndRateLimited) {
  testkit::FakeServer sec{testkit::ServerOptions{.tls = true}};
  sec_fake::serve_company_facts(sec);
  test_support::HeadlessApp kova({.endpoints = {{"sec", sec.base_url()}}, .extra_ca_pem = sec.ca_pem()});
  ASSERT_TRUE(kova.wait_ready()) << kova.err();

  // The two rounds must give the same answer, but only the first may reach SEC; the request count
  // after the loop checks that.
  for (int i = 0; i < 2; ++i) {
    auto answer = kova.call("get_chart_fundamentals", R"({"request":{"ticker":"msft"}})");
    ASSERT_TRUE(answer.ok) << answer.line;
    EXPECT_EQ(answer.result.find("ticker")->as_string(), "MSFT");
    EXPECT_EQ(answer.result.find("publicationLagDays")->number_text(), "45");
    const auto& series = answer.result.find("series")->as_array();
    ASSERT_FALSE(series.empty()) << answer.line;
    const auto& eps = series.back();
    EXPECT_EQ(eps.find("id")->as_string(), "quarterlyEps");
    const auto& last = eps.find("points")->as_array().back();
    EXPECT_EQ(last.find("periodEnd")->as_string(), "2024-03-31");
    // The point is dated by availability, not by period end: 2024-03-31 plus the lag of 45 days is
    // 2024-05-15.
    EXPECT_EQ(last.find("date")->as_string(), "2024-05-15");
    EXPECT_EQ(last.find("value")->as_string(), "2.94");
  }
  EXPECT_EQ(count(sec, "/api/xbrl/companyfacts/CIK0000789019.json"), 1u);

  // The overlay passes a rate limit on with its own code and marks it as retryable. The statements
  // command reports the same ticker's failure as unavailable.
  auto limited = kova.call("get_chart_fundamentals", R"({"request":["AAPL"]})");
  ASSERT_FALSE(limited.ok);
  EXPECT_EQ(limited.result.find("code")->as_string(), "provider_rate_limited") << limited.line;
  EXPECT_TRUE(limited.result.find("retryable")->as_bool());
  auto statements = kova.call("get_company_financials", R"({"request":["AAPL"]})");
  ASSERT_FALSE(statements.ok);
  EXPECT_EQ(statements.result.find("code")->as_string(), "provider_unavailable") << statements.line;

  // A ticker without filings is a success with no series; the eight series are listed as
  // unavailable instead.
  auto none = kova.call("get_chart_fundamentals", R"({"request":{"ticker":"BRK.B"}})");
  ASSERT_TRUE(none.ok) << none.line;
  EXPECT_TRUE(none.result.find("series")->as_array().empty());
  EXPECT_EQ(none.result.find("unavailable")->as_array().size(), 8u);
  // The positional form needs the ticker as its one element, so an empty array is refused with a
  // text naming the expected length.
  auto short_array = kova.call("get_chart_fundamentals", R"({"request":[]})");
  ASSERT_FALSE(short_array.ok);
  EXPECT_NE(short_array.line.find("struct ChartFundamentalsRequest with 1 element"), std::string::npos)
      << short_array.line;
  kova.close_input();
  EXPECT_EQ(kova.wait_exit(), 0);
}

// The segments pass through the executable twice, and the submissions list may be fetched only
// once.
TEST(CompanyFundamentalsEndToEnd, RevenueSegmentsFromTheAnnualReport) {
  testkit::FakeServer sec{testkit::ServerOptions{.tls = true}};
  sec_fake::serve_annual_report(sec);
  const std::string& folder = sec_fake::kAnnualReportFolder;
  test_support::HeadlessApp kova({.endpoints = {{"sec", sec.base_url()}}, .extra_ca_pem = sec.ca_pem()});
  ASSERT_TRUE(kova.wait_ready()) << kova.err();

  for (int i = 0; i < 2; ++i) {
    auto answer = kova.call("get_revenue_segments", R"({"request":{"ticker":" aapl"}})");
    ASSERT_TRUE(answer.ok) << answer.line;
    EXPECT_EQ(answer.result.find("ticker")->as_string(), "AAPL");
    EXPECT_EQ(answer.result.find("name")->as_string(), "Apple Inc.");
    EXPECT_EQ(answer.result.find("currency")->as_string(), "USD");
    // The source link is the folder of the annual report, built on the configured SEC address.
    EXPECT_EQ(answer.result.find("sourceUrl")->as_string(), sec.base_url() + folder);
    const auto& lines = answer.result.find("lines")->as_array();
    ASSERT_FALSE(lines.empty()) << answer.line;
    EXPECT_EQ(lines[0].find("key")->as_string(), "MacMember");
  }
  EXPECT_EQ(count(sec, "/submissions/CIK0000320193.json"), 1u);

  // With no registrant the table is still returned, with a warning that says why and the ticker in
  // place of a name.
  auto none = kova.call("get_revenue_segments", R"({"request":{"ticker":"BRK.B"}})");
  ASSERT_TRUE(none.ok) << none.line;
  const auto& warnings = none.result.find("warnings")->as_array();
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].as_string(), "no SEC filings on file for this security");
  EXPECT_EQ(none.result.find("name")->as_string(), "BRK.B");
  kova.close_input();
  EXPECT_EQ(kova.wait_exit(), 0);
}

}  // namespace
}  // namespace kova::app
