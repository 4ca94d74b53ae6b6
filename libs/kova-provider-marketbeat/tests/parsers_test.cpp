// The board and report page parsers, the call-media reply, and the transcript reader.
#include <gtest/gtest.h>

#include "kova/json/parse.hpp"
#include "kova/provider/marketbeat/parse.hpp"
#include "kova/testkit/foreign_addresses.hpp"
#include "kova/timetext/timetext.hpp"

namespace kova::provider::marketbeat {
namespace {

// Feeds hand-written pages, JSON replies and line-by-line transcripts to the parsers and compares
// what comes out field by field. Nothing reads a clock or a network: the present moment is passed
// in, so a label such as "1h 5m ago" gives a fixed start time. The origin turns a page's relative
// links into absolute ones, and the media host decides which file links are kept. Board tests
// build their pages from card(); the report test parses one page and then uses that detail as the
// starting point for each call-media reply.
constexpr std::string_view kOrigin = "https://site.test";
constexpr std::string_view kMedia = "media.test";

Instant at(std::string_view text) { return kova::timetext::parse_rfc3339(text).value(); }

// Texts go in unescaped, so an entity such as "&middot;" in a badge reaches the parser as a page
// would send it. The company always carries "&amp;", which makes each parsed name a check of
// entity decoding.
std::string card(std::string_view report, std::string_view ticker, std::string_view badge_class,
                 std::string_view badge, std::string_view extra = "") {
  return std::string(R"(<div class="earnings-card"><img src="/logos/)") + std::string(ticker) +
         R"(.png"><span class="h4 t">)" + std::string(ticker) + R"(</span><small> NYSE </small>)" +
         R"(<span class="h5">)" + std::string(ticker) + R"( Corp &amp; Co</span>)" + std::string(extra) +
         R"(<span class="stock-badge )" + std::string(badge_class) + R"(">)" + std::string(badge) +
         R"(</span><a href="/earnings/reports/)" + std::string(report) + R"(">Report</a></div>)";
}

TEST(BoardParser, CardsInPageOrderWithPhasesAndStartTimes) {
  const Instant now = at("2025-10-30T21:00:00Z");
  // Five cards that differ in report date and badge. An age in the badge is counted back from now,
  // a clock time is read as Eastern time on the report's date, and "4:30 PM" with a space is not
  // taken as a time.
  const std::string page = "<html>" + card("2025-10-30-acme/", "ACME", "badge-live", " Live &middot; 1h 5m ago ") +
                           card("2025-10-30-bolt/", "BOLT", "badge-upcoming", "4:30PM") +
                           card("2025-10-30-crux/", "CRUX", "badge-ended", "Ended") +
                           card("2025-13-01-bad/", "BAD", "badge-live", "x") +
                           card("2025-10-30-dusk/", "DUSK", "badge-upcoming", "4:30 PM") + "</html>";
  const auto calls = parse_calls_board(page, now, kOrigin);
  // Month 13 is no date, so the BAD card is dropped and four of the five remain.
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls[0].ticker, "ACME");
  EXPECT_EQ(calls[0].exchange, "NYSE");
  EXPECT_EQ(calls[0].company, "ACME Corp & Co");
  EXPECT_EQ(calls[0].logo_url, "https://site.test/logos/ACME.png");
  EXPECT_EQ(calls[0].event_date, "2025-10-30");
  EXPECT_EQ(calls[0].phase, domain::EarningsCallPhase::Live);
  EXPECT_EQ(calls[0].status_label, "Live · 1h 5m ago");
  // One hour and five minutes are 3600 + 300 = 3900 seconds, so the call began at 19:55Z.
  EXPECT_EQ(calls[0].starts_at, now - std::chrono::seconds(3900));
  EXPECT_EQ(calls[0].report_url, "https://site.test/earnings/reports/2025-10-30-acme/");
  EXPECT_EQ(calls[1].phase, domain::EarningsCallPhase::Upcoming);
  // Eastern time is four hours behind UTC on 30 October, so 4:30PM becomes 20:30Z.
  EXPECT_EQ(calls[1].starts_at, at("2025-10-30T20:30:00Z"));
  EXPECT_EQ(calls[2].phase, domain::EarningsCallPhase::Ended);
  EXPECT_FALSE(calls[2].starts_at.has_value());
  EXPECT_EQ(calls[3].ticker, "DUSK");  // the impossible date was left out, scanning went on
  EXPECT_FALSE(calls[3].starts_at.has_value());
}

