// End to end: Python in a real kernel asks the data bridge for the day's movers, an equity screen,
// a volatility surface and the economic calendar through kova.call, answered by loopback
// stand-ins of Yahoo (the predefined screeners, the screener, the keyless option chains) and of
// the LSE vault (its economic events); each kind's main path and a provider's failure as
// kova.HostError with its sentence.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "../market/lse_vault_fake.hpp"
#include "../options/option_surface_fake.hpp"
#include "kova/json/parse.hpp"
#include "kova/testkit/fake_server.hpp"
#include "kova/timetext/timetext.hpp"
#include "python_fixtures.hpp"

namespace kova::app {
namespace {

using namespace python_test;
using testkit::Reply;

std::string yahoo_fixture(const std::string& name) {
  return test_support::read_file(std::filesystem::path(KOVA_YAHOO_FIXTURES) / name);
}

// The three predefined screeners of the movers, from the Yahoo provider's own fixtures.
Reply predefined_screener(const testkit::RecordedRequest& r) {
  for (const char* id : {"day_gainers", "day_losers", "most_actives"}) {
    if (r.query.find(std::string("scrIds=") + id) != std::string::npos) {
      return Reply::json(yahoo_fixture(std::string("screener_") + id + ".json"));
    }
  }
  return Reply::status_only(400);
}

// A screener page as Yahoo answers it: two US stocks and a fund (not an equity, so left out).
constexpr const char* kScreenerPage =
    R"({"finance":{"result":[{"total":3,"quotes":[)"
    R"({"symbol":"AAPL","quoteType":"EQUITY","currency":"USD","exchange":"NMS","fullExchangeName":"NasdaqGS",)"
    R"("region":"US","longName":"Apple Inc.","sector":"Technology","industry":"Consumer Electronics",)"
    R"("regularMarketPrice":187.5,"regularMarketChange":2.3,"regularMarketChangePercent":1.25,)"
    R"("regularMarketVolume":50000000,"averageDailyVolume3Month":25000000,"marketCap":2900000000000,)"
    R"("trailingPe":29.10,"forwardPe":27,"priceToBook":45.2,"dividendYield":0.52,"epsTrailingTwelveMonths":6.43,)"
    R"("epsForward":7.1,"sharesOutstanding":15500000000,"bookValue":4.15,"fiftyTwoWeekHigh":199.62,)"
    R"("fiftyTwoWeekLow":164.08,"fiftyDayAverage":180.5,"twoHundredDayAverage":183.25},)"
    R"({"symbol":"VFIAX","quoteType":"MUTUALFUND","currency":"USD","exchange":"NAS","regularMarketPrice":450.1},)"
    R"({"symbol":"XYZ","quoteType":"EQUITY","currency":"USD","exchange":"NYQ","region":"US","shortName":"Xyz Corp",)"
    R"("regularMarketPrice":1.50}]}],"error":null}})";

TEST(PythonHostE2E, MoversScreenAndSurfaceFromTheYahooStandIns) {
  testkit::FakeServer yahoo;
  option_surface_fake::serve(yahoo);
  yahoo.route("GET", "/v1/finance/screener/predefined/saved", Reply::status_only(503));
  yahoo.route("POST", "/v1/finance/screener", Reply::status_only(429));
  yahoo.route("GET", "/v7/finance/options/QQQ", Reply::status_only(503));
  KernelApp app({{"yahoo", yahoo.base_url()}});
  ASSERT_TRUE(app.kova->wait_ready());
  app.start("w1");

  // Failures first: the movers and the screen keep what they once loaded.
  const std::string failing =
      "cases = [('movers', {}), ('screen', {'universe': 'dow30'}), ('optionSurface', {'symbol': 'qqq'})]\n" +
      std::string(kAskEach);
  auto failed = app.run("w1", "f1", failing);
  EXPECT_EQ(printed_text(failed),
            "movers | Market data is temporarily unavailable.\n"
            "screen | market provider rate limit reached\n"
            "optionSurface | Market data is temporarily unavailable.\n")
      << json::to_string(json::Value(json::Array(failed.begin(), failed.end())));

  yahoo.route("GET", "/v1/finance/screener/predefined/saved", testkit::Handler(predefined_screener));
  yahoo.route("POST", "/v1/finance/screener", Reply::json(kScreenerPage));
  const std::string script = R"(
m = kova.call('movers', category='gainers', limit=1)
print(sorted(m), m['provider'], m['stale'], m['columns'])
print(m['rows'])
print(kova.call('movers', category='losers')['rows'])
s = kova.call('screen', universe=' SmallCap ', sort='ticker', direction='ascending', limit=50)
print(sorted(s), s['provider'], s['stale'], s['total'], s['returned'], s['bounded'], s['approximateUniverse'])
print(s['source'], s['generatedAt'].endswith('+00:00'), s['warnings'])
print(len(s['columns']), s['columns'][:3], s['columns'][21:], [r[0] for r in s['rows']])
print(s['rows'][0])
print(s['rows'][1])
v = kova.call('optionSurface', symbol=' spy', metric='gamma', axis='delta')
print(v['ticker'], v['provider'], v['underlyingPrice'], v['termShape'], [e['expiry'] for e in v['expiries']])
print([w for w in v['warnings'] if 'ungated' in w or '2027-03-19' in w])
)";
  auto answered = app.run("w1", "m1", script);
  EXPECT_EQ(printed_text(answered),
            "['columns', 'provider', 'rows', 'stale'] YFinance False "
            "['symbol', 'name', 'last', 'changePercent', 'volume', 'marketCap']\n"
            "[['SMCI', 'Super Micro Computer, Inc.', '110', '10.0', '12000000', '61000000000'], "
            "['SOXL', 'Direxion Daily Semiconductor Bull 3X Shares', '45.5', '5.813953488372093', '', '']]\n"
            "[['NVAX', 'Novavax, Inc.', '4.5', '-10.0', '0', '']]\n"
            "['approximateUniverse', 'bounded', 'columns', 'generatedAt', 'provider', 'returned', 'rows', 'source', "
            "'stale', 'total', 'warnings'] YFinance False 3 2 False False\n"
            "Yahoo Finance equity screener True []\n"
            "25 ['symbol', 'name', 'exchange'] ['week52High', 'week52Low', 'fiftyDayAverage', 'twoHundredDayAverage'] "
            "['AAPL', 'XYZ']\n"
            "['AAPL', 'Apple Inc.', 'NasdaqGS', 'United States', 'Technology', 'Consumer Electronics', 'USD', '187.5', "
            "'1.25', '50000000', '25000000', '2', '2900000000000', '29.10', '27', '45.2', '0.52', '6.43', '7.1', "
            "'15500000000', '4.15', '199.62', '164.08', '180.5', '183.25']\n"
            "['XYZ', 'Xyz Corp', 'NYQ', 'United States', '', '', 'USD', '1.50', '', '', '', '', '', '', '', '', '', '', "
            "'', '', '', '', '', '', '']\n"
            "SPY yFinance 100.000000 contango ['2027-01-15', '2027-02-19']\n"
            "['Expiry 2027-03-19 is temporarily unavailable.', \"No quote provider painted these chains; the surface "
            "stands on the chain provider's own volatility figures, ungated.\"]\n")
      << json::to_string(json::Value(json::Array(answered.begin(), answered.end())));

