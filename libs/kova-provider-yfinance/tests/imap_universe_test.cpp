// The market map's universe: CSV reading, tickers, tile groups, the two files, the universe
// check, and the six-hour cache with its stale fallback against the fake.
#include <gtest/gtest.h>

#include "imap_fixtures.hpp"
#include "kova/log/log.hpp"
#include "kova/provider/yfinance/imap.hpp"
#include "yahoo_fake.hpp"

namespace kova::provider::yfinance::imap {
namespace {

using testing::YahooFake;
using testkit::Reply;

// Checks the way from two CSV texts to a usable universe. The first tests need no server and take
// the stages in turn: records, tickers and numbers, then the two file parsers, then the check on
// member and weight counts. The fixture tests serve both files from the fake and load them through
// a client, moving the fake's clock by hand to age the cache. There, serve comes before the load
// it is meant for, and calling it again changes what the next refresh finds.
std::string dec(const std::optional<kova::Decimal>& d) { return d ? d->to_plain_string() : "-"; }

TEST(MarketMapCsv, RecordsFollowTheQuotingRules) {
  struct Case {
    std::string name;
    std::string text;
    std::vector<CsvRecord> records;
  };
  // The byte-order marks and the text after them are separate literals because a hex escape takes
  // as many hex digits as follow, and the "a" would be read as one. In the mid-field case a quote
  // switches quoting on and off without starting a new field, so ab"c,d"e is the single field
  // abc,de. A quote left open at the end still yields its record.
  const Case cases[] = {
      {"two byte-order marks", "\xEF\xBB\xBF\xEF\xBB\xBF" "a,b\n1,2\n", {{"a", "b"}, {"1", "2"}}},
      {"quoted comma and doubled quote", "x,\"say, \"\"hi\"\"\",y\n", {{"x", "say, \"hi\"", "y"}}},
      {"quote in mid-field starts quoting", "ab\"c,d\"e,f\n", {{"abc,de", "f"}}},
      {"CRLF like LF, CR inside quotes kept", "a,b\r\n\"c\rd\",e\r\n", {{"a", "b"}, {"c\rd", "e"}}},
      {"blank line and a line of commas vanish", "a\n\n,,\nb\n", {{"a"}, {"b"}}},
      {"last record without a line feed", "a,b\nc,d", {{"a", "b"}, {"c", "d"}}},
      {"trailing line feed adds nothing", "a\n", {{"a"}}},
      {"quote at the very end", "a,\"b", {{"a", "b"}}},
      {"empty text", "", {}},
  };
  // EXPECT and not ASSERT, so one failing case does not hide the later ones.
  for (const auto& c : cases) EXPECT_EQ(parse_csv_records(c.text), c.records) << c.name;
  // A header text given twice keeps its last column.
  EXPECT_EQ(header_index({"A", "B", "A"}).at("A"), 2u);
}

TEST(MarketMapCsv, TickersGroupsAndNumbers) {
  // BRKB has no separator to replace, so turning dashes into dots would not be enough; the same
  // holds for bfb below.
  for (const auto* spelling : {"brk-b ", "BRKB", "BRK.B"}) EXPECT_EQ(normalize_ticker(spelling), "BRK.B") << spelling;
  EXPECT_EQ(normalize_ticker("bfb"), "BF.B");
  EXPECT_EQ(normalize_ticker("BF-B"), "BF.B");
  EXPECT_EQ(normalize_ticker(" msft\t"), "MSFT");
  EXPECT_EQ(normalize_ticker("^GSPC"), "^GSPC");
  // Blank text becomes an empty ticker; a constituents row without a symbol is dropped.
  EXPECT_EQ(normalize_ticker("  "), "");
  // The opposite direction, for requests: the provider's spelling has the dash.
  EXPECT_EQ(provider_ticker("BRK.B"), "BRK-B");
  EXPECT_EQ(text_or_unclassified("  "), "Unclassified");
  EXPECT_EQ(text_or_unclassified(" Energy "), "Energy");

  const std::string it = "Information Technology";
  // Within Information Technology the sub-industries are folded into broader tile groups. The
  // Energy case below shows a sub-industry passing through as its own group.
  EXPECT_EQ(map_group(it, "Semiconductor Materials & Equipment"), "Electronic Components and Manufacturing");
  EXPECT_EQ(map_group(it, "Electronic Manufacturing Services"), "Electronic Components and Manufacturing");
  EXPECT_EQ(map_group(it, "Technology Hardware, Storage & Peripherals"), "Hardware");
  EXPECT_EQ(map_group(it, "Technology Distributors"), "Hardware");
  EXPECT_EQ(map_group(it, "Application Software"), "Software and Consulting");
  EXPECT_EQ(map_group("Energy", "Oil & Gas Equipment & Services"), "Oil & Gas Equipment & Services");

  // On the right, "-" is what dec prints for no value. Text that is only partly a number, like
  // 1.2.3, is refused as a whole and not cut to 1.2.
  const std::pair<std::string, std::string> numbers[] = {
      {"1,234.5%", "1234.5"}, {" 6.75 ", "6.75"}, {"1.5e2", "150"}, {"2E-2", "0.02"},
      {"-", "-"},             {"", "-"},          {"abc", "-"},     {"1.2.3", "-"},
  };
  for (const auto& [text, want] : numbers) EXPECT_EQ(dec(decimal_from_text(text)), want) << text;
}

TEST(MarketMapCsv, ConstituentsFile) {
  const std::string text =
      "Symbol,Security,GICS Sector,GICS Sub-Industry,Headquarters Location,Date added,CIK,Founded\n"
      "AAPL,Apple Inc.,Information Technology,\"Technology Hardware, Storage & Peripherals\",\"Cupertino, "
      "California\",1982-11-30,0000320193,1977\n"
      "brk.b, Berkshire Hathaway ,Financials,Multi-Sector Holdings,\"Omaha, Nebraska\",1976-08-31,0001067983,1839\n"
      ",No Symbol,Energy,Oil,,,,\n"
      "XYZ,  ,Energy,Oil,,,,\n"
      "NEW,New Co,,,,,,\n";
  const auto parsed = parse_constituents_csv(text);
  ASSERT_TRUE(parsed.has_value());
  // Five rows go in. The one without a symbol and the one whose name is only spaces are dropped,
  // while NEW stays although its sector is empty.
  ASSERT_EQ(parsed->size(), 3u);
  // Fields in order: ticker, provider ticker, name, sector, sub-industry, tile group, CIK, date
  // added. The CIK is kept as text, which preserves its leading zeros.
  const IndexConstituent apple{"AAPL",   "AAPL",       "Apple Inc.", "Information Technology",
                               "Technology Hardware, Storage & Peripherals", "Hardware", "0000320193",
                               "1982-11-30"};
  EXPECT_EQ((*parsed)[0], apple);
  EXPECT_EQ((*parsed)[1].ticker, "BRK.B");
  EXPECT_EQ((*parsed)[1].provider_ticker, "BRK-B");
  EXPECT_EQ((*parsed)[1].name, "Berkshire Hathaway");
  EXPECT_EQ((*parsed)[2].sector, "Unclassified");
  EXPECT_EQ((*parsed)[2].sub_industry, "Unclassified");
  EXPECT_EQ((*parsed)[2].map_group, "Unclassified");
  // The two optional columns mark absence differently: an empty string for the CIK, no value for
  // the date.
  EXPECT_EQ((*parsed)[2].cik, "");
  EXPECT_EQ((*parsed)[2].date_added, std::nullopt);

  // Without the optional columns the rows still read.
  const auto bare = parse_constituents_csv("Symbol,Security,GICS Sector,GICS Sub-Industry\nA,Agilent,Health Care,X\n");
  ASSERT_TRUE(bare.has_value());
  EXPECT_EQ(bare->front().cik, "");
  // The header has to carry the four required columns; the second text has a data row and fails
  // all the same because the sub-industry is missing.
  for (const auto* broken : {"", "Symbol,Security,GICS Sector\nA,B,C\n", "symbol,Security,GICS Sector,GICS Sub-Industry\n"}) {
    EXPECT_EQ(parse_constituents_csv(broken).error().kind, ProviderErrorKind::MalformedResponse) << broken;
  }
}

TEST(MarketMapCsv, HoldingsFile) {
  const std::string text =
      "iShares Core S&P 500 ETF\n"
      "Fund Holdings as of,\"Dec 16, 2026\"\n"
      "Fund Holdings as of,\"Jan 01, 1999\"\n"
      "Inception Date,\"May 15, 2000\"\n"
      "\n"
      "Ticker,Name,Sector,Asset Class,Market Value,Weight (%),Notional Value\n"
      "AAPL,APPLE INC,Information Technology,Equity,\"1,000\",\"1,234.5\",1\n"
      "MSFT,MICROSOFT CORP,Information Technology, EQUITY ,1,6.50,1\n"
      "BRK-B,BERKSHIRE,Financials,equity,1,1.60,1\n"
      "XOM,EXXON,Energy,Equity,1,-,1\n"
      "ZERO,ZERO CO,Energy,Equity,1,0.00,1\n"
      "USD,USD CASH,Cash and/or Derivatives,Cash,1,0.30,1\n"
      "MSFT,MICROSOFT CORP,Information Technology,Equity,1,6.75,1\n"
      "\n"
      "\"The content contained herein is owned or licensed by the fund.\"\n";
  const auto parsed = parse_holdings_csv(text);
  ASSERT_TRUE(parsed.has_value());
  // The first "as of" line decides; the 1999 line after it is ignored.
  EXPECT_EQ(parsed->as_of, "Dec 16, 2026");
  // AAPL, MSFT and BRK.B remain. XOM has no number, ZERO a weight of zero, and USD is cash. The
  // asset class is compared without regard to case or outer spaces, so " EQUITY " counts.
  EXPECT_EQ(parsed->weights.size(), 3u);
  EXPECT_EQ(parsed->weights.at("AAPL").to_plain_string(), "1234.5");
  EXPECT_EQ(parsed->weights.at("MSFT").to_plain_string(), "6.75");  // the later row wins
  // Stored under the dotted spelling, the same one the constituents use, so that weights and
  // members can be matched by ticker.
  EXPECT_EQ(parsed->weights.at("BRK.B").to_plain_string(), "1.6");

  // Here the date is blank and the weight comes before the asset class, so columns must be found
  // by header text and not by position.
  const auto undated = parse_holdings_csv("Fund Holdings as of,\n\nTicker,Weight (%),Asset Class\nA,1,Equity\n");
  ASSERT_TRUE(undated.has_value());
  EXPECT_EQ(undated->as_of, std::nullopt);
  EXPECT_EQ(undated->weights.size(), 1u);
  // Without an "Asset Class" column nothing is kept.
  EXPECT_TRUE(parse_holdings_csv("Ticker,Weight (%)\nA,1\n")->weights.empty());
  for (const auto* broken : {"", "Ticker,Name\nA,B\n", "Name,Ticker,Weight (%)\n"}) {
    EXPECT_EQ(parse_holdings_csv(broken).error().kind, ProviderErrorKind::MalformedResponse) << broken;
  }
}

TEST(MarketMapCsv, UniverseNeeds490MembersAnd98PercentWeighted) {
  // The weights use the same made-up tickers as the members and are all 1, so what decides is how
  // many members have a weight, not what the weights add up to.
  const auto universe = [](std::size_t members, std::size_t weighted) {
    IndexUniverse u;
    for (std::size_t i = 0; i < members; ++i) {
      u.constituents.push_back(IndexConstituent{"T" + std::to_string(i), "", "n", "s", "i", "i", "", std::nullopt});
      if (i < weighted) u.weights.emplace("T" + std::to_string(i), kova::Decimal(1));
    }
    return u;
  };
  // Each of the 489 members has a weight, so the member count alone makes this fail.
  EXPECT_FALSE(check_universe(universe(489, 489)).has_value());
  // 98 percent of 490 is 480.2, so 481 weighted members are enough and 480 are not.
  EXPECT_TRUE(check_universe(universe(490, 481)).has_value());
  EXPECT_FALSE(check_universe(universe(490, 480)).has_value());
  // An empty universe is reported as an error like any other that is too small.
  EXPECT_EQ(check_universe(universe(0, 0)).error().kind, ProviderErrorKind::MalformedResponse);
}

// ---- Against the fake -------------------------------------------------------------------

class MarketMapUniverse : public ::testing::Test {
 protected:
  // Sets the routes for both files; a later call in the same test replaces them. The status
  // applies to the constituents alone, and their body stays complete, so a test can fail one
  // download while the other still succeeds.
  void serve(std::size_t members, std::size_t weighted, int constituents_status = 200) {
    auto list = Reply::text(fixtures::constituents_csv(members), "text/csv");
    list.status = constituents_status;
    fake.server().route("GET", std::string(kConstituentsPath), std::move(list));
    fake.server().route("GET", std::string(kHoldingsPath),
                        Reply::text(fixtures::holdings_csv(weighted, "Dec 16, 2026"), "text/csv"));
  }
  // Builds a new client on the fake's address and environment. The cache tests keep one client for
  // all their loads, since the loads are meant to share its cache.
  std::shared_ptr<IntradayMarketMapClient> client() {
    return IntradayMarketMapClient::build(fixtures::map_endpoints(fake.server().base_url()), fake.environment()).value();
  }
  ProviderResult<UniverseLoad> load(IntradayMarketMapClient& c, async::CancellationToken token = {}) {
    return fake.run(c.load_universe(token));
  }

