// The earnings records as the UI receives them, the earnings requests, timing labels and phases.
#include <gtest/gtest.h>

#include <limits>

#include "kova/domain/earnings_calendar.hpp"
#include "kova/domain/earnings_calls.hpp"
#include "kova/json/json.hpp"

namespace kova::domain {
namespace {

// Takes the value with no fallback, so pass only valid RFC 3339 text.
kova::timetext::Instant at(std::string_view text) { return kova::timetext::parse_rfc3339(text).value(); }

TEST(EarningsJson, CalendarWeekGolden) {
  EarningsCalendarWeek week;
  week.week_start = "2024-04-29";
  week.week_end = "2024-05-05";
  week.source = EarningsWeekSource::DoltHub;
  // The half second is written back as .500, while the whole-second times below are printed
  // without a fraction.
  week.snapshot_at = at("2024-04-27T21:04:11.5Z");
  week.coverage_end = "2024-05-03";
  week.total = 2;
  week.requested_at = at("2024-05-01T12:00:00Z");
  week.warnings = {"w"};
  // An analyst count of 0 must be written as 0, not null, since null means unknown. The text
  // "1.50" must keep its trailing zero. The market cap falls back to 1 if the exponent form does
  // not parse, which is why the expected text takes it from the event instead of a literal.
  EarningsEvent full{"AAPL", "Apple",  "2024-04-30", EarningsTiming::AfterClose, "2024-03-31",
                     kova::Decimal::parse("1.50").value(), kova::Decimal::parse("1.53").value(),
                     kova::Decimal::parse("0.03").value(), kova::Decimal::parse("0.02").value(), 0u,
                     kova::Decimal::parse("2.9e12").value_or(kova::Decimal(1))};
  // Only ticker and date are set. The other fields must show up as null, and the timing as
  // "unknown".
  EarningsEvent bare;
  bare.ticker = "ZZZ";
  bare.date = "2024-04-30";
  // A day without events still gets its entry, with an empty list. Its coverage tells an unknown
  // day from one with a schedule.
  week.days = {EarningsCalendarDay{"2024-04-30", EarningsDayCoverage::Scheduled, {full, bare}},
               EarningsCalendarDay{"2024-05-04", EarningsDayCoverage::Unknown, {}}};
  EXPECT_EQ(kova::json::to_json(week),
            R"({"weekStart":"2024-04-29","weekEnd":"2024-05-05","days":[{"date":"2024-04-30","coverage":"scheduled",)"
            R"("entries":[{"ticker":"AAPL","company":"Apple","date":"2024-04-30","timing":"afterClose",)"
            R"("periodEnd":"2024-03-31","epsEstimate":"1.50","epsActual":"1.53","surprise":"0.03",)"
            R"("surprisePercent":"0.02","analystCount":0,"marketCap":")" +
                full.market_cap->to_string() +
                R"("},{"ticker":"ZZZ","company":null,"date":"2024-04-30","timing":"unknown","periodEnd":null,)"
                R"("epsEstimate":null,"epsActual":null,"surprise":null,"surprisePercent":null,"analystCount":null,)"
                R"("marketCap":null}]},{"date":"2024-05-04","coverage":"unknown","entries":[]}],"source":"doltHub",)"
                R"("snapshotAt":"2024-04-27T21:04:11.500Z","coverageEnd":"2024-05-03","total":2,)"
                R"("requestedAt":"2024-05-01T12:00:00Z","warnings":["w"]})");
}

