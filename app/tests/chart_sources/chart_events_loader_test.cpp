// The corporate events loader against loopback LSE and Yahoo fakes: the earnings page asked
// with the cookie its cookie page set, Yahoo dividends in the listing's currency when LSE has
// none, LSE splits and insider days, and the filings source's groups.
#include <gtest/gtest.h>

#include <algorithm>

#include "chart_sources/chart_events_loader.hpp"
#include "company/chart_event_list.hpp"
#include "kova/async/runtime.hpp"
#include "kova/async/task.hpp"
#include "kova/provider/http_clients.hpp"
#include "kova/provider/lse/client.hpp"
#include "kova/provider/yfinance/client.hpp"
#include "kova/testkit/fake_server.hpp"

namespace kova::app::chart_events {
namespace {

using testkit::Reply;

// The second row belongs to another ticker, so a loader that keeps rows of the asked symbol finds
// one event here. The figures carry trailing zeros, which the expected summary drops.
const char* kEarningsPage =
    R"(<html><body><table><tbody>)"
    R"(<tr data-testid-row="0"><td data-testid-cell="ticker">VOD.L</td><td data-testid-cell="startdatetime">May 14, 2024</td>)"
    R"(<td data-testid-cell="epsestimate">1.00</td><td data-testid-cell="epsactual">1.10</td>)"
    R"(<td data-testid-cell="epssurprisepct">10.00</td></tr>)"
    R"(<tr data-testid-row="1"><td data-testid-cell="ticker">OTHER</td><td data-testid-cell="startdatetime">2024-05-15</td></tr>)"
    R"(</tbody></table></body></html>)";

// The 2:1 split falls on 31 August 2020, the same day as the 4-for-1 split the LSE fake serves, so
// the ratio in the result tells which source it came from.
const char* kYahooEvents =
    R"({"chart":{"result":[{"meta":{"currency":"GBp","symbol":"VOD.L","gmtoffset":0},"timestamp":[1700000000],)"
    R"("events":{"dividends":{"1700000000":{"amount":4.5,"date":1700000000}},)"
    R"("splits":{"1598880600":{"date":1598880600,"numerator":2,"denominator":1,"splitRatio":"2:1"}}},)"
    R"("indicators":{"quote":[{"close":[70.1]}]}}],"error":null}})";

// Members are destroyed in reverse order, so the runtime goes first and both servers outlive its
// workers.
struct LoaderFixture : ::testing::Test {
  testkit::FakeServer yahoo;
  testkit::FakeServer lse;
  async::Runtime rt{{.worker_threads = 2}};

