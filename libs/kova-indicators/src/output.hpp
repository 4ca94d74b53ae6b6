// Output builders: study values to series of rounded decimal points.
#pragma once

#include <optional>
#include <span>
#include <string_view>

#include "kernels.hpp"
#include "kova/indicators/engine.hpp"

namespace kova::indicators {

inline constexpr std::string_view kUpColor = "#5fd7a3";
inline constexpr std::string_view kDownColor = "#f27983";

// The value rounded to six places (ties to even) as an exact decimal; none when the value is
// not finite or does not fit a decimal.
std::optional<kova::Decimal> point_value(double value);
// The value rounded to six places in f64, as the sign colour is decided on it.
double round6(double value);

kova::domain::IndicatorSeries make_series(std::span<const BarRow> rows, Values values, const SeriesStyle& style);
kova::domain::IndicatorSeries make_histogram_series(std::span<const BarRow> rows, Values values,
                                                    std::string_view label);

std::optional<StudyOutput> single_series_study(std::span<const BarRow> rows, Values values, std::size_t min_bars,
                                               const SeriesStyle& style);
std::optional<StudyOutput> two_series_study(std::span<const BarRow> rows, std::size_t min_bars, Values first,
                                            const SeriesStyle& first_style, Values second,
                                            const SeriesStyle& second_style);
std::optional<StudyOutput> histogram_study(std::span<const BarRow> rows, Values values, std::size_t min_bars,
                                           std::string_view label);

// A line style of width 1 with an optional line style code.
constexpr SeriesStyle line(std::string_view label, std::string_view color,
                           std::optional<std::uint8_t> line_style = std::nullopt) {
  return SeriesStyle{label, color, 1, line_style, std::nullopt};
}

}  // namespace kova::indicators
