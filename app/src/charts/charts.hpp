// Bodies of the chart commands: compute_chart_indicators.
#pragma once

#include "commands/adapter.hpp"
#include "kova/domain/chart_indicators_json.hpp"

namespace kova::app::commands {

// The indicator request limits: 1 to 5,000 bars, 1 to 30 ids, each id 1 to 64 bytes of a-z,
// 0-9 and "_" and a registry id.
bool indicator_request_within_limits(const domain::ChartIndicatorsRequest& request);

// Runs the indicator engine over the bars the chart sends; InvalidMarketRequest when the
// request breaks the limits. Runs at once on the bridge thread.
Result<JsonText> compute_chart_indicators(Context& ctx, const domain::ChartIndicatorsRequest& request);

}  // namespace kova::app::commands
