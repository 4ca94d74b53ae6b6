// End to end: compute_chart_indicators through the real executable on the headless front end.
#include <gtest/gtest.h>

#include <string>

#include "test_support.hpp"

namespace kova::app {
namespace {

// Sends compute_chart_indicators to a running headless app and checks one answered and one refused
// request. bars_json writes the bars as JSON text, one for each January day from the first, with
// open, high, low and close all at 100.5, 101.5 and so on. The test splices that text into the
// request, and the figures it expects follow from this steady rise by one.
std::string bars_json(std::size_t count) {
  std::string out = "[";
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0) out += ',';
    // Days below 10 get a leading zero to form a valid timestamp; a count above 31 would run past
    // January.
    const std::string day = (i + 1 < 10 ? "0" : "") + std::to_string(i + 1);
    const std::string close = std::to_string(100 + i) + ".5";
    out += R"({"observedAt":"2026-01-)" + day + R"(T00:00:00Z","open":[")" + close + R"(","USD","last"],"high":[")" +
           close + R"(","USD","last"],"low":[")" + close + R"(","USD","last"],"close":[")" + close +
           R"(","USD","last"],"volume":"1000"})";
  }
  return out + "]";
}

TEST(ChartIndicatorsEndToEnd, ComputesTheRequestedStudies) {
  test_support::HeadlessApp kova(test_support::HeadlessOptions{});
  ASSERT_TRUE(kova.wait_ready());

  auto answer = kova.call("compute_chart_indicators",
                          R"({"request":{"bars":)" + bars_json(25) + R"(,"indicators":["sma20","tema","rsi"]}})");
  ASSERT_TRUE(answer.ok) << answer.line;
  const auto& results = answer.result.find("results")->as_array();
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[0].find("id")->as_string(), "sma20");
  const auto& sma_points = results[0].find("series")->as_array()[0].find("points")->as_array();
  // 25 bars and a 20-bar window leave 25 - 20 + 1 = 6 points.
  ASSERT_EQ(sma_points.size(), 6u);
  // The first mean covers closes 100.5 to 119.5.
  EXPECT_EQ(sma_points[0].find("time")->as_string(), "2026-01-20T00:00:00Z");
  // (100.5 + 119.5) / 2 = 110, written without a trailing ".0".
  EXPECT_EQ(sma_points[0].find("value")->as_string(), "110");
  EXPECT_EQ(results[1].find("kind")->as_string(), "pane");
  ASSERT_EQ(answer.result.find("skipped")->as_array().size(), 1u);
  // An id that cannot be computed is listed here and does not fail the request.
  EXPECT_EQ(answer.result.find("skipped")->as_array()[0].as_string(), "tema");
  EXPECT_TRUE(answer.result.find("requestedAt")->as_string().ends_with("Z"));

  auto refused = kova.call("compute_chart_indicators",
                           R"({"request":{"bars":)" + bars_json(5) + R"(,"indicators":["RSI"]}})");
  ASSERT_FALSE(refused.ok) << refused.line;
  EXPECT_EQ(refused.result.find("code")->as_string(), "market_request_invalid");
}

}  // namespace
}  // namespace kova::app