TEST(EarningsJson, CallRecordsGolden) {
  EarningsCallsBoard board;
  board.fetched_at = at("2025-10-30T21:00:00Z");
  board.calls.push_back(EarningsCallListing{"ACME", std::nullopt, "Acme", std::nullopt, "2025-10-30",
                                            EarningsCallPhase::Ended, std::nullopt, "Ended",
                                            "https://site/earnings/reports/2025-10-30-acme/"});
  EXPECT_EQ(kova::json::to_json(board),
            R"({"calls":[{"ticker":"ACME","exchange":null,"company":"Acme","logoUrl":null,"eventDate":"2025-10-30",)"
            R"("phase":"ended","startsAt":null,"statusLabel":"Ended",)"
            R"("reportUrl":"https://site/earnings/reports/2025-10-30-acme/"}],"fetchedAt":"2025-10-30T21:00:00Z"})");

  // Of the optional fields only the start time and the audio link are set, so the others must be
  // written as null.
  EarningsCallDetail detail;
  detail.report_url = "r";
  detail.audio = EarningsCallAudio::Replay;
  detail.audio_url = "a";
  detail.starts_at = at("2025-10-30T20:30:00Z");
  EXPECT_EQ(kova::json::to_json(detail),
            R"({"reportUrl":"r","fiscalPeriod":null,"startsAt":"2025-10-30T20:30:00Z","audio":"replay",)"
            R"("audioUrl":"a","deckUrl":null,"pressReleaseUrl":null,"transcriptUrl":null})");

  EarningsCallTranscript transcript;
  transcript.fetched_at = at("2025-10-30T21:00:00Z");
  // JSON has no infinity, so the infinite end time is written as null and looks the same as a
  // missing one. The ampersand in the section name goes through unescaped.
  transcript.paragraphs = {TranscriptParagraph{"p-0", "S1", "Q&A", 12.5, std::nullopt, "Hi."},
                           TranscriptParagraph{"p-2", std::nullopt, std::nullopt, std::nullopt,
                                               std::numeric_limits<double>::infinity(), "x"}};
  EXPECT_EQ(kova::json::to_json(transcript),
            R"({"paragraphs":[{"id":"p-0","speakerId":"S1","section":"Q&A","startSeconds":12.5,"endSeconds":null,)"
            R"("text":"Hi."},{"id":"p-2","speakerId":null,"section":null,"startSeconds":null,"endSeconds":null,)"
            R"("text":"x"}],"fetchedAt":"2025-10-30T21:00:00Z"})");
}

TEST(EarningsJson, RequestsTimingLabelsAndPhases) {
  // The request sits under its argument name inside the command's arguments, so read_argument gets
  // that name as well as the command's. The extra key "other" does no harm.
  const auto args = kova::json::parse(R"({"request":{"weekStart":" 2024-05-01 ","other":1}})").value();
  const auto request = kova::json::read_argument<EarningsCalendarRequest>(args, "get_earnings_calendar", "request");
  ASSERT_TRUE(request.has_value());
  EXPECT_EQ(request->week_start, " 2024-05-01 ");  // read unchanged
  // A missing weekStart and, in the next check, a number in its place both fail the read; neither
  // turns into an empty week.
  EXPECT_FALSE((kova::json::read_argument<EarningsCalendarRequest>(kova::json::parse(R"({"request":{}})").value(),
                                                                   "get_earnings_calendar", "request")));
  EXPECT_FALSE((kova::json::read_argument<EarningsCalendarRequest>(
      kova::json::parse(R"({"request":{"weekStart":5}})").value(), "get_earnings_calendar", "request")));
  const auto detail = kova::json::read_argument<EarningsCallDetailRequest>(
      kova::json::parse(R"({"request":{"reportUrl":"u"}})").value(), "get_earnings_call_detail", "request");
  EXPECT_EQ(detail->report_url, "u");

  // A label is trimmed and compared as a whole without regard to case, so " Before Open " matches
  // but "bmo." with its full stop does not. Text that matches nothing, the empty label included,
  // becomes Unknown and is not an error.
  struct Label {
    const char* text;
    EarningsTiming timing;
  } labels[] = {{"bmo", EarningsTiming::BeforeOpen},          {" Before Open ", EarningsTiming::BeforeOpen},
                {"BEFORE MARKET OPEN", EarningsTiming::BeforeOpen}, {"amc", EarningsTiming::AfterClose},
                {"After close", EarningsTiming::AfterClose},    {"after market close", EarningsTiming::AfterClose},
                {"", EarningsTiming::Unknown},                  {"during market", EarningsTiming::Unknown},
                {"bmo.", EarningsTiming::Unknown}};
  for (const auto& l : labels) {
    SCOPED_TRACE(l.text);
    EXPECT_EQ(parse_earnings_timing(l.text), l.timing);
  }
  // With both badges present, live wins over ended, so the order in which they are tested matters.
  // The class name is case-sensitive: "Badge-Live" is not recognised, and the phase falls back to
  // Upcoming.
  EXPECT_EQ(earnings_call_phase(R"(<span class="stock-badge badge-live badge-ended">)"), EarningsCallPhase::Live);
  EXPECT_EQ(earnings_call_phase(R"(<span class="stock-badge badge-ended">)"), EarningsCallPhase::Ended);
  EXPECT_EQ(earnings_call_phase(R"(<span class="stock-badge Badge-Live">)"), EarningsCallPhase::Upcoming);
}

}  // namespace
}  // namespace kova::domain
