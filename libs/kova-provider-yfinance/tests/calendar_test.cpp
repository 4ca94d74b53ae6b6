// The weekly earnings calendar: pages against the fake, the week's cut to the largest
// companies, Eastern dates, de-duplication and order.
#include <gtest/gtest.h>

#include <functional>

#include "kova/json/parse.hpp"
#include "kova/provider/yfinance/calendar.hpp"
#include "yahoo_fake.hpp"

namespace kova::provider::yfinance::calendar {
namespace {

using kova::json::Object;
using testing::YahooFake;
using testkit::Reply;

// Checks the earnings calendar against a fake of Yahoo's endpoints, and its row, column and page
// parsers directly. serve installs the session and a page route that wraps a test's rows in these
// columns; the tests then run week and look at days, totals, warnings and the recorded requests.
// The order here must match the values in calendar_row. "Event Start Date" stands twice because
// column_labels is expected to name the second one "Timing", and the last column has no label and
// becomes an empty string.
constexpr const char* kColumns =
    R"json([{"label":"Symbol","type":"STRING"},{"label":"Company Name","type":"STRING"},)json"
    R"json({"label":"Event Start Date","type":"DATETIME"},{"label":"Event Start Date","type":"DATETIME"},)json"
    R"json({"label":"EPS Estimate"},{"label":"Reported EPS"},{"label":"Market Cap (Intraday)"},{"type":"x"}])json";

// Rows of one page: [symbol, company, start, timing, estimate, actual, cap, ignored].
using Rows = std::function<std::string(int offset)>;

// total is sent with each page whatever rows delivers, so a test can announce more events than it
// supplies. The offset is taken from the request body, so the source under test drives the paging.
void serve(YahooFake& fake, std::uint64_t total, Rows rows) {
  fake.serve_session();
  fake.server().route("POST", "/v1/finance/visualization", [total, rows](const testkit::RecordedRequest& r) {
    const int offset = std::stoi(kova::json::parse(r.body).value().find("offset")->number_text());
    return Reply::json(R"({"finance":{"result":[{"total":)" + std::to_string(total) +
                       R"(,"documents":[{"columns":)" + kColumns + R"(,"rows":[)" + rows(offset) + "]}]}],\"error\":null}}");
  });
}

// Apart from start, which is quoted here, the arguments are pasted in as raw JSON: text needs its
// own quotes, as in "\"A\"", and a plain 123 is sent as a number.
std::string calendar_row(std::string symbol, std::string start, std::string cap = "null", std::string estimate = "null",
                std::string actual = "null", std::string timing = "\"BMO\"") {
  return "[" + symbol + R"(,"Co",")" + start + "\"," + timing + "," + estimate + "," + actual + "," + cap + ",1]";
}

std::size_t visualization_requests(const YahooFake& fake) { return fake.count("/v1/finance/visualization"); }

TEST(YahooCalendar, WeekWindowAndPagesAgainstTheFake) {
  YahooFake fake;
  // The total of 101 makes the source ask for a second page although the first holds three rows,
  // so paging must follow the total and not the row count.
  serve(fake, 101, [](int offset) {
    // The padded " abc " must come out as "ABC", while NEXT and OLD fall one day outside the week
    // on either side.
    return offset == 0 ? calendar_row(R"(" abc ")", "2024-06-04T02:00:00Z") + "," +
                             calendar_row("\"NEXT\"", "2024-06-10") + "," + calendar_row("\"OLD\"", "2024-06-02")
                       : calendar_row("123", "2024-06-05");
  });
  YahooEarningsCalendar source(fake.session());
  // 2024-06-09 is a Sunday, the last day of a week that starts on Monday 2024-06-03.
  auto week = fake.run(source.week("2024-06-09", async::CancellationToken()));
  ASSERT_TRUE(week.has_value());
  EXPECT_EQ(week->week_start, "2024-06-03");
  EXPECT_EQ(week->week_end, "2024-06-09");
  EXPECT_EQ(visualization_requests(fake), 2u);
  const auto body = kova::json::parse(fake.server().requests().back().body).value();
  // The query reaches into the following Monday because 02:00 UTC on 10 June is still Sunday
  // evening in Eastern time. Rows that really belong to that Monday then have to be dropped after
  // conversion.
  EXPECT_NE(kova::json::to_string(body).find(R"({"operands":["startdatetime","2024-06-10"],"operator":"lte"})"),
            std::string::npos);
  EXPECT_TRUE(fake.server().requests().back().query.starts_with("lang=en-US&region=US&crumb="));
  ASSERT_EQ(week->days.size(), 7u);
  EXPECT_EQ(week->days[0].entries.at(0).ticker, "ABC");  // 22:00 Eastern the evening before
  EXPECT_EQ(week->days[0].entries.at(0).timing, domain::EarningsTiming::BeforeOpen);
  EXPECT_EQ(week->days[2].entries.at(0).ticker, "123");
  // A day without events is still present in the list and marked Quiet.
  EXPECT_EQ(week->days[1].coverage, domain::EarningsDayCoverage::Quiet);
  EXPECT_EQ(week->total, 2u);  // the next Monday and the week before are left out
  EXPECT_TRUE(week->warnings.empty());

  const auto before = fake.server().request_count();
  // Month 13 is refused before anything is sent, which the unchanged request count below confirms.
  EXPECT_EQ(fake.run(source.week("2024-13-01", async::CancellationToken())).error(),
            (ProviderError{false, ProviderId::YFinance, ProviderErrorKind::InvalidRequest}));
  EXPECT_EQ(fake.server().request_count(), before);
}

TEST(YahooCalendar, ARefusedCrumbFailsWithoutARetry) {
  YahooFake fake;
  serve(fake, 1, [](int) { return calendar_row("\"A\"", "2024-06-04"); });
  // Set after serve, so that this answer takes the place of the working crumb.
  fake.server().route("GET", "/v1/test/getcrumb", Reply::status_only(401));
  YahooEarningsCalendar source(fake.session());
  auto week = fake.run(source.week("2024-06-09", async::CancellationToken()));
  ASSERT_FALSE(week.has_value());
  EXPECT_EQ(week.error().kind, ProviderErrorKind::Unauthorized);
  EXPECT_EQ(fake.server().request_count(), 2u);  // the cookie page and the crumb, once
}

TEST(YahooCalendar, CappedWeekShowsTheLargestCompaniesOfTheWholeWeek) {
  YahooFake fake;
  // 4,100 events, the market cap growing with the position: the largest come on the last pages.
  serve(fake, 4100, [](int offset) {
    std::string rows;
    for (int i = offset; i < std::min(offset + 100, 4100); ++i) {
      rows += (rows.empty() ? "" : ",") +
              calendar_row("\"T" + std::to_string(i) + "\"", "2024-06-05", std::to_string(1000 + i));
    }
    return rows;
  });
  YahooEarningsCalendar source(fake.session());
  auto week = fake.run(source.week("2024-06-03", async::CancellationToken()));
  ASSERT_TRUE(week.has_value());
  // 4100 events at 100 a page make 41 requests. Stopping once 4000 rows were in would lose T4000
  // to T4099, the largest of all.
  EXPECT_EQ(visualization_requests(fake), 41u);
  EXPECT_EQ(week->total, 4000u);
  EXPECT_EQ(week->warnings,
            std::vector<std::string>{"This week lists 4100 companies; the largest 4000 are shown."});
  const auto& day = week->days[2].entries;
  EXPECT_EQ(day.front().ticker, "T4099");
  EXPECT_EQ(day.back().ticker, "T100");  // the 100 smallest are the ones cut
}

TEST(YahooCalendar, RowsDatesDuplicatesAndOrder) {
  struct Case {
    std::string start;
    std::string date;
  };
  // Times become Eastern dates: 02:00 UTC on 4 June is 22:00 on 3 June. The March pair stands on
  // both sides of the change to daylight time at 07:00 UTC, and the November time falls half an
  // hour before the change back. A bare date is kept as it is, and a time without a zone counts as
  // UTC.
  for (const auto& c : {Case{"2024-03-10T06:59:59Z", "2024-03-10"}, Case{"2024-03-10T07:00:00Z", "2024-03-10"},
                        Case{"2024-11-03T05:30:00Z", "2024-11-03"}, Case{"2024-06-04T02:00:00Z", "2024-06-03"},
                        Case{"2024-06-04", "2024-06-04"}, Case{"2024-06-04T02:00:00", "2024-06-03"}}) {
    SCOPED_TRACE(c.start);
    Object record;
    record.set("Symbol", kova::json::Value("X"));
    record.set("Event Start Date", kova::json::Value(c.start));
    EXPECT_EQ(row_to_event(record)->date, c.date);
  }
  Object surprise;
  surprise.set("Symbol", kova::json::Value("X"));
  surprise.set("Event Start Date", kova::json::Value("2024-06-04"));
  surprise.set("EPS Estimate", kova::json::Value::number("0.03"));
  surprise.set("Reported EPS", kova::json::Value("0.05"));
  // (0.05 - 0.03) / 0.03 gives 0.666667, a ratio to six places that is not multiplied by 100. One
  // input is text and the other a number, so both forms must parse.
  EXPECT_EQ(row_to_event(surprise)->surprise_percent->to_string(), "0.666667");
  // An estimate of zero leaves nothing to divide by, so the surprise is absent.
  surprise.set("EPS Estimate", kova::json::Value::number("0"));
  EXPECT_FALSE(row_to_event(surprise)->surprise_percent.has_value());

  YahooFake fake;
  serve(fake, 7, [](int) {
    return calendar_row("\"ZZZ\"", "2024-06-05") + "," + calendar_row("\"BIG\"", "2024-06-05", "3100000000000") + "," +
           calendar_row("\"AAA\"", "2024-06-05", "null", "1") + "," +
           calendar_row("\"AAA\"", "2024-06-05", "null", "1", "2") + "," +
           calendar_row("\"AAA\"", "2024-06-05", "null", "3", "4") + "," +
           calendar_row("\"BBB\"", "2024-06-05", "5000000000") + "," +
           calendar_row("\"AAB\"", "2024-06-05", "5000000000");
  });
  YahooEarningsCalendar source(fake.session());
  auto week = fake.run(source.week("2024-06-05", async::CancellationToken()));
  ASSERT_TRUE(week.has_value());
  std::vector<std::string> tickers;
  for (const auto& e : week->days[2].entries) tickers.push_back(e.ticker);
  // Larger caps come first, equal caps go by ticker (AAB before BBB), and rows without a cap
  // follow, again by ticker.
  EXPECT_EQ(tickers, (std::vector<std::string>{"BIG", "AAB", "BBB", "AAA", "ZZZ"}));
  // The third AAA row, with 3 and 4, is no fuller than the second, so it does not replace it.
  EXPECT_EQ(week->days[2].entries[3].eps_actual->to_string(), "2");  // the fuller row replaced the first

  const auto labels = column_labels(kova::json::parse(kColumns).value().as_array());
  EXPECT_EQ(labels, (std::vector<std::string>{"Symbol", "Company Name", "Event Start Date", "Timing", "EPS Estimate",
                                              "Reported EPS", "Market Cap (Intraday)", ""}));
  // An error object from Yahoo means Unavailable, while a result without a document means the page
  // is malformed.
  EXPECT_EQ(read_page(kova::json::parse(R"({"finance":{"error":{"code":"x"}}})").value()).error().kind,
            ProviderErrorKind::Unavailable);
  EXPECT_EQ(read_page(kova::json::parse(R"({"finance":{"result":[{"documents":[]}]}})").value()).error().kind,
            ProviderErrorKind::MalformedResponse);
  auto huge = read_page(kova::json::parse(R"({"finance":{"result":[{"total":5000000000,"documents":[)"
                                          R"({"columns":[],"rows":[]}]}]}})")
                            .value());
  // 5000000000 does not fit in 32 bits; it reads as 0 and not as the wrapped 705032704.
  EXPECT_EQ(huge->total, 0u);
}

// The calendar's page POST is not carried to another port, and that host's page is not taken.
TEST(YahooCalendar, APageRedirectedElsewhereIsNotFollowed) {
  // 307 and 308 keep the method and body, so following one would send the POST on to the second
  // server.
  for (const int status : {307, 308}) {
    SCOPED_TRACE(status);
    YahooFake fake;
    testkit::FakeServer elsewhere({.tls = true});
    serve(fake, 1, [](int) { return calendar_row("\"A\"", "2024-06-04"); });
    elsewhere.route("POST", "/v1/finance/visualization", Reply::json(R"({"finance":{"result":[]}})"));
    fake.server().route("POST", "/v1/finance/visualization",
                        Reply::redirect(status, elsewhere.base_url() + "/v1/finance/visualization"));
    YahooEarningsCalendar source(fake.session());
    auto week = fake.run(source.week("2024-06-09", async::CancellationToken()));
    ASSERT_FALSE(week.has_value());
    EXPECT_TRUE(week.error().redirected);
    EXPECT_EQ(visualization_requests(fake), 1u);
    EXPECT_EQ(elsewhere.request_count(), 0u);
  }
}

}  // namespace
}  // namespace kova::provider::yfinance::calendar
