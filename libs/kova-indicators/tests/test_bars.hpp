// Small bar fixtures and readers of study output for the tests.
#pragma once

#include <chrono>
#include <cmath>
#include <cstdint>
#include <algorithm>
#include <map>
#include <stdexcept>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "kova/indicators/engine.hpp"

namespace kova::indicators::testing {

inline kova::timetext::Instant day(std::int64_t index) {
  using namespace std::chrono;
  return kova::timetext::Instant{sys_days{year{2026} / 1 / 1}} + days{index};
}

inline BarRow bar(double open, double high, double low, double close, double volume = 1000, std::int64_t at = 0) {
  return BarRow{open, high, low, close, volume, day(at)};
}

// Bars one day apart whose four prices all equal the close.
inline std::vector<BarRow> flat_bars(std::span<const double> closes, double volume = 1000) {
  std::vector<BarRow> rows;
  for (std::size_t i = 0; i < closes.size(); ++i) {
    const double c = closes[i];
    rows.push_back(BarRow{c, c, c, c, volume, day(static_cast<std::int64_t>(i))});
  }
  return rows;
}

// Bars one day apart around the closes: high 1 above, low 1 below, open the previous close.
inline std::vector<BarRow> ranged_bars(std::span<const double> closes, double volume = 1000) {
  std::vector<BarRow> rows;
  for (std::size_t i = 0; i < closes.size(); ++i) {
    const double c = closes[i];
    const double o = i == 0 ? c : closes[i - 1];
    rows.push_back(BarRow{o, std::max(o, c) + 1, std::min(o, c) - 1, c, volume, day(static_cast<std::int64_t>(i))});
  }
  return rows;
}

inline std::vector<double> ramp(std::size_t count, double first = 1, double step = 1) {
  std::vector<double> v(count);
  for (std::size_t i = 0; i < count; ++i) v[i] = first + step * static_cast<double>(i);
  return v;
}

// A deterministic wavy price path with noise, always positive.
inline std::vector<BarRow> wavy_bars(std::size_t count, std::uint64_t seed = 7) {
  std::vector<BarRow> rows;
  double price = 100;
  std::uint64_t state = seed;
  auto next = [&] {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<double>(state >> 11) / 9007199254740992.0;
  };
  for (std::size_t i = 0; i < count; ++i) {
    const double open = price;
    price = std::max(1.0, price * (1 + (next() - 0.5) * 0.04 + 0.002 * std::sin(static_cast<double>(i) / 15)));
    const double high = std::max(open, price) * (1 + next() * 0.01);
    const double low = std::min(open, price) * (1 - next() * 0.01);
    rows.push_back(BarRow{open, high, low, price, std::floor(1000 + next() * 9000), day(static_cast<std::int64_t>(i))});
  }
  return rows;
}

inline const StudyDefinition& study(std::string_view id) {
  for (const auto& row : study_registry()) {
    if (row.id == id) return row;
  }
  throw std::runtime_error("no study " + std::string(id));
}

inline std::optional<StudyOutput> run(std::string_view id, std::span<const BarRow> rows) {
  return study(id).compute(rows);
}

// Points of one series by bar index (the fixtures' times are whole days from the first bar).
inline std::map<std::size_t, double> points(const kova::domain::IndicatorSeries& series) {
  std::map<std::size_t, double> out;
  for (const auto& p : series.points) {
    const auto index = std::chrono::duration_cast<std::chrono::days>(p.time - day(0)).count();
    out[static_cast<std::size_t>(index)] = p.value.to_f64();
  }
  return out;
}

inline std::size_t first_index(const kova::domain::IndicatorSeries& series) {
  auto p = points(series);
  return p.empty() ? SIZE_MAX : p.begin()->first;
}

}  // namespace kova::indicators::testing
