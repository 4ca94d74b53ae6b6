// The chart indicator answer: the hand-written point writer gives the record writer's text.
#include "kova/domain/chart_indicators_json.hpp"

#include <gtest/gtest.h>

namespace kova::domain {
namespace {

// The parse result is dereferenced unchecked, so pass only literals that are valid decimals.
kova::Decimal dec(const char* text) { return *kova::Decimal::parse(text); }

TEST(ChartIndicatorsJson, SameTextAsTheRecordWriter) {
  using namespace std::chrono;
  const auto t0 = kova::timetext::Instant{sys_days{year{2026} / 3 / 5}} + hours(14) + minutes(30);
  ChartIndicatorsResponse response;
  // The quotes in the label make both writers escape text, and the 250 ms step makes them print a
  // fraction of a second.
  IndicatorSeries line{"SMA(20) \"x\"", "#e8e8e8", 1, 2, std::nullopt, SeriesKind::Line,
                       {{t0, dec("101.25"), std::nullopt}, {t0 + milliseconds(250), dec("-20"), std::nullopt}}};
  // One nanosecond and -0.000001 test the finest time step and a small negative value.
  IndicatorSeries bars{"Net Vol", std::nullopt, 0, std::nullopt, std::nullopt, SeriesKind::Histogram,
                       {{t0, dec("0"), "#5fd7a3"}, {t0 + nanoseconds(1), dec("-0.000001"), "#f27983"}}};
  IndicatorSeries empty{"Empty", "#000000", 0, std::nullopt, 3, SeriesKind::Line, {}};
  response.results.push_back({"sma20", PaneKind::Overlay, {line, empty}, std::nullopt, {}, std::nullopt});
  response.results.push_back({"net_volume", PaneKind::Pane, {bars}, 80, {dec("30"), dec("-0.5")}, std::nullopt});
  response.results.push_back({"vol_profile", PaneKind::Overlay, {}, std::nullopt, {},
                              VolumeProfile{{{dec("1.5"), dec("10")}, {dec("2.5"), dec("0")}}, dec("10"), dec("1.5")}});
  response.skipped = {"tema", "rsi"};
  response.requested_at = t0 + microseconds(1500);

  const auto text = chart_indicators_to_json(response);
  // Comparing whole strings binds the two writers together: a difference in key order, null
  // handling, escaping or number format fails here. The finds below then pin parts of the text
  // itself, which two writers with the same mistake would not reveal.
  EXPECT_EQ(text, kova::json::to_json(response));
  EXPECT_NE(text.find(R"({"time":"2026-03-05T14:30:00.250Z","value":"-20","color":null})"), std::string::npos);
  EXPECT_NE(text.find(R"("height":80,"refLines":["30","-0.5"],"volumeProfile":null)"), std::string::npos);

  EXPECT_EQ(chart_indicators_to_json(ChartIndicatorsResponse{}), R"({"results":[],"skipped":[],"requestedAt":"1970-01-01T00:00:00Z"})");
}

}  // namespace
}  // namespace kova::domain
