// The chart commands' bodies: compute_chart_indicators.
#include "charts/charts.hpp"

#include <algorithm>
#include <chrono>

#include "kova/domain/chart_indicators_json.hpp"
#include "kova/indicators/engine.hpp"

namespace kova::app::commands {

namespace {

// Checks an indicator request against fixed limits, runs the engine over its bars and returns the
// answer as JSON text. The limits are tested before the engine is called, so one bad id refuses
// the whole request and no partial result comes back. Nothing is kept between calls.
constexpr std::size_t kMaxBars = 5000;
constexpr std::size_t kMaxIds = 30;
constexpr std::size_t kMaxStudyIdBytes = 64;

// The length is tested first, which keeps the scan and the registry lookup to 64 bytes at most.
// The empty id needs its own test because all_of is true for an empty range.
bool valid_study_id(const std::string& id) {
  if (id.empty() || id.size() > kMaxStudyIdBytes) return false;
  const bool plain = std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
  });
  return plain && indicators::is_known_study(id);
}

}  // namespace

bool indicator_request_within_limits(const domain::ChartIndicatorsRequest& request) {
  if (request.bars.empty() || request.bars.size() > kMaxBars) return false;
  if (request.indicators.empty() || request.indicators.size() > kMaxIds) return false;
  return std::all_of(request.indicators.begin(), request.indicators.end(), valid_study_id);
}

Result<JsonText> compute_chart_indicators(Context&, const domain::ChartIndicatorsRequest& request) {
  if (!indicator_request_within_limits(request)) {
    return std::unexpected(app_error_to_command_error(AppError(AppErrorKind::InvalidMarketRequest)));
  }
  auto computed = indicators::compute(request.bars, request.indicators);
  domain::ChartIndicatorsResponse response;
  response.results = std::move(computed.results);
  response.skipped = std::move(computed.skipped);
  // Read after the computation.
  response.requested_at = std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
  return JsonText{domain::chart_indicators_to_json(response)};
}

}  // namespace kova::app::commands
