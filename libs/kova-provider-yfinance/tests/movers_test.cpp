// Market movers: one screener row to one mover, and the three screeners against the fake.
#include <gtest/gtest.h>

#include "kova/provider/yfinance/movers.hpp"
#include "yahoo_fake.hpp"

namespace kova::provider::yfinance {
namespace {

using testing::fixture_reply;
using testing::YahooFake;
using testkit::Reply;

// Checks how one screener row becomes a mover or is dropped, and how three screener lists are
// joined into one snapshot or one error. Row cases start from a minimal valid row, change a field
// or two and compare the seven derived figures as one text. The snapshot cases run the real fetch
// against a fake server, where the three screeners share one path and are told apart by the query.
// The last test covers cancellation, a refused request and an empty list.
wire::OptNumber num(std::string plain_text) { return wire::Number{std::move(plain_text)}; }

// Prints an absent figure as "-", so that a missing value and a real 0 stay distinct in the
// expected texts.
std::string plain_text(const std::optional<kova::Decimal>& d) { return d ? d->to_plain_string() : "-"; }

TEST(YahooMovers, OneRowToOneMover) {
  // The least a row needs to be accepted: a symbol, a listed type and a price above zero. The
  // symbol is in lower case to show that the id gets it in upper case.
  const auto base = [] {
    wire::ScreenerRow r;
    r.symbol = "abc";
    r.quote_type = "EQUITY";
    r.regular_market_price = num("110");
    return r;
  };
  struct Case {
    std::string name;
    wire::ScreenerRow row;
    // previousClose, change, percent, volume, average, dollar, relative; "drop" for none
    std::string figures;
  };
  // Edits a fresh copy of the base row, so no case sees the changes of another.
  auto with = [&](auto edit) {
    auto r = base();
    edit(r);
    return r;
  };
  // Derived figures at price 110: against a previous close of 100 the change is 10 and the percent
  // 10. A stated change of 9.5 is kept, but the percent still comes from the price and stays 10. A
  // volume of 1000 gives a dollar volume of 110000, and over an average of 500 a relative volume
  // of 2. Volume 0 still gives a dollar volume of 0, while a negative volume leaves both derived
  // figures out.
  const Case cases[] = {
      {"derived change and percent", with([](auto& r) { r.regular_market_previous_close = num("100"); }),
       "100 10 10 - - - -"},
      {"change from the answer, percent derived", with([](auto& r) {
         r.regular_market_previous_close = num("100");
         r.regular_market_change = num("9.5");
       }),
       "100 9.5 10 - - - -"},
      {"previous close 0 is dropped, nothing derived", with([](auto& r) { r.regular_market_previous_close = num("0"); }),
       "- - - - - - -"},
      {"volume 0 is kept", with([](auto& r) { r.regular_market_volume = num("0"); }), "- - - 0 - 0 -"},
      {"negative volume counts as absent", with([](auto& r) {
         r.regular_market_volume = num("-5");
         r.average_daily_volume_10_day = num("10");
       }),
       "- - - - 10 - -"},
      {"ten-day average 0 falls to three months", with([](auto& r) {
         r.regular_market_volume = num("1000");
         r.average_daily_volume_10_day = num("0");
         r.average_daily_volume_3_month = num("500");
       }),
       "- - - 1000 500 110000 2"},
      {"price 0 drops the quote", with([](auto& r) { r.regular_market_price = num("0"); }), "drop"},
      {"no price drops the quote", with([](auto& r) { r.regular_market_price.reset(); }), "drop"},
      {"mutual fund dropped", with([](auto& r) { r.quote_type = "MUTUALFUND"; }), "drop"},
      {"bad symbol dropped", with([](auto& r) { r.symbol = "A B"; }), "drop"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto mover = screener_row_to_mover(c.row);
    if (c.figures == "drop") {
      EXPECT_FALSE(mover.has_value());
      continue;
    }
    ASSERT_TRUE(mover.has_value());
    // Same order as the comment on the figures field: previous close, change, percent, volume,
    // average, dollar, relative.
    EXPECT_EQ(plain_text(mover->previous_close) + " " + plain_text(mover->change_amount) + " " +
                  plain_text(mover->change_percent) + " " + plain_text(mover->volume) + " " +
                  plain_text(mover->average_volume) + " " + plain_text(mover->dollar_volume) + " " +
                  plain_text(mover->relative_volume),
              c.figures);
    // Without an exchange the id falls back to GLOBAL, and without a currency the instrument gets
    // USD.
    EXPECT_EQ(mover->instrument.id, "equity:GLOBAL:ABC");
    EXPECT_EQ(mover->instrument.currency, "USD");
    EXPECT_FALSE(mover->exchange.has_value());
  }

  // A row with untidy text: the type has spaces around it, the short name is blank, the long name
  // is 300 characters and the currency is no three-letter code.
  auto named = base();
  named.quote_type = " etf ";
  named.exchange = "NMS";
  named.full_exchange_name = "NasdaqGS";
  named.short_name = "   ";
  named.long_name = std::string(300, 'L');
  named.currency = "dollars";
  auto mover = screener_row_to_mover(named);
  ASSERT_TRUE(mover.has_value());
  // The exchange code leads to US in the id, while the exchange shown is the full name.
  EXPECT_EQ(mover->instrument.id, "etf:US:ABC");
  EXPECT_EQ(mover->instrument.asset_class, domain::AssetClass::Etf);
  EXPECT_EQ(mover->exchange, "NasdaqGS");
  EXPECT_EQ(mover->instrument.exchange, "NasdaqGS");
  // The blank short name is passed over for the long one, which is cut to 200 characters.
  EXPECT_EQ(mover->instrument.display_name, std::string(200, 'L'));
  EXPECT_EQ(mover->instrument.currency, "USD");
  // A control character left after trimming makes the whole text count as absent; the character is
  // not just removed. Text that is merely too long is cut, here from 100 to 80.
  EXPECT_EQ(clean_exchange_text(std::string("  NYSE\x01 ")), std::nullopt);
  EXPECT_EQ(clean_exchange_text(std::string(100, 'x'))->size(), 80u);
}

TEST(YahooMovers, ThreeScreenersMakeOneSnapshot) {
  YahooFake fake;
  fake.server().route("GET", "/v1/finance/screener/predefined/saved", [](const testkit::RecordedRequest& r) {
    for (const char* id : {"day_gainers", "day_losers", "most_actives"}) {
      if (r.query.find(std::string("scrIds=") + id) != std::string::npos) {
        return fixture_reply(std::string("screener_") + id + ".json");
      }
    }
    // Reached only if the request names none of the three screeners; the failed answer would then
    // fail the whole snapshot.
    return Reply::status_only(400);
  });
  auto snapshot = fake.run(fetch_market_movers(fake.client(), async::CancellationToken()));
  ASSERT_TRUE(snapshot.has_value());
  ASSERT_EQ(snapshot->gainers.size(), 2u);
  EXPECT_EQ(snapshot->gainers[0].instrument.id, "equity:US:SMCI");
  EXPECT_EQ(plain_text(snapshot->gainers[0].change_percent), "10");
  EXPECT_EQ(plain_text(snapshot->gainers[0].relative_volume), "2");
  EXPECT_EQ(snapshot->gainers[1].instrument.id, "etf:US:SOXL");
  EXPECT_EQ(snapshot->gainers[1].instrument.display_name, "Direxion Daily Semiconductor Bull 3X Shares");
  ASSERT_EQ(snapshot->losers.size(), 1u);
  // A dollar volume of 0 is a figure of its own and prints as 0, not as "-".
  EXPECT_EQ(plain_text(snapshot->losers[0].dollar_volume), "0");
  // One empty list is accepted as long as the others hold movers; three empty ones are an error,
  // as the next test shows.
  EXPECT_TRUE(snapshot->most_active.empty());
  EXPECT_EQ(snapshot->provider, ProviderId::YFinance);
  // A fixed instant is expected, so the snapshot's time cannot come from the machine's clock.
  EXPECT_EQ(snapshot->generated_at, kova::timetext::parse_rfc3339("2024-03-05T23:30:00Z").value());
  const auto seen = fake.server().requests();
  // One request per screener and no repeats.
  ASSERT_EQ(seen.size(), 3u);
  for (const auto& r : seen) {
    EXPECT_TRUE(r.query.starts_with("formatted=false&scrIds=")) << r.query;
    EXPECT_TRUE(r.query.ends_with("&count=250&start=0")) << r.query;
    // The screeners are asked without a session cookie.
    EXPECT_FALSE(r.header("Cookie").has_value());
  }
}

TEST(YahooMovers, OneFailingScreenerFailsTheSnapshot) {
  struct Case {
    std::string name;
    // The answer for day_losers; the other two screeners get the reply in the next field.
    Reply losers;
    Reply others;
    ProviderErrorKind kind;
  };
  const Case cases[] = {
      {"one 503", Reply::status_only(503), fixture_reply("screener_day_gainers.json"), ProviderErrorKind::Unavailable},
      {"one 429", Reply::status_only(429), fixture_reply("screener_day_gainers.json"), ProviderErrorKind::RateLimited},
      {"empty result list", Reply::json(R"({"finance":{"result":[]}})"), fixture_reply("screener_day_gainers.json"),
       ProviderErrorKind::MalformedResponse},
      {"three empty lists", fixture_reply("screener_most_actives.json"), fixture_reply("screener_most_actives.json"),
       ProviderErrorKind::MalformedResponse},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    YahooFake fake;
    // Copied so that the handler owns its replies and does not lean on the loop's case.
    const Reply losers = c.losers;
    const Reply others = c.others;
    fake.server().route("GET", "/v1/finance/screener/predefined/saved", [=](const testkit::RecordedRequest& r) {
      return r.query.find("day_losers") != std::string::npos ? losers : others;
    });
    auto got = fake.run(fetch_market_movers(fake.client(), async::CancellationToken()));
    ASSERT_FALSE(got.has_value());
    // The snapshot carries the failing screener's own kind, with nothing returned from the two
    // that succeeded. In the last case each list reads well on its own, and the error comes from
    // the three being empty together.
    EXPECT_EQ(got.error(), (ProviderError{true, ProviderId::YFinance, c.kind}));
  }
}

TEST(YahooMovers, PredefinedScreenerRequestEdges) {
  YahooFake fake;
  async::CancellationToken cancelled;
  cancelled.cancel();
  EXPECT_EQ(fake.run(fetch_market_movers(fake.client(), cancelled)).error().kind, ProviderErrorKind::Cancelled);
  // A token cancelled beforehand stops the fetch before a single request goes out.
  EXPECT_EQ(fake.server().request_count(), 0u);

  // 401 is Unavailable here: no session, no retry.
  fake.server().route("GET", "/v1/finance/screener/predefined/saved", Reply::status_only(401));
  EXPECT_EQ(fake.run(fetch_predefined_screener(fake.client(), "day_gainers", async::CancellationToken())).error(),
            (ProviderError{true, ProviderId::YFinance, ProviderErrorKind::Unavailable}));
  // The cancelled fetch above added nothing to this count, so it is the one refused request, not
  // repeated.
  EXPECT_EQ(fake.server().request_count(), 1u);

  // A first result with no quotes is an empty list, not an error.
  fake.server().route("GET", "/v1/finance/screener/predefined/saved",
                      Reply::json(R"({"finance":{"result":[{"quotes":[]}],"error":null}})"));
  auto empty = fake.run(fetch_predefined_screener(fake.client(), "day_gainers", async::CancellationToken()));
  ASSERT_TRUE(empty.has_value());
  // A single screener may come back empty; only the joined snapshot treats emptiness as an error.
  EXPECT_TRUE(empty->empty());

  // One screener rate-limited while the other two never answer: the join ends with it.
  fake.server().route("GET", "/v1/finance/screener/predefined/saved", [](const testkit::RecordedRequest& r) {
    if (r.query.find("day_losers") != std::string::npos) return Reply::status_only(429);
    return Reply{.never = true};
  });
  // The two unanswered requests would hold a join that waits for all three, so returning here
  // depends on the first error ending it.
  EXPECT_EQ(fake.run(fetch_market_movers(fake.client(), async::CancellationToken())).error().kind,
            ProviderErrorKind::RateLimited);
}

}  // namespace
}  // namespace kova::provider::yfinance
