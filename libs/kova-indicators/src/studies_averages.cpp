// Moving-average studies: overlays over the closes (VWMA and VWAP over whole rows).
#include "kernels.hpp"
#include "output.hpp"
#include "studies.hpp"

namespace kova::indicators {
namespace {

std::optional<StudyOutput> close_line(std::span<const BarRow> rows, Series (*kernel)(Values, std::size_t),
                                      std::size_t n, std::size_t min_rows, const SeriesStyle& style) {
  if (rows.size() < min_rows) return std::nullopt;
  return single_series_study(rows, kernel(closes(rows), n), min_rows, style);
}

// McGinley dynamic with period 20; no guard against a zero md.
Series mcginley(Values close) {
  Series out = nan_series(close.size());
  if (close.size() < 2) return out;
  double md = close[0];
  for (std::size_t i = 1; i < close.size(); ++i) {
    const double r = close[i] / md;
    const double r2 = r * r;
    md = md + (close[i] - md) / (20 * (r2 * r2));
    out[i] = md;
  }
  return out;
}

}  // namespace

std::optional<StudyOutput> study_sma20(std::span<const BarRow> rows) {
  return close_line(rows, sma, 20, 20, line("SMA(20)", "#e8e8e8", 2));
}
std::optional<StudyOutput> study_sma50(std::span<const BarRow> rows) {
  return close_line(rows, sma, 50, 50, line("SMA(50)", "#f4a261", 2));
}
std::optional<StudyOutput> study_sma200(std::span<const BarRow> rows) {
  return close_line(rows, sma, 200, 200, line("SMA(200)", "#e76f51", 2));
}
std::optional<StudyOutput> study_ema20(std::span<const BarRow> rows) {
  return close_line(rows, ema, 20, 20, line("EMA(20)", "#A8C3BC"));
}
std::optional<StudyOutput> study_ema50(std::span<const BarRow> rows) {
  return close_line(rows, ema, 50, 50, line("EMA(50)", "#f4a261"));
}
std::optional<StudyOutput> study_ema200(std::span<const BarRow> rows) {
  return close_line(rows, ema, 200, 200, line("EMA(200)", "#e76f51"));
}
std::optional<StudyOutput> study_dema(std::span<const BarRow> rows) {
  return close_line(rows, dema, 20, 20, line("DEMA(20)", "#f0c674"));
}
std::optional<StudyOutput> study_tema(std::span<const BarRow> rows) {
  if (rows.size() < 60) return std::nullopt;
  auto values = tema(closes(rows), 20);
  if (!values) return std::nullopt;
  return single_series_study(rows, *values, 60, line("TEMA(20)", "#81d4fa"));
}
std::optional<StudyOutput> study_wma(std::span<const BarRow> rows) {
  return close_line(rows, wma, 20, 20, line("WMA(20)", "#ce93d8"));
}
std::optional<StudyOutput> study_hma(std::span<const BarRow> rows) {
  return close_line(rows, hma, 20, 22, line("HMA(20)", "#4dd0e1"));
}
std::optional<StudyOutput> study_alma(std::span<const BarRow> rows) {
  if (rows.size() < 20) return std::nullopt;
  return single_series_study(rows, alma(closes(rows), 20, 6, 0.85), 20, line("ALMA(20)", "#aed581"));
}
std::optional<StudyOutput> study_smma(std::span<const BarRow> rows) {
  if (rows.size() < 20) return std::nullopt;
  return single_series_study(rows, exp_smooth(closes(rows), 0.05), 20, line("SMMA(20)", "#ffcc80"));
}
std::optional<StudyOutput> study_lsma(std::span<const BarRow> rows) {
  return close_line(rows, linreg, 20, 20, line("LSQMA(20)", "#90caf9"));
}
std::optional<StudyOutput> study_kama(std::span<const BarRow> rows) {
  if (rows.size() < 21) return std::nullopt;
  return single_series_study(rows, kama(closes(rows), 20, 2, 30), 21, line("KAMA(20)", "#ef9a9a"));
}
std::optional<StudyOutput> study_mcgd(std::span<const BarRow> rows) {
  if (rows.size() < 20) return std::nullopt;
  return single_series_study(rows, mcginley(closes(rows)), 20, line("McGinley(20)", "#fff176"));
}
std::optional<StudyOutput> study_vwma(std::span<const BarRow> rows) {
  if (rows.size() < 20) return std::nullopt;
  return single_series_study(rows, vwma(rows, 20), 20, line("VWMA(20)", "#b39ddb"));
}
std::optional<StudyOutput> study_vwap(std::span<const BarRow> rows) {
  return single_series_study(rows, vwap(rows), 1, line("VWAP", "#f4a261", 2));
}

std::optional<StudyOutput> study_gmma(std::span<const BarRow> rows) {
  if (rows.size() < 60) return std::nullopt;
  struct Line {
    std::size_t period;
    std::string_view label;
    std::string_view color;
  };
  static constexpr Line kLines[] = {
      {3, "EMA(3)", "#4fc3f7"},   {5, "EMA(5)", "#4fc3f7"},   {8, "EMA(8)", "#4fc3f7"},
      {10, "EMA(10)", "#4fc3f7"}, {12, "EMA(12)", "#4fc3f7"}, {15, "EMA(15)", "#4fc3f7"},
      {30, "EMA(30)", "#f06292"}, {35, "EMA(35)", "#f06292"}, {40, "EMA(40)", "#f06292"},
      {45, "EMA(45)", "#f06292"}, {50, "EMA(50)", "#f06292"}, {60, "EMA(60)", "#f06292"},
  };
  const Series close = closes(rows);
  StudyOutput output;
  for (const auto& l : kLines) output.series.push_back(make_series(rows, ema(close, l.period), line(l.label, l.color)));
  return output;
}

std::optional<StudyOutput> study_ma_cross(std::span<const BarRow> rows) {
  if (rows.size() < 20) return std::nullopt;
  const Series close = closes(rows);
  return two_series_study(rows, 20, sma(close, 10), line("SMA(10)", "#4fc3f7"), sma(close, 20),
                          line("SMA(20)", "#ff7043"));
}
std::optional<StudyOutput> study_ema_cross(std::span<const BarRow> rows) {
  if (rows.size() < 20) return std::nullopt;
  const Series close = closes(rows);
  return two_series_study(rows, 20, ema(close, 10), line("EMA(10)", "#4fc3f7"), ema(close, 20),
                          line("EMA(20)", "#ff7043"));
}
std::optional<StudyOutput> study_ma_ema_cross(std::span<const BarRow> rows) {
  if (rows.size() < 20) return std::nullopt;
  const Series close = closes(rows);
  return two_series_study(rows, 20, sma(close, 20), line("SMA(20)", "#e8e8e8"), ema(close, 20),
                          line("EMA(20)", "#A8C3BC"));
}

}  // namespace kova::indicators
