// Catalogue rows to instruments and macro series, and the search ranking.
#include <gtest/gtest.h>

#include "kova/provider/lse/catalogue.hpp"
#include "test_support.hpp"

namespace kova::provider::lse {
namespace {

// Vendor catalogue rows are turned into instruments or macro series, and the instruments are then
// searched. This helper fills just the dataset and symbol, and the tests add other fields where a
// mapping depends on them. REST rows and stream rows go through separate functions with their own
// rules, yet both give ids of the form class:venue:symbol. A row that doesn't fit gives an empty
// result, so callers have to check before they use it. The search test feeds mapped rows into the
// ranking, so it relies on the mapping as well.
CatalogRow row(std::string dataset, std::string symbol) {
  CatalogRow r;
  r.dataset = std::move(dataset);
  r.symbol = std::move(symbol);
  return r;
}

TEST(LseCatalogue, RowsMapToInstruments) {
  struct Case {
    const char* name;
    CatalogRow row;
    const char* id;  // nullptr: no instrument
    const char* symbol;
    const char* currency;
    const char* exchange;
  };
  // The row is taken by value, changed and returned, so optional fields can be set inside the
  // table's initializer.
  auto with = [](CatalogRow r, auto f) {
    f(r);
    return r;
  };
  // The venue in the id and the exchange field can differ: the VOD row has LN in its id, from the
  // country name, but LSE as its exchange. Pairs lose their separator, so "EUR/USD" becomes
  // EURUSD. A commodity written as a pair goes under OTC, a plain name under CMDTY.
  const Case cases[] = {
      {"stock with blanks and a dot", with(row(" Stocks ", "brk.b"), [](auto& r) { r.country = "US"; }),
       "equity:US:BRK.B", "BRK.B", "USD", "US"},
      {"index by compact symbol", row("indices", "^VIX"), "index:CBOE:VIX", "VIX", "USD", "CBOE"},
      {"index from the vendor's symbol", row("indices", "SPX500_USD"), "index:CBOE:SPX", "SPX", "USD", "CBOE"},
      {"forex pair", row("forex", "EUR/USD"), "currency:FX1:EURUSD", "EURUSD", "USD", "FX1"},
      {"commodity pair", row("commodities", "XAU/USD"), "commodity:OTC:XAUUSD", "XAUUSD", "USD", "OTC"},
      {"commodity name", row("commodities", "GOLD"), "commodity:CMDTY:GOLD", "GOLD", "USD", "CMDTY"},
      {"country name and exchange",
       with(row("stocks", "VOD"),
            [](auto& r) {
              r.country_name = "United Kingdom";
              r.exchange = "lse";
              r.currency = "gbp";
            }),
       "equity:LN:VOD", "VOD", "GBP", "LSE"},
      {"eurex future", row("eurex", "FDAX"), "future:EUREX:FDAX", "FDAX", "USD", "EUREX"},
      {"crypto", row("crypto", "BTC-USD"), "crypto:GLOBAL:BTCUSD", "BTCUSD", "USD", "GLOBAL"},
      {"options dataset", row("options", "AAPL"), nullptr, nullptr, nullptr, nullptr},
      {"bond dataset", row("bond", "US10Y"), nullptr, nullptr, nullptr, nullptr},
      {"economics dataset", row("economics", "us_cpi"), nullptr, nullptr, nullptr, nullptr},
      {"symbol with a blank inside", row("stocks", "A B"), nullptr, nullptr, nullptr, nullptr},
      {"blank symbol", row("stocks", "  "), nullptr, nullptr, nullptr, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = catalog_row_to_instrument(c.row);
    if (!c.id) {
      EXPECT_FALSE(out);
      // Refused rows hold null pointers for the other expectations, so they must not reach the
      // comparisons below.
      continue;
    }
    ASSERT_TRUE(out);
    EXPECT_EQ(out->instrument.id, c.id);
    EXPECT_EQ(out->instrument.symbol, c.symbol);
    EXPECT_EQ(out->instrument.currency, c.currency);
    EXPECT_EQ(out->instrument.exchange, c.exchange);
    // The multiplier is 1 for each mapped row, the FDAX future included.
    EXPECT_EQ(out->instrument.contract_multiplier.to_string(), "1");
  }
  auto brk = catalog_row_to_instrument(row(" Stocks ", "brk.b"));
  ASSERT_TRUE(brk);
  // Blanks are trimmed and case is folded, but the dot stays; the dataset goes the other way, to
  // lower case.
  EXPECT_EQ(brk->provider_symbol, "BRK.B");
  EXPECT_EQ(brk->provider_dataset, "stocks");
  // The row sets no name, so the symbol is shown instead.
  EXPECT_EQ(brk->instrument.display_name, "BRK.B");
  EXPECT_EQ(brk->instrument.id, "equity:GLOBAL:BRK.B");  // no country: the class's fallback
}

TEST(LseCatalogue, StreamRowsMapThroughTheirOwnTables) {
  struct Case {
    WebSocketCatalogRow row;
    const char* id;
    const char* currency;
  };
  // Without a third value the symbol's suffix decides: ".L" gives LN and GBP, ".DE" gives GR and
  // EUR, and the suffix stays in the symbol. "EUR/USD" has neither suffix nor third value, so
  // nothing is guessed. The EUR/GBP row shows that a pair's currency is its second half. "Options"
  // in the second place or "bonds" in the third refuses the row.
  const Case cases[] = {
      {{"VOD.L", std::nullopt, std::nullopt}, "equity:LN:VOD.L", "GBP"},
      {{"SAP.DE", std::nullopt, std::nullopt}, "equity:GR:SAP.DE", "EUR"},
      {{"AAPL", std::nullopt, "stocks"}, "equity:US:AAPL", "USD"},
      {{"BTC/USD", std::nullopt, "Crypto"}, "crypto:GLOBAL:BTCUSD", "USD"},
      {{"EUR/GBP", std::nullopt, "forex"}, "currency:FX1:EURGBP", "GBP"},
      {{"EUR/USD", std::nullopt, std::nullopt}, nullptr, nullptr},
      {{"X", "Options", std::nullopt}, nullptr, nullptr},
      {{"X", std::nullopt, "bonds"}, nullptr, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.row.symbol);
    auto out = stream_catalog_row_to_instrument(c.row);
    if (!c.id) {
      EXPECT_FALSE(out);
      continue;
    }
    ASSERT_TRUE(out);
    EXPECT_EQ(out->instrument.id, c.id);
    EXPECT_EQ(out->instrument.currency, c.currency);
  }
}

TEST(LseCatalogue, EconomicsRowsBecomeMacroSeries) {
  // The dataset is trimmed and matched without regard to case, and the symbol becomes the
  // lower-case id.
  auto r = row(" Economics ", "US_CPI");
  r.name = "";
  r.category = " Inflation ";
  r.country = "us";
  r.frequency = "Monthly";
  r.last_tick = "2024-05-31T12:00:00Z";
  auto series = catalog_row_to_macro_series(r);
  ASSERT_TRUE(series);
  EXPECT_EQ(series->id, "us_cpi");
  // The category, trimmed, stands in as the name.
  EXPECT_EQ(series->name, "Inflation");
  EXPECT_EQ(series->country, "US");
  EXPECT_EQ(series->frequency, "monthly");
  // Just the date part of the last tick is kept.
  EXPECT_EQ(series->last_date, "2024-05-31");
  // The dataset word has to match in full; "economic" is not enough.
  EXPECT_FALSE(catalog_row_to_macro_series(row("economic", "us_cpi")));
  // An underscore is allowed in an id but a hyphen is not, and 21 characters are too many.
  EXPECT_FALSE(catalog_row_to_macro_series(row("economics", "us-cpi")));
  EXPECT_FALSE(catalog_row_to_macro_series(row("economics", std::string(21, 'a'))));
  EXPECT_EQ(catalog_row_to_macro_series(row("economics", "gdp"))->last_date, "");
  auto blank = catalog_row_to_macro_series(row("economics", "   "));  // an empty id passes
  ASSERT_TRUE(blank);
  EXPECT_EQ(blank->id, "");
}

TEST(LseCatalogue, SearchMatchesWordsAndRanksStably) {
  std::vector<RealtimeInstrument> catalogue;
  // Tuples built from string literals all deduce to the same type of three char pointers, which
  // the braced list needs.
  for (auto [dataset, symbol, name] : {std::tuple{"stocks", "AAPL", "Apple Inc."}, std::tuple{"stocks", "AAPB", "Other"},
                                       std::tuple{"stocks", "AAPC", "Third"}, std::tuple{"stocks", "BRK.B", "Berkshire"},
                                       std::tuple{"etf", "XAAPL", "Tracker"}}) {
    auto r = row(dataset, symbol);
    r.name = name;
    // The result is dereferenced unchecked, so each row added to this list must map to an
    // instrument.
    catalogue.push_back(*catalog_row_to_instrument(r));
  }
  auto symbols = [](const std::vector<domain::InstrumentSearchHit>& hits) {
    std::vector<std::string> out;
    // Symbol and score are joined into one string, so a single comparison covers membership, order
    // and score.
    for (const auto& h : hits) out.push_back(h.instrument.symbol + "/" + std::to_string(h.score));
    return out;
  };
  EXPECT_EQ(symbols(search_instruments(catalogue, {"apple inc", 10, std::nullopt})),
            (std::vector<std::string>{"AAPL/600"}));
  // The dot is ignored when matching, so "brkb" finds BRK.B, though only with 400.
  EXPECT_EQ(symbols(search_instruments(catalogue, {"brkb", 10, std::nullopt})), (std::vector<std::string>{"BRK.B/400"}));
  // Equal scores keep catalogue order: AAPL stays ahead of AAPB, which sorting by symbol would
  // reverse. A symbol that starts with the query scores 800, one that merely contains it 400.
  EXPECT_EQ(symbols(search_instruments(catalogue, {" aap ", 10, std::nullopt})),
            (std::vector<std::string>{"AAPL/800", "AAPB/800", "AAPC/800", "XAAPL/400"}));
  // An exact symbol scores 1000, above the 800 for a prefix.
  EXPECT_EQ(symbols(search_instruments(catalogue, {"aapl", 10, std::nullopt})),
            (std::vector<std::string>{"AAPL/1000", "XAAPL/400"}));
  // The class filter drops the Etf row, and the limit of 2 then cuts the third equal score.
  EXPECT_EQ(symbols(search_instruments(catalogue, {"aap", 2, AssetClass::Equity})),
            (std::vector<std::string>{"AAPL/800", "AAPB/800"}));
  EXPECT_TRUE(search_instruments(catalogue, {"aapl", 0, std::nullopt}).empty());
  // A blank query finds nothing rather than everything.
  EXPECT_TRUE(search_instruments(catalogue, {"   ", 5, std::nullopt}).empty());
  // The key joins class and symbol, so the same symbol in two classes gives two keys.
  EXPECT_EQ(merge_key(catalogue[4]), "Etf:XAAPL");
}

}  // namespace
}  // namespace kova::provider::lse
