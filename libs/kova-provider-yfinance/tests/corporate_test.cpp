// Corporate events: dividends and splits from chart events, earnings dates from the page.
#include <gtest/gtest.h>

#include "kova/json/parse.hpp"
#include "kova/log/log.hpp"
#include "kova/provider/yfinance/corporate.hpp"
#include "yahoo_fake.hpp"

namespace kova::provider::yfinance::corporate {
namespace {

using std::chrono::year_month_day;
using testing::fixture;
using testing::fixture_reply;
using testing::YahooFake;
using testkit::Reply;

// Exercises dividend, split and earnings-date reading at two levels. The parsers first run alone
// on fixture files and short inline answers; the fetch functions then run against a fake server
// whose recorded requests show what was sent. Parsed results are compared by position, so the
// tests fix the order of entries as well as their values. Routes have to be set before the fetch
// that uses them, and the earnings fetch makes a cookie request ahead of the page request.
year_month_day ymd(int y, unsigned m, unsigned d) {
  return year_month_day{std::chrono::year{y}, std::chrono::month{m}, std::chrono::day{d}};
}

// Turns an absent amount into "-", so one string comparison covers both presence and value. It
// also compares the written digits, which tells "3.10" from "3.1".
std::string text(const std::optional<kova::Decimal>& d) { return d ? d->to_string() : "-"; }

// Malformed JSON fails here at value(), so the inline answers below must be valid JSON even where
// their content is odd.
CorporateActions events(const std::string& json) { return parse_chart_events(kova::json::parse(json).value()); }

TEST(YahooCorporate, ChartEventsNewestFirst) {
  const auto actions = events(fixture("chart_max_events_aapl.json"));
  ASSERT_EQ(actions.dividends.size(), 3u);  // the entry whose date is text is dropped
  EXPECT_EQ(actions.dividends[0], (DividendAction{ymd(2023, 11, 14), kova::Decimal::parse("0.24").value()}));
  EXPECT_EQ(text(actions.dividends[1].amount), "0.24");  // from a text between blanks
  EXPECT_EQ(actions.dividends[1].date, ymd(2023, 8, 11));
  EXPECT_FALSE(actions.dividends[2].amount.has_value());
  ASSERT_EQ(actions.splits.size(), 2u);
  EXPECT_EQ(actions.splits[0].ratio, "4/1");
  EXPECT_EQ(actions.splits[1].ratio, "7/1");
  EXPECT_EQ(actions.splits[1].date, ymd(2014, 6, 17));

  struct Case {
    std::string offset;
    std::optional<year_month_day> date;
  };
  // 1700000000 is 22:13:20 UTC on 2023-11-14. An offset of -18000 seconds gives 17:13:20 on the
  // same day, while 36000 gives 08:13:20 on the next. 90000 seconds is 25 hours, more than a day,
  // and the events are dropped rather than dated wrongly. A fractional offset keeps the events and
  // leaves the day at the 14th.
  for (const auto& c : {Case{"-18000", ymd(2023, 11, 14)}, Case{"36000", ymd(2023, 11, 15)}, Case{"90000", {}},
                        Case{"1.5", ymd(2023, 11, 14)}}) {
    SCOPED_TRACE(c.offset);
    // The offset is spliced in without quotes, so it arrives as a JSON number. The amount in
    // exponent form, 2.4e-1, has to come out as plain 0.24, and the ratio "3:2" as "3/2".
    const auto got = events(R"({"chart":{"result":[{"meta":{"gmtoffset":)" + c.offset +
                            R"(},"events":{"dividends":{"a":{"date":1700000000,"amount":2.4e-1}},)"
                            R"("splits":{"a":{"date":1700000000,"splitRatio":"3:2"}}}}]}})");
    if (!c.date) {
      EXPECT_TRUE(got.dividends.empty());
      EXPECT_TRUE(got.splits.empty());
      continue;
    }
    ASSERT_EQ(got.dividends.size(), 1u);
    EXPECT_EQ(got.dividends[0].date, *c.date);
    EXPECT_EQ(text(got.dividends[0].amount), "0.24");
    EXPECT_EQ(got.splits.at(0).ratio, "3/2");
  }
  // A null result and a result without events both count as no corporate actions, not as an error.
  EXPECT_EQ(events(R"({"chart":{"result":null}})"), CorporateActions{});
  EXPECT_EQ(events(R"({"chart":{"result":[{"meta":{}}]}})"), CorporateActions{});
  // Epoch 86400 is one day after epoch 0, so "b" and "c" come before "a" and "d". Within a day the
  // member names decide, which gives the order b, c, a, d. The dividends are written with "b"
  // first to show that the order in the text does not matter.
  const auto splits = events(
      R"({"chart":{"result":[{"events":{"splits":{"a":{"date":0,"numerator":10,"denominator":1.0},)"
      R"("b":{"date":86400,"numerator":1.50,"denominator":1},"c":{"date":86400},"d":{"date":0,"amount":true}},)"
      R"("dividends":{"b":{"date":0,"amount":true},"a":{"date":0,"amount":1}}}}]}})");
  ASSERT_EQ(splits.splits.size(), 4u);
  // Without a splitRatio text the ratio is built from numerator and denominator with trailing
  // zeros removed: 1.50 over 1 becomes "1.5/1", and 10 over 1.0 becomes "10/1".
  EXPECT_EQ(splits.splits[0].ratio, "1.5/1");
  // A split with neither a ratio nor its two parts is kept with an empty ratio, so its date is not
  // lost.
  EXPECT_EQ(splits.splits[1].ratio, "");
  EXPECT_EQ(splits.splits[2].ratio, "10/1");
  EXPECT_EQ(text(splits.dividends[0].amount), "1");  // same date: ascending member names
  // A boolean is not read as a number: the dividend stays in the list, without an amount.
  EXPECT_FALSE(splits.dividends[1].amount.has_value());
}

TEST(YahooCorporate, EarningsTableOfOneSymbol) {
  const auto entries = parse_earnings_table(fixture("earnings_calendar_msft.html"), "MSFT");
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].date, ymd(2025, 1, 30));
  EXPECT_EQ(text(entries[0].eps_estimate), "1234.50");
  EXPECT_EQ(text(entries[0].eps_actual), "3.23");
  EXPECT_EQ(text(entries[0].surprise_percent), "3.86");
  EXPECT_EQ(entries[1].date, ymd(2024, 10, 30));
  EXPECT_EQ(text(entries[1].eps_estimate), "3.10");  // the first row of the date stays
  EXPECT_EQ(text(entries[1].surprise_percent), "6.44");
  EXPECT_EQ(entries[2].date, ymd(2024, 7, 30));
  // A row whose figures cannot be read still yields its date; the figures are left empty.
  EXPECT_FALSE(entries[2].eps_estimate.has_value());
  EXPECT_FALSE(entries[2].eps_actual.has_value());

