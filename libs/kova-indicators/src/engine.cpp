// The engine: converts the bars once, runs each requested study and shapes its result.
#include "kova/indicators/engine.hpp"

#include <bit>
#include <cstdint>

#include "kova/domain/decimal_float.hpp"
#include "output.hpp"

namespace kova::indicators {
namespace {

const StudyDefinition* find_study(std::string_view id) {
  for (const auto& row : study_registry()) {
    if (row.id == id) return &row;
  }
  return nullptr;
}

// A float as the decimal of its shortest text; none when it does not fit.
std::optional<kova::Decimal> unrounded_decimal(double value) { return kova::Decimal::from_f64(value); }

std::vector<kova::Decimal> levels_to_decimals(std::span<const double> levels) {
  std::vector<kova::Decimal> out;
  for (double level : levels) {
    if (auto d = unrounded_decimal(level)) out.push_back(*d);
  }
  return out;
}

// IEEE total order key: NaN of either sign sorts by its sign bit at the ends.
std::int64_t total_order_key(double x) {
  const auto bits = std::bit_cast<std::int64_t>(x);
  return bits ^ static_cast<std::int64_t>(static_cast<std::uint64_t>(bits >> 63) >> 1);
}

std::vector<kova::domain::VolumeProfileBin> collect_profile_bins(std::span<const std::pair<double, double>> bins) {
  std::vector<kova::domain::VolumeProfileBin> out;
  out.reserve(bins.size());
  for (const auto& [price, volume] : bins) {
    auto p = unrounded_decimal(price);
    auto v = unrounded_decimal(volume);
    if (p && v) out.push_back({*p, *v});
  }
  return out;
}

std::optional<kova::domain::VolumeProfile> volume_profile(std::span<const std::pair<double, double>> bins) {
  if (bins.empty()) return std::nullopt;
  std::size_t best = 0;
  for (std::size_t i = 1; i < bins.size(); ++i) {
    // Among equal largest volumes the last (highest-priced) bin wins.
    if (total_order_key(bins[i].second) >= total_order_key(bins[best].second)) best = i;
  }
  const double largest = bins[best].second;
  if (!(largest > 0)) return std::nullopt;
  auto point_of_control = unrounded_decimal(bins[best].first);
  auto max_volume = unrounded_decimal(largest);
  if (!point_of_control || !max_volume) return std::nullopt;
  return kova::domain::VolumeProfile{collect_profile_bins(bins), *max_volume, *point_of_control};
}

}  // namespace

std::vector<BarRow> bars_from_price_bars(std::span<const kova::domain::PriceBar> bars) {
  using kova::domain::decimal_to_finite_f64;
  std::vector<BarRow> rows;
  rows.reserve(bars.size());
  for (const auto& bar : bars) {
    const auto open = decimal_to_finite_f64(bar.open.value);
    const auto high = decimal_to_finite_f64(bar.high.value);
    const auto low = decimal_to_finite_f64(bar.low.value);
    const auto close = decimal_to_finite_f64(bar.close.value);
    if (!open || !high || !low || !close) continue;
    rows.push_back({*open, *high, *low, *close, decimal_to_finite_f64(bar.volume).value_or(0.0), bar.observed_at});
  }
  return rows;
}

ComputeOutput compute_rows(std::span<const BarRow> rows, std::span<const std::string> ids) {
  ComputeOutput out;
  for (const auto& id : ids) {
    const StudyDefinition* study = find_study(id);
    // Below five rows no study is run, whatever its own minimum.
    if (study == nullptr || rows.size() < 5) {
      out.skipped.push_back(id);
      continue;
    }
    auto output = study->compute(rows);
    if (!output) {
      out.skipped.push_back(id);
      continue;
    }
    kova::domain::IndicatorResult result;
    result.id = id;
    result.kind = study->pane ? kova::domain::PaneKind::Pane : kova::domain::PaneKind::Overlay;
    result.series = std::move(output->series);
    result.height = study->height;
    result.ref_lines = levels_to_decimals(study->levels);
    result.volume_profile = volume_profile(output->bins);
    out.results.push_back(std::move(result));
  }
  return out;
}

ComputeOutput compute(std::span<const kova::domain::PriceBar> bars, std::span<const std::string> ids) {
  const auto rows = bars_from_price_bars(bars);
  return compute_rows(rows, ids);
}

}  // namespace kova::indicators
