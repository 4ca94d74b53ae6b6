// Feed entry dates and their text form.
#include <gtest/gtest.h>

#include <chrono>

#include "kova/provider/news/parse.hpp"

namespace kova::provider::news::parse {
namespace {

using namespace std::chrono;

TEST(EntryDateText, FractionDigitsAndZeroOffset) {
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

TEST(ParseEntryDate, AcceptedForms) {
  struct Case {
    std::string in;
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
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(parse_entry_date(c.in), c.out);
  }
}

TEST(EntryOrder, LatestFirstStableUndatedLast) {
  std::vector<FeedEntry> entries{{.title = "undated"},
                                 {.title = "a", .published_at = "2024-03-05T14:07:09+00:00"},
                                 {.title = "b", .published_at = "2024-03-06T00:00:00+00:00"},
                                 {.title = "c", .published_at = "2024-03-05T14:07:09+00:00"}};
  std::stable_sort(entries.begin(), entries.end(), entry_order);
  std::vector<std::string> titles;
  for (const auto& e : entries) titles.push_back(e.title);
  EXPECT_EQ(titles, (std::vector<std::string>{"b", "a", "c", "undated"}));
}

}  // namespace
}  // namespace kova::provider::news::parse
