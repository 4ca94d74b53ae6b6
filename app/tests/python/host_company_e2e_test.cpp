// End to end: Python in a real kernel asks the data bridge for company data, instruments, a
// symbol's news and the wire's, an option chain and an index's members, through kova.call to
// loopback stand-ins of Yahoo, the SEC and the market map's hosts: the answers the widgets see, a
// fundamentals table whose failing symbols become warnings and empty rows, and providers'
// failures as kova.HostError texts.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../company/sec_fake.hpp"
#include "kova/testkit/fake_server.hpp"
#include "python_fixtures.hpp"

namespace kova::app {
namespace {

using namespace python_test;
using testkit::Reply;

// Runs Python scripts in a started kernel against loopback servers and compares everything they
// print, character for character, with one expected text. The servers come up first, because
// KernelApp takes their base URLs and the CA certificate as it is built; then the app is awaited,
// the kernel w1 started and the scripts run in it one after another. The routes fix each
// provider's answer or failure, so the printed text shows how the bridge trims symbols, shapes
// rows and words its errors. The request log of the server shows how often an answer was really
// loaded.
constexpr std::string_view kMicrosoft =
    R"({"quoteSummary":{"result":[{"price":{"longName":"Microsoft Corporation","quoteType":"EQUITY",)"
    R"("currency":"USD","regularMarketPrice":{"raw":410.5}},"assetProfile":{"sector":"Technology",)"
    R"("longBusinessSummary":"Makes software."},"financialData":{"targetMeanPrice":480}}],"error":null}})";

// One HTTPS stand-in for Yahoo (cookie, crumb, overviews, headline search, chart) and the SEC
// (ticker list, filings); the market map's hosts point at a plain stand-in that knows no path.
struct CompanyFakes {
  // TLS matters to the cookie set on "/": it is marked Secure, and a client that honours the mark
  // sends it back over HTTPS only. The tests hand this server's ca_pem() to KernelApp so that its
  // certificate can be verified.
  testkit::FakeServer server{{.tls = true}};
  // It gets no routes, so the members request in the news script ends as a provider failure
  // instead of a list.
  testkit::FakeServer nothing;

  // Three symbols stand for three outcomes of the same endpoint: MSFT loads, NOPE gets a
  // well-formed answer with an empty result list and BUSY gets status 429. The scripts expect a
  // different sentence for the last two, "not found" against "rate limit reached", so the replies
  // must stay different in kind.
  CompanyFakes() {
    server.route("GET", "/", Reply::text("ok").with_header("Set-Cookie", "A=1; Path=/; Secure"));
    server.route("GET", "/v1/test/getcrumb", Reply::text("crumb-e2e"));
    server.route("GET", "/v10/finance/quoteSummary/MSFT", Reply::json(std::string(kMicrosoft)));
    server.route("GET", "/v10/finance/quoteSummary/NOPE", Reply::json(R"({"quoteSummary":{"result":[]}})"));
    server.route("GET", "/v10/finance/quoteSummary/BUSY", Reply::status_only(429));
    // One body serves two callers: kova.search reads the quotes and the yahooSearch layer of the
    // symbol's news reads the headlines. The publish time 1714600000 is 2024-05-01 21:46:40 UTC,
    // which makes this the oldest of the three AAPL news items.
    server.route("GET", "/v1/finance/search",
                 Reply::json(R"({"quotes":[{"symbol":"AAPL","quoteType":"EQUITY","longname":"Apple Inc.",)"
                             R"("shortname":"Apple","exchange":"NMS","exchDisp":"NASDAQ","currency":"USD"}],)"
                             R"("news":[{"title":"Apple and the search","publisher":"Wire One",)"
                             R"("relatedTickers":["AAPL"],"providerPublishTime":1714600000}]})"));
    // The dividend date 1715212800 is midnight UTC on 2024-05-09, and the zero gmtoffset keeps it
    // on that day. It becomes the newest news item.
    server.route("GET", "/v8/finance/chart/AAPL",
                 Reply::json(R"({"chart":{"result":[{"meta":{"gmtoffset":0},"events":{"dividends":)"
                             R"({"a":{"date":1715212800,"amount":0.25}}}}]}})"));
    // The expiration 1799971200 is 2027-01-15 at midnight UTC, the date the script prints. The
    // strike is a JSON number here and reaches Python as the text '150'.
    server.route("GET", "/v7/finance/options/AAPL",
                 Reply::json(R"({"optionChain":{"result":[{"expirationDates":[1799971200],)"
                             R"("quote":{"regularMarketPrice":187.2},"options":[{"expirationDate":1799971200,)"
                             R"("calls":[{"contractSymbol":"AAPL270115C00150000","strike":150,"bid":38,"ask":39,)"
                             R"("openInterest":100}],"puts":[]}]}]}})"));
    // The news needs this list to get from the ticker to the filings: AAPL gives 320193, which is
    // padded with zeros to ten digits in the path of the submissions route.
    server.route("GET", "/files/company_tickers.json",
                 Reply::json(R"({"0":{"cik_str":320193,"ticker":"AAPL","title":"Apple Inc."}})"));
    // The SEC sends filings as parallel arrays, in which one index across all of them describes
    // one filing. An entry added to one array needs its counterpart in the others.
    server.route("GET", "/submissions/CIK0000320193.json",
                 Reply::json(R"({"filings":{"recent":{"form":["10-Q"],"filingDate":["2024-05-03"],)"
                             R"("accessionNumber":["0000320193-24-000069"],"primaryDocument":["a.htm"],)"
                             R"("primaryDocDescription":["10-Q"],"items":[""],"reportDate":["2024-03-30"]}}})"));
  }