  EXPECT_TRUE(parse_earnings_table("<html>no table</html>", "MSFT").empty());
  // A row marker in a tag with no cells after it must end in an empty list.
  EXPECT_TRUE(parse_earnings_table("<table data-testid-row=1>", "MSFT").empty());
  // Entities are decoded in a single pass. "&amp;lt;" becomes "&lt;" and stops there; a second
  // pass would turn it into "<" and change the text of the cell.
  EXPECT_EQ(decode_cell_entities("AT&amp;T &amp;lt; &nbsp;&quot;&#39;&apos;&gt;"), "AT&T &lt;  \"''>");
  // With no closing td the end of the cell is unknown, so there is no value, not a partial one.
  EXPECT_EQ(extract_cell_text(R"(<td data-testid-cell="x">a<b)", "x"), std::nullopt);
  // The ">" inside the quoted title does not end the opening tag, and the inner tags are removed
  // while their text is joined: "v" and "1" give "v1".
  EXPECT_EQ(extract_cell_text(R"(<td data-testid-cell="x" title='>'>v<i>1</i></td>)", "x"), "v1");
  EXPECT_EQ(extract_cell_text(R"(<td data-testid-cell="x">v<b unclosed</td>)", "x"), "v");
}

TEST(YahooCorporate, FetchCorporateActionsAgainstTheFake) {
  YahooFake fake;
  fake.server().route("GET", "/v8/finance/chart/AAPL", fixture_reply("chart_max_events_aapl.json"));
  // The blanks around the symbol must be trimmed before the path is built, because the route is
  // registered for the bare AAPL.
  auto actions = fake.run(fetch_corporate_actions(fake.client(), " AAPL ", async::CancellationToken()));
  ASSERT_TRUE(actions.has_value());
  EXPECT_EQ(actions->dividends.size(), 3u);
  EXPECT_EQ(fake.server().requests().back().query, "range=max&interval=1d&events=div%2Csplit");

  struct Case {
    Reply reply;
    std::optional<ProviderErrorKind> kind;  // none: success with no events
  };
  // A 404 means that the symbol has no events and counts as success. The other answers must stay
  // errors, or a rate limit or an outage would look like a company that pays no dividend.
  for (const auto& c : {Case{Reply::status_only(404), std::nullopt},
                        Case{Reply::status_only(429), ProviderErrorKind::RateLimited},
                        Case{Reply::status_only(500), ProviderErrorKind::Unavailable},
                        Case{Reply::text("oops"), ProviderErrorKind::MalformedResponse}}) {
    // Each round registers the same path again and relies on the newest reply being the one
    // served.
    fake.server().route("GET", "/v8/finance/chart/AAPL", Reply(c.reply));
    auto got = fake.run(fetch_corporate_actions(fake.client(), "AAPL", async::CancellationToken()));
    if (!c.kind) {
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(*got, CorporateActions{});
    } else {
      EXPECT_EQ(got.error(), (ProviderError{true, ProviderId::YFinance, *c.kind}));
    }
  }
  // A symbol of blanks is empty after trimming and is refused as InvalidRequest. Its first field
  // is false, where the failed answers above carry true.
  EXPECT_EQ(fake.run(fetch_corporate_actions(fake.client(), "  ", async::CancellationToken())).error(),
            (ProviderError{false, ProviderId::YFinance, ProviderErrorKind::InvalidRequest}));
}

