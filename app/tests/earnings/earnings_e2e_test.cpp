// The earnings calendar and earnings-call commands through the real executable against fakes.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <mutex>

#include "kova/app/test_support/headless_app.hpp"
#include "kova/json/json.hpp"
#include "kova/testkit/fake_server.hpp"

namespace kova::app {
namespace {

using testkit::Reply;

// Recovers the SQL text from a recorded query string, so the fake can look it up by plain text. A
// query such as "q=SELECT+%27a%27" yields "SELECT 'a'". Without a "q=" the result is an empty
// string, which matches no prepared answer.
std::string sql_of(std::string_view query) {
  std::string out;
  const auto at = query.find("q=");
  if (at == std::string_view::npos) return out;
  // For "q=ab&x=1" the length is 4 - 0 - 2 = 2, giving "ab". When no '&' follows, find returns
  // npos, the length becomes huge, and substr clamps it to the end of the query.
  const auto value = query.substr(at + 2, query.find('&', at) - at - 2);
  for (std::size_t i = 0; i < value.size(); ++i) {
    // An escape needs two characters after the percent sign, so one cut short at the end is copied
    // as it stands. stoi throws if the two characters do not start with a hex digit.
    if (value[i] == '%' && i + 2 < value.size()) {
      out.push_back(static_cast<char>(std::stoi(std::string(value.substr(i + 1, 2)), nullptr, 16)));
      // Skips the two hex digits; the loop's own increment steps over the percent sign.
      i += 2;
    } else {
      out.push_back(value[i] == '+' ? ' ' : value[i]);
    }
  }
  return out;
}

// Wraps already written row objects in the reply envelope. An empty argument gives an empty rows
// array, meaning a query that succeeded and found nothing.
std::string rows(const std::string& r) { return R"({"query_execution_status":"Success","rows":[)" + r + "]}"; }

// The requested day is a Wednesday, so the week runs from Monday 2024-04-29 to Sunday 2024-05-05.
// Every statement sent to the snapshot is matched character by character, which makes this test
// also the check on the SQL the application writes.
TEST(EarningsEndToEnd, CalendarFallsBackToTheSnapshotWhenYahooFails) {
  testkit::FakeServer yahoo({.tls = true});  // no routes: every Yahoo request is refused
  testkit::FakeServer dolt({.tls = true});
  // Keys are complete statements, so a change in spacing, column order or limit in the application
  // has to be repeated here. The paging condition starts from the day before the week with an
  // empty symbol, a point ahead of every row in range. The history window opens on 2024-01-20, 100
  // days before the Monday.
  const std::map<std::string, std::string> answers = {
      {"SELECT act_symbol, `date`, `when` FROM `earnings_calendar` WHERE `date` BETWEEN '2024-04-29' AND "
       "'2024-05-05' AND (`date` > '2024-04-28' OR (`date` = '2024-04-28' AND act_symbol > '')) ORDER BY `date`, "
       "act_symbol LIMIT 1000",
       rows(R"({"act_symbol":"AAPL","date":"2024-05-02","when":"amc"})")},
      {"SELECT `date` FROM dolt_log WHERE message LIKE 'earnings_calendar%' LIMIT 1",
       rows(R"({"date":"2024-04-27 21:00:00"})")},
      {"SELECT MAX(`date`) AS horizon FROM `earnings_calendar`", rows(R"({"horizon":"2024-05-31"})")},
      {"SELECT MAX(`date`) AS snapshot FROM `eps_estimate`", rows(R"({"snapshot":"2024-04-26"})")},
      {"SELECT act_symbol, period_end_date, consensus, count FROM `eps_estimate` WHERE `date` = '2024-04-26' AND "
       "period = 'Current Quarter' AND act_symbol IN ('AAPL')",
       rows(R"({"act_symbol":"AAPL","period_end_date":"2024-03-31","consensus":1.50,"count":30})")},
      {"SELECT act_symbol, period_end_date, reported, estimate FROM `eps_history` WHERE period_end_date >= "
       "'2024-01-20' AND period_end_date <= '2024-05-05' AND (period_end_date > '2024-01-20' OR (period_end_date = "
       "'2024-01-20' AND act_symbol > '')) ORDER BY period_end_date, act_symbol LIMIT 1000",
       rows("")},
  };
  // The route handler captures the list by reference and may run outside the test's own thread,
  // hence the lock around each push.
  std::mutex mutex;
  std::vector<std::string> unexpected;
  dolt.route("GET", "/api/v1alpha1/post-no-preference/earnings/master", [&](const testkit::RecordedRequest& r) {
    const auto sql = sql_of(r.query);
    const auto it = answers.find(sql);
    if (it != answers.end()) return Reply::json(it->second);
    std::lock_guard lock(mutex);
    // The statement is recorded as well as refused: the application could absorb a 400 and still
    // answer, and the final check would then be the only sign of it.
    unexpected.push_back(sql);
    return Reply::status_only(400);
  });
  test_support::HeadlessApp kova({.endpoints = {{"yahoo", yahoo.base_url()}, {"dolthub", dolt.base_url()}},
                                  .extra_ca_pem = dolt.ca_pem()});
  ASSERT_TRUE(kova.wait_ready()) << kova.err();

  // The spaces around the date are part of the test: they must be trimmed, and the date moved back
  // to its Monday.
  auto week = kova.call("get_earnings_calendar", R"({"request":{"weekStart":" 2024-05-01 "}})");
  ASSERT_TRUE(week.ok) << week.line;
  EXPECT_EQ(week.result.find("source")->as_string(), "doltHub");
  EXPECT_EQ(week.result.find("weekStart")->as_string(), "2024-04-29");
  EXPECT_EQ(week.result.find("total")->number_text(), "1");
  EXPECT_EQ(week.result.find("warnings")->as_array().at(0).as_string(),
            "Yahoo could not be reached; this week came from the weekly snapshot behind it, which is narrower and up "
            "to a week behind.");
  // Days are counted from Monday, so index 3 is Thursday 2024-05-02, the date of the single
  // calendar row.
  const auto& thursday = week.result.find("days")->as_array().at(3);
  const auto& entry = thursday.find("entries")->as_array().at(0);
  EXPECT_EQ(entry.find("ticker")->as_string(), "AAPL");
  // The estimate is compared as text, so the trailing zero of 1.50 must survive; a trip through a
  // floating-point number would lose it.
  EXPECT_EQ(entry.find("epsEstimate")->as_string(), "1.50");
  EXPECT_EQ(entry.find("analystCount")->number_text(), "30");
  // None of the prepared snapshot answers carries a market value, so the field is present but
  // null.
  EXPECT_TRUE(entry.find("marketCap")->is_null());
  EXPECT_TRUE(kova.wait_err("event=fallback_served week=2024-04-29 reports=1"));

  // Surrounding spaces are accepted, but a month and day without their leading zeros are not.
  auto refused = kova.call("get_earnings_calendar", R"({"request":{"weekStart":"2024-5-1"}})");
  EXPECT_FALSE(refused.ok);
  EXPECT_EQ(refused.result.find("code")->as_string(), "market_request_invalid");
  kova.close_input();
  EXPECT_EQ(kova.wait_exit(), 0);
  // Checked after the application has exited, when it can send no further statement. The streamed
  // front() is evaluated only if the expectation fails, so it is not called on an empty list.
  EXPECT_TRUE(unexpected.empty()) << unexpected.front();
}

// The card shows a time but no date; the day appears only in the report link. 4:30PM on 2025-10-30
// in New York, still on daylight time at UTC-4, is the 20:30Z expected below.
constexpr const char* kBoard =
    R"(<div class="earnings-card"><span class="h4">ACME</span><span class="stock-badge badge-upcoming">4:30PM</span>)"
    R"(<a href="/earnings/reports/2025-10-30-acme/">x</a></div>)";

// Walks the commands in the order a user would: board, detail, then transcript and document. Each
// step passes on the URL returned by the one before, so a wrong link early on fails the later
// steps too.
TEST(EarningsEndToEnd, EarningsCallCommandsReadTheSiteAndItsMediaHost) {
  testkit::FakeServer site({.tls = true});
  testkit::FakeServer media({.tls = true});
  // The port is chosen at run time, so the pages that link to the media host have to be assembled
  // around it.
  const std::string media_host = "127.0.0.1:" + std::to_string(media.port());
  site.route("GET", "/earnings/reports/2025-10-30-acme/",
             Reply::text("<dt>Quarter</dt><dd>Q3 2025</dd>"
                         R"(<a href="https://)" + media_host + R"(/decks/q3.pdf">Slide Deck</a>)"
                         R"(<script>var ScrpRestrict = "t"; var ScrpPrefix = "p"; var ScrpSymbol = "ACME";</script>)",
                         "text/html"));
  // The reply is fixed whatever the POST body holds, so this test does not show whether the values
  // from the page's script were sent correctly.
  site.route("POST", "/Scripts/ConferenceCallEventHandler.ashx",
             Reply::json(R"({"audioUrl":"https://)" + media_host + R"(/a.mp3","transcriptUrl":"https://)" +
                         media_host + R"(/t.jsonl"})"));
  media.route("GET", "/t.jsonl", Reply::text("{\"t\":\"Welcome\",\"S\":\"op\",\"p\":\"0\",\"s\":0,\"e\":1.5}"));
  media.route("GET", "/decks/q3.pdf", Reply::text("%PDF-1.7", "application/pdf"));
  // Both hosts are redirected to fakes, while a single CA is handed over; it has to cover the
  // media server too, since the transcript and deck are read over TLS.
  test_support::HeadlessApp kova(
      {.endpoints = {{"marketbeat.www", site.base_url()}, {"marketbeat.media", media.base_url()}},
       .extra_ca_pem = site.ca_pem()});
  ASSERT_TRUE(kova.wait_ready()) << kova.err();

  // The board page refused first: the failure text, then the page once it answers.
  site.route("GET", "/earnings/live-conference-calls/", Reply::status_only(503));
  auto refused_board = kova.call("get_earnings_calls_board");
  EXPECT_EQ(json::to_string(refused_board.result),
            R"({"code":"earnings_call_unavailable","message":"the earnings-call listing declined to answer",)"
            R"("retryable":true})");
  // Registering the same path again replaces the 503. The next call must reach the site anew, so a
  // failed board may not be remembered.
  site.route("GET", "/earnings/live-conference-calls/", Reply::text(kBoard, "text/html"));
  auto board = kova.call("get_earnings_calls_board");
  ASSERT_TRUE(board.ok) << board.line;
  const auto& call = board.result.find("calls")->as_array().at(0);
  EXPECT_EQ(call.find("ticker")->as_string(), "ACME");
  EXPECT_EQ(call.find("startsAt")->as_string(), "2025-10-30T20:30:00Z");
  const std::string report = call.find("reportUrl")->as_string();
  EXPECT_EQ(report, site.base_url() + "/earnings/reports/2025-10-30-acme/");

  // The report address is sent with stray spaces on both sides, which must not make it an unknown
  // page.
  auto detail = kova.call("get_earnings_call_detail", R"({"request":{"reportUrl":"  )" + report + R"( "}})");
  ASSERT_TRUE(detail.ok) << detail.line;
  EXPECT_EQ(detail.result.find("audio")->as_string(), "replay");
  EXPECT_EQ(detail.result.find("fiscalPeriod")->as_string(), "Q3 2025");
  const std::string transcript_url = detail.result.find("transcriptUrl")->as_string();
  const std::string deck_url = detail.result.find("deckUrl")->as_string();

  auto transcript =
      kova.call("get_earnings_call_transcript", R"({"request":{"transcriptUrl":")" + transcript_url + R"("}})");
  ASSERT_TRUE(transcript.ok) << transcript.line;
  const auto& paragraph = transcript.result.find("paragraphs")->as_array().at(0);
  EXPECT_EQ(paragraph.find("text")->as_string(), "Welcome");
  EXPECT_EQ(paragraph.find("endSeconds")->number_text(), "1.5");

  auto document = kova.call("fetch_earnings_call_document", R"({"request":{"documentUrl":")" + deck_url + R"("}})");
  ASSERT_TRUE(document.ok) << document.line;
  // The command answers with a path on disk, not with the bytes, so the file itself is opened to
  // compare its content.
  const std::filesystem::path saved = document.result.as_string();
  EXPECT_EQ(saved.parent_path(), kova.data_root() / "earnings-documents");
  EXPECT_EQ(test_support::read_file(saved), "%PDF-1.7");

  // Failures: a page outside the reports, a file that is gone, an empty URL.
  auto outside = kova.call("get_earnings_call_detail",
                           R"({"request":{"reportUrl":")" + site.base_url() + R"(/earnings/other/"}})");
  // Same host, but a path outside the reports. It is refused as not retryable, since asking again
  // for the same address cannot change the outcome.
  EXPECT_EQ(json::to_string(outside.result),
            R"({"code":"earnings_call_unavailable","message":"that is not a MarketBeat earnings report",)"
            R"("retryable":false})");
  // The media server has no route for this file. Unlike the refused page above, the failure is
  // marked retryable.
  auto gone = kova.call("get_earnings_call_transcript",
                        R"({"request":{"transcriptUrl":"https://)" + media_host + R"(/gone.jsonl"}})");
  EXPECT_FALSE(gone.ok);
  EXPECT_EQ(gone.result.find("message")->as_string(), "that file is no longer available");
  EXPECT_TRUE(gone.result.find("retryable")->as_bool());
  // Only blanks are left here, so the request itself is invalid, which gives a different code from
  // an address that was refused or could not be read.
  auto empty = kova.call("fetch_earnings_call_document", R"({"request":{"documentUrl":"   "}})");
  EXPECT_EQ(empty.result.find("code")->as_string(), "market_request_invalid");
  kova.close_input();
  EXPECT_EQ(kova.wait_exit(), 0);
}

}  // namespace
}  // namespace kova::app