  // Compares the whole path and leaves the query string out, so requests that differ in their
  // crumb or modules still count as the same load.
  std::size_t count(std::string_view path) const {
    std::size_t n = 0;
    for (const auto& r : server.requests()) n += r.path == path ? 1 : 0;
    return n;
  }
};

TEST(PythonHostE2E, CompanyKindsFundamentalsWithFailingSymbolsNewsAndMembers) {
  CompanyFakes fakes;
  KernelApp app({{"yahoo", fakes.server.base_url()},
                 {"sec", fakes.server.base_url()},
                 {"marketmap", fakes.nothing.base_url()}},
                fakes.server.ca_pem());
  ASSERT_TRUE(app.kova->wait_ready());
  app.start("w1");

  // The symbols are padded, in lower case or repeated on purpose: the bridge has to trim and
  // upper-case them, and the table has to keep the order and the duplicate. The raw string passes
  // \x01 through unchanged, so it is Python that turns it into a control character, and the search
  // is refused for it.
  const std::string company = R"(
p = kova.profile(' msft ')
print(p['ticker'], p['name'], p['quoteType'], p['snapshot']['price'])
for symbol in ('nope', 'busy'):
    try:
        kova.profile(symbol)
    except kova.HostError as e:
        print('profile', symbol, '|', e)
f = kova.fundamentals(['MSFT', 'nope', 'BUSY', 'msft'])
print(len(f['columns']), [r[0] for r in f['rows']], sorted(set(len(r) for r in f['rows'])))
print(f['rows'][0][1:7], f['rows'][0] == f['rows'][3], set(f['rows'][1][1:]), set(f['rows'][2][1:]))
print(f['warnings'])
e = kova.earnings('MSFT')
print(e['ticker'], e['name'])
o = kova.ownership(' msft')
print(o['ticker'], o['name'], [x['message'] for x in o['errors']])
s = kova.search(query=' apple ', limit=5)
print(s['columns'], s['rows'])
try:
    kova.search(query='app\x01le')
except kova.HostError as e:
    print('search |', e)
)";
  auto answered = app.run("w1", "c1", company);
  // A failing symbol keeps its place in the table: its row is as long as the others, 26 cells,
  // with the symbol first and 25 empty strings after it, and the reason goes to the warnings.
  // Called alone through kova.profile, the same symbol raises instead.
  EXPECT_EQ(printed_text(answered),
            "MSFT Microsoft Corporation equity 410.5\n"
            "profile nope | market instrument was not found\n"
            "profile busy | market provider rate limit reached\n"
            "26 ['MSFT', 'NOPE', 'BUSY', 'MSFT'] [26]\n"
            "['Microsoft Corporation', 'Information Technology', '', 'Equity', 'USD', '410.5'] True {''} {''}\n"
            "['NOPE: market instrument was not found', 'BUSY: market provider rate limit reached']\n"
            "MSFT Microsoft Corporation\n"
            "MSFT Microsoft Corporation ['Add an LSE API key for trade prices and post-trade holdings on insider "
            "filings.', 'No manager has reported a position in this security.']\n"
            "['symbol', 'name', 'assetClass', 'currency', 'exchange', 'provider', 'score'] "
            "[['AAPL', 'Apple Inc.', 'Equity', 'USD', 'US', 'YFinance', '550']]\n"
            "search | The market-data request is invalid.\n");
  // The profile, both MSFT rows of the table (each loaded on its own), the earnings and the
  // ownership: five loads.
  EXPECT_EQ(fakes.count("/v10/finance/quoteSummary/MSFT"), 5u);

