// Output builders: rounding, decimal points and the common study shapes.
#include "output.hpp"

#include <cmath>
#include <cstdint>

namespace kova::indicators {

namespace {

// Round to the nearest whole number, ties to even, in the default rounding mode: adding and
// removing 2^52 leaves no fraction bits. Cheaper than nearbyint, which saves and restores
// the floating-point environment.
double round_half_even(double x) {
  constexpr double kTwo52 = 4503599627370496.0;
  const double magnitude = std::fabs(x);
  if (!(magnitude < kTwo52)) return x;
  return std::copysign((magnitude + kTwo52) - kTwo52, x);
}

}  // namespace

double round6(double value) { return round_half_even(value * 1e6) / 1e6; }

// Writes the point value into out; false when there is none. Written in place so that the
// decimal is not built on the stack and copied (a store-forwarding stall on every point).
bool write_point_value(double value, kova::Decimal& out) {
  if (!finite(value)) return false;
  const double scaled = round_half_even(value * 1e6);
  if (std::fabs(scaled) < 1e15) {
    // Fifteen significant digits or fewer: the shortest text of scaled / 10^6 is exactly
    // these digits at six places, so the decimal is made without going through text.
    const auto whole = static_cast<std::int64_t>(scaled);
    std::uint64_t magnitude = whole < 0 ? static_cast<std::uint64_t>(-whole) : static_cast<std::uint64_t>(whole);
    unsigned scale = 6;
    while (scale > 0 && magnitude % 10 == 0) {
      magnitude /= 10;
      --scale;
    }
    out = kova::Decimal::make(magnitude, scale, whole < 0);
    return true;
  }
  auto slow = kova::Decimal::from_f64(scaled / 1e6);
  if (!slow) return false;
  out = *slow;
  return true;
}

std::optional<kova::Decimal> point_value(double value) {
  kova::Decimal out;
  if (!write_point_value(value, out)) return std::nullopt;
  return out;
}

namespace {

// Appends the point of value at time, or nothing when the value makes none.
kova::domain::IndicatorPoint* append_point(std::vector<kova::domain::IndicatorPoint>& points,
                                           kova::timetext::Instant time, double value) {
  auto& point = points.emplace_back();
  if (!write_point_value(value, point.value)) {
    points.pop_back();
    return nullptr;
  }
  point.time = time;
  return &point;
}

}  // namespace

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
    append_point(series.points, rows[i].time, values[i]);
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
    auto* point = append_point(series.points, rows[i].time, values[i]);
    if (point == nullptr) continue;
    // A value rounding to -0 counts as 0 or more.
    point->color = std::string(round6(values[i]) >= 0 ? kUpColor : kDownColor);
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
