// Series descriptions and the shared step that turns them into output series.
#pragma once

#include <initializer_list>
#include <span>
#include <vector>

#include "kernels.hpp"
#include "kova/indicators/engine.hpp"

namespace kova::indicators {

struct SeriesDescription {
  const Series* values;
  SeriesStyle style;
};

// One series per description, in order; a description whose values are all NaN still gives
// its (empty) series.
std::vector<kova::domain::IndicatorSeries> build_band_series(std::span<const BarRow> rows,
                                                             std::initializer_list<SeriesDescription> descriptions);

// A dashed line (line style 2) of width 1.
constexpr SeriesStyle dashed(std::string_view label, std::string_view color) {
  return SeriesStyle{label, color, 1, 2, std::nullopt};
}

}  // namespace kova::indicators