  // The source filter is matched loosely: ' Wire ' is trimmed, echoed as 'wire' and finds the
  // publisher "Wire One". The result carries a 'source' key only in that call, not in the two
  // without a filter. A query that matches nothing leaves the number of items as it was.
  const std::string news = R"(
n = kova.news(symbol=' aapl ', limit=10)
print(n['ticker'], 'source' in n, [s['layer'] for s in n['sources']], [i['headline'] for i in n['items']])
w = kova.news(symbol='AAPL', source=' Wire ')
print(w['source'], [i['headline'] for i in w['items']])
q = kova.news(symbol='AAPL', query='nothing like this')
print('source' in q, len(q['items']) == len(n['items']))
for args in ({'symbol': 'BRK/B'}, {'symbol': 'AAPL', 'source': 'x' * 81}):
    try:
        kova.news(**args)
    except kova.HostError as e:
        print('news |', e)
try:
    kova.members(index='sp500')
except kova.HostError as e:
    print('members |', e)
wire = kova.news(limit=5)
print(wire['fetchedAt'], wire['items'], wire['matched'], wire['note'])
c = kova.option_chain('aapl')
print(c['symbol'], c['provider'], c['expiration'], [k['strike'] for k in c['calls']], c['puts'])
for ask in (lambda: kova.option_chain('ZZZZ'), lambda: kova.dividends('AAPL')):
    try:
        ask()
    except kova.HostError as e:
        print('refused |', e)
)";
  auto told = app.run("w1", "n1", news);
  // The items come newest first across the layers: the dividend of 9 May 2024, the filing of 3
  // May, the headline of 1 May. ZZZZ has no route, so its chain is reported as temporarily
  // unavailable, while the dividends call reports an unconfigured provider even though the chart
  // route above carries a dividend.
  EXPECT_EQ(printed_text(told),
            "AAPL False ['liveFeed', 'filings', 'corporateActions', 'alpaca', 'yahooSearch', 'finnhub'] "
            "['AAPL goes ex-dividend at 0.25', 'AAPL filed a 10-Q', 'Apple and the search']\n"
            "wire ['Apple and the search']\n"
            "False True\n"
            "news | 'BRK/B' is not a symbol\n"
            "news | that source name is too long\n"
            "members | market provider operation failed\n"
            "None [] 0 the wire has not fetched since launch and nothing was stored\n"
            "AAPL YFinance 2027-01-15 ['150'] []\n"
            "refused | Market data is temporarily unavailable.\n"
            "refused | market provider is not configured\n")
      << json::to_string(json::Value(json::Array(told.begin(), told.end())));
}

