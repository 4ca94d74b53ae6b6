// Chart bars, history and quotes against the fake: conversion rules, query pairs, statuses,
// the after-hours refinement, minor-unit listings and cancellation.
#include <gtest/gtest.h>

#include <limits>

#include "kova/async/task.hpp"
#include "kova/domain/values.hpp"
#include "kova/provider/yfinance/chart.hpp"
#include "yahoo_fake.hpp"

namespace kova::provider::yfinance::chart {
namespace {

using namespace std::chrono_literals;
using domain::BarInterval;
using testing::fixture;
using testing::fixture_reply;
using testing::YahooFake;
using testkit::Reply;

// Tests chart reading at two levels. bars_from_chart, quote_from_chart and instant_from_epoch get
// literal input, with chart_answer and results turning short JSON into parsed results; fetch_quote
// and fetch_history run against YahooFake, so queries, paths, request counts and error mapping are
// checked as well. Most errors are compared whole, including the leading flag, which is true for
// unreadable answers and false for unknown instruments and invalid requests. The currency given to
// this helper matters: a listing in another currency is refused, apart from pence, which are
// scaled to pounds.
domain::Instrument instrument(std::string symbol = "AAPL", std::string currency = "USD") {
  return domain::Instrument{"equity:US:" + symbol, symbol,          symbol,
                            domain::AssetClass::Equity, std::move(currency), std::nullopt,
                            kova::Decimal::one()};
}


// For literals in these tests: text that does not parse makes value() throw, which fails the test
// at once.
kova::timetext::Instant at(std::string_view text) { return kova::timetext::parse_rfc3339(text).value(); }

// Uses the real reader, so literal bodies pass through the same field tables as fetched ones. A
// body that cannot be read throws here, so the cases below must be valid answers whose content is
// at fault.
std::vector<wire::ChartResult> results(const std::string& body) { return wire::read_chart(body).value().chart.result; }

// The text is pasted between the list brackets, so two objects joined by a comma make an answer
// with two results.
std::string chart_answer(std::string_view result) { return R"({"chart":{"result":[)" + std::string(result) + "]}}"; }

TEST(YahooChart, BarsFollowTheConversionRules) {
  struct Case {
    std::string name;
    std::string body;
    std::string currency;
    std::vector<std::string> closes;  // "close/volume" per bar
    // When set, the case must fail with exactly this error, and closes is not looked at.
    std::optional<ProviderError> error;
  };
  const ProviderError not_found{false, ProviderId::YFinance, ProviderErrorKind::InstrumentNotFound};
  const ProviderError malformed{true, ProviderId::YFinance, ProviderErrorKind::MalformedResponse};
  const ProviderError mismatch{false, ProviderId::YFinance, ProviderErrorKind::InvalidRequest};
  // A bar needs all four prices: the null open at position two drops that bar, while the null
  // volume at position three merely becomes 0. A skipped bar must not shift its neighbours, so
  // lists are matched by position even after a time that is out of range. A volume of 1e400 cannot
  // be held and counts as 0, and 6862 pence become 68.62 pounds with the volume of 5 left
  // unscaled.
  const Case cases[] = {
      {"no timestamps, one empty block", chart_answer(R"({"indicators":{"quote":[{}]}})"), "USD", {}, {}},
      {"empty quote list", chart_answer(R"({"timestamp":[1],"indicators":{"quote":[]}})"), "USD", {}, malformed},
      {"empty result list", R"({"chart":{"result":[]}})", "USD", {}, not_found},
      {"null prices skipped, neighbours kept",
       chart_answer(R"({"timestamp":[1,2,3],"indicators":{"quote":[{"open":[1,null,3],"high":[1,2,3],"low":[1,2,3],)"
                    R"("close":[1,2,3],"volume":[10,20,null]}]}})"),
       "USD",
       {"1/10", "3/0"},
       {}},
      {"short close list drops the tail",
       chart_answer(
           R"({"timestamp":[1,2],"indicators":{"quote":[{"open":[1,2],"high":[1,2],"low":[1,2],"close":[1]}]}})"),
       "USD",
       {"1/0"},
       {}},
      {"scientific prices are exact",
       chart_answer(R"({"timestamp":[1],"indicators":{"quote":[{"open":[1.5e-7],"high":[1.5e-7],"low":[1.5e-7],)"
                    R"("close":[1.5e-7],"volume":[1e400]}]}})"),
       "USD",
       {"0.00000015/0"},
       {}},
      {"only the first result",
       chart_answer(R"({"timestamp":[1],"indicators":{"quote":[{"open":[1],"high":[1],"low":[1],"close":[1]}]}},)"
                    R"({"timestamp":[2],"indicators":{"quote":[{"open":[2],"high":[2],"low":[2],"close":[2]}]}})"),
       "USD",
       {"1/0"},
       {}},
      {"time beyond the instant's range skipped",
       chart_answer(R"({"timestamp":[99999999999999,1],"indicators":{"quote":[{"open":[9,1],"high":[9,1],"low":[9,1],)"
                    R"("close":[9,1]}]}})"),
       "USD",
       {"1/0"},
       {}},
      {"pence become pounds",
       chart_answer(R"({"meta":{"currency":"GBp"},"timestamp":[1],"indicators":{"quote":[{"open":[6862],"high":[6862],)"
                    R"("low":[6862],"close":[6862],"volume":[5]}]}})"),
       "GBP",
       {"68.62/5"},
       {}},
      {"a listing in another currency is refused",
       chart_answer(R"({"meta":{"currency":"EUR"},"timestamp":[1],"indicators":{"quote":[{"close":[1]}]}})"),
       "USD",
       {},
       mismatch},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto bars = bars_from_chart(results(c.body), c.currency);
    if (c.error) {
      ASSERT_FALSE(bars.has_value());
      EXPECT_EQ(bars.error(), *c.error);
      // A failed result holds no bars, so the checks below must be skipped.
      continue;
    }
    ASSERT_TRUE(bars.has_value());
    std::vector<std::string> got;
    for (const auto& bar : *bars) {
      got.push_back(bar.close.value.to_plain_string() + "/" + bar.volume.to_plain_string());
      // The price carries the requested currency, so the pence case must say GBP and not the GBp
      // of the answer.
      EXPECT_EQ(bar.open.currency, c.currency);
      EXPECT_EQ(bar.close.kind, domain::PriceKind::Last);
    }
    EXPECT_EQ(got, c.closes);
  }
}

// Epoch seconds at the edges of the instant type: held inside, absent outside, never wrapped.
TEST(YahooChart, EpochSecondsBeyondTheInstantRangeAreAbsent) {
  struct Case {
    std::int64_t seconds;
    std::optional<std::string_view> text;
  };
  // The limits match a signed 64-bit count of nanoseconds, whose maximum is
  // 9,223,372,036,854,775,807: 9,223,372,036 seconds fit and one more does not. The far larger
  // values would show a multiplication that overflowed before the range was checked.
  const Case cases[] = {
      {9'223'372'036, "2262-04-11T23:47:16Z"},
      {9'223'372'037, std::nullopt},
      {-9'223'372'036, "1677-09-21T00:12:44Z"},
      {-9'223'372'037, std::nullopt},
      {253'402'300'799, std::nullopt},   // 9999-12-31T23:59:59Z
      {-14'831'769'600, std::nullopt},   // 1500-01-01
      {std::numeric_limits<std::int64_t>::max(), std::nullopt},
      {std::numeric_limits<std::int64_t>::min(), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.seconds);
    const auto t = instant_from_epoch(c.seconds);
    // This has to be an ASSERT: it stops the test before a missing text is dereferenced below.
    ASSERT_EQ(t.has_value(), c.text.has_value());
    if (t) {
      EXPECT_EQ(*t, at(*c.text));
    }
  }
}

TEST(YahooChart, QuoteFromADailyAnswer) {
  // Three bars on 2024-03-01, 03-04 and 03-05 (14:30 UTC), closes 1, 2, 3.
  const std::string bars =
      R"("timestamp":[1709303400,1709562600,1709649000],"indicators":{"quote":[{"open":[1,2,3],"high":[1,2,3],)"
      R"("low":[1,2,3],"close":[1,2,3],"volume":[10,20,30]}]})";
  struct Case {
    std::string name;
    std::string meta;
    std::string last;
    std::string observed;
    std::optional<std::string> previous_close;
    std::string volume;
  };
  // The previous close depends on the day of the meta time. 1709672400 is 21:00 UTC on 5 March,
  // the day of the last bar, so that bar is the current day and the close before it, 2, is the
  // previous one. 1709758800 is 6 March, so the last bar already lies in the past and its close,
  // 3, is used. Price, time and volume each fall back to the last bar separately when meta lacks
  // them.
  const Case cases[] = {
      {"meta price and time of the same day", R"("meta":{"regularMarketPrice":3.5,"regularMarketTime":1709672400,)"
                                              R"("regularMarketVolume":99},)",
       "3.5", "2024-03-05T21:00:00Z", "2", "99"},
      {"no meta price: last close", R"("meta":{"regularMarketTime":1709672400},)", "3", "2024-03-05T21:00:00Z", "2",
       "30"},
      {"no meta time: the last bar's time", R"("meta":{"regularMarketPrice":3.5},)", "3.5", "2024-03-05T14:30:00Z",
       "2", "30"},
      {"price of a later day: the last close is the previous one",
       R"("meta":{"regularMarketPrice":4,"regularMarketTime":1709758800},)", "4", "2024-03-06T21:00:00Z", "3", "30"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The meta text ends in a comma and the bars text closes its own indicators, so these two
    // braces complete one result object.
    auto quote = quote_from_chart(results(chart_answer("{" + c.meta + bars + "}")), instrument());
    ASSERT_TRUE(quote.has_value());
    EXPECT_EQ(quote->last.value.to_plain_string(), c.last);
    EXPECT_EQ(quote->observed_at, at(c.observed));
    ASSERT_EQ(quote->previous_close.has_value(), c.previous_close.has_value());
    if (c.previous_close) {
      EXPECT_EQ(quote->previous_close->value.to_plain_string(), *c.previous_close);
      EXPECT_EQ(quote->previous_close->kind, domain::PriceKind::PreviousClose);
    }
    EXPECT_EQ(quote->volume.to_plain_string(), c.volume);
    // Quotes built from chart data are marked stale and have no bid or ask, even when price and
    // time come from meta.
    EXPECT_TRUE(quote->stale);
    EXPECT_FALSE(quote->bid.has_value());
    EXPECT_FALSE(quote->ask.has_value());
    EXPECT_EQ(quote->provider, ProviderId::YFinance);
  }
  const std::string one_bar =
      R"({"meta":{"regularMarketTime":1709649000},"timestamp":[1709649000],"indicators":{"quote":[{"open":[1],)"
      R"("high":[1],"low":[1],"close":[1]}]}})";
  // With one bar, on the same day as the meta time, there is no earlier close to report.
  EXPECT_FALSE(quote_from_chart(results(chart_answer(one_bar)), instrument())->previous_close.has_value());
  // Neither meta nor the bars hold a price, which counts as an unknown instrument. The next case
  // has a price but no time from either source, and that counts as a malformed answer.
  auto nothing = quote_from_chart(results(chart_answer(R"({"meta":{},"indicators":{"quote":[{}]}})")), instrument());
  EXPECT_EQ(nothing.error(), (ProviderError{false, ProviderId::YFinance, ProviderErrorKind::InstrumentNotFound}));
  auto no_time = quote_from_chart(
      results(chart_answer(R"({"meta":{"regularMarketPrice":1},"indicators":{"quote":[{}]}})")), instrument());
  EXPECT_EQ(no_time.error(), (ProviderError{true, ProviderId::YFinance, ProviderErrorKind::MalformedResponse}));
  // A price that is there but cannot be read says the answer is unreadable, not that the
  // instrument is unknown.
  for (const std::string price : {"1e400", "123456789012345678901234567890"}) {
    // One number has too large an exponent and the other too many digits. Both are valid JSON, so
    // reading the body succeeds and the failure comes when the price is converted.
    SCOPED_TRACE(price);
    auto unreadable = quote_from_chart(
        results(chart_answer(R"({"meta":{"regularMarketPrice":)" + price +
                             R"(,"regularMarketTime":1709649000},"indicators":{"quote":[{}]}})")),
        instrument());
    EXPECT_EQ(unreadable.error(), (ProviderError{true, ProviderId::YFinance, ProviderErrorKind::MalformedResponse}));
  }
}

TEST(YahooChart, QuoteAfterHoursMovesToTheLaterFiveMinuteBar) {
  YahooFake fake("2024-03-05T23:30:00Z");  // after the regular session's end (21:00 UTC)
  // The fake answers by the interval asked for, not by turn, so a wrong order of requests would go
  // unnoticed without the checks on seen below.
  fake.server().route("GET", "/v8/finance/chart/AAPL", [](const testkit::RecordedRequest& r) {
    return fixture_reply(r.query.find("interval=5m") != std::string::npos ? "chart_1d_5m_aapl.json"
                                                                            : "chart_5d_1d_aapl.json");
  });
  auto quote = fake.run(fetch_quote(fake.client(), {instrument(), "AAPL", std::nullopt}, async::CancellationToken()));
  ASSERT_TRUE(quote.has_value());
  // The later five-minute bar supplies price and time, but the previous close must stay with the
  // daily answer, since a one-day range holds no earlier day.
  EXPECT_EQ(quote->last.value.to_plain_string(), "170.55");
  EXPECT_EQ(quote->observed_at, at("2024-03-05T23:10:00Z"));
  EXPECT_EQ(quote->previous_close->value.to_plain_string(), "175.1");  // from the daily answer
  EXPECT_EQ(quote->volume.to_plain_string(), "95132355");
  const auto seen = fake.server().requests();
  // The daily request goes first because its answer carries the session's end, which decides
  // whether the five-minute request is made at all.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].query, "range=5d&interval=1d&includePrePost=false");
  EXPECT_EQ(seen[1].query, "range=1d&interval=5m&includePrePost=true");
  EXPECT_EQ(seen[0].header("User-Agent"), "kova-zirurur/0.1");
}

TEST(YahooChart, QuoteKeepsTheDailyPriceWhenTheRefinementCannotHelp) {
  struct Case {
    std::string name;
    std::string wall;
    Reply intraday;
    std::size_t requests;
  };
  // Before the session ends one request is enough. In the other cases the second request is made
  // and fails by status, by broken JSON or by having no result, and none of these may turn a good
  // daily quote into an error.
  const Case cases[] = {
      {"during the session", "2024-03-05T20:00:00Z", fixture_reply("chart_1d_5m_aapl.json"), 1},
      {"failing second answer", "2024-03-05T23:30:00Z", Reply::status_only(500), 2},
      {"unreadable second answer", "2024-03-05T23:30:00Z", Reply::json("{"), 2},
      {"empty second answer", "2024-03-05T23:30:00Z", fixture_reply("chart_not_found.json"), 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    YahooFake fake(c.wall);
    // The lambda captures this copy, so the route keeps its own reply and does not refer back to
    // the case table.
    const Reply intraday = c.intraday;
    fake.server().route("GET", "/v8/finance/chart/AAPL", [intraday](const testkit::RecordedRequest& r) {
      return r.query.find("interval=5m") != std::string::npos ? intraday : fixture_reply("chart_5d_1d_aapl.json");
    });
    auto quote = fake.run(fetch_quote(fake.client(), {instrument(), "AAPL", std::nullopt}, async::CancellationToken()));
    ASSERT_TRUE(quote.has_value());
    EXPECT_EQ(quote->last.value.to_plain_string(), "170.12");
    // The time stays at the session's end although the clock in three cases reads 23:30, so the
    // quote does not claim to be newer than its price.
    EXPECT_EQ(quote->observed_at, at("2024-03-05T21:00:00Z"));
    EXPECT_EQ(fake.server().request_count(), c.requests);
  }
}

TEST(YahooChart, LondonListingInPenceIsQuotedInPounds) {
  YahooFake fake;
  fake.server().route("GET", "/v8/finance/chart/VOD.L", fixture_reply("chart_5d_1d_vod_l.json"));
  auto quote =
      fake.run(fetch_quote(fake.client(), {instrument("VOD.L", "GBP"), "VOD.L", std::nullopt}, async::CancellationToken()));
  ASSERT_TRUE(quote.has_value());
  // The listing is in pence: 68.62 / 100 gives 0.6862, and the previous close is scaled the same
  // way.
  EXPECT_EQ(quote->last.value.to_plain_string(), "0.6862");
  EXPECT_EQ(quote->last.currency, "GBP");
  EXPECT_EQ(quote->previous_close->value.to_plain_string(), "0.689");
  EXPECT_EQ(fake.server().request_count(), 1u);  // no extended-hours data

  // The same answer is refused for an instrument in dollars; no exchange rate is applied, and the
  // result is an error and not a price with the wrong currency.
  auto in_dollars =
      fake.run(fetch_quote(fake.client(), {instrument("VOD.L", "USD"), "VOD.L", std::nullopt}, async::CancellationToken()));
  EXPECT_EQ(in_dollars.error(), (ProviderError{false, ProviderId::YFinance, ProviderErrorKind::InvalidRequest}));
}

TEST(YahooChart, HistorySendsTheWindowAndMapsStatuses) {
  YahooFake fake;
  fake.server().route("GET", "/v8/finance/chart/AAPL", fixture_reply("chart_5d_1d_aapl.json"));
  // The start has 750 milliseconds, but the query takes whole seconds, so period1 is 1709251200,
  // which is midnight on 1 March.
  domain::HistoryRequest request{instrument(), "AAPL", std::nullopt, BarInterval::OneHour,
                                 at("2024-03-01T00:00:00.750Z"), at("2024-03-06T00:00:00Z"), 10};
  auto history = fake.run(fetch_history(fake.client(), request, async::CancellationToken()));
  ASSERT_TRUE(history.has_value());
  EXPECT_EQ(history->bars.size(), 3u);  // not cut to the limit; the null bar is skipped
  EXPECT_EQ(history->interval, BarInterval::OneHour);
  EXPECT_EQ(history->provider, ProviderId::YFinance);
  EXPECT_EQ(fake.server().requests().at(0).query,
            "period1=1709251200&period2=1709683200&interval=60m&includePrePost=true&events=");

  struct Interval {
    BarInterval interval;
    std::string text;
  };
  // Minute and hour bars ask for pre-market and after-hours data, while bars of a day or longer do
  // not. The expected text runs on past the interval so that "1m" cannot match the start of "1mo".
  for (const auto& i : {Interval{BarInterval::OneMinute, "1m&includePrePost=true"},
                        Interval{BarInterval::ThirtyMinutes, "30m&includePrePost=true"},
                        Interval{BarInterval::OneDay, "1d&includePrePost=false"},
                        Interval{BarInterval::OneWeek, "1wk&includePrePost=false"},
                        Interval{BarInterval::OneMonth, "1mo&includePrePost=false"}}) {
    request.interval = i.interval;
    ASSERT_TRUE(fake.run(fetch_history(fake.client(), request, async::CancellationToken())).has_value());
    EXPECT_NE(fake.server().requests().back().query.find("interval=" + i.text), std::string::npos) << i.text;
  }

  // The token is cancelled before the calls start. Four and six hours must still report
  // CapabilityUnavailable, so the interval is checked before the cancellation; the supported daily
  // interval then gives Cancelled with the same token.
  async::CancellationToken cancelled;
  cancelled.cancel();
  for (const auto interval : {BarInterval::FourHours, BarInterval::SixHours}) {
    request.interval = interval;
    auto refused = fake.run(fetch_history(fake.client(), request, cancelled));
    EXPECT_EQ(refused.error(), (ProviderError{false, ProviderId::YFinance, ProviderErrorKind::CapabilityUnavailable}));
  }
  request.interval = BarInterval::OneDay;
  EXPECT_EQ(fake.run(fetch_history(fake.client(), request, cancelled)).error().kind, ProviderErrorKind::Cancelled);

  struct Status {
    Reply reply;
    ProviderError error;
  };
  // A 401 is Unavailable for a chart, unlike the refused crumb in the calendar tests, which is
  // Unauthorized. The not-found fixture gives MalformedResponse for history, so an unknown
  // instrument is reported here through the 404 status.
  const Status statuses[] = {
      {Reply::status_only(404), {false, ProviderId::YFinance, ProviderErrorKind::InstrumentNotFound}},
      {Reply::status_only(429), {true, ProviderId::YFinance, ProviderErrorKind::RateLimited}},
      {Reply::status_only(401), {true, ProviderId::YFinance, ProviderErrorKind::Unavailable}},
      {Reply::status_only(503), {true, ProviderId::YFinance, ProviderErrorKind::Unavailable}},
      {Reply::text("<html>busy</html>", "text/html"), {true, ProviderId::YFinance, ProviderErrorKind::MalformedResponse}},
      {Reply::json(fixture("chart_5d_1d_aapl.json").substr(0, 100)),
       {true, ProviderId::YFinance, ProviderErrorKind::MalformedResponse}},
      {fixture_reply("chart_not_found.json"), {true, ProviderId::YFinance, ProviderErrorKind::MalformedResponse}},
  };
  for (const auto& s : statuses) {
    SCOPED_TRACE(s.reply.status);
    // Setting the route again replaces the earlier answer, so each pass sees its own status. The
    // reply is copied because the table is const.
    fake.server().route("GET", "/v8/finance/chart/AAPL", Reply(s.reply));
    EXPECT_EQ(fake.run(fetch_history(fake.client(), request, async::CancellationToken())).error(), s.error);
  }
}

TEST(YahooChart, TickerGoesIntoThePathAsOneCheckedSegment) {
  YahooFake fake;
  // With a 404 for every path, InstrumentNotFound shows that a ticker was sent, and its encoded
  // form can be read from the recorded request. A refused ticker must give InvalidRequest and
  // leave the count unchanged.
  fake.server().route("GET", "*", Reply::status_only(404));
  struct Case {
    std::string ticker;
    std::optional<std::string> path;  // none: refused before any request
  };
  // Reserved characters are percent-encoded so the ticker stays one path segment: "/" becomes %2F
  // and "?" becomes %3F, which cannot begin a query. Encoding would not help with "..", since dots
  // are left as they are and the segment would climb the path, so it is refused. Empty text,
  // spaces, line breaks and 65 characters are refused too.
  const Case cases[] = {
      {"^GSPC", "/v8/finance/chart/%5EGSPC"},
      {"EURUSD=X", "/v8/finance/chart/EURUSD%3DX"},
      {"BRK/B", "/v8/finance/chart/BRK%2FB"},
      {"a?b#c", "/v8/finance/chart/a%3Fb%23c"},
      {"..", std::nullopt},
      {"", std::nullopt},
      {"AA PL", std::nullopt},
      {"AAPL\n", std::nullopt},
      {std::string(65, 'A'), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ticker);
    const auto before = fake.server().request_count();
    auto got = fake.run(fetch_quote(fake.client(), {instrument(), c.ticker, std::nullopt}, async::CancellationToken()));
    ASSERT_FALSE(got.has_value());
    if (c.path) {
      EXPECT_EQ(got.error().kind, ProviderErrorKind::InstrumentNotFound);
      EXPECT_EQ(fake.server().requests().back().path, *c.path);
    } else {
      EXPECT_EQ(got.error(), (ProviderError{false, ProviderId::YFinance, ProviderErrorKind::InvalidRequest}));
      EXPECT_EQ(fake.server().request_count(), before);
    }
  }
}

TEST(YahooChart, CancellingMidBodyStopsTheRequest) {
  YahooFake fake;
  Reply endless;
  // 4 GiB is far more than can arrive before the cancel, so the body is still streaming when it
  // comes.
  endless.stream_bytes = std::size_t{1} << 32;
  fake.server().route("GET", "/v8/finance/chart/AAPL", std::move(endless));
  async::CancellationToken token;
  const auto client = fake.client();  // outlives the spawned call
  auto call = fake.runtime().spawn(fetch_quote(client, {instrument(), "AAPL", std::nullopt}, token));
  // Waiting for the first streamed bytes puts the cancel in the middle of the body; without it the
  // call could be cancelled before it had sent anything.
  ASSERT_TRUE(testkit::wait_until([&] { return fake.server().streamed_bytes() > 0; }));
  token.cancel();
  auto got = call.join_blocking();
  // There are two layers: the outer one says the task finished and handed back a result, and the
  // inner one holds the provider's own error.
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->error(), (ProviderError{true, ProviderId::YFinance, ProviderErrorKind::Cancelled}));
}

TEST(YahooChart, BodyPastTheCapIsAnUnreadableAnswer) {
  YahooFake fake;
  Reply huge;
  // One byte more than 16 MiB, that is 16,777,216 + 1, so the test notices if the cap is raised
  // even slightly. The oversized body must end in MalformedResponse and not in a truncated answer
  // that is parsed anyway.
  huge.stream_bytes = (std::size_t{16} << 20) + 1;
  fake.server().route("GET", "/v8/finance/chart/AAPL", std::move(huge));
  auto got = fake.run(fetch_quote(fake.client(), {instrument(), "AAPL", std::nullopt}, async::CancellationToken()));
  EXPECT_EQ(got.error(), (ProviderError{true, ProviderId::YFinance, ProviderErrorKind::MalformedResponse}));
}

}  // namespace
}  // namespace kova::provider::yfinance::chart
