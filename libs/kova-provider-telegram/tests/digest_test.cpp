// Market digest posts read into editions, and the edition schedule.
#include <gtest/gtest.h>

#include "kova/provider/telegram/digest.hpp"
#include "kova/timetext/timetext.hpp"

namespace kova::provider::telegram::digest {
namespace {

using domain::MarketDigestSession;

// Dereferences without a check, so the text must be a valid RFC 3339 time.
UtcTime at(std::string_view text) { return *timetext::parse_rfc3339(text); }

// Mixes the bullet signs with hyphens, spaced and unspaced dashes, a heading without bullets and a
// line that resembles a period label, so that each rule of the reader meets a near miss.
const std::string sample =
    "\U0001F4F0 MARKET NEWS DIGEST\n"
    "[Mar 5, 08:00 - 16:00 ET]\n"
    "\u2022 Early bullet \u2013 before any heading\n"
    "\U0001F6E2 **Oil & Energy**\n"
    "* Brent rises \u2014 supply worries\n"
    "- Gas-prices fall\n"
    "\u25AA Split\u2013not here\n"
    "Empty Heading\n"
    "Rate-cut bets grow\n"
    "\u25E6 One\n"
    "Top Stories:\n"
    "\u2022 Two\n"
    "Report at 10:00 ET\n"
    "\u2022 Three\n"
    "Digested by the desk from 12,345 messages scanned\n";

TEST(BuildEdition, SectionsBulletsLabelAndCount) {
  const auto edition = build_edition(77, at("2026-03-05T21:30:00Z"), sample);
  ASSERT_TRUE(edition);
  EXPECT_EQ(edition->message_id, 77);
  EXPECT_EQ(edition->channel, DIGEST_CHANNEL);
  EXPECT_EQ(edition->digest_date, "2026-03-05");
  // 21:30 UTC on this March day is 16:30 Eastern, past noon, hence the evening.
  EXPECT_EQ(edition->session, MarketDigestSession::Evening);
  EXPECT_EQ(edition->posted_at, "2026-03-05T21:30:00+00:00");
  EXPECT_EQ(edition->period_label, "Mar 5, 08:00 - 16:00 ET");
  EXPECT_EQ(edition->messages_scanned, 12345u);
  // One bullet before any heading, three under oil, then One, Two and Three make seven.
  EXPECT_EQ(edition->bullet_count, 7u);
  // "Empty Heading" is followed directly by another heading and gets no section; the bullet before
  // any heading gets one of its own.
  ASSERT_EQ(edition->sections.size(), 5u);
  EXPECT_EQ(edition->sections[0].key, "top-stories");
  EXPECT_EQ(edition->sections[0].items[0].headline, "Early bullet");
  EXPECT_EQ(edition->sections[0].items[0].detail, "before any heading");
  EXPECT_EQ(edition->sections[1].key, "oil-energy");
  EXPECT_EQ(edition->sections[1].title, "Oil & Energy");
  ASSERT_EQ(edition->sections[1].items.size(), 3u);
  EXPECT_EQ(edition->sections[1].items[0].headline, "Brent rises");
  EXPECT_EQ(edition->sections[1].items[0].detail, "supply worries");
  EXPECT_EQ(edition->sections[1].items[1].headline, "Gas-prices fall");
  EXPECT_EQ(edition->sections[1].items[1].detail, "");
  // The dash has no spaces round it, so the bullet is not split into headline and detail.
  EXPECT_EQ(edition->sections[1].items[2].headline, "Split\u2013not here");
  EXPECT_EQ(edition->sections[2].key, "rate-cut-bets-grow");
  EXPECT_EQ(edition->sections[2].title, "Rate-cut bets grow");
  // The key occurs a second time: sections with equal keys stay separate and in the order of the
  // post, so a key does not identify a section within an edition.
  EXPECT_EQ(edition->sections[3].key, "top-stories");
  EXPECT_EQ(edition->sections[3].title, "Top Stories:");
  // The label is set, so a later line with a time and "ET" opens a section.
  EXPECT_EQ(edition->sections[4].key, "report-at-10-00-et");
}

TEST(BuildEdition, RecognitionAndSession) {
  // The digest title on the second line is not enough for recognition.
  EXPECT_FALSE(build_edition(1, at("2026-03-05T15:00:00Z"), "Headlines\nMarket News Digest\n\u2022 x"));
  // A proper title without a single bullet gives no edition either.
  EXPECT_FALSE(build_edition(1, at("2026-03-05T15:00:00Z"), "Market news digest\nNo bullets here"));
  EXPECT_FALSE(build_edition(1, at("2026-03-05T15:00:00Z"), "   "));
  // The sunrise mark wins over a 21:00 Eastern posting (02:00 UTC next day in winter).
  auto sunrise = build_edition(1, at("2026-01-16T02:00:00Z"), "\U0001F305 Market news digest\n\u2022 x");
  ASSERT_TRUE(sunrise);
  EXPECT_EQ(sunrise->session, MarketDigestSession::Morning);
  // 02:00 UTC on the 16th is 21:00 Eastern on the 15th; the digest takes the Eastern date.
  EXPECT_EQ(sunrise->digest_date, "2026-01-15");
  // Without a mark, 12:00:00 Eastern is the evening; 11:59:59 still the morning (EST: +5 h).
  EXPECT_EQ(build_edition(1, at("2026-01-15T16:59:59Z"), "Market news digest\n* x")->session,
            MarketDigestSession::Morning);
  EXPECT_EQ(build_edition(1, at("2026-01-15T17:00:00Z"), "Market news digest\n* x")->session,
            MarketDigestSession::Evening);
  // Half a second is written with three digits, and UTC as "+00:00" instead of "Z".
  EXPECT_EQ(build_edition(1, at("2026-01-15T17:00:00.5Z"), "Market news digest\n* x")->posted_at,
            "2026-01-15T17:00:00.500+00:00");
}

TEST(BuildEdition, ClosingLineCounts) {
  struct Case {
    std::string line;
    std::optional<std::uint32_t> count;
  };
  // The count needs both a readable number and the word "scanned". 4,294,967,296 is one more than
  // 32 bits can hold and gives no count, while 4294967295 still fits.
  const Case cases[] = {
      {"Digested by AI from 1,234 messages scanned", 1234u},
      {"\U0001F916 digested by bot: 99 messages, all scanned", 99u},
      {"Digested by AI from 1234 messages", std::nullopt},
      {"Digested by AI from many messages scanned", std::nullopt},
      {"Digested by AI from 4,294,967,296 messages scanned", std::nullopt},
      {"Digested by AI from 4294967295 messages scanned", 4294967295u},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    const auto edition = build_edition(1, at("2026-03-05T12:00:00Z"), "Market news digest\n* a\n" + c.line);
    // A closing line whose count cannot be read must not cost the edition; the bullet check below
    // shows that the line is not taken for a bullet.
    ASSERT_TRUE(edition);
    EXPECT_EQ(edition->messages_scanned, c.count);
    EXPECT_EQ(edition->bullet_count, 1u);
  }
}

TEST(Schedule, EditionOfAndEditionTime) {
  using std::chrono::sys_days;
  using namespace std::chrono;
  const auto march5 = year_month_day(year(2026), month(3), day(5));
  // Editions are due at 11:00 and 20:30 UTC on the given date.
  EXPECT_EQ(edition_time(march5, MarketDigestSession::Morning), sys_days(march5) + hours(11));
  EXPECT_EQ(edition_time(march5, MarketDigestSession::Evening), sys_days(march5) + hours(20) + minutes(30));
  struct Case {
    std::string t;
    MarketDigestSession session;
    std::string due;
  };
  // The rows sit on both sides of each due time. At the exact second the answer is already the
  // next edition, so 20:30:00 rolls over to 11:00 the following day.
  const Case cases[] = {
      {"2026-03-05T10:59:59Z", MarketDigestSession::Morning, "2026-03-05T11:00:00Z"},
      {"2026-03-05T11:00:00Z", MarketDigestSession::Evening, "2026-03-05T20:30:00Z"},
      {"2026-03-05T20:29:59Z", MarketDigestSession::Evening, "2026-03-05T20:30:00Z"},
      {"2026-03-05T20:30:00Z", MarketDigestSession::Morning, "2026-03-06T11:00:00Z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.t);
    const auto [session, due] = edition_of(at(c.t));
    EXPECT_EQ(session, c.session);
    EXPECT_EQ(timetext::format_rfc3339(due), c.due);
  }
  // 03:00 UTC on the 6th is 22:00 Eastern on the 5th.
  EXPECT_EQ(to_eastern_time(at("2026-03-06T03:00:00Z")), year_month_day(year(2026), month(3), day(5)));
}

}  // namespace
}  // namespace kova::provider::telegram::digest