  // All the Yahoo addresses lead to one fake server, so its routes tell requests apart by path and
  // its request list holds the page and chart traffic together.
  std::shared_ptr<const provider::yfinance::YahooClient> yahoo_client() {
    auto http = provider::clients::build_client(provider::clients::corporate_actions());
    EXPECT_TRUE(http.has_value());
    provider::yfinance::YahooEndpoints endpoints{yahoo.base_url() + "/", yahoo.base_url(), yahoo.base_url(),
                                                 yahoo.base_url()};
    return std::make_shared<const provider::yfinance::YahooClient>(
        provider::yfinance::YahooClient{std::move(*http), std::move(endpoints)});
  }
  std::shared_ptr<provider::lse::LseClient> lse_client() {
    provider::lse::LseClientOptions options;
    // The base ends in /vault, which is why the LSE routes in the tests start with /vault/ref.
    options.endpoints.rest_base = lse.base_url() + "/vault";
    options.endpoints.stream_url = lse.ws_url();
    auto client = provider::lse::LseClient::create("k", options);
    EXPECT_TRUE(client.has_value());
    return *client;
  }
};

FilingsSource filings_of(std::vector<FilingRow> rows) {
  // The rows live in the closure and not in the coroutine's frame, so the source must outlive a
  // task it returned. Returning them copies, which lets the source be asked again.
  return [rows](async::CancellationToken) -> async::Task<std::expected<std::vector<FilingRow>, std::string>> {
    co_return rows;
  };
}

// The symbol goes in as " vod.l " while the chart route and the earnings row say VOD.L, so the
// test also depends on the loader trimming and upper-casing it.
TEST_F(LoaderFixture, EachSourceAnswersItsPart) {
  yahoo.route("GET", "/", Reply::text("ok").with_header("Set-Cookie", "B=fresh-cookie; Path=/"));
  yahoo.route("GET", "/calendar/earnings", Reply::text(kEarningsPage, "text/html"));
  yahoo.route("GET", "/v8/finance/chart/VOD.L", Reply::json(kYahooEvents));
  // The failed LSE dividends force the Yahoo fallback, while the LSE splits below still succeed.
  // The two kinds of action are therefore filled from different sources in one load.
  lse.route("GET", "/vault/ref/dividends", Reply::status_only(503));
  lse.route("GET", "/vault/ref/stock_splits", Reply::json(R"([{"date":"2020-08-31","split_to":4,"split_from":1}])"));
  lse.route("GET", "/vault/ref/insider_trades",
            Reply::json(R"([{"transaction_date":"2024-05-10","transaction_type":"P - Purchase",)"
                        R"("securities_transacted":1000,"price":630,"reporting_name":"Jane"},)"
                        R"({"transaction_date":"2024-05-10","transaction_type":"Buy",)"
                        R"("securities_transacted":1000,"price":630,"reporting_name":"Jane"}])"));
  const auto day = std::chrono::year_month_day{std::chrono::year(2024) / 5 / 10};
  auto web = yahoo_client();
  auto sources = rt.block_on(load_corporate_events(" vod.l ", "GBp", web, web,
                                                   filings_of({{day, "8-K", {}, {}, {}}, {day, "8-K", {}, {}, {}}}),
                                                   lse_client(), async::CancellationToken{}));
  // Results are nested: the outer one says that the load ran, and each part below carries its own,
  // so one part can fail without losing the others.
  ASSERT_TRUE(sources);

  ASSERT_TRUE(sources->earnings) << sources->earnings.error().text();
  ASSERT_EQ(sources->earnings->size(), 1u);
  EXPECT_EQ((*sources->earnings)[0].summary, "EPS 1.1 vs 1 est (+10%)");
  bool cookie_sent = false;
  for (const auto& r : yahoo.requests()) {
    // Each matching request overwrites the flag, so the last request for the earnings page
    // decides. A request without a Cookie header counts as not sent.
    if (r.path == "/calendar/earnings") cookie_sent = r.header("Cookie").value_or("").find("B=fresh-cookie") != std::string::npos;
  }
  EXPECT_TRUE(cookie_sent);

  ASSERT_TRUE(sources->filings);
  ASSERT_EQ(sources->filings->size(), 1u);
  // Two 8-K filings on one day become one event, the second counted as +1.
  EXPECT_EQ((*sources->filings)[0].summary, "8-K filed +1");

  ASSERT_TRUE(sources->corporate_actions);
  ASSERT_EQ(sources->corporate_actions->dividends.size(), 1u);
  EXPECT_EQ(sources->corporate_actions->dividends[0].currency, "GBp");
  ASSERT_EQ(sources->corporate_actions->splits.size(), 1u);
  // 4/1 is the LSE split; 2/1 would mean that Yahoo's had replaced it.
  EXPECT_EQ(sources->corporate_actions->splits[0].ratio, "4/1");

  ASSERT_TRUE(sources->insider);
  ASSERT_EQ(sources->insider->size(), 1u);
  // "P - Purchase" and "Buy" both count as buys and, sharing a day, form one event. Its value is 2
  // × 1000 × 630 = 1,260,000, shown as 1.3M.
  EXPECT_EQ((*sources->insider)[0].summary, "2 insider buys \u00b7 $1.3M");
}

// A null LSE client gives an empty insider list that counts as a success, whereas corporate
// actions fail, because the Yahoo chart was their one remaining source.
TEST_F(LoaderFixture, WithoutLseYahooActionsAloneAndNoInsiderRows) {
  yahoo.route("GET", "/v8/finance/chart/VOD.L", Reply::status_only(503));
  auto web = yahoo_client();
  auto sources = rt.block_on(load_corporate_events("VOD.L", "GBp", web, web, filings_of({}), nullptr,
                                                   async::CancellationToken{}));
  ASSERT_TRUE(sources);
  EXPECT_FALSE(sources->earnings);  // no page route: the page is not there
  EXPECT_FALSE(sources->corporate_actions);
  ASSERT_TRUE(sources->insider);
  EXPECT_TRUE(sources->insider->empty());
  ASSERT_TRUE(sources->filings);
  EXPECT_TRUE(sources->filings->empty());
}

// LSE's dividends are kept when the Yahoo fallback for the missing splits fails: only the splits
// are unknown.
TEST_F(LoaderFixture, LseDividendsSurviveAFailedYahooFallback) {
  yahoo.route("GET", "/v8/finance/chart/VOD.L", Reply::status_only(503));
  lse.route("GET", "/vault/ref/dividends",
            Reply::json(R"([{"effective_date":"2024-06-20","dividend_amount":4.5,"currency":"GBp"}])"));
  // An empty split list, though a successful answer, sends the loader to Yahoo, which answers 503
  // here. That is what leaves the splits unknown rather than known to be none.
  lse.route("GET", "/vault/ref/stock_splits", Reply::json("[]"));
  lse.route("GET", "/vault/ref/insider_trades", Reply::json("[]"));
  auto web = yahoo_client();
  auto sources = rt.block_on(load_corporate_events("VOD.L", "GBp", web, web, filings_of({}), lse_client(),
                                                   async::CancellationToken{}));
  ASSERT_TRUE(sources);
  ASSERT_TRUE(sources->corporate_actions);
  ASSERT_EQ(sources->corporate_actions->dividends.size(), 1u);
  EXPECT_FALSE(sources->corporate_actions->dividends_unavailable);
  EXPECT_TRUE(sources->corporate_actions->splits_unavailable);

  const auto list = merge_chart_event_sources(*sources, true);
  std::size_t dividends = 0;
  for (const auto& e : list.events) dividends += e.type == domain::ChartEventType::Dividend ? 1 : 0;
  EXPECT_EQ(dividends, 1u);
  // The split flag has to reach the merged list as a note, and the loop below checks that no note
  // speaks of dividends, which were loaded.
  EXPECT_NE(std::find(list.notes.begin(), list.notes.end(),
                      domain::ChartEventNote{domain::ChartEventType::Split, "unavailable"}),
            list.notes.end());
  for (const auto& note : list.notes) EXPECT_NE(note.type, domain::ChartEventType::Dividend) << note.message;
}

TEST_F(LoaderFixture, ReferenceQueryRefusesBadSymbolsWithoutARequest) {
  // The cases are an empty symbol, an inner space, 25 letters, and a character that is not
  // accepted.
  for (const char* symbol : {"", "VOD L", "ABCDEFGHIJKLMNOPQRSTUVWXY", "VOD$"}) {
    SCOPED_TRACE(symbol);
    auto r = rt.block_on(lse_reference_query("dividends", symbol, lse_client(), async::CancellationToken{}));
    ASSERT_TRUE(r);
    ASSERT_FALSE(*r);
    EXPECT_EQ(r->error().kind, provider::ProviderErrorKind::InvalidRequest);
  }
  // No routes are set, so the count is the proof that the refusal comes before any traffic.
  EXPECT_EQ(lse.request_count(), 0u);
  // A missing second number counts as 1, but a missing first number leaves no ratio to show and
  // gives empty text.
  EXPECT_EQ(split_ratio_text(kova::Decimal(3), std::nullopt), "3/1");
  EXPECT_EQ(split_ratio_text(std::nullopt, kova::Decimal(1)), "");
}

}  // namespace
}  // namespace kova::app::chart_events
