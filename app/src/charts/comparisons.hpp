// Body of get_chart_comparisons: comparison instruments, macro series and ratio or spread
// expressions laid onto the primary chart's bars.
#pragma once

#include <chrono>
#include <string_view>

#include "commands/adapter.hpp"
#include "kova/domain/chart_data_json.hpp"

namespace kova::app::commands {

// The day a macro observation is drawn from: the end of its period plus the reporting lag of
// its frequency ("monthly": last day of the month + 16 days); unknown frequencies keep the date.
std::chrono::year_month_day macro_release_date(std::chrono::year_month_day date, std::string_view frequency);

async::Task<Result<domain::ChartComparisonsResponse>> get_chart_comparisons(
    Context& ctx, const domain::ChartComparisonsRequest& request);

}  // namespace kova::app::commands
