// The engine: registry, bar conversion, skipping, point rounding and the volume profile.
#include "kova/indicators/engine.hpp"

#include <gtest/gtest.h>

#include <random>

#include "kova/domain/chart_indicators_json.hpp"
#include "kova/domain/decimal_float.hpp"
#include "output.hpp"
#include "test_bars.hpp"

namespace kova::indicators {
namespace {

using kova::domain::PaneKind;

std::vector<std::string> ids_of(std::initializer_list<const char*> ids) { return {ids.begin(), ids.end()}; }

kova::domain::PriceBar price_bar(const char* close, const char* volume, std::int64_t at) {
  auto d = [](const char* text) { return *kova::Decimal::parse(text); };
  kova::domain::Price p{d(close), "USD", kova::domain::PriceKind::Last};
  return {testing::day(at), p, p, p, p, d(volume)};
}

TEST(Registry, IdsInOrderWithTheirPanesHeightsAndLevels) {
  const char* expected =
      "sma20 sma50 sma200 ema20 ema50 ema200 dema tema wma hma alma smma lsma kama mcgd vwma vwap gmma ma_cross "
      "ema_cross ma_ema_cross rsi macd stochastic stoch_rsi momentum roc williams_r awesome cci cmo connors_rsi "
      "fisher ultimate tsi smi_ergodic rvi price_osc acc_osc majority_rule rank_corr adx dm aroon vortex trix kst "
      "dpo coppock mass_index chop chop_zone trend_strength linreg_slope atr bb_pctb bb_width std_dev std_error "
      "hist_vol chaikin_vol vol_cc vol_ohlc vol_zt_cc rel_vol_idx obv acc_dist cmf chaikin_osc mfi eom "
      "force_index pvt klinger net_volume vol_osc acc_swing bb donchian keltner env price_channel "
      "std_error_bands ma_channel ichimoku psar supertrend alligator pivot 52wk chande_kroll zigzag "
      "williams_fractal avg_price median_price typical_price vol_profile";
  std::string listed;
  for (const auto& row : study_registry()) listed += (listed.empty() ? "" : " ") + std::string(row.id);
  EXPECT_EQ(listed, expected);
  ASSERT_EQ(study_registry().size(), 97u);

  struct Case {
    const char* id;
    bool pane;
    std::optional<std::uint16_t> height;
    std::vector<double> levels;
  };
  const Case cases[] = {
      {"sma20", false, std::nullopt, {}},   {"rsi", true, 80, {30, 70}},
      {"macd", true, 100, {0}},             {"majority_rule", true, 60, {0}},
      {"chop_zone", true, 60, {0}},         {"williams_r", true, 80, {-20, -80}},
      {"chop", true, 80, {38.2, 61.8}},     {"vortex", true, 80, {1}},
      {"mass_index", true, 80, {27}},       {"bb_pctb", true, 80, {0, 1}},
      {"rel_vol_idx", true, 80, {40, 60}},  {"mfi", true, 80, {20, 80}},
      {"atr", true, 80, {}},                {"dm", true, 80, {}},
      {"acc_swing", true, 80, {0}},         {"bb", false, std::nullopt, {}},
      {"vol_profile", false, std::nullopt, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    const auto& row = testing::study(c.id);
    EXPECT_EQ(row.pane, c.pane);
    EXPECT_EQ(row.height, c.height);
    EXPECT_EQ(std::vector<double>(row.levels.begin(), row.levels.end()), c.levels);
  }
  std::size_t panes = 0;
  for (const auto& row : study_registry()) {
    EXPECT_EQ(row.pane, row.height.has_value()) << row.id;
    panes += row.pane ? 1 : 0;
  }
  EXPECT_EQ(panes, 56u);
}

TEST(Registry, KnowsIdsByteForByte) {
  EXPECT_TRUE(is_known_study("rsi"));
  EXPECT_TRUE(is_known_study("52wk"));
  EXPECT_FALSE(is_known_study("RSI"));
  EXPECT_FALSE(is_known_study("rsi "));
  EXPECT_FALSE(is_known_study(""));
}

TEST(Engine, SkipsWhatLacksDataAndKeepsRequestOrder) {
  const auto rows = testing::wavy_bars(20);
  auto four = compute_rows(std::span(rows).first(4), ids_of({"avg_price", "rsi"}));
  EXPECT_TRUE(four.results.empty());
  EXPECT_EQ(four.skipped, ids_of({"avg_price", "rsi"}));

  auto five = compute_rows(std::span(rows).first(5), ids_of({"sma20", "avg_price"}));
  EXPECT_EQ(five.skipped, ids_of({"sma20"}));
  ASSERT_EQ(five.results.size(), 1u);

  auto twenty = compute_rows(rows, ids_of({"RSI", "sma20", "nope", "sma20"}));
  EXPECT_EQ(twenty.skipped, ids_of({"RSI", "nope"}));
  ASSERT_EQ(twenty.results.size(), 2u);
  EXPECT_EQ(twenty.results[0].series[0].points.size(), 1u);
  EXPECT_EQ(twenty.results[0].series[0].points[0].time, rows[19].time);
  EXPECT_EQ(kova::json::to_json(twenty.results[0]), kova::json::to_json(twenty.results[1]));
}

TEST(Engine, ResultShapeOfOverlaysAndPanes) {
  const auto rows = testing::wavy_bars(30);
  auto out = compute_rows(rows, ids_of({"sma20", "rsi"}));
  ASSERT_EQ(out.results.size(), 2u);
  const auto overlay = kova::json::to_json(out.results[0]);
  EXPECT_NE(overlay.find(R"x("id":"sma20","kind":"overlay","series":[{"label":"SMA(20)","color":"#e8e8e8",)x"
                         R"("lineWidth":1,"lineStyle":2,"pointSize":null,"kind":"line","points":[{"time":)"
                         R"("2026-01-20T00:00:00Z","value":")"),
            std::string::npos)
      << overlay;
  EXPECT_NE(overlay.find(R"("height":null,"refLines":[],"volumeProfile":null})"), std::string::npos);
  const auto pane = kova::json::to_json(out.results[1]);
  EXPECT_NE(pane.find(R"("height":80,"refLines":["30","70"],"volumeProfile":null})"), std::string::npos) << pane;
  EXPECT_EQ(out.results[1].kind, PaneKind::Pane);
}

TEST(Engine, PointValuesRoundToSixPlacesTiesToEven) {
  struct Case {
    double value;
    std::optional<std::string> text;
  };
  const Case cases[] = {
      {0.0000025, "0.000002"},   {0.0000035, "0.000004"},      {0.00000025, "0"},
      {-0.0000004, "0"},         {2.5, "2.5"},                 {-20, "-20"},
      {126.66666666, "126.666667"}, {123456789012.1234567, "123456789012.12346"},
      {1e40, std::nullopt},      {kNaN, std::nullopt},         {std::numeric_limits<double>::infinity(), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    auto d = point_value(c.value);
    ASSERT_EQ(d.has_value(), c.text.has_value());
    if (d) {
      EXPECT_EQ(d->to_string(), *c.text);
    }
  }
}

// The text-free road for small magnitudes must equal the shortest text of the rounded float.
TEST(Engine, PointValuesEqualTheShortestTextOfTheRoundedFloat) {
  std::mt19937_64 random(3);
  std::uniform_real_distribution<double> mantissa(-1, 1);
  std::uniform_int_distribution<int> exponent(-8, 9);
  for (int i = 0; i < 200000; ++i) {
    const double x = mantissa(random) * std::pow(10.0, exponent(random));
    const auto fast = point_value(x);
    const auto text = kova::Decimal::from_f64(std::nearbyint(x * 1e6) / 1e6);
    ASSERT_TRUE(fast && text);
    ASSERT_TRUE(fast->identical(text->normalized())) << x << " " << fast->to_string() << " " << text->to_string();
  }
}

TEST(Engine, DecimalsBecomeTheNearestFloat) {
  std::mt19937_64 random(5);
  for (int i = 0; i < 100000; ++i) {
    const auto unscaled = static_cast<std::int64_t>(random() >> (random() % 60));
    const auto d = *kova::Decimal::from_scaled(i % 2 ? unscaled : -unscaled, static_cast<unsigned>(random() % 29));
    ASSERT_EQ(kova::domain::decimal_to_finite_f64(d), d.to_f64()) << d.to_string();
  }
}

TEST(Engine, ConvertsPriceBarsOnce) {
  const std::vector<kova::domain::PriceBar> bars = {price_bar("10.5", "100", 0), price_bar("11", "0", 1),
                                                    price_bar("12", "12345.678", 2)};
  const auto rows = bars_from_price_bars(bars);
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].close, 10.5);
  EXPECT_EQ(rows[2].volume, 12345.678);
  EXPECT_EQ(rows[1].time, testing::day(1));
}

TEST(Engine, VolumeProfile) {
  auto rows = testing::ranged_bars(testing::ramp(10, 10, 1), 5);
  auto out = compute_rows(rows, ids_of({"vol_profile"}));
  ASSERT_EQ(out.results.size(), 1u);
  const auto& profile = out.results[0].volume_profile;
  ASSERT_TRUE(profile);
  EXPECT_EQ(out.results[0].series.size(), 0u);
  EXPECT_EQ(profile->bins.size(), 40u);
  EXPECT_EQ(profile->max_volume.to_string(), "5");
  // Every close holds 5; the last bin with the largest volume is the point of control.
  EXPECT_EQ(profile->point_of_control, profile->bins[36].price) << profile->point_of_control.to_string();

  for (auto& row : rows) row.volume = 0;
  auto quiet = compute_rows(rows, ids_of({"vol_profile"}));
  ASSERT_EQ(quiet.results.size(), 1u);
  EXPECT_FALSE(quiet.results[0].volume_profile.has_value());
}

TEST(Engine, AnswerJson) {
  kova::domain::ChartIndicatorsResponse response;
  response.skipped = {"tema"};
  response.requested_at = testing::day(0) + std::chrono::milliseconds(250);
  const auto rows = testing::flat_bars(testing::ramp(5));
  auto out = compute_rows(rows, ids_of({"net_volume"}));
  response.results = std::move(out.results);
  const auto text = kova::domain::chart_indicators_to_json(response);
  EXPECT_EQ(text.find(
            R"({"results":[{"id":"net_volume","kind":"pane","series":[{"label":"Net Vol","color":null,"lineWidth":0,)"
            R"("lineStyle":null,"pointSize":null,"kind":"histogram",)"),
            0u);
  EXPECT_NE(text.find(R"({"time":"2026-01-01T00:00:00Z","value":"1000","color":"#5fd7a3"})"), std::string::npos);
  EXPECT_NE(text.find(R"(],"skipped":["tema"],"requestedAt":"2026-01-01T00:00:00.250Z"})"), std::string::npos);
}

TEST(Engine, RequestReadsBothForms) {
  const char* bar = R"({"observedAt":"2026-03-05T14:30:00Z","open":{"value":"1.5","currency":"USD","kind":"last"},)"
                    R"("high":["2","USD","last"],"low":["1","USD","last"],"close":["1.75","USD","last"],"volume":"10"})";
  const std::string object = std::string(R"({"bars":[)") + bar + R"(],"indicators":["rsi","sma20"]})";
  const std::string array = std::string("[[") + bar + R"(],["rsi","sma20"]])";
  for (const auto& text : {object, array}) {
    auto request = kova::json::read_text<kova::domain::ChartIndicatorsRequest>(text);
    ASSERT_TRUE(request) << request.error().message;
    EXPECT_EQ(request->bars.size(), 1u);
    EXPECT_EQ(request->indicators, ids_of({"rsi", "sma20"}));
  }
  auto missing = kova::json::read_text<kova::domain::ChartIndicatorsRequest>(R"({"bars":[]})");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().message.find("missing field `indicators`"), std::string::npos);
}

}  // namespace
}  // namespace kova::indicators
