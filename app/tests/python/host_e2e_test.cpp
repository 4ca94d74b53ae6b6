// End to end: Python in a real kernel asks the data bridge through kova.call; the index members
// come from a loopback stand-in of the market map's hosts, and each kind's argument refusals
// come back as kova.HostError with their texts, before any provider is asked.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "../market/lse_vault_fake.hpp"
#include "../market/market_map_fake.hpp"
#include "python_fixtures.hpp"

namespace kova::app {
namespace {

using namespace python_test;

// Checks the bridge's answers by comparing a script's printed text with an exact expectation, for
// index members, refused arguments, LSE prices and the fallback to Yahoo. Each test sets up its
// routes, builds a KernelApp on those endpoints, waits for it, stores an LSE key where prices need
// one, starts the kernel w1 and runs its script. The helper here joins the text of the "stream"
// messages in order and skips other kinds, so an uncaught Python error shows as missing output;
// most expectations therefore also print the raw messages.
std::string printed(const std::vector<json::Value>& messages) {
  std::string out;
  for (const auto& m : messages) {
    if (kind_is(m, "stream")) out += text_of(m, "text");
  }
  return out;
}

TEST(PythonHostE2E, KernelsGetDataAndRefusalsThroughKovaCall) {
  testkit::FakeServer fake;
  market_map_fake::serve(fake);
  // Yahoo and the market map share one server, and no provider key is stored in this test. That is
  // why the two well-formed requests at the end of the refusal list still find no market provider.
  KernelApp app({{"yahoo", fake.base_url()}, {"marketmap", fake.base_url()}});
  ASSERT_TRUE(app.kova->wait_ready());
  app.start("w1");

  // ' SPX ' is trimmed and taken as an alias of the S&P 500, although the refusal text for an
  // unknown index offers only sp500 and dow. There are 11 columns, so the slice from 9 prints the
  // last price and the change.
  auto members = app.run("w1", "m1",
                         "r = kova.call('members', index=' SPX ')\n"
                         "print(len(r['rows']), r['columns'], r['provider'], r['rows'][0][:3], r['rows'][0][9:])");
  EXPECT_EQ(printed(members),
            "500 ['symbol', 'providerSymbol', 'name', 'sector', 'subIndustry', 'group', 'cik', 'dateAdded', "
            "'weight', 'last', 'changePercent'] YFinance ['AAPL', 'AAPL', 'Company 0'] ['102', '2.00']\n")
      << json::to_string(json::Value(json::Array(members.begin(), members.end())));

  // Each refusal is the kind's own sentence; none of these reaches a provider.
  const std::string script = std::string(R"(
cases = [
    ('profile', None),
    ('history', []),
    ('quote', {'symbol': '   '}),
    ('earnings', {'symbol': 42}),
    ('ownership', {'symbol': 'BRK/B'}),
    ('fundamentals', {'symbols': 'AAPL'}),
    ('fundamentals', {'symbols': ['MSFT', '', 'AAPL']}),
    ('statistics', {'symbol': 'AAPL', 'period': '6y'}),
    ('statistics', {'symbol': 'AAPL', 'start': '2024-01-01'}),
    ('fundamentalsHistory', {}),
    ('fundamentals_history', {'symbol': 'AAPL'}),
    ('search', {}),
    ('movers', {'category': 'Gainers'}),
    ('history', {'symbol': 'AAPL', 'interval': '1M'}),
    ('optionSurface', {'symbol': 'SPY', 'metric': 'IV'}),
    ('optionSurface', {'symbol': 'ABCDEFGHIJKLMNOPQRST'}),
    ('screen', {'limit': 20}),
    ('members', {'index': 'dow30'}),
    ('news', {'query': 'x' * 201}),
    ('news', {'source': '\u0130' * 40}),
    ('news', {'query': '\u0130' * 67}),
    ('xFeed', {'symbol': '$$'}),
    ('xFeed', {'query': '\u0130' * 67}),
    ('quote', {'symbol': 'AA\nPL'}),
    ('history', {'symbol': 'A\\\u2028B'}),
    ('quote', {'symbol': 'a' * 70}),
    ('history', {'symbol': 'AAPL'}),
    ('quote', {'symbol': 'AAPL'}),
]
)") + std::string(kAskEach);
  // The long inputs test how length is measured. The letter U+0130 takes two bytes in UTF-8 but
  // lower-cases to an i and a combining dot, three bytes. So 67 of them are 134 bytes as typed and
  // 201 in lower case, the length of the plain query of 201 letters that is refused as well; 40 of
  // them go from 80 bytes to 120 and are refused as a source name.
  auto refused = app.run("w1", "r1", script);
  // The texts are part of what is tested. A symbol is echoed trimmed and in upper case, with line
  // breaks, backslashes and U+2028 escaped so the message stays on one line, and 70 letters are
  // cut to 64 and an ellipsis. '$$' loses its dollar signs and leaves an empty symbol. The period
  // 6y is refused because it makes 72 months, above the limit of 60. Intervals keep their case,
  // since 1m already means a minute, so 1M is refused rather than read as a month.
  EXPECT_EQ(printed(refused),
            "profile | profile needs a symbol\n"
            "history | history needs a symbol\n"
            "quote | quote needs a symbol\n"
            "earnings | earnings needs a symbol\n"
            "ownership | 'BRK/B' is not a symbol\n"
            "fundamentals | fundamentals needs a list of symbols\n"
            "fundamentals | fundamentals was given an empty symbol\n"
            "statistics | a trailing window is between 1 and 60 months\n"
            "statistics | a range names both start and end, as YYYY-MM-DD\n"
            "fundamentalsHistory | fundamentals_history needs a symbol\n"
            "fundamentals_history | kova.fundamentals_history is not something this build can answer\n"
            "search | search needs something to search for\n"
            "movers | 'Gainers' is not a category; try gainers, losers, active, dollarVolume or relativeVolume\n"
            "history | 1M is not an interval this build knows; try 1m, 5m, 15m, 30m, 1h, 4h, 1d, 1w or 1mo\n"
            "optionSurface | 'IV' is not a surface metric; try iv, delta, gamma, vega or theta\n"
            "optionSurface | 'ABCDEFGHIJKLMNOPQRST' is not a symbol\n"
            "screen | 20 is not a page size; try 50, 100, 250, 300, 500, 1000 or 2000\n"
            "members | 'dow30' is not an index this build knows; try sp500 or dow\n"
            "news | that query is too long\n"
            "news | that source name is too long\n"
            "news | that query is too long\n"
            "xFeed | '' is not a symbol\n"
            "xFeed | that query is too long\n"
            "quote | 'AA\\nPL' is not a symbol\n"
            "history | 'A\\\\\\u2028B' is not a symbol\n"
            "quote | '" + std::string(64, 'A') + "\u2026' is not a symbol\n"
            "history | no market provider is configured\n"
            "quote | no market provider is configured\n");
}


// The LSE stand-in answers the catalogue and the candles of AAPL and SPY (the client hands the bars
// over oldest first); QQQ does not load.
TEST(PythonHostE2E, QuoteHistoryAndStatisticsFromTheLseStandIn) {
  testkit::FakeServer lse;
  // QQQ is left out so that the statistics have one benchmark that fails to load. The request must
  // still succeed, with SPY as its only benchmark and a warning that names QQQ.
  lse_vault_fake::serve(lse, {{"AAPL", "Apple Inc.", 100}, {"SPY", "SPDR S&P 500", 400}});
  KernelApp app(lse_vault_fake::endpoints(lse));
  ASSERT_TRUE(app.kova->wait_ready());
  // The key has to be stored before the script asks for prices. The assertion stops the test here
  // if that fails, with the reply line as the reason, instead of letting it fail later on an
  // unrelated text.
  auto stored = app.call("set_provider_credential", lse_vault_fake::kStoreKey);
  ASSERT_TRUE(stored.ok) << stored.line;
  app.start("w1");

  // The same history is read in two forms. kova.call gives the plain dictionary, whose cells are
  // strings, and kova.history gives a frame indexed by date, with Decimal prices and the provider
  // in its attrs. The periods '6M' and ' 1Y ' are accepted in upper case and with spaces, unlike
  // intervals.
  const std::string script = R"(
h = kova.call('history', symbol=' aapl ', days=30)
print(h['symbol'], h['name'], h['currency'], h['provider'], h['columns'], len(h['rows']), h['rows'][0])
frame = kova.history('AAPL', days=30)
print(frame.index.name, str(frame.index[0]), type(frame['close'].iloc[0]).__name__, frame.attrs['provider'])
q = kova.quote('aapl')
print(sorted(q), q['symbol'], q['last'], q['provider'])
s = kova.statistics('aapl', period='6M')
print(s['ticker'], [b['symbol'] for b in s['benchmarks']], [w for w in s['warnings'] if 'QQQ' in w])
y = kova.statistics('aapl', period=' 1Y ')
print(y['ticker'])
)";
  auto answered = app.run("w1", "d1", script);
  // The quote's keys are printed sorted and in full, so adding or renaming a field changes this
  // text. The quote's last price of 399.5 lies 299 above the first of the 300 closes, 100.5, as in
  // a series that climbs by one a bar.
  EXPECT_EQ(printed(answered),
            "AAPL Apple Inc. USD LondonStrategicEdge ['date', 'open', 'high', 'low', 'close', 'volume'] 300 "
            "['2025-10-07T20:00:00+00:00', '100.5', '100.5', '100.5', '100.5', '1000']\n"
            "date 2025-10-07 20:00:00+00:00 Decimal LondonStrategicEdge\n"
            "['changePercent', 'currency', 'last', 'name', 'observedAt', 'provider', 'stale', 'symbol', 'volume'] "
            "AAPL 399.5 LondonStrategicEdge\n"
            "AAPL ['SPY'] ['QQQ did not load; no correlation against it.']\n"
            "AAPL\n")
      << json::to_string(json::Value(json::Array(answered.begin(), answered.end())));

