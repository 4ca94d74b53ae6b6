// Market map assembly: weights per index, coverage and staleness, sectors and tile groups,
// movers, the index change; and one whole map request against the fake.
#include <gtest/gtest.h>

#include "imap_fixtures.hpp"
#include "kova/json/read.hpp"
#include "kova/provider/yfinance/imap.hpp"
#include "yahoo_fake.hpp"

namespace kova::provider::yfinance::imap {
namespace {

using domain::IntradayMarketMap;
using domain::IntradayMarketMapIndex;
using domain::IntradayMarketMapMember;
using testing::YahooFake;
using testkit::Reply;

// Checks how an index universe and a set of quotes are turned into a market map. Most tests build
// both by hand or from generated CSV and call assemble_market_map directly, varying one thing at a
// time: weighting, missing weights, coverage or movers. Sector grouping is tested on its own with
// hand-made tiles, and the last test runs a whole load through the client against a fake server.
// Time is fixed so that results do not depend on the clock.
const kova::timetext::Instant kNow = kova::timetext::parse_rfc3339("2026-12-17T15:00:00Z").value();

// Asking for fewer weighted holdings than members leaves the members at the end of the list
// without a weight, which is how the missing-weight case is made. Both CSV texts go through the
// real parsers, so a parser failure also shows up here.
IndexUniverse universe(std::size_t members, std::size_t weighted) {
  auto constituents = parse_constituents_csv(fixtures::constituents_csv(members)).value();
  auto holdings = parse_holdings_csv(fixtures::holdings_csv(weighted, "Dec 16, 2026")).value();
  return IndexUniverse{std::move(constituents), std::move(holdings.weights), holdings.as_of};
}

// Only the last price and the percentage differ between tests. The last price fills the first two
// fields and the third is zero, so these quotes are not consistent in themselves: the percentage
// is taken as given, not derived.
SparkQuote quote(std::string_view last, std::string_view percent) {
  const auto l = kova::Decimal::parse(last).value();
  const auto p = kova::Decimal::parse(percent).value();
  return SparkQuote{l, l, kova::Decimal::zero(), p};
}

kova::Decimal sum_weights(const std::vector<IntradayMarketMapMember>& members) {
  kova::Decimal total;
  for (const auto& m : members) total = total.checked_add(m.weight).value();
  return total;
}

// The reference points into the map passed in, so it must not be used after that map is
// reassigned. Throwing makes a missing ticker fail with its name instead of returning an unrelated
// member.
const IntradayMarketMapMember& member(const IntradayMarketMap& map, std::string_view ticker) {
  for (const auto& m : map.members) {
    if (m.ticker == ticker) return m;
  }
  throw std::runtime_error("no member " + std::string(ticker));
}

TEST(MarketMapAssembly, DowIsPriceWeighted) {
  // The universe has 40 members, but the Dow map must take only its own 30 from it.
  const auto u = universe(40, 40);
  SparkQuotes quotes;
  // The price grows with the position, 10 for the first member up to 39 for the thirtieth, so each
  // weight is different and a mix-up of members would show.
  for (std::size_t i = 0; i < 30; ++i) quotes[fixtures::ticker(i)] = quote(std::to_string(10 + i), "1");
  auto map = assemble_market_map(IntradayMarketMapIndex::Dow, u, false, quotes, kNow);
  EXPECT_EQ(map.label, "DJIA");
  EXPECT_EQ(map.member_count, 30);
  EXPECT_EQ(map.weighting, domain::IntradayMarketMapWeighting::Price);
  EXPECT_EQ(map.sources.weights, "price-weighted");
  EXPECT_EQ(map.sources.universe, "github-datasets/wikipedia");
  // Weights come from prices here, so no holdings date is reported, although the universe carries
  // one.
  EXPECT_EQ(map.holdings_as_of, std::nullopt);
  EXPECT_TRUE(map.coverage.missing_weights.empty());
  // Sum of the prices 10..39 is 735: AAPL (member 5) weighs 15 * 100 / 735.
  EXPECT_EQ(member(map, "AAPL").weight, kova::Decimal(1500).checked_div(kova::Decimal(735)).value());
  EXPECT_EQ(member(map, "AAPL").quote_source, "yfinance");
  // Each weight is a rounded quotient, so thirty of them may miss 100 in the last digits. Rounding
  // to 20 places removes that residue without hiding a real error.
  EXPECT_EQ(sum_weights(map.members).round_dp(20), kova::Decimal(100));
  EXPECT_FALSE(map.stale);
  EXPECT_EQ(map.index_change.to_plain_string(), "1");  // no index quote: the members' weighted change

  // One member unquoted: weight 0, the others still sum to 100.
  quotes.erase("MMM");
  map = assemble_market_map(IntradayMarketMapIndex::Dow, u, false, quotes, kNow);
  EXPECT_TRUE(member(map, "MMM").weight.is_zero());
  // An empty quote source marks the member as unquoted; it stays in the map.
  EXPECT_EQ(member(map, "MMM").quote_source, std::nullopt);
  EXPECT_EQ(sum_weights(map.members).round_dp(20), kova::Decimal(100));

  // Nothing quoted: equal weights, no coverage, stale; the index quote still gives the change.
  SparkQuotes index_only{{"^DJI", quote("40000", "-0.51236")}};
  map = assemble_market_map(IntradayMarketMapIndex::Dow, u, false, index_only, kNow);
  // With no prices to divide by, each of the 30 members gets 100/30, which avoids a division by
  // zero.
  EXPECT_EQ(member(map, "KO").weight, kova::Decimal(100).checked_div(kova::Decimal(30)).value());
  EXPECT_EQ(map.coverage.quoted, 0);
  EXPECT_TRUE(map.coverage.quote_coverage.is_zero());
  EXPECT_TRUE(map.stale);
  // The index quote takes precedence over the members and is rounded to four places: -0.51236
  // becomes -0.5124.
  EXPECT_EQ(map.index_change.to_plain_string(), "-0.5124");
  // With neither an index quote nor a quoted member the change is zero, not an error.
  map = assemble_market_map(IntradayMarketMapIndex::Dow, u, false, {}, kNow);
  EXPECT_TRUE(map.index_change.is_zero());
}

TEST(MarketMapAssembly, Sp500MissingWeightsTakeTheSmallest) {
  // 40 members, the first 37 weighted 0.1 .. 3.7: three take 0.1.
  const auto u = universe(40, 37);
  // No quotes are passed, which shows that holdings weights do not depend on prices.
  const auto map = assemble_market_map(IntradayMarketMapIndex::Sp500, u, false, {}, kNow);
  EXPECT_EQ(map.label, "S&P 500");
  EXPECT_EQ(map.sources.weights, "ishares-ivv");
  EXPECT_EQ(map.holdings_as_of, "Dec 16, 2026");
  // Members that received a substitute weight are still listed as missing, so a reader of the map
  // can tell them from real holdings.
  EXPECT_EQ(map.coverage.missing_weights, (std::vector<std::string>{"S037", "S038", "S039"}));
  // Total 0.1 + ... + 3.7 = 70.3, plus 3 x 0.1.
  const auto total = kova::Decimal::parse("70.6").value();
  // Weights are scaled to a total of 100, so a raw 0.1 becomes 0.1 * 100 / 70.6, written here as
  // 10 / 70.6.
  EXPECT_EQ(member(map, "S039").weight, kova::Decimal::parse("10").value().checked_div(total).value());
  // MMM has a real weight of 0.1, the smallest in the list, so it must come out equal to the
  // substituted S039.
  EXPECT_EQ(member(map, "MMM").weight, kova::Decimal::parse("10").value().checked_div(total).value());
  EXPECT_EQ(sum_weights(map.members).round_dp(20), kova::Decimal(100));
  // Members come sorted by ticker.
  EXPECT_TRUE(std::is_sorted(map.members.begin(), map.members.end(),
                             [](const auto& a, const auto& b) { return a.ticker < b.ticker; }));
}

TEST(MarketMapAssembly, CoverageDecidesStaleOnTheUnroundedRatio) {
  struct Case {
    std::size_t members;
    std::size_t quoted;
    std::string coverage;
    bool stale;
  };
  // 400 of 500 is exactly 0.8 and still fresh, so the limit itself passes. 19999 of 25000 is
  // 0.79996, which is shown as 0.8 but is stale. Comparing the rounded figure would wrongly call
  // that map fresh.
  const Case cases[] = {{500, 399, "0.798", true}, {500, 400, "0.8", false}, {25000, 19999, "0.8", true}};
  for (const auto& c : cases) {
    IndexUniverse u;
    SparkQuotes quotes;
    for (std::size_t i = 0; i < c.members; ++i) {
      const std::string t = "T" + std::to_string(i);
      u.constituents.push_back(IndexConstituent{t, t, t, "S", "I", "I", "", std::nullopt});
      // Equal weights keep them out of the result: coverage here depends only on how many members
      // are quoted.
      u.weights.emplace(t, kova::Decimal(1));
      if (i < c.quoted) quotes[t] = quote("10", "1");
    }
    const auto map = assemble_market_map(IntradayMarketMapIndex::Sp500, u, false, quotes, kNow);
    EXPECT_EQ(map.coverage.quote_coverage, kova::Decimal::parse(c.coverage).value()) << c.quoted;
    EXPECT_EQ(map.stale, c.stale) << c.quoted;
    EXPECT_EQ(map.member_count, c.members > 65535 ? 65535 : c.members);
    // A stale universe makes the map stale whatever the coverage.
    EXPECT_TRUE(assemble_market_map(IntradayMarketMapIndex::Sp500, u, true, quotes, kNow).stale);
  }
}

TEST(MarketMapAssembly, MoversTakeTiesByTicker) {
  IndexUniverse u;
  const std::vector<std::pair<std::string, std::string>> changes = {
      {"A", "1"}, {"B", "5"}, {"C", "5"}, {"D", "-2"}, {"E", "0"}, {"F", "3"}, {"G", "-7"}, {"H", "2"}};
  SparkQuotes quotes;
  for (const auto& [t, p] : changes) {
    u.constituents.push_back(IndexConstituent{t, t, t, "S", "I", "I", "", std::nullopt});
    u.weights.emplace(t, kova::Decimal(1));
    quotes[t] = quote("10", p);
  }
  // Z has neither a quote nor a weight. It must appear in neither list; treated as a change of
  // zero, it would tie with E among the losers.
  u.constituents.push_back(IndexConstituent{"Z", "Z", "Z", "S", "I", "I", "", std::nullopt});  // unquoted
  const auto tickers = [](const std::vector<IntradayMarketMapMember>& list) {
    std::string out;
    for (const auto& m : list) out += m.ticker;
    return out;
  };
  auto map = assemble_market_map(IntradayMarketMapIndex::Sp500, u, false, quotes, kNow);
  // Five are taken from the top: B and C tie at 5 and go by ticker, then F at 3, H at 2 and A at
  // 1.
  EXPECT_EQ(tickers(map.gainers), "BCFHA");
  // The losers are the five lowest changes whatever their sign: G -7, D -2, E 0, A 1, H 2. With
  // eight quoted members, A and H therefore stand in both lists.
  EXPECT_EQ(tickers(map.losers), "GDEAH");

  // With fewer than five quoted members both lists hold the same three, in opposite order.
  SparkQuotes three{{"A", quote("10", "1")}, {"B", quote("10", "2")}, {"C", quote("10", "3")}};
  map = assemble_market_map(IntradayMarketMapIndex::Sp500, u, false, three, kNow);
  EXPECT_EQ(tickers(map.gainers), "CBA");
  EXPECT_EQ(tickers(map.losers), "ABC");
}

TEST(MarketMapAssembly, SectorsAndTileGroups) {
  // Builds a tile from plain text values. The fifth argument is the last price, and a price of 0
  // stands for a member without a quote.
  const auto m = [](std::string t, std::string sector, std::string group, std::string weight, std::string last,
                    std::string percent) {
    IntradayMarketMapMember member;
    member.ticker = std::move(t);
    member.sector = std::move(sector);
    member.map_group = std::move(group);
    member.weight = kova::Decimal::parse(weight).value();
    member.last = kova::Decimal::parse(last).value();
    member.change_percent = kova::Decimal::parse(percent).value();
    return member;
  };
  // The sector table below stores pointers to these tiles, so the vector must outlive the grouping
  // and must not be resized.
  const std::vector<IntradayMarketMapMember> tiles = {
      m("A", "Tech", "soft", "2", "10", "1"),      m("B", "Tech", "Soft", "2", "10", "3"),
      m("C", "Tech", "hard", "5", "10", "-1"),     m("D", "Energy", "oil", "1.1234567", "0", "0"),
      m("E", "Energy", "oil", "2", "0", "0"),      m("F", "Banks", "b", "9", "10", "2"),
      m("G", "Tech", "soft", "0", "10", "50"),
  };
  SectorTiles sectors;
  for (const auto& t : tiles) sectors[t.sector].push_back(&t);
  auto nodes = group_sectors(std::move(sectors));
  ASSERT_EQ(nodes.size(), 3u);  // name order before the caller sorts
  EXPECT_EQ(nodes[0].name, "Banks");
  EXPECT_EQ(nodes[1].name, "Energy");
  // A sector whose members lack quotes: change 0, weight still summed (6 places).
  EXPECT_EQ(nodes[1].weight.to_plain_string(), "3.123457");
  EXPECT_TRUE(nodes[1].change.is_zero());
  ASSERT_EQ(nodes[1].sub_industries.size(), 1u);
  EXPECT_EQ(nodes[1].sub_industries[0].member_count, 2);
  const auto& tech = nodes[2];
  // The tile of weight zero still counts as a member, although it adds nothing to the weight or
  // the change.
  EXPECT_EQ(tech.member_count, 4);
  EXPECT_EQ(tech.weight.to_plain_string(), "9");
  // (2*1 + 2*3 + 5*-1) / 9; the zero-weight tile takes no part.
  EXPECT_EQ(tech.change, kova::Decimal(3).checked_div(kova::Decimal(9)).value().round_dp(4));
  // "hard" weighs 5 and the other two 2 each. Group names are compared with case, so A and G share
  // "soft" while B stands alone in "Soft".
  ASSERT_EQ(tech.sub_industries.size(), 3u);
  // Heaviest first; "Soft" and "soft" are two groups of equal weight, in byte order.
  EXPECT_EQ(tech.sub_industries[0].name, "hard");
  EXPECT_EQ(tech.sub_industries[1].name, "Soft");
  EXPECT_EQ(tech.sub_industries[2].name, "soft");
  EXPECT_TRUE(group_sectors({}).empty());
}

TEST(MarketMapAssembly, WholeMapAgainstTheFake) {
  YahooFake fake;
  fake.server().route("GET", std::string(kConstituentsPath),
                      Reply::text(fixtures::constituents_csv(500), "text/csv"));
  fake.server().route("GET", std::string(kHoldingsPath),
                      Reply::text(fixtures::holdings_csv(500, "Dec 16, 2026"), "text/csv"));
  // The handler ignores which members are asked for and gives the same two quotes each time. Only
  // the request that names the index, with "^" encoded as %5E, also gets the index quote.
  fake.server().route("GET", "/v8/finance/spark", testkit::Handler([](const testkit::RecordedRequest& r) {
                        // Every member up 1 percent, the index up 0.5.
                        std::string body = "{";
                        const bool index = r.query.find("%5EGSPC") != std::string::npos;
                        body += "\"BRK-B\":{\"close\":[101],\"previousClose\":100},\"MMM\":{\"close\":[202],"
                                "\"previousClose\":200}";
                        if (index) body += ",\"^GSPC\":{\"close\":[5025],\"previousClose\":5000}";
                        return Reply::json(body + "}");
                      }));
  auto client =
      IntradayMarketMapClient::build(fixtures::map_endpoints(fake.server().base_url()), fake.environment()).value();
  const auto map = fake.run(client->load_intraday_market_map(IntradayMarketMapIndex::Sp500, {}));
  ASSERT_TRUE(map.has_value()) << static_cast<int>(map.error().kind);
  // The 501 symbols go out in batches of 20: 25 full requests and one more for the last symbol. A
  // change of batch size changes this number.
  EXPECT_EQ(fake.count("/v8/finance/spark"), 26u);  // 500 members and the index
  EXPECT_EQ(map->member_count, 500);
  // The two members come back in each of the 26 answers but are counted once.
  EXPECT_EQ(map->coverage.quoted, 2);
  // 2 of 500 is a coverage of 0.004, far below 0.8.
  EXPECT_TRUE(map->stale);
  // The change is worked out from the close and the previous close: (5025 - 5000) / 5000 is 0.5
  // percent.
  EXPECT_EQ(map->index_change.to_plain_string(), "0.5");
  // The map keeps the ticker with a dot and stores the dashed form beside it. The quote arrives
  // under "BRK-B", so without this mapping BRK.B would stay unquoted.
  EXPECT_EQ(member(*map, "BRK.B").provider_ticker, "BRK-B");
  EXPECT_EQ(member(*map, "BRK.B").change_percent.to_plain_string(), "1");
  // Yahoo is asked for the share class as it spells it.
  bool asked = false;
  for (const auto& r : fake.server().requests()) asked = asked || r.query.find("BRK-B") != std::string::npos;
  EXPECT_TRUE(asked);

  const std::string written = kova::json::to_json(*map);
  // The failure message is cut to 300 characters because the written map holds 500 members.
  EXPECT_NE(written.find("\"weighting\":\"ivvHoldings\""), std::string::npos) << written.substr(0, 300);
  EXPECT_NE(written.find("\"holdingsAsOf\":\"Dec 16, 2026\""), std::string::npos);
}

}  // namespace
}  // namespace kova::provider::yfinance::imap
