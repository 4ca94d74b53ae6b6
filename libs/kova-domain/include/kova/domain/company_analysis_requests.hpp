// The requests of the company statistics and the ratio analysis: a ticker with the window or
// the benchmark, period and rolling window they are computed over.
#pragma once

#include <cstdint>
#include <string>
#include <type_traits>

#include "kova/domain/company_statistics.hpp"
#include "kova/domain/enums/markets.hpp"
#include "kova/json/read.hpp"

namespace kova::domain {

struct CompanyStatisticsRequest {
  std::string ticker;
  StatisticsWindow window;
  bool operator==(const CompanyStatisticsRequest&) const = default;
};

struct RatioAnalysisRequest {
  std::string ticker;
  std::string benchmark;  // may be empty or blank: no benchmark
  RatioPeriod period = RatioPeriod::OneYear;
  std::uint16_t rolling_window = 0;
  bool operator==(const RatioAnalysisRequest&) const = default;
};

const kova::json::Record<CompanyStatisticsRequest>& json_record(std::type_identity<CompanyStatisticsRequest>);
const kova::json::Record<RatioAnalysisRequest>& json_record(std::type_identity<RatioAnalysisRequest>);

}  // namespace kova::domain
