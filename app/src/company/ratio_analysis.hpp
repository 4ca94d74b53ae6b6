// A security against a benchmark over a period: price ratio, paired-return scatter with a
// least-squares line, and a rolling correlation. Shortfalls are sentences in place.
#pragma once

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "company/dated_series.hpp"
#include "kova/domain/ratio_analysis.hpp"

namespace kova::app::ratio_analysis {

struct PriceSeries {
  std::string symbol;
  std::string name;
  std::string currency;
  std::vector<analytics::DatedValue> closes;  // ascending by date
};

// Why no benchmark series could be used.
struct BenchmarkFailure {
  std::string symbol;
  std::string message;
};

using Benchmark = std::variant<PriceSeries, BenchmarkFailure>;

inline constexpr std::uint16_t kMinRollingWindow = 5;
inline constexpr std::uint16_t kMaxRollingWindow = 500;
inline constexpr std::size_t kMinRegressionSessions = 10;

// The months a period stands for: 1, 3, 6, 12, 24, 60.
std::uint32_t period_months(kova::domain::RatioPeriod period);

kova::domain::RatioAnalysis compute_ratio_analysis(const PriceSeries& security, const Benchmark& benchmark,
                                                   kova::domain::RatioPeriod period, std::uint16_t rolling_window,
                                                   kova::timetext::Instant as_of);

}  // namespace kova::app::ratio_analysis
