// Output builders: rounding, decimal points and the common study shapes.
#include "output.hpp"

#include <cmath>
#include <cstdint>

namespace kova::indicators {

double round6(double value) { return std::nearbyint(value * 1e6) / 1e6; }

std::optional<kova::Decimal> point_value(double value) {
  if (!finite(value)) return std::nullopt;
  const double scaled = std::nearbyint(value * 1e6);
  if (std::fabs(scaled) < 1e15) {
    // Fifteen significant digits or fewer: the shortest text of scaled / 10^6 is exactly
    // these digits at six places, so the decimal is made without going through text.
    return kova::Decimal::from_scaled(static_cast<std::int64_t>(scaled), 6)->normalized();
  }
  return kova::Decimal::from_f64(scaled / 1e6);
}

kova::domain::IndicatorSeries make_series(std::span<const BarRow> rows, Values values, const SeriesStyle& style) {
  kova::domain::IndicatorSeries series;
  series.label = std::string(style.label);
  series.color = std::string(style.color);
  series.line_width = style.line_width;
  series.line_style = style.line_style;
  series.point_size = style.point_size;
  series.kind = kova::domain::SeriesKind::Line;
  const std::size_t size = std::min(rows.size(), values.size());
  series.points.reserve(size);
  for (std::size_t i = 0; i < size; ++i) {
    if (auto value = point_value(values[i])) series.points.push_back({rows[i].time, *value, std::nullopt});
  }
  return series;
}

kova::domain::IndicatorSeries make_histogram_series(std::span<const BarRow> rows, Values values,
                                                    std::string_view label) {
  kova::domain::IndicatorSeries series;
  series.label = std::string(label);
  series.line_width = 0;
  series.kind = kova::domain::SeriesKind::Histogram;
  const std::size_t size = std::min(rows.size(), values.size());
  series.points.reserve(size);
  for (std::size_t i = 0; i < size; ++i) {
    auto value = point_value(values[i]);
    if (!value) continue;
    // A value rounding to -0 counts as 0 or more.
    const bool up = round6(values[i]) >= 0;
    series.points.push_back({rows[i].time, *value, std::string(up ? kUpColor : kDownColor)});
  }
  return series;
}

std::optional<StudyOutput> single_series_study(std::span<const BarRow> rows, Values values, std::size_t min_bars,
                                               const SeriesStyle& style) {
  if (rows.size() < min_bars) return std::nullopt;
  StudyOutput output;
  output.series.push_back(make_series(rows, values, style));
  return output;
}

std::optional<StudyOutput> two_series_study(std::span<const BarRow> rows, std::size_t min_bars, Values first,
                                            const SeriesStyle& first_style, Values second,
                                            const SeriesStyle& second_style) {
  if (rows.size() < min_bars) return std::nullopt;
  StudyOutput output;
  output.series.push_back(make_series(rows, first, first_style));
  output.series.push_back(make_series(rows, second, second_style));
  return output;
}

std::optional<StudyOutput> histogram_study(std::span<const BarRow> rows, Values values, std::size_t min_bars,
                                           std::string_view label) {
  if (rows.size() < min_bars) return std::nullopt;
  StudyOutput output;
  output.series.push_back(make_histogram_series(rows, values, label));
  return output;
}

}  // namespace kova::indicators
