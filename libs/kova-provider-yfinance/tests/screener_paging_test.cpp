// The screener call against the fake: pages that never overlap, local filters, relative-volume
// mode, row conversion and warnings.
#include <gtest/gtest.h>

#include "kova/domain/values.hpp"
#include "kova/json/parse.hpp"
#include "kova/provider/yfinance/screener.hpp"
#include "yahoo_fake.hpp"

namespace kova::provider::yfinance::screener {
namespace {

using domain::EquityScreenerFilterField;
using domain::EquityScreenerRequest;
using testing::YahooFake;
using testkit::Reply;

// Yahoo's list: `count` rows S0, S1, ...; every fifth row is a fund (dropped by conversion),
// every row's relative volume is its index modulo 7.
std::string yahoo_row(int i) {
  // The average volume is fixed at 1, so the day's volume is itself the relative volume. Every
  // third row has a null yield, the others have the index modulo 4. Row 4 is a fund with volume 4
  // and yield 0; row 6 is an equity with volume 6 and no yield.
  return std::string(R"({"symbol":"S)") + std::to_string(i) + R"(","quoteType":")" + (i % 5 == 4 ? "MUTUALFUND" : "EQUITY") +
         R"(","currency":"USD","exchange":"NMS","region":"US","regularMarketVolume":)" + std::to_string(i % 7) +
         R"(,"averageDailyVolume3Month":1,"dividendYield":)" + (i % 3 == 0 ? std::string("null") : std::to_string(i % 4)) +
         "}";
}

// Answers from the offset and size in the request body, so the tests see the windows the screener
// really asks for. The total stays at the full count, funds included, even when the window is cut
// short: with 101 rows, offset 100 and size 20 it returns S100 alone and a total of 101. Sort and
// query in the body are ignored.
void serve_list(YahooFake& fake, int count) {
  fake.serve_session();
  fake.server().route("POST", "/v1/finance/screener", [count](const testkit::RecordedRequest& r) {
    const auto body = kova::json::parse(r.body).value();
    const int offset = std::stoi(body.find("offset")->number_text());
    const int size = std::stoi(body.find("size")->number_text());
    std::string quotes;
    for (int i = offset; i < std::min(count, offset + size); ++i) quotes += (quotes.empty() ? "" : ",") + yahoo_row(i);
    return Reply::json(R"({"finance":{"result":[{"total":)" + std::to_string(count) + R"(,"quotes":[)" + quotes + "]}]}}");
  });
}

// The currency matches the one in yahoo_row, so the currency filter drops nothing unless a test
// changes it. Pages count from 1.
EquityScreenerRequest page_request(std::uint16_t page, std::uint16_t size) {
  EquityScreenerRequest r;
  r.request_id = "r";
  r.page = page;
  r.page_size = size;
  r.currency = "USD";
  return r;
}

std::vector<std::string> result_symbols(const domain::EquityScreenerResult& result) {
  std::vector<std::string> out;
  for (const auto& row : result.rows) out.push_back(row.instrument.symbol);
  return out;
}

// At 20 rows a page, 101 rows need six pages, the last holding only S100. Funds are dropped after
// the fetch, so a page may come back short. It must not be topped up with rows that the next page
// returns again.
TEST(YahooScreenerPaging, PagesNeverOverlapWhenRowsAreDropped) {
  YahooFake fake;
  serve_list(fake, 101);
  const auto session = fake.session();
  std::vector<std::string> seen;
  for (std::uint16_t page : {1, 2, 3, 4, 5, 6}) {
    auto result = fake.run(screen(session, page_request(page, 20), async::CancellationToken()));
    ASSERT_TRUE(result.has_value());
    for (const auto& s : result_symbols(*result)) {
      EXPECT_EQ(std::count(seen.begin(), seen.end(), s), 0) << s << " repeated on page " << page;
      seen.push_back(s);
    }
    // The total is the list's own count and still includes the funds that conversion drops.
    EXPECT_EQ(result->coverage.total, 101u);
    EXPECT_EQ(result->coverage.page, page);
  }
  EXPECT_EQ(seen.size(), 81u);  // 101 rows, 20 of them funds
  EXPECT_EQ(seen.front(), "S0");
  EXPECT_EQ(seen.back(), "S100");

  auto first = fake.run(screen(session, page_request(0, 20), async::CancellationToken()));
  auto one = fake.run(screen(session, page_request(1, 20), async::CancellationToken()));
  EXPECT_EQ(result_symbols(*first), result_symbols(*one));  // page 0 is page 1
  // Taken just before the call, so that the comparison below covers the zero-size page alone.
  const auto before = fake.server().request_count();
  auto none = fake.run(screen(session, page_request(1, 0), async::CancellationToken()));
  EXPECT_TRUE(none->rows.empty());
  EXPECT_EQ(none->coverage.total, 0u);
  EXPECT_EQ(fake.server().request_count(), before);  // no request for an empty page
}

TEST(YahooScreenerPaging, EmptyListAndRelativeVolumeMode) {
  YahooFake fake;
  // An empty list is still a well-formed answer, with a total of 0 and no quotes, and must give an
  // empty result and not an error.
  serve_list(fake, 0);
  auto empty = fake.run(screen(fake.session(), page_request(1, 25), async::CancellationToken()));
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->rows.empty());

