// The SEC-based chart overlay and revenue split of one company.
#pragma once

#include <expected>

#include "commands/adapter.hpp"
#include "core/app_error.hpp"
#include "kova/domain/chart_event_records.hpp"
#include "kova/domain/chart_fundamentals.hpp"
#include "kova/domain/company_requests.hpp"
#include "kova/domain/statement_table.hpp"

namespace kova::app::commands {

// Through the chart fundamentals cache (six hours), from the SEC company facts.
async::Task<std::expected<domain::ChartFundamentals, AppError>> get_chart_fundamentals(
    Context& ctx, const domain::ChartFundamentalsRequest& request);

// Through the revenue-segments cache (six hours), from the XBRL of the recent SEC reports.
async::Task<std::expected<domain::StatementTable, AppError>> get_revenue_segments(
    Context& ctx, const domain::RevenueSegmentsRequest& request);

}  // namespace kova::app::commands