TEST(BoardParser, CardsMissingTheirPartsAreLeftOut) {
  const Instant now = at("2025-10-30T21:00:00Z");
  // A first card without a report link before the next card: only the second counts, with its own head.
  const std::string page = R"(<div class="earnings-card"><span class="h4">LOST</span></div>)" +
                           card("2025-10-30-keep/", "KEEP", "badge-ended", "Ended");
  auto calls = parse_calls_board(page, now, kOrigin);
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].ticker, "KEEP");

  // The first card lacks a logo and a company and has a blank exchange, and is still kept; the
  // second lacks its badge and is dropped.
  const std::string bare = R"(<div class="earnings-card"><span class="h4">NOH5</span><small>  </small>)"
                           R"(<span class="stock-badge badge-ended">Ended</span>)"
                           R"(<a href="/earnings/reports/2025-10-30-noh5/">x</a></div>)"
                           R"(<div class="earnings-card"><span class="h4">NOBADGE</span>)"
                           R"(<a href="/earnings/reports/2025-10-30-nb/">x</a></div>)";
  calls = parse_calls_board(bare, now, kOrigin);
  ASSERT_EQ(calls.size(), 1u);
  // With no company element the ticker stands in for the name.
  EXPECT_EQ(calls[0].company, "NOH5");
  EXPECT_FALSE(calls[0].exchange.has_value());
  EXPECT_FALSE(calls[0].logo_url.has_value());
  EXPECT_TRUE(parse_calls_board("<html>no cards</html>", now, kOrigin).empty());
}

TEST(BoardParser, ALogoThatIsNoWebAddressIsLeftOut) {
  const Instant now = at("2025-10-30T21:00:00Z");
  for (const auto& a : testkit::every_refused_address()) {
    SCOPED_TRACE(a.written);
    std::string page = card("2025-10-30-acme/", "ACME", "badge-ended", "Ended");
    // Swaps the address inside the card's src attribute and leaves the rest alone, so a difference
    // in the result can come only from the logo.
    page.replace(page.find("/logos/ACME.png"), std::string_view("/logos/ACME.png").size(), a.written);
    const auto calls = parse_calls_board(page, now, kOrigin);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].ticker, "ACME");
    // The streamed address is evaluated only when the expectation fails, which is just when there
    // is one to read.
    EXPECT_FALSE(calls[0].logo_url.has_value()) << *calls[0].logo_url;
  }
}

// Two links read "Slide Deck", and the first is on another host, so taking the first match by text
// alone would give the wrong deck. The script's variables are written with one space on either
// side of "=", which the form reader requires.
const std::string kReportPage =
    "<dl><dt>Quarter</dt><dd> Q3&nbsp;2025 </dd>"
    "<dt>Conference Call Date</dt><dd>Thursday, October 30, 2025</dd>"
    "<dt>Conference Call Time</dt><dd>4:30PM ET</dd></dl>"
    R"(<a href="https://other.test/deck.pdf">Slide Deck</a>)"
    R"(<a href="https://media.test/decks/q3.pdf">Slide Deck</a>)"
    R"(<a href="https://media.test/pr/q3.pdf">Press Release</a>)"
    R"(<script>var ScrpRestrict = "tok"; var ScrpPrefix = "pre"; var ScrpSymbol = "ACME";</script>)";

