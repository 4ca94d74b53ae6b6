// The chart's corporate-event markers of one company.
#pragma once

#include <expected>

#include "commands/adapter.hpp"
#include "core/app_error.hpp"
#include "kova/domain/chart_event_records.hpp"

namespace kova::app::commands {

// Earnings, dividends, splits, filings and insider days from the list kept 30 minutes per
// ticker, cut to the asked kinds and window; a failing source becomes its kind's note.
async::Task<std::expected<domain::ChartEvents, AppError>> get_chart_events(Context& ctx,
                                                                           const domain::ChartEventsRequest& request);

}  // namespace kova::app::commands
