// RFC 3339 writing forms, the lenient reader's acceptances and messages, plain dates.
#include <gtest/gtest.h>

#include <cstdio>
#include <limits>
#include <optional>
#include <random>
#include <string>

#include "kova/timetext/lenient.hpp"
#include "kova/timetext/timetext.hpp"

namespace {

using namespace std::chrono;
using kova::timetext::Instant;
using kova::timetext::Offset;
using kova::timetext::ParseError;
using kova::timetext::format_rfc3339;
using kova::timetext::parse_rfc3339;

// Adds the time of day to midnight UTC of the given day, which lets the tables state times as sums
// of durations.
Instant at(sys_days day, nanoseconds in_day) { return Instant{day} + in_day; }

// "YYYY-MM-DDTHH:MM:SS" from fields that may be out of range.
std::string fmt_fixed(int year, int month, int day, int hour, int minute, int second) {
  // Four-digit years give 19 characters plus the terminating zero. Values are printed as given, so
  // month 13 or hour 24 yields a text of the right shape with a bad field.
  char text[32];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d", year, month, day, hour, minute, second);
  return text;
}

// Each case is written in both offset forms; the rows between them cover no fraction and fractions
// of 3, 6 and 9 digits.
TEST(TimeTextWrite, FractionDigitsAndOffsets) {
  const sys_days day = 2026y / March / 5;
  struct Case {
    nanoseconds in_day;
    std::string_view z;
    std::string_view plus_zero;
  };
  const Case cases[] = {
      {14h + 30min, "2026-03-05T14:30:00Z", "2026-03-05T14:30:00+00:00"},
      {14h + 30min + 250ms, "2026-03-05T14:30:00.250Z", "2026-03-05T14:30:00.250+00:00"},
      {14h + 30min + 1500ns, "2026-03-05T14:30:00.000001500Z", "2026-03-05T14:30:00.000001500+00:00"},
      {14h + 30min + 7us, "2026-03-05T14:30:00.000007Z", "2026-03-05T14:30:00.000007+00:00"},
      {23h + 59min + 59s + 999999999ns, "2026-03-05T23:59:59.999999999Z", "2026-03-05T23:59:59.999999999+00:00"},
      {0ns, "2026-03-05T00:00:00Z", "2026-03-05T00:00:00+00:00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.z);
    EXPECT_EQ(format_rfc3339(at(day, c.in_day)), c.z);
    EXPECT_EQ(format_rfc3339(at(day, c.in_day), Offset::PlusZero), c.plus_zero);
  }
  // A time before 1970 checks that the day is rounded down: without that, the time within the day
  // would be negative.
  EXPECT_EQ(format_rfc3339(Instant{} - 1ms), "1969-12-31T23:59:59.999Z");
  // The ends of the range write and read back.
  for (const Instant t : {Instant{nanoseconds::min()}, Instant{nanoseconds::max()}}) {
    // At the lower end the start of the day lies before the earliest instant, so this also
    // exercises the 128-bit arithmetic of the writer.
    EXPECT_EQ(parse_rfc3339(format_rfc3339(t)), t);
  }
  EXPECT_EQ(format_rfc3339(Instant{nanoseconds::min()}), "1677-09-21T00:12:43.145224192Z");
  EXPECT_EQ(format_rfc3339(Instant{nanoseconds::max()}), "2262-04-11T23:47:16.854775807Z");
  // The current time is not fixed, so only the tail is checked. Position 19 is just after the
  // seconds, where a fraction may or may not stand before the offset.
  EXPECT_EQ(kova::timetext::now_rfc3339().substr(19).find("+00:00") != std::string::npos, true);
}

// Each accepted spelling is read and written back in the "Z" form, so one comparison covers both
// the instant and the dropping of the original offset.
TEST(TimeTextRead, LenientForms) {
  struct Case {
    std::string_view input;
    std::string_view utc;
  };
  // Some rows move the date as well as the time: midnight on 29 February at +23:59 is 00:01 on 28
  // February in UTC, and second 60 on 31 December is the next year's midnight. The ten-digit
  // fraction loses its last digit without rounding.
  const Case cases[] = {
      {"2024-03-01T14:30:00Z", "2024-03-01T14:30:00Z"},
      {"2024-03-01T09:30:00-05:00", "2024-03-01T14:30:00Z"},
      {"2024-03-01t14:30:00z", "2024-03-01T14:30:00Z"},
      {"2024-03-01 14:30:00 UTC", "2024-03-01T14:30:00Z"},
      {"2024-03-01T14:30:00uTc", "2024-03-01T14:30:00Z"},
      {"2024-03-01T15:30:00 +01:00", "2024-03-01T14:30:00Z"},
      {"2024-03-01T15:30:00+0100", "2024-03-01T14:30:00Z"},
      {"2024-03-01T15:30:00+01 00", "2024-03-01T14:30:00Z"},
      {"2024-03-01T13:30:00\xE2\x88\x92" "01:00", "2024-03-01T14:30:00Z"},
      {"2024-03-01T14:30:00.25Z", "2024-03-01T14:30:00.250Z"},
      {"2024-03-01T14:30:00.123456789Z", "2024-03-01T14:30:00.123456789Z"},
      {"2024-03-01T14:30:00.1234567899Z", "2024-03-01T14:30:00.123456789Z"},
      {"2024-03-01T14:30:00Z  ", "2024-03-01T14:30:00Z"},
      {"2016-12-31T23:59:60Z", "2017-01-01T00:00:00Z"},
      {"2024-02-29T00:00:00+23:59", "2024-02-28T00:01:00Z"},
      {"2024-3-1T4:5:6Z", "2024-03-01T04:05:06Z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    const auto t = parse_rfc3339(c.input);
    // Must be an ASSERT, because the next check dereferences t.
    ASSERT_TRUE(t.has_value()) << kova::timetext::to_string(t.error());
    EXPECT_EQ(format_rfc3339(*t), c.utc);
  }
}

// Pins which error wins for each malformed text, by way of the words users see.
TEST(TimeTextRead, Messages) {
  struct Case {
    std::string_view input;
    std::string_view message;
  };
  // The messages depend on where reading stops. "+01" ends before its minutes and is too short,
  // while "+01:00:00" has a complete offset and then trailing text. "+24:00" has valid digits and
  // is refused only when the instant is computed. A leading blank is invalid, although blanks
  // around the offset are accepted.
  const Case cases[] = {
      {"2024-03-01", "premature end of input"},
      {"", "premature end of input"},
      {"2024-03-01T14:30:00", "premature end of input"},
      {"2024-03-01T14:30", "premature end of input"},
      {"2024-03-01T14:30:00.", "premature end of input"},
      {"2024-03-01T14:30:00+01", "premature end of input"},
      {"2024-03-01T14:30:00Zx", "trailing input"},
      {"2024-03-01T14:30:00Z 1", "trailing input"},
      {"2024-03-01T14:30:00+01:00:00", "trailing input"},
      {"2024-02-30T00:00:00Z", "input is out of range"},
      {"2023-02-29T00:00:00Z", "input is out of range"},
      {"2024-13-01T00:00:00Z", "input is out of range"},
      {"2024-03-01T24:00:00Z", "input is out of range"},
      {"2024-03-01T14:60:00Z", "input is out of range"},
      {"2024-03-01T14:30:61Z", "input is out of range"},
      {"2024-03-01T14:30:00+24:00", "input is out of range"},
      {"2024-03-01T14:30:00+01:60", "input is out of range"},
      {"1500-01-01T00:00:00Z", "input is out of range"},
      {"2024-03-01X14:30:00Z", "input contains invalid characters"},
      {"abc", "input contains invalid characters"},
      {" 2024-03-01T14:30:00Z", "input contains invalid characters"},
      {"2024/03/01T14:30:00Z", "input contains invalid characters"},
      {"2024-03-01T14:30:00.Z", "input contains invalid characters"},
      {"2024-03-01T14:30:00 GMT", "input contains invalid characters"},
      {"2024-03-01T14:30:00+1:00", "input contains invalid characters"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    const auto t = parse_rfc3339(c.input);
    ASSERT_FALSE(t.has_value());
    EXPECT_EQ(kova::timetext::to_string(t.error()), c.message);
  }
  // No text in the table leads to these three kinds, so their wording is checked directly.
  EXPECT_EQ(kova::timetext::to_string(ParseError::NotEnough), "input is not enough for unique date and time");
  EXPECT_EQ(kova::timetext::to_string(ParseError::Impossible), "no possible date and time matching input");
  EXPECT_EQ(kova::timetext::to_string(ParseError::BadFormat), "bad or unsupported format string");
}

// parse(format(t)) == t to the nanosecond, in both offset forms, over a seeded set.
TEST(TimeTextRoundTrip, EveryWrittenTextReadsBack) {
  // A fixed seed keeps the sequence of raw numbers the same on each run, so a failure can be
  // repeated.
  std::mt19937_64 rng(20261217);
  // Both bounds are inclusive, so the draw covers the whole range an Instant can hold.
  std::uniform_int_distribution<std::int64_t> any(nanoseconds::min().count(), nanoseconds::max().count());
  for (int i = 0; i < 20000; ++i) {
    std::int64_t ns = any(rng);
    // Favour the shorter fraction forms too.
    if (i % 3 == 1) ns -= ns % 1'000'000;
    // The remainder takes the sign of ns, so subtracting it moves the value toward zero and cannot
    // leave the range. Multiples of 1'000 mostly write six digits, multiples of 1'000'000 at most
    // three, and the untouched third mostly nine.
    if (i % 3 == 2) ns -= ns % 1'000;
    const Instant t{nanoseconds{ns}};
    for (Offset offset : {Offset::Z, Offset::PlusZero}) {
      const std::string text = format_rfc3339(t, offset);
      const auto back = parse_rfc3339(text);
      ASSERT_TRUE(back.has_value()) << text;
      EXPECT_EQ(*back, t) << text;
    }
  }
}

// Random texts over the characters of a date-time: no fault, and whatever reads writes a text
// that reads back to the same instant.
TEST(TimeTextRoundTrip, RandomTextsNeverBreakTheReader) {
  std::mt19937_64 rng(5);
  // The digits are repeated four times, which makes 40 of the 52 characters digits; more edits
  // then leave a field readable and reach the range checks.
  constexpr std::string_view kAlphabet = "0123456789012345678901234567890123456789--::TtZz+ .U";
  // Edits are made to a copy, so each try starts again from this text and is at most four edits
  // away from it.
  std::string text = "2024-03-01T14:30:00.123456789+01:00";
  for (int i = 0; i < 50000; ++i) {
    // Mutate a well-formed text so that most tries get deep into the reader.
    std::string t = text;
    const int edits = 1 + static_cast<int>(rng() % 4);
    for (int e = 0; e < edits; ++e) {
      // May equal the size, which is a valid place to insert at the end. Replacing and erasing
      // have no character there, so those two cases test for it and do nothing.
      const auto at = rng() % (t.size() + 1);
      switch (rng() % 3) {
        case 0:
          if (at < t.size()) t[at] = kAlphabet[rng() % kAlphabet.size()];
          break;
        case 1:
          t.insert(t.begin() + static_cast<std::ptrdiff_t>(at), kAlphabet[rng() % kAlphabet.size()]);
          break;
        default:
          if (at < t.size()) t.erase(at, 1);
      }
    }
    const auto parsed = parse_rfc3339(t);
    // Most kinds of damage are rightly refused, and a refusal is a fine outcome here; only texts
    // that were read go on to the round trip.
    if (!parsed) continue;
    // Compares instants and not texts, since the mutated text may use a spelling the writer does
    // not produce.
    const auto back = parse_rfc3339(format_rfc3339(*parsed));
    ASSERT_TRUE(back.has_value()) << t;
    EXPECT_EQ(*back, *parsed) << t;
  }
}

// The fixed shape is read by a fast path: on its edges, where it hands over to the lenient
// reader, and on generated texts of the shape, both readers agree, failures included.
TEST(TimeTextRead, FastPathAgreesWithTheLenientReader) {
  using kova::timetext::detail::parse_rfc3339_lenient;
  // The rows sit on both sides of each limit the fast path tests. For example,
  // 2262-04-11T23:47:16.854775807Z is the last instant and one nanosecond more is refused, while
  // 2262-04-12T00:47:16.854775807+01:00 names that same last instant through its offset.
  const std::string_view edges[] = {
      "2024-03-01T14:30:00Z",
      "2024-03-01T14:30:00+00:00",
      "2024-03-01T14:30:00.1Z",
      "2024-03-01T14:30:00.123456789+05:30",
      "2024-03-01T14:30:00.1234567890Z",  // ten fraction digits: the lenient reader drops the tenth
      "2024-03-01T14:30:00.Z",
      "2024-03-01T14:30:00.+01:00",
      "2024-03-01T23:59:60-23:59",
      "2024-03-01T00:00:00+23:59",
      "2024-03-01T00:00:00+24:00",
      "2024-03-01T00:00:00-99:00",
      "2024-03-01T00:00:00+01:60",
      "2024-03-01T00:00:00+01:59",
      "2024-03-01T00:00:00+0100",
      "2024-03-01T00:00:00+01:00 ",
      "2024-03-01T00:00:00z",
      "2024-03-01t00:00:00Z",
      "2024-03-01 00:00:00Z",
      "2024-03-01T00:00:00UTC",
      "2024-03-01T24:00:00Z",
      "2024-03-01T23:60:00Z",
      "2024-03-01T23:59:61Z",
      "2024-02-29T12:00:00Z",
      "2023-02-29T12:00:00Z",
      "2024-04-31T12:00:00Z",
      "2024-00-10T12:00:00Z",
      "2024-13-10T12:00:00Z",
      "2024-01-00T12:00:00Z",
      "2024-01-32T12:00:00Z",
      "0000-01-01T00:00:00Z",
      "1677-09-21T00:12:43.145224192Z",
      "1677-09-21T00:12:43.145224191Z",
      "2262-04-11T23:47:16.854775807Z",
      "2262-04-11T23:47:16.854775808Z",
      "2262-04-12T00:47:16.854775807+01:00",
      "2024-3-01T00:00:00Z",
      "2024-03-01T0:00:00Z",
      "2024-03-01T00:00:00+01:00x",
      "2024-03-01T00:00:00\xE2\x88\x92" "01:00",
  };
  for (const auto text : edges) {
    SCOPED_TRACE(text);
    // Compares the whole expected, so two failures agree only if they carry the same ParseError.
    EXPECT_EQ(parse_rfc3339(text), parse_rfc3339_lenient(text));
  }
  std::mt19937_64 rng(44);
  // Both ends are included: pick(0, 13) takes the remainder by 14 and gives 0 to 13.
  const auto pick = [&](int low, int high) { return low + static_cast<int>(rng() % static_cast<unsigned>(high - low + 1)); };
  for (int i = 0; i < 50000; ++i) {
    // Each range reaches just past what is valid, for example months 0 and 13 or second 61, so
    // good and bad fields both turn up. Years 1600 to 2300 extend past both ends of what an
    // Instant holds.
    std::string text = fmt_fixed(pick(1600, 2300), pick(0, 13), pick(0, 32), pick(0, 24), pick(0, 60), pick(0, 61));
    // Zero digits means no dot at all, and ten is one more than the fast path takes.
    const int digits = pick(0, 10);
    if (digits > 0) {
      text += '.';
      for (int d = 0; d < digits; ++d) text += static_cast<char>('0' + pick(0, 9));
    }
    // One text in four gets "Z"; the rest get a signed offset that can run past its limits, up to
    // 25 hours and 61 minutes.
    if (pick(0, 3) == 0) {
      text += 'Z';
    } else {
      // A sign, two digits, a colon and two digits take six characters plus the terminating zero.
      char zone[8];
      std::snprintf(zone, sizeof zone, "%c%02d:%02d", pick(0, 1) ? '+' : '-', pick(0, 25), pick(0, 61));
      text += zone;
    }
    // An ASSERT ends the test at the first disagreement, which keeps one fault from printing
    // thousands of failures.
    ASSERT_EQ(parse_rfc3339(text), parse_rfc3339_lenient(text)) << text;
  }
}

// Covers the fixed ten-character form, the shorter forms only the lenient reader takes, and the
// errors each kind of bad date gives.
TEST(TimeTextDate, ParseAndFormat) {
  using kova::timetext::parse_date;
  EXPECT_EQ(parse_date("2024-03-01"), 2024y / March / 1);
  EXPECT_EQ(parse_date("2024-3-1"), 2024y / March / 1);
  EXPECT_EQ(parse_date("2024-02-29"), 2024y / February / 29);
  EXPECT_EQ(parse_date("2025-02-29").error(), ParseError::OutOfRange);
  // The first ten characters are a valid date, but parse_date takes a date and nothing after it.
  EXPECT_EQ(parse_date("2024-03-01T00:00:00Z").error(), ParseError::TooLong);
  EXPECT_EQ(parse_date("2024-03").error(), ParseError::TooShort);
  // The year "24" is accepted with two digits, so reading succeeds up to the "x" and the error is
  // about the trailing character.
  EXPECT_EQ(parse_date("24-03-01x").error(), ParseError::TooLong);
  EXPECT_EQ(parse_date("March 1").error(), ParseError::Invalid);
  // The fixed ten-character shape has a fast path; it agrees with the general reader on its edges.
  for (const std::string_view text : {"2024-02-29", "2023-02-29", "2024-00-01", "2024-13-01", "2024-01-00",
                                      "2024-01-32", "2024-04-31", "0000-01-01", "9999-12-31", "2024-1-011",
                                      "2024/01/01", "2024-01-0a"}) {
    SCOPED_TRACE(text);
    // "2024-1-011" has ten characters but not the fixed layout: the lenient reader takes month 1
    // and day 01, then finds a leftover digit and reports TooLong.
    EXPECT_EQ(parse_date(text), kova::timetext::detail::parse_date_lenient(text));
  }
  EXPECT_EQ(kova::timetext::format_date(2026y / January / 16), "2026-01-16");
  // The sign stands outside the four padded digits, and a year above 9999 gets a plus sign and as
  // many digits as it needs.
  EXPECT_EQ(kova::timetext::format_date(year{-5} / January / 16), "-0005-01-16");
  EXPECT_EQ(kova::timetext::format_date(year{12345} / January / 16), "+12345-01-16");
}

// The edges of what an Instant holds, as days, seconds and texts: inside reads, outside is refused.
TEST(TimeTextRange, EdgeYearsAreRefusedNeverWrapped) {
  using kova::timetext::instant_from_unix;
  using kova::timetext::to_instant;
  constexpr std::int64_t kFirstSecond = -9'223'372'037;  // 1677-09-21T00:12:43Z, just below the first instant
  constexpr std::int64_t kLastSecond = 9'223'372'036;    // 2262-04-11T23:47:16Z
  // The two constants with their nanoseconds give exactly the largest and smallest 64-bit counts,
  // so one nanosecond further must yield no value.
  EXPECT_EQ(instant_from_unix(kLastSecond, 854'775'807), Instant::max());
  EXPECT_EQ(instant_from_unix(kLastSecond, 854'775'808), std::nullopt);
  EXPECT_EQ(instant_from_unix(kFirstSecond, 145'224'192), Instant::min());
  EXPECT_EQ(instant_from_unix(kFirstSecond, 145'224'191), std::nullopt);
  // These seconds overflow 64 bits once turned into nanoseconds; a wrapped product could look like
  // a valid instant.
  EXPECT_EQ(instant_from_unix(std::numeric_limits<std::int64_t>::max()), std::nullopt);
  EXPECT_EQ(instant_from_unix(std::numeric_limits<std::int64_t>::min()), std::nullopt);
  EXPECT_EQ(to_instant(sys_seconds{seconds{kLastSecond + 1}}), std::nullopt);
  // In nanoseconds this is -9'223'372'036'855'000'000, which is 224'192 below the smallest count.
  EXPECT_EQ(to_instant(sys_time<milliseconds>{milliseconds{-9'223'372'036'855}}), std::nullopt);
  EXPECT_EQ(to_instant(sys_time<microseconds>{microseconds{1}}), Instant{1us});

  // The held flag says whether midnight UTC at the start of the date fits in an Instant.
  struct Case {
    int year;
    unsigned month;
    unsigned day;
    bool held;
  };
  // 1677-09-21 is left out of the table: its midnight lies before the first instant, though part
  // of that day is held. 2262-04-11 is held because its midnight comes before the last instant.
  const Case cases[] = {
      {-1000, 1, 1, false}, {1, 1, 1, false},   {1500, 1, 1, false},  {1677, 9, 20, false}, {1677, 9, 22, true},
      {1678, 1, 1, true},   {1970, 1, 1, true}, {2026, 3, 5, true},   {2262, 4, 11, true},  {2262, 4, 12, false},
      {2263, 1, 1, false},  {9999, 12, 31, false}, {32767, 12, 31, false},
  };
  for (const auto& c : cases) {
    const year_month_day date{year{c.year}, month{c.month}, day{c.day}};
    SCOPED_TRACE(kova::timetext::format_date(date));
    const auto instant = to_instant(sys_days{date});
    EXPECT_EQ(instant.has_value(), c.held);
    if (instant) {
      // Uses floor because a plain cast to days would round times before 1970 toward the later
      // day.
      EXPECT_EQ(year_month_day{floor<days>(*instant)}, date);
    }
    // Sends the same date through the text reader too; -1000 and 32767 are written with a sign and
    // so also exercise the signed year.
    const std::string text = kova::timetext::format_date(date) + "T00:00:00Z";
    const auto read = parse_rfc3339(text);
    EXPECT_EQ(read.has_value(), c.held) << text;
    // Tests read again because error() may be called only when there is no value.
    if (!c.held && !read) {
      EXPECT_EQ(read.error(), ParseError::OutOfRange);
    }
  }
  // A time that is held only through its offset, and one pushed out by it.
  EXPECT_TRUE(parse_rfc3339("2262-04-12T01:00:00+02:00"));
  // At -01:00 this is midnight UTC on 12 April, about 13 minutes after the last instant, although
  // the same clock time with "Z" would be held.
  EXPECT_FALSE(parse_rfc3339("2262-04-11T23:00:00-01:00"));
}

}  // namespace