TEST(ReportParser, DetailFormAndCallMedia) {
  const std::string url = "https://site.test/earnings/reports/2025-10-30-acme/";
  auto detail = parse_call_detail(kReportPage, url, "2025-10-30", kMedia);
  EXPECT_EQ(detail.report_url, url);
  EXPECT_EQ(detail.fiscal_period, "Q3 2025");
  EXPECT_EQ(detail.starts_at, at("2025-10-30T20:30:00Z"));
  EXPECT_EQ(detail.deck_url, "https://media.test/decks/q3.pdf");
  EXPECT_EQ(detail.press_release_url, "https://media.test/pr/q3.pdf");
  // The page alone never settles the audio here; the state stays Unavailable until a call-media
  // reply is applied.
  EXPECT_EQ(detail.audio, domain::EarningsCallAudio::Unavailable);

  // No month in the date value: the fallback date; an empty fallback: no date, no start time.
  const std::string no_month = "<dt>Conference Call Date</dt><dd>soon</dd><dt>Conference Call Time</dt><dd>8AM</dd>";
  // Daylight saving time ended on 2 November 2025, so 8AM on the 3rd is five hours behind UTC:
  // 13:00Z.
  EXPECT_EQ(parse_call_detail(no_month, url, "2025-11-03", kMedia).starts_at, at("2025-11-03T13:00:00Z"));
  EXPECT_FALSE(parse_call_detail(no_month, url, "", kMedia).starts_at.has_value());

  const auto form = conference_call_form(kReportPage);
  ASSERT_TRUE(form.has_value());
  EXPECT_EQ(*form, (ConferenceCallForm{{"token", "tok"}, {"prefix", "pre"}, {"symbol", "ACME"}, {"conferenceCall", ""}}));
  // One variable without the space before "=" is enough to give no form at all, though the other
  // two read well.
  EXPECT_FALSE(conference_call_form(R"(var ScrpRestrict= "tok"; var ScrpPrefix = "p"; var ScrpSymbol = "S";)"));
  EXPECT_EQ(call_media_body(ConferenceCallForm{{"token", "a"}, {"prefix", "b"}, {"symbol", "c"}, {"conferenceCall", ""}}),
            R"({"conferenceCall":"","prefix":"b","symbol":"c","token":"a"})");

  struct Case {
    const char* reply;
    domain::EarningsCallAudio audio;
    bool audio_url;
    bool transcript_url;
  };
  // The audio's state follows from its file type: .m3u8, even with a query, is Live and .mp3 is
  // Replay. A transcript must be .jsonl, isUpcoming must be a real boolean and not the text
  // "true", and a file on another host counts as none.
  const Case cases[] = {
      {R"({"audioUrl":"https://media.test/live/a.m3u8?x=1","transcriptUrl":"https://media.test/t/a.jsonl"})",
       domain::EarningsCallAudio::Live, true, true},
      {R"({"audioUrl":"https://media.test/a.mp3","transcriptUrl":"https://media.test/t/a.json"})",
       domain::EarningsCallAudio::Replay, true, false},
      {R"({"isUpcoming":true})", domain::EarningsCallAudio::Upcoming, false, false},
      {R"({"isUpcoming":"true","audioUrl":"https://elsewhere.test/a.mp3"})", domain::EarningsCallAudio::Unavailable,
       false, false},
      {R"([1])", domain::EarningsCallAudio::Unavailable, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply);
    // A fresh copy for each reply, so that one case cannot colour the next. The stale address
    // shows that a reply without usable audio clears the old one, even when the reply is an array.
    auto d = detail;
    d.audio_url = "stale";
    apply_call_media(d, kova::json::parse(c.reply).value(), kMedia);
    EXPECT_EQ(d.audio, c.audio);
    EXPECT_EQ(d.audio_url.has_value(), c.audio_url);
    EXPECT_EQ(d.transcript_url.has_value(), c.transcript_url);
    EXPECT_EQ(d.deck_url, detail.deck_url);
  }
}

