// Where a study's definition is the textbook one, its values agree with the plain reference
// loops of the benchmark to 1e-9 (relative, or absolute below 1).
#include <gtest/gtest.h>

#include "../bench/reference_studies.hpp"
#include "computations.hpp"
#include "test_bars.hpp"

namespace kova::indicators {
namespace {

namespace ref = reference;

void expect_close(const Series& ours, const std::vector<double>& theirs, const char* name) {
  SCOPED_TRACE(name);
  ASSERT_EQ(ours.size(), theirs.size());
  std::size_t compared = 0;
  for (std::size_t i = 0; i < ours.size(); ++i) {
    ASSERT_EQ(std::isnan(ours[i]), std::isnan(theirs[i])) << i << " " << ours[i] << " " << theirs[i];
    if (std::isnan(ours[i])) continue;
    const double scale = std::max({std::fabs(ours[i]), std::fabs(theirs[i]), 1.0});
    ASSERT_LE(std::fabs(ours[i] - theirs[i]), 1e-9 * scale) << i << " " << ours[i] << " " << theirs[i];
    ++compared;
  }
  EXPECT_GT(compared, ours.size() / 2);
}

TEST(ReferenceLoops, AgreeWhereTheDefinitionsAgree) {
  const auto rows = testing::wavy_bars(2000, 11);
  const std::size_t size = rows.size();
  const Series high = highs(rows), low = lows(rows), close = closes(rows), volume = volumes(rows);
  std::vector<double> a(size), b(size), c(size), tmp(size), tmp2(size);

  ref::sma(close.data(), size, 20, a.data());
  expect_close(sma(close, 20), a, "SMA(20)");
  ref::ema(close.data(), size, 20, a.data());
  expect_close(ema(close, 20), a, "EMA(20)");
  ref::wma(close.data(), size, 20, a.data());
  expect_close(wma(close, 20), a, "WMA(20)");

  ref::macd(close.data(), size, 12, 26, 9, a.data(), b.data(), c.data(), tmp.data(), tmp2.data());
  const auto macd = macd_lines(close, 12, 26, 9);
  ASSERT_TRUE(macd);
  expect_close((*macd)[0], a, "MACD");
  expect_close((*macd)[1], b, "MACD signal");
  expect_close((*macd)[2], c, "MACD histogram");

  ref::stoch(high.data(), low.data(), close.data(), size, 14, 3, 3, a.data(), b.data(), tmp.data());
  const auto stoch = stochastic_lines(rows, 14, 3, 3);
  expect_close(stoch[0], a, "%K");
  expect_close(stoch[1], b, "%D");

  ref::willr(high.data(), low.data(), close.data(), size, 14, a.data());
  expect_close(williams_percent_r(rows, 14), a, "%R");

  ref::cci(high.data(), low.data(), close.data(), size, 20, a.data(), tmp.data());
  expect_close(commodity_channel_index(rows, 20), a, "CCI(20)");

  // Ours is the sample deviation; scaled by sqrt(19/20) it is the population one.
  ref::stddev(close.data(), size, 20, a.data());
  expect_close(scale(rolling_stdev(close, 20, 1), std::sqrt(19.0 / 20)), a, "StdDev(20)");

  // Ours starts the total at 0 on the second bar, the textbook one with the first volume.
  ref::obv(close.data(), volume.data(), size, a.data());
  for (double& x : a) x -= volume[0];
  a[0] = kNaN;
  expect_close(on_balance_volume(rows), a, "OBV");
}

}  // namespace
}  // namespace kova::indicators