  // The screen the bridge built: the small caps by ticker, ascending, one page of 50.
  std::vector<testkit::RecordedRequest> screens;
  for (const auto& r : yahoo.requests()) {
    if (r.path == "/v1/finance/screener") screens.push_back(r);
  }
  ASSERT_FALSE(screens.empty());
  const auto body = json::parse(screens.back().body).value();
  EXPECT_EQ(body.find("sortField")->as_string(), "ticker");
  EXPECT_EQ(body.find("sortType")->as_string(), "ASC");
  EXPECT_EQ(body.find("offset")->number_text(), "0");
}

// The day `n` days after the first day a calendar request asks the vault for ("start=" of its
// query); empty when the query names none.
std::string query_day(const std::string& query, int n) {
  const auto at = query.find("start=");
  if (at == std::string::npos) return {};
  const auto start = timetext::parse_date(query.substr(at + 6, 10));
  if (!start) return {};
  return timetext::format_date(std::chrono::year_month_day(std::chrono::sys_days(*start) + std::chrono::days(n)));
}

// The vault's economic events around the days asked for, which begin the day before the window:
// one on that day (left out), one at 15:00 on the window's second day and one with no time on its
// third.
Reply economic_events(const testkit::RecordedRequest& r) {
  if (query_day(r.query, 0).empty()) return Reply::status_only(400);
  const auto day = [&](int n) { return query_day(r.query, n); };
  return Reply::json(R"([{"id":"a","date":")" + day(0) + R"(","datetime":")" + day(0) +
                     R"( 12:00:00","region_code":"US","event":"Initial Jobless Claims"},)"
                     R"({"id":"b","date":")" + day(2) + R"(","datetime":")" + day(2) +
                     R"( 15:00:00","region_code":"us","event":"Fed Interest Rate Decision","period_hint":"Dec",)"
                     R"("actual":"4.5%","consensus":"4.5%","previous":4.75},)"
                     R"({"id":"c","date":")" + day(3) + R"(","region_code":"DE","event":"Retail Sales"}])");
}

TEST(PythonHostE2E, CalendarFromTheLseStandIn) {
  testkit::FakeServer lse;
  lse_vault_fake::serve(lse, {});
  lse.route("GET", "/vault/ref/economic_events", testkit::Handler(economic_events));
  KernelApp app(lse_vault_fake::endpoints(lse));
  ASSERT_TRUE(app.kova->wait_ready());
  app.start("w1");

  const std::string ask = R"(
try:
    c = kova.call('calendar', days=3)
    print(c['columns'])
    for row in c['rows']:
        print(row)
except kova.HostError as e:
    print('calendar |', e)
)";
  auto unkeyed = app.run("w1", "c1", ask);
  EXPECT_EQ(printed_text(unkeyed), "calendar | Configure the LSE API key in the KEYS widget first.\n")
      << json::to_string(json::Value(json::Array(unkeyed.begin(), unkeyed.end())));
  EXPECT_EQ(lse.request_count(), 0u);

  auto stored = app.call("set_provider_credential", lse_vault_fake::kStoreKey);
  ASSERT_TRUE(stored.ok) << stored.line;
  auto answered = app.run("w1", "c2", ask);
  ASSERT_EQ(lse.request_count(), 1u);
  const std::string query = lse.requests()[0].query;
  EXPECT_EQ(query, "start=" + query_day(query, 0) + "&end=" + query_day(query, 5));  // three days, a day each side
  EXPECT_EQ(printed_text(answered),
            "['at', 'country', 'event', 'period', 'actual', 'consensus', 'previous', 'impact']\n"
            "['" + query_day(query, 2) + "T15:00:00+00:00', 'US', 'Fed Interest Rate Decision', 'Dec', '4.5%', '4.5%', "
            "'4.75', 'High']\n"
            "['" + query_day(query, 3) + "', 'DE', 'Retail Sales', '', '', '', '', 'High']\n")
      << json::to_string(json::Value(json::Array(answered.begin(), answered.end())));
}

}  // namespace
}  // namespace kova::app
