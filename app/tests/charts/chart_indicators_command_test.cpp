// compute_chart_indicators through the dispatcher: the request limits, the answer, shutdown.
#include <gtest/gtest.h>

#include <string>

#include "command_harness.hpp"
#include "core/state.hpp"
#include "test_support.hpp"

namespace kova::app {
namespace {

using test_support::CommandHarness;

// One text stands for each refusal in the limits table, so the answer does not say which limit was
// broken.
const std::string invalid_request =
    test_support::command_error_text("market_request_invalid", "The market-data request is invalid.", false);

std::string bars_json(std::size_t count) {
  // Bars differ only in price, which cycles through seven values from 100.25 to 106.25. Open,
  // high, low and close are equal within a bar, and the time is the same for all. A count of zero
  // gives an empty array.
  std::string out = "[";
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0) out += ',';
    const std::string close = std::to_string(100 + i % 7) + ".25";
    out += R"({"observedAt":"2026-01-01T00:00:00Z","open":[")" + close + R"(","USD","last"],"high":[")" + close +
           R"(","USD","last"],"low":[")" + close + R"(","USD","last"],"close":[")" + close +
           R"(","USD","last"],"volume":"100"})";
  }
  return out + "]";
}

std::string request_json(std::size_t bars, const std::string& ids_json) {
  // The ids are pasted in as they stand, so the caller must pass a complete JSON array.
  return R"({"request":{"bars":)" + bars_json(bars) + R"(,"indicators":)" + ids_json + "}}";
}

std::string ids_json(std::size_t count, const std::string& id) {
  std::string out = "[";
  // Repeats a single id, so the limit tests count entries as sent: 31 copies of "rsi" are refused
  // although they name one indicator.
  for (std::size_t i = 0; i < count; ++i) out += (i > 0 ? ",\"" : "\"") + id + "\"";
  return out + "]";
}

TEST(ComputeChartIndicators, RefusesRequestsBeyondTheLimits) {
  AppState state{AppConfig{}};
  CommandHarness harness(&state);
  struct Case {
    const char* name;
    std::string args;
    bool ok;
  };
  // Each limit is tried at its last accepted value and one past it: 5,000 and 5,001 bars, 30 and
  // 31 ids. The id "rsi14" uses only lowercase letters and digits and is still refused, because
  // the whole request fails on an unknown name.
  const Case cases[] = {
      {"no bars", request_json(0, R"(["rsi"])"), false},
      {"5,000 bars", request_json(5000, R"(["rsi"])"), true},
      {"5,001 bars", request_json(5001, R"(["rsi"])"), false},
      {"no ids", request_json(20, "[]"), false},
      {"30 ids", request_json(20, ids_json(30, "rsi")), true},
      {"31 ids", request_json(20, ids_json(31, "rsi")), false},
      {"capitals", request_json(20, R"(["RSI"])"), false},
      {"empty id", request_json(20, R"([""])"), false},
      {"other character", request_json(20, R"(["rsi-14"])"), false},
      {"unknown id", request_json(20, R"(["rsi14"])"), false},
      {"65 bytes", request_json(20, "[\"" + std::string(65, 'a') + "\"]"), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto answer = harness.call("compute_chart_indicators", c.args);
    // The answer is cut to 200 characters in the failure message, as the one for 5,000 bars would
    // be very long.
    EXPECT_EQ(answer.ok, c.ok) << answer.json.substr(0, 200);
    if (!c.ok) {
      EXPECT_EQ(answer.json, invalid_request);
    }
  }
}

TEST(ComputeChartIndicators, AnswersResultsSkippedAndTheTime) {
  AppState state{AppConfig{}};
  CommandHarness harness(&state);
  // With 20 bars there is just enough data for one 20-bar average. "tema" does not fail the
  // request but is reported under the skipped ids.
  auto answer = harness.call("compute_chart_indicators", request_json(20, R"(["sma20","tema","rsi","sma20"])"));
  ASSERT_TRUE(answer.ok) << answer.json;
  // The raw string needs its own delimiter, since the label contains a closing parenthesis
  // followed by a quote, which would end a plain one.
  EXPECT_TRUE(answer.json.starts_with(R"x({"results":[{"id":"sma20","kind":"overlay","series":[{"label":"SMA(20)",)x"))
      << answer.json.substr(0, 200);
  EXPECT_NE(answer.json.find(R"("id":"rsi","kind":"pane")"), std::string::npos);
  EXPECT_NE(answer.json.find(R"(],"skipped":["tema"],"requestedAt":")"), std::string::npos);
  // The time changes with each run, so only its key and its closing Z are checked.
  EXPECT_TRUE(answer.json.ends_with("Z\"}"));

  // The array form of the request reads the same.
  auto array_form = harness.call("compute_chart_indicators",
                                 R"({"request":[)" + bars_json(20) + R"(,["sma20"]]})");
  ASSERT_TRUE(array_form.ok) << array_form.json;
  EXPECT_TRUE(array_form.json.starts_with(R"({"results":[{"id":"sma20",)"));
}

TEST(ComputeChartIndicators, RefusedWhileShuttingDown) {
  AppState state{AppConfig{}};
  // The phase is set before the call, and the request itself is well formed, so the refusal can
  // come only from the shutdown.
  state.store_phase(ShutdownPhase::Finishing);
  CommandHarness harness(&state);
  auto answer = harness.call("compute_chart_indicators", request_json(20, R"(["rsi"])"));
  EXPECT_FALSE(answer.ok);
  EXPECT_EQ(answer.json, test_support::shutting_down_error);
}

}  // namespace
}  // namespace kova::app
