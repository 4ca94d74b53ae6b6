// Instrument search: one row to one hit, the answer's hits in order, and the request.
#include <gtest/gtest.h>

#include "kova/provider/yfinance/convert.hpp"
#include "kova/provider/yfinance/search.hpp"
#include "yahoo_fake.hpp"

namespace kova::provider::yfinance {
namespace {

using testing::fixture_reply;
using testing::YahooFake;
using testkit::Reply;

// Sets just the symbol and type. The other fields stay unset, so each case adds only what it is
// about.
wire::SearchRow search_row(std::string symbol, std::string type = "EQUITY") {
  wire::SearchRow r;
  r.symbol = std::move(symbol);
  r.quote_type = std::move(type);
  return r;
}

TEST(YahooSearch, OneRowToOneHit) {
  // When id is empty the row must be dropped, and the fields after it are not looked at.
  struct Case {
    std::string name;
    wire::SearchRow row;
    std::string query;
    std::optional<std::string> id;  // none: no hit
    std::string display = "";
    std::string currency = "USD";
    std::uint16_t score = 0;
  };
  // Works on its own copy and returns it, so a row can be built and edited inside the const table.
  auto with = [](wire::SearchRow r, auto edit) {
    edit(r);
    return r;
  };
  // The score is 900 for an equal symbol, 700 for a symbol that starts with the query, 550 for a
  // name that does, and 350 otherwise. The first rule that fits wins, so a blank query gives 700
  // and not 900. The currency comes from the row, else from the exchange, else it is USD. The
  // display text is reduced to upper-case letters and cut at 16: "Deutsche Boerse Xetra!" gives
  // DEUTSCHEBOERSEXE.
  const Case cases[] = {
      {"exact symbol",
       with(search_row(" aapl "),
            [](auto& r) {
              r.exchange = "NMS";
              r.longname = "Apple Inc.";
            }),
       "AAPL", "equity:US:AAPL", "Apple Inc.", "USD", 900},
      {"symbol prefix", with(search_row("AAPLX"), [](auto& r) { r.exchange = "LSE"; }), "AAPL", "equity:LSE:AAPLX",
       "AAPLX", "GBP", 700},
      {"name prefix",
       with(search_row("XYZ"),
            [](auto& r) {
              // The name is compared without regard to case, so "Aapl" matches the query AAPL
              // although the symbol XYZ does not.
              r.shortname = "Aapl Holdings";
              r.exchange = "TOR";
            }),
       "AAPL", "equity:TOR:XYZ", "Aapl Holdings", "CAD", 550},
      {"anything else", with(search_row("MSFT", "etf"), [](auto& r) { r.currency = " usd "; }), "AAPL",
       "etf:GLOBAL:MSFT", "MSFT", "USD", 350},
      {"blank query: every symbol starts with it", search_row("MSFT"), "", "equity:GLOBAL:MSFT", "MSFT", "USD", 700},
      {"caret dropped", search_row("^NDX", "INDEX"), "", std::nullopt},
      {"equals sign dropped", search_row("EURUSD=X", "CURRENCY"), "", std::nullopt},
      {"option type dropped", search_row("AAPL240315C00170000", "OPTION"), "", std::nullopt},
      {"41 characters dropped", search_row(std::string(41, 'A')), "", std::nullopt},
      {"40 characters kept", search_row(std::string(40, 'A')), "", "equity:GLOBAL:" + std::string(40, 'A'),
       std::string(40, 'A'), "USD", 700},
      {"display text decides the exchange",
       with(search_row("ABC"), [](auto& r) { r.exch_disp = "Deutsche Boerse Xetra!"; }), "",
       "equity:DEUTSCHEBOERSEXE:ABC", "ABC", "USD", 700},
      {"blank long name does not fall back",
       with(search_row("ABC"),
            [](auto& r) {
              // A long name that is present but blank still hides the short one, and the symbol is
              // displayed instead.
              r.longname = "  ";
              r.shortname = "Short";
            }),
       "", "equity:GLOBAL:ABC", "ABC", "USD", 700},
      {"refused currency: the exchange decides",
       with(search_row("ABC"),
            [](auto& r) {
              // The dollar sign makes this an unusable code, so it is treated as absent and ASX
              // supplies AUD.
              r.currency = "U$D";
              r.exchange = "ASX";
            }),
       "", "equity:ASX:ABC", "ABC", "AUD", 700},
      {"crypto", search_row("BTC-USD", "CRYPTOCURRENCY"), "BTC-USD", "crypto:GLOBAL:BTC-USD", "BTC-USD", "USD", 900},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto hit = search_row_to_hit(c.row, c.query);
    // Stops the test on a mismatch, so past the next line both the hit and the expected id are
    // known to exist.
    ASSERT_EQ(hit.has_value(), c.id.has_value());
    if (!hit) continue;
    EXPECT_EQ(hit->instrument.id, *c.id);
    EXPECT_EQ(hit->instrument.display_name, c.display);
    EXPECT_EQ(hit->instrument.currency, c.currency);
    EXPECT_EQ(hit->score, c.score);
    // The provider symbol is the trimmed, upper-case form, not the text Yahoo sent: " aapl "
    // becomes AAPL in both fields.
    EXPECT_EQ(hit->provider_symbol, hit->instrument.symbol);
    EXPECT_EQ(hit->provider, ProviderId::YFinance);
    EXPECT_FALSE(hit->provider_dataset.has_value());
    // Holds even for rows that name no exchange at all.
    EXPECT_TRUE(hit->instrument.exchange.has_value());
    EXPECT_EQ(hit->instrument.contract_multiplier.to_plain_string(), "1");
  }
  // With nothing given the exchange is GLOBAL. Display text that has no usable characters gives an
  // empty string instead, so the fallback covers absent values only.
  EXPECT_EQ(normalize_exchange(std::nullopt, std::nullopt), "GLOBAL");
  EXPECT_EQ(normalize_exchange(std::string(" nyq "), std::string("NYSE")), "US");
  EXPECT_EQ(normalize_exchange(std::nullopt, std::string("!!!")), "");
}

// Search goes through the plain client without a session: no cookie page or crumb is served here,
// and the query below has no crumb.
TEST(YahooSearch, RequestAndHitsAgainstTheFake) {
  YahooFake fake;
  fake.server().route("GET", "/v1/finance/search", fixture_reply("search_apple.json"));
  struct Case {
    std::uint16_t limit;
    std::optional<domain::AssetClass> asset_class;
    std::string quotes_count;
    std::vector<std::string> symbols;
  };
  // The count sent to Yahoo is kept between 8 and 50, and the caller's limit is applied to the
  // answer afterwards. The last case shows the order: the only ETF is third in the answer, so
  // cutting to 1 before filtering by class would leave nothing. A limit of 0 still sends a request
  // but returns no hits.
  const Case cases[] = {
      {0, std::nullopt, "8", {}},
      {2, std::nullopt, "8", {"AAPL", "AAPL.MX"}},
      {200, std::nullopt, "50", {"AAPL", "AAPL.MX", "AAPU", "0R2V.L"}},
      {1, domain::AssetClass::Etf, "8", {"AAPU"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.limit);
    auto hits = fake.run(
        search_instruments(fake.client(), {"  aapl ", c.limit, c.asset_class}, async::CancellationToken()));
    ASSERT_TRUE(hits.has_value());
    std::vector<std::string> symbols;
    for (const auto& h : *hits) symbols.push_back(h.provider_symbol);
    EXPECT_EQ(symbols, c.symbols);
    // The text is sent as typed, with its spaces encoded and its case kept.
    EXPECT_EQ(fake.server().requests().back().query,
              "q=%20%20aapl%20&quotesCount=" + c.quotes_count +
                  "&newsCount=0&listsCount=0&enableFuzzyQuery=true&quotesQueryId=tss_match_phrase_query");
  }
  auto hits = fake.run(search_instruments(fake.client(), {"AAPL", 10, std::nullopt}, async::CancellationToken()));
  ASSERT_EQ(hits->size(), 4u);
  // The currency and exchange differ per hit, so each row is converted on its own and not by the
  // first one's values.
  EXPECT_EQ((*hits)[1].instrument.currency, "MXN");
  EXPECT_EQ((*hits)[1].instrument.exchange, "MEX");
  EXPECT_EQ((*hits)[3].instrument.currency, "GBP");
  EXPECT_EQ((*hits)[0].score, 900);
  EXPECT_EQ((*hits)[1].score, 700);
  EXPECT_EQ((*hits)[3].score, 350);
}

TEST(YahooSearch, FailuresOfTheRequest) {
  YahooFake fake;
  struct Case {
    Reply reply;
    ProviderErrorKind kind;
  };
  // Without a session a 401 has nothing to renew and counts as Unavailable, not Unauthorized. In
  // the third case row B has no quoteType, and that one row fails the whole answer, the good row A
  // included.
  const Case cases[] = {
      {Reply::status_only(401), ProviderErrorKind::Unavailable},
      {Reply::status_only(429), ProviderErrorKind::RateLimited},
      {Reply::json(R"({"quotes":[{"symbol":"A","quoteType":"EQUITY"},{"symbol":"B"}]})"),
       ProviderErrorKind::MalformedResponse},
      {Reply::json(R"({"quotes":[)"), ProviderErrorKind::MalformedResponse},
  };
  for (const auto& c : cases) {
    // The fake is shared by all cases, and each new route replaces the one before.
    fake.server().route("GET", "/v1/finance/search", Reply(c.reply));
    auto got = fake.run(search_instruments(fake.client(), {"a", 5, std::nullopt}, async::CancellationToken()));
    EXPECT_EQ(got.error(), (ProviderError{true, ProviderId::YFinance, c.kind}));
  }
  // An answer without a quotes list is a search that found nothing, not a malformed one.
  fake.server().route("GET", "/v1/finance/search", Reply::json(R"({"news":[]})"));
  EXPECT_TRUE(fake.run(search_instruments(fake.client(), {"a", 5, std::nullopt}, async::CancellationToken()))->empty());
  const auto before = fake.server().request_count();
  // Cancelled before the call starts, so the request must not leave at all; the unchanged count
  // below proves it.
  async::CancellationToken cancelled;
  cancelled.cancel();
  EXPECT_EQ(fake.run(search_instruments(fake.client(), {"a", 5, std::nullopt}, cancelled)).error().kind,
            ProviderErrorKind::Cancelled);
  EXPECT_EQ(fake.server().request_count(), before);
}

}  // namespace
}  // namespace kova::provider::yfinance