  YahooFake fake;
};

TEST_F(MarketMapUniverse, CachedForSixHoursThenRefreshed) {
  serve(500, 500);
  auto map_client = client();
  const auto first = load(*map_client);
  ASSERT_TRUE(first.has_value());
  EXPECT_FALSE(first->stale);
  EXPECT_EQ(first->universe.constituents.size(), 500u);
  EXPECT_EQ(first->universe.holdings_as_of, "Dec 16, 2026");
  EXPECT_EQ(fake.count(kConstituentsPath), 1u);
  EXPECT_EQ(fake.count(kHoldingsPath), 1u);

  // One second short of six hours (21600 seconds): still answered from the cache, with no new
  // download.
  fake.clock().advance(std::chrono::seconds(21599));
  ASSERT_TRUE(load(*map_client).has_value());
  EXPECT_EQ(fake.count(kConstituentsPath), 1u);

  // The age is now exactly six hours, which already counts as expired. Both files are fetched
  // again, not just one.
  fake.clock().advance(std::chrono::seconds(1));
  ASSERT_TRUE(load(*map_client).has_value());
  EXPECT_EQ(fake.count(kConstituentsPath), 2u);
  EXPECT_EQ(fake.count(kHoldingsPath), 2u);
}

TEST_F(MarketMapUniverse, FailedRefreshFallsBackToTheCachedUniverse) {
  serve(500, 500);
  auto map_client = client();
  ASSERT_TRUE(load(*map_client).has_value());

  // Too few members now: the refresh fails, the old universe is used and marked stale.
  serve(489, 489);
  fake.clock().advance(std::chrono::seconds(21600));
  auto stale = load(*map_client);
  ASSERT_TRUE(stale.has_value());
  EXPECT_TRUE(stale->stale);
  // 500 members shows that the old list is returned and not the 489 just served.
  EXPECT_EQ(stale->universe.constituents.size(), 500u);

  // Still retried at every call, and a good refresh ends the fallback.
  serve(500, 495);
  // The clock has not moved since the failed refresh, yet this load downloads again: falling back
  // does not renew the age of the cached universe.
  auto fresh = load(*map_client);
  ASSERT_TRUE(fresh.has_value());
  EXPECT_FALSE(fresh->stale);
  // 495 weights can come only from the newly served holdings.
  EXPECT_EQ(fresh->universe.weights.size(), 495u);
  // One download for the first load, one for the failed refresh and one for the good one.
  EXPECT_EQ(fake.count(kConstituentsPath), 3u);
}

TEST_F(MarketMapUniverse, FailureWithoutACacheIsTheRefreshError) {
  serve(500, 500, 503);
  auto map_client = client();
  const auto failed = load(*map_client);
  ASSERT_FALSE(failed.has_value());
  // With nothing cached to fall back on, the download's own error reaches the caller unchanged.
  EXPECT_EQ(failed.error(), (ProviderError{true, ProviderId::YFinance, ProviderErrorKind::Unavailable}));

  // 400 of 500 is 80 percent. The failed load above cached nothing, so this error is not covered
  // by a stale universe either.
  serve(500, 400);  // fewer than 98 percent weighted
  EXPECT_EQ(load(*map_client).error().kind, ProviderErrorKind::MalformedResponse);

  async::CancellationToken cancelled;
  cancelled.cancel();
  // Good files are served again, so only the cancelled token can explain the error.
  serve(500, 500);
  EXPECT_EQ(load(*map_client, cancelled).error().kind, ProviderErrorKind::Cancelled);
}

TEST_F(MarketMapUniverse, OneFailedDownloadEndsThePairAtOnce) {
  // The constituents never answer; the holdings fail: the pair must not wait for the first.
  fake.server().route("GET", std::string(kConstituentsPath), Reply{.never = true});
  fake.server().route("GET", std::string(kHoldingsPath), Reply::status_only(500));
  const auto endpoints = fixtures::map_endpoints(fake.server().base_url());
  // The temporary client lives until the end of this full expression, which spans the whole run.
  // That the call returns at all shows the unanswered download was given up.
  auto pair = fake.run(download_pair(client()->client(), endpoints.constituents_url, endpoints.holdings_url, {}));
  ASSERT_FALSE(pair.has_value());
  EXPECT_EQ(pair.error().kind, ProviderErrorKind::Unavailable);
}

TEST_F(MarketMapUniverse, TextDownloadErrors) {
  kova::log::Capture capture;
  kova::log::set_level(kova::log::Level::Info);
  fake.server().route("GET", "/missing", Reply::status_only(404));
  fake.server().route("GET", "/limited", Reply::status_only(429));
  // Held by value, because the market map client it is taken from is a temporary that ends with
  // this statement.
  const auto http = client()->client();
  EXPECT_EQ(fake.run(fetch_text(http, fake.server().base_url() + "/missing", {})).error().kind,
            ProviderErrorKind::Unavailable);
  // In a text download 429 has no kind of its own; it is Unavailable just like 404.
  EXPECT_EQ(fake.run(fetch_text(http, fake.server().base_url() + "/limited", {})).error().kind,
            ProviderErrorKind::Unavailable);
  // An answer with an error status is not logged as a failed request; the refused connection below
  // is.
  EXPECT_TRUE(capture.events("request_failed").empty());
  EXPECT_EQ(fake.run(fetch_text(http, "https://127.0.0.1:1/refused", {})).error().kind,
            ProviderErrorKind::Unavailable);
  EXPECT_EQ(capture.events("request_failed").size(), 1u);
}

}  // namespace
}  // namespace kova::provider::yfinance::imap
