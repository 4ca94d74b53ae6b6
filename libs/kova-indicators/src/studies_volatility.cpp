// Volatility studies: how much prices move. Every standard deviation here is the sample one.
#include <cmath>

#include "kernels.hpp"
#include "output.hpp"
#include "studies.hpp"

namespace kova::indicators {
namespace {

// Deviation grows with the square root of the number of independent bars, so this factor takes a
// per-bar deviation to 252 bars. A variance needs the plain 252 instead, as in study_vol_ohlc.
constexpr double kSqrt252 = 15.874507866387544;

struct BollingerMetrics {
  Series width;
  Series percent_b;
};

// Bands lie k deviations either side of the n-bar mean; width is their distance in percent of the
// mean, and percent_b places the close between them, 0 at the lower band and 1 at the upper,
// beyond that range when the close is outside. With mean 100, deviation 2 and k 2 the bands are 96
// and 104: width is 8, and a close of 102 gives 0.75.
BollingerMetrics bollinger_metrics(Values close, std::size_t n, double k) {
  const auto [mid, sd] = sma_and_stdev(close, n, 1);
  Series lower(close.size());
  Series upper(close.size());
  for (std::size_t i = 0; i < close.size(); ++i) {
    lower[i] = mid[i] - sd[i] * k;
    upper[i] = sd[i] * k + mid[i];
  }
  const Series w = guarded_diff(upper, lower);
  BollingerMetrics out;
  out.width.resize(close.size());
  for (std::size_t i = 0; i < close.size(); ++i) out.width[i] = w[i] * 100 / mid[i];
  out.percent_b = divide(guarded_diff(close, lower), w);
  return out;
}

// The first entry stays NaN because it has no previous close, so n returns take n + 1 closes;
// callers with a 20-return window therefore ask for 21 rows.
Series log_returns(Values close) {
  Series r = nan_series(close.size());
  for (std::size_t i = 1; i < close.size(); ++i) r[i] = std::log(close[i] / close[i - 1]);
  return r;
}

// A deviation of 0.01 per bar comes out as about 15.87 percent.
Series log_return_volatility(Values close, std::size_t n) {
  return scale(scale(rolling_stdev(log_returns(close), n, 1), kSqrt252), 100);
}

}  // namespace

std::optional<StudyOutput> study_atr(std::span<const BarRow> rows) {
  if (rows.size() < 15) return std::nullopt;
  return single_series_study(rows, average_true_range(rows, 14, false), 15, line("ATR(14)", "#ff8a65"));
}

std::optional<StudyOutput> study_bb_pctb(std::span<const BarRow> rows) {
  if (rows.size() < 20) return std::nullopt;
  return single_series_study(rows, bollinger_metrics(closes(rows), 20, 2.0).percent_b, 20, line("%B", "#7986cb"));
}

std::optional<StudyOutput> study_bb_width(std::span<const BarRow> rows) {
  if (rows.size() < 20) return std::nullopt;
  return single_series_study(rows, bollinger_metrics(closes(rows), 20, 2.0).width, 20, line("BB Width", "#bcaaa4"));
}

std::optional<StudyOutput> study_std_dev(std::span<const BarRow> rows) {
  if (rows.size() < 20) return std::nullopt;
  return single_series_study(rows, rolling_stdev(closes(rows), 20, 1), 20, line("StdDev(20)", "#ffab40"));
}

std::optional<StudyOutput> study_std_error(std::span<const BarRow> rows) {
  if (rows.size() < 20) return std::nullopt;
  Series se = rolling_stdev(closes(rows), 20, 1);
  // The divisor is the square root of the 20-bar window above, so the two must change together.
  for (double& x : se) x = x / 4.47213595499958;
  return single_series_study(rows, se, 20, line("StdErr(20)", "#bcaaa4"));
}

std::optional<StudyOutput> study_hist_vol(std::span<const BarRow> rows) {
  if (rows.size() < 21) return std::nullopt;
  return single_series_study(rows, log_return_volatility(closes(rows), 20), 21, line("HV(20)", "#f4a261"));
}

// Same calculation and window as study_hist_vol; a change to log_return_volatility moves both.
std::optional<StudyOutput> study_vol_cc(std::span<const BarRow> rows) {
  if (rows.size() < 21) return std::nullopt;
  return single_series_study(rows, log_return_volatility(closes(rows), 20), 21, line("Vol C-C", "#f4a261"));
}

std::optional<StudyOutput> study_chaikin_vol(std::span<const BarRow> rows) {
  if (rows.size() < 20) return std::nullopt;
  Series hl(rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) hl[i] = rows[i].high - rows[i].low;
  const Series e = ewm_mean(hl, 2.0 / 11);
  return single_series_study(rows, scale(relative_change(e, 10), 100), 20, line("Chaikin Vol", "#80cbc4"));
}

std::optional<StudyOutput> study_vol_ohlc(std::span<const BarRow> rows) {
  if (rows.size() < 20) return std::nullopt;
  Series rs(rows.size());
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const auto& r = rows[i];
    // With high and low enclosing open and close, each product has two factors of the same sign,
    // so the sum is not negative and the later square root is defined. No previous close is used,
    // so the first bar counts too.
    rs[i] = std::log(r.high / r.close) * std::log(r.high / r.open) + std::log(r.low / r.close) * std::log(r.low / r.open);
  }
  Series vol = rolling_mean(rs, 20);
  for (double& x : vol) x = std::sqrt(x * 252) * 100;
  return single_series_study(rows, vol, 20, line("Vol OHLC", "#ff8a65"));
}

std::optional<StudyOutput> study_vol_zt_cc(std::span<const BarRow> rows) {
  if (rows.size() < 40) return std::nullopt;
  const Series r = log_returns(closes(rows));
  // Returns begin at index 1, so the first full 20-return mean is at index 20 and the first 20
  // deviations from it end at index 39, hence the 40-row minimum.
  const Series d = subtract(r, rolling_mean(r, 20));
  return single_series_study(rows, scale(scale(rolling_stdev(d, 20, 1), kSqrt252), 100), 40,
                             line("Vol ZT C-C", "#bcaaa4"));
}

std::optional<StudyOutput> study_rel_vol_idx(std::span<const BarRow> rows) {
  if (rows.size() < 11) return std::nullopt;
  const Series c = change(rolling_stdev(closes(rows), 10, 1), 1);
  Series up(c.size());
  Series dn(c.size());
  for (std::size_t i = 0; i < c.size(); ++i) {
    const double x = c[i];
    // A non-finite change is passed on, since NaN fails both comparisons and would otherwise enter
    // the averages as a real 0.
    up[i] = !finite(x) ? x : (x > 0 ? x : 0.0);
    dn[i] = !finite(x) ? x : (x < 0 ? -x : 0.0);
  }
  const Series u = ewm_mean(up, 0.13333333333333333);
  const Series d = ewm_mean(dn, 0.13333333333333333);
  Series value(c.size());
  // The small term avoids dividing by zero when there were no falls. Averages of 0.3 up and 0.1
  // down give about 75; when both are 0 the result is 0, not the midpoint.
  for (std::size_t i = 0; i < c.size(); ++i) value[i] = 100 - 100 / (u[i] / (d[i] + 1e-10) + 1);
  return single_series_study(rows, value, 11, line("RelVolIdx", "#ef9a9a"));
}

}  // namespace kova::indicators
