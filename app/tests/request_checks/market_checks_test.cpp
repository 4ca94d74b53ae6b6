// The market request checks, rule by rule, and the merge of the two instrument searches.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "market/market.hpp"
#include "request_checks/market_checks.hpp"

namespace kova::app::commands {
namespace {

// Feeds the market validators requests that differ from an accepted one in a chosen way and
// compares the yes-or-no answer with the expected one. The instrument and screener tests do this
// from tables: a case holds a name, a change and a verdict, and the loop applies the change to a
// fresh value, so no case sees what another did. The overview and movers tests build their
// requests through small lambdas instead. The last test leaves the validators and checks how hits
// from the catalogue and the directory are joined, ordered and cut.
domain::Instrument apple() {
  domain::Instrument i;
  i.id = "equity:XNAS:AAPL";
  i.symbol = "AAPL";
  i.display_name = "Apple Inc.";
  i.currency = "USD";
  i.exchange = "NASDAQ";
  return i;
}

TEST(MarketChecks, InstrumentRules) {
  struct Case {
    const char* name;
    // The change gets the three arguments of the validator by reference, so one table can cover
    // the instrument, the provider symbol and the dataset.
    std::function<void(domain::Instrument&, std::string&, std::optional<std::string>&)> change;
    bool valid;
  };
  // Length limits come in pairs around the edge: a symbol of 40 passes and one of 41 fails. The
  // provider symbol is checked as well as the instrument's own, which is why "EURUSD=X" is refused
  // there while the instrument stays untouched.
  const Case cases[] = {
      {"as given", [](auto&, auto&, auto&) {}, true},
      {"bond", [](auto& i, auto&, auto&) { i.asset_class = domain::AssetClass::Bond; }, false},
      {"option", [](auto& i, auto&, auto&) { i.asset_class = domain::AssetClass::Option; }, false},
      {"crypto", [](auto& i, auto&, auto&) { i.asset_class = domain::AssetClass::Crypto; }, true},
      {"symbol of 40", [](auto& i, auto&, auto&) { i.symbol = std::string(40, 'A'); }, true},
      {"symbol of 41", [](auto& i, auto&, auto&) { i.symbol = std::string(41, 'A'); }, false},
      {"dot slash colon", [](auto& i, auto&, auto&) { i.symbol = "BRK.B/X:Y_Z-1"; }, true},
      {"caret", [](auto& i, auto&, auto&) { i.symbol = "^GSPC"; }, false},
      {"equals", [](auto&, auto& p, auto&) { p = "EURUSD=X"; }, false},
      {"trailing blank", [](auto& i, auto&, auto&) { i.symbol = "AAPL "; }, false},
      {"empty provider symbol", [](auto&, auto& p, auto&) { p.clear(); }, false},
      {"display name of 200 bytes in 100 characters",
       [](auto& i, auto&, auto&) {
         i.display_name.clear();
         // Each pass appends one character that takes two bytes in UTF-8, so 100 passes give
         // exactly 200 bytes. Together with the refused name of 201 bytes this puts the limit at
         // 200. The bytes lie above 0x7F and must not be taken for control characters, unlike the
         // encoded C1 control in a later case.
         for (int k = 0; k < 100; ++k) i.display_name += "\xC3\xA9";
       },
       true},
      {"display name of 201 bytes", [](auto& i, auto&, auto&) { i.display_name = std::string(201, 'a'); }, false},
      {"empty display name", [](auto& i, auto&, auto&) { i.display_name.clear(); }, false},
      {"control in name", [](auto& i, auto&, auto&) { i.display_name = "A\x01"; }, false},
      {"C1 control in name", [](auto& i, auto&, auto&) { i.display_name = "A\xC2\x85"; }, false},
      {"zero multiplier", [](auto& i, auto&, auto&) { i.contract_multiplier = Decimal(0); }, false},
      {"empty exchange", [](auto& i, auto&, auto&) { i.exchange = ""; }, true},
      {"tab in exchange", [](auto& i, auto&, auto&) { i.exchange = "NAS\tDAQ"; }, false},
      {"exchange of 81", [](auto& i, auto&, auto&) { i.exchange = std::string(81, 'X'); }, false},
      {"dataset equities", [](auto&, auto&, auto& d) { d = "equities"; }, true},
      {"dataset FX1", [](auto&, auto&, auto& d) { d = "FX1"; }, false},
      {"dataset Equities", [](auto&, auto&, auto& d) { d = "Equities"; }, false},
  };
  for (const auto& c : cases) {
    // Names the case in a failure message; without it every row would report the same line.
    SCOPED_TRACE(c.name);
    auto instrument = apple();
    std::string provider_symbol = "AAPL";
    // Starts without a value, so the cases that leave it alone also show that a dataset is
    // optional.
    std::optional<std::string> dataset;
    c.change(instrument, provider_symbol, dataset);
    EXPECT_EQ(instrument_request_valid(instrument, provider_symbol, dataset), c.valid);
  }
}

TEST(MarketChecks, OverviewRules) {
  // Builds an index item with the optional fields left empty; the bond and dataset cases below set
  // one of them afterwards.
  auto item = [](std::string symbol, std::string label) {
    return domain::MarketOverviewItemRequest{domain::MarketOverviewSection::Index, std::move(symbol), std::move(label),
                                             {}, {}, {}};
  };
  // The blanks around the symbol are accepted here, whereas the instrument check above refuses
  // "AAPL " with its trailing blank. Keep the two rules apart when sharing code between them.
  EXPECT_TRUE(market_overview_request_valid({{item(" SPY ", "S&P 500")}}));  // trimmed symbol
  EXPECT_FALSE(market_overview_request_valid({}));
  // An overview holds 1 to 24 items: none and 25 are refused, 24 pass. The items are copies of one
  // another, so repeated symbols are no reason to refuse.
  EXPECT_FALSE(market_overview_request_valid({std::vector(25, item("SPY", "x"))}));
  EXPECT_TRUE(market_overview_request_valid({std::vector(24, item("SPY", "x"))}));
  // A label of blanks counts as empty, so length alone is not enough to accept it.
  EXPECT_FALSE(market_overview_request_valid({{item("SPY", "  ")}}));
  EXPECT_FALSE(market_overview_request_valid({{item("SPY", std::string(81, 'x'))}}));
  EXPECT_FALSE(market_overview_request_valid({{item("^VIX", "VIX")}}));
  auto bond = item("TLT", "Bonds");
  bond.asset_class = domain::AssetClass::Bond;
  EXPECT_FALSE(market_overview_request_valid({{bond}}));
  auto dataset = item("GLD", "Gold");
  dataset.provider_dataset = "Etf";
  EXPECT_FALSE(market_overview_request_valid({{dataset}}));
}

TEST(MarketChecks, MoversRules) {
  // Takes the caps as optional text, so a case can leave out either bound. The text has to parse
  // as a decimal, because the result is read without a check; "-1" does parse, and refusing it is
  // left to the validator.
  auto movers = [](std::uint16_t limit, std::optional<const char*> min, std::optional<const char*> max) {
    domain::MarketMoversRequest r;
    r.limit = limit;
    if (min) r.minimum_market_cap = *Decimal::parse(*min);
    if (max) r.maximum_market_cap = *Decimal::parse(*max);
    return market_movers_request_valid(r);
  };
  EXPECT_TRUE(movers(25, {}, {}));
  // The limit is not a plain range: 30 is refused although 25 and 100 both pass.
  EXPECT_FALSE(movers(30, {}, {}));
  // Zero is a permitted cap and the two bounds may be equal; the next line fails because the
  // minimum 2 exceeds the maximum 1.
  EXPECT_TRUE(movers(100, "0", "0"));
  EXPECT_FALSE(movers(15, "2", "1"));
  EXPECT_FALSE(movers(15, "-1", {}));
  EXPECT_FALSE(movers(15, {}, "-1"));
}

TEST(MarketChecks, ScreenerRules) {
  auto base = [] {
    domain::EquityScreenerRequest r;
    r.request_id = "screen-1";
    r.page = 1;
    r.page_size = 50;
    r.currency = "USD";
    return r;
  };
  // Sets a minimum and no maximum, so the accepted case of 16 filters also shows that one bound is
  // enough for a range.
  auto range = [](std::string id) {
    domain::EquityScreenerFilter f;
    f.id = std::move(id);
    f.field = domain::EquityScreenerFilterField::MarketCap;
    f.kind = domain::EquityScreenerFilterKind::Range;
    f.minimum = Decimal(1);
    return f;
  };
  // The id is fixed, so a request can take one filter from here; a second would break the rule
  // against repeated ids.
  auto list = [](domain::EquityScreenerFilterField field, std::vector<std::string> values) {
    domain::EquityScreenerFilter f;
    f.id = "list";
    f.field = field;
    f.kind = domain::EquityScreenerFilterKind::List;
    f.values = std::move(values);
    return f;
  };
  using F = domain::EquityScreenerFilterField;
  struct Case {
    const char* name;
    std::function<void(domain::EquityScreenerRequest&)> change;
    bool valid;
  };
  // The filters in the 16 and 17 cases get ids f0, f1 and so on, so the count alone decides. They
  // share one field, which shows that a field may be filtered more than once. Range and list
  // filters differ on exclusion: an excluded sector list passes, an excluded range does not.
  const Case cases[] = {
      {"as given", [](auto&) {}, true},
      {"page 0", [](auto& r) { r.page = 0; }, false},
      {"page 1001", [](auto& r) { r.page = 1001; }, false},
      {"page size 200", [](auto& r) { r.page_size = 200; }, false},
      {"currency usd", [](auto& r) { r.currency = "usd"; }, false},
      {"request id with a dot", [](auto& r) { r.request_id = "a.b"; }, false},
      {"request id of 81", [](auto& r) { r.request_id = std::string(81, 'a'); }, false},
      {"17 filters", [&](auto& r) { for (int k = 0; k < 17; ++k) r.filters.push_back(range("f" + std::to_string(k))); }, false},
      {"16 filters", [&](auto& r) { for (int k = 0; k < 16; ++k) r.filters.push_back(range("f" + std::to_string(k))); }, true},
      {"repeated id", [&](auto& r) { r.filters = {range("a"), range("a")}; }, false},
      {"range without bounds", [&](auto& r) { auto f = range("a"); f.minimum.reset(); r.filters = {f}; }, false},
      {"range excluded", [&](auto& r) { auto f = range("a"); f.exclude = true; r.filters = {f}; }, false},
      {"range as list", [&](auto& r) { auto f = range("a"); f.kind = domain::EquityScreenerFilterKind::List; r.filters = {f}; }, false},
      {"bound beyond 10^18", [&](auto& r) { auto f = range("a"); f.minimum = *Decimal::parse("1000000000000000001"); r.filters = {f}; }, false},
      {"sector list", [&](auto& r) { r.filters = {list(F::Sector, {"Technology", "Energy"})}; }, true},
      {"sector list excluded", [&](auto& r) { auto f = list(F::Sector, {"Energy"}); f.exclude = true; r.filters = {f}; }, true},
      {"sector as range", [&](auto& r) { auto f = list(F::Sector, {"Energy"}); f.kind = domain::EquityScreenerFilterKind::Range; r.filters = {f}; }, false},
      {"unknown sector", [&](auto& r) { r.filters = {list(F::Sector, {"Tech"})}; }, false},
      {"four venues", [&](auto& r) { r.filters = {list(F::Venue, {"NYSE", "NASDAQ", "NYSE American", "NYSE"})}; }, false},
      {"industry", [&](auto& r) { r.filters = {list(F::Industry, {"Semiconductors"})}; }, true},
      {"empty list", [&](auto& r) { r.filters = {list(F::Industry, {})}; }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = base();
    c.change(r);
    EXPECT_EQ(equity_screener_request_valid(r), c.valid);
  }
}

TEST(SearchMerge, CatalogueFirstThenScoreTierAndKey) {
  // The provider symbol repeats the symbol; the number paired with each hit below is its match
  // tier, where lower is better.
  auto hit = [](const char* symbol, domain::AssetClass asset_class, std::uint16_t score, domain::ProviderId provider) {
    domain::InstrumentSearchHit h;
    h.instrument.symbol = symbol;
    h.instrument.asset_class = asset_class;
    h.provider = provider;
    h.provider_symbol = symbol;
    h.score = score;
    return h;
  };
  using domain::AssetClass;
  using domain::ProviderId;
  const auto lse = ProviderId::LondonStrategicEdge;
  const auto yahoo = ProviderId::YFinance;
  // Equal score and tier: the catalogue's hit stays.
  auto merged = merge_search_hits({{hit("AAPL", AssetClass::Equity, 900, lse), 0}},
                                  {{hit("AAPL", AssetClass::Equity, 900, yahoo), 0}}, 10);
  ASSERT_EQ(merged.size(), 1u);
  EXPECT_EQ(merged[0].provider, lse);
  // A higher directory score wins the key.
  merged = merge_search_hits({{hit("AAPL", AssetClass::Equity, 700, lse), 0}},
                             {{hit("AAPL", AssetClass::Equity, 900, yahoo), 0}}, 10);
  ASSERT_EQ(merged.size(), 1u);
  EXPECT_EQ(merged[0].provider, yahoo);
  // One symbol as an equity and an ETF: two hits; equal scores ordered by tier; cut to the limit.
  merged = merge_search_hits({{hit("SPYX", AssetClass::Equity, 500, lse), 1}, {hit("SPY", AssetClass::Equity, 500, lse), 2}},
                             {{hit("SPY", AssetClass::Etf, 500, yahoo), 0}}, 2);
  // Symbol and asset class together form the key, so SPY stays as two hits. All three score 500,
  // which leaves the tiers to order them: the ETF (0), SPYX (1), the SPY equity (2). The limit of
  // 2 then drops the last.
  ASSERT_EQ(merged.size(), 2u);
  EXPECT_EQ(merged[0].instrument.asset_class, AssetClass::Etf);
  EXPECT_EQ(merged[1].instrument.symbol, "SPYX");
  // Tier 0 is the whole symbol, 1 a symbol that begins with the query, 2 one that merely contains
  // it. Case and the blank before the query do not count.
  EXPECT_EQ(match_tier(hit("AAPL", AssetClass::Equity, 1, lse), " aapl"), 0);
  EXPECT_EQ(match_tier(hit("AAPLX", AssetClass::Equity, 1, lse), "aapl"), 1);
  EXPECT_EQ(match_tier(hit("XAAPL", AssetClass::Equity, 1, lse), "aapl"), 2);
}

}  // namespace
}  // namespace kova::app::commands
