// The answer of compute_chart_indicators as JSON text.
#include "kova/domain/chart_indicators_json.hpp"

namespace kova::domain {

std::string chart_indicators_to_json(const ChartIndicatorsResponse& response) {
  std::string out;
  // Points dominate the size: about 60 bytes each.
  std::size_t points = 0;
  for (const auto& result : response.results) {
    for (const auto& series : result.series) points += series.points.size();
  }
  out.reserve(128 + points * 64);
  kova::json::Writer writer(out);
  kova::json::write(writer, response);
  return out;
}

}  // namespace kova::domain
