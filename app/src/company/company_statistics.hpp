// Company return statistics over a window of daily closes: mean, volatility, ratios,
// drawdown, distribution, rolling figures, benchmark fits and monthly returns.
#pragma once

#include <string>
#include <vector>

#include "company/dated_series.hpp"
#include "kova/domain/company_statistics.hpp"

namespace kova::app::company_statistics {

struct BenchmarkCloses {
  std::string symbol;
  std::vector<analytics::DatedValue> closes;
};

// A benchmark that did not load: its message becomes a warning.
struct BenchmarkFailure {
  std::string symbol;
  std::string message;
};

struct StatisticsInput {
  std::string name;
  std::vector<analytics::DatedValue> closes;  // ascending by date
  std::vector<BenchmarkCloses> benchmarks;    // loaded, in order
  std::vector<BenchmarkFailure> failed_benchmarks;
};

inline constexpr double kRiskFreeRate = 0.02;
inline constexpr std::uint16_t kTradingDaysPerYear = 252;
inline constexpr std::uint16_t kRollingWindow = 30;
inline constexpr std::size_t kMinBenchmarkPairs = 10;

// Never fails: shortfalls are warnings and absent figures. The window is validated by the
// caller.
kova::domain::CompanyStatistics compute_statistics(const std::string& ticker,
                                                   const kova::domain::StatisticsWindow& window,
                                                   const StatisticsInput& input);

}  // namespace kova::app::company_statistics
