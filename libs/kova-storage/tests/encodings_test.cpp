// The text forms of stored values.
#include "kova/storage/encodings.hpp"

#include <gtest/gtest.h>

#include "kova/domain/values.hpp"

namespace kova::storage {
namespace {

TEST(TimeText, FractionHasThreeSixOrNineDigits) {
  using namespace std::chrono;
  const Instant second = sys_days{2025y / March / 7} + 9h + 5min + 3s;
  struct Case {
    nanoseconds extra;
    std::string text;
  };
  // The fraction takes the shortest of none, three, six or nine digits that loses nothing: 100 ms
  // gives .100, and 123456700 ns needs all nine.
  const Case cases[] = {
      {0ns, "2025-03-07T09:05:03+00:00"},
      {123ms, "2025-03-07T09:05:03.123+00:00"},
      {123456us, "2025-03-07T09:05:03.123456+00:00"},
      {123456700ns, "2025-03-07T09:05:03.123456700+00:00"},
      {100ms, "2025-03-07T09:05:03.100+00:00"},
  };
  for (const auto& test : cases) {
    SCOPED_TRACE(test.text);
    EXPECT_EQ(time_text(second + test.extra), test.text);
  }
  EXPECT_EQ(time_text(Instant{}), "1970-01-01T00:00:00+00:00");
}

TEST(TimeText, TextOrderIsTimeOrder) {
  using namespace std::chrono;
  const Instant base = sys_days{2025y / March / 7} + 9h;
  // Rising steps, each compared with its neighbour as plain text. The order holds because "+"
  // sorts before "." and before the digits: "09:00:00+" comes before "09:00:00.000000001+", and
  // ".100+" before ".100000001+". Stored times can therefore be compared as text.
  const nanoseconds steps[] = {0ns, 1ns, 1us, 1ms, 100ms, 100ms + 1ns, 999999999ns, 1s};
  for (std::size_t i = 1; i < std::size(steps); ++i) {
    SCOPED_TRACE(i);
    EXPECT_LT(time_text(base + steps[i - 1]), time_text(base + steps[i]));
  }
}

TEST(DecimalText, NormalisedPlainText) {
  struct Case {
    std::string in, out;
  };
  // Trailing zeros go, negative zero loses its sign, and an exponent is written out, so 1.5e3
  // becomes 1500.
  const Case cases[] = {{"1.50", "1.5"}, {"100.00", "100"}, {"-0.0", "0"}, {"0.00000001", "0.00000001"},
                        {"-12.3400", "-12.34"}, {"1.5e3", "1500"}};
  for (const auto& test : cases) {
    SCOPED_TRACE(test.in);
    const auto value = kova::domain::parse_decimal(test.in);
    ASSERT_TRUE(value.has_value());
    EXPECT_EQ(decimal_text(*value), test.out);
  }
}

TEST(NormalTimeText, RewritesReadableTimesOnly) {
  // 10:00 at -05:00 is 15:00 in UTC. The lower-case "t" and the one-digit fraction are normalised
  // as well.
  EXPECT_EQ(normal_time_text("2025-03-07t10:00:00.5-05:00"), "2025-03-07T15:00:00.500+00:00");
  EXPECT_EQ(normal_time_text("2025-03-07 10:00:00Z"), "2025-03-07T10:00:00+00:00");
  // A date without a time, like an empty text, is returned unchanged and not reported as an error.
  EXPECT_EQ(normal_time_text("2025-03-07"), "2025-03-07");
  EXPECT_EQ(normal_time_text(""), "");
}

}  // namespace
}  // namespace kova::storage
