// The DoltHub week against a fake that answers by exact SQL text.
#include <gtest/gtest.h>

#include "dolt_fake.hpp"
#include "kova/async/task.hpp"
#include "kova/log/log.hpp"

namespace kova::provider::dolthub {
namespace {

using testing::DoltFake;
using testkit::Reply;

// Matches the start of a line, so fields after the prefix can vary without failing a test.
bool logged(const kova::log::Capture& capture, std::string_view target, std::string_view prefix) {
  for (const auto& line : capture.lines(target)) {
    if (line.starts_with(prefix)) return true;
  }
  return false;
}

// The fake compares whole texts, so these three must equal the source's queries character for
// character.
const std::string kLog = "SELECT `date` FROM dolt_log WHERE message LIKE 'earnings_calendar%' LIMIT 1";
const std::string kHorizon = "SELECT MAX(`date`) AS horizon FROM `earnings_calendar`";
const std::string kSnapshot = "SELECT MAX(`date`) AS snapshot FROM `eps_estimate`";

// The first page for the week of Monday 2024-04-29. The cursor pair starts at the day before the
// week with an empty symbol; later pages carry the date and symbol of the last row received.
std::string first_page() { return calendar_page_sql("'2024-04-29'", "'2024-05-05'", "'2024-04-28'", "''"); }
// The period range begins 100 days before the Monday, 2024-04-29 back to 2024-01-20, and ends on
// the week's Sunday.
std::string first_filed() { return filed_page_sql("'2024-01-20'", "'2024-05-05'", "'2024-01-20'", "''"); }
// The list must be given quoted, comma-separated and in the order the source sends, which is
// sorted and upper case.
std::string consensus(const std::string& list) {
  return "SELECT act_symbol, period_end_date, consensus, count FROM `eps_estimate` WHERE `date` = '2024-04-26' AND "
         "period = 'Current Quarter' AND act_symbol IN (" +
         list + ")";
}

// The lookups after the calendar rows, all answering.
void serve_lookups(DoltFake& fake, const std::string& consensus_list) {
  fake.rows(kLog, R"({"date":"2024-04-27 21:04:11.5"})");
  fake.rows(kHorizon, R"({"horizon":"2024-05-03"})");
  fake.rows(kSnapshot, R"({"snapshot":"2024-04-26"})");
  // With an empty list no consensus reply is registered, so a consensus query would be refused and
  // fail the test in the fake's destructor.
  if (!consensus_list.empty()) {
    // The two rows differ in form on purpose of coverage: a lower-case symbol with a trailing
    // space and plain numbers, then a clean symbol with its numbers as strings.
    fake.rows(consensus(consensus_list),
              R"({"act_symbol":"msft ","period_end_date":"2024-03-31","consensus":2.82,"count":12},)"
              R"({"act_symbol":"AAPL","period_end_date":"2024-03-31","consensus":"1.50","count":"12"})");
  }
  // Two filed rows for AAPL. The second period ends on 2024-05-03, after the 2024-04-30 event, so
  // it must lose to the one ending 2024-03-31 although it is later.
  fake.rows(first_filed(), R"({"act_symbol":"AAPL","period_end_date":"2024-03-31","reported":1.53,"estimate":1.50},)"
                           R"({"act_symbol":"AAPL","period_end_date":"2024-05-03","reported":9,"estimate":9})");
}

TEST(DoltWeek, AssemblesTheWeekFromTheLookups) {
  DoltFake fake;
  // Five rows of which three survive: a lower-case symbol, a null timing and a timestamp in place
  // of a date are accepted, while the blank symbol and the date before Monday are not.
  fake.rows(first_page(), R"({"act_symbol":"msft","date":"2024-04-30","when":"amc"},)"
                          R"({"act_symbol":"ZZZ","date":"2024-04-30","when":null},)"
                          R"({"act_symbol":"AAPL","date":"2024-04-30T00:00:00Z","when":"bmo"},)"
                          R"({"act_symbol":"  ","date":"2024-04-30"},)"
                          R"({"act_symbol":"OLD","date":"2024-04-28"})");
  // Sorted and upper case, unlike the page order. OLD is asked for although it falls outside the
  // week, so the symbols are collected before the rows are sorted into days.
  serve_lookups(fake, "'AAPL','MSFT','OLD','ZZZ'");
  // A Wednesday is asked for; the week must begin on the Monday before it.
  auto week = fake.run(fake.source()->week("2024-05-01", async::CancellationToken()));
  ASSERT_TRUE(week.has_value()) << week.error().text();
  EXPECT_EQ(week->week_start, "2024-04-29");
  EXPECT_EQ(week->week_end, "2024-05-05");
  EXPECT_EQ(week->source, domain::EarningsWeekSource::DoltHub);
  EXPECT_EQ(week->coverage_end, "2024-05-03");
  ASSERT_TRUE(week->snapshot_at.has_value());
  // The log time ends in ".5", which is half a second and not 5 ms.
  EXPECT_EQ(kova::timetext::format_rfc3339(*week->snapshot_at), "2024-04-27T21:04:11.500Z");
  EXPECT_TRUE(week->warnings.empty());
  ASSERT_EQ(week->days.size(), 7u);
  EXPECT_EQ(week->total, 3u);  // OLD is outside the seven days, the blank symbol is skipped
  const auto& tuesday = week->days[1];
  EXPECT_EQ(tuesday.coverage, domain::EarningsDayCoverage::Scheduled);
  ASSERT_EQ(tuesday.entries.size(), 3u);
  // Equal counts of 12: AAPL before MSFT; ZZZ without a count last.
  EXPECT_EQ(tuesday.entries[0].ticker, "AAPL");
  EXPECT_EQ(tuesday.entries[1].ticker, "MSFT");
  EXPECT_EQ(tuesday.entries[2].ticker, "ZZZ");
  const auto& aapl = tuesday.entries[0];
  EXPECT_EQ(aapl.timing, domain::EarningsTiming::BeforeOpen);
  EXPECT_EQ(aapl.eps_actual->to_string(), "1.53");  // the filed row, not the one dated on the event
  EXPECT_EQ(aapl.eps_estimate->to_string(), "1.50");
  EXPECT_EQ(aapl.surprise->to_string(), "0.03");
  // The field holds a ratio: 0.03 / 1.50 = 0.02, not 2.
  EXPECT_EQ(aapl.surprise_percent->to_string(), "0.02");
  EXPECT_EQ(aapl.period_end, "2024-03-31");
  EXPECT_EQ(aapl.analyst_count, 12u);
  EXPECT_FALSE(aapl.company.has_value());
  // MSFT's consensus row carries "msft " and still matches.
  const auto& msft = tuesday.entries[1];
  // MSFT has no filed row, so its estimate comes from the consensus reply. Without an actual
  // figure there is no surprise to compute.
  EXPECT_EQ(msft.eps_estimate->to_string(), "2.82");
  EXPECT_FALSE(msft.eps_actual.has_value());
  EXPECT_FALSE(msft.surprise.has_value());
  EXPECT_EQ(msft.analyst_count, 12u);
  EXPECT_EQ(tuesday.entries[2].timing, domain::EarningsTiming::Unknown);
  // Monday has no entries but lies before the horizon of 2024-05-03, so its emptiness is known
  // rather than unknown.
  EXPECT_EQ(week->days[0].coverage, domain::EarningsDayCoverage::Quiet);
  EXPECT_EQ(week->days[4].coverage, domain::EarningsDayCoverage::Quiet);    // Friday is the horizon
  EXPECT_EQ(week->days[5].coverage, domain::EarningsDayCoverage::Unknown);  // after it
}

TEST(DoltWeek, RefusedDatesAndCancelledTokensSendNothing) {
  DoltFake fake;
  // Wrong separators, missing zero padding, a day that February does not have, and no text. The
  // third has the right shape and is caught by the calendar check.
  for (const char* date : {"2024/05/01", "2024-5-1", "2024-02-30", ""}) {
    SCOPED_TRACE(date);
    EXPECT_EQ(fake.run(fake.source()->week(date, async::CancellationToken())).error(),
              (ProviderError{false, ProviderId::DoltHub, ProviderErrorKind::InvalidRequest}));
  }
  async::CancellationToken cancelled;
  // Cancelled before the week is requested, so the call must end as Cancelled without reaching the
  // network.
  cancelled.cancel();
  EXPECT_EQ(fake.run(fake.source()->week("2024-05-01", cancelled)).error().kind, ProviderErrorKind::Cancelled);
  // No reply is registered in this test, so a request would also show up as unexpected SQL.
  EXPECT_TRUE(fake.asked().empty());
}

TEST(DoltWeek, EmptyWeekStillReadsFiledResultsAndAsksNoConsensus) {
  DoltFake fake;
  fake.rows(first_page(), "");
  serve_lookups(fake, "");
  // Must follow serve_lookups, whose horizon reply it replaces.
  fake.rows(kHorizon, "");  // no horizon: every empty day is quiet
  // 2024-05-05 is the Sunday of the same week, so the queries are still those of Monday
  // 2024-04-29.
  auto week = fake.run(fake.source()->week("2024-05-05", async::CancellationToken()));
  ASSERT_TRUE(week.has_value());
  EXPECT_EQ(week->total, 0u);
  EXPECT_FALSE(week->coverage_end.has_value());
  for (const auto& day : week->days) EXPECT_EQ(day.coverage, domain::EarningsDayCoverage::Quiet);
  EXPECT_EQ(fake.count(first_filed()), 1u);
  // The snapshot lookup also reads eps_estimate but has no WHERE, so the searched text picks out
  // consensus queries alone.
  for (const auto& sql : fake.asked()) EXPECT_EQ(sql.find("eps_estimate` WHERE"), std::string::npos);
}

// Builds n rows of one date with distinct symbols, prefix1000 upwards. The last symbol is chosen
// by the caller because the last row of a full page supplies the next cursor: page_of(1000, "A",
// "A9999") runs from A1000 to A1998 and then A9999.
std::string page_of(int n, const std::string& prefix, const std::string& last_symbol) {
  std::string rows;
  for (int i = 0; i < n; ++i) {
    const std::string symbol = i + 1 == n ? last_symbol : prefix + std::to_string(1000 + i);
    rows += (rows.empty() ? "" : ",") + std::string(R"({"act_symbol":")") + symbol + R"(","date":"2024-05-01"})";
  }
  return rows;
}

TEST(DoltWeek, PagingStopsOnShortPagesAndUnquotableCursors) {
  {
    SCOPED_TRACE("full page, then a page of 999");
    DoltFake fake;
    // 1000 rows make a full page, which means there may be more, so a second request must follow
    // from the last row's date and symbol.
    fake.rows(first_page(), page_of(1000, "A", "A9999"));
    // One row short of a full page ends the paging; a third request would have no registered
    // reply.
    fake.rows(calendar_page_sql("'2024-04-29'", "'2024-05-05'", "'2024-05-01'", "'A9999'"), page_of(999, "B", "B9999"));
    serve_lookups(fake, "");
    fake.rows(kSnapshot, "");  // no snapshot: no consensus query
    auto week = fake.run(fake.source()->week("2024-05-01", async::CancellationToken()));
    ASSERT_TRUE(week.has_value());
    EXPECT_EQ(week->total, 1999u);
    EXPECT_EQ(fake.asked().size(), 6u);  // two pages, log, horizon, snapshot, filed
  }
  {
    SCOPED_TRACE("full page whose last symbol cannot be quoted");
    DoltFake fake;
    // The slash is not allowed in a literal, so no cursor can be formed from this row. Paging
    // stops there and the 1000 rows already read are kept.
    fake.rows(first_page(), page_of(1000, "A", "BRK/B"));
    serve_lookups(fake, "");
    fake.rows(kSnapshot, "");
    auto week = fake.run(fake.source()->week("2024-05-01", async::CancellationToken()));
    ASSERT_TRUE(week.has_value());
    EXPECT_EQ(week->total, 1000u);
  }
  {
    SCOPED_TRACE("six full pages reach the cap");
    DoltFake fake;
    std::string cursor = "''";
    std::string date = "'2024-04-28'";
    // Registers six chained pages, A to F, each full. The sixth would call for a seventh, which is
    // not registered, so going past the cap would fail the test as unexpected SQL.
    for (int p = 0; p < 6; ++p) {
      const std::string prefix(1, static_cast<char>('A' + p));
      fake.rows(calendar_page_sql("'2024-04-29'", "'2024-05-05'", date, cursor), page_of(1000, prefix, prefix + "9999"));
      // The next page starts after this page's last row.
      cursor = "'" + prefix + "9999'";
      date = "'2024-05-01'";
    }
    serve_lookups(fake, "");
    fake.rows(kSnapshot, "");
    auto week = fake.run(fake.source()->week("2024-05-01", async::CancellationToken()));
    ASSERT_TRUE(week.has_value());
    EXPECT_EQ(week->total, 6000u);
  }
}

// Fixes the error kind and retry flag for each kind of bad reply to the calendar query. Of the
// statuses, 503 and 500 may be retried, while 429 may not. The last three cases arrive with a
// readable status but a body that cannot be used.
TEST(DoltWeek, StatusTableOfTheRequestStep) {
  struct Case {
    Reply reply;
    ProviderError error;
  };
  const auto e = [](ProviderErrorKind kind, bool retry) { return ProviderError{retry, ProviderId::DoltHub, kind}; };
  const Case cases[] = {
      {Reply::status_only(503), e(ProviderErrorKind::Unavailable, true)},
      {Reply::status_only(500), e(ProviderErrorKind::Unavailable, true)},
      {Reply::status_only(404), e(ProviderErrorKind::InvalidRequest, false)},
      {Reply::status_only(400), e(ProviderErrorKind::InvalidRequest, false)},
      {Reply::status_only(401), e(ProviderErrorKind::Unauthorized, false)},
      {Reply::status_only(403), e(ProviderErrorKind::Unauthorized, false)},
      {Reply::status_only(429), e(ProviderErrorKind::RateLimited, false)},
      {Reply::status_only(418), e(ProviderErrorKind::Unavailable, false)},
      {Reply::json(R"({"query_execution_status":"RowLimit","rows":[]})"), e(ProviderErrorKind::MalformedResponse, true)},
      {Reply::json(R"({"query_execution_status":"Success","rows":null})"), e(ProviderErrorKind::MalformedResponse, false)},
      {Reply::text("<html>busy</html>", "text/html"), e(ProviderErrorKind::MalformedResponse, false)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply.status);
    // A new fake for each case, so the request count below starts at zero.
    DoltFake fake;
    fake.answer(first_page(), c.reply);
    EXPECT_EQ(fake.run(fake.source()->week("2024-05-01", async::CancellationToken())).error(), c.error);
    // One request even for errors marked as retryable: the flag is handed to the caller, and the
    // source neither repeats the query nor goes on to the other lookups.
    EXPECT_EQ(fake.asked().size(), 1u);
  }
}

TEST(DoltWeek, TransportFailureIsUnavailableAndLogged) {
  kova::log::Capture capture;
  // No fake stands behind this address, so the connection itself has to fail, and the test needs a
  // runtime of its own.
  auto source = DoltHubEarningsSource::create("https://127.0.0.1:1").value();
  async::Runtime runtime(async::RuntimeOptions{.worker_threads = 1, .blocking_threads = 1});
  auto week = runtime.block_on(source->week("2024-05-01", async::CancellationToken()));
  // The outer result says that the runtime finished the task; the provider's error is in the inner
  // one, read on the next line.
  ASSERT_TRUE(week.has_value());
  EXPECT_EQ(week->error(), (ProviderError{true, ProviderId::DoltHub, ProviderErrorKind::Unavailable}));
  // The prefix ends inside the URL, so the rest of the address is not checked.
  EXPECT_TRUE(logged(capture, "kova.dolthub", "event=request_failed endpoint=https://127.0.0.1:1/api/v1alpha1/"));
}

TEST(DoltWeek, EnrichmentFailuresBecomeWarningsAndTheSnapshotFailureFailsTheWeek) {
  // Two symbols with different sources: serve_lookups has a filed row for AAPL, while MSFT depends
  // on consensus alone. This shows which fields each failed lookup takes away.
  const std::string calendar = R"({"act_symbol":"AAPL","date":"2024-04-30"},{"act_symbol":"MSFT","date":"2024-04-30"})";
  {
    SCOPED_TRACE("consensus rate-limited");
    kova::log::Capture capture;
    DoltFake fake;
    fake.rows(first_page(), calendar);
    serve_lookups(fake, "'AAPL','MSFT'");
    // Overrides the good consensus reply, so it must come after serve_lookups.
    fake.answer(consensus("'AAPL','MSFT'"), Reply::status_only(429));
    auto week = fake.run(fake.source()->week("2024-05-01", async::CancellationToken()));
    ASSERT_TRUE(week.has_value());
    // The week still succeeds, with one warning in place of the estimates.
    EXPECT_EQ(week->warnings, std::vector<std::string>{std::string(kConsensusWarning)});
    for (const auto& e : week->days[1].entries) EXPECT_FALSE(e.analyst_count.has_value());
    EXPECT_TRUE(week->days[1].entries[0].eps_estimate.has_value());   // AAPL: filed
    EXPECT_FALSE(week->days[1].entries[1].eps_estimate.has_value());  // MSFT: consensus only
    // The failed lookup is logged under this target, apart from the request step, which logs under
    // kova.dolthub.
    EXPECT_TRUE(logged(capture, "kova.provider.dolthub", "event=enrichment_failed query=estimates week=2024-04-29"));
  }
  {
    SCOPED_TRACE("both enrichments fail");
    DoltFake fake;
    fake.rows(first_page(), calendar);
    serve_lookups(fake, "'AAPL','MSFT'");
    fake.answer(consensus("'AAPL','MSFT'"), Reply::status_only(503));
    fake.answer(first_filed(), Reply::status_only(503));
    auto week = fake.run(fake.source()->week("2024-05-01", async::CancellationToken()));
    ASSERT_TRUE(week.has_value());
    // The order is part of the check: consensus first, then filed results.
    EXPECT_EQ(week->warnings, (std::vector<std::string>{std::string(kConsensusWarning), std::string(kFiledWarning)}));
    for (const auto& e : week->days[1].entries) {
      // One expression over five optionals, so a single field that is set fails it.
      EXPECT_FALSE(e.eps_estimate || e.eps_actual || e.surprise || e.analyst_count || e.period_end);
    }
  }
  {
    SCOPED_TRACE("snapshot lookup fails");
    DoltFake fake;
    fake.rows(first_page(), calendar);
    serve_lookups(fake, "'AAPL','MSFT'");
    // Unlike the two enrichments, the snapshot lookup has no warning to fall back on; its error
    // becomes the error of the week.
    fake.answer(kSnapshot, Reply::status_only(503));
    EXPECT_EQ(fake.run(fake.source()->week("2024-05-01", async::CancellationToken())).error().kind,
              ProviderErrorKind::Unavailable);
  }
  {
    SCOPED_TRACE("freshness that cannot be read is absent");
    DoltFake fake;
    fake.rows(first_page(), calendar);
    serve_lookups(fake, "'AAPL','MSFT'");
    // Two ways for freshness to be missing: a failed log query and a null horizon. Both leave
    // their field empty and the week succeeds.
    fake.answer(kLog, Reply::status_only(500));
    fake.rows(kHorizon, R"({"horizon":null})");
    auto week = fake.run(fake.source()->week("2024-05-01", async::CancellationToken()));
    ASSERT_TRUE(week.has_value());
    EXPECT_FALSE(week->snapshot_at || week->coverage_end);
  }
}

TEST(DoltWeek, FiledResultsPageOnTheirCursor) {
  DoltFake fake;
  fake.rows(first_page(), "");
  serve_lookups(fake, "");
  std::string rows;
  // A full page, S1000 to S1999, sharing one period end. The cursor for the next page is therefore
  // 2024-03-31 with S1999, and the symbol is what moves it forward.
  for (int i = 0; i < 1000; ++i) {
    rows += (rows.empty() ? "" : ",") + std::string(R"({"act_symbol":"S)") + std::to_string(1000 + i) +
            R"(","period_end_date":"2024-03-31","reported":1})";
  }
  fake.rows(first_filed(), rows);
  const std::string second = filed_page_sql("'2024-01-20'", "'2024-05-05'", "'2024-03-31'", "'S1999'");
  fake.rows(second, R"({"act_symbol":"T","period_end_date":"2024-04-30","reported":1})");
  // Calls the filed lookup directly with the Monday and Sunday as plain dates; the 100-day start
  // and the quoting are added inside.
  auto filed = fake.run(load_filed_results(fake.endpoint(), "2024-04-29", "2024-05-05", async::CancellationToken()));
  ASSERT_TRUE(filed.has_value());
  // 1000 rows of the first page and one of the second.
  EXPECT_EQ(filed->size(), 1001u);
  EXPECT_EQ(fake.count(second), 1u);