  // The statistics page of the same window is answered from the closes the script's request
  // loaded: one cache for both, no second load.
  auto candle_requests = [&] {
    std::size_t n = 0;
    for (const auto& r : lse.requests()) n += r.path == "/vault/candles";
    return n;
  };
  // Taken after the script and before the page is asked for. Only the difference between the two
  // counts matters, so the test does not depend on how many requests the script's own loads
  // needed.
  const auto asked = candle_requests();
  // Six trailing months is the same window as the script's '6M'. The page comes through the app's
  // own command and not through Python, which is how the test shows that both routes share the
  // loaded closes.
  auto page = app.call("get_company_statistics", R"({"request":{"ticker":"AAPL","window":{"kind":"trailing","months":6}}})");
  ASSERT_TRUE(page.ok) << page.line;
  EXPECT_EQ(page.result.find("ticker")->as_string(), "AAPL");
  EXPECT_EQ(candle_requests(), asked);
}

// A five-day daily chart as Yahoo answers it: the last close is 170.12.
constexpr const char* kYahooAppleChart =
    R"({"chart":{"result":[{"meta":{"currency":"USD","symbol":"AAPL","exchangeName":"NMS",)"
    R"("regularMarketPrice":170.12,"regularMarketTime":1709672400,"regularMarketVolume":95132355,)"
    R"("hasPrePostMarketData":false,"gmtoffset":-18000},"timestamp":[1709562600,1709649000],)"
    R"("indicators":{"quote":[{"open":[176.15,170.76],"high":[176.90,172.04],"low":[173.79,169.62],)"
    R"("close":[175.10,170.12],"volume":[81510100,95132355]}]}}],"error":null}})";

// The LSE knows AAPL but its prices fail: Yahoo's chart answers the quote. The X feed's first
// default account answers from the same stand-in, the other nine are unknown there.
TEST(PythonHostE2E, QuoteFromYahooAfterAnLseFailureAndTheXFeed) {
  testkit::FakeServer fake;
  fake.route("GET", "/vault/catalog", testkit::Reply::json(R"([
    {"dataset": "stocks", "symbol": "AAPL", "name": "Apple Inc.", "currency": "USD", "country": "US"}])"));
  // The catalogue answers while the candles fail, so the LSE is a configured provider that
  // recognises the symbol. The quote reaches Yahoo because of the failed load, not because a key
  // or a listing is missing.
  fake.route("GET", "/vault/candles", testkit::Reply::status_only(500));
  fake.route("GET", "/v8/finance/chart/AAPL", testkit::Reply::json(kYahooAppleChart));
  fake.route("GET", "/NickTimiraos/rss",
             testkit::Reply::text("<rss><channel><title>Nick / @NickTimiraos</title><item><title>Fed holds $SPY</title>"
                                  "<creator>@NickTimiraos</creator><pubDate>Thu, 05 Mar 2026 10:00:02 GMT</pubDate>"
                                  "<guid>https://n/NickTimiraos/status/2</guid></item></channel></rss>",
                                  "application/rss+xml"));
  // One server plays four hosts and tells them apart by path. The vault routes sit under /vault,
  // so the REST endpoint needs that suffix, and the stream needs the WebSocket form of the
  // address.
  KernelApp app({{"lse.rest", fake.base_url() + "/vault"},
                 {"lse.stream", fake.ws_url()},
                 {"yahoo", fake.base_url()},
                 {"x", fake.base_url()}});
  ASSERT_TRUE(app.kova->wait_ready());
  auto stored = app.call("set_provider_credential",
                         R"({"input":{"providerId":"londonStrategicEdge","fieldId":"apiKey","value":"lse-e2e"}})");
  ASSERT_TRUE(stored.ok) << stored.line;
  app.start("w1");

  // Handles and symbols are accepted in the forms people paste: '$spy' loses its dollar sign, and
  // a profile link is reduced to its handle in lower case. A limit of 0 is valid and still returns
  // the note. A handle with a space in it is refused and quoted as typed.
  const std::string script = R"(
q = kova.quote(' aapl ')
print(q['symbol'], q['provider'], q['last'], q['currency'])
f = kova.x_feed(symbol='$spy')
print(f['matched'], f['posts'][0]['handle'], f['posts'][0]['symbols'], len(f['accounts']), f['note'])
n = kova.x_feed(handle='https://x.com/Some_Trader/', limit=0)
print(n['matched'], n['note'])
try:
    kova.x_feed(handle='some trader')
except kova.HostError as e:
    print(e)
)";
  auto answered = app.run("w1", "q1", script);
  // YFinance as the provider proves the fallback, with 170.12 from the chart. The feed counts 10
  // accounts although nine of them have no route, and one readable account is enough for the note
  // to stay None.
  EXPECT_EQ(printed(answered),
            "AAPL YFinance 170.12 USD\n"
            "1 NickTimiraos ['SPY'] 10 None\n"
            "0 @some_trader is not one of the accounts the reader follows, so the feed carries none of its own posts; "
            "only retweets of it by a followed account can appear\n"
            "'some trader' is not an X handle\n")
      << json::to_string(json::Value(json::Array(answered.begin(), answered.end())));
}

}  // namespace
}  // namespace kova::app