// The SEC stand-in's company facts (Microsoft's quarterly EPS; Apple's answer 429) and Apple's
// annual report; Microsoft's filings list fails.
TEST(PythonHostE2E, FinancialsSegmentsAndFundamentalsHistoryFromTheSecStandIn) {
  testkit::FakeServer sec{{.tls = true}};
  sec_fake::serve_company_facts(sec);
  sec_fake::serve_annual_report(sec);
  // Microsoft's financials and history still succeed, as they are built from the company facts;
  // the segments need the filings list and so fail.
  sec.route("GET", "/submissions/CIK0000789019.json", Reply::status_only(503));
  KernelApp app({{"sec", sec.base_url()}}, sec.ca_pem());
  ASSERT_TRUE(app.kova->wait_ready());
  app.start("w1");

  // The kAskEach tail works through the variable `cases`, so the list has to be assigned before it
  // is appended. The line break ahead of the closing delimiter matters too: without it the tail
  // would run on from the list's last line.
  const std::string script = std::string(R"(
f = kova.call('financials', symbol=' msft ')
print(sorted(f), f['ticker'], f['name'], f['fiscalYearEndMonth'])
print(f['income'])
h = kova.call('fundamentalsHistory', symbol='msft')
print(sorted(h), h['ticker'], h['publicationLagDays'], h['columns'])
print([r for r in h['rows'] if r[0] == 'quarterlyEps'])
print(h['unavailable'])
g = kova.call('segments', symbol='aapl ')
print(sorted(g), g['ticker'], g['name'], g['currency'], g['sourceUrl'].endswith('/000032019324000123/'))
print(g['periods'], g['lines'])
cases = [('financials', {'symbol': 'AAPL'}), ('fundamentalsHistory', {'symbol': 'AAPL'}), ('segments', {'symbol': 'MSFT'})]
)") + std::string(kAskEach);
  auto answered = app.run("w1", "s1", script);
  // A history row is dated 45 days after its period ends, the publicationLagDays value, so that a
  // figure does not appear before it could be known: 2023-06-30 gives 2023-08-14. The history runs
  // oldest first and the income quarters newest first. Mac is the only segment line, hence its
  // share of '1', and with one period there is no year to compare it with.
  EXPECT_EQ(printed_text(answered),
            "['balance', 'cashflow', 'fiscalYearEndMonth', 'income', 'name', 'ticker', 'warnings'] MSFT Microsoft 12\n"
            "{'annual': [], 'quarterly': [{'periodEnd': '2024-03-31', 'values': {'dilutedEPS': '2.94'}}, "
            "{'periodEnd': '2023-12-31', 'values': {'dilutedEPS': '2.93'}}, {'periodEnd': '2023-09-30', 'values': "
            "{'dilutedEPS': '2.99'}}, {'periodEnd': '2023-06-30', 'values': {'dilutedEPS': '2.69'}}]}\n"
            "['columns', 'publicationLagDays', 'rows', 'ticker', 'unavailable'] MSFT 45 "
            "['series', 'date', 'periodEnd', 'value']\n"
            "[['quarterlyEps', '2023-08-14', '2023-06-30', '2.69'], ['quarterlyEps', '2023-11-14', '2023-09-30', '2.99'], "
            "['quarterlyEps', '2024-02-14', '2023-12-31', '2.93'], ['quarterlyEps', '2024-05-15', '2024-03-31', '2.94']]\n"
            "['ttmRevenuePerShare: no diluted share count on file', 'bookValuePerShare: no book value or share count "
            "on file', 'ttmRevenue: no complete four-quarter revenue window', 'ttmNetIncome: no complete four-quarter "
            "earnings window', 'quarterlyRevenue: no quarterly revenue on file', 'quarterlyNetIncome: no quarterly "
            "earnings on file']\n"
            "['currency', 'lines', 'name', 'periods', 'sourceUrl', 'ticker', 'warnings'] AAPL Apple Inc. USD True\n"
            "[{'fiscalQuarter': 4, 'fiscalYear': 2024, 'periodEnd': '2024-09-28'}] [{'depth': 0, 'isSubtotal': False, "
            "'key': 'MacMember', 'label': 'Mac', 'points': [{'derived': False, 'shareOfTotal': '1', "
            "'trailingTwelveMonths': None, 'value': '7744000000', 'yearOverYear': None}]}]\n"
            "financials | market provider operation failed\n"
            "fundamentalsHistory | market provider rate limit reached\n"
            "segments | market provider operation failed\n")
      << json::to_string(json::Value(json::Array(answered.begin(), answered.end())));
}

}  // namespace
}  // namespace kova::app
