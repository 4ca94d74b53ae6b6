// Feed entry dates and their text form.
#include <gtest/gtest.h>

#include <chrono>

#include "kova/provider/news/parse.hpp"

namespace kova::provider::news::parse {
namespace {

using namespace std::chrono;

// The fraction is written in groups of three digits, as few groups as hold it exactly: none for
// 0ns, three digits for 250ms, six for 1500us (.001500), nine for 1ns. Zeros that fill a group
// stay, and UTC is written as +00:00, not Z.
TEST(EntryDateText, FractionDigitsAndZeroOffset) {
  // Midnight of 5 March 2024 plus a time in whole seconds, so that each row's extra alone makes up
  // the fraction.
  const auto base = timetext::Instant{sys_days{2024y / 3 / 5}.time_since_epoch()} + 14h + 7min + 9s;
  struct Case {
    nanoseconds extra;
    std::string text;
  };
  const Case cases[] = {
      {0ns, "2024-03-05T14:07:09+00:00"},
      {250ms, "2024-03-05T14:07:09.250+00:00"},
      {1500us, "2024-03-05T14:07:09.001500+00:00"},
      {1ns, "2024-03-05T14:07:09.000000001+00:00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(entry_date_text(base + c.extra), c.text);
  }
}

// Whatever the input's zone, the result is in UTC: 14:07:09 CDT is five hours behind and reads as
// 19:07:09. A time with no zone is taken as UTC and a date with no time as midnight. Two-digit
// years fall in either century: 24 is 2024, 99 is 1999.
TEST(ParseEntryDate, AcceptedForms) {
  struct Case {
    std::string in;
    // No value means the text is refused, as with an unknown zone name or a day its month lacks.
    std::optional<std::string> out;
  };
  const Case cases[] = {
      {"2024-03-05T14:07:09Z", "2024-03-05T14:07:09+00:00"},
      {" 2024-03-05T09:07:09-05:00 ", "2024-03-05T14:07:09+00:00"},
      {"2024-03-05T14:07:09.250+01:00", "2024-03-05T13:07:09.250+00:00"},
      {"Tue, 05 Mar 2024 14:07:09 +0000", "2024-03-05T14:07:09+00:00"},
      {"Tue, 05 Mar 2024 14:07:09 GMT", "2024-03-05T14:07:09+00:00"},
      {"Tue, 5 Mar 2024 09:07 EST", "2024-03-05T14:07:00+00:00"},
      {"05 Mar 2024 07:07:09 PDT", "2024-03-05T14:07:09+00:00"},
      {"Tuesday, 05 March 2024 14:07:09 UT", "2024-03-05T14:07:09+00:00"},
      {"05 Mar 24 14:07:09 Z", "2024-03-05T14:07:09+00:00"},
      {"05 Mar 99 14:07:09 UTC", "1999-03-05T14:07:09+00:00"},
      {"Tue, 05 Mar 2024 16:07:09 +0200", "2024-03-05T14:07:09+00:00"},
      {"Tue, 05 Mar 2024 14:07:09 CDT", "2024-03-05T19:07:09+00:00"},
      {"2024-03-05", "2024-03-05T00:00:00+00:00"},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"yesterday", std::nullopt},
      {"Tue, 31 Feb 2024 14:07:09 GMT", std::nullopt},
      {"Tue, 05 Mar 2024 25:07:09 GMT", std::nullopt},
      {"Tue, 05 Mar 2024 14:07:09 XYZ", std::nullopt},
      // The forms real feeds carry beside the standard ones.
      {"2004-07-08 23:56:58", "2004-07-08T23:56:58+00:00"},
      {"2004-07-08T23:56:58", "2004-07-08T23:56:58+00:00"},
      {"2004-07-08 23:56:58.5", "2004-07-08T23:56:58.500+00:00"},
      {"Thu, 01 Jan 2004", "2004-01-01T00:00:00+00:00"},
      {"01 Jan 2004 ", "2004-01-01T00:00:00+00:00"},
      {"Mon, 13 Feb, 2012 06:28:00 UTC", "2012-02-13T06:28:00+00:00"},
      {"5 Mar 2024", "2024-03-05T00:00:00+00:00"},
      {"Thu, 01 Jan 2004 garbage", std::nullopt},
      {"2004-07-08 23:56", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(parse_entry_date(c.in), c.out);
  }
}

// Beyond what an instant holds (about 1677 to 2262) a date is refused on every road, never
// wrapped into another year; the edges themselves read.
TEST(ParseEntryDate, EdgeYearsAreRefusedNeverWrapped) {
  struct Case {
    std::string in;
    std::optional<std::string> out;
  };
  // The upper edge is 2^63 - 1 nanoseconds after 1970, 2262-04-11T23:47:16.854775807 UTC, so
  // second 16 reads while 16.9 and 17 lie past it. The lower edge falls on 21 September 1677,
  // between the two September rows. The range applies to the UTC time, not the written one: 12
  // April 00:30 +0100 is 23:30 on the 11th and fits, while 11 April 23:30 -0100 is 00:30 on the
  // 12th and does not.
  const Case cases[] = {
      {"Fri, 01 Jan 1500 00:00:00 GMT", std::nullopt},
      {"Sun, 31 Dec 9999 23:59:59 +0000", std::nullopt},
      {"Mon, 20 Sep 1677 00:00:00 GMT", std::nullopt},
      {"Wed, 22 Sep 1677 00:00:00 GMT", "1677-09-22T00:00:00+00:00"},
      {"Fri, 11 Apr 2262 23:47:16 GMT", "2262-04-11T23:47:16+00:00"},
      {"Fri, 11 Apr 2262 23:47:17 GMT", std::nullopt},
      {"Fri, 11 Apr 2262 23:47:16.9 GMT", std::nullopt},
      {"Sat, 12 Apr 2262 00:30:00 +0100", "2262-04-11T23:30:00+00:00"},
      {"Fri, 11 Apr 2262 23:30:00 -0100", std::nullopt},
      {"Fri, 01 Jan 1500", std::nullopt},
      {"1500-01-01", std::nullopt},
      {"9999-12-31", std::nullopt},
      {"0001-01-01", std::nullopt},
      {"1500-01-01T00:00:00Z", std::nullopt},
      {"1500-01-01 00:00:00", std::nullopt},
      {"9999-12-31T23:59:59+00:00", std::nullopt},
      {"2262-04-11", "2262-04-11T00:00:00+00:00"},
      {"1678-01-01", "1678-01-01T00:00:00+00:00"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(parse_entry_date(c.in), c.out);
  }
}

TEST(EntryOrder, LatestFirstStableUndatedLast) {
  // The undated entry comes first here, so it ends last only if the order moves it.
  std::vector<FeedEntry> entries{{.title = "undated"},
                                 {.title = "a", .published_at = "2024-03-05T14:07:09+00:00"},
                                 {.title = "b", .published_at = "2024-03-06T00:00:00+00:00"},
                                 {.title = "c", .published_at = "2024-03-05T14:07:09+00:00"}};
  // Entries a and c share a date, so entry_order must put neither before the other; the stable
  // sort then keeps a ahead of c, which std::sort would not promise.
  std::stable_sort(entries.begin(), entries.end(), entry_order);
  std::vector<std::string> titles;
  for (const auto& e : entries) titles.push_back(e.title);
  EXPECT_EQ(titles, (std::vector<std::string>{"b", "a", "c", "undated"}));
}

}  // namespace
}  // namespace kova::provider::news::parse