TEST(TranscriptReader, JoinWordsAndSectionLabels) {
  // No space goes before closing marks, "%" or "'s", and none after "(", "$" or "#". A slash takes
  // one before it but none after, and blank words vanish without leaving a double space.
  struct Join {
    std::vector<std::string> words;
    const char* text;
  } joins[] = {{{"Hello", ",", "world", "."}, "Hello, world."},
               {{"(", "see", "note", ")"}, "(see note)"},
               {{"it", "'s"}, "it's"},
               {{"$", "5", "and", "#", "1"}, "$5 and #1"},
               {{"50", "%"}, "50%"},
               {{"a", "/", "b"}, "a /b"},
               {{" ", "x", "  "}, "x"},
               {{}, ""}};
  for (const auto& j : joins) {
    SCOPED_TRACE(j.text);
    EXPECT_EQ(join_words(j.words), j.text);
  }
  // The question-and-answer spellings map to one fixed label, whatever their case or outer spaces.
  // Other names have "_" and "-" turned into spaces and their words capitalised; a name of
  // separators alone gives an empty label.
  EXPECT_EQ(section_label("qna"), "Q&A");
  EXPECT_EQ(section_label(" QnA "), "Q&A");
  EXPECT_EQ(section_label("q-and-a"), "Q&A");
  EXPECT_EQ(section_label("prepared_remarks"), "Prepared Remarks");
  EXPECT_EQ(section_label("management-discussion"), "Management Discussion");
  EXPECT_EQ(section_label("ßtraße"), "SStraße");  // the full upper-case mapping
  EXPECT_EQ(section_label(" - _ "), "");
}

TEST(TranscriptReader, ParagraphsBySpeakerKeyAndSection) {
  // Thirteen lines make four paragraphs. The start line, the empty line, the broken one and the
  // array are passed over without ending the paragraph around them, so "." still joins "Good
  // morning". A change of the "p" key, the section or the speaker begins a new one, and a blank
  // word adds none.
  const std::string file =
      "{\"type\":\"start\",\"t\":\"ignored\"}\r\n"
      "{\"t\":\"Good\",\"S\":\"A\",\"p\":\"1\",\"s\":0.5,\"e\":1}\n"
      "{\"t\":\"morning\",\"S\":\"A\",\"p\":\"1\",\"s\":1}\n"
      "\n"
      "not json\n"
      "[1,2]\n"
      "{\"t\":\".\",\"S\":\"A\",\"p\":\"1\",\"e\":2.25}\n"
      "{\"t\":\"Next\",\"S\":\"A\",\"p\":\"2\",\"s\":3}\n"
      "{\"type\":\"section\",\"name\":\"qna\"}\n"
      "{\"t\":\"Question\",\"S\":\"A\",\"p\":\"2\"}\n"
      "{\"t\":\"   \",\"S\":\"B\"}\n"
      "{\"type\":\"section\",\"name\":7}\n"
      "{\"t\":\"Bye\"}\r\n";
  const Instant fetched = at("2025-10-30T21:00:00Z");
  const auto transcript = parse_transcript(file, fetched);
  EXPECT_EQ(transcript.fetched_at, fetched);
  ASSERT_EQ(transcript.paragraphs.size(), 4u);
  const auto& first = transcript.paragraphs[0];
  EXPECT_EQ(first.id, "p-0");
  EXPECT_EQ(first.text, "Good morning.");
  EXPECT_EQ(first.speaker_id, "A");
  // The start comes from the first word and the end from the last, since "morning" has no end and
  // "." has no start.
  EXPECT_EQ(first.start_seconds, 0.5);
  EXPECT_EQ(first.end_seconds, 2.25);
  EXPECT_FALSE(first.section.has_value());
  EXPECT_EQ(transcript.paragraphs[1].text, "Next");
  EXPECT_EQ(transcript.paragraphs[2].text, "Question");
  // Speaker and key are the same as for "Next"; the section line alone splits the two.
  EXPECT_EQ(transcript.paragraphs[2].section, "Q&A");
  EXPECT_FALSE(transcript.paragraphs[2].start_seconds.has_value());
  EXPECT_EQ(transcript.paragraphs[3].id, "p-3");
  // A section line whose name is not a string clears the section instead of keeping "Q&A".
  EXPECT_FALSE(transcript.paragraphs[3].section.has_value());
  EXPECT_FALSE(transcript.paragraphs[3].speaker_id.has_value());
  EXPECT_TRUE(parse_transcript("", fetched).paragraphs.empty());
  // The literals are split because a hex escape takes in every hex digit that follows, and "b" is
  // one. The stray 0xFF is replaced, while the valid two-byte letter passes unchanged.
  EXPECT_EQ(decode_utf8_lossy("a\xff" "b\xc3\xa9"), "a\xef\xbf\xbd" "b\xc3\xa9");
}

}  // namespace
}  // namespace kova::provider::marketbeat
