// The page reading rules: markers, attributes, definitions, links, dates, clock times and ages.
#include <gtest/gtest.h>

#include "kova/provider/marketbeat/parse.hpp"
#include "kova/timetext/timetext.hpp"

namespace kova::provider::marketbeat {
namespace {

// Checks the small reading rules one at a time on short texts: finding elements and attributes,
// resolving links, and reading months, clock times, ages and report dates. A reader that finds no
// fit gives back nothing, and the tests keep that apart from a value that is present but empty.
// The tests share no state; the tables pair an input with its expected value, and the trace names
// the row that failed.
constexpr std::string_view kRulesOrigin = "https://site.test";
constexpr std::string_view kRulesMedia = "media.test";

TEST(PageRules, ElementTextAndAttributes) {
  const std::string page = R"(<div><span class="x h4 bold" id="t">AAPL</span><small> NASDAQ </small><small>2</small>)";
  const auto h4 = element_text(page, R"(class="x h4)");
  ASSERT_TRUE(h4.has_value());
  EXPECT_EQ(h4->tag, R"(<span class="x h4 bold" id="t">)");
  EXPECT_EQ(h4->inner, "AAPL");
  // The marker is plain text and may sit anywhere inside the opening tag; the whole tag around it
  // is given back.
  const auto marker = element_text(page, "h4");
  ASSERT_TRUE(marker.has_value());
  EXPECT_EQ(marker->tag, R"(<span class="x h4 bold" id="t">)");
  const auto small = element_text(page, "<small");
  ASSERT_TRUE(small.has_value());
  EXPECT_EQ(small->inner, " NASDAQ ");
  EXPECT_FALSE(element_text(page, "<table"));
  EXPECT_FALSE(element_text("no tag h4 here", "h4"));
  // An element that is never closed gives the text up to the end of the page.
  EXPECT_EQ(element_text("<b>open", "<b")->inner, "open");

  // The name is also found at the end of a longer one, so "data-src" wins over the "src" after it.
  // The value must be in double quotes directly after "=", and its entities are decoded.
  EXPECT_EQ(attribute_value(R"(<img data-src="/lazy.png" src="/logo.png">)", "src"), "/lazy.png");
  EXPECT_EQ(attribute_value(R"(<a href="/x?a=1&amp;b=2">)", "href"), "/x?a=1&b=2");
  EXPECT_EQ(attribute_value(R"(<a href='/x'>)", "href"), std::nullopt);
  EXPECT_EQ(attribute_value(R"(<a href = "/x">)", "href"), std::nullopt);
  EXPECT_EQ(attribute_value(R"(<a href="unterminated>)", "href"), std::nullopt);
}

TEST(PageRules, DefinitionValuesLinksAndScripts) {
  // The value may hold tags and odd spaces, which collapse away. The label must match in case, and
  // "<dt >" with a space is not recognised.
  const std::string page = "<dl><dt>Quarter</dt><dd class=\"v\">  Q3&nbsp;2025 <b>\n</b> </dd>"
                           "<dt >Other</dt><dd>x</dd><dt>Empty</dt><dd></dd></dl>";
  EXPECT_EQ(dd_text(page, "Quarter"), "Q3 2025");
  EXPECT_EQ(dd_text(page, "quarter"), std::nullopt);
  EXPECT_EQ(dd_text(page, "Other"), std::nullopt);
  EXPECT_EQ(dd_text(page, "Empty"), "");

  // The first link is on another host and the second is no PDF, so the third wins. Its host and
  // extension match in any case; the host comes out in lower case, while path and query stay as
  // written.
  const std::string links = R"(<a href="https://elsewhere.test/deck.pdf">Slide Deck</a>)"
                            R"(<a href="https://media.test/files/notes.html">Slide Deck</a>)"
                            R"(<a class="b" href="https://MEDIA.test/files/Deck.PDF?v=2"><i></i>Slide Deck</a>)"
                            R"(<a href="https://media.test/pr.pdf">PR</a> Press Release)";
  EXPECT_EQ(dd_document_link(links, "Slide Deck", kRulesMedia), "https://media.test/files/Deck.PDF?v=2");
  EXPECT_EQ(dd_document_link(links, "Press Release", kRulesMedia), std::nullopt);  // outside its link

  const std::string script = R"(var ScrpRestrict = " tok ";var ScrpPrefix="p";var ScrpEmpty = "";)";
  // The value is trimmed, and an assignment without spaces around "=" is not found.
  EXPECT_EQ(script_string(script, "ScrpRestrict"), "tok");
  EXPECT_EQ(script_string(script, "ScrpPrefix"), std::nullopt);
  EXPECT_EQ(script_string(script, "ScrpEmpty"), "");
}

TEST(PageRules, AbsoluteUrlsAndMediaFiles) {
  EXPECT_EQ(absolute_url(" /earnings/x ", kRulesOrigin), "https://site.test/earnings/x");
  EXPECT_EQ(absolute_url("https://a.test/x", kRulesOrigin), "https://a.test/x");
  // An address that starts with "//" takes https; a bare file name or plain http gives nothing.
  EXPECT_EQ(absolute_url("//cdn.test/x.png", kRulesOrigin), "https://cdn.test/x.png");
  EXPECT_EQ(absolute_url("logo.png", kRulesOrigin), std::nullopt);
  EXPECT_EQ(absolute_url("http://a.test/x", kRulesOrigin), std::nullopt);
  EXPECT_EQ(absolute_url("  ", kRulesOrigin), std::nullopt);

  EXPECT_EQ(media_file_url("  https://media.test/a/b.pdf  ", kRulesMedia), "https://media.test/a/b.pdf");
  EXPECT_EQ(media_file_url("https://MEDIA.TEST/a/B.pdf", kRulesMedia), "https://media.test/a/B.pdf");
  // The host must match as written apart from case, so even the default port 443 or a user name in
  // front is refused. The scheme must be in lower case, and a path must follow the host.
  for (const char* refused : {"http://media.test/a.pdf", "https://media.test", "https://media.test?x=1",
                              "https://media.test#f", "https://media.test:443/a.pdf", "https://other.test/a.pdf",
                              "https://user@media.test/a.pdf", "HTTPS://media.test/a.pdf"}) {
    SCOPED_TRACE(refused);
    EXPECT_EQ(media_file_url(refused, kRulesMedia), std::nullopt);
  }
  // A port is accepted when the media host itself names it.
  EXPECT_EQ(media_file_url("https://127.0.0.1:8443/t.jsonl", "127.0.0.1:8443"), "https://127.0.0.1:8443/t.jsonl");
}

TEST(PageRules, WordsMonthsClockTimesAndAges) {
  EXPECT_EQ(collapse_whitespace("  a \t b\u00a0\n c  "), "a b c");
  EXPECT_EQ(collapse_whitespace(" \n "), "");

  // A word counts when it is the start of a month's English name, at least three letters long, in
  // any case. "marches" runs past the name, and "ju" is too short.
  struct Month {
    const char* word;
    std::optional<unsigned> month;
  } months[] = {{"mar", 3}, {"marc", 3}, {"March", 3}, {"jun", 6}, {"jul", 7}, {"sep", 9}, {"sept", 9},
                {"may", 5}, {"Oct", 10}, {"OCTOBER", 10}, {"Octo.", std::nullopt}, {"marches", std::nullopt},
                {"thursday", std::nullopt}, {"ju", std::nullopt}};
  for (const auto& m : months) {
    SCOPED_TRACE(m.word);
    EXPECT_EQ(month_number(m.word), m.month);
  }

  // Hours run from 1 to 12, with 12AM as 0 and 12PM as 12. Missing minutes after the colon count
  // as zero, so "4:PM" is 16:00, but letters there give nothing.
  struct Clock {
    const char* text;
    std::optional<ClockTime> time;
  } clocks[] = {{"4:30PM", ClockTime{16, 30}},  {"12:05am", ClockTime{0, 5}}, {"8AM", ClockTime{8, 0}},
                {"12PM", ClockTime{12, 0}},     {"4:30 PM", std::nullopt},   {"13:00PM", std::nullopt},
                {"0:30AM", std::nullopt},       {"9:75PM", std::nullopt},    {"Camden 4:30PM", std::nullopt},
                {"4:xPM", std::nullopt},        {"4:PM", ClockTime{16, 0}},  {"no time", std::nullopt}};
  for (const auto& c : clocks) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(parse_clock_time(c.text), c.time);
  }

  // The unit must touch its number and "ago" must follow. Of two hour counts the later one stands,
  // so "1h 2h ago" is 7200 seconds. A count too long for 64 bits gives 0, whereas 9999999999h
  // gives nothing.
  struct Age {
    const char* text;
    std::optional<std::int64_t> seconds;
  } ages[] = {{"1h 5m ago", 3900},         {"45m ago", 2700},           {"Started 2h ago", 7200},
              {"2 hours ago", std::nullopt}, {"1 h ago", std::nullopt}, {"5m", std::nullopt},
              {"1h 2h ago", 7200},          {"99999999999999999999h ago", 0},
              {"9999999999h ago", std::nullopt}};
  for (const auto& a : ages) {
    SCOPED_TRACE(a.text);
    EXPECT_EQ(parse_relative_age(a.text), a.seconds);
  }
}

TEST(PageRules, ReportDatesAndEasternTimes) {
  // Month and day are padded to two digits. The day must exist and a name must follow the date,
  // but a plus sign before a number is let through.
  EXPECT_EQ(event_date_from_report_url("https://site.test/earnings/reports/2025-7-4-acme-corp/"), "2025-07-04");
  EXPECT_EQ(event_date_from_report_url("https://site.test/earnings/reports/2025-02-30-acme/"), std::nullopt);
  EXPECT_EQ(event_date_from_report_url("https://site.test/earnings/reports/2025-10-30/"), std::nullopt);
  EXPECT_EQ(event_date_from_report_url("https://site.test/earnings/reports/+2025-+10-+30-x/"), "2025-10-30");
  EXPECT_EQ(event_date_from_report_url("https://site.test/other/2025-10-30-x/"), std::nullopt);
  const auto at = eastern_time_on("2025-10-30", 16, 30);
  ASSERT_TRUE(at.has_value());
  EXPECT_EQ(kova::timetext::format_rfc3339(*at), "2025-10-30T20:30:00Z");
  // In December Eastern time is five hours behind UTC, not the four of the October case, so 9:00
  // becomes 14:00Z.
  EXPECT_EQ(kova::timetext::format_rfc3339(*eastern_time_on("2025-12-01", 9, 0)), "2025-12-01T14:00:00Z");
  EXPECT_FALSE(eastern_time_on("30/10/2025", 16, 30));
}

}  // namespace
}  // namespace kova::provider::marketbeat