  // A failing second page fails the lookup, rows of the first included.
  fake.answer(second, Reply::status_only(500));
  auto failed = fake.run(load_filed_results(fake.endpoint(), "2024-04-29", "2024-05-05", async::CancellationToken()));
  EXPECT_FALSE(failed.has_value());
}

}  // namespace
}  // namespace kova::provider::dolthub

namespace kova::provider::dolthub {
namespace {

// Cancelling while the consensus query is under way must yield a week without estimates, not an
// error, a warning or a log line.
TEST(DoltWeek, CancelledEnrichmentIsSilent) {
  kova::log::Capture capture;
  DoltFake fake;
  fake.rows(first_page(), R"({"act_symbol":"AAPL","date":"2024-04-30"})");
  serve_lookups(fake, "");
  const std::string consensus_sql = consensus("'AAPL'");
  // The two-second delay holds the reply back long enough for the test to cancel while the request
  // is open.
  fake.answer(consensus_sql, Reply::json(testing::reply_rows("")).after(std::chrono::seconds(2)));
  async::CancellationToken token;
  auto source = fake.source();
  // The week has to run in the background while this thread polls and cancels, so it is spawned
  // here instead of going through the blocking fake.run.
  async::Runtime runtime(async::RuntimeOptions{.worker_threads = 2, .blocking_threads = 1});
  auto running = runtime.spawn(source->week("2024-05-01", token));
  // Waits until the fake has recorded the consensus request. A token cancelled before the week
  // starts gives a Cancelled error instead, as the earlier test shows.
  ASSERT_TRUE(testkit::wait_until([&] { return fake.count(consensus_sql) == 1; }));
  token.cancel();
  auto week = running.join_blocking().value();
  ASSERT_TRUE(week.has_value());
  EXPECT_TRUE(week->warnings.empty());
  // The same target receives an enrichment_failed line when consensus is rate-limited, so its
  // silence sets cancellation apart from failure.
  EXPECT_TRUE(capture.lines("kova.provider.dolthub").empty());
  // The entry itself is still there; at() would throw if the calendar rows had been lost with the
  // cancelled lookup.
  EXPECT_FALSE(week->days[1].entries.at(0).analyst_count.has_value());
}

}  // namespace
}  // namespace kova::provider::dolthub
