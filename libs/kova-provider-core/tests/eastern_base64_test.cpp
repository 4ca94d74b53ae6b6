// Eastern time by the written-out US rule, checked at the rule's edges and against the
// system's time-zone database, and the Base64 encoder's padding and length.
#include <chrono>
#include <string>

#include <cstdlib>
#include <ctime>

#include <gtest/gtest.h>

#include "kova/provider/base64.hpp"
#include "kova/provider/eastern.hpp"

namespace kova::provider {
namespace {

using namespace std::chrono;
using eastern::UtcDateTime;

// Checks the Eastern time conversions and the Base64 encoder against tables of fixed cases, plus
// an hourly sweep against the C library's zone data. This helper builds the UTC instants for the
// tables, and SCOPED_TRACE names the case that failed. The sweep sets TZ for the whole process
// while it runs.
UtcDateTime utc(int y, unsigned m, unsigned d, int hh, int mm, int ss = 0) {
  return UtcDateTime(sys_days(year(y) / month(m) / day(d)) + hours(hh) + minutes(mm) + seconds(ss));
}

// The clocks change at 2:00 local time, which is 07:00 UTC in March (at -5) and 06:00 UTC in
// November (at -4). The cases one nanosecond earlier show that the new offset starts exactly on
// the instant.
TEST(Eastern, OffsetChangesAtTheRuleInstants) {
  struct Case {
    UtcDateTime t;
    int offset;
  };
  const Case cases[] = {
      {utc(2025, 3, 9, 6, 59, 59), -5},
      {utc(2025, 3, 9, 7, 0, 0), -4},
      {utc(2025, 3, 9, 7, 0, 0) - nanoseconds(1), -5},
      {utc(2025, 11, 2, 5, 59, 59), -4},
      {utc(2025, 11, 2, 6, 0, 0), -5},
      {utc(2025, 11, 2, 6, 0, 0) - nanoseconds(1), -4},
      {utc(2025, 7, 1, 0, 0), -4},
      {utc(2025, 1, 15, 0, 0), -5},
      {utc(2024, 3, 10, 7, 0), -4},  // second Sunday of March 2024 is the 10th
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.t.time_since_epoch().count());
    EXPECT_EQ(eastern::utc_offset_hours(c.t), c.offset);
  }
}

TEST(Eastern, AgreesWithTheTimeZoneDatabaseEveryHourFor2008To2030) {
  ::setenv("TZ", "America/New_York", 1);
  ::tzset();
  // The end is exclusive, so the last instant checked is 23:00 UTC on the last day of 2030.
  for (auto t = sys_days(year(2008) / 1 / 1) + hours(0); t < sys_days(year(2031) / 1 / 1); t += hours(1)) {
    const std::time_t tt = system_clock::to_time_t(t);
    std::tm local{};
    ::localtime_r(&tt, &local);
    // tm_gmtoff is in seconds east of UTC: -18000 / 3600 gives -5. ASSERT ends the sweep at the
    // first mismatch.
    ASSERT_EQ(eastern::utc_offset_hours(UtcDateTime(t)), local.tm_gmtoff / 3600) << tt;
  }
  ::unsetenv("TZ");
  ::tzset();
}

TEST(Eastern, EasternToUtc) {
  struct Case {
    year_month_day date;
    unsigned hour, minute;
    std::optional<UtcDateTime> expected;
  };
  // The upper edge is that of a signed 64-bit nanosecond count, which ends about 16 seconds after
  // 23:47 UTC on that day: 19:47 at -4 still fits, 19:48 does not.
  const Case cases[] = {
      {year(2025) / 7 / 1, 9, 30, utc(2025, 7, 1, 13, 30)},
      {year(2025) / 1 / 15, 16, 0, utc(2025, 1, 15, 21, 0)},
      {year(2025) / 3 / 9, 1, 30, utc(2025, 3, 9, 5, 30)},   // the whole day takes -4
      {year(2025) / 11 / 2, 1, 30, utc(2025, 11, 2, 6, 30)},  // the whole day takes -5
      {year(2025) / 7 / 1, 23, 59, utc(2025, 7, 2, 3, 59)},
      {year(2025) / 7 / 1, 24, 0, std::nullopt},
      {year(2025) / 7 / 1, 9, 60, std::nullopt},
      {year(2025) / 2 / 30, 9, 0, std::nullopt},
      {year(3000) / 1 / 1, 9, 0, std::nullopt},  // beyond the instant type
      // The edges of the instant type: held up to its last minute, refused past it, never wrapped.
      {year(1500) / 1 / 1, 9, 0, std::nullopt},
      {year(9999) / 12 / 31, 23, 59, std::nullopt},
      {year(1677) / 9 / 20, 23, 0, std::nullopt},
      {year(1677) / 9 / 22, 0, 0, utc(1677, 9, 22, 4, 0)},
      {year(2262) / 4 / 11, 19, 47, utc(2262, 4, 11, 23, 47)},
      {year(2262) / 4 / 11, 19, 48, std::nullopt},
      {year(2262) / 4 / 12, 0, 0, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.hour * 100 + c.minute);
    EXPECT_EQ(eastern::eastern_to_utc(c.date, c.hour, c.minute), c.expected);
  }
}

TEST(Eastern, UtcToEasternKeepsSecondsAndFraction) {
  using L = eastern::EasternDateTime;
  // 3:00 UTC at -5 falls back across midnight into the previous year.
  EXPECT_EQ(eastern::utc_to_eastern(utc(2025, 1, 1, 3, 0)), L(local_days(year(2024) / 12 / 31) + hours(22)));
  const auto t = utc(2025, 7, 1, 13, 30, 15) + milliseconds(250);
  EXPECT_EQ(eastern::utc_to_eastern(t), L(local_days(year(2025) / 7 / 1) + hours(9) + minutes(30) + seconds(15) +
                                          milliseconds(250)));
}

TEST(Base64, PaddingAndLength) {
  struct Case {
    std::string input;
    std::string expected;
  };
  // The inputs cover each remainder of the length by three: one byte left over gives two "=", two
  // give one, none gives none. The last input passes its length because its zero byte would
  // otherwise end the string.
  const Case cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {std::string("\xff\xfe\x00", 3), "//4A"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(base64_encode(c.input), c.expected);
  }
  // 57 bytes make 19 groups of three, hence 76 characters without padding, and no line break may
  // follow them.
  const std::string long_input(57, 'x');
  const std::string encoded = base64_encode(long_input);
  EXPECT_EQ(encoded.size(), 76u);
  EXPECT_EQ(encoded.find('\n'), std::string::npos);
  // The bits split into 62, 63 and 60, which are "+", "/" and "8" in the standard alphabet.
  const std::byte raw[] = {std::byte{0xfb}, std::byte{0xff}};
  EXPECT_EQ(base64_encode(std::span<const std::byte>(raw)), "+/8=");
}

}  // namespace
}  // namespace kova::provider