TEST(YahooCorporate, EarningsPageAfterACookieRequest) {
  kova::log::Capture capture;
  kova::log::set_level(kova::log::Level::Info);
  YahooFake fake;
  fake.server().route("GET", "/",
                      Reply::text("ok").with_header("Set-Cookie", "A=1; Path=/").with_header("Set-Cookie", "B=2; Path=/"));
  fake.server().route("GET", "/calendar/earnings", Reply::text(fixture("earnings_calendar_msft.html"), "text/html"));
  auto client = fake.client();
  // Replaces the fake's HTTP client with one built from the corporate_actions settings, so the
  // cookie handling checked below is that of this configuration.
  client.http = clients::build_client(clients::corporate_actions(), fake.environment()).value();
  auto entries = fake.run(fetch_earnings_dates(client, "msft", async::CancellationToken()));
  ASSERT_TRUE(entries.has_value());
  EXPECT_EQ(entries->size(), 3u);
  const auto seen = fake.server().requests();
  // The first request is for the cookie page and the second for the calendar, so index 1 below is
  // the calendar request. Its query also shows that "msft" was sent in upper case.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].query, "symbol=MSFT&offset=0&size=100");
  EXPECT_EQ(seen[1].header("Cookie"), "A=1");  // the session's pair alone, not every cookie the page set
  EXPECT_TRUE(capture.lines("kova.yfinance").empty());

  // A cookie page that cannot be reached is only logged.
  client.endpoints.cookie_page = "https://127.0.0.1:1";
  entries = fake.run(fetch_earnings_dates(client, "MSFT", async::CancellationToken()));
  ASSERT_TRUE(entries.has_value());
  const auto lines = capture.lines("kova.yfinance");
  // The capture has been open since the start and was empty after the first fetch, so this single
  // line belongs to the failed cookie request. The entries still arrive because the calendar route
  // is unchanged.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("event=earnings_cookie_failed error=")) << lines[0];
}

}  // namespace
}  // namespace kova::provider::yfinance::corporate
