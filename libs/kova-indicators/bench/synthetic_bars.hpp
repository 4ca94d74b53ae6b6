// The benchmark's bars: a random walk of one-minute bars from 100, floored at 1, with a slow
// wave in its drift. The tests read the same bars (the exactness of the window figures is
// checked over the benchmark's million).
#pragma once

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <vector>

#include "kova/indicators/engine.hpp"

namespace kova::indicators::reference {

inline std::vector<BarRow> synthetic_rows(std::size_t count) {
  std::vector<BarRow> rows;
  rows.reserve(count);
  double price = 100;
  std::uint64_t state = 12345;
  auto next = [&] {
    state = state * 6364136223846793005ULL + 1442695040888963407ULL;
    return static_cast<double>(state >> 11) / 9007199254740992.0;
  };
  auto time = kova::timetext::Instant{} + std::chrono::hours(24 * 365 * 50);
  for (std::size_t i = 0; i < count; ++i) {
    const double open = price;
    price = std::max(1.0, price * (1 + (next() - 0.5) * 0.02 + 0.0005 * std::sin(static_cast<double>(i) / 40)));
    const double high = std::max(open, price) * (1 + next() * 0.005);
    const double low = std::min(open, price) * (1 - next() * 0.005);
    rows.push_back({open, high, low, price, std::floor(1000 + next() * 9000), time});
    time += std::chrono::minutes(1);
  }
  return rows;
}

}  // namespace kova::indicators::reference