  YahooFake big;
  // More rows than the 2000 candidates the mode looks at, so the bound is really reached.
  serve_list(big, 4001);
  auto rv = page_request(2, 10);
  // A minimum of 5 without a maximum keeps the rows whose index modulo 7 is 5 or 6. Page 2 of 10
  // is then the eleventh to twentieth match, not the eleventh to twentieth row of the list.
  rv.filters.push_back({"rv", EquityScreenerFilterField::RelativeVolume, domain::EquityScreenerFilterKind::Range, false,
                        domain::parse_decimal("5").value(), std::nullopt, {}});
  // The fake does not sort, so the order has to come from the screener itself. In list order the
  // first ten matches are 5, 6, 12, 13, 20, 26, 27, 33, 40 and 41, and page 2 would open with S47,
  // which has a yield of 3. Sorted by yield, the many matches without one fill the first pages, so
  // the front row has none.
  rv.sort = domain::EquityScreenerSortField::DividendYield;
  rv.direction = domain::SortDirection::Ascending;
  rv.currency = "usd";  // compared as a code
  auto result = big.run(screen(big.session(), rv, async::CancellationToken()));
  ASSERT_TRUE(result.has_value());
  EXPECT_TRUE(result->coverage.bounded);
  ASSERT_EQ(result->warnings.size(), 1u);
  EXPECT_EQ(result->warnings[0], "Relative-volume filtering is bounded to the first 2000 Yahoo candidates.");
  EXPECT_EQ(result->rows.size(), 10u);
  EXPECT_GT(result->coverage.total, 20u);
  for (const auto& row : result->rows) EXPECT_GE(*row.relative_volume, domain::parse_decimal("5").value());
  EXPECT_FALSE(result->rows.front().dividend_yield.has_value());  // empty yields first when ascending
  // Eight requests of 250 bring 2000 rows, but 400 of them are funds and only 1600 candidates are
  // left. Reaching 2000 candidates therefore takes more than eight requests.
  std::size_t bodies = 0;
  for (const auto& r : big.server().requests()) bodies += r.path == "/v1/finance/screener" ? 1 : 0;
  // 250 at a time until the dropped funds leave fewer candidates to ask for: 2,000 in the end.
  EXPECT_GT(bodies, 8u);
  // Requests 0 and 1 are the cookie page and the crumb, so index 2 is the first page of the list.
  const auto first_body = kova::json::parse(big.server().requests().at(2).body).value();
  EXPECT_EQ(first_body.find("offset")->number_text(), "0");
  EXPECT_EQ(first_body.find("size")->number_text(), "250");
}

TEST(YahooScreenerPaging, RowConversionAndWarnings) {
  const auto row = [](std::string json) {
    return kova::json::read_text<wire::YahooRow>(json).value();
  };
  // Symbol and type are trimmed and compared without regard to case. The \t is a JSON escape that
  // becomes a real tab when the row is read. A price of 0 counts as no price, and an average
  // volume of 0 gives no relative volume, since there is nothing to divide by.
  auto brk = convert_row(row(R"({"symbol":"brk-b ","quoteType":" Equity","currency":"usd","region":"US",)"
                             R"("fullExchangeName":"NY\tSE","exchange":"NYQ","longName":"Berkshire",)"
                             R"("regularMarketPrice":0,"averageDailyVolume3Month":0,"regularMarketVolume":5})"));
  ASSERT_TRUE(brk.has_value());
  EXPECT_EQ(brk->instrument.id, "equity:US:BRK-B");
  EXPECT_EQ(brk->exchange, "NYQ");  // the full name holds a tab
  EXPECT_EQ(brk->country, "United States");
  EXPECT_FALSE(brk->last_price.has_value());
  EXPECT_FALSE(brk->relative_volume.has_value());
  // The middle of the id follows the exchange: LSE stays LSE, while NYQ above became US. A region
  // other than US is passed on as the country unchanged.
  auto london = convert_row(row(R"({"symbol":"VOD","quoteType":"EQUITY","currency":"GBP","region":"gb","exchange":"LSE"})"));
  EXPECT_EQ(london->instrument.id, "equity:LSE:VOD");
  EXPECT_EQ(london->country, "gb");
  // With neither exchange nor region the id falls back to GLOBAL, but the row's own exchange field
  // stays empty.
  auto bare = convert_row(row(R"({"symbol":"X","quoteType":"EQUITY","currency":"USD"})"));
  EXPECT_EQ(bare->instrument.id, "equity:GLOBAL:X");
  EXPECT_FALSE(bare->exchange.has_value());
  // Only equities with a currency become rows; an ETF, or an equity without a currency, is
  // dropped.
  EXPECT_FALSE(convert_row(row(R"({"symbol":"X","quoteType":"ETF","currency":"USD"})")).has_value());
  EXPECT_FALSE(convert_row(row(R"({"symbol":"X","quoteType":"EQUITY"})")).has_value());

  YahooFake fake;
  serve_list(fake, 3);
  auto dow = page_request(1, 10);
  // Two conditions that each add a warning. Their order is part of the check: universe first, then
  // currency.
  dow.universe = domain::EquityScreenerUniverse::Dow30;
  dow.currency = "EUR";
  auto result = fake.run(screen(fake.session(), dow, async::CancellationToken()));
  ASSERT_TRUE(result.has_value());
  EXPECT_TRUE(result->approximate_universe);
  EXPECT_TRUE(result->rows.empty());  // every row is in dollars
  EXPECT_EQ(result->warnings,
            (std::vector<std::string>{
                "Yahoo does not expose exact Dow 30 membership; a documented market-cap approximation is used.",
                "Yahoo values are not converted; only rows already reported in the selected currency are shown."}));
}

}  // namespace
}  // namespace kova::provider::yfinance::screener
